/*
 * sni_test.cpp - the server name of a CONNECT tunnel: the ClientHello parser
 * (names, no name, records split anywhere, truncated input, lengths that run
 * past their container or over the limits, other record types and messages,
 * SSLv2-style hellos, names that are no host names) and the tunnel check over
 * socket pairs (a blocked name closes the tunnel with its record, an allowed
 * one leaves everything as it was, the bytes always go back to the client
 * socket, nothing reaches the server, the CONNECT host is not checked again,
 * the profiles the name gives decide, and the wait ends at the time-out or
 * when the server speaks first).
 */
#include "sni.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accesslog.h"
#include "connection.h"
#include "cprofiles.h"
#include "filter.h"
#include "header.h"
#include "logged_test.h"
#include "profiles.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_util.h"

namespace
{

/*------------------------------------------------------ hello builder ---*/
std::string
be(size_t value, size_t bytes)
{
    // Writes value big-endian in exactly bytes bytes, most significant first; be(16385, 2) gives
    // 0x40 0x01. Higher bytes that do not fit are dropped.
    std::string out;
    for (size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::string
extension(unsigned type, const std::string &data)
{
    // A TLS extension: 2-byte type, 2-byte data length, then the data.
    return be(type, 2) + be(data.size(), 2) + data;
}

/* A server_name extension with the typed names of <entries>. */
std::string
names_extension(const std::vector<std::pair<int, std::string>> &entries)
{
    // Each entry is a 1-byte name type, a 2-byte length and the name. For {{0, "x"}} the list is 4
    // bytes, and the extension is type 0 with 6 bytes of data: the 2-byte list length and the
    // list.
    std::string list;
    for (const auto &entry : entries)
        list += be(static_cast<size_t>(entry.first), 1) + be(entry.second.size(), 2) + entry.second;
    return extension(0, be(list.size(), 2) + list);
}

/* A ClientHello handshake message whose body ends in <tail> (what follows
 * the compression methods: normally the extensions block). */
std::string
hello_raw(const std::string &tail, const std::string &session_id = "",
          const std::string &suites = "\x13\x01\x13\x02", unsigned type = 1)
{
    // Legacy version 3.3, a 32-byte random of 'r', the session id with a 1-byte length, the suites
    // with a 2-byte length, and one compression method (0). The tail follows. Arguments let cases
    // break the session id length, the suite count or the message type.
    std::string body = "\x03\x03" + std::string(32, 'r') + be(session_id.size(), 1) + session_id +
                       be(suites.size(), 2) + suites + be(1, 1) + std::string(1, '\0') + tail;
    // Handshake header: 1-byte message type and 3-byte body length.
    return be(type, 1) + be(body.size(), 3) + body;
}

std::string
hello(const std::string &extensions)
{
    // Prefixes the extensions with their 2-byte block length.
    return hello_raw(be(extensions.size(), 2) + extensions);
}

// server_name sits between two other extensions, so the parser must walk extension lengths both
// before and after it.
std::string
hello_named(const std::vector<std::pair<int, std::string>> &entries)
{
    /* supported_versions before and key_share after, as clients send them */
    return hello(extension(43, "\x04\x03\x04\x03\x03") + names_extension(entries) +
                 extension(51, be(0, 2)));
}

std::string
record(const std::string &fragment, unsigned type = 22)
{
    // A 5-byte record header (content type, version 3.1, 2-byte length) around the fragment; type
    // 22 is handshake.
    return be(type, 1) + "\x03\x01" + be(fragment.size(), 2) + fragment;
}

/* <handshake> in records of the sizes in <sizes>, the rest in a last one. */
std::string
records(const std::string &handshake, const std::vector<size_t> &sizes = {})
{
    // With sizes {10} and an 80-byte message, this gives a 10-byte record and then a 70-byte one:
    // 90 bytes in all. An empty message gives no record at all.
    std::string out;
    size_t at = 0;
    for (size_t n : sizes) {
        out += record(handshake.substr(at, n));
        at += n;
    }
    if (at < handshake.size())
        out += record(handshake.substr(at));
    return out;
}

const std::string one_name = hello_named({{0, "www.example.com"}});

struct ParseCase {
    const char *what;
    std::string input;
    int want;
    std::vector<std::string> names;
};

std::vector<ParseCase>
parse_cases()
{
    // One-byte records for all but the last byte; records() puts that byte in a final record of
    // its own.
    std::vector<size_t> ones(one_name.size() - 1, 1);
    std::string split = records(one_name, {10});
    std::string alert = record("\x02\x28", 21);
    // The first record of split: a 5-byte header plus its 10-byte fragment.
    size_t first_record = 5 + 10;
    // The cases show that names come out lowercased without a trailing dot, duplicates dropped and
    // order kept, at most four of them. Incomplete input is partial, and anything that breaks a
    // length or interleaves another record type is malformed.
    return {
        {"one name", records(one_name), SNI_FOUND, {"www.example.com"}},
        {"case and the trailing dot go",
         records(hello_named({{0, "WWW.Example.COM."}})),
         SNI_FOUND,
         {"www.example.com"}},
        {"several names, each once, in order",
         records(hello_named({{0, "a.test"}, {0, "B.test"}, {0, "a.test"}, {0, "c_d.test"}})),
         SNI_FOUND,
         {"a.test", "b.test", "c_d.test"}},
        {"only the first names count",
         records(hello_named({{0, "a.test"},
                              {0, "b.test"},
                              {0, "c.test"},
                              {0, "d.test"},
                              {0, "e.test"},
                              {0, "f.test"}})),
         SNI_FOUND,
         {"a.test", "b.test", "c.test", "d.test"}},
        {"names of other types are skipped",
         records(hello_named({{1, "not a host"}, {0, "c.test"}})),
         SNI_FOUND,
         {"c.test"}},
        {"no extensions at all", records(hello_raw("")), SNI_NONE, {}},
        {"extensions without a server name",
         records(hello(extension(10, std::string("\x00\x02\x00\x17", 4)) +
                       extension(43, "\x02\x03\x04"))),
         SNI_NONE,
         {}},
        {"a server name of another type only", records(hello_named({{1, "x"}})), SNI_NONE, {}},
        {"split across two records", split, SNI_FOUND, {"www.example.com"}},
        {"split inside the name",
         records(one_name, {one_name.size() - 20}),
         SNI_FOUND,
         {"www.example.com"}},
        {"one byte per record", records(one_name, ones), SNI_FOUND, {"www.example.com"}},
        {"bytes after the hello are not looked at",
         records(one_name) + "\x17garbage",
         SNI_FOUND,
         {"www.example.com"}},
        {"another message after the hello in its record",
         records(one_name + std::string("\x10\x00\x00\x00", 4)),
         SNI_FOUND,
         {"www.example.com"}},
        {"nothing yet", "", SNI_PARTIAL, {}},
        {"half a record header", "\x16\x03", SNI_PARTIAL, {}},
        {"truncated hello", records(one_name).substr(0, 60), SNI_PARTIAL, {}},
        {"first of two records only", split.substr(0, first_record), SNI_PARTIAL, {}},
        {"an alert between the pieces",
         split.substr(0, first_record) + alert + split.substr(first_record),
         SNI_MALFORMED,
         {}},
        {"empty record", "\x16\x03\x01" + be(0, 2), SNI_MALFORMED, {}},
        {"record over 16 KiB", "\x16\x03\x01" + be(16385, 2) + "\x01", SNI_MALFORMED, {}},
        {"hello declared longer than the wait",
         record("\x01" + be(SNI_WAIT_MAX, 3)),
         SNI_TOO_LARGE,
         {}},
        /* 4 bytes of handshake header, and the four records it needs
         * have 20 bytes of headers: one byte too many */
        {"hello that fits the wait only without its record headers",
         record("\x01" + be(SNI_WAIT_MAX - 4 - 19, 3)),
         SNI_TOO_LARGE,
         {}},
        {"a 40 KiB hello over three records",
         records(
             hello(extension(0xFFAA, std::string(40000, 'p')) + names_extension({{0, "big.test"}})),
             {16384, 16384}),
         SNI_FOUND,
         {"big.test"}},
        {"extension runs past the hello",
         records(hello_raw(be(7, 2) + be(0xFF01, 2) + be(200, 2) + "abc")),
         SNI_MALFORMED,
         {}},
        {"extensions block shorter than the rest",
         records(hello_raw(be(3, 2) + extension(0xFF01, ""))),
         SNI_MALFORMED,
         {}},
        {"name list longer than its extension",
         records(hello(extension(0, be(10, 2) + std::string(1, '\0') + be(3, 2) + "a.b"))),
         SNI_MALFORMED,
         {}},
        {"name runs past the list",
         records(hello(extension(0, be(4, 2) + std::string(1, '\0') + be(9, 2) + "a"))),
         SNI_MALFORMED,
         {}},
        {"empty name list", records(hello(extension(0, be(0, 2)))), SNI_MALFORMED, {}},
        {"empty name", records(hello_named({{0, ""}})), SNI_MALFORMED, {}},
        {"name with a blank", records(hello_named({{0, "a b.test"}})), SNI_MALFORMED, {}},
        {"name with a NUL",
         records(hello_named({{0, std::string("evil.test\0.ok.test", 18)}})),
         SNI_MALFORMED,
         {}},
        {"name over 255 bytes",
         records(hello_named({{0, std::string(256, 'a')}})),
         SNI_MALFORMED,
         {}},
        {"two server_name extensions",
         records(hello(names_extension({{0, "a.test"}}) + names_extension({{0, "b.test"}}))),
         SNI_MALFORMED,
         {}},
        {"session id over 32 bytes",
         records(hello_raw("", std::string(33, 's'))),
         SNI_MALFORMED,
         {}},
        {"odd cipher suites length", records(hello_raw("", "", "\x13\x01\x13")), SNI_MALFORMED, {}},
        {"a ServerHello", records(hello_raw("", "", "\x13\x01", 2)), SNI_MALFORMED, {}},
        {"application data", record("hello", 23), SNI_NOT_TLS, {}},
        {"plain text", "GET / HTTP/1.1\r\n\r\n", SNI_NOT_TLS, {}},
        {"SSLv2-style hello",
         std::string("\x80\x2e\x01\x03\x01\x00\x15\x00\x00\x00\x10", 11) + std::string(37, 'x'),
         SNI_NOT_TLS,
         {}},
        {"record version 2", std::string("\x16\x02\x00\x00\x05", 5), SNI_NOT_TLS, {}},
    };
}

int
parse(const std::string &input, std::vector<std::string> *names)
{
    return sni_parse(reinterpret_cast<const unsigned char *>(input.data()), input.size(), names);
}

TEST(SniParse, Table)
{
    for (const ParseCase &c : parse_cases()) {
        SCOPED_TRACE(c.what);
        // Seeded with a stale entry, so each case also checks that the parser empties the vector
        // when it returns no names.
        std::vector<std::string> names = {"left over"};
        EXPECT_EQ(parse(c.input, &names), c.want);
        EXPECT_EQ(names, c.names);
    }
}

/* The tunnel asks again after every read: no prefix may decide before the
 * hello is whole, and more bytes never change a decision. */
TEST(SniParse, EveryPrefixOfAHelloIsPartial)
{
    // Three records, so prefixes end inside each record header and body.
    const std::string input = records(one_name, {7, 40});
    std::vector<std::string> names;
    for (size_t n = 0; n < input.size(); n++) {
        // ASSERT stops at the first wrong prefix, and the streamed n tells which length it was.
        ASSERT_EQ(parse(input.substr(0, n), &names), SNI_PARTIAL) << n;
        EXPECT_TRUE(names.empty());
    }
    EXPECT_EQ(parse(input, &names), SNI_FOUND);
    const std::string broken = records(hello_named({{0, "a b"}}));
    // Appended bytes of every kind, from part of a record header to junk, leave both decisions as
    // they were.
    for (const char *more : {"", "\x16", "\x16\x03\x01", "junk"}) {
        EXPECT_EQ(parse(input + more, &names), SNI_FOUND) << more;
        EXPECT_EQ(parse(broken + more, &names), SNI_MALFORMED) << more;
    }
}

/* Hellos captured from real clients (the fuzz target's seeds). */
TEST(SniParse, RealClientHellos)
{
    const struct {
        const char *file;
        int want;
        std::vector<std::string> names;
    } cases[] = {
        {"curl", SNI_FOUND, {"blocked.test"}},
        {"curl-split-in-name", SNI_FOUND, {"blocked.test"}},
        {"curl-three-records", SNI_FOUND, {"blocked.test"}},
        {"curl-truncated", SNI_PARTIAL, {}},
        {"curl-alert-between", SNI_MALFORMED, {}},
        {"openssl-servername", SNI_FOUND, {"x"}},
        {"openssl-tls12-mixed-case", SNI_FOUND, {"www.example.com"}},
        {"openssl-no-servername", SNI_NONE, {}},
        {"sslv2-hello", SNI_NOT_TLS, {}},
        {"plain-http", SNI_NOT_TLS, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string input =
            test_util::read_file(std::string(PELMORA_SOURCE_DIR "/fuzz/corpus/sni/") + c.file);
        // An empty read would parse as SNI_PARTIAL and could pass quietly, so an empty file stops
        // the case.
        ASSERT_FALSE(input.empty());
        std::vector<std::string> names;
        EXPECT_EQ(parse(input, &names), c.want);
        EXPECT_EQ(names, c.names);
    }
}

/*--------------------------------------------------------- the tunnel ---*/
FilterSection *
filter()
{
    test_util::section_build(template_section);
    // Returns the filter section, built after the template section.
    return test_util::section_build(filter_section);
}

/* The profile rule positions used here: enabled, host, add_profiles. */
enum { P_ENABLED = 0, P_HOST = 6, P_ADD = 20 };

void
profiles_set(const char *host, const char *add)
{
    ProfileSection *s = test_util::section_build(profile_section);
    s->write_lock();
    Subsection &sub = s->subsections.front();
    // All rules are replaced by at most one. A null host leaves the subsection empty, which
    // TearDown uses to reset.
    sub.items.clear();
    if (host != nullptr) {
        sub.items.emplace_back(sub);
        test_util::field_set(sub.items.back().fields[P_ENABLED], "true");
        test_util::field_set(sub.items.back().fields[P_HOST], host);
        test_util::field_set(sub.items.back().fields[P_ADD], add);
    }
    // update() runs while the write lock is still held, before unlock.
    s->update();
    s->unlock();
}

/* A deny rule: host pattern and profile condition. */
struct Deny {
    const char *host;
    const char *profiles;
    // Defaults to true, so a brace-initialised rule is enabled unless stated.
    bool enabled = true;
};

void
deny_set(bool enabled, const std::vector<Deny> &deny)
{
    auto fill = [](Subsection &sub, const std::vector<Deny> &rules) {
        test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Deny &r) {
            // Each rule gets the text "test" in field 1 and its host pattern in field 4.
            f[1].text = "test";
            f[4].text = r.host;
        });
    };
    // No allow rules; only the given deny list.
    test_util::allow_deny_set(filter(), enabled, false, std::vector<Deny>{}, deny, fill,
                              [](FilterSection *) {});
}

class SniTunnelTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        // Deny the exact host blocked.test, and any host whose connection carries the profile
        // sniprof.
        deny_set(true, {{"^blocked\\.test$", ""}, {"", "sniprof"}});
        conn = test_util::conn_new("10.0.0.1");
        ASSERT_TRUE(test_util::client_attach(conn, &client_peer));
        int fds[2];
        // The server side is a socket pair, so server_peer shows whether any byte was forwarded
        // upstream.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->server = new Socket(fds[0]);
        server_peer = fds[1];
        // The CONNECT host defaults to an address no rule blocks, so only the hello's name can
        // decide.
        connect_to("127.0.0.1");
        // Bounds how long a check waits for the hello.
        conn->timeout = 5;
        conn->log.status = 200;
        conn->log.url = "connect://127.0.0.1:443/";
        // A marker variable that every check must leave as it is.
        conn->variables["KEPT"] = "yes";
    }
    void TearDown() override
    {
        test_util::client_detach(conn, &client_peer);
        delete conn->server;
        // Nulled after delete so conn_free does not see a freed server socket.
        conn->server = nullptr;
        close(server_peer);
        test_util::conn_free(conn);
        // Rules and profiles are cleared so later tests start with none.
        deny_set(false, {});
        profiles_set(nullptr, nullptr);
        LoggedTest::TearDown();
    }

