/*
 * socks_test.cpp - the SOCKS4 and SOCKS5 handshakes over loopback TCP
 * against scripted servers: the requests sent, every reply checked
 * (granted, refused, malformed, cut short, silent, trickled byte by byte),
 * user and password authentication with the password in no log line, and
 * the bytes after the reply left for the tunnel.
 */
#include "socks.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "dns.h"
#include "globals.h"
#include "header.h"
#include "link_fixture.h"
#include "log.h"
#include "mem.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

using link_fixture::Link;
using link_fixture::read_all;

/* Bytes given as numbers, for the SOCKS exchanges. */
std::string
bytes(std::initializer_list<int> values)
{
    // Each value is cast to char, so 0 to 255 give one byte each and 0xff still becomes the byte
    // 0xff; a value of 256 or more would keep only its low byte.
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

/* One exchange of a scripted SOCKS server: it reads as many bytes as the
 * proxy should send, then answers. */
struct SocksStep {
    // Exactly this many bytes are read before the reply goes out; only its size drives the read,
    // so a mismatch in content shows up later in the comparison of what was received.
    std::string expect;
    // An empty reply makes the server read and then stay silent.
    std::string reply;
};

/* Plays <steps> on <fd>: reads what each expects, then sends its reply,
 * whole or, with <pause_ms>, a byte at a time that far apart, until the
 * proxy's end stops taking it. Returns what it read. */
std::string
socks_play(int fd, std::vector<SocksStep> steps, int pause_ms)
{
    std::string got;
    for (const SocksStep &s : steps) {
        // Waits up to 4000 ms for the whole expected part, which is longer than the proxy's
        // 1-second link time-out.
        std::string part = read_all(fd, s.expect.size(), 4000);
        got += part;
        // A short read means the proxy closed or gave up, so the rest of the script is dropped and
        // what was read is returned.
        if (part.size() < s.expect.size())
            break;
        if (pause_ms == 0) {
            test_peer::write_all(fd, s.reply);
            continue;
        }
        // The sleep comes before each byte, so even the first byte arrives pause_ms late; with 300
        // ms, an 8-byte reply needs 2.4 s in all.
        for (char byte : s.reply) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            // A failed write means the proxy's end is gone, so trickling stops there.
            if (!test_peer::write_all(fd, std::string(1, byte)))
                return got;
        }
    }
    return got;
}

/* Plays <steps> on <fd>, then records whatever else arrives until the
 * proxy's end closes, or for 4 seconds at most: then it ends its stream, so
 * a proxy that waits without a time-out is released (and late). Returns all
 * it received. */
std::string
socks_server(int fd, std::vector<SocksStep> steps)
{
    std::string got = socks_play(fd, steps, 0);
    // SIZE_MAX means read until the peer closes or the 4000 ms run out, so anything sent after the
    // script, or nothing, is captured for the comparison.
    got += read_all(fd, SIZE_MAX, 4000);
    // Only the write side is closed, so a proxy blocked on a read sees end of stream.
    shutdown(fd, SHUT_WR);
    return got;
}

/* Runs a handshake; it must be over within the 1-second time-out of the
 * link plus a margin. */
int
timed_handshake(int (*handshake)(CONNECTION_T *), CONNECTION_T *conn)
{
    auto start = std::chrono::steady_clock::now();
    int rc = handshake(conn);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // 3000 ms leaves room over the 1-second time-out, yet catches a handshake that waits for the
    // server's 4-second cut-off.
    EXPECT_LT(ms.count(), 3000);
    return rc;
}

std::string
socks5_request(const std::string &host, int port)
{
    // SOCKS5 CONNECT by domain name: version, command, reserved, type 3, name length, name, then
    // the port high byte first; for port 8080, 8080 >> 8 is 0x1f and 8080 & 0xff is 0x90.
    return bytes({5, 1, 0, 3, int(host.size())}) + host + bytes({port >> 8, port & 0xff});
}

std::string
socks5_auth(const std::string &user, const std::string &password)
{
    // Username and password subnegotiation: version 1, then each field preceded by its length
    // byte.
    return bytes({1, int(user.size())}) + user + bytes({int(password.size())}) + password;
}

// Greeting that offers one method, no authentication.
const std::string S5_GREET = bytes({5, 1, 0});
// Greeting that offers two methods, none and username/password (2), sent when a proxy user is set.
const std::string S5_GREET_AUTH = bytes({5, 2, 0, 2});
const std::string S5_OK_V4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

