/*
 * interface_session.h - the web interface's login sessions and the secrets
 * behind its anti-forgery tokens: random tokens kept in a bounded table with
 * a sliding expiry and the credentials they were issued for, keyed digests
 * made under a random process key, the browser-session value that binds
 * forms when no login exists, and the check of a login's password that
 * access control installs.
 */
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

constexpr size_t INTERFACE_TOKEN_BYTES = 16;     /* random bytes of a login token */
constexpr time_t INTERFACE_LOGIN_SECS = 3600;    /* a login lasts this long after its last use */
constexpr size_t INTERFACE_SESSIONS_MAX = 1024;  /* logins held at once */
constexpr size_t INTERFACE_DIGEST_BYTES = 32;    /* SHA-256 */
constexpr size_t INTERFACE_FORM_TOKEN_HEX = 32;  /* hex digits of an anti-forgery token */
constexpr size_t INTERFACE_TAG_HEX = 16;         /* hex digits of the tag of a tagged value */
constexpr size_t INTERFACE_TAGGED_HEX = 2 * INTERFACE_TOKEN_BYTES + INTERFACE_TAG_HEX;

/* interface_random_hex() - <bytes> random bytes (OpenSSL RAND_bytes) as
 * lower-case hex digits; "" when the generator fails (logged). */
std::string interface_random_hex(size_t bytes);

/* interface_keyed_digest() - HMAC-SHA256 of <label>, a NUL byte and <text>
 * under the process key (random, made on first use) as lower-case hex, cut to
 * <hex_digits>. "" when no key could be made: nothing then validates. */
std::string interface_keyed_digest(const char *label, const std::string &text, size_t hex_digits);

/* interface_secret_equal() - whether <a> and <b> are equal, in a time that
 * depends on their lengths only; two empty texts are not equal (an empty
 * secret never validates). */
bool interface_secret_equal(const std::string &a, const std::string &b);

/* interface_tagged_new() - a new secret value of kind <label> (a login
 * token, a browser session): 32 random hex digits and a 16-digit tag made
 * from them and <label> under the process key, so that the proxy recognises
 * its own values without keeping them and one kind never passes for
 * another. "" when the generator fails. interface_tagged_valid() - whether
 * <value> is such a value of kind <label>. */
std::string interface_tagged_new(const char *label);
bool interface_tagged_valid(const char *label, const std::string &value);

/*
 * InterfaceSessions - the logins of the web interface. A login is a random
 * token that the browser keeps in a cookie; the table maps it to a keyed
 * digest of the interface user name and password it was issued for and to
 * the time it expires. A token is good only for the same credentials, so
 * changing them in the access rule ends every login. The table holds at most
 * <max_entries> logins: expired ones are swept when a login is opened, and
 * when it is still full the one closest to expiry makes room. Every method
 * takes the table's mutex (a leaf lock: nothing else is taken under it but
 * the log's).
 */
class InterfaceSessions
{
  public:
    explicit InterfaceSessions(size_t max_entries = INTERFACE_SESSIONS_MAX);
    InterfaceSessions(const InterfaceSessions &) = delete;
    InterfaceSessions &operator=(const InterfaceSessions &) = delete;

    /* Open() - a new login for <user> and <password>, good until <now> +
     * INTERFACE_LOGIN_SECS. Returns its token (a tagged value of kind
     * "login"), or "" when the random generator failed (no login is made). */
    std::string Open(const std::string &user, const std::string &password, time_t now);

    /* Renew() - whether <token> is a login for exactly <user> and
     * <password> that has not expired at <now>; when it is, its expiry moves
     * to <now> + INTERFACE_LOGIN_SECS. An expired token, or one issued for
     * other credentials, is removed. */
    bool Renew(const std::string &token, const std::string &user, const std::string &password,
               time_t now);

    /* Known() - whether <token> is in the table, expired or not. */
    bool Known(const std::string &token);

    /* Sweep() - removes every login expired at <now>; returns how many. */
    int Sweep(time_t now);

    size_t Size();

  private:
    struct Entry {
        std::string credentials; /* keyed digest of the user name and password */
        time_t expires;          /* epoch seconds */
    };
    int SweepLocked(time_t now);

    std::mutex lock;                                /* guards entries; a leaf lock */
    std::unordered_map<std::string, Entry> entries; /* token -> login; lock */
    size_t max_entries;
};

/* The process's logins. */
InterfaceSessions &interface_sessions();

/* The check of a password given at the login against the configured one of
 * the access rule: access control decides how a configured password is
 * written (clear text or a crypt(3) hash) and installs its check at
 * start-up, before any connection thread runs. */
typedef bool (*interface_password_check_fn)(const std::string &configured, const char *given);
void interface_password_check_set(interface_password_check_fn fn);

/* interface_password_check() - whether <given> is the password <configured>
 * by the installed check; false while none is installed. */
bool interface_password_check(const std::string &configured, const char *given);