    void connect_to(const char *host)
    {
        std::string text = std::string("CONNECT ") + host + ":443 HTTP/1.1\r\n\r\n";
        http_header_free(conn->request);
        // Parsed again from text, so each case can set its own CONNECT host.
        conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
        ASSERT_NE(conn->request, nullptr);
    }
    void client_send(const std::string &bytes)
    {
        ASSERT_EQ(write(client_peer, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    /* What the tunnel would relay first: the client socket's bytes, those
     * it holds and those the kernel holds for it. */
    std::string client_bytes()
    {
        std::string out;
        char block[4096];
        // Reads until Read returns no bytes; both the socket's buffer and the kernel's are
        // drained.
        for (int64_t got; (got = conn->client->Read(block, sizeof block, 0)) > 0;)
            out.append(block, static_cast<size_t>(got));
        return out;
    }

    CONNECTION_T *conn = nullptr;
    int client_peer = -1;
    int server_peer = -1;
};

struct TunnelCase {
    const char *what;
    const char *connect_host;
    std::string sent;
    StageResult want;
};

TEST_F(SniTunnelTest, BlockedNamesCloseTheTunnelAndOthersPass)
{
    // Blocked or allowed, the bytes go back to the client socket whole. In the second-name case
    // the hello is split at 30 bytes across two records. In the CONNECT-host case the name equals
    // a host checked before, so it is not checked again.
    const TunnelCase cases[] = {
        {"a blocked name", "127.0.0.1", records(hello_named({{0, "Blocked.test"}})),
         StageResult::DONE},
        {"an allowed name", "127.0.0.1", records(hello_named({{0, "fine.test"}})), StageResult::OK},
        {"the second name is blocked", "127.0.0.1",
         records(hello_named({{0, "fine.test"}, {0, "blocked.test"}}), {30}), StageResult::DONE},
        {"the CONNECT host was checked already", "blocked.test",
         records(hello_named({{0, "blocked.test"}})), StageResult::OK},
        {"plain bytes", "127.0.0.1", "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
         StageResult::OK},
        {"no name", "127.0.0.1", records(hello_raw("")), StageResult::OK},
    };
    for (const TunnelCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(connect_to(c.connect_host));
        // conn is shared by all cases, so variables and log fields are reset to the fixture's
        // values each round.
        conn->variables.clear();
        conn->variables["KEPT"] = "yes";
        conn->log.Reset();
        conn->log.status = 200;
        conn->log.url = "connect://127.0.0.1:443/";
        ASSERT_NO_FATAL_FAILURE(client_send(c.sent));
        EXPECT_EQ(sni_tunnel_check(conn, nullptr), c.want);
        // Whatever the outcome, the bytes the check read are back on the client socket, in order.
        EXPECT_EQ(client_bytes(), c.sent);
        // Nothing reaches the server during the check.
        EXPECT_EQ(test_util::read_ready(server_peer), "");
        EXPECT_EQ(conn->variables["KEPT"], "yes");
        if (c.want == StageResult::DONE) {
            EXPECT_EQ(conn->log.status, 403);
            EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
            EXPECT_EQ(conn->log.peer_host, "pelmora");
            EXPECT_EQ(conn->log.filter_name, "url-filter");
            // A block rewrites the log entry as a denied request for the hello's name over https,
            // with size 0.
            EXPECT_EQ(conn->log.url, "https://blocked.test:443/");
            EXPECT_EQ(conn->log.size, 0u);
        } else {
            EXPECT_EQ(conn->log.status, 200);
            EXPECT_EQ(conn->log.filter_name, "-");
            EXPECT_EQ(conn->log.url, "connect://127.0.0.1:443/");
            EXPECT_EQ(conn->variables.count("FILTER"), 0u);
        }
    }
    const std::string log = log_text();
    // Exactly two lines each, one for the blocked name and one for the blocked second name; the
    // CONNECT-host case logs nothing.
    EXPECT_EQ(test_util::count_of(log, "[IP:10.0.0.1] blocked: blocked.test/"), 2u) << log;
    EXPECT_EQ(test_util::count_of(log, "[IP:10.0.0.1] CONNECT 127.0.0.1:443 closed: server name "
                                       "blocked.test blocked by url-filter"),
              2u)
        << log;
}

/* A hello in two writes, the second later than the first: the check waits
 * for the whole of it. */
TEST_F(SniTunnelTest, WaitsForAHelloThatComesInPieces)
{
    // The first record holds 12 bytes of the hello, 17 with its header. The 20 bytes written first
    // therefore end 3 bytes into the second record header.
    const std::string sent = records(hello_named({{0, "blocked.test"}}), {12});
    ASSERT_NO_FATAL_FAILURE(client_send(sent.substr(0, 20)));
    // The rest arrives 300 ms later, well inside the 5 s time-out, so the check must still be
    // waiting.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(client_peer, sent.data() + 20, sent.size() - 20),
                  static_cast<ssize_t>(sent.size() - 20));
    });
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::DONE);
    later.join();
    EXPECT_EQ(client_bytes(), sent);
}