struct Socks5Case {
    const char *what;
    std::string host;
    const char *user, *password;
    std::vector<SocksStep> steps;
    int want_rc;
    // The exact bytes the scripted server must have received, including anything sent after the
    // script; empty means the handshake wrote nothing at all.
    std::string want_sent;
};

TEST(Socks, Socks5Handshakes)
{
    const std::string host = "www.example.test";
    const std::string req = socks5_request(host, 80);
    const std::string auth = socks5_auth("alice", "s3cret");
    // 251 + 4 = 255 bytes, the most a one-byte length can hold.
    const std::string long_host = std::string(251, 'h') + ".com";
    // 256 bytes, one more than a one-byte length can carry.
    const std::string long_user(256, 'u');
    /* Type 4 with the 16 bytes of 2001:db8::1, then port 80. */
    const std::string req6 = bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 1, 0, 80});
    // clang-format off
    const Socks5Case cases[] = {
        {"no authentication, IPv4 bound address", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, S5_OK_V4}}, SOCKS_OK, S5_GREET + req},
        {"bound address by name", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0, 80})}},
         SOCKS_OK, S5_GREET + req},
        {"IPv6 bound address", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80})}},
         SOCKS_OK, S5_GREET + req},
        {"user and password accepted", host, "alice", "s3cret",
         {{S5_GREET_AUTH, bytes({5, 2})}, {auth, bytes({1, 0})}, {req, S5_OK_V4}}, SOCKS_OK,
         S5_GREET_AUTH + auth + req},
        {"credentials offered, none asked", host, "alice", "s3cret",
         {{S5_GREET_AUTH, bytes({5, 0})}, {req, S5_OK_V4}}, SOCKS_OK, S5_GREET_AUTH + req},
        {"user and password refused", host, "alice", "s3cret",
         {{S5_GREET_AUTH, bytes({5, 2})}, {auth, bytes({1, 1})}}, SOCKS_FAILED,
         S5_GREET_AUTH + auth},
        {"password asked, none configured: no credentials sent", host, "alice", nullptr,
         {{S5_GREET, bytes({5, 2})}}, SOCKS_FAILED, S5_GREET},
        {"no acceptable method", host, nullptr, nullptr, {{S5_GREET, bytes({5, 0xff})}},
         SOCKS_FAILED, S5_GREET},
        {"connection refused", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         SOCKS_FAILED, S5_GREET + req},
        {"greeting answered by version 4", host, nullptr, nullptr, {{S5_GREET, bytes({4, 0})}},
         SOCKS_BAD_REPLY, S5_GREET},
        {"method that was not offered", host, nullptr, nullptr, {{S5_GREET, bytes({5, 1})}},
         SOCKS_BAD_REPLY, S5_GREET},
        {"credentials answered by version 5", host, "alice", "s3cret",
         {{S5_GREET_AUTH, bytes({5, 2})}, {auth, bytes({5, 0})}}, SOCKS_BAD_REPLY,
         S5_GREET_AUTH + auth},
        {"reply of version 4", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
         SOCKS_BAD_REPLY, S5_GREET + req},
        {"reserved byte set", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0})}},
         SOCKS_BAD_REPLY, S5_GREET + req},
        {"unknown address type", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 0, 7, 0, 0})}}, SOCKS_BAD_REPLY,
         S5_GREET + req},
        {"empty bound name", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 0, 3, 0, 0, 80})}}, SOCKS_BAD_REPLY,
         S5_GREET + req},
        {"bound address cut short", host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req, bytes({5, 0, 0, 1, 10, 0})}}, SOCKS_FAILED,
         S5_GREET + req},
        {"silent server", host, nullptr, nullptr, {{S5_GREET, ""}}, SOCKS_FAILED, S5_GREET},
        {"host of 255 bytes", long_host, nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {socks5_request(long_host, 80), S5_OK_V4}}, SOCKS_OK,
         S5_GREET + socks5_request(long_host, 80)},
        {"an IPv6 address is asked for as an address", "[2001:db8::1]", nullptr, nullptr,
         {{S5_GREET, bytes({5, 0})}, {req6, S5_OK_V4}}, SOCKS_OK, S5_GREET + req6},
        {"host of 256 bytes: nothing sent", long_host + "m", nullptr, nullptr, {},
         SOCKS_BAD_HOST, ""},
        {"user name over 255 bytes: nothing sent", host, long_user.c_str(), "pw", {},
         SOCKS_FAILED, ""},
    };
    // clang-format on
    ASSERT_EQ(long_host.size(), 255u);
    for (const Socks5Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Link(1) gives the proxy a 1-second time-out, which the silent-server and cut-short cases
        // rely on to fail quickly.
        Link link(1);
        CONNECTION_T *conn = link.conn;
        header_text_set(&conn->request->host, c.host.c_str());
        // Credentials are set only when given, so the no-authentication cases send the one-method
        // greeting.
        if (c.user != nullptr)
            conn->proxy_user = c.user;
        if (c.password != nullptr)
            conn->proxy_password = c.password;
        // The server runs on its own thread because the handshake blocks on the server's replies
        // and the server blocks on the handshake's requests.
        std::future<std::string> server =
            std::async(std::launch::async, socks_server, link.server_peer, c.steps);
        EXPECT_EQ(timed_handshake(socks5_connect, conn), c.want_rc);
        // Closing the proxy's end lets socks_server's trailing read end at once, rather than after
        // its 4 seconds.
        Link::end(conn->server);
        // get() waits for the server thread and compares every byte it received, so extra bytes
        // after the handshake also fail the case.
        EXPECT_EQ(server.get(), c.want_sent);
    }
}

