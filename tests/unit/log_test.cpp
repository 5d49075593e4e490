/*
 * log_test.cpp - the system log: line format and filters, the log buffer,
 * rotation by size and on failure, time-stamped names and compression.
 */
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "globals.h"
#include "test_util.h"

namespace
{

using test_util::file_exists;
using test_util::log_buffer_lines;
using test_util::read_file;

// Reads a whole gzip file through zlib; returns "<unreadable>" when it cannot be opened and
// "<broken>" when a read fails or gzclose reports an error, so a comparison with the expected text
// fails with a visible marker.
std::string
read_gzip(const std::string &path)
{
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr)
        return "<unreadable>";
    std::string text;
    char piece[1024];
    int n;
    while ((n = gzread(in, piece, sizeof(piece))) > 0)
        text.append(piece, static_cast<size_t>(n));
    int rc = gzclose(in);
    return n < 0 || rc != Z_OK ? "<broken>" : text;
}

// Names are sorted so tests can compare a directory's listing whatever order the iterator yields.
std::vector<std::string>
list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Rotated names begin with a 14-digit stamp, so the sort also puts rotations in time order.
    std::sort(names.begin(), names.end());
    return names;
}

/* A temp directory holding the system log, with the log settings saved and
 * restored around each test. */
class LogTest : public ::testing::Test
{
  protected:
    // Each test logs into its own temp directory; the rotation tests set their own size_limit, and
    // daemonize 1 keeps lines off the console, as the console cases show.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        dir_ = tmp_.path();
        path_ = tmp_.file("system.log");
        saved_.save(path_, 100);
        settings.logs.level = 0x7FFFFFF;
        settings.logs.size_limit = 0;
        settings.logs.process_old = 2;
        settings.daemonize = 1;
        // The client id appears in every line of this thread as " [17] ", which line_cases and the
        // length arithmetic rely on.
        log_client_id_set(17);
    }

    void TearDown() override
    {
        logfile_close(&system_log);
        // zip_files is called until the queue is empty so that no file queued by one test is
        // compressed in the next test's directory.
        while (ziplist_length() > 0)
            zip_files(nullptr);
        saved_.restore();
        log_client_id_set(0);
        tmp_.remove();
    }

    /* Starts the next line on a fresh file. */
    void fresh_file()
    {
        // Closing and unlinking makes the next putlog create the file anew, so read_file sees only
        // that line; clearing the log buffer lets a case count only its own kept lines.
        logfile_close(&system_log);
        unlink(path_.c_str());
        logbuffer_clear(log_buffer);
    }

    std::string dir_, path_;

  private:
    test_util::TempDir tmp_;
    test_util::LogSettings saved_;
};

/*------------------------------------------------------ line format ---*/
struct LineCase {
    const char *what;
    int level;
    int loglevel;
    const char *tags;        /* what follows "[17] ", or NULL when nothing is written */
    bool in_buffer;          /* non-debug lines are kept whatever loglevel says */
};

// Debug lines never reach the buffer, and only with their category selected do they reach the
// file. One category adds its label, several add none, and none at all reads "advice". Prefixes
// come in the order debug, error, warn, then the label. Level 0 is written even with loglevel 0.
// An unselected category stays out of the file but is still kept in the buffer.
const LineCase line_cases[] = {
    {"debug off by default", LOG_DEBUG | LOG_NETWORK, 0x7FFFFFF, nullptr, false},
    {"debug on with its category", LOG_DEBUG | LOG_NETWORK, 0x8000002, "debug: network: ", false},
    {"debug on, other category", LOG_DEBUG | LOG_CACHE, 0x8000002, nullptr, false},
    {"debug without category never", LOG_DEBUG, 0x8000002, nullptr, false},
    {"error alone is advice", LOG_ERROR, 0x7FFFFFF, "error: advice: ", true},
    {"several categories: no label", LOG_ERROR | LOG_NETWORK | LOG_CACHE, 0x7FFFFFF, "error: ",
     true},
    {"prefixes in fixed order", LOG_WARNING | LOG_ERROR | LOG_DEBUG | LOG_CACHE, 0x8000800,
     "debug: error: warn: cache: ", false},
    {"warning with label", LOG_WARNING | LOG_SECURITY, 0x7FFFFFF, "warn: security: ", true},
    {"level 0 always written", 0, 0, "advice: ", true},
    {"category not selected", LOG_CACHE, LOG_NETWORK, nullptr, true},
    {"upper-case label", LOG_ICP, 0x7FFFFFF, "ICP: ", true},
    {"verify is outside the default", LOG_VERIFY, 0x7FFFFFF, nullptr, true},
    {"verify when selected", LOG_VERIFY, LOG_VERIFY, "verify: ", true},
    {"profiles label", LOG_PROFILES, 0x7FFFFFF, "profiles: ", true},
};

// Each case writes one line on a fresh file, then checks its stamp, the text after the stamp and
// the buffer's copy.
TEST_F(LogTest, LineCarriesTimeClientSeverityAndLabel)
{
    for (const LineCase &c : line_cases) {
        SCOPED_TRACE(c.what);
        fresh_file();
        settings.logs.level = c.loglevel;
        putlog(c.level, "hello %d", 42);

        std::vector<std::string> kept = log_buffer_lines(log_buffer);
        EXPECT_EQ(kept.size(), c.in_buffer ? 1u : 0u);
        if (c.tags == nullptr) {
            EXPECT_FALSE(file_exists(path_));
            continue;
        }
        // The stamp takes 19 characters, four-digit year, month, day, and time, so the rest of the
        // line starts at index 19 with a blank.
        std::string want = std::string(" [17] ") + c.tags + "hello 42\n";
        std::string line = read_file(path_);
        std::regex stamp("^\\d{4} \\d{2} \\d{2} \\d{2}:\\d{2}:\\d{2}");
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        ASSERT_GE(line.size(), want.size());
        EXPECT_EQ(line.substr(19), want);
        if (c.in_buffer) {
            ASSERT_EQ(kept.size(), 1u);
            // The buffer holds the same text as the file, minus the final line feed.
            EXPECT_EQ(kept[0] + "\n", line);      /* the buffer keeps it without the LF */
        }
    }
}

