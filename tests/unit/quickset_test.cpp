/*
 * quickset_test.cpp - the quick set: a client that speaks goes to a waiting
 * thread (whichever parked it), a silent one to the client pool at its
 * deadline, one that spoke in time never to the pool, one that left is
 * closed, one epoll refuses goes straight to the pool; and many threads
 * serving many clients, with most threads asleep apart, serve each request
 * exactly once and without a stall.
 */
#include "quickset.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientpool.h"
#include "connection.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"
#include "threads.h"

namespace
{

LOGBUFFER *const test_log = [] {
    signal(SIGPIPE, SIG_IGN);
    log_buffer = logbuffer_new(5000);
    return log_buffer;
}();

/* A kept-alive client's record over a fresh pair; <peer> is the client's end. */
CONNECTION_T *
conn_make(int *peer, unsigned client_id)
{
    CONNECTION_T *conn = test_util::conn_over_loopback(peer, client_id);
    conn->requests = 1;
    return conn;
}

/* Polls <done> every 10 ms for at most 5 s. */
bool
wait_until(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

int
never_handed(CONNECTION_T *)
{
    return -1;
}

int64_t
in_ms(int64_t ms)
{
    return log_now_ms() + ms;
}

/* Each test gets a client pool that is never polled: what the set gives up
 * waits there, countable, and is closed with it. */
class QuickSetTest : public ::testing::Test
{
  protected:
    ClientPool pool{never_handed, process_refuse_new, process_without_thread};
    ClientPool *saved_pool = clientpool_global;

    void SetUp() override { clientpool_global = &pool; }
    void TearDown() override { clientpool_global = saved_pool; }
};

TEST_F(QuickSetTest, AClientThatSpeaksGoesToAWaitingThread)
{
    QuickSet set;
    int peer_a, peer_b;
    CONNECTION_T *a = conn_make(&peer_a, 1);
    CONNECTION_T *b = conn_make(&peer_b, 2);
    auto first = std::async(std::launch::async, [&] { return set.Next(a, in_ms(5000)); });
    auto second = std::async(std::launch::async, [&] { return set.Next(b, in_ms(5000)); });
    ASSERT_TRUE(wait_until([&] { return set.size() == 2; }));

    /* Only b speaks: one of the two threads takes it, whichever parked it. */
    test_peer::write_all(peer_b, "b\n");
    std::future<CONNECTION_T *> *done = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (auto *f : {&first, &second}) {
            if (f->wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                done = f;
        }
        return done != nullptr;
    }));
    EXPECT_EQ(done->get(), b);
    EXPECT_EQ(set.size(), 1u) << "a still waits";

    test_peer::write_all(peer_a, "a\n");
    auto *other = done == &first ? &second : &first;
    ASSERT_EQ(other->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other->get(), a);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(pool.size(), 0u) << "neither went to the pool";
    net_close(a);
    net_close(b);
    close(peer_a);
    close(peer_b);
}