/* Bytes the server sends right after its reply belong to the tunnel and
 * stay in the socket. */
TEST(Socks, Socks5LeavesWhatFollowsTheReply)
{
    Link link;
    const std::string req = socks5_request("origin.test", 80);
    std::future<std::string> server = std::async(
        std::launch::async, socks_server, link.server_peer,
        std::vector<SocksStep>{{S5_GREET, bytes({5, 0})}, {req, S5_OK_V4 + "HTTP/1.1 200"}});
    EXPECT_EQ(socks5_connect(link.conn), SOCKS_OK);
    char buf[12];
    // All 12 bytes must still be readable from the proxy's server connection.
    ASSERT_EQ(link.conn->server->Read(buf, sizeof(buf), 1), 12);
    EXPECT_EQ(std::string(buf, sizeof(buf)), "HTTP/1.1 200");
    Link::end(link.conn->server);
    server.get();
}

/* The password reaches the SOCKS server and no log line, at any level. */
TEST(Socks, Socks5PasswordIsNeverLogged)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    test_util::LogSettings saved;
    saved.save(dir.file("system.log"), 100);
    // All bits set, so every log level is enabled.
    settings.logs.level = ~0;
    settings.daemonize = 1; /* no copy of every line on standard output */
    const std::string auth = socks5_auth("alice", "Pa55-word");
    // Reply 0 accepts and 1 refuses the credentials, so both the success and the failure paths are
    // checked for leaks.
    for (int reply : {0, 1}) {
        Link link(1);
        link.conn->proxy_user = "alice";
        link.conn->proxy_password = "Pa55-word";
        std::future<std::string> server =
            std::async(std::launch::async, socks_server, link.server_peer,
                       std::vector<SocksStep>{{S5_GREET_AUTH, bytes({5, 2})},
                                              {auth, bytes({1, reply})},
                                              {socks5_request("origin.test", 80), S5_OK_V4}});
        EXPECT_EQ(socks5_connect(link.conn), reply == 0 ? SOCKS_OK : SOCKS_FAILED);
        Link::end(link.conn->server);
        // The password must appear in what the server read; otherwise the log check below would
        // pass without the password ever being handled.
        EXPECT_NE(server.get().find("Pa55-word"), std::string::npos);
    }
    std::string logged = test_util::read_file(dir.file("system.log"));
    // A socks5 line in the log shows that logging took place, so the absence of the password means
    // something.
    EXPECT_NE(logged.find("socks5"), std::string::npos);
    EXPECT_EQ(logged.find("Pa55-word"), std::string::npos);
    // The in-memory log buffer is checked as well as the file.
    EXPECT_EQ(test_util::log_buffer_count(log_buffer, "Pa55-word"), 0);
}

HOSTENT *
fake_resolver(const char *name)
{
    // Only this one name resolves; any other returns nullptr, which the SOCKS4 cases expect to end
    // in SOCKS_BAD_HOST.
    if (strcmp(name, "named.test") != 0)
        return nullptr;
    HOSTENT *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    h->addr = static_cast<unsigned char *>(xmalloc(4));
    const unsigned char addr[4] = {10, 9, 8, 7};
    memcpy(h->addr, addr, 4);
    h->length = 4;
    return h;
}

/* Each byte of the replies comes well within the link's 1-second time-out,
 * the whole reply would not: the exchange ends with the time-out, not a
 * time-out per byte. */
