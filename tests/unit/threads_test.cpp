/*
 * threads_test.cpp - the thread table (slots, client ids, full table, state
 * counts), the hand-over of connections to waiting and new threads, the
 * connection thread's keep-alive loop (pipelined and quick requests, parking
 * in the client pool, closing), the quick-wait formula, the resource totals
 * and the interim request handler.
 */
#include "threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assertion.h"
#include "clientpool.h"
#include "connection.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "quickset.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

LOGBUFFER *const test_log = [] {
    signal(SIGPIPE, SIG_IGN); /* as the proxy does: writers see EPIPE */
    log_buffer = logbuffer_new(5000);
    return log_buffer;
}();

int
log_count(const std::string &text)
{
    return test_util::log_buffer_count(test_log, text);
}

/* DebugLog - the system log (debug lines included) in a file for one test. */
class DebugLog
{
  public:
    DebugLog() : path("/tmp/threads_test_" + std::to_string(getpid()) + ".log")
    {
        saved_level = settings.logs.level;
        settings.logs.level |= LOG_DEBUG;
        logfile_close(&system_log);
        s_strncpy(settings.paths.system_log, path.c_str(), sizeof(settings.paths.system_log));
    }
    ~DebugLog()
    {
        logfile_close(&system_log);
        settings.paths.system_log[0] = '\0';
        settings.logs.level = saved_level;
        unlink(path.c_str());
    }
    int count(const std::string &text)
    {
        FILE *file = fopen(path.c_str(), "r");
        if (file == nullptr)
            return 0;
        int n = 0;
        char line[LOG_LINE_MAX];
        while (fgets(line, sizeof(line), file) != nullptr)
            n += strstr(line, text.c_str()) != nullptr;
        fclose(file);
        return n;
    }

  private:
    std::string path;
    int saved_level;
};

/* Polls <done> every 20 ms for at most <secs> seconds. */
bool
wait_until(const std::function<bool()> &done, double secs = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

CONNECTION_T *
conn_make(int *peer, unsigned client_id)
{
    return test_util::conn_over_loopback(peer, client_id);
}

/* Everything the peer receives within <secs>; "<EOF>" is appended when the
 * server closed. */
std::string
peer_read(int peer, double secs)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return got;
        struct pollfd pfd = {peer, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return got;
        char buf[8192];
        ssize_t n = recv(peer, buf, sizeof(buf), 0);
        if (n <= 0)
            return got + "<EOF>";
        got.append(buf, static_cast<size_t>(n));
    }
}

void
peer_send(int peer, const std::string &text)
{
    ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

/* What the test handler saw: one entry per call. */
struct HandlerCall {
    unsigned client_id;
    int conn_thread;
    int found_slot;
    std::string line;
};

std::mutex calls_lock;
std::vector<HandlerCall> calls;
std::atomic<int> handler_keepalive{0};

size_t
calls_size()
{
    std::lock_guard<std::mutex> hold(calls_lock);
    return calls.size();
}

/* A request is one line; the answer echoes it. */
void
line_handler(CONNECTION_T *conn)
{
    char line[256] = "";
    int64_t got = conn->client->GetLine(line, sizeof(line), 5);
    {
        std::lock_guard<std::mutex> hold(calls_lock);
        calls.push_back(
            HandlerCall{conn->client_id, conn->thread, thread_find(), got > 0 ? line : ""});
    }
    if (got <= 0) {
        conn->keepalive_client = 0;
        return;
    }
    conn->client->Write(line, static_cast<int64_t>(strlen(line)));
    conn->keepalive_client = handler_keepalive.load();
}

class Threads : public ::testing::Test
{
  protected:
    int saved_maxthreads = settings.threads.max;
    int saved_thread_timeout = settings.threads.idle_secs;
    int saved_pool_timeout = settings.sockets.client_timeout_secs;
    int saved_overload = settings.threads.overload_factor;
    int saved_loglevel = settings.logs.level;

    void SetUp() override
    {
        threads_init();
        std::lock_guard<std::mutex> hold(calls_lock);
        calls.clear();
        handler_keepalive = 0;
        process_handler_set(line_handler);
    }

    void TearDown() override
    {
        /* Connection threads exit after settings.threads.idle_secs; wait for
         * them so the next test starts with an empty table. They read it
         * under threadlistlock, while some may still be running. */
        pthread_mutex_lock(&threadlistlock);
        settings.threads.idle_secs = 1;
        pthread_mutex_unlock(&threadlistlock);
        EXPECT_TRUE(wait_until([] {
            thread_repo_t repo;
            thread_report(&repo);
            return repo.in_use + repo.waiting == 0;
        })) << "connection threads left behind";
        process_handler_set(nullptr);
        settings.threads.max = saved_maxthreads;
        settings.threads.idle_secs = saved_thread_timeout;
        settings.sockets.client_timeout_secs = saved_pool_timeout;
        settings.threads.overload_factor = saved_overload;
        settings.logs.level = saved_loglevel;
    }
};

/*------------------------------------------------------------- the table ---*/

TEST_F(Threads, MainThreadOwnsSlotZero)
{
    EXPECT_EQ(thread_find(), 0);
    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.starting, 1);
    EXPECT_EQ(repo.spare, settings.threads.max - 1);
    EXPECT_EQ(repo.in_use + repo.waiting + repo.prefetch, 0);

    thread_set_clientid(77);
    EXPECT_EQ(thread_get_clientid(), 77u);
    EXPECT_EQ(log_client_id_get(), 77u) << "the log stamps the same id";
    thread_set_clientid(0);
}