/* A client's deadline decides only while it is silent. */
TEST_F(QuickSetTest, DeadlineSendsOnlyASilentClientToThePool)
{
    struct Case {
        const char *what;
        bool speaks_first;
        int64_t deadline_in_ms;
        bool want_returned;
        size_t want_pooled;
    } cases[] = {
        {"silent past its deadline", false, 50, false, 1},
        {"spoke before a deadline already past", true, -10, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QuickSet set;
        size_t pooled_before = pool.size();
        int peer;
        CONNECTION_T *conn = conn_make(&peer, 3);
        if (c.speaks_first)
            test_peer::write_all(peer, "now\n");
        int64_t from = log_now_ms();
        CONNECTION_T *got = set.Next(conn, from + c.deadline_in_ms);
        EXPECT_EQ(got != nullptr, c.want_returned);
        if (got != nullptr)
            EXPECT_EQ(got, conn);
        else
            EXPECT_GE(log_now_ms() - from, c.deadline_in_ms) << "not before its deadline";
        EXPECT_EQ(set.size(), 0u);
        EXPECT_EQ(pool.size() - pooled_before, c.want_pooled);
        if (got != nullptr)
            net_close(got);
        close(peer);
    }
}

TEST_F(QuickSetTest, AClientThatLeftIsClosedAndTheThreadLetGo)
{
    QuickSet set;
    int peer;
    CONNECTION_T *conn = conn_make(&peer, 4);
    auto waiting = std::async(std::launch::async, [&] { return set.Next(conn, in_ms(30000)); });
    ASSERT_TRUE(wait_until([&] { return set.size() == 1; }));
    shutdown(peer, SHUT_WR);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the thread is not kept for a client that left";
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(test_peer::read_rest(peer, 5000), "") << "closed: the peer reads its end";
    close(peer);
}

TEST_F(QuickSetTest, AClientEpollRefusesGoesStraightToThePool)
{
    QuickSet set;
    CONNECTION_T *conn = connection_new();
    conn->client = new Socket(open("/dev/null", O_RDONLY | O_CLOEXEC));
    conn->client_id = 5;
    int before = test_util::log_buffer_count(test_log, "epoll_ctl");
    EXPECT_EQ(set.Next(conn, in_ms(5000)), nullptr);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(test_util::log_buffer_count(test_log, "epoll_ctl") - before, 1);
}

/* One seat: one thread sleeps on the set, the other apart. When the first
 * takes a client and stays busy with it past its lease, the second takes
 * the seat: the next client to speak does not wait for the busy one, nor
 * for an idle spell (a minute here). */
TEST_F(QuickSetTest, AThreadBusyPastItsLeaseLosesItsSeat)
{
    QuickSet set(1, 60000);
    int peer_slow, peer_fast;
    CONNECTION_T *slow = conn_make(&peer_slow, 6);
    CONNECTION_T *fast = conn_make(&peer_fast, 7);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto worker = [&](CONNECTION_T *mine) {
        CONNECTION_T *got = set.Next(mine, in_ms(60000));
        if (got == slow)
            released.wait(); /* a request that takes long */
        return got;
    };
    auto one = std::async(std::launch::async, worker, slow);
    auto two = std::async(std::launch::async, worker, fast);
    ASSERT_TRUE(wait_until([&] { return set.size() == 2; }));

    test_peer::write_all(peer_slow, "slow\n");
    ASSERT_TRUE(wait_until([&] { return set.size() == 1; })) << "the slow client is taken";
    test_peer::write_all(peer_fast, "fast\n");
    bool fast_taken = wait_until([&] { return set.size() == 0; });
    release.set_value();
    EXPECT_TRUE(fast_taken) << "the fast client waited for a thread asleep apart";
    ASSERT_EQ(one.wait_for(std::chrono::seconds(65)), std::future_status::ready);
    ASSERT_EQ(two.wait_for(std::chrono::seconds(65)), std::future_status::ready);
    CONNECTION_T *got_one = one.get();
    CONNECTION_T *got_two = two.get();
    EXPECT_TRUE((got_one == slow && got_two == fast) || (got_one == fast && got_two == slow));
    net_close(slow);
    net_close(fast);
    close(peer_slow);
    close(peer_fast);
}

/* Six threads serve six clients that each make a run of requests, answered
 * with the request; there is one seat, with a lease longer than the test.
 * No request is served twice or by two threads at once, none is lost, no
 * two threads serve clients from the set at once, and when the clients
 * leave every record is closed and every thread let go. */
TEST_F(QuickSetTest, ManyThreadsServeManyClientsEachRequestOnce)
{
    const int n_clients = 6;
    const int n_requests = 150;
    QuickSet set(1, 1000, 600000);

    int peers[n_clients];
    CONNECTION_T *conns[n_clients];
    std::atomic<bool> in_service[n_clients];
    for (int i = 0; i < n_clients; i++) {
        conns[i] = conn_make(&peers[i], 100 + i);
        in_service[i] = false;
    }
    std::atomic<int> served{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> seated_now{0};
    std::atomic<int> seated_most{0};

    auto serve = [&](CONNECTION_T *conn) {
        bool from_set = false; /* the first client is the thread's own */
        while (conn != nullptr) {
            int i = static_cast<int>(conn->client_id) - 100;
            if (in_service[i].exchange(true))
                overlaps++;
            if (from_set) {
                int now = ++seated_now;
                int most = seated_most.load();
                while (now > most && !seated_most.compare_exchange_weak(most, now)) {
                }
            }
            char line[64] = "";
            int64_t got = conn->client->GetLine(line, sizeof(line), 5);
            if (got <= 0) {
                in_service[i] = false;
                if (from_set)
                    seated_now--;
                net_close(conn);
                conn = set.Next(nullptr, 0);
                from_set = true;
                continue;
            }
            conn->client->Write(line, static_cast<int64_t>(strlen(line)));
            conn->client->Flush();
            served++;
            in_service[i] = false;
            if (from_set)
                seated_now--;
            conn = set.Next(conn, in_ms(30000));
            from_set = true;
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < n_clients; i++)
        workers.emplace_back(serve, conns[i]);

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n_clients; i++) {
        clients.emplace_back([&, i] {
            for (int r = 0; r < n_requests; r++) {
                std::string request = std::to_string(i) + ":" + std::to_string(r) + "\n";
                if (!test_peer::write_all(peers[i], request) ||
                    test_peer::read_exact(peers[i], request.size()) != request) {
                    wrong++;
                    return;
                }
            }
        });
    }
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load(), n_clients * n_requests);
    EXPECT_EQ(overlaps.load(), 0) << "a client was served by two threads at once";
    EXPECT_EQ(seated_most.load(), 1) << "more threads served clients from the set than seats";

    /* The clients leave: every record is closed and every thread let go. */
    for (int peer : peers)
        shutdown(peer, SHUT_WR);
    auto all_joined = std::async(std::launch::async, [&] {
        for (std::thread &worker : workers)
            worker.join();
    });
    ASSERT_EQ(all_joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(pool.size(), 0u);
    for (int peer : peers)
        close(peer);
}

/* A seated thread that has just answered takes a client that spoke already
 * without waiting, and gets none at once when none has; a thread without a
 * seat gets none even when one has. Park() lists a client without a wait. */
TEST_F(QuickSetTest, ASeatedThreadTakesAClientThatSpokeWithoutWaiting)
{
    QuickSet set(1, 60000, 600000);
    int peer_own, peer_next;
    CONNECTION_T *own = conn_make(&peer_own, 21);
    CONNECTION_T *next = conn_make(&peer_next, 22);
    set.Park(next, in_ms(60000));
    EXPECT_EQ(set.size(), 1u);
    test_peer::write_all(peer_next, "next\n");
    EXPECT_EQ(set.TakeReady(), nullptr) << "taken by a thread without a seat";

    auto seated = std::async(std::launch::async, [&] {
        std::vector<CONNECTION_T *> got;
        got.push_back(set.Next(own, in_ms(60000))); /* sits, takes <next> */
        got.push_back(set.TakeReady());            /* <own> has not spoken */
        test_peer::write_all(peer_own, "own\n");
        for (int tries = 0; tries < 500 && got.size() < 3; tries++) {
            CONNECTION_T *ready = set.TakeReady();
            if (ready != nullptr)
                got.push_back(ready);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    });
    ASSERT_EQ(seated.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<CONNECTION_T *> got = seated.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], next);
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], own);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(own->client->Buffered(), 4u) << "the request is read ahead";
    net_close(own);
    net_close(next);
    close(peer_own);
    close(peer_next);
}

