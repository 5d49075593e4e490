/*
 * kerberos.h - Kerberos through the "Negotiate" scheme: the proxy as a
 * GSS-API acceptor for its service principal (keys from the key table the
 * Kerberos library is configured with), and the acceptor's steps, each
 * taking a client token, SPNEGO-wrapped or bare, and giving the answer token
 * or the client principal. The tokens travel on the client's connection in
 * the single sign-on handshake (ntlm_talk.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"

/* KERBEROS_AUTH - one acceptor handshake: its security context and the
 * tokens of its current step. Opaque; made by kerberos_auth_new(), owned by
 * the caller, freed by kerberos_auth_free(). */
struct KERBEROS_AUTH;

/* What kerberos_token_kind() makes of a decoded client token. */
constexpr int KERBEROS_TOKEN_SPNEGO = 1; /* a SPNEGO token (RFC 4178) */
constexpr int KERBEROS_TOKEN_BARE = 0;   /* anything else: handed on as a mechanism token */
constexpr int KERBEROS_TOKEN_NTLM = 2;   /* an NTLM message, which Kerberos cannot take */

/* setup_gss_service_name() - once at start-up: the service principal from
 * the command line ("-K"; "GSS_C_NO_NAME" accepts any principal of the key
 * table), or "HTTP@" the host's canonical name, and acceptor credentials for
 * it. Returns 0 when Kerberos is ready, -1 otherwise with the principal and
 * the reason in <why>. With a principal on the command line every step is a
 * security line and a failure an error; without one Kerberos is optional:
 * the steps and failures are debug lines, so that a proxy that does not use
 * it starts with the caller's one line about it. */
int setup_gss_service_name(std::string *why);

/* kerberos_is_ready() - whether setup_gss_service_name() succeeded. */
bool kerberos_is_ready();

/* gethost_name() - the host's canonical name (at most 63 characters), or
 * "" when it cannot be found (logged as a security note: only a proxy
 * without a principal on the command line asks). */
std::string gethost_name();

/* kerberos_auth_new() - a handshake with no context yet. */
KERBEROS_AUTH *kerberos_auth_new();

/* kerberos_auth_free() - wipes the client's token, deletes the context and
 * frees <auth>; NULL is a no-op. */
void kerberos_auth_free(KERBEROS_AUTH *auth);

/* kerberos_auth_step() - one acceptor step of <auth> with the client's token
 * <token> (the Base64 text after the scheme name). <*answer> gets the answer
 * token in Base64, "" when the step made none. 200: accepted, <*user> the
 * client principal; 407: a continuation, the answer goes to the client; 500:
 * a continuation without an answer token (logged); -1: not accepted. A token
 * that is not accepted, an error status and a source name that cannot be
 * shown never give 200. */
int kerberos_auth_step(KERBEROS_AUTH *auth, const char *token, std::string *answer,
                       std::string *user);

/* kerberos_token_kind() - KERBEROS_TOKEN_* of the <len> decoded bytes at
 * <token>; for an NTLM message <*ntlm_type> is its message type. */
int kerberos_token_kind(const unsigned char *token, size_t len, int *ntlm_type);

/* check_gss_err() - 1 after logging "Kerberos: %s:%d failed: %s" (at
 * <level>) when <major> is a calling or routine error, else 0. */
int check_gss_err(uint32_t major, uint32_t minor, const char *what, int line,
                  int level = LOG_ERROR | LOG_SECURITY);
