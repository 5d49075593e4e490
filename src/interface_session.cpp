/*
 * interface_session.cpp - login sessions of the web interface, the process
 * key behind its keyed digests, and browser-session values.
 *
 * DESIGN: nothing derived from a password ever leaves the process. A login
 * token is 128 random bits; the table keeps, next to it, an HMAC of the
 * credentials under a key made once from the random generator, so the clear
 * password is not kept either. Anti-forgery tokens and browser-session tags
 * are HMACs under the same key, each with its own label, so one kind of
 * value can never stand in for another.
 */
#include "interface_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "log.h"

static const size_t INTERFACE_KEY_BYTES = 32;

static std::once_flag interface_key_once;
static unsigned char interface_key[INTERFACE_KEY_BYTES]; /* written once, then read only */
static bool interface_key_ready = false;                 /* set with the key, once */
/* Installed by access control at start-up; read without a lock afterwards. */
static interface_password_check_fn interface_password_checker = nullptr;

static std::string interface_hex(const unsigned char *data, size_t len);
static void interface_key_make();

/*-------------------------------------------------------------- secrets ---*/
std::string
interface_random_hex(size_t bytes)
{
    unsigned char buf[64];
    if (bytes == 0 || bytes > sizeof(buf))
        return "";
    if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) {
        putlog(LOG_SECURITY | LOG_ERROR, "web interface: the random generator failed");
        return "";
    }
    return interface_hex(buf, bytes);
}

std::string
interface_keyed_digest(const char *label, const std::string &text, size_t hex_digits)
{
    std::call_once(interface_key_once, interface_key_make);
    if (!interface_key_ready)
        return "";
    std::string message = label;
    message.push_back('\0');
    message += text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), interface_key, sizeof(interface_key),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest,
             &len) == nullptr)
        return "";
    std::string hex = interface_hex(digest, len);
    if (hex.size() > hex_digits)
        hex.resize(hex_digits);
    return hex;
}

bool
interface_secret_equal(const std::string &a, const std::string &b)
{
    if (a.empty() || a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string
interface_tagged_new(const char *label)
{
    std::string value = interface_random_hex(INTERFACE_TOKEN_BYTES);
    if (value.empty())
        return "";
    std::string tag = interface_keyed_digest(label, value, INTERFACE_TAG_HEX);
    if (tag.empty())
        return "";
    return value + tag;
}

bool
interface_tagged_valid(const char *label, const std::string &value)
{
    const size_t random_hex = 2 * INTERFACE_TOKEN_BYTES;
    if (value.size() != INTERFACE_TAGGED_HEX)
        return false;
    std::string tag = interface_keyed_digest(label, value.substr(0, random_hex), INTERFACE_TAG_HEX);
    return interface_secret_equal(tag, value.substr(random_hex));
}

/*-------------------------------------------------------------- logins ---*/
InterfaceSessions::InterfaceSessions(size_t max_entries_) : max_entries(max_entries_) {}

std::string
InterfaceSessions::Open(const std::string &user, const std::string &password, time_t now)
{
    std::string token = interface_tagged_new("login");
    std::string credentials = interface_keyed_digest("credentials", user + '\0' + password,
                                                     2 * INTERFACE_DIGEST_BYTES);
    if (token.empty() || credentials.empty())
        return "";
    std::lock_guard<std::mutex> guard(lock);
    if (entries.size() >= max_entries)
        SweepLocked(now);
    while (!entries.empty() && entries.size() >= max_entries) {
        auto soonest = std::min_element(entries.begin(), entries.end(),
                                        [](const auto &a, const auto &b) {
                                            return a.second.expires < b.second.expires;
                                        });
        entries.erase(soonest);
    }
    if (max_entries == 0)
        return "";
    entries[token] = Entry{credentials, now + INTERFACE_LOGIN_SECS};
    return token;
}

bool
InterfaceSessions::Renew(const std::string &token, const std::string &user,
                         const std::string &password, time_t now)
{
    if (token.size() != INTERFACE_TAGGED_HEX)
        return false;
    std::string credentials = interface_keyed_digest("credentials", user + '\0' + password,
                                                     2 * INTERFACE_DIGEST_BYTES);
    std::lock_guard<std::mutex> guard(lock);
    auto found = entries.find(token);
    if (found == entries.end())
        return false;
    if (found->second.expires <= now ||
        !interface_secret_equal(found->second.credentials, credentials)) {
        entries.erase(found);
        return false;
    }
    found->second.expires = now + INTERFACE_LOGIN_SECS;
    return true;
}

bool
InterfaceSessions::Known(const std::string &token)
{
    std::lock_guard<std::mutex> guard(lock);
    return entries.count(token) != 0;
}

int
InterfaceSessions::Sweep(time_t now)
{
    std::lock_guard<std::mutex> guard(lock);
    return SweepLocked(now);
}

size_t
InterfaceSessions::Size()
{
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

int
InterfaceSessions::SweepLocked(time_t now)
{
    int n = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.expires <= now) {
            it = entries.erase(it);
            n++;
        } else {
            ++it;
        }
    }
    return n;
}

InterfaceSessions &
interface_sessions()
{
    static InterfaceSessions sessions;
    return sessions;
}

/*------------------------------------------------------------ passwords ---*/
void
interface_password_check_set(interface_password_check_fn fn)
{
    interface_password_checker = fn;
}

bool
interface_password_check(const std::string &configured, const char *given)
{
    return interface_password_checker != nullptr && interface_password_checker(configured, given);
}

/*------------------------------------------------------------- helpers ---*/
static std::string
interface_hex(const unsigned char *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0xf]);
    }
    return hex;
}

/* Runs once: a key that a failed generator leaves unset makes every keyed
 * digest empty, so that nothing validates rather than everything. */
static void
interface_key_make()
{
    if (RAND_bytes(interface_key, sizeof(interface_key)) != 1) {
        putlog(LOG_SECURITY | LOG_ERROR,
               "web interface: no key for its tokens: the random generator failed");
        return;
    }
    interface_key_ready = true;
}
