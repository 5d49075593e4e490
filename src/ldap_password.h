/*
 * ldap_password.h - the protected form of the "ldap" section's bind
 * passwords (AES-256-GCM) and the key file it is made with.
 */
#pragma once

#include <cstddef>
#include <string>

constexpr size_t LDAP_KEY_BYTES = 32; /* AES-256 */

/* ldap_password_key_load() - the key in the file <path>: exactly 32 bytes,
 * owned by this process's user and readable by nobody else. With <create> a
 * missing file is made with a new random key (mode 0600). False, with the
 * reason in <error>, otherwise. */
bool ldap_password_key_load(const std::string &path, bool create, unsigned char *key,
                            std::string *error);

/* ldap_password_protect() - the protected form of <clear> under <key>:
 * "gcm:" and the base64 of a random 12-byte nonce, the AES-256-GCM
 * ciphertext and its 16-byte tag. Empty on failure. */
std::string ldap_password_protect(const unsigned char *key, const std::string &clear);

/* ldap_password_recover() - the clear password of <text> under <key>; false
 * when it is not such a text or fails authentication (wrong key, altered). */
bool ldap_password_recover(const unsigned char *key, const std::string &text,
                           std::string *clear);
