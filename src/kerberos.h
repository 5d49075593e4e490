/*
 * kerberos.h - Kerberos through the "Negotiate" scheme: the proxy as a
 * GSS-API acceptor for its service principal (keys from the key table the
 * Kerberos library is configured with), and the handshake that signs a
 * client on from the tokens on its connection, SPNEGO-wrapped or bare.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"

struct CONNECTION_T;

/* What kerberos_token_kind() makes of a decoded client token. */
constexpr int KERBEROS_TOKEN_SPNEGO = 1; /* a SPNEGO token (RFC 4178) */
constexpr int KERBEROS_TOKEN_BARE = 0;   /* anything else: handed on as a mechanism token */
constexpr int KERBEROS_TOKEN_NTLM = 2;   /* an NTLM message, which Kerberos cannot take */

/* setup_gss_service_name() - once at start-up: the service principal from
 * the command line ("-K"; "GSS_C_NO_NAME" accepts any principal of the key
 * table), or "HTTP@" the host's canonical name, and acceptor credentials for
 * it. Returns 0 when Kerberos is ready, -1 otherwise (logged). Without a
 * principal on the command line Kerberos is optional: its failures are then
 * logged as security notes, not as errors, so that a proxy that does not use
 * it starts cleanly. */
int setup_gss_service_name();

/* kerberos_is_ready() - whether setup_gss_service_name() succeeded. */
bool kerberos_is_ready();

/* gethost_name() - the host's canonical name (at most 63 characters), or
 * "" when it cannot be found (logged as a security note: only a proxy
 * without a principal on the command line asks). */
std::string gethost_name();

/* try_kerberos_authentication() - the GSS-API handshake with the client on
 * <conn>: each continuation token goes to the client in a challenge and the
 * client's next request carries the next step. 200: signed on (<auth_user>
 * the client principal, <auth_state> 2); 407 otherwise. A token that is not
 * accepted, an error status and a source name that cannot be shown never
 * sign anybody on. */
int try_kerberos_authentication(CONNECTION_T *conn);

/* kerberos_token_kind() - KERBEROS_TOKEN_* of the <len> decoded bytes at
 * <token>; for an NTLM message <*ntlm_type> is its message type. */
int kerberos_token_kind(const unsigned char *token, size_t len, int *ntlm_type);

/* check_gss_err() - 1 after logging "Kerberos: %s:%d failed: %s" (at
 * <level>) when <major> is a calling or routine error, else 0. */
int check_gss_err(uint32_t major, uint32_t minor, const char *what, int line,
                  int level = LOG_ERROR | LOG_SECURITY);
