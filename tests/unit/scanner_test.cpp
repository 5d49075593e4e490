/*
 * scanner_test.cpp - what the scanner clients share: a daemon connection
 * whose reads and writes give up at their deadline (silence, a cut line, a
 * close, a daemon that takes nothing), the fitness test of a pooled
 * connection, Unix-socket connects, temporary files (place, name, mode,
 * content, removal on every way out), the template choice and the record of
 * scan outcomes behind the clean mark.
 */
#include "scanner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

using test_peer::write_all;

/* eventually() - <cond> holds within <wait_ms>. */
template <typename Cond>
bool
eventually(Cond cond, int wait_ms)
{
    // Polls every 10 ms; with 2000 that is up to 200 checks.
    for (int waited = 0; waited < wait_ms; waited += 10) {
        if (cond())
            return true;
        usleep(10000);
    }
    // One last check at the deadline, so a condition that becomes true during the final sleep
    // still counts.
    return cond();
}

/* A connection for the code under test and the daemon's end of it. */
struct Pair {
    // Stays null when tcp_pair fails; each test asserts on it before use.
    ScanConn *mine = nullptr;
    // -1 means already closed; a test that closes this end itself sets it, so the destructor does
    // not close it again.
    int daemon = -1;
    Pair()
    {
        int a = -1, b = -1;
        if (test_peer::tcp_pair(&a, &b)) {
            mine = new ScanConn(a);
            daemon = b;
        }
    }
    ~Pair()
    {
        delete mine;
        if (daemon >= 0)
            close(daemon);
    }
};

struct LineCase {
    const char *name;
    std::string sent; /* what the daemon sends */
    bool closes;      /* then closes its end */
    // With 4, "abcdefgh\n" yields "abcd": the rest of that line up to its line feed is dropped,
    // and the next read starts at "nxt\n".
    size_t max;       /* bytes kept of a line */
    // 1 for a line, -1 when the daemon closed before a line feed, 0 when the one-second wait ran
    // out.
    int result;       /* of read_line() */
    std::string line; /* what it returns */
    std::string next; /* and what a second read_line() returns ("" none) */
};

TEST(ScanConnTest, ReadLineTakesOneLineAtATimeWithinItsLimits)
{
    // The second row shows that one read may bring two lines, and the second comes from the buffer
    // on the next call.
    const LineCase cases[] = {
        {"whole line", "1: stream: OK\n", false, 1024, 1, "1: stream: OK\n", ""},
        {"two lines in one read", "201 a\n220 b\n", false, 1024, 1, "201 a\n", "220 b\n"},
        {"cut to the limit, the rest dropped", "abcdefgh\nnxt\n", false, 4, 1, "abcd", "nxt\n"},
        {"close before the line feed", "no end", true, 1024, -1, "", ""},
        {"close with nothing", "", true, 1024, -1, "", ""},
        {"silence", "", false, 1024, 0, "", ""},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_NE(pair.mine, nullptr);
        ASSERT_TRUE(c.sent.empty() || write_all(pair.daemon, c.sent));
        // A write shutdown gives the reader end-of-file while the socket stays open.
        if (c.closes)
            shutdown(pair.daemon, SHUT_WR);
        std::string line;
        EXPECT_EQ(pair.mine->read_line(&line, c.max, 1), c.result);
        // The line is only defined when a whole line was read.
        if (c.result == 1) {
            EXPECT_EQ(line, c.line);
        }
        if (!c.next.empty()) {
            ASSERT_EQ(pair.mine->read_line(&line, c.max, 1), 1);
            EXPECT_EQ(line, c.next);
        }
    }
}

TEST(ScanConnTest, ReadLineGivesUpAtItsDeadlineThoughBytesTrickle)
{
    Pair pair;
    ASSERT_NE(pair.mine, nullptr);
    std::atomic<bool> done{false};
    // A byte every 100 ms for up to 4 s, never a line feed, so each wait sees fresh data.
    std::thread trickler([&] {
        for (int i = 0; i < 40 && !done; i++) {
            write_all(pair.daemon, "x");
            usleep(100000);
        }
    });
    int64_t started = log_now_ms();
    std::string line;
    // The one-second limit covers the whole call, not each wait, so the trickle cannot stretch it:
    // about 1000 ms, hence the 900–2500 bounds.
    int rc = pair.mine->read_line(&line, 1024, 1);
    int64_t took = log_now_ms() - started;
    // Stops the trickler early so join does not wait the full 4 s.
    done = true;
    trickler.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
}