// The stamp is read back as local time; tm_isdst -1 lets mktime settle daylight saving, and since
// the stamp has whole seconds it must fall between the two readings of time().
TEST_F(LogTest, TimeIsTheLocalTimeOfWriting)
{
    time_t before = time(nullptr);
    putlog(0, "x");
    time_t after = time(nullptr);
    std::string line = read_file(path_);
    struct tm tm = {};
    ASSERT_NE(strptime(line.c_str(), "%Y %m %d %H:%M:%S", &tm), nullptr) << line;
    tm.tm_isdst = -1;
    time_t written = mktime(&tm);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

struct LengthCase {
    const char *what;
    size_t message_len;
    const char *suffix;      /* appended to the message */
    size_t want_len;         /* bytes in the file, LF included; 0: message + prefix + LF */
};

// A message of 10000 characters is cut so the whole line, line feed included, is LOG_LINE_MAX
// bytes. A message that already ends in a line feed gets no second one, and an empty message still
// gets the prefix and a line feed.
const LengthCase length_cases[] = {
    {"10000 characters are cut", 10000, "", LOG_LINE_MAX},
    {"a line feed is not doubled", 10, "\n", 0},
    {"an empty message still ends the line", 0, "", 0},
};

TEST_F(LogTest, LineIsCutAndEndsWithOneLineFeed)
{
    for (const LengthCase &c : length_cases) {
        SCOPED_TRACE(c.what);
        fresh_file();
        std::string message(c.message_len, 'x');
        message += c.suffix;
        putlog(0, "%s", message.c_str());
        std::string line = read_file(path_);
        // The prefix is 19 stamp characters plus the 14 of " [17] advice: ", 33 in all; an empty
        // message therefore gives a 34-byte line.
        size_t prefix_len = 19 + strlen(" [17] advice: ");
        size_t want = c.want_len != 0 ? c.want_len
                                      : prefix_len + c.message_len + 1;
        EXPECT_EQ(line.size(), want);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

TEST_F(LogTest, ClientIdIsPerThread)
{
    // The other thread never set a client id, so its line carries 0 while this thread's carries
    // 17: the id belongs to the thread that set it.
    std::thread other([] { putlog(0, "from the other thread"); });
    other.join();
    putlog(0, "from this thread");
    std::string text = read_file(path_);
    EXPECT_NE(text.find(" [0] advice: from the other thread\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [17] advice: from this thread\n"), std::string::npos) << text;
}

TEST_F(LogTest, ConsoleOnlyInTheForegroundAndOnlyForSelectedLines)
{
    struct ConsoleCase {
        int daemon;
        int level;
        bool printed;
    };
    const ConsoleCase cases[] = {
        {0, LOG_NETWORK, true},
        {0, 0, true},
        {0, LOG_CACHE, false},       /* not selected below */
        {1, LOG_NETWORK, false},
    };
    // With only LOG_NETWORK selected, a network line and a level 0 line reach the console in the
    // foreground; a cache line does not, and daemonize 1 silences all of them.
    settings.logs.level = LOG_NETWORK;
    for (const ConsoleCase &c : cases) {
        // The trace is daemon * 100 + level, so each case can be told apart in a failure message.
        SCOPED_TRACE(c.daemon * 100 + c.level);
        settings.daemonize = c.daemon;
        ::testing::internal::CaptureStdout();
        putlog(c.level, "console check");
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("console check\n") != std::string::npos, c.printed) << out;
    }
}

/* Once the log writer runs, a proxy in the foreground prints its lines
 * through it: they wait, come out in order at its round or the stop, and a
 * console that takes nothing (a pipe nobody reads) holds up no other line. */
TEST_F(LogTest, ConsoleLinesWaitForTheWriterAndAStalledConsoleHoldsUpNoLine)
{
    // Standard output is pointed at a pipe the test reads; the flush beforehand sends anything
    // already buffered to the real output, not into the pipe.
    settings.daemonize = 0;
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(dup2(console[1], STDOUT_FILENO), 0);
    // From here on, console lines wait for the writer's round instead of being printed at once.
    log_console_buffer();

    putlog(0, "console one");
    struct pollfd ready = {console[0], POLLIN, 0};
    // A zero timeout asks only whether the pipe already holds data.
    bool is_printed_early = poll(&ready, 1, 0) > 0;

    /* More than the pipe holds: the writer's round stalls printing them. */
    const int n_fill = 800;
    for (int i = 0; i < n_fill; i++)
        putlog(0, "fill %03d %s", i, std::string(100, 'x').c_str());
    // The writer's round tries to print every waiting line and blocks once the pipe is full; the
    // 300 ms sleep gives it time to reach that stall.
    std::thread writer([] { log_console_flush(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The other line is logged while the writer is stalled and must return within 3 seconds.
    auto other = std::async(std::launch::async, [] { putlog(0, "console two"); });
    bool is_taken_at_once = other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;

    std::string got;
    // The reader drains the pipe until "console two" shows up or 10 seconds pass; that lets the
    // stalled writer finish.
    std::thread reader([&got, fd = console[0]] {
        char chunk[65536];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find("console two\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            struct pollfd in = {fd, POLLIN, 0};
            if (poll(&in, 1, 100) <= 0)
                continue;
            ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
    });
    writer.join();
    other.get();
    logfile_unbuffer_all(); /* the stop prints the rest, and prints at once again */
    reader.join();
    // After the stop, console lines go straight out again, so this one is in the pipe as soon as
    // stdout is flushed.
    putlog(0, "console three");
    fflush(stdout);
    // Standard output is restored before the rest is read, so nothing further lands in the pipe.
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    char rest[4096];
    ssize_t n_rest = read(console[0], rest, sizeof(rest));
    close(console[0]);
    close(console[1]);

    EXPECT_FALSE(is_printed_early) << "printed before the writer's round";
    EXPECT_TRUE(is_taken_at_once) << "a line waited for a stalled console";
    // The order expected is the arrival order: the first console line, then the 800 fills, then
    // the line logged during the stall.
    size_t one = got.find("console one\n"), first = got.find("fill 000 "),
           last = got.find("fill 799 "), two = got.find("console two\n");
    ASSERT_NE(two, std::string::npos) << got.size() << " bytes printed";
    EXPECT_LT(one, first);
    EXPECT_LT(first, last);
    EXPECT_LT(last, two);
    ASSERT_GT(n_rest, 0);
    EXPECT_NE(std::string(rest, static_cast<size_t>(n_rest)).find("console three\n"),
              std::string::npos);
}

TEST_F(LogTest, NoFileConfiguredWritesNothing)
{
    // An empty path leaves the directory empty, yet the line is still kept in the buffer.
    settings.paths.system_log[0] = '\0';
    putlog(0, "nowhere");
    EXPECT_TRUE(list_dir(dir_).empty());
    EXPECT_EQ(log_buffer_lines(log_buffer).size(), 1u);
}

TEST_F(LogTest, UnopenableFileIsSkipped)
{
    std::string missing = dir_ + "/no/such/dir/system.log";
    s_strncpy(settings.paths.system_log, missing.c_str(), sizeof(settings.paths.system_log));
    putlog(0, "lost");                               /* must not fail or hang */
    // With the directory missing, the open fails: logfile_write returns -1 and errno holds ENOENT
    // from that open.
    EXPECT_EQ(logfile_write(&system_log, "x\n", 2), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(LogTest, FileIsCreatedWithMode0640AndAppended)
{
    // umask 0 shows the mode the log code itself asks for; it is restored right after the first
    // putlog, which creates the file.
    mode_t old_mask = umask(0);
    putlog(0, "one");
    umask(old_mask);
    logfile_close(&system_log);
    // Closing between the lines makes the second putlog reopen the file; the later position of
    // "two" shows it appended.
    putlog(0, "two");                                /* reopens and appends */
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string text = read_file(path_);
    EXPECT_LT(text.find("one\n"), text.find("two\n"));
}

/*--------------------------------------------------------- rotation ---*/
/* Writes 100-byte lines until the file is rotated away; returns what the file
 * held before the last line and the number of bytes it then held. */
std::string
fill_until_rotated(const std::string &path, size_t *size_before)
{
    // Each line is 114 bytes, 33 of prefix, 80 digits and a line feed. With a limit of 1000, eight
    // lines make 912 bytes and the ninth brings 1026, so that ninth line is the one that makes the
    // file vanish.
    std::string before;
    for (int i = 0; i < 100; i++) {
        before = read_file(path);
        putlog(0, "%080d", i);
        if (!file_exists(path)) {
            *size_before = before.size();
            return before;
        }
    }
    // After 100 lines with no rotation, the size limit was never applied.
    ADD_FAILURE() << "never rotated";
    return before;
}

TEST_F(LogTest, SizeLimitRotatesAsProcessOldLogsSays)
{
    struct RotateCase {
        int process_old_logs;
        bool kept;          /* moved to a stamped name */
        bool compressed;
    };
    // process_old 0 deletes the full file, 1 moves it to a stamped name and queues it for
    // compression, and 2 only moves it.
    const RotateCase cases[] = {{0, false, false}, {1, true, true}, {2, true, false}};
    std::regex stamped("^\\d{14}-system\\.log(\\.gz)?$");

    for (const RotateCase &c : cases) {
        SCOPED_TRACE(c.process_old_logs);
        // The directory is emptied every case, so list_dir sees only what this case produced.
        std::filesystem::remove_all(dir_);
        mkdir(dir_.c_str(), 0700);
        fresh_file();
        settings.logs.size_limit = 1000;
        settings.logs.process_old = c.process_old_logs;

        size_t size_before = 0;
        std::string before = fill_until_rotated(path_, &size_before);
        EXPECT_LT(size_before, 1000u);               /* rotated by the line that reached it */

        std::vector<std::string> names = list_dir(dir_);
        EXPECT_EQ(ziplist_length(), c.compressed ? 1 : 0);
        if (!c.kept) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], stamped)) << names[0];
        std::string moved = dir_ + "/" + names[0];
        std::string text = read_file(moved);
        // The rotated file holds the line that reached the limit, so it is at least 1000 bytes,
        // and it starts with everything that was there before that line.
        EXPECT_GE(text.size(), 1000u);
        EXPECT_EQ(text.compare(0, before.size(), before), 0);

        if (c.compressed) {
            // One zip_files call compresses the queued file and removes the uncompressed copy.
            zip_files(nullptr);
            EXPECT_EQ(ziplist_length(), 0);
            EXPECT_FALSE(file_exists(moved));
            EXPECT_EQ(read_gzip(moved + ".gz"), text);
        }

        putlog(0, "after rotation");                  /* the next line opens a new file */
        EXPECT_NE(read_file(path_).find("after rotation\n"), std::string::npos);
        // The new file holds only the one line, 33 + 14 + 1 bytes.
        EXPECT_LT(read_file(path_).size(), 200u);
    }
}

/* A log sent to /dev/null (here through a link, as an administrator may
 * name it) is reopened at the size limit, never deleted or moved: rotating
 * it away would take the device from every program on the machine. */
TEST_F(LogTest, ALogThatIsNoRegularFileIsNeverRotatedAway)
{
    for (int process_old_logs : {0, 1, 2}) {
        SCOPED_TRACE(process_old_logs);
        fresh_file();
        // The path is a symlink to /dev/null, so the file behind it is a character device.
        ASSERT_EQ(symlink("/dev/null", path_.c_str()), 0);
        settings.logs.size_limit = 1000;
        settings.logs.process_old = process_old_logs;
        // 50 lines of 114 bytes pass the 1000-byte limit several times over.
        for (int i = 0; i < 50; i++)
            putlog(0, "%080d", i);
        EXPECT_EQ(logfile_write(&system_log, "last\n", 5), 0);

        struct stat st;
        // After all that writing the link itself is still there, still points at the device, and
        // nothing else was made or queued, whatever process_old says.
        ASSERT_EQ(lstat(path_.c_str(), &st), 0) << "the link was rotated away";
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"system.log"});
        EXPECT_EQ(ziplist_length(), 0);
    }
}

TEST_F(LogTest, FailedWriteRotatesTheFile)
{
    putlog(0, "first");
    // The system log is closed so its descriptor can be swapped for a read-only one under the
    // file's own lock.
    logfile_close(&system_log);
    /* Hand the writer a descriptor it cannot write to. */
    int read_only = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    pthread_mutex_lock(&system_log.lock);
    system_log.fd = read_only;
    pthread_mutex_unlock(&system_log.lock);

    // The failing write returns -2 and moves the file away; process_old is 2 from SetUp, so the
    // old file is kept under a stamped name.
    EXPECT_EQ(logfile_write(&system_log, "second\n", 7), -2);
    EXPECT_FALSE(file_exists(path_));
    std::vector<std::string> names = list_dir(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(read_file(dir_ + "/" + names[0]).find("first\n"), std::string::npos);
    // The next line opens a new file at the usual path.
    putlog(0, "third");
    EXPECT_NE(read_file(path_).find("third\n"), std::string::npos);
}

TEST_F(LogTest, LinesLostWhileAFileCannotBeWrittenAreReportedOnceWithTheirCount)
{
    std::string dir = dir_ + "/later";
    std::string path = dir + "/access.log";
    // The fields are path, descriptor, size, lock, legend, and the loss record, which starts at
    // zero.
    LOGFILE file = {path.c_str(), -1, 0, PTHREAD_MUTEX_INITIALIZER, "#legend\n", {0, 0, 0}};
    unsigned long n_lost = 0;
    /* The directory is missing: every line is lost, the first says so. */
    std::vector<bool> due;
    // Every write fails while the directory is missing, but only the first loss is due for a
    // report, and it counts 1.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(logfile_write(&file, "line\n", 5), -1);
        due.push_back(logfile_loss_due(&file, &n_lost));
    }
    EXPECT_EQ(due, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(n_lost, 1u);
    // A count of 1 gives no note; a note appears only when a report stands for more than one line.
    EXPECT_EQ(logfile_loss_note(n_lost), "");
    /* Once the report interval has passed, the lines since are reported. */
    file.loss.next_report_ms = log_now_ms() - 1;
    EXPECT_TRUE(logfile_loss_due(&file, &n_lost));
    EXPECT_EQ(n_lost, 2u);
    EXPECT_EQ(logfile_loss_note(n_lost), " (2 lines lost)");

    /* Room again: the line is written and the outage's count logged once. */
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    // The first write that succeeds starts the new file with its legend and logs one line into the
    // system log, counting all 3 lines lost.
    EXPECT_EQ(logfile_write(&file, "back\n", 5), 0);
    EXPECT_EQ(logfile_write(&file, "more\n", 5), 0);
    EXPECT_EQ(read_file(path), "#legend\nback\nmore\n");
    std::string want = "log file " + path +
                       " is written again; 3 lines could not be written "
                       "before\n";
    std::string text = read_file(path_);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // find and rfind meet at the same place only when the message appears once.
    EXPECT_EQ(text.find(want), text.rfind(want)) << text;
    EXPECT_FALSE(logfile_loss_due(&file, &n_lost)) << "nothing lost since";

    /* A later outage is reported at once again. */
    logfile_close(&file);
    // A new outage after recovery is due for a report at once, counting from 1 again.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(logfile_write(&file, "gone\n", 5), -1);
    EXPECT_TRUE(logfile_loss_due(&file, &n_lost));
    EXPECT_EQ(n_lost, 1u);
    logfile_close(&file);
}

TEST_F(LogTest, LogrotateMovesAndCompressesAtOnce)
{
    // process_old 1 would queue the rotated file, yet logrotate compresses it itself and leaves
    // nothing queued.
    settings.logs.process_old = 1;
    putlog(0, "before rotation");
    std::string text = read_file(path_);
    logrotate();
    EXPECT_EQ(ziplist_length(), 0);
    std::vector<std::string> names = list_dir(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("^\\d{14}-system\\.log\\.gz$")))
        << names[0];
    EXPECT_EQ(read_gzip(dir_ + "/" + names[0]), text);

    // The first logrotate closed the file, so a second has nothing to move.
    logrotate();                                     /* closed file: nothing to do */
    EXPECT_EQ(list_dir(dir_).size(), 1u);
}

TEST_F(LogTest, LegendStartsEveryNewFile)
{
    std::string path = dir_ + "/access.log";
    // Same field order as in the loss test.
    LOGFILE file = {path.c_str(), -1, 0, PTHREAD_MUTEX_INITIALIZER, "#legend\n", {0, 0, 0}};
    EXPECT_EQ(logfile_write(&file, "a\n", 2), 0);
    // size counts the 8-byte legend plus the 2-byte line.
    EXPECT_EQ(file.size, 10);
    logfile_close(&file);
    EXPECT_EQ(logfile_write(&file, "b\n", 2), 0);    /* not empty: no second legend */
    // The reopened file is not empty, so no legend is added and size, 12, counts the whole file.
    EXPECT_EQ(file.size, 12);
    logfile_close(&file);
    EXPECT_EQ(read_file(path), "#legend\na\nb\n");
}

/* Descriptors this process has open. */
static size_t
open_descriptors()
{
    // Counts the entries of /proc/self/fd; the iterator's own open directory is counted each time,
    // so two counts can be compared.
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

TEST_F(LogTest, ConcurrentWritersLoseNoLineAcrossRotations)
{
    // Each line is 55 bytes, so 800 lines make about 44000 bytes, and a 2000-byte limit rotates
    // the file many times; process_old 2 keeps every rotated file.
    settings.logs.size_limit = 2000;
    settings.logs.process_old = 2;
    const int n_threads = 4, n_lines = 200;
    /* Each rotation hands its old descriptor back to the rotating thread to
     * close once the file's lock is free: none may be left open. */
    size_t n_open = open_descriptors();
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < n_lines; i++)
                putlog(0, "writer %d line %03d end", t, i);
        });
    }
    for (std::thread &th : threads)
        th.join();
    // Closing the last file before counting; any descriptor a rotation left open would show up in
    // the count.
    logfile_close(&system_log);
    EXPECT_EQ(open_descriptors(), n_open);

    // Each line must match whole: new threads carry client id 0, and two lines mixed together
    // would fail the pattern.
    std::regex whole("^\\d{4} \\d{2} \\d{2} \\d{2}:\\d{2}:\\d{2} \\[0\\] advice: writer \\d line "
                     "\\d{3} end$");
    int n_found = 0;
    for (const std::string &name : list_dir(dir_)) {
        std::istringstream lines(read_file(dir_ + "/" + name));
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
            n_found++;
        }
    }
    // The total over all files shows no line was lost across the rotations.
    EXPECT_EQ(n_found, n_threads * n_lines);
}