TEST_F(Threads, ThreadWithoutSlotIsAnAssertion)
{
    EXPECT_EXIT(
        {
            std::thread stranger([] { thread_find(); });
            stranger.join();
        },
        ::testing::ExitedWithCode(1), ""); /* the assertion stop's status */
}

/* Service threads stay alive until the test lets them go: a thread that has
 * exited may hand its pthread id to the next one, which would then find the
 * dead thread's slot. */
std::atomic<bool> service_release{false};

void *
service_body(void *arg)
{
    auto *found = static_cast<std::atomic<int> *>(arg);
    found->store(thread_find());
    while (!service_release.load())
        usleep(1000);
    return nullptr;
}

TEST_F(Threads, ServiceThreadsFindTheirSlotAndAFullTableIsReported)
{
    settings.threads.max = 3;
    service_release = false;
    std::atomic<int> found[2] = {{-2}, {-2}};
    int slots[2];
    for (int i = 0; i < 2; i++) {
        slots[i] = thread_create_internal(service_body, &found[i]);
        ASSERT_EQ(slots[i], i + 1);
    }
    ASSERT_TRUE(wait_until([&] { return found[0] != -2 && found[1] != -2; }));
    EXPECT_EQ(found[0].load(), slots[0]);
    EXPECT_EQ(found[1].load(), slots[1]);

    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.starting, 3) << "service threads stay THREAD_SPECIAL";
    EXPECT_EQ(repo.spare, 0);

    int before = log_count("increase MAXTHREADS: 3 maybe inadequate");
    EXPECT_EQ(thread_create_internal(service_body, &found[0]), -1);
    EXPECT_EQ(log_count("increase MAXTHREADS: 3 maybe inadequate"), before + 1);

    /* Connection threads give up silently; the connection is the caller's. */
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 5);
    EXPECT_EQ(process_new(conn), -1);
    int lines = log_count("");
    EXPECT_EQ(thread_create(process_entry, conn), -1);
    EXPECT_EQ(log_count(""), lines);
    net_close(conn);
    close(peer);
    service_release = true;
    threads_init(); /* the finished service threads keep their slots */
}

TEST_F(Threads, FullTableAnswers503AndClosesTheNewConnection)
{
    settings.threads.max = 1; /* the main thread's slot only */
    struct RefusalCase {
        const char *what;
        std::string sent; /* by the client before it is refused */
    };
    const RefusalCase cases[] = {
        {"silent client", ""},
        {"request already waiting", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n"},
    };
    const std::string closed_line = "127.0.0.1 disconnected after making 0 requests";
    const std::string limit_line = "thread limit 1 reached";
    int n_closed = log_count(closed_line);
    int n_limit = log_count(limit_line);
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        int peer;
        CONNECTION_T *conn = conn_make(&peer, 9);
        if (!c.sent.empty())
            peer_send(peer, c.sent);
        add_new_connection(conn);
        std::string got = peer_read(peer, 5);
        EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
        EXPECT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got.substr(got.size() - 5), "<EOF>") << "closed after the answer";
        EXPECT_EQ(thread_get_clientid(), 0u) << "the accept loop's id is reset";
        close(peer);
    }
    EXPECT_EQ(log_count(closed_line), n_closed + 2);
    EXPECT_EQ(log_count(limit_line), n_limit + 1) << "at most once a second";
    EXPECT_EQ(calls_size(), 0u);
}

