/*
 * header_host.h - what a request's host says: the Host line read into a
 * host and a port, and whether the request is addressed to the proxy's own
 * web interface.
 */
#pragma once

#include <string>

struct HEADER;

/* The web interface's host name: pages carry it in their base element, so
 * that "/template/logo" and the interface's links resolve to the proxy. */
constexpr char INTERFACE_HOST[] = "pelmora.proxy";

/* header_host_parse() - reads a Host line: a host name or IPv4 address
 * (letters, digits, "-", ".", "_", "~"; at most 255 bytes) or an IPv6
 * address in brackets ("[::1]", kept with them), optionally ":" and a port of
 * 1 to 65535 digits. <*host> is lower case; <*port> is -1 when no port is
 * given. Returns 0, or -1 for anything else (user information, blanks, an
 * empty host, a bad port). */
int header_host_parse(const char *line, std::string *host, int *port);

/* header_host_is_interface() - whether <req> is addressed to the web
 * interface: a proxy request for the interface host name, or a transparent
 * one whose path starts with "/" and that name, or whose Host line is that
 * name (compared without regard to case). False for NULL. */
bool header_host_is_interface(const HEADER *req);