/*------------------------------------------------ the log writer ---*/
/* Buffered files stay known to the writer for the process's life, so they
 * are not on a test's stack. */
LOGFILE buffered_file = {nullptr, -1, 0, PTHREAD_MUTEX_INITIALIZER, "#legend\n", {0, 0, 0}};

struct PendingCase {
    const char *what;
    size_t n_lines;                 /* lines of LINE_BYTES written buffered */
    void (*release)(LOGFILE *file); /* what writes them; NULL: the last line's writer */
    bool in_rotated;                /* they end up in the time-stamped file */
};

const size_t LINE_BYTES = 100;

// Only rotation leaves the lines in a stamped file; the last case writes one line more than
// LOG_PENDING_MAX / LINE_BYTES, so its final line overfills the buffer and writes everything
// itself.
const PendingCase pending_cases[] = {
    {"the writer's round", 3, [](LOGFILE *f) { EXPECT_EQ(logfile_flush(f), 0); }, false},
    {"a rotation writes them first", 3, [](LOGFILE *f) { logfile_rotate(f); }, true},
    {"a close writes them first", 3, [](LOGFILE *f) { logfile_close(f); }, false},
    {"the stop writes them", 3, [](LOGFILE *) { logfile_unbuffer_all(); }, false},
    {"a full buffer is written by the line that fills it", LOG_PENDING_MAX / LINE_BYTES + 1,
     nullptr, false},
};