/* The profiles the name gives decide which rules apply; a name that passes
 * leaves the connection's profiles as they were. */
TEST_F(SniTunnelTest, ProfilesAreWorkedOutForTheName)
{
    // Only prof.test gains sniprof, which the SetUp deny rule blocks.
    profiles_set("^prof\\.test$", "sniprof");
    conn->profiles.push_back("own");
    const std::string other = records(hello_named({{0, "other.test"}}));
    ASSERT_NO_FATAL_FAILURE(client_send(other));
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::OK);
    EXPECT_EQ(client_bytes(), other);
    // A passing name leaves the connection's profiles as they were.
    EXPECT_EQ(conn->profiles.join(","), "own");

    const std::string prof = records(hello_named({{0, "prof.test"}}));
    ASSERT_NO_FATAL_FAILURE(client_send(prof));
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::DONE);
    EXPECT_EQ(client_bytes(), prof);
    EXPECT_EQ(conn->log.url, "https://prof.test:443/");
    // The log shows the connection's own profile followed by the one the name added.
    EXPECT_EQ(conn->log.profiles, "own,sniprof");
}

/* The category service answers for "cat.test" only: an "adult" score of 90. */
int
category_service(const std::string &name, CpScores *scores)
{
    // Answers only for the name with the zone appended; -1 for every other name.
    if (name != std::string("cat.test.") + cprofiles_zone)
        return -1;
    *scores = CpScores{};
    scores->score[cprofiles_category_index("adult")] = 90;
    return 0;
}

