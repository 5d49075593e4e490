/*
 * compat_test.cpp - the descriptor-exhaustion wrappers: the retry after the
 * pools were asked to free descriptors and the wait for them, the failure
 * lines, silence for other failures, and logging from the hook while the
 * system log is being opened.
 */
#include "compat.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "globals.h"
#include "log.h"
#include "test_util.h"

namespace
{

// Tests the compat wrappers that open files, directories and sockets when the descriptor table is
// full. A test lowers the soft RLIMIT_NOFILE so the next open fails with EMFILE, and installs a
// failure hook through compat_fd_failure_set(). The hook either frees the table (restoring the
// limit), leaves it full, or logs and then frees it. The tests then check the return value, errno,
// the number of hook calls, the wait, and the lines kept in the log buffer. saved_limit holds the
// limit from SetUp() so every path can put it back.
struct rlimit saved_limit;
int n_hook_calls = 0;

/* Lowers the soft descriptor limit to the lowest free descriptor, so the
 * next open fails with EMFILE. */
void
fd_table_fill()
{
    // open() returns the lowest free descriptor. After closing it, a limit equal to that number
    // means every descriptor the next open could get lies at or above the limit. For example,
    // probe 7 gives limit 7, so the next open would need 7 and fails with EMFILE.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit low = saved_limit;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
}

void
fd_table_restore()
{
    setrlimit(RLIMIT_NOFILE, &saved_limit);
}

void
hook_freeing()
{
    n_hook_calls++;
    // Freeing is done by restoring the limit, so the wrapper's retry after the hook succeeds.
    fd_table_restore();
}

void
hook_useless()
{
    // Leaves the table full, so the wrapper's retry meets EMFILE again.
    n_hook_calls++;
}

void
hook_logging()
{
    n_hook_calls++;
    // Logs from inside the hook while the table is still full, then frees it. The system-log test
    // uses this to hit putlog() from within putlog().
    putlog(LOG_ERROR | LOG_NETWORK, "failure opening file descriptor, attempting to free resources");
    fd_table_restore();
}

/* A listening loopback socket with one connection waiting to be accepted. */
struct PendingConnection {
    int listener = -1;
    int client = -1;
    PendingConnection()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // Binding port zero picks a free port, and getsockname() reads it back for connect(). On
        // any failure client stays -1, which the test asserts against.
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        client = socket(AF_INET, SOCK_STREAM, 0);
        // On loopback the connection completes in the backlog, so the test can accept it on its
        // own thread.
        if (connect(client, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
            close(client);
            client = -1;
        }
    }
    ~PendingConnection()
    {
        close(client);
        close(listener);
    }
};

class CompatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        dir_ = tmp_.path();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
        saved_log_.save("", 50);
        n_hook_calls = 0;
    }

    void TearDown() override
    {
        // The limit is restored first so later tests and the log restore get descriptors, and the
        // hook is removed so it cannot fire elsewhere.
        fd_table_restore();
        compat_fd_failure_set(nullptr);
        saved_log_.restore();
    }

    /* Starts a case: an empty log buffer, no hook call yet, <hook> installed
     * and the descriptor table full. */
    void exhaust_with(compat_fd_failure_fn hook)
    {
        // Each case counts log lines from empty. The table is filled last, so only the wrapper
        // call that follows meets the full table.
        logbuffer_clear(log_buffer);
        n_hook_calls = 0;
        compat_fd_failure_set(hook);
        fd_table_fill();
    }

    /* How many kept log lines contain <text>. */
    int logged(const std::string &text)
    {
        return test_util::log_buffer_count(log_buffer, text);
    }

    std::string dir_;

  private:
    test_util::TempDir tmp_;
    test_util::LogSettings saved_log_;
};

/* Each wrapper once: returns whether the call succeeded and releases what it got. */
struct WrapperCase {
    const char *name;
    std::function<bool(const std::string &dir)> call;
    // Holds the errno number, a colon and strerror() text built from EMFILE, and is matched as a
    // substring of the kept lines.
    std::string failure_line;     /* what a second exhaustion failure logs */
};

