/*
 * clientpool_test.cpp - the client pool: which pooled clients one poll cycle
 * hands to a thread (a new request), closes (hung up, expired by the right
 * time-out) or keeps, and which new clients it hands over, finishes or
 * refuses; one wake-up per cycle, the poll's sleep bounds, load shedding, a
 * hand-over nobody takes, the status table, and a thousand clients at once.
 */
#include "clientpool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"
#include "test_util.h"
#include "threads.h"

namespace
{

// Tests the client pool's poll cycle: the pool reports each pooled client to the recording
// routines below, which log it into shared vectors under one mutex, and each test then compares
// those vectors, the pool's counters and the log buffer against what it expects. Every client is
// one end of a loopback pair from conn_make(), and the test keeps the other end to speak, hang up
// or reset. SIGPIPE is ignored so writes to a closed peer fail instead of killing the run, and the
// global log buffer is created before any test so close lines can be counted.
LOGBUFFER *const test_log = [] {
    signal(SIGPIPE, SIG_IGN);
    log_buffer = logbuffer_new(5000);
    return log_buffer;
}();

/* One listener for every pair of the program. */
int
shared_listener()
{
    // Built once, on the first call. Port zero lets the kernel pick a free loopback port, and
    // conn_make() reads it back with getsockname(). A backlog of 1024 leaves room for the
    // thousand-client test, which accepts each connection right after making it.
    static int fd = [] {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        listen(l, 1024);
        return l;
    }();
    return fd;
}

/* A pooled-client record over a fresh loopback pair; <peer> is the client's end. */
CONNECTION_T *
conn_make(int *peer, unsigned client_id, unsigned requests = 1)
{
    struct sockaddr_in sin = {};
    socklen_t len = sizeof(sin);
    // connect() on loopback completes in the listener's backlog, so the accept() below returns at
    // once without another thread.
    getsockname(shared_listener(), reinterpret_cast<struct sockaddr *>(&sin), &len);
    *peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(*peer, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    int server = accept(shared_listener(), nullptr, nullptr);
    EXPECT_GE(server, 0);
    CONNECTION_T *conn = connection_new();
    conn->client = new Socket(server);
    conn->ip = "127.0.0.1";
    conn->client_id = client_id;
    conn->requests = requests;
    return conn;
}

/* The hand-over routine of the tests: records, and takes the connection
 * (closing it, as a thread would after serving it) unless told to refuse
 * (every client, or those in <refused_ids>). The refusal and finishing
 * routines for new clients record too; the finisher closes. */
std::mutex handed_lock;
// The closed flag is read before net_close(), so it shows how the pool left the socket when it
// handed it over.
std::vector<std::pair<unsigned, int>> handed;    /* client id, closed flag */
std::vector<std::pair<unsigned, bool>> finished; /* client id, first_wait_over */
std::vector<unsigned> refused;                   /* client id */
bool refuse_handover = false;
std::set<unsigned> refused_ids;

int
log_count(const std::string &text)
{
    return test_util::log_buffer_count(test_log, text);
}

/* The close of client <id> as the log shows it, stamped with its id. */
std::string
close_line(unsigned id)
{
    // Tests count this line before and after a cycle, because the log buffer outlives each test
    // and may already hold lines for the same id.
    return "[" + std::to_string(id) + "] network: 127.0.0.1 disconnected after making";
}

bool
peer_sees_close(int peer)
{
    // A five-second receive time-out keeps a missing close from hanging the test. A return of zero
    // (orderly close) or an error other than EAGAIN (a reset) counts as a close, while EAGAIN
    // means the time-out ran out with the socket still open.
    struct timeval wait = {5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char byte;
    return recv(peer, &byte, 1, 0) <= 0 && errno != EAGAIN;
}

int
record_handover(CONNECTION_T *conn)
{
    std::lock_guard<std::mutex> hold(handed_lock);
    // Returning -1 tells the pool no thread took the client. Returning 1 means the connection is
    // taken and is already closed here.
    if (refuse_handover || refused_ids.count(conn->client_id) != 0)
        return -1;
    handed.emplace_back(conn->client_id, conn->client->closed);
    net_close(conn);
    return 1;
}

void
record_refuse(CONNECTION_T *conn)
{
    std::lock_guard<std::mutex> hold(handed_lock);
    refused.push_back(conn->client_id);
}

void
record_finish(CONNECTION_T *conn)
{
    {
        std::lock_guard<std::mutex> hold(handed_lock);
        // Id and flag are copied out before net_close() gets the connection, and the lock is
        // released first.
        finished.emplace_back(conn->client_id, conn->first_wait_over);
    }
    net_close(conn);
}

bool
has_id(const std::vector<unsigned> &ids, unsigned id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class Pool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The records are globals shared by every test, so each test starts them empty and with no
        // refusals.
        threads_init(); /* Poll() stamps client ids on the caller's slot */
        std::lock_guard<std::mutex> hold(handed_lock);
        handed.clear();
        finished.clear();
        refused.clear();
        refuse_handover = false;
        refused_ids.clear();
    }
};

/*------------------------------------------------------------ one cycle ---*/

enum PeerAction { PEER_SILENT, PEER_SENDS, PEER_CLOSES, PEER_SENDS_AND_CLOSES, PEER_RESETS };
/* FINISHED and REFUSED: new clients only. REFUSED: no thread takes it. */
enum Outcome { KEPT, HANDED, CLOSED, FINISHED, REFUSED };

struct CycleCase {
    const char *what;
    PeerAction action;
    unsigned requests;
    int keepalive_timeout;
    int timeout;
    // Offset from now: a pooled client's Add() stamp, or a new client's first_wait_ms in
    // milliseconds.
    int idle_secs; /* how long ago it was added (new: began to wait) */
    Outcome want;
    bool is_new = false; /* added with AddNew() */
};

// Expiry is reached at the time-out itself: with keep-alive 3, a client idle 3 s is closed and one
// idle 2 s is kept. With no request yet (requests 0) the read time-out of 60 rules instead, so 10
// s is kept and 60 s closed. A new client with time-out 5 is kept at 4 s and finished at 5 s, and
// a time-out of 0 keeps it even at 100 s. A request always wins over expiry.
const CycleCase cycle_cases[] = {
    {"silent, fresh", PEER_SILENT, 1, 3, 60, 0, KEPT},
    {"silent, keep-alive expired", PEER_SILENT, 1, 3, 60, 3, CLOSED},
    {"silent, keep-alive not yet", PEER_SILENT, 1, 3, 60, 2, KEPT},
    /* Before its first request a client gets the read time-out instead. */
    {"no request yet, keep-alive long past", PEER_SILENT, 0, 3, 60, 10, KEPT},
    {"no request yet, time-out expired", PEER_SILENT, 0, 3, 60, 60, CLOSED},
    {"sends its next request", PEER_SENDS, 1, 3, 60, 0, HANDED},
    {"sends, though expired", PEER_SENDS, 1, 3, 60, 10, HANDED},
    {"sends, then closes", PEER_SENDS_AND_CLOSES, 1, 3, 60, 0, HANDED},
    {"closes", PEER_CLOSES, 1, 3, 60, 0, CLOSED},
    {"resets", PEER_RESETS, 1, 3, 60, 0, CLOSED},
    /* A new client waits for its first header up to its read time-out, to
     * the millisecond; whatever ends the wait but a request ends it without
     * a thread. */
    {"new, silent, fresh", PEER_SILENT, 0, 3, 5, 4, KEPT, true},
    {"new, header time-out over", PEER_SILENT, 0, 3, 5, 5, FINISHED, true},
    {"new, no header time-out", PEER_SILENT, 0, 3, 0, 100, KEPT, true},
    {"new, sends its first request", PEER_SENDS, 0, 3, 5, 0, HANDED, true},
    {"new, sends, though over", PEER_SENDS, 0, 3, 5, 10, HANDED, true},
    {"new, sends, then closes", PEER_SENDS_AND_CLOSES, 0, 3, 5, 0, HANDED, true},
    {"new, closes", PEER_CLOSES, 0, 3, 5, 0, FINISHED, true},
    {"new, resets", PEER_RESETS, 0, 3, 5, 0, FINISHED, true},
    {"new, sends, no thread takes it", PEER_SENDS, 0, 3, 5, 0, REFUSED, true},
};

TEST_F(Pool, OneCycleHandsOverClosesOrKeepsEachClient)
{
    ClientPool pool(record_handover, record_refuse, record_finish);
    std::vector<int> peers;
    std::vector<int> closes_before;
    time_t now = time(nullptr);
    unsigned id = 1001;
    for (const CycleCase &c : cycle_cases) {
        int peer;
        // Ids run from 1001 in table order, and the check loop below walks them the same way.
        CONNECTION_T *conn = conn_make(&peer, id, c.requests);
        // Only this client's hand-over fails, so the others in the same cycle still reach a
        // thread.
        if (c.want == REFUSED)
            refused_ids.insert(id);
        // Holds the count of close lines for this id before the cycle, so only the lines this
        // cycle adds are compared.
        closes_before.push_back(log_count(close_line(id++)));
        conn->keepalive_timeout = c.keepalive_timeout;
        conn->timeout = c.timeout;
        if (c.is_new) {
            conn->first_wait_ms = log_now_ms() - c.idle_secs * 1000;
            pool.AddNew(conn);
        } else {
            pool.Add(conn, now - c.idle_secs);
        }
        if (c.action == PEER_SENDS || c.action == PEER_SENDS_AND_CLOSES)
            send(peer, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
        if (c.action == PEER_RESETS) {
            // Linger on with a zero time makes close() send a reset instead of an orderly
            // shutdown.
            struct linger abort_close = {1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
        }
        if (c.action == PEER_CLOSES || c.action == PEER_SENDS_AND_CLOSES ||
            c.action == PEER_RESETS) {
            close(peer);
            // Marked -1 so the checks skip peer_sees_close() and the cleanup does not close it
            // twice.
            peer = -1;
        }
        peers.push_back(peer);
    }

    size_t n_kept = 0;
    for (const CycleCase &c : cycle_cases)
        n_kept += c.want == KEPT;
    /* Every event is in place already; the pipe byte of Add() ends the wait. */
    EXPECT_EQ(pool.Poll(), static_cast<int>(std::size(cycle_cases) - n_kept));
    EXPECT_EQ(pool.size(), n_kept);

    std::lock_guard<std::mutex> hold(handed_lock);
    id = 1001;
    for (size_t i = 0; i < std::size(cycle_cases); i++, id++) {
        const CycleCase &c = cycle_cases[i];
        SCOPED_TRACE(c.what);
        auto it = std::find_if(handed.begin(), handed.end(),
                               [&](const std::pair<unsigned, int> &h) { return h.first == id; });
        EXPECT_EQ(it != handed.end(), c.want == HANDED);
        if (it != handed.end()) {
            EXPECT_EQ(it->second, 0) << "a client with a request is not marked closed";
        }
        auto done = std::find_if(finished.begin(), finished.end(),
                                 [&](const std::pair<unsigned, bool> &f) { return f.first == id; });
        EXPECT_EQ(done != finished.end(), c.want == FINISHED);
        if (done != finished.end()) {
            // Only the header time-out case sets first_wait_over. A new client that closes or
            // resets is finished with the flag clear.
            EXPECT_EQ(done->second, c.action == PEER_SILENT)
                << "only a client that outwaited its time-out is marked so";
        }
        EXPECT_EQ(has_id(refused, id), c.want == REFUSED);
        int closes = log_count(close_line(id)) - closes_before[i];
        // Every client that leaves is closed exactly once: handed ones by record_handover(),
        // finished ones by record_finish(), and closed or refused ones by the pool.
        EXPECT_EQ(closes, c.want == KEPT ? 0 : 1);
        // A peer that hung up itself has nothing to observe, so only live peers are checked.
        if ((c.want == CLOSED || c.want == REFUSED) && peers[i] >= 0) {
            EXPECT_TRUE(peer_sees_close(peers[i]));
        }
    }
    for (int peer : peers)
        if (peer >= 0)
            close(peer);
}

/*------------------------------------------------------------- wake-ups ---*/

TEST_F(Pool, OneWakeupPerCycle)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    int peers[4];
    time_t now = time(nullptr);
    for (int i = 0; i < 3; i++)
        pool.Add(conn_make(&peers[i], i + 1), now);
    // The three Add() calls before any Poll() write a single wake-up byte, and the add after the
    // cycle writes a second.
    EXPECT_EQ(pool.wakeups(), 1u) << "additions before the poll share one byte";
    EXPECT_EQ(pool.Poll(), 0);
    EXPECT_EQ(pool.size(), 3u);
    pool.Add(conn_make(&peers[3], 4), now);
    EXPECT_EQ(pool.wakeups(), 2u) << "a new cycle needs a new byte";
    for (int peer : peers)
        close(peer);
}

TEST_F(Pool, EmptyPoolWakesOnceASecond)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.Poll(), 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An empty pool sleeps about one second per Poll(). The bounds leave room for scheduling
    // delay.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 2.5);
}

TEST_F(Pool, SilentClientIsClosedAfterItsKeepAliveTime)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 7);
    conn->keepalive_timeout = 2;
    // Added with no time, so the test relies on the pool stamping it itself.
    pool.Add(conn);
    auto start = std::chrono::steady_clock::now();
    int handed_total = 0;
    // Polls until the client leaves. It expires without speaking, so the count of 1 comes from a
    // close, not a hand-over.
    for (int cycle = 0; cycle < 10 && handed_total == 0; cycle++)
        handed_total += pool.Poll();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(handed_total, 1);
    // The lower bound is 1 s rather than 2 because the add is stamped with a whole-second time_t:
    // an add late in one second already looks a second old shortly after.
    EXPECT_GE(secs, 1.0);
    EXPECT_LT(secs, 4.0);
    {
        std::lock_guard<std::mutex> hold(handed_lock);
        EXPECT_TRUE(handed.empty()) << "closing needs no thread";
    }
    EXPECT_TRUE(peer_sees_close(peer));
    close(peer);
}

