/*
 * clamav_test.cpp - the ClamAV client: reply lines and their verdicts, the
 * INSTREAM framing (an empty body too), the connection pool (oldest first,
 * its bound, trimming by age), which rules apply (section switch, bypass,
 * profiles, disabled rules), the cached-clean skip, and whole exchanges with
 * a scripted daemon: the session start, a verdict, a connection kept or
 * closed, one the daemon closed while pooled, the block page's variables
 * and record.
 */
#include "clamav.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "scan_fixture.h"
#include "scanner.h"
#include "sectionfile.h"
#include "stages.h"
#include "test_peer.h"
#include "test_util.h"
#include "timers.h"

namespace
{

// Each case pairs a reply line with the kind clamav_reply_parse returns and the verdict text it
// writes. The line splits on colons, and the third piece must start with a space, which is dropped
// along with the newline: "stream:OK" has no verdict, "Odd:Name" stops at the next colon, and any
// verdict other than OK in either case counts as a virus.
TEST(ClamavReplyTest, VerdictIsTheThirdPieceAfterItsSpace)
{
    struct {
        const char *line;
        int kind;
        const char *verdict;
    } cases[] = {
        {"1: stream: OK\n", CLAMAV_REPLY_CLEAN, "OK"},
        {"7: stream: ok\n", CLAMAV_REPLY_CLEAN, "ok"},
        {"2: stream: Pelmora.Test.EICAR.UNOFFICIAL FOUND\n", CLAMAV_REPLY_VIRUS,
         "Pelmora.Test.EICAR.UNOFFICIAL FOUND"},
        /* Only the third piece counts, even when a fourth follows. */
        {"3: stream: Odd:Name FOUND\n", CLAMAV_REPLY_VIRUS, "Odd"},
        {"4: stream: O\n", CLAMAV_REPLY_VIRUS, "O"},
        {"1: INSTREAM size limit exceeded. ERROR\n", CLAMAV_REPLY_ERROR, ""},
        {"UNKNOWN COMMAND\n", CLAMAV_REPLY_ERROR, ""},
        {"", CLAMAV_REPLY_ERROR, ""},
        {"1: stream:\n", CLAMAV_REPLY_NO_VERDICT, ""},
        {"1: stream:OK\n", CLAMAV_REPLY_NO_VERDICT, ""},
        {"1: stream: \n", CLAMAV_REPLY_NO_VERDICT, ""},
    };
    // The verdict string starts empty on every pass, so an expected "" means the parser wrote
    // nothing or wrote an empty string.
    for (const auto &c : cases) {
        std::string verdict;
        EXPECT_EQ(clamav_reply_parse(c.line, &verdict), c.kind) << c.line;
        EXPECT_EQ(verdict, c.verdict) << c.line;
    }
}

// Reads the four bytes at <at> as a network-order length. For example, bytes 00 00 01 2C give 300.
// memcpy avoids an unaligned read, and the caller must make sure at + 4 fits in <wire>.
uint32_t
length_at(const std::string &wire, size_t at)
{
    uint32_t n;
    memcpy(&n, wire.data() + at, 4);
    return ntohl(n);
}

// The expected wire is the 10-byte command, a 4-byte length, the body, then a 4-byte zero end
// mark. For 300000 bytes that is 10 + 4 + 300000 + 4 = 300018, so the body goes as a single chunk.
// With an empty body a null pointer is passed, and the result is a zero length followed directly
// by the zero end mark.
TEST(ClamavInstreamTest, LengthBodyAndEndMarkForAnyBody)
{
    for (size_t size : {size_t(0), size_t(1), size_t(68), size_t(300000)}) {
        Filebuf body;
        std::string content(size, 'e');
        if (size > 0)
            body.Add(content.data(), content.size());
        std::string wire = clamav_instream(size > 0 ? &body : nullptr);
        const std::string command = "nINSTREAM\n";
        // An ASSERT, not an EXPECT, so the offset reads below never go past the end of a short
        // wire.
        ASSERT_EQ(wire.size(), command.size() + 4 + size + 4) << size;
        EXPECT_EQ(wire.compare(0, command.size(), command), 0);
        EXPECT_EQ(length_at(wire, command.size()), size);
        EXPECT_EQ(wire.compare(command.size() + 4, size, content), 0);
        EXPECT_EQ(length_at(wire, command.size() + 4 + size), 0u);
    }
}

/*------------------------------------------------------------- pool ---*/
ScanConn *
conn_with_fd(std::vector<int> *peers)
{
    // Builds a connected TCP pair and gives one end to a new ScanConn. The other end is kept in
    // <peers>, so the test can watch for the close and must close that end itself.
    int a = -1, b = -1;
    EXPECT_TRUE(test_peer::tcp_pair(&a, &b));
    peers->push_back(b);
    return new ScanConn(a);
}

// With capacity 2, a third Add evicts the oldest entry rather than refusing the new one.
TEST(ClamavPoolTest, OldestFirstAndBoundedByCapacity)
{
    std::vector<int> peers;
    ClamavPool pool(2);
    ScanConn *first = conn_with_fd(&peers);
    ScanConn *second = conn_with_fd(&peers);
    ScanConn *third = conn_with_fd(&peers);
    pool.Add(first);
    pool.Add(second);
    pool.Add(third); /* full: <first> is closed to make room */
    EXPECT_EQ(pool.size(), 2u);
    /* The closed one's daemon end sees the close. */
    EXPECT_EQ(test_peer::read_rest(peers[0], 2000), "");
    // The evicted connection's peer end is readable at end of stream instead of staying quiet,
    // which shows the pool really closed it.
    EXPECT_FALSE(test_peer::is_silent(peers[0], 100));
    // Find removes and returns the oldest entry, and the caller then owns it; this is why second
    // and third are deleted by hand.
    EXPECT_EQ(pool.Find(), second);
    EXPECT_EQ(pool.Find(), third);
    EXPECT_EQ(pool.Find(), nullptr);
    delete second;
    delete third;
    for (int fd : peers)
        close(fd);
}

// Capacity 0 puts no bound on the pool. Clean with a nonzero argument closes every entry whatever
// its age, here all five just added, and returns the count.
TEST(ClamavPoolTest, UnboundedWhenCapacityIsZero)
{
    std::vector<int> peers;
    ClamavPool pool(0);
    for (int i = 0; i < 5; i++)
        pool.Add(conn_with_fd(&peers));
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool.Clean(1), 5u);
    EXPECT_EQ(pool.size(), 0u);
    for (int fd : peers)
        close(fd);
}