TEST_F(LogTest, BufferedLinesWaitForTheWriterAndAreNeverLost)
{
    for (const PendingCase &c : pending_cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own subdirectory, named by its index, so list_dir(dir) sees only that
        // case's files.
        std::string dir = dir_ + "/" + std::to_string(&c - pending_cases);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        std::string path = dir + "/access.log";
        buffered_file.path = path.c_str();
        logfile_buffer(&buffered_file);

        std::string want = "#legend\n";
        for (size_t i = 0; i < c.n_lines; i++) {
            char line[LINE_BYTES + 1];
            // 99 zero-padded digits and a line feed make LINE_BYTES; the array has one byte more
            // for snprintf's terminator.
            snprintf(line, sizeof(line), "%0*zu\n", static_cast<int>(LINE_BYTES - 1), i);
            ASSERT_EQ(logfile_write(&buffered_file, line, LINE_BYTES), 0);
            want += line;
        }
        if (c.release == nullptr) {
            // A boolean comparison keeps a failure from printing the large strings; only the sizes
            // are shown.
            EXPECT_TRUE(read_file(path) == want)
                << read_file(path).size() << " bytes in the file, not " << want.size();
        } else {
            // The file already holds its legend but none of the waiting lines.
            EXPECT_EQ(read_file(path), "#legend\n") << "written before its time";
            c.release(&buffered_file);
            std::vector<std::string> names = list_dir(dir);
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0] != "access.log", c.in_rotated) << names[0];
            EXPECT_EQ(read_file(dir + "/" + names[0]), want);
        }
        // The stop ends buffering for the file, so the next write goes straight to the file.
        logfile_unbuffer_all();
        /* Back to direct writes: the next line is in the file at once. */
        ASSERT_EQ(logfile_write(&buffered_file, "direct\n", 7), 0);
        EXPECT_NE(read_file(path).find("direct\n"), std::string::npos);
        logfile_close(&buffered_file);
    }
    // The path string goes out of scope with the loop body while buffered_file lives on, so its
    // pointer is cleared.
    buffered_file.path = nullptr;
}

