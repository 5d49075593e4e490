/*
 * serverpool_test.cpp - the upstream connection pool: keys and exact
 * credentials, private sockets, expiry with a given time, the size limit and
 * its warning, dead sockets, flushing, and that no password reaches the log.
 */
#include "serverpool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "globals.h"
#include "log.h"
#include "network.h"
#include "socket.h"
#include "test_util.h"

namespace
{

using test_util::read_file;

// Limits that every pool in these tests reads through test_limits_get, so assigning a new value
// here reaches pools that already exist. The first number is the pool size. The second is the idle
// time-out in seconds: with 30, a socket aged exactly 30 s expires and one aged 29 s is kept.
ServerPoolLimits test_limits = {16, 30};

// Passed to each ServerPool as a function rather than as a value. The pool therefore sees the
// current test_limits, not the ones it was built with, as LoweredPoolSizeIsEnforcedByTheNextTrim
// relies on.
ServerPoolLimits
test_limits_get()
{
    return test_limits;
}

// The six arguments of Add and Find, in call order. The tables write -1 for a common owner and a
// positive number for a private owner.
struct Key {
    const char *scheme;
    const char *host;
    int port;
    const char *user;
    const char *password;
    int owner;
};

// Host and password are mixed case, so the match table can tell case-blind fields from exact ones.
const Key ALICE = {"http", "Example.org", 80, "alice", "Secret", SERVERPOOL_COMMON};

/* Counts the occurrences of <word> in <text>. */
int
count_of(const std::string &text, const std::string &word)
{
    // The search restarts one byte past each hit, so overlapping occurrences count: "aa" is found
    // twice in "aaa".
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

/* A pool with its limits under the test's control, the system log (debug
 * lines included) in a temporary file, and connected socket pairs whose far
 * ends show whether the pool closed the near ones. */
class ServerPoolTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before it runs, so no test writes a log into a
        // directory that does not exist.
        ASSERT_TRUE(tmp_.make());
        // The log settings are saved here and put back in TearDown, so log redirection never leaks
        // into the next test.
        settings_.save(tmp_.file("system.log"));
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
        // test_limits is a global that tests change, so each test starts again from 16 sockets and
        // 30 s.
        test_limits = {16, 30};
    }
    void TearDown() override
    {
        // Only the far ends belong to the fixture. The near ends belong to their Socket, which is
        // closed by the pool or deleted by the test.
        for (int peer : peers_)
            close(peer);
        settings_.restore();
    }