// Ages of idle+5 and exactly idle seconds are both closed, so the limit is inclusive. The entry
// one second younger than the limit survives. <fresh> is created first but added last, so Find
// returning it proves the youngest entry is the one kept.
TEST(ClamavPoolTest, CleanClosesThoseIdleAMinuteOrMore)
{
    std::vector<int> peers;
    ClamavPool pool(0);
    const time_t now = 100000;
    ScanConn *fresh = conn_with_fd(&peers);
    pool.AddAt(conn_with_fd(&peers), now - CLAMAV_POOL_IDLE_SECS - 5);
    pool.AddAt(conn_with_fd(&peers), now - CLAMAV_POOL_IDLE_SECS);
    pool.AddAt(fresh, now - CLAMAV_POOL_IDLE_SECS + 1);
    EXPECT_EQ(pool.CleanAt(0, now), 2u);
    EXPECT_EQ(pool.size(), 1u);
    // A second pass at the same moment finds nothing left to close.
    EXPECT_EQ(pool.CleanAt(0, now), 0u);
    EXPECT_EQ(pool.Find(), fresh);
    delete fresh;
    for (int fd : peers)
        close(fd);
}

/*---------------------------------------------------------- section ---*/
ClamAVSection *
section()
{
    // Tests call this for the section object and also to make sure it is built before they touch
    // processors, hooks or clamavpool.
    return scan_fixture::built_section(&clamav_section);
}