/* A seated thread that took a second client (TakeReady()) leaves the first
 * one's answer waiting: a thread waiting in the set stays for that client
 * as for one here, since it comes back (and takes it when it speaks), and
 * is let go when that client is closed instead. */
TEST_F(QuickSetTest, AThreadStaysForAClientWhoseAnswerWaits)
{
    for (bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "parked again" : "closed instead");
        QuickSet set(1, 50, 600000);
        int peer_a, peer_b;
        CONNECTION_T *a = conn_make(&peer_a, 31);
        CONNECTION_T *b = conn_make(&peer_b, 32);
        set.Park(a, in_ms(60000));
        set.Park(b, in_ms(60000));
        test_peer::write_all(peer_a, "a\n");
        test_peer::write_all(peer_b, "b\n");

        std::promise<CONNECTION_T *> held; /* the first client, its answer waiting */
        std::promise<void> go;
        auto seated = std::async(std::launch::async, [&] {
            CONNECTION_T *first = set.Next(nullptr, 0);
            CONNECTION_T *second = set.TakeReady();
            held.set_value(second != nullptr ? first : nullptr);
            if (second != nullptr) {
                go.get_future().wait();
                if (comes_back)
                    set.Park(first, in_ms(60000), true);
                else
                    set.HeldGone();
            }
            set.LeaveSeat();
            return std::make_pair(first, second);
        });
        CONNECTION_T *first = held.get_future().get();
        if (first == nullptr) {
            std::pair<CONNECTION_T *, CONNECTION_T *> taken = seated.get();
            net_close(taken.first);
            close(peer_a);
            close(peer_b);
            FAIL() << "the second client was not taken";
        }
        auto waiter = std::async(std::launch::async, [&] { return set.Next(nullptr, 0); });
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "let go while a client's answer waits";
        go.set_value();
        std::pair<CONNECTION_T *, CONNECTION_T *> taken = seated.get();
        if (comes_back)
            test_peer::write_all(first == a ? peer_a : peer_b, "again\n");
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), comes_back ? first : nullptr);
        EXPECT_EQ(set.size(), 0u);
        net_close(taken.first);
        net_close(taken.second);
        close(peer_a);
        close(peer_b);
    }
}