/*------------------------------------------------------------ hand-over ---*/

TEST_F(Threads, WaitingThreadIsReusedThenExitsAfterItsTimeout)
{
    settings.threads.idle_secs = 30; /* long enough to hand it a second connection */
    RUSAGE_TOTALS before;
    rusage_totals_get(&before);

    int peer1;
    CONNECTION_T *conn1 = conn_make(&peer1, 11);
    peer_send(peer1, "first\n");
    int slot = process_new(conn1);
    ASSERT_EQ(slot, 1);
    EXPECT_EQ(peer_read(peer1, 5), "first\n<EOF>");
    ASSERT_TRUE(wait_until([] {
        thread_repo_t repo;
        thread_report(&repo);
        return repo.waiting == 1;
    }));

    /* The second connection goes to the same, waiting thread. */
    settings.threads.idle_secs = 1; /* read by the thread when it waits next */
    int peer2;
    CONNECTION_T *conn2 = conn_make(&peer2, 12);
    peer_send(peer2, "second\n");
    EXPECT_EQ(process_new(conn2), slot);
    EXPECT_EQ(peer_read(peer2, 5), "second\n<EOF>");
    {
        std::lock_guard<std::mutex> hold(calls_lock);
        ASSERT_EQ(calls.size(), 2u);
        for (const HandlerCall &c : calls) {
            EXPECT_EQ(c.conn_thread, slot);
            EXPECT_EQ(c.found_slot, slot);
        }
        EXPECT_EQ(calls[0].client_id, 11u);
        EXPECT_EQ(calls[1].client_id, 12u);
    }

    /* Idle past settings.threads.idle_secs: the thread leaves and frees its slot. */
    ASSERT_TRUE(wait_until([] {
        thread_repo_t repo;
        thread_report(&repo);
        return repo.spare == settings.threads.max - 1;
    }));
    RUSAGE_TOTALS after;
    ASSERT_TRUE(wait_until([&] {
        rusage_totals_get(&after);
        return after.minflt > before.minflt;
    })) << "the exiting thread adds its usage";
    EXPECT_LT(after.user_usec, 1000000);
    EXPECT_LT(after.sys_usec, 1000000);
    close(peer1);
    close(peer2);
}

TEST_F(Threads, PipelinedAndQuickRequestsStayOnTheThread)
{
    settings.sockets.client_timeout_secs = 4; /* slot 1 waits 3 s for the next request */
    handler_keepalive = 1;
    DebugLog debug;

    int peer;
    CONNECTION_T *conn = conn_make(&peer, 21);
    peer_send(peer, "one\ntwo\n"); /* the second is already there */
    ASSERT_EQ(process_new(conn), 1);
    EXPECT_EQ(peer_read(peer, 1), "one\ntwo\n");
    peer_send(peer, "three\n"); /* within the quick wait */
    EXPECT_EQ(peer_read(peer, 1), "three\n");
    shutdown(peer, SHUT_WR); /* the client leaves while waited for */
    EXPECT_EQ(peer_read(peer, 5), "<EOF>");

    EXPECT_EQ(calls_size(), 3u);
    EXPECT_EQ(debug.count("Pipelined Request"), 1);
    EXPECT_EQ(debug.count("Quick Response Demanded"), 1);
    EXPECT_EQ(debug.count("adding connection to pool"), 0);
    EXPECT_GE(log_count("127.0.0.1 disconnected after making 3 requests"), 1);
    close(peer);
}

std::mutex parked_lock;
std::vector<CONNECTION_T *> parked;

int
park_recorder(CONNECTION_T *conn)
{
    std::lock_guard<std::mutex> hold(parked_lock);
    parked.push_back(conn);
    return 0;
}