    /* A Socket for the pool; its far end is peer(i), i counting from 0. */
    Socket *connected()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Far ends are stored in call order, so the i-th call to connected() is peer(i), which the
        // "peer n" notes in the tests rely on.
        peers_.push_back(fds[1]);
        return new Socket(fds[0]);
    }
    int peer(size_t i) const
    {
        // at() throws on an index that was never handed out instead of reading past the vector.
        return peers_.at(i);
    }

    /* Whether the near end of peer(i) has been closed. */
    bool is_closed(size_t i) const
    {
        char byte;
        // MSG_PEEK leaves any bytes in place, and MSG_DONTWAIT makes an open but silent socket
        // return -1 at once instead of blocking. Only 0, an orderly end of stream, counts as
        // closed.
        ssize_t n = recv(peer(i), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0;
    }

    static int add(ServerPool &pool, Socket *sock, const Key &key)
    {
        return pool.Add(sock, key.scheme, key.host, key.port, key.user, key.password, key.owner);
    }
    static Socket *find(ServerPool &pool, const Key &key)
    {
        return pool.Find(key.scheme, key.host, key.port, key.user, key.password, key.owner);
    }

    // The whole file is read on each call, so counts taken from it cover everything logged so far
    // in the test.
    std::string system_log() const
    {
        return read_file(tmp_.file("system.log"));
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
    std::vector<int> peers_;
};

/*------------------------------------------------------------ keys ---*/

struct MatchCase {
    const char *what;
    Key pooled;
    Key asked;
    bool is_found;
};

// Together the cases show that scheme and host are compared without regard to case. User name,
// password and owner must match exactly. A missing credential and an empty one are treated alike,
// but only when both sides lack it.
const MatchCase match_cases[] = {
    {"the same key", ALICE, ALICE, true},
    {"scheme and host ignore case",
     ALICE,
     {"HTTP", "EXAMPLE.ORG", 80, "alice", "Secret", -1},
     true},
    {"user name differing in case",
     ALICE,
     {"http", "Example.org", 80, "Alice", "Secret", -1},
     false},
    {"user name with a trailing blank",
     ALICE,
     {"http", "Example.org", 80, "alice ", "Secret", -1},
     false},
    {"password differing in case",
     ALICE,
     {"http", "Example.org", 80, "alice", "secret", -1},
     false},
    {"another password", ALICE, {"http", "Example.org", 80, "alice", "Secret2", -1}, false},
    {"no password asked", ALICE, {"http", "Example.org", 80, "alice", nullptr, -1}, false},
    {"no credentials asked", ALICE, {"http", "Example.org", 80, nullptr, nullptr, -1}, false},
    {"another port", ALICE, {"http", "Example.org", 8080, "alice", "Secret", -1}, false},
    {"another scheme", ALICE, {"https", "Example.org", 80, "alice", "Secret", -1}, false},
    {"another host", ALICE, {"http", "example.net", 80, "alice", "Secret", -1}, false},
    {"a private owner asking for a common socket",
     ALICE,
     {"http", "Example.org", 80, "alice", "Secret", 7},
     false},
    {"none asked of none pooled, NULL and empty alike",
     {"ftp", "h", 21, nullptr, nullptr, -1},
     {"ftp", "h", 21, "", "", -1},
     true},
    {"a user name asked of a socket without one",
     {"ftp", "h", 21, nullptr, nullptr, -1},
     {"ftp", "h", 21, "alice", nullptr, -1},
     false},
    {"a password alone asked of a socket without one",
     {"ftp", "h", 21, nullptr, nullptr, -1},
     {"ftp", "h", 21, nullptr, "Secret", -1},
     false},
    {"user name without password, both sides",
     {"ftp", "h", 21, "bob", nullptr, -1},
     {"ftp", "h", 21, "bob", "", -1},
     true},
    {"a password asked of a socket without one",
     {"ftp", "h", 21, "bob", nullptr, -1},
     {"ftp", "h", 21, "bob", "pw", -1},
     false},
    {"private to the asking owner",
     {"http", "h", 80, nullptr, nullptr, 7},
     {"http", "h", 80, nullptr, nullptr, 7},
     true},
    {"private to another owner",
     {"http", "h", 80, nullptr, nullptr, 7},
     {"http", "h", 80, nullptr, nullptr, 8},
     false},
    {"private, asked as common",
     {"http", "h", 80, nullptr, nullptr, 7},
     {"http", "h", 80, nullptr, nullptr, -1},
     false},
};

TEST_F(ServerPoolTest, FindMatchesTheWholeKeyAndCredentialsExactly)
{
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.what);
        // A fresh pool for each case, so Hits, Misses and Size start from zero.
        ServerPool pool(test_limits_get);
        Socket *sock = connected();
        ASSERT_EQ(add(pool, sock, c.pooled), 1);
        Socket *found = find(pool, c.asked);
        EXPECT_EQ(found, c.is_found ? sock : nullptr);
        // A hit takes the socket out of the pool, and a miss leaves the pooled one where it was.
        EXPECT_EQ(pool.Size(), c.is_found ? 0 : 1);
        EXPECT_EQ(pool.Hits(), c.is_found ? 1u : 0u);
        EXPECT_EQ(pool.Misses(), c.is_found ? 0u : 1u);
        // On a hit the caller owns the socket. On a miss found is null and the delete does
        // nothing, and the pooled socket is closed when the pool goes out of scope.
        delete found;
    }
}

// Two sockets under one key come back in the order they were added, and a third Find has nothing
// left.
TEST_F(ServerPoolTest, FindTakesTheOldestMatchFirst)
{
    ServerPool pool(test_limits_get);
    Socket *first = connected();
    Socket *second = connected();
    ASSERT_EQ(add(pool, first, ALICE), 1);
    ASSERT_EQ(add(pool, second, ALICE), 1);
    Socket *a = find(pool, ALICE);
    Socket *b = find(pool, ALICE);
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, second);
    EXPECT_EQ(find(pool, ALICE), nullptr);
    delete a;
    delete b;
}

