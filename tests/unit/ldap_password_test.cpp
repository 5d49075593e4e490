/*
 * ldap_password_test.cpp - the protected bind password: its key file (made
 * once, readable by the owner only, refused when others may read it or it
 * holds no key), and a password recovered only with its key and unaltered.
 */
#include "ldap_password.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace
{

// Each test gets a fresh temporary directory, so the key file never exists when a test starts.
class KeyFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.make());
        path = dir.file("ldap.key");
    }
    test_util::TempDir dir;
    std::string path;
};

TEST_F(KeyFile, MadeOnceReadableByTheOwnerOnly)
{
    unsigned char key[LDAP_KEY_BYTES], again[LDAP_KEY_BYTES];
    std::string error;
    // The second argument says whether a missing file may be created. With false, loading fails
    // and no file appears.
    EXPECT_FALSE(ldap_password_key_load(path, false, key, &error)); /* not made when reading */
    EXPECT_FALSE(test_util::file_exists(path));
    ASSERT_TRUE(ldap_password_key_load(path, true, key, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(LDAP_KEY_BYTES));
    // A second load with create set reads the same key back instead of writing a new one.
    ASSERT_TRUE(ldap_password_key_load(path, true, again, &error)) << error; /* not made anew */
    EXPECT_EQ(memcmp(key, again, LDAP_KEY_BYTES), 0);
}

TEST_F(KeyFile, RefusedWhenOthersMayReadItOrItIsNoKey)
{
    unsigned char key[LDAP_KEY_BYTES];
    std::string error;
    struct Case {
        std::string content;
        mode_t mode;
        const char *reason;
    } cases[] = {
        {std::string(LDAP_KEY_BYTES, 'k'), 0644, "readable or writable by other users"},
        {std::string(LDAP_KEY_BYTES, 'k'), 0620, "readable or writable by other users"},
        {std::string(LDAP_KEY_BYTES - 1, 'k'), 0600, "not a key"},
        {std::string(LDAP_KEY_BYTES + 1, 'k'), 0600, "not a key"},
    };
    for (const Case &c : cases) {
        test_util::write_file(path, c.content);
        // chmod after writing sets the mode exactly, whatever the umask gave the new file.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_FALSE(ldap_password_key_load(path, true, key, &error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    test_util::write_file(path, std::string(LDAP_KEY_BYTES, 'k'));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // A well-formed owner-only file loads even when creation is off.
    EXPECT_TRUE(ldap_password_key_load(path, false, key, &error)) << error;
}

TEST(BindPassword, RecoveredOnlyWithItsKeyAndUnaltered)
{
    unsigned char key[LDAP_KEY_BYTES], other[LDAP_KEY_BYTES];
    memset(key, 7, sizeof(key));
    memset(other, 8, sizeof(other));
    std::string text = ldap_password_protect(key, "Secret42");
    ASSERT_EQ(text.compare(0, 4, "gcm:"), 0) << text;
    EXPECT_EQ(text.find("Secret42"), std::string::npos);
    /* A fresh nonce each time: the same password never looks the same. */
    EXPECT_NE(ldap_password_protect(key, "Secret42"), text);
    std::string clear;
    ASSERT_TRUE(ldap_password_recover(key, text, &clear));
    EXPECT_EQ(clear, "Secret42");

    std::string flipped = text;
    // Choosing 'A' or 'B' by the current character guarantees the byte really changes.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Each refused text must fail: an altered byte, the prefix stripped, the tail cut by 4, an
    // empty body, a body that is not the expected text, or the plain password.
    const std::string refused[] = {flipped, text.substr(4), text.substr(0, text.size() - 4),
                                   "gcm:", "gcm:!!!!", "Secret42"};
    for (const std::string &bad : refused)
        EXPECT_FALSE(ldap_password_recover(key, bad, &clear)) << bad;
    EXPECT_FALSE(ldap_password_recover(other, text, &clear));
}

} // namespace