/* A silent client reaches the pool through the quick set after its quick
 * wait, or at once when it has none. */
TEST_F(Threads, SilentKeepAliveClientIsParkedInThePool)
{
    const int saved_most = quick_wait_max_ms;
    for (int most : {20, 0}) {
        SCOPED_TRACE(most);
        quick_wait_max_ms = most;
        ClientPool pool(park_recorder, process_refuse_new, process_without_thread);
        clientpool_global = &pool;
        handler_keepalive = 1; /* settings.sockets.client_timeout_secs 1: slot 1 waits 0 s */
        int peer;
        CONNECTION_T *conn = conn_make(&peer, 31);
        peer_send(peer, "only\n");
        ASSERT_EQ(process_new(conn), 1);
        EXPECT_EQ(peer_read(peer, 1), "only\n");
        ASSERT_TRUE(wait_until([&] { return pool.size() == 1; }));
        EXPECT_EQ(conn->requests, 1u);
        EXPECT_EQ(conn->keepalive_client, 0) << "reset for the next request";

        /* The pool hands it back when the client speaks again. */
        peer_send(peer, "again\n");
        EXPECT_EQ(pool.Poll(), 1);
        {
            std::lock_guard<std::mutex> hold(parked_lock);
            ASSERT_EQ(parked.size(), 1u);
            EXPECT_EQ(parked[0], conn);
            EXPECT_EQ(conn->client->closed, 0);
            parked.clear();
        }
        clientpool_global = nullptr;
        net_close(conn);
        close(peer);
    }
    quick_wait_max_ms = saved_most;
}

TEST_F(Threads, ClosedOrGoneClientsAreClosedByTheThread)
{
    struct Case {
        const char *what;
        bool closed_on_arrival; /* a pooled client that hung up */
        int keepalive;
        bool client_gone; /* CONN_FL_CLIENT_GONE from the handler */
        size_t want_calls;
    } cases[] = {
        {"closed on arrival", true, 1, false, 0},
        {"no keep-alive", false, 0, false, 1},
        {"client gone", false, 1, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> hold(calls_lock);
            calls.clear();
        }
        handler_keepalive = c.keepalive;
        process_handler_set(c.client_gone ? +[](CONNECTION_T *conn) {
            line_handler(conn);
            conn->flags |= CONN_FL_CLIENT_GONE;
        } : &line_handler);
        int peer;
        CONNECTION_T *conn = conn_make(&peer, 41);
        conn->client->closed = c.closed_on_arrival ? 1 : 0;
        peer_send(peer, "x\n");
        ASSERT_GE(process_new(conn), 1);
        std::string got = peer_read(peer, 5);
        EXPECT_EQ(got.substr(got.size() - 5), "<EOF>");
        EXPECT_EQ(calls_size(), c.want_calls);
        close(peer);
    }
}

/*----------------------------------------------------------- quick wait ---*/

TEST(ThreadsQuickWait, Formula)
{
    struct Case {
        int maxthreads, overload, slot, base, want;
    } cases[] = {
        {16384, 1, 0, 1, 1},      {16384, 1, 1, 1, 0}, /* the default: every slot but 0 parks at
                                                          once */
        {16384, 1, 16383, 1, 0},  {16384, 1, 1, 10, 9}, {16384, 1, 5000, 10, 5},
        {16384, 3, 5000, 10, 3}, /* overload shortens the late slots' wait */
        {16384, 0, 5000, 10, 5}, /* below 1 counts as 1 */
        {16384, -4, 5000, 10, 5}, {100, 1, 100, 10, 0}, {100, 1, 0, 0, 0},
    };
    int saved_max = settings.threads.max, saved_overload = settings.threads.overload_factor;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.maxthreads << " " << c.overload << " " << c.slot << " " << c.base);
        settings.threads.max = c.maxthreads;
        settings.threads.overload_factor = c.overload;
        EXPECT_EQ(process_quick_wait(c.slot, c.base), c.want);
    }
    settings.threads.max = saved_max;
    settings.threads.overload_factor = saved_overload;
}