TEST(Socks, SocksRepliesTrickledByteByByteEndWithTheTimeOut)
{
    char saved_user[sizeof(settings.names.user)];
    // The global user name is saved here and restored at the end, because the SOCKS4 request
    // carries it as its user id.
    memcpy(saved_user, settings.names.user, sizeof(settings.names.user));
    s_strncpy(settings.names.user, "pelmora", sizeof(settings.names.user));
    const std::string host = "10.1.2.3";
    // A 27-byte bound reply by name (5 + 20 + 2); at 300 ms per byte it alone would take 8.1 s,
    // far past the 1-second time-out.
    const std::string bound = bytes({5, 0, 0, 3, 20}) + std::string(20, 'b') + bytes({0, 80});
    const struct {
        const char *what;
        int (*handshake)(CONNECTION_T *);
        std::vector<SocksStep> steps;
    } cases[] = {
        {"SOCKS5",
         socks5_connect,
         {{S5_GREET, bytes({5, 0})}, {socks5_request(host, 8080), bound}}},
        {"SOCKS4",
         socks4_connect,
         {{bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3}) + "pelmora" + bytes({0}),
           bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(1);
        header_text_set(&link.conn->request->host, host.c_str());
        link.conn->request->port = 8080;
        std::future<std::string> server =
            std::async(std::launch::async, socks_play, link.server_peer, c.steps, 300);
        // Each byte is 300 ms apart, well under 1 s, but the whole reply is not, so the run must
        // fail within the 3000 ms bound checked by timed_handshake.
        EXPECT_EQ(timed_handshake(c.handshake, link.conn), SOCKS_FAILED);
        Link::end(link.conn->server);
        server.get();
    }
    memcpy(settings.names.user, saved_user, sizeof(settings.names.user));
}

TEST(Socks, Socks4Handshakes)
{
    char saved_user[sizeof(settings.names.user)];
    memcpy(saved_user, settings.names.user, sizeof(settings.names.user));
    s_strncpy(settings.names.user, "pelmora", sizeof(settings.names.user));
    // The fake resolver stays in place for this test and is reset to nullptr before the user name
    // is restored.
    dns_resolver_set(fake_resolver);
    const std::string req = bytes({4, 1, 0x1f, 0x90, 10, 1, 2, 3}) + "pelmora" + bytes({0});
    // Code 90 grants the request; 91 rejects it, and 92 and 93 are the identd cases below.
    const std::string granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
    // clang-format off
    const struct {
        const char *what;
        const char *host;
        std::vector<SocksStep> steps;
        int want_rc;
        std::string want_sent;
    } cases[] = {
        {"granted", "10.1.2.3", {{req, granted}}, SOCKS_OK, req},
        {"granted, name resolved here", "named.test",
         {{bytes({4, 1, 0x1f, 0x90, 10, 9, 8, 7}) + "pelmora" + bytes({0}), granted}},
         SOCKS_OK, bytes({4, 1, 0x1f, 0x90, 10, 9, 8, 7}) + "pelmora" + bytes({0})},
        {"rejected", "10.1.2.3", {{req, bytes({0, 91, 0, 0, 0, 0, 0, 0})}}, SOCKS_FAILED, req},
        {"identd unreachable", "10.1.2.3", {{req, bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
         SOCKS_IDENT, req},
        {"identd disagrees", "10.1.2.3", {{req, bytes({0, 93, 0, 0, 0, 0, 0, 0})}},
         SOCKS_IDENT, req},
        {"reply of version 4", "10.1.2.3", {{req, bytes({4, 90, 0, 0, 0, 0, 0, 0})}},
         SOCKS_BAD_REPLY, req},
        {"unknown code", "10.1.2.3", {{req, bytes({0, 17, 0, 0, 0, 0, 0, 0})}},
         SOCKS_BAD_REPLY, req},
        {"reply cut short", "10.1.2.3", {{req, bytes({0, 90, 0})}}, SOCKS_FAILED, req},
        {"silent server", "10.1.2.3", {{req, ""}}, SOCKS_FAILED, req},
        {"name that does not resolve: nothing sent", "nowhere.test", {}, SOCKS_BAD_HOST, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(1);
        header_text_set(&link.conn->request->host, c.host);
        // The port 8080 is what makes 0x1f, 0x90 appear in each expected request.
        link.conn->request->port = 8080;
        std::future<std::string> server =
            std::async(std::launch::async, socks_server, link.server_peer, c.steps);
        // With an unresolvable host, the script is empty and nothing is sent, so the server only
        // waits for the close.
        EXPECT_EQ(timed_handshake(socks4_connect, link.conn), c.want_rc);
        Link::end(link.conn->server);
        EXPECT_EQ(server.get(), c.want_sent);
    }
    dns_resolver_set(nullptr);
    memcpy(settings.names.user, saved_user, sizeof(settings.names.user));
}

} // namespace
