/*
 * ldap_password.cpp - the protected form of the "ldap" section's bind
 * passwords: AES-256-GCM under a 32-byte key kept in a file of its own
 * (owned by the proxy's user, mode 0600), a fresh random nonce for each
 * password, the purpose bound in as associated data, base64 text behind
 * "gcm:". Keys and clear passwords are wiped from memory after use.
 */
#include "ldap_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "log.h"
#include "misc.h"

// Texts without this prefix are refused by ldap_password_recover, so a clear password left in the
// section is never decrypted as if it were protected.
static const char LDAP_PASSWORD_PREFIX[] = "gcm:";
// The nonce is the first 12 decoded bytes; GCM takes a 12-byte nonce as it is.
static const size_t LDAP_NONCE_BYTES = 12;
// The tag closes the decoded bytes, so any protected text decodes to at least 12 + 16 = 28 bytes.
static const size_t LDAP_TAG_BYTES = 16;
/* Binds a protected password to its use. */
static const char LDAP_PASSWORD_AAD[] = "ldap bindpassword";

/*------------------------------------------------------------ key file ---*/
bool
ldap_password_key_load(const std::string &path, bool create, unsigned char *key, std::string *error)
{
    if (path.empty()) {
        *error = "no key file is set";
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing file with <create> set makes a key; any other open error (a symbolic link
    // refused by O_NOFOLLOW, no permission) falls through to the fd check below and reports errno.
    if (fd < 0 && errno == ENOENT && create) {
        unsigned char fresh[LDAP_KEY_BYTES];
        if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
            *error = "no random key could be made";
            return false;
        }
        // O_EXCL never overwrites a key file that appeared meanwhile; when this open fails, the
        // reopen below reads that file instead.
        int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out >= 0) {
            bool is_written = write(out, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh));
            // A short write or a failed close removes the file, so no partial key stays behind for
            // the next load.
            is_written = close(out) == 0 && is_written;
            if (!is_written)
                unlink(path.c_str());
            else
                putlog(LOG_SECURITY, "LDAP: new bind password key in %s", path.c_str());
        }
        // The fresh key is wiped either way; the key handed back always comes from reading the
        // file again below, with all its checks.
        OPENSSL_cleanse(fresh, sizeof(fresh));
        /* Another thread may have made it first: read whatever is there. */
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    struct stat st;
    bool is_good = false;
    // The checks run in order and the first failure names the reason; for example mode 0640 fails
    // the 077 test because the 040 bit is set.
    if (fstat(fd, &st) != 0)
        *error = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *error = "not a regular file";
    else if (st.st_uid != geteuid())
        *error = "owned by another user";
    else if ((st.st_mode & 077) != 0)
        *error = "readable or writable by other users (it must be mode 0600)";
    else if (st.st_size != static_cast<off_t>(LDAP_KEY_BYTES))
        *error = "not a key (it must hold 32 bytes)";
    else if (read(fd, key, LDAP_KEY_BYTES) != static_cast<ssize_t>(LDAP_KEY_BYTES))
        *error = "unreadable";
    else
        is_good = true;
    close(fd);
    // A failed load never leaves part of a key in the caller's buffer.
    if (!is_good)
        OPENSSL_cleanse(key, LDAP_KEY_BYTES);
    return is_good;
}

/*----------------------------------------------------------- passwords ---*/
std::string
ldap_password_protect(const unsigned char *key, const std::string &clear)
{
    // Layout is nonce, ciphertext, tag; GCM ciphertext is as long as the clear text, so a 10-byte
    // password takes 12 + 10 + 16 = 38 bytes before base64.
    std::vector<unsigned char> out(LDAP_NONCE_BYTES + clear.size() + LDAP_TAG_BYTES);
    unsigned char *nonce = out.data();
    unsigned char *cipher = nonce + LDAP_NONCE_BYTES;
    unsigned char *tag = cipher + clear.size();
    // A new nonce on each call: the same password protected twice gives two different texts.
    if (RAND_bytes(nonce, LDAP_NONCE_BYTES) != 1)
        return "";
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return "";
    int len = 0;
    // The associated data goes in with no output buffer; ldap_password_recover must feed the same
    // bytes or its tag check fails.
    bool is_good =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(LDAP_PASSWORD_AAD),
                          sizeof(LDAP_PASSWORD_AAD) - 1) == 1 &&
        EVP_EncryptUpdate(ctx, cipher, &len, reinterpret_cast<const unsigned char *>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, cipher + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, LDAP_TAG_BYTES, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!is_good)
        return "";
    std::vector<char> text(BASE64_SIZE(out.size()));
    to64frombits(text.data(), out.data(), out.size());
    return std::string(LDAP_PASSWORD_PREFIX) + text.data();
}

bool
ldap_password_recover(const unsigned char *key, const std::string &text, std::string *clear)
{
    size_t prefix = sizeof(LDAP_PASSWORD_PREFIX) - 1;
    if (text.compare(0, prefix, LDAP_PASSWORD_PREFIX) != 0)
        return false;
    std::string encoded = text.substr(prefix);
    // Four base64 characters decode to at most three bytes, plus three spare: 52 characters give a
    // 42-byte buffer.
    std::vector<unsigned char> raw(encoded.size() / 4 * 3 + 3);
    long n = from64tobits(raw.data(), encoded.c_str(), raw.size());
    if (n < static_cast<long>(LDAP_NONCE_BYTES + LDAP_TAG_BYTES))
        return false;
    // For example 38 decoded bytes leave 38 - 12 - 16 = 10 bytes of ciphertext.
    size_t cipher_len = static_cast<size_t>(n) - LDAP_NONCE_BYTES - LDAP_TAG_BYTES;
    unsigned char *nonce = raw.data();
    unsigned char *cipher = nonce + LDAP_NONCE_BYTES;
    unsigned char *tag = cipher + cipher_len;
    // The spare byte keeps the buffer non-empty when the password is empty.
    std::vector<unsigned char> plain(cipher_len + 1);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    int len = 0, tail = 0;
    // The expected tag is set before the final step, which fails on a wrong key or on altered
    // bytes.
    bool is_good =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(LDAP_PASSWORD_AAD),
                          sizeof(LDAP_PASSWORD_AAD) - 1) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, cipher, static_cast<int>(cipher_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, LDAP_TAG_BYTES, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // <clear> is changed only when authentication succeeds.
    if (is_good)
        clear->assign(reinterpret_cast<const char *>(plain.data()), len + tail);
    OPENSSL_cleanse(plain.data(), plain.size());
    return is_good;
}