TEST(ThreadsQuickWait, APromptClientGetsTheWholeSpell)
{
    struct Case {
        int most, gap, want;
    } cases[] = {
        {20, -1, 20}, /* no gap seen yet */
        {20, 0, 20},  /* a client that answered at once may be descheduled next time */
        {20, 3, 20},  {20, 20, 20},
        {20, 21, 0},  /* slower than the spell: parked at once */
        {20, 5000, 0}, {0, -1, 0}, {0, 0, 0}, {-5, 3, 0}, /* none configured: no wait */
        {2000000000, 1500000000, 2000000000},
    };
    int saved = quick_wait_max_ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.most << " " << c.gap);
        quick_wait_max_ms = c.most;
        EXPECT_EQ(process_quick_wait_ms(c.gap), c.want);
    }
    quick_wait_max_ms = saved;
}

/* With the default quick wait of 0 seconds, a client that sends its next
 * request right after the answer is served without going through the
 * client pool; a silent one is parked once its quick wait has passed. */
TEST_F(Threads, PromptClientStaysOnItsThreadSilentOneIsParked)
{
    ClientPool pool(park_recorder, process_refuse_new, process_without_thread);
    clientpool_global = &pool;
    handler_keepalive = 1; /* settings.sockets.client_timeout_secs 1: slot 1 waits 0 s */
    int saved_most = quick_wait_max_ms;
    quick_wait_max_ms = 3000; /* the test's own client may be slow to run */
    DebugLog debug;

    int peer;
    CONNECTION_T *conn = conn_make(&peer, 41);
    peer_send(peer, "one\n");
    ASSERT_EQ(process_new(conn), 1);
    EXPECT_EQ(peer_read(peer, 1), "one\n");
    peer_send(peer, "two\n");
    EXPECT_EQ(peer_read(peer, 1), "two\n");
    EXPECT_EQ(debug.count("Quick Response Demanded"), 1);
    EXPECT_EQ(debug.count("adding connection to pool"), 0);
    EXPECT_EQ(pool.size(), 0u);

    ASSERT_TRUE(wait_until([&] { return pool.size() == 1; }));
    EXPECT_EQ(debug.count("adding connection to pool"), 1);
    EXPECT_EQ(conn->requests, 2u);
    clientpool_global = nullptr;
    quick_wait_max_ms = saved_most;
    close(peer);
}

/* A handler whose echoed answers may wait in their buffers; "close" ends
 * its connection after a while, "a2" first waits for <b_spoke>. */
std::atomic<bool> b_spoke{false};

void
held_answer_handler(CONNECTION_T *conn)
{
    char line[64] = "";
    if (conn->client->GetLine(line, sizeof(line), 5) <= 0) {
        conn->keepalive_client = 0;
        return;
    }
    if (strcmp(line, "close\n") == 0) {
        /* Long enough for a thread that is not needed to leave the set. */
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        conn->client->Write("bye\n", 4);
        conn->keepalive_client = 0;
        return;
    }
    if (strcmp(line, "a2\n") == 0)
        wait_until([] { return b_spoke.load(); });
    conn->client->Freeze(true); /* the answer may wait in the buffer */
    conn->client->Write(line, static_cast<int64_t>(strlen(line)));
    conn->keepalive_client = 1;
}

/* A seated thread holds A's answer while it serves B, whose connection then
 * ends; the other thread has left the quick set meanwhile (no client was
 * listed there). A, listed again once its answer is sent, still has a
 * thread to take its next request. */