/*--------------------------------------------------------- privates ---*/

TEST_F(ServerPoolTest, PrivateSocketsBelongToTheirOwner)
{
    const Key common = {"http", "h", 80, nullptr, nullptr, SERVERPOOL_COMMON};
    const Key of7 = {"http", "h", 80, nullptr, nullptr, 7};
    const Key of8 = {"http", "h", 80, nullptr, nullptr, 8};
    ServerPool pool(test_limits_get);
    ASSERT_EQ(add(pool, connected(), common), 1); /* peer 0 */
    ASSERT_EQ(add(pool, connected(), of7), 1);    /* peer 1 */
    ASSERT_EQ(add(pool, connected(), of8), 1);    /* peer 2 */

    // Common sockets are never touched by CloseMyTunnel. The return value counts the sockets it
    // closed, so repeating it for owner 7 gives 0.
    EXPECT_EQ(pool.CloseMyTunnel(SERVERPOOL_COMMON), 0);
    EXPECT_EQ(pool.CloseMyTunnel(7), 1);
    EXPECT_TRUE(is_closed(1));
    EXPECT_EQ(pool.CloseMyTunnel(7), 0);
    // Size counts common and private sockets together: the common one and owner 8's.
    EXPECT_EQ(pool.Size(), 2);

    /* A new private socket replaces the owner's previous one. */
    ASSERT_EQ(add(pool, connected(), of8), 1); /* peer 3 */
    EXPECT_TRUE(is_closed(2));
    EXPECT_FALSE(is_closed(3));
    EXPECT_EQ(pool.PrivateSize(), 1);
    // Replacing owner 8's socket leaves the common socket open.
    EXPECT_FALSE(is_closed(0));
}

TEST_F(ServerPoolTest, ReleasedConnectionClosesItsPrivateSocket)
{
    const Key of8 = {"http", "h", 80, nullptr, nullptr, 8};
    ServerPool pool(test_limits_get);
    // connection_free reaches the pool only through this global and the close hook set on the next
    // line.
    serverpool_global = &pool;
    connection_private_close_set(serverpool_close_private);
    ASSERT_EQ(add(pool, connected(), of8), 1);
    ASSERT_EQ(add(pool, connected(), ALICE), 1);

    CONNECTION_T *conn = connection_new();
    conn->private_id = 8;
    // Freeing a connection whose private_id is 8 closes owner 8's pooled socket through the hook,
    // and leaves the common one.
    connection_free(conn);
    EXPECT_TRUE(is_closed(0));
    EXPECT_FALSE(is_closed(1));
    EXPECT_EQ(pool.Size(), 1);

    // Unhooked before the stack-local pool is destroyed, so no later connection_free can reach it.
    connection_private_close_set(nullptr);
    serverpool_global = nullptr;
}

/*----------------------------------------------------------- expiry ---*/

struct ExpiryCase {
    const char *what;
    time_t age_secs; /* since the sockets were added */
    bool force;
    bool is_common_kept;
};

// The time-out expires a socket whose age equals it exactly. force drops every common socket,
// whatever its age.
const ExpiryCase expiry_cases[] = {
    {"younger than the time-out", 29, false, true},
    {"exactly the time-out", 30, false, false},
    {"long past the time-out", 3600, false, false},
    {"forced, however young", 0, true, false},
};

TEST_F(ServerPoolTest, CleaningExpiresCommonSocketsOnly)
{
    const Key of7 = {"http", "h", 80, nullptr, nullptr, 7};
    for (const ExpiryCase &c : expiry_cases) {
        SCOPED_TRACE(c.what);
        // Each round restarts peer numbering, so peer(0) and peer(1) are this round's sockets. The
        // previous round's far ends were closed at its end.
        peers_.clear();
        ServerPool pool(test_limits_get);
        time_t before = time(nullptr);
        ASSERT_EQ(add(pool, connected(), ALICE), 1);
        ASSERT_EQ(add(pool, connected(), of7), 1);
        time_t after = time(nullptr);
        /* Measure the age from the moment least favourable to the outcome
         * expected, so a second ticking over cannot pass a wrong result. */
        time_t now = (c.is_common_kept ? before : after) + c.age_secs;

        // CleanAt returns the number of sockets it removed. The private socket stays in every
        // case, because age never expires it here.
        EXPECT_EQ(pool.CleanAt(c.force, now), c.is_common_kept ? 0 : 1);
        EXPECT_EQ(is_closed(0), !c.is_common_kept);
        EXPECT_FALSE(is_closed(1));
        EXPECT_EQ(pool.Size(), c.is_common_kept ? 2 : 1);
        EXPECT_EQ(pool.PrivateSize(), 1);
        close(peer(0));
        close(peer(1));
    }
    // Cleared because the final round's far ends are already closed, and TearDown would otherwise
    // close them again.
    peers_.clear();
}

