/*
 * kerberos.cpp - the proxy as a Kerberos acceptor through the GSS-API.
 *
 * DESIGN: the acceptor credentials are acquired once at start-up for the
 * default mechanisms, so the library's own SPNEGO mechanism unwraps a
 * SPNEGO token and wraps its answer the same way, while a bare Kerberos
 * AP-REQ is answered bare. A handshake (KERBEROS_AUTH) belongs to its caller
 * for one sign-on, which may span several requests of the client on its
 * connection; its context is accepted under krblock, which serialises the
 * library's acceptor process-wide. Nothing but an accepted context with a
 * name signs a client on: an error status never does, whatever token comes
 * with it. Client tokens never reach a log line.
 */
#include "kerberos.h"

#include <netdb.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>

#include "globals.h"
#include "log.h"
#include "misc.h"

static const size_t KERBEROS_HOST_MAX = 63;      /* characters of the derived host name */
static const size_t KERBEROS_MESSAGE_MAX = 1023; /* characters of a GSS-API error text */

/* The SPNEGO mechanism, 1.3.6.1.5.5.2, as DER. */
static const unsigned char KERBEROS_SPNEGO_OID[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
static const unsigned char KERBEROS_NTLM_SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

/* Process-wide state, written only by setup_gss_service_name(). */
static std::string service_principal;
static gss_name_t server_name = GSS_C_NO_NAME;
static gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
static bool kerberos_ready = false;
static pthread_mutex_t krblock = PTHREAD_MUTEX_INITIALIZER;

static int Acquire_Server_Credentials(int failure_level, std::string *why);
static std::string gss_status_text(uint32_t major, uint32_t minor);

/* GssAuth - one handshake: its security context and the tokens of the
 * current step. */
class GssAuth
{
  public:
    GssAuth() = default;
    ~GssAuth()
    {
        cleanup();
    }
    GssAuth(const GssAuth &) = delete;
    GssAuth &operator=(const GssAuth &) = delete;

    /* base64_to_input_token() - the decoded client token of <text> becomes
     * the input of the next step. */
    void base64_to_input_token(const char *text);
    /* validate_security_credentials() - one acceptor step: 200 accepted
     * (<user> set), 407 a continuation (<output_base64> the token for the
     * client), -1 not accepted, 500 a continuation without a token. */
    int validate_security_credentials();
    void cleanup();
    void Release_Context();

    std::string output_base64; /* answer token of the last step; "" for none */
    std::string user;          /* the client principal once accepted */

  private:
    void release_buffers();

    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    OM_uint32 flags = 0;
    bool is_spnego = false;
    std::vector<unsigned char> input;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source_name = GSS_C_NO_NAME;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
};

struct KERBEROS_AUTH {
    GssAuth gss;
};

/*------------------------------------------------------------ start-up ---*/
int
setup_gss_service_name(std::string *why)
{
    service_principal = settings.names.kerberos_principal;
    /* Asked for on the command line, each step is told and a failure is an
     * error; otherwise the proxy simply runs without Kerberos: the steps and
     * failures are debug lines, and the caller's one line says why. */
    const bool is_asked = !service_principal.empty();
    const int step_level = is_asked ? LOG_SECURITY : LOG_DEBUG | LOG_SECURITY;
    const int failure_level = is_asked ? LOG_ERROR | LOG_SECURITY : LOG_DEBUG | LOG_SECURITY;
    putlog(step_level, "GSS setup: Kerberos Service Principal: %s",
           service_principal.empty() ? "NULL" : service_principal.c_str());

    const bool is_any = strcasecmp(service_principal.c_str(), "GSS_C_NO_NAME") == 0;
    std::string text;
    if (!service_principal.empty() && !is_any) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d service principal name demanded: %s",
               "setup_gss_service_name", __LINE__, service_principal.c_str());
        text = service_principal;
    } else if (!is_any) {
        std::string host = gethost_name();
        if (host.empty()) {
            putlog(failure_level,
                   "%s:%d: Local hostname could not be determined. Please specify the service "
                   "principal\n",
                   "setup_gss_service_name", __LINE__);
            *why = "the host's canonical name could not be found for its service principal";
            return -1;
        }
        text = "HTTP@" + host;
        putlog(step_level, "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
               text.c_str());
    }

    OM_uint32 minor = 0;
    OM_uint32 major = GSS_S_COMPLETE;
    if (is_any) {
        putlog(step_level, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
        server_name = GSS_C_NO_NAME;
    } else {
        gss_buffer_desc name = {text.size(), const_cast<char *>(text.data())};
        if (service_principal.empty()) {
            putlog(step_level,
                   "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name "
                   "for derived service principal: %s",
                   text.c_str());
            major = gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &server_name);
        } else {
            putlog(step_level, "GSS Setup: calling gss_import_name for service principal: %s",
                   text.c_str());
            major = gss_import_name(&minor, &name, GSS_C_NO_OID, &server_name);
        }
        if (check_gss_err(major, minor, "gss_import_name()", __LINE__, failure_level)) {
            *why = text + ": " + gss_status_text(major, minor);
            return -1;
        }
    }
    std::string reason;
    if (Acquire_Server_Credentials(failure_level, &reason) != 407) {
        const char *shown = is_any ? "GSS_C_NO_NAME" : text.c_str();
        putlog(failure_level, "security: kerberos: failed: %s for %s", "Acquire_Server_Credentials",
               shown);
        *why = std::string(shown) + ": " + reason;
        return -1;
    }
    kerberos_ready = true;
    return 0;
}