TEST_F(Threads, ClientsWhoseAnswersWaitedKeepAThread)
{
    ClientPool pool(park_recorder, process_refuse_new, process_without_thread);
    clientpool_global = &pool;
    int saved_most = quick_wait_max_ms;
    quick_wait_max_ms = 3000;
    process_handler_set(held_answer_handler);
    b_spoke = false;

    int peer_a, peer_b;
    CONNECTION_T *a = conn_make(&peer_a, 51);
    CONNECTION_T *b = conn_make(&peer_b, 52);
    peer_send(peer_a, "a1\n");
    ASSERT_GE(process_new(a), 1);
    EXPECT_EQ(test_peer::read_exact(peer_a, 3), "a1\n");
    peer_send(peer_b, "b1\n");
    ASSERT_GE(process_new(b), 1);
    EXPECT_EQ(test_peer::read_exact(peer_b, 3), "b1\n");
    /* Both in the quick set: one thread seated on it, the other apart. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    peer_send(peer_a, "a2\n");
    peer_send(peer_b, "close\n");
    b_spoke = true;
    EXPECT_EQ(test_peer::read_exact(peer_b, 4), "bye\n");
    EXPECT_EQ(test_peer::read_exact(peer_a, 3), "a2\n");
    peer_send(peer_a, "a3\n");
    EXPECT_EQ(test_peer::read_exact(peer_a, 3, 2000), "a3\n")
        << "a client was left in the quick set without a thread";

    close(peer_a);
    close(peer_b);
    EXPECT_TRUE(wait_until([] { return quickset_global()->size() == 0; }));
    clientpool_global = nullptr;
    quick_wait_max_ms = saved_most;
}

/*--------------------------------------------------------- new clients ---*/

/* A new client that has sent nothing waits in the client pool, not on a
 * thread, and gets a thread with its first bytes. */
TEST_F(Threads, SilentNewClientWaitsInThePoolUntilItSpeaks)
{
    ClientPool pool(process_new, process_refuse_new, process_without_thread);
    clientpool_global = &pool;
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 71);
    add_new_connection(conn);
    EXPECT_EQ(pool.size(), 1u) << "a client that has sent nothing holds no thread";
    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.in_use + repo.waiting, 0);
    EXPECT_EQ(thread_get_clientid(), 0u) << "the accept loop's id is reset";
    EXPECT_EQ(pool.Poll(), 0) << "taken in, still silent";
    EXPECT_EQ(calls_size(), 0u);

    peer_send(peer, "first\n");
    int got = 0;
    for (int cycle = 0; cycle < 5 && got == 0; cycle++)
        got = pool.Poll();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(peer_read(peer, 5), "first\n<EOF>");
    {
        std::lock_guard<std::mutex> hold(calls_lock);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].client_id, 71u);
        EXPECT_GE(calls[0].found_slot, 1) << "served by a connection thread";
    }
    clientpool_global = nullptr;
    close(peer);
}

/* One that leaves, or outwaits its header time-out (counted from when it
 * began to wait), is ended on the pool's thread through the request handler,
 * with the handler's log lines, and no thread is started. */
TEST_F(Threads, NewClientThatLeavesOrOutwaitsItsTimeOutIsEndedWithoutAThread)
{
    process_handler_set(nullptr); /* the interim handler reads a real header */
    struct Case {
        const char *what;
        bool leaves;
        int timeout;
        int want_timeouts; /* "timeout waiting" and "timedout: 1 of 1" lines */
    } cases[] = {
        {"leaves", true, 30, 0},
        {"outwaits its header time-out", false, 1, 1},
    };
    const std::string timeout_line = "timeout waiting for request #1 header from 127.0.0.1";
    const std::string elapsed_line = "127.0.0.1 timedout: 1 of 1";
    const std::string close_line = "127.0.0.1 disconnected after making";
    unsigned id = 81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientPool pool(process_new, process_refuse_new, process_without_thread);
        clientpool_global = &pool;
        int timeouts = log_count(timeout_line);
        int elapsed_lines = log_count(elapsed_line);
        int closes = log_count(close_line);
        int peer;
        CONNECTION_T *conn = conn_make(&peer, id++);
        conn->timeout = c.timeout;
        auto start = std::chrono::steady_clock::now();
        add_new_connection(conn);
        if (c.leaves)
            shutdown(peer, SHUT_WR);
        int got = 0;
        for (int cycle = 0; cycle < 10 && got == 0; cycle++)
            got = pool.Poll();
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got, 1);
        EXPECT_EQ(pool.size(), 0u);
        thread_repo_t repo;
        thread_report(&repo);
        EXPECT_EQ(repo.in_use + repo.waiting, 0) << "no thread was started";
        EXPECT_EQ(repo.starting, 1) << "the slot is the main thread's again";
        EXPECT_EQ(thread_get_clientid(), 0u);
        EXPECT_EQ(log_count(timeout_line) - timeouts, c.want_timeouts);
        EXPECT_EQ(log_count(elapsed_line) - elapsed_lines, c.want_timeouts);
        EXPECT_EQ(log_count(close_line) - closes, 1);
        if (!c.leaves) {
            EXPECT_GE(secs, 0.9);
            EXPECT_LT(secs, 2.5) << "ended to the millisecond, not a poll cycle later";
        }
        EXPECT_EQ(peer_read(peer, 2), "<EOF>") << "nothing is answered";
        clientpool_global = nullptr;
        close(peer);
    }
}