/*------------------------------------------------------------- size ---*/

TEST_F(ServerPoolTest, FullPoolDropsItsOldestAndWarnsOncePerLength)
{
    // The warning names the size limit and the key, with the password shown as "*".
    const std::string warning = "Connection Pool: size:2 is inadequate, users accessing "
                                "http://alice:*@Example.org:80 could report problems, consider "
                                "increasing this, else reduce Connection Pool Timeout";
    test_limits = {2, 30};
    ServerPool pool(test_limits_get);
    // The third Add still returns 1: the pool makes room by closing its oldest socket (peer 0) and
    // keeps the new one.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(pool, connected(), ALICE), 1);
    EXPECT_EQ(pool.Size(), 2);
    EXPECT_TRUE(is_closed(0));
    EXPECT_FALSE(is_closed(1));
    EXPECT_EQ(count_of(system_log(), warning), 1);

    // The pool stays at 2 sockets, so the warning already given for that length is not repeated,
    // though peer 1 is dropped.
    ASSERT_EQ(add(pool, connected(), ALICE), 1); /* the same length: no new warning */
    EXPECT_TRUE(is_closed(1));
    EXPECT_EQ(count_of(system_log(), warning), 1);

    // Nothing has reached the 30 s time-out, so the pass removes 0 sockets. It does reset the
    // warning, so the next overflow logs it again.
    EXPECT_EQ(pool.Clean(false), 0); /* a trimming pass forgets the warning */
    ASSERT_EQ(add(pool, connected(), ALICE), 1);
    EXPECT_EQ(count_of(system_log(), warning), 2);
    EXPECT_EQ(pool.Size(), 2);
}

TEST_F(ServerPoolTest, PoolSizeZeroKeepsNothing)
{
    test_limits = {0, 30};
    ServerPool pool(test_limits_get);
    // With a limit of 0, Add refuses and returns 0. It still closes the socket it was handed, so
    // the caller must not use it afterwards.
    EXPECT_EQ(add(pool, connected(), ALICE), 0);
    EXPECT_EQ(pool.Size(), 0);
    EXPECT_TRUE(is_closed(0));
}

TEST_F(ServerPoolTest, LoweredPoolSizeIsEnforcedByTheNextTrim)
{
    ServerPool pool(test_limits_get);
    const Key hosts[] = {{"http", "h1", 80, nullptr, nullptr, -1},
                         {"http", "h2", 80, nullptr, nullptr, -1},
                         {"http", "h3", 80, nullptr, nullptr, -1}};
    for (const Key &key : hosts)
        ASSERT_EQ(add(pool, connected(), key), 1);
    // The limit drops after the three Adds. Nothing shrinks until Clean runs, and Clean then
    // closes the oldest, h1, and returns 1.
    test_limits = {2, 30};
    EXPECT_EQ(pool.Clean(false), 1);
    EXPECT_TRUE(is_closed(0));
    EXPECT_FALSE(is_closed(1));
    EXPECT_FALSE(is_closed(2));
    EXPECT_EQ(pool.Size(), 2);
}

/*----------------------------------------------------- dead sockets ---*/

typedef void (*PeerAction)(Socket *sock, int peer);

// One socket's story: before_add works on the Socket or its peer, and is_pooled is Add's expected
// answer. after_add sees only the peer, and is_found says whether Find hands the socket out.
struct DeadCase {
    const char *what;
    PeerAction before_add; /* or NULL */
    bool is_pooled;
    PeerAction after_add; /* or NULL */
    bool is_found;
};

void
peer_closes(Socket *, int peer)
{
    // The near end then reads end of stream, which is what a server closing an idle keep-alive
    // connection looks like.
    shutdown(peer, SHUT_RDWR);
}