// One rule's settings for a test. ldap_profiles and template_name are written into rule fields 2
// and 4 by the callback below.
struct Rule {
    bool enabled;
    const char *profiles;
    const char *ldap_profiles;
    const char *template_name;
};

// Writes the whole section under the write lock: field 0 is the enabled flag, 1 the address, 2 the
// port and 3 the section-wide template. update() runs before unlock, so lookups made afterwards
// see the new rules.
void
section_set(bool enabled, const std::string &address, int port, const std::vector<Rule> &rules,
            const char *section_template = "")
{
    ClamAVSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].text = address;
    s->fields[2].number = port;
    s->fields[3].text = section_template;
    Subsection &sub = s->subsections.front();
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        // The list is cleared before parsing because rule fields may be reused from an earlier
        // call and would otherwise keep stale groups.
        f[2].list.clear();
        f[2].list.parse(r.ldap_profiles, ',');
        f[4].text = r.template_name;
    });
    s->update();
    s->unlock();
}

// Exactly three registrations are expected: the buffer-check processor, the response-check
// processor and the startup hook. A duplicate registration would push the count past 3.
TEST(ClamavSectionTest, RegistersItsProcessorsAndHook)
{
    section();
    int found = 0;
    for (const Processor &p : processors.entries()) {
        if (p.function == clamav_buffcheck)
            found += p.stage == PROC_BUFFER_CHECK;
        if (p.function == clamav_respcheck)
            found += p.stage == PROC_RESPONSE_CHECK;
    }
    for (const Hook &h : hooks.entries())
        found += h.function == clamav_configure && h.stage == HOOK_STARTUP;
    EXPECT_EQ(found, 3);
    ASSERT_NE(clamavpool, nullptr);
}

