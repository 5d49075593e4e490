/*
 * fetch.h - the internal HTTP client: fetches one URL with GET for the
 * configuration loader and the scanner clients, and the fetcher through
 * which the configuration loads from an http:// or https:// URL.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>

class Filebuf;
struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;

constexpr int FETCH_HEADER_TIMEOUT_SECS = 60; /* silence allowed before the response header */
constexpr int FETCH_INTERIM_MAX = 8;          /* 1xx answers skipped before the final one */
constexpr const char *FETCH_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

/* HTTPRESPONSE - a fetched response: both members owned (httpresponse_free()). */
struct HTTPRESPONSE {
    HEADER *header; /* the parsed response header; <code> is its status */
    Filebuf *body;  /* the whole body, never empty */
};

/* http_fetch() - fetches <url> ("http://" or "https://", optionally with
 * "user:password@", which goes as a Basic Authorization line) with GET over
 * a direct connection (TLS verified against the host name for https), the
 * request carrying <lines> (NULL: a User-Agent line of its own). Reuses and
 * returns idle connections through the upstream pool. Returns a new response
 * owned by the caller, whatever its status, when a whole, non-empty body
 * came; NULL when the URL does not parse or has another scheme, the server
 * cannot be reached, its header does not come or parse, the body is empty or
 * did not come whole (each logged, passwords masked). */
HTTPRESPONSE *http_fetch(const char *url, const std::list<HTTP_HEADER> *lines);

/* httpresponse_free() - frees <response> and what it holds; NULL is a no-op. */
void httpresponse_free(HTTPRESPONSE *response);

/* authenicate_basic_response() - sends <conn>'s request to the server with an
 * Authorization line "Basic " and the base64 of the URL's user, ":" and
 * password, in the form of the route (protocol_request_build()); the
 * request's own Authorization is put back afterwards. Returns the bytes sent,
 * or -1. */
int64_t authenicate_basic_response(CONNECTION_T *conn);

/* fetch_config() - the configuration fetcher (config_fetch_fn): on status
 * 200 stores the body in <*body> and returns 0; -1 otherwise (logged). */
int fetch_config(const std::string &url, std::string *body);

/* fetch_init() - installs fetch_config() as config_fetch_hook. Start-up,
 * before the configuration is loaded. */
void fetch_init();

/* fetch_module - the internal HTTP client's start. */
struct Module;
extern const Module fetch_module;
