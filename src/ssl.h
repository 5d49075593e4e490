/*
 * ssl.h - the TLS client side towards servers: library set-up, the shared
 * client context (system trust store, TLS 1.2 or later, peer verification)
 * and the per-connection session with its name checks.
 */
#pragma once

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

/* SSL_thread_setup() - initialises the TLS library once, before any thread
 * starts. The library serialises itself (OpenSSL 1.1 and later keep their
 * own locks), so no locking callbacks are installed. SSL_thread_cleanup()
 * drops the shared client context; call it only once no thread uses TLS. */
void SSL_thread_setup();
void SSL_thread_cleanup();

/* ssl_client_ctx() - a new reference to the shared client context, built on
 * first use: peer verification on, the default trust store (which honours
 * SSL_CERT_FILE and SSL_CERT_DIR), TLS 1.2 at least, partial writes. The
 * caller drops its reference with SSL_CTX_free(). NULL when it cannot be
 * built (logged). Thread-safe. */
SSL_CTX *ssl_client_ctx();

/* ssl_client_ctx_reload() - forgets the shared context, so that the next
 * ssl_client_ctx() reads the trust store afresh; sessions still using the
 * old one keep it until they end. */
void ssl_client_ctx_reload();

/* ssl_client_session() - a new client session over <fd> from <ctx>, set to
 * check that the certificate names <host>: a host name is matched against
 * the certificate's names (no partial wildcards) and sent as SNI; an IP
 * literal (IPv6 may be bracketed) is matched against its IP addresses and
 * not sent. Owned by the caller (SSL_free()); NULL for a NULL or empty host
 * or on failure (logged). The handshake is left to the caller. */
SSL *ssl_client_session(SSL_CTX *ctx, int fd, const char *host);

/* ssl_is_ip_literal() - 1 when <host> is an IPv4 or IPv6 address (IPv6 with
 * or without brackets), else 0. */
int ssl_is_ip_literal(const char *host);

/* ssl_log_errors() - writes and clears this thread's queue of TLS library
 * errors, each as "TLS: <what>: <error text>" (LOG_ERROR|LOG_NETWORK);
 * with an empty queue writes one line with <fallback>. */
void ssl_log_errors(const char *what, const char *fallback);