TEST_F(Pool, ClientThatSpeaksWakesAWaitingPoll)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 8);
    conn->keepalive_timeout = 30;
    pool.Add(conn);
    // This first cycle takes the queued client in and returns nothing, so the byte sent below is
    // the only event left.
    EXPECT_EQ(pool.Poll(), 0); /* takes it in; nothing happens for a second */
    std::thread speaker([peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(peer, "x", 1, MSG_NOSIGNAL);
    });
    auto start = std::chrono::steady_clock::now();
    int got = 0;
    // Stops on the cycle that sees the byte. Finishing within 2 s shows the byte woke the poll,
    // rather than five one-second sleeps passing.
    for (int cycle = 0; cycle < 5 && got == 0; cycle++)
        got = pool.Poll();
    speaker.join();
    EXPECT_EQ(got, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(peer);
}

/*---------------------------------------------------- shedding, failures ---*/

TEST_F(Pool, CleanClosesPooledAndQueuedClients)
{
    ClientPool pool(record_handover, record_refuse, record_finish);
    int peers[3];
    int new_peers[2];
    time_t now = time(nullptr);
    pool.Add(conn_make(&peers[0], 1), now);
    pool.Add(conn_make(&peers[1], 2), now);
    pool.AddNew(conn_make(&new_peers[0], 4, 0));
    // Pooled here: ids 1, 2 and the new client 4. Ids 3 and 5 are added after the cycle, so they
    // are still queued when Clean() runs.
    EXPECT_EQ(pool.Poll(), 0);              /* these three are pooled now */
    pool.Add(conn_make(&peers[2], 3), now); /* these two are still queued */
    pool.AddNew(conn_make(&new_peers[1], 5, 0));
    /* Clean() runs on threads without a slot (the signal thread). */
    std::thread shedder([&pool] { pool.Clean(); });
    shedder.join();
    // Clean() closes regular clients whether pooled or queued (ids 1, 2, 3) and keeps both new
    // clients (4 and 5).
    EXPECT_EQ(pool.size(), 2u) << "new clients wait on for their first request";
    for (int peer : peers)
        EXPECT_TRUE(peer_sees_close(peer));
    /* Both are still watched: each speaks and goes to a thread. */
    for (int peer : new_peers)
        send(peer, "x", 1, MSG_NOSIGNAL);
    int got = 0;
    for (int cycle = 0; cycle < 5 && got < 2; cycle++)
        got += pool.Poll();
    EXPECT_EQ(got, 2);
    {
        std::lock_guard<std::mutex> hold(handed_lock);
        ASSERT_EQ(handed.size(), 2u);
        // Both new clients went to a thread: their ids 4 and 5 sum to 9.
        EXPECT_EQ(handed[0].first + handed[1].first, 9u);
        handed.clear();
    }
    // record_handover() has already closed these connections, so closing the peers gives the pool
    // nothing to see, and the last Poll() expects 0.
    for (int peer : new_peers)
        close(peer);
    {
        std::lock_guard<std::mutex> hold(handed_lock);
        EXPECT_TRUE(handed.empty());
    }
    EXPECT_EQ(pool.Poll(), 0) << "nothing is left";
    for (int peer : peers)
        close(peer);
}