/* A flush writes with the file's lock let go: while one stalls (here on a
 * pipe nobody reads yet, as on a disk that does not keep pace), another
 * thread's line is taken at once, and no line is lost or put out of order. */
TEST_F(LogTest, AStalledFlushHoldsUpNoOtherLine)
{
    std::string path = dir_ + "/access.log";
    // A FIFO with no reader cannot take the flush, which stays stalled until the reader thread
    // opens it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    buffered_file.path = path.c_str();
    logfile_buffer(&buffered_file);

    /* The line that fills the buffer writes it: more than a pipe holds. */
    const size_t n_lines = LOG_PENDING_MAX / LINE_BYTES + 1;
    std::string want = "#legend\n";
    for (size_t i = 0; i < n_lines; i++) {
        char line[LINE_BYTES + 1];
        snprintf(line, sizeof(line), "%0*zu\n", static_cast<int>(LINE_BYTES - 1), i);
        want += line;
    }
    std::atomic<bool> is_flushed{false};
    // The filler gets the expected text minus its 8-byte legend and writes it line by line; its
    // last line fills the buffer and starts the stalled flush.
    std::thread filler([lines = want.substr(8), &is_flushed] {
        for (size_t at = 0; at < lines.size(); at += LINE_BYTES)
            logfile_write(&buffered_file, lines.data() + at, LINE_BYTES);
        is_flushed = true;
    });
    // The sleep gives the filler time to reach the stall before the other line is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto other = std::async(std::launch::async,
                            [] { return logfile_write(&buffered_file, "other\n", 6); });
    bool is_taken_at_once = other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(is_taken_at_once) << "a line waited for another thread's stalled write";
    // The filler must still be stalled, or the line below did not really race a blocked flush.
    EXPECT_FALSE(is_flushed.load()) << "the pipe took more than it holds";
    // "other" is expected after every filler line: the stalled flush had already taken those, and
    // the close writes "other" later.
    want += "other\n";

    /* The reader lets the stalled write through; the close writes the rest. */
    std::string got;
    // Opening the FIFO for reading releases the stalled write; the reader stops once the expected
    // size has arrived, at end of stream, or after 10 seconds.
    std::thread reader([&path, &got, &want] {
        int fd = open(path.c_str(), O_RDONLY);
        char chunk[65536];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fd >= 0 && got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
        if (fd >= 0)
            close(fd);
    });
    filler.join();
    EXPECT_EQ(other.get(), 0);
    // The close writes "other", which waited in the buffer, and closes the FIFO, ending the
    // reader's stream.
    logfile_close(&buffered_file);
    reader.join();
    logfile_unbuffer_all();
    buffered_file.path = nullptr;
    EXPECT_TRUE(got == want) << got.size() << " bytes through the pipe, not " << want.size();
}