void
peer_writes(Socket *, int peer)
{
    // The string is exactly 17 bytes, so the write must be whole.
    ASSERT_EQ(write(peer, "HTTP/1.1 200 OK\r\n", 17), 17);
}

void
flagged_closed(Socket *sock, int)
{
    sock->closed = 1;
}

void
bytes_left_unread(Socket *sock, int)
{
    // Puts bytes back into the Socket's own buffer, as if a response were still unread.
    ASSERT_GE(sock->PushFront("junk", 4), 0);
}

const DeadCase dead_cases[] = {
    {"a healthy socket", nullptr, true, nullptr, true},
    /* Taken in: the pool looks at a connection's state when it hands it
     * out (one look per use), and drops it there. */
    {"peer closed before it was pooled", peer_closes, true, nullptr, false},
    {"marked closed", flagged_closed, false, nullptr, false},
    {"response bytes left unread", bytes_left_unread, false, nullptr, false},
    {"peer closed while pooled", nullptr, true, peer_closes, false},
    {"peer wrote into the idle connection", nullptr, true, peer_writes, false},
};

TEST_F(ServerPoolTest, DeadSocketsAreNeverHandedOut)
{
    for (const DeadCase &c : dead_cases) {
        SCOPED_TRACE(c.what);
        ServerPool pool(test_limits_get);
        Socket *sock = connected();
        // The far end of the socket just made is always the last one stored.
        int far = peer(peers_.size() - 1);
        if (c.before_add != nullptr)
            c.before_add(sock, far);
        EXPECT_EQ(add(pool, sock, ALICE), c.is_pooled ? 1 : 0);
        if (c.after_add != nullptr)
            c.after_add(nullptr, far);
        Socket *found = find(pool, ALICE);
        EXPECT_EQ(found != nullptr, c.is_found);
        // Size ends at 0 in every case: the socket was handed out, dropped as dead, or never taken
        // in.
        EXPECT_EQ(pool.Size(), 0);
        delete found;
    }
}

TEST_F(ServerPoolTest, FindSkipsADeadSocketForALiveOne)
{
    ServerPool pool(test_limits_get);
    ASSERT_EQ(add(pool, connected(), ALICE), 1);
    Socket *live = connected();
    ASSERT_EQ(add(pool, live, ALICE), 1);
    // The older socket dies. Find must drop it and go on to the live one, which leaves nothing
    // pooled.
    shutdown(peer(0), SHUT_RDWR);
    Socket *found = find(pool, ALICE);
    EXPECT_EQ(found, live);
    EXPECT_EQ(pool.Size(), 0);
    delete found;
}

TEST_F(ServerPoolTest, CleaningDropsDeadSocketsPrivateOnesToo)
{
    ServerPool pool(test_limits_get);
    ASSERT_EQ(add(pool, connected(), {"http", "h", 80, nullptr, nullptr, 7}), 1);
    ASSERT_EQ(add(pool, connected(), {"http", "h", 80, nullptr, nullptr, 8}), 1);
    shutdown(peer(0), SHUT_RDWR);
    // Privates do not expire by age, but a dead private socket is removed all the same. The 1 is
    // owner 7's socket, and owner 8's remains.
    EXPECT_EQ(pool.CleanAt(false, time(nullptr)), 1);
    EXPECT_EQ(pool.Size(), 1);
    EXPECT_EQ(pool.PrivateSize(), 1);
}

/*------------------------------------------------------------ flush ---*/

TEST_F(ServerPoolTest, FlushEmptiesTheCommonPartThroughTheFailureRoutine)
{
    ServerPool pool(test_limits_get);
    serverpool_global = &pool;
    // server_pool_failure reaches the pool through this hook and the global set above.
    net_server_pool_clean_set(serverpool_flush);
    ASSERT_EQ(add(pool, connected(), ALICE), 1);
    ASSERT_EQ(add(pool, connected(), {"https", "b", 443, nullptr, nullptr, -1}), 1);
    ASSERT_EQ(add(pool, connected(), {"http", "h", 80, nullptr, nullptr, 7}), 1);

    server_pool_failure();
    EXPECT_TRUE(is_closed(0));
    EXPECT_TRUE(is_closed(1));
    // The flush leaves private sockets alone; only the two common ones close.
    EXPECT_FALSE(is_closed(2));
    EXPECT_EQ(pool.Size(), 1);

    net_server_pool_clean_set(nullptr);
    serverpool_global = nullptr;
    // With no global pool, the flush returns without doing anything.
    serverpool_flush(); /* without a pool: nothing to do, no crash */
}

