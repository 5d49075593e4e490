/*
 * performance_test.cpp - the performance log: the legend, each counter's
 * rule and column, deltas (negative ones and kilobytes too), the memory and
 * load columns from their files and what an unreadable file leaves, the
 * record's shape, the file (legend only in an empty file, failures logged,
 * reopened next time) and its rotation.
 */
#include "performance.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "globals.h"
#include "log.h"
#include "test_util.h"
#include "threads.h"

namespace
{

using test_util::read_file;
using test_util::write_file;

/* The fields of a record (which starts with its newline). */
std::vector<std::string>
fields_of(const std::string &record)
{
    std::vector<std::string> fields;
    // An empty record is reported, and an empty list is returned so the callers' size checks fail
    // too.
    EXPECT_FALSE(record.empty());
    if (record.empty())
        return fields;
    EXPECT_EQ(record[0], '\n');
    // A record starts with its newline, so the first field begins at index 1.
    size_t start = 1;
    for (;;) {
        size_t comma = record.find(',', start);
        // When no comma is left, comma is npos and substr takes the rest. The last field is
        // therefore kept, and 62 commas give 63 fields.
        fields.push_back(record.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return fields;
}

/* Column <column> (counted from 1, as the legend names them). */
std::string
column(const std::vector<std::string> &fields, size_t column)
{
    // A column past the end gives "<missing>", so a short record fails the comparison instead of
    // reading out of range.
    return column <= fields.size() ? fields[column - 1] : "<missing>";
}

/* Names of the files in <dir> other than "." and "..". */
std::vector<std::string>
files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list.
    if (d == nullptr)
        return names;
    while (struct dirent *entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(d);
    return names;
}

/* Each test gets its own directory, log and performance file. */
class PerformanceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.make());
        // settings_ points the system log into this test's directory. TearDown puts it back
        // together with the performance path and process_old.
        settings_.save(dir_.file("system.log"));
        settings.logs.level = 0x7FFFFFF;
        settings.daemonize = 1;
        // The path is a fixed-size char array, so it is saved byte for byte. saved_plogfile_ must
        // be at least as large as that array, or the copy overruns it.
        memcpy(saved_plogfile_, settings.paths.performance_log,
               sizeof(settings.paths.performance_log));
        s_strncpy(settings.paths.performance_log, dir_.file("performance.log").c_str(),
                  sizeof(settings.paths.performance_log));
        saved_old_logs_ = settings.logs.process_old;
    }
    void TearDown() override
    {
        memcpy(settings.paths.performance_log, saved_plogfile_,
               sizeof(settings.paths.performance_log));
        settings.logs.process_old = saved_old_logs_;
        settings_.restore();
    }
    std::string log_text()
    {
        return read_file(dir_.file("system.log"));
    }

    test_util::TempDir dir_;
    test_util::LogSettings settings_;
    // Sized PLOGFILE_MAX; the copies in SetUp and TearDown use the size of
    // settings.paths.performance_log.
    char saved_plogfile_[PLOGFILE_MAX] = {};
    int saved_old_logs_ = 0;
};

} // namespace