TEST_F(Pool, ClientNoThreadTakesIsClosedAndCounted)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    refuse_handover = true;
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 5);
    pool.Add(conn, time(nullptr));
    send(peer, "x", 1, MSG_NOSIGNAL);
    // The refused client still counts as one leaving the pool, and threading_errors() records the
    // failed hand-over.
    EXPECT_EQ(pool.Poll(), 1);
    EXPECT_EQ(pool.threading_errors(), 1u);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(peer_sees_close(peer));
    close(peer);
}

TEST_F(Pool, ShowConnectionsListsThePool)
{
    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    int peers[2];
    time_t now = time(nullptr);
    // Requests of 3 and 1 let each row be told apart by its Requests column.
    pool.Add(conn_make(&peers[0], 101, 3), now - 4);
    pool.Add(conn_make(&peers[1], 102, 1), now - 4);
    pool.Poll();
    Filebuf page;
    pool.show_connections(&page);
    std::string text(page.data, page.size);
    // rfind(text, 0) only matches at position 0, so this checks that the page starts with the
    // exact table header.
    EXPECT_EQ(text.rfind("<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"4\" "
                         "align=\"center\"><b>Client pool</b></td></tr>\n<tr class=\"listhead\">"
                         "<td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n",
                         0),
              0u)
        << text;
    // Rows alternate listeven and listodd in the order the clients were added. The Idle cell is
    // left open because it depends on timing.
    size_t even = text.find("<tr class=\"listeven\"><td>101</td><td>127.0.0.1</td><td>3</td><td>");
    size_t odd = text.find("<tr class=\"listodd\"><td>102</td><td>127.0.0.1</td><td>1</td><td>");
    EXPECT_NE(even, std::string::npos) << text;
    EXPECT_NE(odd, std::string::npos) << text;
    EXPECT_LT(even, odd);
    EXPECT_EQ(text.substr(text.size() - 9), "</table>\n");
    for (int peer : peers)
        close(peer);
}