/* The routine lines of every request wait once the system log is lazy; the
 * next line written at once takes them along ahead of itself, and the
 * writer's round or the stop writes the rest. The log buffer has them at
 * once; before the system log is lazy, and after the stop, they are written
 * at once. */
TEST_F(LogTest, LazyLinesWaitButKeepTheirPlace)
{
    // Before logfile_buffer_lazy a lazy line is written at once.
    putlog_lazy(LOG_CACHE, "hit: before");
    EXPECT_NE(read_file(path_).find("cache: hit: before\n"), std::string::npos);

    logfile_buffer_lazy(&system_log);
    putlog_lazy(LOG_REQUEST, "GET one");
    putlog_lazy(LOG_CACHE, "hit: two");
    EXPECT_EQ(read_file(path_).find("GET one"), std::string::npos) << "written before its time";
    // The log buffer has the lazy line at once even though the file does not.
    EXPECT_EQ(test_util::log_buffer_count(log_buffer, "request: GET one"), 1);
    // A line written at once takes the waiting lazy lines ahead of itself, so the file order
    // matches the order of calls.
    putlog(LOG_NETWORK, "at once");
    std::string text = read_file(path_);
    size_t one = text.find("request: GET one\n"), two = text.find("cache: hit: two\n"),
           now = text.find("network: at once\n");
    ASSERT_NE(now, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, now);

    // Each release must write a lazy line that is waiting; after the stop, a lazy line is written
    // at once again.
    struct Release {
        const char *what;
        void (*release)();
    } releases[] = {
        {"the writer's round", [] { EXPECT_EQ(logfile_flush(&system_log), 0); }},
        {"the stop", [] { logfile_unbuffer_all(); }},
    };
    for (const Release &r : releases) {
        SCOPED_TRACE(r.what);
        std::string line = std::string("GET ") + r.what;
        putlog_lazy(LOG_REQUEST, "%s", line.c_str());
        EXPECT_EQ(read_file(path_).find(line), std::string::npos);
        r.release();
        EXPECT_NE(read_file(path_).find("request: " + line + "\n"), std::string::npos);
    }
    putlog_lazy(LOG_REQUEST, "GET after the stop");
    EXPECT_NE(read_file(path_).find("request: GET after the stop\n"), std::string::npos);
}

/* The per-request lines built from words: joined by one blank, a missing
 * word written "-", behind the client's id, and as lazy as formatted ones. */
TEST_F(LogTest, WordLinesAreJoinedBehindTheClientIdAndWaitAsLazyLines)
{
    // A client id of four digits shows that word lines carry the id of the thread that writes
    // them, like formatted lines.
    log_client_id_set(4021);
    logfile_buffer_lazy(&system_log);
    // The null word comes out as "-".
    putlog_lazy_words(LOG_REQUEST, {"GET", nullptr, "http://a.test/"});
    EXPECT_EQ(read_file(path_).find("GET - http://a.test/"), std::string::npos);
    logfile_unbuffer_all();
    log_client_id_set(0);
    EXPECT_NE(read_file(path_).find(" [4021] request: GET - http://a.test/\n"), std::string::npos)
        << read_file(path_);
}