/*------------------------------------------------------------ legend ---*/
TEST(PerformanceLegend, NamesTheSixtyThreeColumns)
{
    const std::string &legend = performance_legend();
    ASSERT_FALSE(legend.empty());
    EXPECT_EQ(legend.back(), '\n');
    // The legend ends in a newline instead of starting with one. Dropping the last character and
    // prefixing a newline lets fields_of split it like a record.
    std::vector<std::string> names = fields_of("\n" + legend.substr(0, legend.size() - 1));
    ASSERT_EQ(names.size(), 63u) << legend;
    /* Every name but the first follows a blank; names 1 to 51 and 60 to 62
     * are followed by one. */
    struct {
        size_t column;
        // The exact text between commas, blanks included, so a missing or extra space fails.
        const char *text;
    } cases[] = {
        {1, "Time Stamp (YYYYMMDDhhmmss) "},
        {2, " Elapsed Time "},
        {5, " Client Transactions Handled "},
        {11, " Threads Reserved for Prefetching "},
        {17, " Bytes in (KBytes) "},
        {24, " Total System Memory (KBytes) "},
        {31, " Pelmora Library Memory (KBytes) "},
        {36, " Spare Threads Delta "},
        {51, " New DNS Queries Delta "},
        {52, " DNS Query failures Delta"},
        {53, " load avg.(1 min)"},
        {57, " Waiting Processes"},
        {59, " System Time"},
        {60, " Total (user + system) Time "},
        {62, " System Time Delta "},
        {63, " Total Time Delta"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(column(names, c.column), c.text) << c.column;
}

/*---------------------------------------------------------- counters ---*/
struct CounterCase {
    const char *what;
    // Sets the counter on a new PerformanceLog before its first Build.
    std::function<void(PerformanceLog &)> feed;
    // Columns 3 to 23 hold values; their changes sit 29 columns later, e.g. 3 and 32 or 23 and 52.
    size_t column;       /* the absolute column */
    const char *value;   /* its text */
    size_t delta_column; /* the column of its change (0: none) */
};

// clang-format off
static const std::vector<CounterCase> counter_cases = {
    {"connections handled", [](PerformanceLog &p) { p.set_connections_handled(11); }, 3, "11", 32},
    {"connections closed", [](PerformanceLog &p) { p.set_connections_closed(12); }, 4, "12", 33},
    {"requests completed", [](PerformanceLog &p) { p.set_requests_completed(13); }, 5, "13", 34},
    {"clients in pool", [](PerformanceLog &p) { p.set_clients_in_pool(14); }, 6, "14", 35},
    {"threading errors", [](PerformanceLog &p) { p.set_threading_error(15); }, 12, "15", 41},
    {"outbound made", [](PerformanceLog &p) { p.set_new_connection(16); }, 13, "16", 42},
    {"outbound failed", [](PerformanceLog &p) { p.set_connection_fail(17); }, 14, "17", 43},
    {"pool reused", [](PerformanceLog &p) { p.set_connection_pool_hit(18); }, 15, "18", 44},
    {"pool size", [](PerformanceLog &p) { p.set_connection_pool_size(19); }, 16, "19", 45},
    {"bytes in", [](PerformanceLog &p) { p.set_bytes_in(20 * 1024 + 1023); }, 17, "20", 46},
    {"bytes out", [](PerformanceLog &p) { p.set_bytes_out(21 * 1024); }, 18, "21", 47},
    {"mappings made", [](PerformanceLog &p) { p.set_cache_mmaps_created(22); }, 19, "22", 48},
    {"mappings removed", [](PerformanceLog &p) { p.set_cache_mmaps_deleted(23); }, 20, "23", 49},
    {"DNS hits", [](PerformanceLog &p) { p.set_dns_hit(24); }, 21, "24", 50},
    {"DNS misses", [](PerformanceLog &p) { p.set_dns_miss(25); }, 22, "25", 51},
    {"DNS failures", [](PerformanceLog &p) { p.set_dns_fail(26); }, 23, "26", 52},
    {"handled is only raised",
     [](PerformanceLog &p) {
         // Handled only keeps the larger value: 7 then 3 leaves 7.
         p.set_connections_handled(7);
         p.set_connections_handled(3);
     }, 3, "7", 32},
    {"additions add up",
     [](PerformanceLog &p) {
         // Completed requests are added up: 1 + 2 = 3.
         p.set_requests_completed(1);
         p.set_requests_completed(2);
     }, 5, "3", 34},
    {"the pool size is replaced",
     [](PerformanceLog &p) {
         // The pool size is replaced: 9 then 4 leaves 4.
         p.set_clients_in_pool(9);
         p.set_clients_in_pool(4);
     }, 6, "4", 35},
};
// clang-format on

TEST(PerformanceRecord, EachCounterHasItsColumns)
{
    for (const CounterCase &c : counter_cases) {
        SCOPED_TRACE(c.what);
        PerformanceLog perf;
        c.feed(perf);
        // Bytes are shown in whole kilobytes, cut down: 20*1024 + 1023 bytes gives 20.
        std::vector<std::string> fields = fields_of(perf.Build());
        ASSERT_EQ(fields.size(), 63u);
        /* The first record's change is the value itself. */
        EXPECT_EQ(column(fields, c.column), c.value);
        EXPECT_EQ(column(fields, c.delta_column), c.value);
        /* Every other counter column is still 0. */
        for (size_t col : {3, 4, 5, 6, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) {
            if (col != c.column) {
                EXPECT_EQ(column(fields, col), "0") << col;
            }
        }
        /* The next record shows no change. */
        fields = fields_of(perf.Build());
        EXPECT_EQ(column(fields, c.column), c.value);
        EXPECT_EQ(column(fields, c.delta_column), "0");
    }
}

TEST(PerformanceRecord, DeltasFollowThePreviousRecord)
{
    PerformanceLog perf;
    perf.set_bytes_in(1023);
    perf.set_clients_in_pool(5);
    perf.set_connections_handled(10);
    std::vector<std::string> first = fields_of(perf.Build());
    // 1023 / 1024 is cut down to 0 KB.
    EXPECT_EQ(column(first, 17), "0"); /* 1023 bytes are 0 KB */
    EXPECT_EQ(column(first, 46), "0");

    // Adds 1536 bytes, for 2559 in all: 2559 / 1024 gives 2 KB, a change of 2 against the first
    // record's 0.
    perf.set_bytes_in(2559 - 1023);
    perf.set_clients_in_pool(2);
    perf.set_connections_handled(4); /* lower: unchanged */
    std::vector<std::string> second = fields_of(perf.Build());
    EXPECT_EQ(column(second, 17), "2");
    EXPECT_EQ(column(second, 46), "2");
    EXPECT_EQ(column(second, 6), "2");
    // 2 - 5 = -3.
    EXPECT_EQ(column(second, 35), "-3"); /* a replaced value can fall */
    EXPECT_EQ(column(second, 3), "10");
    // Handled stays 10 because 4 is lower, so its change is 0.
    EXPECT_EQ(column(second, 32), "0");
}

TEST(PerformanceRecord, ShapeTimeAndSystemFigures)
{
    PerformanceLog perf;
    perf.threads_source_set(thread_report); /* as the start-up does */
    // The stamp is local time, so the expected text is built with localtime_r and strftime instead
    // of being written out.
    struct timeval when = {1700000000, 250000};
    std::string record = perf.Build(when);
    // The record fits PERFORMANCE_RECORD_MAX. It begins with its newline and ends on the last
    // figure, with no newline or comma after it.
    ASSERT_LT(record.size(), PERFORMANCE_RECORD_MAX);
    EXPECT_EQ(record.front(), '\n');
    EXPECT_NE(record.back(), '\n');
    EXPECT_NE(record.back(), ',');
    std::vector<std::string> fields = fields_of(record);
    ASSERT_EQ(fields.size(), 63u);

    char stamp[32];
    time_t seconds = when.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    EXPECT_EQ(column(fields, 1), stamp);
    // With no file open there is no start to count from, so elapsed is 0.
    EXPECT_EQ(column(fields, 2), "0"); /* no file open */
    EXPECT_EQ(std::stoull(column(fields, 24)), val_total_system_memory);
    EXPECT_GT(val_total_system_memory, 0u);
    EXPECT_LE(std::stoull(column(fields, 25)), val_total_system_memory);
    /* The thread counts add up to the table in use. */
    unsigned long long threads = 0;
    // Columns 7 to 11 divide the thread table between them and add up to settings.threads.max.
    for (size_t col = 7; col <= 11; col++)
        threads += std::stoull(column(fields, col));
    EXPECT_EQ(threads, static_cast<unsigned long long>(settings.threads.max));
    /* CPU times with six decimals, the total their sum. */
    double user = std::stod(column(fields, 58));
    double system = std::stod(column(fields, 59));
    // Each figure is printed to six decimals, so up to 0.5e-6 of rounding in user, in system and
    // in the total can add up to 1.5e-6.
    EXPECT_NEAR(std::stod(column(fields, 60)), user + system, 0.0000015);
    // A dot followed by six digits: "0.123456" has size 8 with its dot at 1, giving 7.
    EXPECT_EQ(column(fields, 58).size() - column(fields, 58).find('.'), 7u);
    EXPECT_EQ(column(fields, 61), column(fields, 58)); /* first record: delta = value */
}

/*------------------------------------------------- files it reads ---*/
struct SourceCase {
    const char *what;
    const char *statm;              /* NULL: no such file */
    const char *loadavg;            /* NULL: no such file */
    // 1 when the file was read, 0 when it was not.
    int want_memory;                /* read_memory_usage() */
    int want_load;                  /* set_read_load_avg() */
    std::vector<const char *> want; /* columns 26 to 31, then 53 to 57 */
};

TEST(PerformanceRecord, MemoryAndLoadFromTheirFiles)
{
    // statm counts pages while the columns are in KB. With a 4096-byte page, kb is 4 and 100 pages
    // show as "400".
    const size_t kb = static_cast<size_t>(pagesize / 1024);
    auto pages = [kb](size_t n) { return std::to_string(n * kb); };
    // Columns 26 to 31 take the statm numbers in the order 1, 2, 3, 4, 6, 5, so 30 pages come
    // before 5.
    const std::string p100 = pages(100), p50 = pages(50), p20 = pages(20), p10 = pages(10),
                      p30 = pages(30), p5 = pages(5);
    const std::vector<SourceCase> cases = {
        {"both readable",
         "100 50 20 10 5 30 0\n",
         "0.50 1.25 2.00 3/456 789\n",
         1,
         1,
         {p100.c_str(), p50.c_str(), p20.c_str(), p10.c_str(), p30.c_str(), p5.c_str(), "0.50",
          "1.25", "2.00", "3", "456"}},
        {"no memory file",
         nullptr,
         "0.50 1.25 2.00 3/456 789\n",
         0,
         1,
         {"0", "0", "0", "0", "0", "0", "0.50", "1.25", "2.00", "3", "456"}},
        {"fewer than seven numbers",
         "100 50 20 10 5 30\n",
         "1 2 3 4/5 6\n",
         0,
         1,
         {"0", "0", "0", "0", "0", "0", "1.00", "2.00", "3.00", "4", "5"}},
        {"no load file: the figures stay zero",
         "100 50 20 10 5 30 0\n",
         nullptr,
         1,
         0,
         {p100.c_str(), p50.c_str(), p20.c_str(), p10.c_str(), p30.c_str(), p5.c_str(), "0.00",
          "0.00", "0.00", "0", "0"}},
        {"a load file without the slash",
         "100 50 20 10 5 30 0\n",
         "0.5 0.5 0.5\n",
         1,
         0,
         {p100.c_str(), p50.c_str(), p20.c_str(), p10.c_str(), p30.c_str(), p5.c_str(), "0.00",
          "0.00", "0.00", "0", "0"}},
    };
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    int n = 0;
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.what);
        PerformanceLog perf;
        // Each case gets its own file names, so no earlier case's file can stand in for a missing
        // one.
        perf.statm_path = dir.file("statm" + std::to_string(n));
        perf.loadavg_path = dir.file("loadavg" + std::to_string(n));
        n++;
        if (c.statm != nullptr)
            write_file(perf.statm_path, c.statm);
        if (c.loadavg != nullptr)
            write_file(perf.loadavg_path, c.loadavg);

        // Every field is preset to 7 so that a read which fails can be seen to leave the struct
        // alone.
        statm_t mem = {7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(perf.read_memory_usage(&mem), c.want_memory);
        if (c.want_memory == 0) {
            EXPECT_EQ(mem.size, 7u); /* unchanged */
        }
        EXPECT_EQ(perf.set_read_load_avg(), c.want_load);

        std::vector<std::string> fields = fields_of(perf.Build());
        std::vector<size_t> columns = {26, 27, 28, 29, 30, 31, 53, 54, 55, 56, 57};
        for (size_t i = 0; i < columns.size(); i++)
            EXPECT_EQ(column(fields, columns[i]), c.want[i]) << "column " << columns[i];
    }
}

TEST(PerformanceRecord, LoadFiguresSurviveAFileThatGoesAway)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    PerformanceLog perf;
    perf.loadavg_path = dir.file("loadavg");
    write_file(perf.loadavg_path, "0.75 0.50 0.25 2/300 4000\n");
    // The first Build reads the file. The second finds it gone and keeps the figures it had.
    perf.Build();
    unlink(perf.loadavg_path.c_str());
    std::vector<std::string> fields = fields_of(perf.Build());
    EXPECT_EQ(column(fields, 53), "0.75");
    EXPECT_EQ(column(fields, 55), "0.25");
    EXPECT_EQ(column(fields, 57), "300");
}

/*-------------------------------------------------------------- file ---*/
TEST_F(PerformanceTest, NewFileStartsWithTheLegend)
{
    PerformanceLog perf;
    // These records are built before the file exists, so Write opens it and writes the legend
    // first.
    perf.set_requests_completed(3);
    perf.Write();
    perf.set_requests_completed(2);
    perf.Write();
    std::string text = read_file(settings.paths.performance_log);
    const std::string &legend = performance_legend();
    ASSERT_EQ(text.compare(0, legend.size(), legend), 0) << text;
    /* The legend's newline, then each record's own: an empty line between. */
    EXPECT_EQ(text.substr(legend.size(), 1), "\n");
    EXPECT_NE(text.back(), '\n');
    std::string records = text.substr(legend.size());
    // The search starts at 1, skipping the first record's own newline, so it finds the second
    // record's.
    size_t second = records.find('\n', 1);
    ASSERT_NE(second, std::string::npos);
    std::vector<std::string> first = fields_of(records.substr(0, second));
    std::vector<std::string> next = fields_of(records.substr(second));
    EXPECT_EQ(column(first, 2), "0"); /* built before the file was opened */
    EXPECT_EQ(column(first, 5), "3");
    // 3 + 2 = 5 in all, with a change of 2 against the first record.
    EXPECT_EQ(column(next, 5), "5");
    EXPECT_EQ(column(next, 34), "2");
    EXPECT_TRUE(perf.IsOpen());

    /* Once the file is open, the time counts from the start. */
    PerformanceLog later;
    later.Write();
    struct timeval in_a_while;
    gettimeofday(&in_a_while, nullptr);
    in_a_while.tv_sec += 5;
    // The file opened moments before, so a time 5 seconds ahead counts 5 seconds, or 6 if a second
    // boundary passed in between.
    int elapsed = std::stoi(column(fields_of(later.Build(in_a_while)), 2));
    EXPECT_GE(elapsed, 5);
    EXPECT_LE(elapsed, 6);
}

TEST_F(PerformanceTest, ExistingFileGetsNoSecondLegend)
{
    // Existing data without a final newline. The record brings its own newline, so the file reads
    // "earlier data\n" and then the fields.
    write_file(settings.paths.performance_log, "earlier data");
    PerformanceLog perf;
    perf.Write();
    std::string text = read_file(settings.paths.performance_log);
    EXPECT_EQ(text.compare(0, 13, "earlier data\n"), 0) << text;
    EXPECT_EQ(text.find("Time Stamp"), std::string::npos);
    // substr(12) starts at the record's newline, just after "earlier data".
    EXPECT_EQ(fields_of(text.substr(12)).size(), 63u);
}

TEST_F(PerformanceTest, FailuresAreLoggedAndRetried)
{
    const std::string missing = dir_.file("missing/performance.log");
    struct {
        const char *what;
        std::string path;
        std::string want_log; /* "" for none */
    } cases[] = {
        {"a directory that does not exist", missing, "failed to open " + missing},
        {"a device that takes no data", "/dev/full", "failed to write into /dev/full"},
        {"no file configured", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_strncpy(settings.paths.performance_log, c.path.c_str(),
                  sizeof(settings.paths.performance_log));
        // Only what this case adds to the system log is examined.
        size_t log_before = log_text().size();
        PerformanceLog perf;
        perf.Write();
        // The second Write tries the file again and fails again within the same minute.
        perf.Write();
        EXPECT_FALSE(perf.IsOpen()); /* closed again after a failure */
        std::string log = log_text().substr(log_before);
        if (c.want_log.empty()) {
            EXPECT_EQ(log, "");
            continue;
        }
        /* Said once, not with every record: the second failure within the
         * minute is held back. */
        size_t first = log.find(c.want_log);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(c.want_log, first + 1), std::string::npos) << log;
    }
    /* Nothing was created where nothing was asked for. */
    EXPECT_EQ(files_in(dir_.path()).size(), 1u); /* the system log */

    /* Still tried with every record: once the directory exists the next
     * record starts the file, legend first, without a word in the log. */
    s_strncpy(settings.paths.performance_log, missing.c_str(),
              sizeof(settings.paths.performance_log));
    // Once the directory exists, the next Write opens the file with no earlier failure to report.
    ASSERT_EQ(mkdir(dir_.file("missing").c_str(), 0700), 0);
    size_t log_before = log_text().size();
    PerformanceLog perf;
    perf.Write();
    EXPECT_TRUE(perf.IsOpen());
    EXPECT_EQ(read_file(missing).find("Time Stamp"), 0u);
    EXPECT_EQ(log_text().substr(log_before).find("failed to"), std::string::npos);
}

TEST_F(PerformanceTest, RotationMovesTheFileAndStartsANewOne)
{
    struct {
        const char *what;
        int process_old_logs;
        // If false, the file is written beforehand so that Rotate meets a closed file.
        bool is_written_first; /* the file is open when rotated */
        // Only process_old 1 queues the moved file for compression; 2 queues nothing.
        size_t want_queued;
    } cases[] = {
        {"open file", 2, true, 0},
        {"closed file left by an earlier run", 2, false, 0},
        {"queued for compression", 1, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One subdirectory per case, such as "r2w", so each case's rotated file is counted on its
        // own.
        std::string sub = dir_.file(std::string("r") + std::to_string(c.process_old_logs) +
                                    (c.is_written_first ? "w" : "c"));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        s_strncpy(settings.paths.performance_log, (sub + "/performance.log").c_str(),
                  sizeof(settings.paths.performance_log));
        settings.logs.process_old = c.process_old_logs;
        PerformanceLog perf;
        if (c.is_written_first) {
            perf.Write();
            ASSERT_TRUE(perf.IsOpen());
        } else {
            // A file left over from an earlier run, which this PerformanceLog never opened.
            write_file(settings.paths.performance_log, performance_legend() + "\nold");
        }
        int queued = ziplist_length();
        perf.Rotate();
        EXPECT_FALSE(perf.IsOpen());
        EXPECT_EQ(static_cast<size_t>(ziplist_length() - queued), c.want_queued);

        std::vector<std::string> names = files_in(sub);
        ASSERT_EQ(names.size(), 1u);
        // The moved file is named with a fourteen-digit stamp before "-performance.log", and the
        // live path no longer exists.
        EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d{14}-performance\\.log")))
            << names[0];
        EXPECT_EQ(read_file(sub + "/" + names[0]).compare(0, 10, "Time Stamp"), 0);

        /* The next record starts a new file, with the legend, time 0. */
        perf.Write();
        std::string text = read_file(settings.paths.performance_log);
        const std::string &legend = performance_legend();
        ASSERT_EQ(text.compare(0, legend.size(), legend), 0) << text;
        // The new file counts its time from its own start, so the first record shows 0.
        EXPECT_EQ(column(fields_of(text.substr(legend.size())), 2), "0");
        // The rotated file plus the new one.
        EXPECT_EQ(files_in(sub).size(), 2u);
    }
    /* The compression queue is the log module's; leave it empty. */
    for (int i = 0; i < 8 && ziplist_length() > 0; i++)
        zip_files(nullptr);
    EXPECT_EQ(ziplist_length(), 0);
}