bool
kerberos_is_ready()
{
    return kerberos_ready;
}

/* Acceptor credentials for <server_name>, indefinite lifetime, default
 * mechanisms: 407 on success, 500 on failure (logged at <failure_level>,
 * the library's words in <why>). */
static int
Acquire_Server_Credentials(int failure_level, std::string *why)
{
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                       GSS_C_ACCEPT, &global_server_creds, nullptr, nullptr);
    if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__, failure_level)) {
        *why = gss_status_text(major, minor);
        return 500;
    }
    return 407;
}

std::string
gethost_name()
{
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        int error = errno;
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: gethostname: [%d:%s]", "gethost_name", __LINE__,
               error, strerror(error));
        return "";
    }
    name[sizeof(name) - 1] = '\0';
    putlog(LOG_DEBUG | LOG_SECURITY, "GSS setup: hostname: %s", name);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: hostname: %s getaddrinfo:%d:%s", "gethost_name",
               __LINE__, name, rc, gai_strerror(rc));
        return "";
    }
    char canonical[NI_MAXHOST];
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, canonical, sizeof(canonical), nullptr, 0,
                     NI_NAMEREQD);
    freeaddrinfo(found);
    if (rc != 0) {
        putlog(LOG_DEBUG | LOG_SECURITY,
               "%s:%d: error while resolving ip address with getnameinfo: %s\n", "gethost_name",
               __LINE__, gai_strerror(rc));
        return "";
    }
    std::string host = canonical;
    if (host.size() > KERBEROS_HOST_MAX)
        host.resize(KERBEROS_HOST_MAX);
    return host;
}

/*----------------------------------------------------------- handshake ---*/
KERBEROS_AUTH *
kerberos_auth_new()
{
    return new KERBEROS_AUTH();
}

void
kerberos_auth_free(KERBEROS_AUTH *auth)
{
    delete auth;
}

int
kerberos_auth_step(KERBEROS_AUTH *auth, const char *token, std::string *answer, std::string *user)
{
    auth->gss.base64_to_input_token(token);
    int state = auth->gss.validate_security_credentials();
    *answer = auth->gss.output_base64;
    if (state == 200)
        *user = auth->gss.user;
    return state;
}

void
GssAuth::base64_to_input_token(const char *text)
{
    size_t max = strlen(text) / 4 * 3 + 3;
    input.assign(max + 1, 0);
    long n = from64tobits(input.data(), text, max);
    input.resize(n > 0 ? static_cast<size_t>(n) : 0);
    int ntlm_type = 0;
    int kind = kerberos_token_kind(input.data(), input.size(), &ntlm_type);
    is_spnego = kind == KERBEROS_TOKEN_SPNEGO;
    if (is_spnego)
        return;
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%d",
           "base64_to_input_token", __LINE__, kind, static_cast<int>(input.size()));
    if (kind == KERBEROS_TOKEN_NTLM)
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: received type %d NTLM token",
               "base64_to_input_token", __LINE__, ntlm_type);
    else if (n < 0)
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: Invalid GSS-SPNEGO query [%s]",
               "base64_to_input_token", __LINE__, "not base64");
}

