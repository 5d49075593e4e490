/*
 * proto_ftp_test.cpp - the FTP gateway's pieces that need no server: the
 * host-port form both ways, which commands may be sent, URL paths decoded
 * for commands, and replies read whole from a socket.
 */
#include "proto_ftp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "socket.h"

namespace {

TEST(FtpPort, ParseTable)
{
    struct {
        const char *text;
        bool is_valid;
        const char *address;
        int port;
    } cases[] = {
        {"127,0,0,1,214,141", true, "127.0.0.1", 214 * 256 + 141},
        {"10,1,2,3,0,21)", true, "10.1.2.3", 21},
        {"10,1,2,3,0,21).", true, "10.1.2.3", 21},
        {" 192, 168, 0, 1, 4, 1", true, "192.168.0.1", 1025},
        {"127,0,0,1,256,1", false, "", 0}, /* a byte above 255 */
        {"127,0,0,1,1", false, "", 0},     /* five numbers */
        {"127,0,0,1,1,2,3", false, "", 0}, /* seven */
        {"127,0,0,x,1,2", false, "", 0},
        {"127,0,0,-1,1,2", false, "", 0},
        {"0127,0,0,1,1,2", false, "", 0}, /* four digits */
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in addr;
        memset(&addr, 0x5a, sizeof addr);
        ASSERT_EQ(ftpport_parse(c.text, &addr), c.is_valid);
        if (!c.is_valid)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(ntohs(addr.sin_port), c.port);
        /* and back */
        std::string form = ftpport_create(addr);
        struct sockaddr_in again;
        ASSERT_TRUE(ftpport_parse(form.c_str(), &again)) << form;
        EXPECT_EQ(again.sin_addr.s_addr, addr.sin_addr.s_addr);
        EXPECT_EQ(again.sin_port, addr.sin_port);
    }
}

TEST(FtpCommand, ValidTable)
{
    struct {
        std::string command;
        bool is_valid;
    } cases[] = {
        {"RETR /pub/a.txt", true},
        {"RETR " + std::string(FTP_COMMAND_MAX - 2 - 5, 'a'), true}, /* exactly the limit */
        {"RETR " + std::string(FTP_COMMAND_MAX - 2 - 4, 'a'), false}, /* one byte more */
        {"RETR a\r\nDELE b", false},
        {"RETR a\nDELE b", false},
        {"RETR a\rb", false},
        {std::string("RETR a\0b", 8), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ftp_command_valid(c.command), c.is_valid) << c.command.size();
}

TEST(FtpPath, DecodeTable)
{
    struct {
        const char *path;
        bool is_valid;
        const char *want;
    } cases[] = {
        {"/pub/a.txt", true, "/pub/a.txt"},
        {"/pub/Sub%20Dir/", true, "/pub/Sub Dir/"},
        {"/a+b", true, "/a+b"}, /* a plus is a plus in a path */
        {"/100%", true, "/100%"},
        {"/x%4", true, "/x%4"},
        {"/x%zz", true, "/x%zz"},
        {"/%3c%3E", true, "/<>"},
        {"/a%0d%0aDELE%20b", false, ""},
        {"/a%0Ab", false, ""},
        {"/a%00b", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = "untouched";
        ASSERT_EQ(ftp_path_decode(c.path, &out), c.is_valid);
        EXPECT_EQ(out, c.is_valid ? c.want : "untouched");
    }
}

/* Replies as a server writes them, read from the other end of a socket pair. */
TEST(FtpReply, WholeRepliesTable)
{
    struct {
        std::string sent;
        int code;
        const char *text;
        const char *rest; /* the reply read next, or NULL when none */
    } cases[] = {
        {"220 ready\r\n", 220, "220 ready", nullptr},
        {"230-Welcome\r\n230-more\r\n230 done\r\n", 230, "230 done", nullptr},
        /* inner lines of a multi-line reply may start with other numbers */
        {"211-Features\r\n 200 MDTM\r\n200 fake\r\n211 End\r\n", 211, "211 End", nullptr},
        /* two replies: one at a time */
        {"150 opening\r\n226 done\r\n", 150, "150 opening", "226 done"},
        {"noise\r\n200 ok\n", 200, "200 ok", nullptr},
        {"20\r\n", -1, "", nullptr},            /* no code, then silence */
        {"250-unfinished\r\n", -1, "", nullptr}, /* silence inside a reply */
        {"", -1, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        Socket sock(fds[0]);
        std::string text;
        EXPECT_EQ(ftp_reply(&sock, 1, &text), c.code);
        if (c.code > 0) {
            EXPECT_EQ(text, c.text);
        }
        if (c.rest != nullptr) {
            EXPECT_GT(ftp_reply(&sock, 1, &text), 0);
            EXPECT_EQ(text, c.rest);
        }
        close(fds[1]);
    }
}

TEST(FtpReply, EndOfStreamIsNoReply)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[1], "331-need", 8), 8);
    close(fds[1]);
    Socket sock(fds[0]);
    EXPECT_EQ(ftp_reply(&sock, 1, nullptr), FTP_NO_REPLY);
}

} // namespace