/* A new client whose request no thread can take gets the 503 page, as at
 * accept time, and is closed. */
TEST_F(Threads, NewClientNoThreadTakesGetsThe503)
{
    settings.threads.max = 1; /* the main thread's slot only */
    ClientPool pool(process_new, process_refuse_new, process_without_thread);
    clientpool_global = &pool;
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 91);
    add_new_connection(conn);
    EXPECT_EQ(pool.size(), 1u);
    peer_send(peer, "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
    int got = 0;
    for (int cycle = 0; cycle < 5 && got == 0; cycle++)
        got = pool.Poll();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(pool.threading_errors(), 1u);
    std::string answer = peer_read(peer, 5);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer.substr(answer.size() - 5), "<EOF>") << "closed after the answer";
    EXPECT_EQ(calls_size(), 0u);
    clientpool_global = nullptr;
    close(peer);
}

/*------------------------------------------------------ interim handler ---*/

struct InterimCase {
    const char *what;
    std::string request;
    const char *status; /* start of the answer; "" for none */
    int keepalive;
    bool has_body;
};

TEST_F(Threads, InterimHandlerAnswersWithAnErrorStatus)
{
    const InterimCase cases[] = {
        {"proxy request, HTTP/1.1", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n", 1, true},
        {"proxy request asking to close",
         "GET http://a/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", "HTTP/1.1 503 ", 0, true},
        {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 503 ", 0, true},
        {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 503 ", 1, true},
        {"request with a body", "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 503 ", 0, true},
        {"HEAD", "HEAD http://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 503 ", 1, false},
        {"invalid header", "BAD\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", 0, true},
        {"smuggling attempt",
         "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         "HTTP/1.1 400 ", 0, true},
        {"request line too long", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n", 0, true},
    };
    for (const InterimCase &c : cases) {
        SCOPED_TRACE(c.what);
        int peer;
        CONNECTION_T *conn = conn_make(&peer, 51);
        conn->timeout = 5;
        peer_send(peer, c.request);
        process_interim_request(conn);
        std::string got = peer_read(peer, 0.3);
        EXPECT_EQ(got.compare(0, strlen(c.status), c.status), 0) << got;
        EXPECT_EQ(conn->keepalive_client, c.keepalive);
        std::string connection = c.keepalive ? "keep-alive" : "close";
        EXPECT_NE(got.find("\r\nConnection: " + connection + "\r\n"), std::string::npos) << got;
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        size_t length_at = got.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos);
        size_t length = std::stoul(got.substr(length_at + 16));
        EXPECT_GT(length, 0u);
        EXPECT_EQ(got.size() - end - 4, c.has_body ? length : 0) << got;
        EXPECT_EQ(conn->request, nullptr) << "the request is released after the answer";
        net_close(conn);
        close(peer);
    }
    threads_init(); /* the handler marked the main thread's slot as serving */
}

TEST_F(Threads, InterimHandlerGivesUpOnSilenceAndDeparture)
{
    int timeouts = log_count("timeout waiting for request #1 header from 127.0.0.1");
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 61);
    conn->timeout = 1;
    peer_send(peer, "GET http://a/ HTTP/1.1\r\n"); /* never finished */
    auto start = std::chrono::steady_clock::now();
    process_interim_request(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(conn->keepalive_client, 0);
    EXPECT_EQ(log_count("timeout waiting for request #1 header from 127.0.0.1"), timeouts + 1);
    EXPECT_EQ(peer_read(peer, 0.2), "") << "nothing is answered";
    net_close(conn);
    close(peer);

    conn = conn_make(&peer, 62);
    conn->timeout = 5;
    peer_send(peer, "GET http://a/ HTTP/1.1\r\n");
    shutdown(peer, SHUT_WR);
    process_interim_request(conn);
    EXPECT_EQ(conn->keepalive_client, 0);
    EXPECT_EQ(conn->client->closed, 1);
    net_close(conn);
    close(peer);
    threads_init();
}

} // namespace