int
GssAuth::validate_security_credentials()
{
    release_buffers();
    gss_buffer_desc token = {input.size(), input.empty() ? nullptr : input.data()};
    gss_OID mechanism = GSS_C_NO_OID;
    pthread_mutex_lock(&krblock);
    major = gss_accept_sec_context(&minor, &context, global_server_creds, &token,
                                   GSS_C_NO_CHANNEL_BINDINGS, &source_name, &mechanism, &output,
                                   &flags, nullptr, &delegated);
    pthread_mutex_unlock(&krblock);

    if (GSS_ERROR(major)) {
        check_gss_err(major, minor, "gss_accept_sec_context()", __LINE__);
        release_buffers();
        return -1;
    }
    if (output.length > 0) {
        std::vector<char> text(BASE64_SIZE(output.length));
        to64frombits(text.data(), static_cast<const unsigned char *>(output.value), output.length);
        output_base64 = text.data();
    }
    if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
        if (output_base64.empty()) {
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: continuation needed, but no token generated",
                   "validate_security_credentials", __LINE__);
            return 500;
        }
        putlog(LOG_SECURITY, "%s:%d: continuation needed: %s", "validate_security_credentials",
               __LINE__, output_base64.c_str());
        return 407;
    }
    gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
    OM_uint32 name_minor = 0;
    if (GSS_ERROR(gss_display_name(&name_minor, source_name, &shown, nullptr)) ||
        shown.length == 0) {
        gss_release_buffer(&name_minor, &shown);
        return -1;
    }
    user.assign(static_cast<const char *>(shown.value), shown.length);
    gss_release_buffer(&name_minor, &shown);
    putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", "validate_security_credentials",
           __LINE__, user.c_str());
    return 200;
}

void
GssAuth::release_buffers()
{
    OM_uint32 ignored = 0;
    if (output.value != nullptr)
        gss_release_buffer(&ignored, &output);
    output.length = 0;
    output.value = nullptr;
    output_base64.clear();
    if (source_name != GSS_C_NO_NAME)
        gss_release_name(&ignored, &source_name);
    if (delegated != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&ignored, &delegated);
}

void
GssAuth::Release_Context()
{
    OM_uint32 ignored = 0;
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    context = GSS_C_NO_CONTEXT;
}

void
GssAuth::cleanup()
{
    release_buffers();
    Release_Context();
    if (!input.empty())
        memset(input.data(), 0, input.size());
    input.clear();
}

/*------------------------------------------------------------- helpers ---*/
int
kerberos_token_kind(const unsigned char *token, size_t len, int *ntlm_type)
{
    if (len > 8 && memcmp(token, KERBEROS_NTLM_SIGNATURE, sizeof(KERBEROS_NTLM_SIGNATURE)) == 0) {
        *ntlm_type = token[8];
        return KERBEROS_TOKEN_NTLM;
    }
    /* A NegTokenInit: [APPLICATION 0] with its length, then the SPNEGO OID.
     * A later step of a SPNEGO handshake is a bare NegTokenResp ([1]). */
    if (len >= 2 && token[0] == 0xa1)
        return KERBEROS_TOKEN_SPNEGO;
    if (len < 2 || token[0] != 0x60)
        return KERBEROS_TOKEN_BARE;
    size_t at = 2;
    if ((token[1] & 0x80) != 0)
        at += token[1] & 0x7f;
    if (at + sizeof(KERBEROS_SPNEGO_OID) <= len &&
        memcmp(token + at, KERBEROS_SPNEGO_OID, sizeof(KERBEROS_SPNEGO_OID)) == 0)
        return KERBEROS_TOKEN_SPNEGO;
    return KERBEROS_TOKEN_BARE;
}

int
check_gss_err(uint32_t major, uint32_t minor, const char *what, int line, int level)
{
    if (!GSS_ERROR(major))
        return 0;
    putlog(level, "Kerberos: %s:%d failed: %s", what, line, gss_status_text(major, minor).c_str());
    return 1;
}

/* The library's words for a status: the major code's, ": ", the minor
 * code's, cut at KERBEROS_MESSAGE_MAX characters. */
static std::string
gss_status_text(uint32_t major, uint32_t minor)
{
    std::string message;
    for (int pass = 0; pass < 2; pass++) {
        OM_uint32 context = 0;
        do {
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            OM_uint32 ignored = 0;
            OM_uint32 rc = gss_display_status(&ignored, pass == 0 ? major : minor,
                                              pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                                              GSS_C_NO_OID, &context, &text);
            if (GSS_ERROR(rc)) {
                gss_release_buffer(&ignored, &text);
                break;
            }
            message.append(static_cast<const char *>(text.value), text.length);
            gss_release_buffer(&ignored, &text);
        } while (context != 0);
        if (pass == 0)
            message += ": ";
    }
    if (message.size() > KERBEROS_MESSAGE_MAX)
        message.resize(KERBEROS_MESSAGE_MAX);
    return message;
}