/* The pipeline asked the service about the CONNECT host already: the name
 * gets its own scores, and so the profiles its categories give; a name that
 * passes leaves the CONNECT host's scores. */
TEST_F(SniTunnelTest, TheNameGetsItsOwnCategoryProfiles)
{
    CPROFILES_Section *categories = test_util::section_build(cprofiles_section);
    categories->write_lock();
    // Field 0 set to 1 turns category profiles on; it is set back to 0 at the end.
    categories->fields[0].number = 1;
    Subsection &sub = categories->subsections[0];
    sub.items.clear();
    FieldVector &rule = test_util::rule_add(sub, true, 4, "");
    rule[5].list.parse("adult", ',');
    rule[6].text = "90";
    // The rule maps category adult at score 90 to the profile grown.
    rule[7].list.parse("grown", ',');
    categories->update();
    categories->unlock();
    cprofiles_service_set(category_service);
    // Replaces the SetUp rules with one that denies any host carrying grown.
    deny_set(true, {{"", "grown"}});
    // Marks the CONNECT host as already asked, as the pipeline would.
    conn->flags |= CONN_FL_CATEGORIES_ASKED;

    const std::string other = records(hello_named({{0, "other.test"}}));
    ASSERT_NO_FATAL_FAILURE(client_send(other));
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::OK);
    EXPECT_EQ(client_bytes(), other);
    // A passing name leaves the flag as set.
    EXPECT_NE(conn->flags & CONN_FL_CATEGORIES_ASKED, 0u);

    const std::string cat = records(hello_named({{0, "cat.test"}}));
    ASSERT_NO_FATAL_FAILURE(client_send(cat));
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::DONE);
    EXPECT_EQ(client_bytes(), cat);
    EXPECT_EQ(conn->log.url, "https://cat.test:443/");

    cprofiles_service_set(nullptr);
    // Cached scores are purged so no later test gets the answers given here.
    cp_cache.purge("cat.test");
    cp_cache.purge("other.test");
    categories->write_lock();
    categories->fields[0].number = 0;
    sub.items.clear();
    categories->update();
    categories->unlock();
}

/* Nothing from the client: the wait ends at the time-out, or at once when
 * the server speaks first (a protocol whose server greets must not stall). */
TEST_F(SniTunnelTest, TheWaitEndsAtTheTimeOutOrWhenTheServerSpeaks)
{
    conn->timeout = 1;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::OK);
    auto waited = std::chrono::steady_clock::now() - started;
    // With a 1 s time-out and nothing sent, the check waits about that long; the upper bound
    // allows for slow machines.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(4));

    conn->timeout = 30;
    // The server speaks first.
    ASSERT_EQ(write(server_peer, "220 ready\r\n", 11), 11);
    // Half a record header keeps the hello partial, so only the server's greeting can end the wait
    // early.
    ASSERT_NO_FATAL_FAILURE(client_send("\x16\x03"));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(sni_tunnel_check(conn, nullptr), StageResult::OK);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The partial bytes go back to the client socket untouched.
    EXPECT_EQ(client_bytes(), "\x16\x03");
}

} // namespace