/* One seat, three threads: one sleeps on the set, two apart, one of them
 * the watcher (it looks each lease). Each takes a client and gives its seat
 * up as for a peer wait: the watcher sits down, the third takes its part,
 * and the last seat is taken within leases, not at the end of an idle
 * spell (a minute here). */
TEST_F(QuickSetTest, ASeatLeftForAPeerWaitWaitsForNoIdleSpell)
{
    QuickSet set(1, 60000, 20);
    int peers[3];
    CONNECTION_T *conns[3];
    for (int i = 0; i < 3; i++) {
        conns[i] = conn_make(&peers[i], 41 + i);
        set.Park(conns[i], in_ms(60000));
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<CONNECTION_T *>> threads;
    for (int i = 0; i < 3; i++) {
        threads.push_back(std::async(std::launch::async, [&] {
            CONNECTION_T *got = set.Next(nullptr, 0);
            set.LeaveSeat(); /* as a thread that waits for a peer */
            released.wait();
            return got;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* all three in place */
    for (int i = 0; i < 3; i++) {
        auto asked = std::chrono::steady_clock::now();
        test_peer::write_all(peers[i], "go\n");
        EXPECT_TRUE(wait_until([&] { return set.size() == size_t(2 - i); }));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
            << "client " << i << " waited for an idle spell";
    }
    release.set_value();
    std::set<CONNECTION_T *> got;
    for (auto &thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(65)), std::future_status::ready);
        got.insert(thread.get());
    }
    EXPECT_EQ(got, std::set<CONNECTION_T *>(conns, conns + 3));
    for (int i = 0; i < 3; i++) {
        net_close(conns[i]);
        close(peers[i]);
    }
}

} // namespace