TEST(ScanConnTest, SendGivesUpWhenTheDaemonTakesNothing)
{
    Pair pair;
    ASSERT_NE(pair.mine, nullptr);
    /* Far more than the kernel buffers of both ends hold. */
    std::string big(64 * 1024 * 1024, 'v');
    int64_t started = log_now_ms();
    // The daemon never reads, so the kernel buffers fill, and send must fail once its one-second
    // limit has passed.
    EXPECT_FALSE(pair.mine->send(big.data(), big.size(), 1));
    EXPECT_LT(log_now_ms() - started, 5000);
}

TEST(ScanConnTest, SendDeliversEverythingToADaemonThatReads)
{
    Pair pair;
    ASSERT_NE(pair.mine, nullptr);
    std::string big(4 * 1024 * 1024, 'w');
    // One byte that differs, so a chunk delivered twice or out of place cannot pass as a run of
    // equal bytes.
    big[12345] = 'q';
    std::string got;
    std::thread reader([&] {
        char block[65536];
        while (got.size() < big.size()) {
            // Reads at once when data is waiting, otherwise waits up to 5 s; a long silence or a
            // closed socket ends the loop, so join cannot hang.
            if (!test_peer::is_silent(pair.daemon, 0) || !test_peer::is_silent(pair.daemon, 5000)) {
                ssize_t n = recv(pair.daemon, block, sizeof block, 0);
                if (n <= 0)
                    break;
                got.append(block, static_cast<size_t>(n));
            } else {
                break;
            }
        }
    });
    EXPECT_TRUE(pair.mine->send(big));
    reader.join();
    EXPECT_EQ(got, big);
}

TEST(ScanConnTest, ReadSomeServesBytesLeftByALineFirst)
{
    Pair pair;
    ASSERT_NE(pair.mine, nullptr);
    ASSERT_TRUE(write_all(pair.daemon, "OK\nrest of it"));
    std::string line, rest;
    // The first read probably took the whole "OK\nrest of it"; what followed the line feed stays
    // buffered.
    ASSERT_EQ(pair.mine->read_line(&line, 100, 1), 1);
    // The buffered bytes come first and the limit holds: 4 of the 12 left.
    EXPECT_EQ(pair.mine->read_some(&rest, 4, 1), 4);
    EXPECT_EQ(rest, "rest");
    shutdown(pair.daemon, SHUT_WR);
    // The output is replaced, not appended: " of it" alone, 6 bytes.
    EXPECT_EQ(pair.mine->read_some(&rest, 100, 1), 6);
    EXPECT_EQ(rest, " of it");
    // End of stream with nothing buffered gives -1.
    EXPECT_EQ(pair.mine->read_some(&rest, 100, 1), -1);
}

TEST(ScanConnTest, IdleOnlyWhileTheDaemonNeitherClosedNorSpoke)
{
    {
        Pair pair;
        ASSERT_NE(pair.mine, nullptr);
        // A fresh connection with nothing sent counts as idle.
        EXPECT_TRUE(pair.mine->is_idle());
    }
    {
        Pair pair;
        ASSERT_NE(pair.mine, nullptr);
        close(pair.daemon);
        pair.daemon = -1;
        // A close reaches this end asynchronously, so the check is repeated for up to 2 s.
        EXPECT_TRUE(eventually([&] { return !pair.mine->is_idle(); }, 2000));
    }
    {
        Pair pair;
        ASSERT_NE(pair.mine, nullptr);
        // Bytes the daemon sends unasked also make the connection unfit for reuse.
        ASSERT_TRUE(write_all(pair.daemon, "unasked\n"));
        EXPECT_TRUE(eventually([&] { return !pair.mine->is_idle(); }, 2000));
    }
}