// Per the cases, a rule is found only when the section is on and the antivirus bypass bit is
// clear. Disabled rules are skipped. A rule with profiles needs the request to carry one of them,
// and a rule with LDAP groups is passed over when the request has none, so the search falls to the
// next rule.
TEST(ClamavSectionTest, WhichRuleApplies)
{
    struct {
        const char *name;
        bool enabled;
        std::vector<Rule> rules;
        const char *profiles; /* of the request */
        unsigned bypass;
        int rule; /* index of the rule found, -1 none */
    } cases[] = {
        {"any rule", true, {{true, "", "", ""}}, "", 0, 0},
        {"section off", false, {{true, "", "", ""}}, "", 0, -1},
        {"bypassed", true, {{true, "", "", ""}}, "", CONN_BYPASS_ANTIVIRUS, -1},
        {"other bypass bit", true, {{true, "", "", ""}}, "", CONN_BYPASS_ICAP, 0},
        {"no rules", true, {}, "", 0, -1},
        {"disabled rule skipped", true, {{false, "", "", ""}, {true, "", "", ""}}, "", 0, 1},
        {"profile missing", true, {{true, "staff", "", ""}}, "guests", 0, -1},
        {"profile present", true, {{true, "guests", "", ""}, {true, "", "", ""}}, "guests", 0, 0},
        {"ldap group missing", true, {{true, "", "admins", ""}, {true, "", "", ""}}, "", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* Each rule's template names its place, so the rule found shows. */
        std::vector<Rule> rules = c.rules;
        std::vector<std::string> names;
        // The names are built in a first loop so that vector growth cannot move the strings after
        // their c_str pointers have been taken.
        for (size_t i = 0; i < rules.size(); i++)
            names.push_back("rule" + std::to_string(i));
        for (size_t i = 0; i < rules.size(); i++)
            rules[i].template_name = names[i].c_str();
        // Port 1 is enough here: only the rule lookup and the buffer check run, and no daemon is
        // contacted.
        section_set(c.enabled, "127.0.0.1", 1, rules);
        CONNECTION_T *conn = connection_new();
        conn->profiles.parse(c.profiles, ',');
        conn->bypass = c.bypass;
        section()->read_lock();
        const ClamAV *rule = section()->find(conn);
        // The template is copied into a std::string before unlock, since the rule pointer is only
        // read while the lock is held.
        std::string found = rule != nullptr ? rule->template_name : "none";
        section()->unlock();
        EXPECT_EQ(found, c.rule >= 0 ? "rule" + std::to_string(c.rule) : "none");
        // With a null body, the buffer check reports DONE when a rule applies and OK when none
        // does.
        EXPECT_EQ(clamav_buffcheck(conn, nullptr),
                  c.rule >= 0 ? StageResult::DONE : StageResult::OK);
        connection_free(conn);
    }
}

TEST(ClamavSectionTest, InterfacePagesAreNeverBufferedForAScan)
{
    section_set(true, "127.0.0.1", 1, {{true, "", "", ""}});
    CONNECTION_T *conn = test_util::conn_new("127.0.0.1");
    /* The stage runner keeps the interface's pages from the scanner, as the
     * pipeline has it. */
    stage_request_reader_set(connection_stage_request);
    ASSERT_TRUE(test_util::request_get(conn, "http://127.0.0.1/page"));
    connection_interface_note(conn);
    // The plain page gets DONE from the buffer-check stage, while the interface page after it gets
    // DECLINED.
    EXPECT_EQ(processors.Execute(PROC_BUFFER_CHECK, conn, nullptr), StageResult::DONE);
    ASSERT_TRUE(test_util::request_get(conn, "http://pelmora.proxy/config"));
    connection_interface_note(conn);
    EXPECT_EQ(processors.Execute(PROC_BUFFER_CHECK, conn, nullptr), StageResult::DECLINED);
    test_util::conn_free(conn);
}

TEST(ClamavTimerTest, ConfigureRegistersTheMinutelyTrimmingThatEmptiesADisabledSection)
{
    section();
    // A fresh timer list replaces the global one, so the head can only be what clamav_configure
    // registered. The old list is put back afterwards.
    TIMERS *saved = timers_global;
    timers_global = timers_init();
    EXPECT_EQ(clamav_configure(nullptr, nullptr), StageResult::OK);
    ASSERT_NE(timers_global->head, nullptr);
    EXPECT_EQ(timers_global->head->callback, clamav_pool_cleanup);
    EXPECT_EQ(timers_global->head->interval, CLAMAV_POOL_TIMER_SECS);
    EXPECT_NE(timers_global->head->flags & TIMER_FL_REPEAT, 0);
    EXPECT_EQ(timers_global->head->next, nullptr);
    timers_free(timers_global);
    timers_global = saved;

    /* Connections put back just now: kept while the section is on, all
     * closed once it is off. */
    std::vector<int> peers;
    // The pool is emptied first, since earlier tests may have left connections in it.
    clamavpool->Clean(1);
    clamavpool->Add(conn_with_fd(&peers));
    clamavpool->Add(conn_with_fd(&peers));
    // Connections added just now are younger than the idle limit, so the trimming keeps them while
    // the section is on.
    clamav_pool_cleanup(nullptr);
    EXPECT_EQ(clamavpool->size(), 2u);
    section()->write_lock();
    // Only the flag is changed. It is set back to true below, so later tests find the section
    // enabled.
    section()->enabled = false;
    section()->unlock();
    clamav_pool_cleanup(nullptr);
    EXPECT_EQ(clamavpool->size(), 0u);
    section()->write_lock();
    section()->enabled = true;
    section()->unlock();
    for (int fd : peers)
        close(fd);
}

/*------------------------------------------------- scripted exchanges ---*/
using test_peer::Server;

/* A scripted daemon: records the session line and each INSTREAM body, and
 * answers each with the next of <replies> ("" closes at once). After the
 * last reply it waits for the client to close, or with <linger> false
 * closes its end at once (recording "closed"). */
Server::Script
daemon_script(std::vector<std::string> replies, bool linger = true)
{
    // The lambda captures by value, so it still works after daemon_script returns. The session
    // line is read byte by byte up to the newline, and the newline itself is not recorded.
    return [replies, linger](Server &self, int fd, int) {
        std::string session;
        char c;
        while (test_peer::read_byte(fd, &c) && c != '\n')
            session += c;
        self.record("session:" + session);
        for (const std::string &reply : replies) {
            // Each round expects the exact 10-byte command. Anything else ends the script without
            // a record.
            std::string command = test_peer::read_exact(fd, 10);
            if (command != "nINSTREAM\n")
                return;
            std::string body;
            // Chunks are read until a zero length. A short length read means the client went away
            // mid-body.
            for (;;) {
                std::string size = test_peer::read_exact(fd, 4);
                if (size.size() != 4)
                    return;
                uint32_t n = length_at(size, 0);
                if (n == 0)
                    break;
                body += test_peer::read_exact(fd, n);
            }
            self.record("body:" + body);
            if (reply.empty())
                return;
            test_peer::write_all(fd, reply);
        }
        if (!linger) {
            shutdown(fd, SHUT_RDWR);
            self.record("closed");
            return;
        }
        // Waits for the client to close its end, so a pooled connection stays usable.
        test_peer::read_rest(fd);
    };
}

// SetUp builds the section and empties the pool, and TearDown empties it again, so a connection
// from one test never reaches the next test's daemon.
class ClamavExchangeTest : public scan_fixture::ExchangeTest<clamav_respcheck>
{
  protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        section();
        clamavpool->Clean(1);
    }
    void TearDown() override
    {
        clamavpool->Clean(1);
        ExchangeTest::TearDown();
    }
};