std::vector<WrapperCase>
wrapper_cases()
{
    const std::string emfile = std::to_string(EMFILE) + ":" + strerror(EMFILE);
    return {
        {"s_open",
         [](const std::string &dir) {
             int fd = s_open((dir + "/a").c_str(), O_RDWR | O_CREAT, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         "s_open: [system: open:" + emfile + "] failed to open file "},
        {"s_open64",
         [](const std::string &dir) {
             int fd = s_open64((dir + "/b").c_str(), O_RDWR | O_CREAT, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         "[system: open64:" + emfile + "], in s_open64, failed to open file "},
        {"s_fopen",
         [](const std::string &dir) {
             FILE *file = s_fopen((dir + "/c").c_str(), "w");
             return file != nullptr && fclose(file) == 0;
         },
         "[system: fopen:" + emfile + "], in s_fopen, unable to open file"},
        {"s_opendir",
         [](const std::string &dir) {
             DIR *d = s_opendir(dir.c_str());
             return d != nullptr && closedir(d) == 0;
         },
         "[system: opendir:" + emfile + "], in s_opendir, unable to open directory"},
        {"s_socket",
         [](const std::string &) {
             int fd = s_socket(AF_INET, SOCK_STREAM, 0);
             return fd >= 0 && close(fd) == 0;
         },
         "s_socket: [system: socket:" + emfile + "] unable to create socket"},
    };
}

TEST_F(CompatTest, ExhaustionRetriesOnceAfterFreeing)
{
    for (const WrapperCase &c : wrapper_cases()) {
        SCOPED_TRACE(c.name);
        exhaust_with(hook_freeing);
        EXPECT_TRUE(c.call(dir_));
        EXPECT_EQ(n_hook_calls, 1);
        // With the table freed by the hook, the retry succeeds: one hook call and no failure line.
        EXPECT_EQ(logged(c.failure_line), 0);
    }
}

TEST_F(CompatTest, ATableThatStaysFullIsLoggedAndReturnedAfterTheWait)
{
    for (const WrapperCase &c : wrapper_cases()) {
        SCOPED_TRACE(c.name);
        exhaust_with(hook_useless);
        errno = 0;
        auto start = std::chrono::steady_clock::now();
        bool ok = c.call(dir_);
        // errno is saved before fd_table_restore(), which could change it.
        int err = errno;
        auto waited = std::chrono::steady_clock::now() - start;
        fd_table_restore();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, EMFILE);
        EXPECT_EQ(n_hook_calls, 1);
        EXPECT_EQ(logged(c.failure_line), 1);
        // Exactly one line carries the error prefix: the wrapper's failure line and nothing else.
        EXPECT_EQ(logged("error: "), 1);
        // A retry that still fails waits at least COMPAT_FD_WAIT_MS before giving up. The upper
        // bound allows two seconds of slack.
        EXPECT_GE(waited, std::chrono::milliseconds(COMPAT_FD_WAIT_MS));
        EXPECT_LT(waited, std::chrono::milliseconds(COMPAT_FD_WAIT_MS + 2000));
        EXPECT_FALSE(compat_fd_wanted());
    }
}

/* The flush hands pooled clients to threads that close them a moment later:
 * the call takes a descriptor freed while it waits, and meanwhile says that it
 * wants one (the accept loop then takes no new client). */
TEST_F(CompatTest, ADescriptorFreedWhileTheCallWaitsIsTaken)
{
    for (const WrapperCase &c : wrapper_cases()) {
        SCOPED_TRACE(c.name);
        exhaust_with(hook_useless);
        std::atomic<bool> wanted_meanwhile{false};
        std::thread freer([&] {
            // Frees the table a fifth of the way through the wait, and first checks that the
            // waiting call has raised compat_fd_wanted().
            std::this_thread::sleep_for(std::chrono::milliseconds(COMPAT_FD_WAIT_MS / 5));
            wanted_meanwhile = compat_fd_wanted();
            fd_table_restore();
        });
        bool ok = c.call(dir_);
        freer.join();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(wanted_meanwhile);
        // The flag drops once the call has its descriptor.
        EXPECT_FALSE(compat_fd_wanted());
        EXPECT_EQ(n_hook_calls, 1);
        EXPECT_EQ(logged(c.failure_line), 0);
    }
}

TEST_F(CompatTest, OtherFailuresAreSilent)
{
    std::string missing = dir_ + "/missing/x";
    struct SilentCase {
        const char *name;
        std::function<bool()> call;
        int want_errno;
    };
    const SilentCase cases[] = {
        {"s_open", [&] { return s_open(missing.c_str(), O_RDONLY) >= 0; }, ENOENT},
        {"s_open64", [&] { return s_open64(missing.c_str(), O_RDONLY) >= 0; }, ENOENT},
        {"s_fopen", [&] { return s_fopen(missing.c_str(), "r") != nullptr; }, ENOENT},
        {"s_opendir", [&] { return s_opendir(missing.c_str()) != nullptr; }, ENOENT},
        {"s_socket", [] { return s_socket(-1, SOCK_STREAM, 0) >= 0; }, EAFNOSUPPORT},
        {"s_accept on a file", [] { return s_accept(0, nullptr, nullptr) >= 0; }, ENOTSOCK},
    };
    compat_fd_failure_set(hook_freeing);
    int not_a_socket = open("/dev/null", O_RDONLY);
    ASSERT_GE(not_a_socket, 0);
    for (const SilentCase &c : cases) {
        SCOPED_TRACE(c.name);
        int saved_stdin = -1;
        if (std::string(c.name) == "s_accept on a file") {
            saved_stdin = dup(0);
            // stdin is saved with dup() and put back after the call, so later cases and tests keep
            // the original descriptor 0.
            dup2(not_a_socket, 0);
        }
        errno = 0;
        EXPECT_FALSE(c.call());
        EXPECT_EQ(errno, c.want_errno);
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        }
    }
    close(not_a_socket);
    // No case is an exhaustion failure, so the installed hook never runs and no wrapper writes a
    // system error line.
    EXPECT_EQ(n_hook_calls, 0);
    EXPECT_EQ(logged("[system: "), 0);
}

TEST_F(CompatTest, AcceptLogsEveryFailureButNotSockAndExhaustionOnceASecond)
{
    const std::string emfile = std::to_string(EMFILE) + ":" + strerror(EMFILE);
    const std::string line = "[system: accept:" + emfile + "], in s_accept, unable to connect";

    /* In order: each case after a pause starts a new second of reports,
     * which then holds back every further exhaustion line. */
    struct AcceptCase {
        const char *what;
        bool is_after_pause;
        compat_fd_failure_fn hook;
        bool accepted;
        int n_lines;         /* logged exhaustion lines */
        const char *note;    /* what the logged line ends with; NULL: not checked */
    };
    // The cases run in order and share the once-a-second report state. Case two logs its first
    // failure and holds back its retry (one held). Case three comes without a pause and holds back
    // both its failure and its retry (two more). Case four's line therefore reports 3 more since
    // the last report.
    const AcceptCase cases[] = {
        {"freed: logged once, then accepted", true, hook_freeing, true, 1, nullptr},
        {"still full: the retry is held back", true, hook_useless, false, 1, "on a socket"},
        {"full again at once: held back", false, hook_useless, false, 0, nullptr},
        {"a second later: says how many it stands for", true, hook_useless, false, 1,
         "on a socket (3 more since the last report)"},
    };
    for (const AcceptCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Sleeping past one second starts a new reporting second.
        if (c.is_after_pause)
            usleep(1100 * 1000);
        PendingConnection pending;
        ASSERT_GE(pending.client, 0);
        struct sockaddr_in peer = {};
        socklen_t len = sizeof(peer);
        exhaust_with(c.hook);
        int fd = s_accept(pending.listener, reinterpret_cast<sockaddr *>(&peer), &len);
        fd_table_restore();
        EXPECT_EQ(fd >= 0, c.accepted);
        if (fd >= 0) {
            EXPECT_EQ(peer.sin_family, AF_INET);
            close(fd);
        }
        EXPECT_EQ(n_hook_calls, 1);
        EXPECT_EQ(logged(line), c.n_lines);
        if (c.note != nullptr) {
            int n_ending = 0;
            for (const std::string &text : test_util::log_buffer_lines(log_buffer))
                n_ending += text.find(line) != std::string::npos && text.size() >= strlen(c.note) &&
                            text.compare(text.size() - strlen(c.note), std::string::npos, c.note) == 0;
            EXPECT_EQ(n_ending, 1);
        }
    }

    /* A socket that does not listen fails for another reason: logged, no retry. */
    logbuffer_clear(log_buffer);
    n_hook_calls = 0;
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    // accept() on a socket that never listened fails with EINVAL. That failure is logged once and
    // does not call the hook.
    EXPECT_LT(s_accept(idle, nullptr, nullptr), 0);
    close(idle);
    EXPECT_EQ(n_hook_calls, 0);
    EXPECT_EQ(logged(std::string("[system: accept:") + std::to_string(EINVAL) + ":"), 1);
}

TEST_F(CompatTest, HookMayLogWhileTheSystemLogIsBeingOpened)
{
    std::string path = dir_ + "/system.log";
    // Points the system log at a file in the temporary directory, so the line written below can be
    // read back.
    s_strncpy(settings.paths.system_log, path.c_str(), sizeof(settings.paths.system_log));
    compat_fd_failure_set(hook_logging);
    fd_table_fill();
    // Opening the system log meets the full table, and the hook runs and logs while that open is
    // still under way. The hook then frees the table so the retry can open the file.
    putlog(0, "written after the retry");            /* must neither hang nor be lost */
    fd_table_restore();

    EXPECT_EQ(n_hook_calls, 1);
    // The level-zero message reaches the file with the advice prefix, and the hook's own line is
    // kept once in the buffer.
    EXPECT_NE(test_util::read_file(path).find("advice: written after the retry\n"),
              std::string::npos);
    EXPECT_EQ(logged("attempting to free resources"), 1);
}

} // namespace
