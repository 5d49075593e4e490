/*
 * ssl.cpp - the TLS client side towards servers: the shared client context
 * and sessions that verify the server's certificate and name.
 *
 * DESIGN: one client context serves every connection; it is built lazily
 * under ssl_ctx_lock and handed out as a counted reference, so a reload
 * (a new trust store) never frees a context a live session still uses.
 */
#include "ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "log.h"

static pthread_mutex_t ssl_ctx_lock = PTHREAD_MUTEX_INITIALIZER; /* guards ssl_ctx_shared */
static SSL_CTX *ssl_ctx_shared = nullptr; /* one reference held here; ssl_ctx_lock */

static SSL_CTX *ssl_ctx_build();
static std::string ssl_host_unbracket(const char *host);

/*---------------------------------------------------------- library ---*/
void
SSL_thread_setup()
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        ssl_log_errors("library initialisation", "unknown error");
}

void
SSL_thread_cleanup()
{
    ssl_client_ctx_reload();
}

/*---------------------------------------------------------- context ---*/
SSL_CTX *
ssl_client_ctx()
{
    pthread_mutex_lock(&ssl_ctx_lock);
    if (ssl_ctx_shared == nullptr)
        ssl_ctx_shared = ssl_ctx_build();
    SSL_CTX *ctx = ssl_ctx_shared;
    if (ctx != nullptr)
        SSL_CTX_up_ref(ctx);
    pthread_mutex_unlock(&ssl_ctx_lock);
    return ctx;
}

void
ssl_client_ctx_reload()
{
    pthread_mutex_lock(&ssl_ctx_lock);
    SSL_CTX *old = ssl_ctx_shared;
    ssl_ctx_shared = nullptr;
    pthread_mutex_unlock(&ssl_ctx_lock);
    SSL_CTX_free(old);
}

/*---------------------------------------------------------- session ---*/
SSL *
ssl_client_session(SSL_CTX *ctx, int fd, const char *host)
{
    if (ctx == nullptr || fd < 0 || host == nullptr || host[0] == '\0') {
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: no server name to verify, handshake refused");
        return nullptr;
    }
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        ssl_log_errors("SSL_new", "unable to create a session");
        return nullptr;
    }
    std::string name = ssl_host_unbracket(host);
    bool ok = SSL_set_fd(ssl, fd) == 1;
    if (ok && ssl_is_ip_literal(host)) {
        /* No SNI for addresses: RFC 6066 allows host names only. */
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else if (ok) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, name.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!ok) {
        ssl_log_errors(host, "unable to set the name to verify");
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

/*--------------------------------------------------------- helpers ---*/
int
ssl_is_ip_literal(const char *host)
{
    if (host == nullptr)
        return 0;
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, host, addr) == 1)
        return 1;
    std::string name = ssl_host_unbracket(host);
    return inet_pton(AF_INET6, name.c_str(), addr) == 1 ? 1 : 0;
}

void
ssl_log_errors(const char *what, const char *fallback)
{
    bool any = false;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: %s: %s", what, text);
        any = true;
    }
    if (!any)
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: %s: %s", what, fallback);
}

static SSL_CTX *
ssl_ctx_build()
{
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ssl_log_errors("SSL_CTX_new", "unable to create the client context");
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ssl_log_errors("client context", "unable to load the trust store");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    /* Partial writes let a socket send what the kernel takes and queue the
     * rest; the queued copy moves, hence the moving-buffer mode. */
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY);
    return ctx;
}

/* "[::1]" -> "::1"; anything else unchanged. */
static std::string
ssl_host_unbracket(const char *host)
{
    size_t len = strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']')
        return std::string(host + 1, len - 2);
    return std::string(host);
}