// The second scan reuses the pooled connection: the daemon records one session line and two
// bodies, the second of them empty.
TEST_F(ClamavExchangeTest, CleanVerdictKeepsTheSessionForTheNextBody)
{
    Server daemon(daemon_script({"1: stream: OK\n", "2: stream: OK\n"}));
    section_set(true, "127.0.0.1", daemon.port(), {{true, "", "", ""}});
    EXPECT_EQ(scan("first body"), StageResult::OK);
    EXPECT_EQ(clamavpool->size(), 1u);
    EXPECT_EQ(scan(""), StageResult::OK);
    EXPECT_TRUE(scanner_marks_clean(conn));
    daemon.stop();
    std::vector<std::string> want = {"session:nIDSESSION", "body:first body", "body:"};
    EXPECT_EQ(daemon.records(), want);
}

// An error reply or a closed connection drops the connection from the pool. A reply with no
// verdict still leaves it pooled, though the body is not marked clean.
TEST_F(ClamavExchangeTest, FailuresPassTheBodyCloseTheConnectionAndNeverMarkClean)
{
    struct {
        const char *name;
        std::string reply;
        size_t pooled; /* connections left in the pool */
    } cases[] = {
        {"error reply", "1: INSTREAM size limit exceeded. ERROR\n", 0},
        {"closed", "", 0},
        {"no verdict", "1: stream:\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server daemon(daemon_script({c.reply}));
        section_set(true, "127.0.0.1", daemon.port(), {{true, "", "", ""}});
        // A new connection in each case, so none starts out already marked clean.
        CONNECTION_T *one = connection_new();
        Filebuf body;
        body.Add("data", 4);
        EXPECT_EQ(clamav_respcheck(one, &body), StageResult::OK);
        EXPECT_FALSE(scanner_marks_clean(one));
        EXPECT_EQ(clamavpool->size(), c.pooled);
        connection_free(one);
        // Emptying the pool before stop lets the lingering script see the client close and return.
        clamavpool->Clean(1);
        daemon.stop();
    }
}

TEST_F(ClamavExchangeTest, PooledConnectionClosedByTheDaemonIsReplaced)
{
    /* The daemon ends the session after one answer, as its idle time-out
     * does; the next body must still be scanned, on a new session. */
    Server daemon(daemon_script({"1: stream: OK\n"}, false));
    section_set(true, "127.0.0.1", daemon.port(), {{true, "", "", ""}});
    EXPECT_EQ(scan("one"), StageResult::OK);
    ASSERT_EQ(clamavpool->size(), 1u);
    // Polls for up to 500 × 10 ms = 5 s until session, body and "closed" are recorded, so the
    // pooled connection is known to be dead before the next scan.
    for (int i = 0; i < 500 && daemon.records().size() < 3; i++)
        usleep(10000);
    ASSERT_EQ(daemon.records().size(), 3u);

    CONNECTION_T *other = connection_new();
    Filebuf body;
    body.Add("two", 3);
    // This scan takes the dead pooled connection first. It must notice the failure and open a new
    // session rather than pass the body unscanned.
    EXPECT_EQ(clamav_respcheck(other, &body), StageResult::OK);
    EXPECT_TRUE(scanner_marks_clean(other)) << "the dead pooled connection cost the scan";
    connection_free(other);
    daemon.stop();
    std::vector<std::string> want = {"session:nIDSESSION", "body:one", "closed",
                                     "session:nIDSESSION", "body:two", "closed"};
    EXPECT_EQ(daemon.records(), want);
}

// A virus verdict ends the stage with DONE and counts one scanner block. It overwrites FILTER from
// "old" and keeps the whole third piece, " FOUND" included, as VIRUSNAME and REASON. The
// connection stays pooled after the virus verdict.
TEST_F(ClamavExchangeTest, VirusSendsThePageWithItsVariablesAndRecord)
{
    Server daemon(daemon_script({"1: stream: Pelmora.Test.EICAR FOUND\n"}));
    section_set(true, "127.0.0.1", daemon.port(), {{true, "", "", ""}});
    conn->variables["FILTER"] = "old";
    const uint64_t blocks = blocks_count(BLOCKS_SCANNER);
    EXPECT_EQ(scan("X5O!P"), StageResult::DONE);
    EXPECT_EQ(blocks_count(BLOCKS_SCANNER), blocks + 1);
    EXPECT_EQ(conn->variables["AVSCANNER"], "ClamAV");
    EXPECT_EQ(conn->variables["VIRUSNAME"], "Pelmora.Test.EICAR FOUND");
    EXPECT_EQ(conn->variables["FILTER"], "Antivirus");
    EXPECT_EQ(conn->variables["REASON"], "Pelmora.Test.EICAR FOUND");
    EXPECT_EQ(conn->log.filter_name, "ClamAV");
    EXPECT_EQ(conn->log.reason, "Pelmora.Test.EICAR FOUND");
    EXPECT_EQ(conn->log.status, 403);
    EXPECT_EQ(conn->log.cache_code, 9);
    EXPECT_EQ(conn->log.peer_host, "pelmora");
    EXPECT_FALSE(scanner_marks_clean(conn));
    EXPECT_EQ(clamavpool->size(), 1u);
}

TEST_F(ClamavExchangeTest, UnreachableDaemonPassesTheBody)
{
    // A port that was listening a moment ago and is now closed, so the connect is refused.
    int port = 0;
    close(test_peer::listen_local(&port));
    section_set(true, "127.0.0.1", port, {{true, "", "", ""}});
    // Failing to reach the daemon passes the body without marking it clean, and leaves nothing in
    // the pool.
    EXPECT_EQ(scan("data"), StageResult::OK);
    EXPECT_FALSE(scanner_marks_clean(conn));
    EXPECT_EQ(clamavpool->size(), 0u);
}

} // namespace