TEST_F(ServerPoolTest, DestroyingThePoolClosesEverySocket)
{
    // Built on the heap so it can be destroyed while the far ends are still open to inspect.
    ServerPool *pool = new ServerPool(test_limits_get);
    ASSERT_EQ(add(*pool, connected(), ALICE), 1);
    ASSERT_EQ(add(*pool, connected(), {"http", "h", 80, nullptr, nullptr, 7}), 1);
    delete pool;
    EXPECT_TRUE(is_closed(0));
    EXPECT_TRUE(is_closed(1));
}

/*------------------------------------------------------ credentials ---*/

TEST_F(ServerPoolTest, NoLogLineShowsThePassword)
{
    // A limit of 1 makes the second Add overflow, so the size warning is logged once.
    test_limits = {1, 30};
    ServerPool pool(test_limits_get);
    ASSERT_EQ(add(pool, connected(), ALICE), 1);
    ASSERT_EQ(add(pool, connected(), ALICE), 1); /* the inadequate-size warning */
    delete find(pool, ALICE);                    /* a hit */
    // The only pooled socket was taken by the hit, so this Find misses.
    EXPECT_EQ(find(pool, ALICE), nullptr);       /* a miss */
    ASSERT_EQ(add(pool, connected(), ALICE), 1);
    shutdown(peer(2), SHUT_RDWR);
    // The dead socket is dropped and Find then misses. That is the second miss line counted below.
    EXPECT_EQ(find(pool, ALICE), nullptr); /* a dead socket dropped */
    // A forced pass gives the cleaning path its chance to log too.
    pool.Clean(true);

    std::string log = system_log();
    // Whatever path wrote a line, the password itself never appears; keys are always logged with
    // "*".
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Connection Pool: hit[common]: http://alice:*@Example.org:80"), 1);
    EXPECT_EQ(count_of(log, "Connection Pool: miss[common]: http://alice:*@Example.org:80"), 2);
    EXPECT_EQ(count_of(log, "users accessing http://alice:*@Example.org:80"), 1);
}

/*------------------------------------------------------ concurrency ---*/

TEST_F(ServerPoolTest, ThreadsShareThePool)
{
    static const int N_THREADS = 4;
    static const int N_ROUNDS = 100;
    test_limits = {8, 30};
    ServerPool pool(test_limits_get);
    std::atomic<bool> is_done{false};
    // Runs CleanAt without pause while the workers Add and Find, so all three paths contend for
    // the pool.
    std::thread cleaner([&] {
        while (!is_done.load())
            pool.CleanAt(false, time(nullptr));
    });
    std::vector<std::thread> workers;
    std::atomic<int> n_found{0};
    for (int t = 0; t < N_THREADS; t++) {
        workers.emplace_back([&, t] {
            // Two threads share each key, so one may take a socket the other added, or find none.
            const Key key = {"http", t % 2 == 0 ? "even" : "odd", 80, nullptr, nullptr, -1};
            for (int i = 0; i < N_ROUNDS; i++) {
                int fds[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                    return;
                pool.Add(new Socket(fds[0]), key.scheme, key.host, key.port, key.user, key.password,
                         key.owner);
                Socket *found =
                    pool.Find(key.scheme, key.host, key.port, key.user, key.password, key.owner);
                if (found != nullptr)
                    n_found++;
                delete found;
                // After Find the far end is closed, so any socket left in the pool is dead and the
                // cleaner or a later Find drops it.
                close(fds[1]);
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    is_done = true;
    cleaner.join();
    // Every Find counts exactly once as a hit or a miss, even under contention.
    EXPECT_EQ(pool.Hits() + pool.Misses(), static_cast<uint64_t>(N_THREADS * N_ROUNDS));
    EXPECT_EQ(pool.Hits(), static_cast<uint64_t>(n_found.load()));
    // The size limit of 8 holds however the threads interleave.
    EXPECT_LE(pool.Size(), 8);
}

} // namespace