TEST(ScannerConnectTest, UnixSocketPathAndFailures)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    std::string path = dir.file("daemon.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The temporary directory path has to fit in sun_path; snprintf keeps it NUL-terminated.
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    // A path with port 0 makes a Unix-socket connect.
    ScanConn *conn = scanner_connect(path, 0, 2);
    ASSERT_NE(conn, nullptr);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(conn->send("PING\n"));
    EXPECT_EQ(test_peer::read_exact(accepted, 5), "PING\n");
    delete conn;
    close(accepted);
    close(listener);

    // A missing socket file, an empty name and a port with no listener all give null instead of a
    // connection.
    EXPECT_EQ(scanner_connect(dir.file("nothing.sock"), 0, 2), nullptr);
    EXPECT_EQ(scanner_connect("", 0, 2), nullptr);
    int port = 0;
    int fd = test_peer::listen_local(&port);
    // listen_local picked a free port; closing the listener leaves that port refusing connections.
    close(fd); /* a port where nothing listens */
    EXPECT_EQ(scanner_connect("127.0.0.1", port, 2), nullptr);
}

TEST(ScanTempFileTest, CreatedPrivateInTheDirectoryAndRemovedWithTheObject)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    Filebuf body;
    // 22 bytes with a zero inside, so the file must be written by length, not as a C string.
    body.Add("X5O!P body\0with a zero", 22);
    std::string path;
    {
        ScanTempFile file;
        ASSERT_TRUE(file.create(dir.path(), &body));
        path = file.path();
        // The file lies directly in the given directory: its path begins with the directory and
        // one slash.
        EXPECT_EQ(path.compare(0, dir.path().size() + 1, dir.path() + "/"), 0) << path;
        std::string base = file.base_name();
        EXPECT_EQ(base.compare(0, strlen(SCANNER_TEMPFILE_PREFIX), SCANNER_TEMPFILE_PREFIX), 0);
        // The base name is the prefix plus exactly six characters.
        EXPECT_EQ(base.size(), strlen(SCANNER_TEMPFILE_PREFIX) + 6);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Only the owner may read or write the body.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test_util::read_file(path), std::string("X5O!P body\0with a zero", 22));
    }
    // Leaving the scope ran the destructor, which must have removed the file.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " left behind";
}

TEST(ScanTempFileTest, EmptyBodyAndTrailingSlashAndFailure)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    Filebuf empty;
    {
        ScanTempFile file;
        // A trailing slash on the directory must not produce "//" in the path, and an empty body
        // still gives an empty file.
        ASSERT_TRUE(file.create(dir.path() + "/", &empty));
        EXPECT_EQ(file.path().find("//"), std::string::npos);
        EXPECT_EQ(test_util::read_file(file.path()), "");
    }
    ScanTempFile missing;
    EXPECT_FALSE(missing.create(dir.file("no-such-dir"), &empty));
    // A failed create leaves the path empty.
    EXPECT_EQ(missing.path(), "");
}

TEST(ScannerTemplateTest, RuleThenSectionThenVirus)
{
    struct {
        // The rule's template wins, then the section's; only when both are empty is "virus"
        // chosen.
        const char *rule, *section, *chosen;
    } cases[] = {
        {"mine", "theirs", "mine"},
        {"", "theirs", "theirs"},
        {"", "", "virus"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scanner_template(c.rule, c.section), c.chosen) << c.rule << "/" << c.section;
}

TEST(ScannerOutcomeTest, CleanOnlyWhenSomeScannerAnsweredAndNoneFailed)
{
    // Clean needs at least one answer and no failure; the order does not matter, and an infected
    // result is never clean.
    struct {
        const char *name;
        std::vector<int> outcomes;
        bool clean;
    } cases[] = {
        {"nothing scanned", {}, false},
        {"one clean", {SCAN_CLEAN}, true},
        {"two clean", {SCAN_CLEAN, SCAN_CLEAN}, true},
        {"clean then failed", {SCAN_CLEAN, SCAN_FAILED}, false},
        {"failed then clean", {SCAN_FAILED, SCAN_CLEAN}, false},
        {"failed only", {SCAN_FAILED}, false},
        {"infected", {SCAN_INFECTED}, false},
    };
    for (const auto &c : cases) {
        // A new connection for each case, so outcomes never carry over between cases.
        CONNECTION_T *conn = connection_new();
        for (int outcome : c.outcomes)
            scanner_outcome(conn, outcome);
        EXPECT_EQ(scanner_marks_clean(conn), c.clean) << c.name;
        connection_free(conn);
    }
}

} // namespace