/*--------------------------------------------------------------- scale ---*/

TEST_F(Pool, ThousandClientsInOneCycle)
{
    // Each client has two descriptors, its pooled end and its peer. The extra 100 leave room for
    // the listener, the pool's own descriptors and the test harness.
    const int n = 1000; /* two descriptors each */
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * n + 100) {
        struct rlimit raised = limit;
        // The soft limit can only be raised up to the hard limit. The value is read back to learn
        // what the system actually granted.
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * n + 100);
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < 2 * n + 100)
            GTEST_SKIP() << "descriptor limit too low";
    }

    ClientPool pool(record_handover, process_refuse_new, process_without_thread);
    std::vector<int> peers(n);
    time_t now = time(nullptr);
    for (int i = 0; i < n; i++) {
        CONNECTION_T *conn = conn_make(&peers[i], i + 1);
        conn->keepalive_timeout = 60;
        pool.Add(conn, now);
    }
    // All thousand additions before the first Poll() share one wake-up byte.
    EXPECT_EQ(pool.wakeups(), 1u);
    EXPECT_EQ(pool.Poll(), 0);
    EXPECT_EQ(pool.size(), static_cast<size_t>(n));

    /* Every third client speaks; the others must stay, untouched. */
    std::set<unsigned> want;
    // Indices 0, 3, …, 999 give 334 speakers with ids i+1. That leaves 666 clients pooled.
    for (int i = 0; i < n; i += 3) {
        send(peers[i], "x", 1, MSG_NOSIGNAL);
        want.insert(i + 1);
    }
    auto start = std::chrono::steady_clock::now();
    int got = 0;
    for (int cycle = 0; cycle < 5 && got < static_cast<int>(want.size()); cycle++)
        got += pool.Poll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(got, static_cast<int>(want.size()));
    EXPECT_EQ(pool.size(), n - want.size());
    {
        std::lock_guard<std::mutex> hold(handed_lock);
        std::set<unsigned> seen;
        for (const auto &h : handed) {
            seen.insert(h.first);
            EXPECT_EQ(h.second, 0);
        }
        EXPECT_EQ(seen, want);
    }
    /* The survivors are still watched: one of them hangs up. */
    int closes = log_count(close_line(2));
    // Index 1 is id 2. It is not a speaker, so it is still pooled, and its hang-up must show up as
    // one more close line for id 2.
    close(peers[1]);
    peers[1] = -1;
    got = 0;
    for (int cycle = 0; cycle < 5 && got == 0; cycle++)
        got = pool.Poll();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(pool.size(), n - want.size() - 1);
    EXPECT_EQ(log_count(close_line(2)), closes + 1);
    for (int peer : peers)
        if (peer >= 0)
            close(peer);
}

} // namespace