TEST_F(LogTest, BufferedConcurrentWritersLoseNoLineAcrossRotations)
{
    // A rotator thread rotates and flushes about every millisecond while four writers add 300
    // lines each; the size limit of 3000 rotates on its own as well.
    settings.logs.size_limit = 3000;
    settings.logs.process_old = 2;
    std::string path = dir_ + "/access.log";
    buffered_file.path = path.c_str();
    logfile_buffer(&buffered_file);
    const int n_threads = 4, n_lines = 300;
    std::atomic<bool> done{false};
    std::thread rotator([&done] {
        while (!done.load()) {
            logfile_rotate(&buffered_file);
            logfile_flush(&buffered_file);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < n_lines; i++) {
                char line[32];
                int len = snprintf(line, sizeof(line), "writer %d line %03d\n", t, i);
                logfile_write(&buffered_file, line, static_cast<size_t>(len));
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    done = true;
    rotator.join();
    logfile_unbuffer_all();
    logfile_close(&buffered_file);
    buffered_file.path = nullptr;

    std::vector<std::string> seen;
    for (const std::string &name : list_dir(dir_)) {
        // Only files named for the access log count, the current one and its stamped rotations.
        if (name.find("access.log") == std::string::npos)
            continue;
        std::istringstream lines(read_file(dir_ + "/" + name));
        std::string line;
        while (std::getline(lines, line)) {
            // Every new file starts with the legend, so legends are skipped before counting.
            if (line != "#legend")
                seen.push_back(line);
        }
    }
    // Sorting puts any doubled line beside its twin, where adjacent_find finds it; the count then
    // shows none was lost.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a line twice";
    EXPECT_EQ(seen.size(), static_cast<size_t>(n_threads * n_lines));
}

/*---------------------------------------------- time-stamped names ---*/
TEST_F(LogTest, TimeStampedRenameMovesIntoTheSameDirectory)
{
    std::string path = dir_ + "/old.log";
    std::ofstream(path) << "content";
    time_t before = time(nullptr);
    std::string moved = time_stamped_rename(path);
    time_t after = time(nullptr);

    std::smatch m;
    // The stamped name stays in the same directory: 14 digits of local time, a dash, then the old
    // name.
    ASSERT_TRUE(std::regex_match(moved, m, std::regex("^(.*)/(\\d{14})-old\\.log$"))) << moved;
    EXPECT_EQ(m[1].str(), dir_);
    struct tm tm = {};
    ASSERT_NE(strptime(m[2].str().c_str(), "%Y%m%d%H%M%S", &tm), nullptr);
    // As with the line stamp, mktime settles daylight saving and the result must lie between the
    // two clock readings.
    tm.tm_isdst = -1;
    time_t stamp = mktime(&tm);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_file(moved), "content");
}

TEST_F(LogTest, TimeStampedRenameFailures)
{
    struct RenameCase {
        const char *what;
        std::string path;
        bool create;
    };
    // The first case's path has no slash and is never renamed even though the file exists; the
    // second names a missing file; both return "".
    const RenameCase cases[] = {
        {"no slash is never renamed", "plain.log", true},
        {"missing file", dir_ + "/missing.log", false},
    };
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Working in the temp directory makes the slashless file land there, not in the program's
    // starting directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const RenameCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.create)
            std::ofstream(c.path) << "x";
        EXPECT_EQ(time_stamped_rename(c.path), "");
        EXPECT_EQ(file_exists(c.path), c.create);
    }
    ASSERT_EQ(chdir(cwd), 0);
    // Only the slashless file may remain in the directory.
    EXPECT_LE(list_dir(dir_).size(), 1u);
}

TEST_F(LogTest, TimeStampedRenameNeverOverwritesAnEarlierRotation)
{
    std::string path = dir_ + "/busy.log";
    std::vector<std::string> moved;
    // The three renames can fall within one second, yet each must get its own name, and each file
    // keeps its round's text.
    for (int i = 0; i < 3; i++) {
        std::ofstream(path) << "round " << i;
        moved.push_back(time_stamped_rename(path));
        ASSERT_FALSE(moved.back().empty());
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_file(moved[i]), "round " + std::to_string(i)) << moved[i];
}

/*------------------------------------------------------ compression ---*/
TEST_F(LogTest, ZipFilesDropsAVanishedNameAndGoesOnWithTheNext)
{
    std::string gone = dir_ + "/gone.log";
    std::string present = dir_ + "/present.log";
    std::ofstream(present) << "keep me";
    // The first name was never created, so zip_files will fail on it.
    add_to_ziplist(gone);
    // add_to_ziplist returns the queue's new length.
    EXPECT_EQ(add_to_ziplist(present), 2);

    ::testing::internal::CaptureStdout();
    // One call handles the vanished name: it prints the fopen failure, drops the name, and leaves
    // the second still queued.
    zip_files(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fopen failed to get infile[" + gone + "] pointer"), std::string::npos);
    EXPECT_EQ(ziplist_length(), 1);

    // The next call compresses the remaining file and removes the original.
    zip_files(nullptr);
    EXPECT_EQ(ziplist_length(), 0);
    EXPECT_FALSE(file_exists(present));
    EXPECT_EQ(read_gzip(present + ".gz"), "keep me");
}

TEST_F(LogTest, ZipFilesKeepsTheNameWhenTheOutputCannotBeCreated)
{
    std::string name = dir_ + "/in.log";
    std::ofstream(name) << "data";
    mkdir((name + ".gz").c_str(), 0700);              /* a directory where the .gz should go */
    // With a directory where the .gz should go, the output cannot be opened.
    add_to_ziplist(name);
    ::testing::internal::CaptureStdout();
    zip_files(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fopen failed to get outfile[" + name + ".gz] pointer"),
              std::string::npos) << out;
    // The name stays queued and the input stays untouched.
    EXPECT_EQ(ziplist_length(), 1);
    EXPECT_EQ(read_file(name), "data");
    // Removing the directory lets TearDown's zip_files loop compress the still-queued name and
    // empty the queue.
    rmdir((name + ".gz").c_str());
}

/*------------------------------------------------------- log buffer ---*/
struct BufferCase {
    const char *what;
    int capacity;
    int n_added;
    int resize_to;           /* -1: no resize */
    std::vector<std::string> want;  /* newest first */
};

TEST(LogBuffer, KeepsTheNewestLines)
{
    // Lines are "0", "1", ... in adding order, and the expected lists are newest first. Shrinking
    // keeps the newest n, growing keeps everything, and a negative size acts as 0.
    const BufferCase cases[] = {
        {"below capacity", 5, 3, -1, {"2", "1", "0"}},
        {"oldest dropped when full", 3, 5, -1, {"4", "3", "2"}},
        {"capacity 0 keeps nothing", 0, 3, -1, {}},
        {"resize keeps the newest n", 5, 5, 2, {"4", "3"}},
        {"resize larger keeps all", 3, 3, 10, {"2", "1", "0"}},
        {"resize to 0 empties", 5, 4, 0, {}},
        {"negative counts as 0", 5, 4, -5, {}},
    };
    for (const BufferCase &c : cases) {
        SCOPED_TRACE(c.what);
        LOGBUFFER *buffer = logbuffer_new(c.capacity);
        for (int i = 0; i < c.n_added; i++)
            logbuffer_add(buffer, std::to_string(i).c_str());
        if (c.resize_to != -1)
            logbuffer_resize(buffer, c.resize_to);
        EXPECT_EQ(log_buffer_lines(buffer), c.want);
        EXPECT_EQ(buffer->entries, static_cast<int>(c.want.size()));
        /* The back links must agree with the forward ones. */
        std::vector<std::string> backwards;
        // Walking from tail through prev and inserting at the front rebuilds the newest-first list
        // only if tail is the oldest line and the links agree.
        for (LOGBUFFER_LINE *l = buffer->tail; l != nullptr; l = l->prev)
            backwards.insert(backwards.begin(), l->line);
        EXPECT_EQ(backwards, c.want);
        logbuffer_free(buffer);
    }
}

TEST(LogBuffer, ResizeToZeroStopsKeepingUntilResizedAgain)
{
    LOGBUFFER *buffer = logbuffer_new(3);
    logbuffer_add(buffer, "a");
    // At capacity 0 nothing is kept, not even "b"; after resizing to 2, the buffer keeps the two
    // newest of c, d, e.
    logbuffer_resize(buffer, 0);
    logbuffer_add(buffer, "b");
    EXPECT_TRUE(log_buffer_lines(buffer).empty());
    logbuffer_resize(buffer, 2);
    for (const char *line : {"c", "d", "e"})
        logbuffer_add(buffer, line);
    EXPECT_EQ(log_buffer_lines(buffer), (std::vector<std::string>{"e", "d"}));
    logbuffer_free(buffer);
}

TEST(LogBuffer, ClearEmptiesButKeepsTheCapacity)
{
    LOGBUFFER *buffer = logbuffer_new(2);
    logbuffer_add(buffer, "a");
    logbuffer_add(buffer, "b");
    // Clearing drops the lines and the tail but keeps the capacity, so adding again works at once.
    logbuffer_clear(buffer);
    EXPECT_TRUE(log_buffer_lines(buffer).empty());
    EXPECT_EQ(buffer->entries, 0);
    EXPECT_EQ(buffer->tail, nullptr);
    logbuffer_add(buffer, "c");
    EXPECT_EQ(log_buffer_lines(buffer), std::vector<std::string>{"c"});
    EXPECT_EQ(buffer->capacity, 2);
    logbuffer_free(buffer);
}

/*------------------------------------------------------- rate limit ---*/

TEST(LogRate, OneLineAnIntervalCountingTheRest)
{
    struct Step {
        int64_t now_ms;
        bool passes;
        unsigned long n_held;       /* reported when it passes */
    };
    /* In order, on one limiter with a 1000 ms interval. */
    const Step steps[] = {
        {5000, true, 0},            /* the first line always goes */
        {5000, false, 0},           /* the same instant */
        {5999, false, 0},           /* just before the interval ends */
        {6000, true, 2},            /* the interval is over: two were held */
        {6500, false, 0},
        {9000, true, 1},            /* a long quiet time still reports the one held */
        {10000, true, 0},           /* nothing held since */
    };
    // The first field is the 1000 ms interval, the rest start at zero; static storage keeps the
    // state across the steps.
    static LOG_RATE rate = {1000, {0}, {0}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.now_ms);
        // 12345 is a sentinel: a held-back call must leave n_held untouched.
        unsigned long n_held = 12345;
        EXPECT_EQ(log_rate_pass(&rate, step.now_ms, &n_held), step.passes);
        // The interval runs from the last line that passed: after 9000, the next may pass at
        // 10000.
        EXPECT_EQ(n_held, step.passes ? step.n_held : 12345ul) << "left alone when held back";
    }
}

TEST(LogRate, OnlyOneOfManyThreadsAtOnceGetsThrough)
{
    // Eight threads make 1000 calls each at the same instant with a 60-second interval, so exactly
    // one may pass.
    static LOG_RATE rate = {60000, {0}, {0}};
    std::atomic<int> n_passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; n++) {
                unsigned long held;
                n_passed += log_rate_pass(&rate, 1000, &held) ? 1 : 0;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(n_passed.load(), 1);
    unsigned long n_held = 0;
    // At 61000 the interval is over, and the report counts the other 7999 calls.
    EXPECT_TRUE(log_rate_pass(&rate, 61000, &n_held));
    EXPECT_EQ(n_held, 7999ul);
}

// A count of 0 gives no note, and a count beyond 32 bits of signed range is printed in full.
TEST(LogRate, NoteSaysHowManyTheLineStandsFor)
{
    EXPECT_EQ(log_rate_note(0), "");
    EXPECT_EQ(log_rate_note(1), " (1 more since the last report)");
    EXPECT_EQ(log_rate_note(4000000000ul), " (4000000000 more since the last report)");
}

} // namespace
