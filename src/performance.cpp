/*
 * performance.cpp - the performance log: counters, the record, the file
 * and its rotation, the performance thread.
 *
 * DESIGN: the counters are fed by every connection thread (sockets, DNS,
 * connects, the pools, finished requests) with one relaxed atomic addition
 * each; the performance thread reads them every two seconds, builds a
 * record outside any lock and appends it under <file_lock>, which the
 * SIGUSR1 thread takes to move the file aside. The record's previous values
 * belong to the performance thread alone.
 */
#include "performance.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "compat.h"
#include "globals.h"
#include "log.h"
#include "registry.h"

// The column names of a record, in the order Build() writes its fields. performance_legend_build()
// joins them into the first line of a new file, so a field added to the record needs its name here
// at the same place.
static const char *const PERFORMANCE_COLUMNS[] = {
    "Time Stamp (YYYYMMDDhhmmss)",
    "Elapsed Time",
    "Client Connections Handled",
    "Client Connections Closed",
    "Client Transactions Handled",
    "Client Connections in Pool",
    "Spare Client Threads",
    "Client Threads in Use",
    "Client Threads in Waiting",
    "Threads Starting up",
    "Threads Reserved for Prefetching",
    "Threading Errors",
    "Outbound Connections created",
    "Outbound Connections Failed",
    "Outbound Connection Pool Reused",
    "Outbound Connections in Pool",
    "Bytes in (KBytes)",
    "Bytes Out (KBytes)",
    "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory",
    "DNS Queries Reused",
    "New DNS Queries",
    "DNS Query failures",
    "Total System Memory (KBytes)",
    "Free System Memory (KBytes)",
    "Pelmora Virtual Memory (KBytes)",
    "Pelmora Resident Memory (KBytes)",
    "Pelmora Shared Memory (KBytes)",
    "Pelmora Code Memory (KBytes)",
    "Pelmora Data Memory (KBytes)",
    "Pelmora Library Memory (KBytes)",
    "Connections Handled Delta",
    "Connections Closed Delta",
    "Transactions Handled Delta",
    "Client Pool Delta",
    "Spare Threads Delta",
    "Active Threads Delta",
    "Threads Waiting Delta",
    "Threads Starting up Delta",
    "Threads Prefetching Delta",
    "Threading Errors Delta",
    "Outbound Connections created Delta",
    "Outbound Connections Failed Delta",
    "Outbound Connection Pool Reused Delta",
    "Outbound Connections in Pool Delta",
    "Bytes in (KBytes) Delta",
    "Bytes Out (KBytes) Delta",
    "Caching Objects Created in Memory Delta",
    "Caching Objects Removed from Memory Delta",
    "DNS Queries Reused Delta",
    "New DNS Queries Delta",
    "DNS Query failures Delta",
    "load avg.(1 min)",
    "load avg.(5 min)",
    "load avg.(15 min)",
    "Running Processes",
    "Waiting Processes",
    "User Time",
    "System Time",
    "Total (user + system) Time",
    "User Time Delta",
    "System Time Delta",
    "Total Time Delta",
};
static const size_t PERFORMANCE_N_COLUMNS =
    sizeof(PERFORMANCE_COLUMNS) / sizeof(PERFORMANCE_COLUMNS[0]);
// Breaks the build when the count of names no longer matches the 63 fields that Build() writes.
static_assert(sizeof(PERFORMANCE_COLUMNS) / sizeof(PERFORMANCE_COLUMNS[0]) == 63,
              "a record has 63 columns");

static const size_t STATM_LINE_MAX = 1024; /* bytes of the first line read, NUL included */

static long performance_pagesize();
static uint64_t performance_total_memory();
static std::string performance_legend_build();
static void record_add(char *buf, size_t *used, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Page size in bytes, read once at start. Build() and read_memory_usage() use it to turn page
// counts into KBytes.
const long pagesize = performance_pagesize();
// Total physical memory in KBytes, fixed for the run and repeated in column 24 of every record.
// performance_total_memory() calls performance_pagesize() itself, so this value does not depend on
// <pagesize> being initialized first.
const uint64_t val_total_system_memory = performance_total_memory();

// Made with new and never deleted, so static destruction at exit never runs its destructor, and
// threads still adding to counters find a live object.
PerformanceLog &performance_log = *new PerformanceLog();

/*------------------------------------------------------------- life ---*/
PerformanceLog::PerformanceLog()
{
    // Sets the moment from which a record's Elapsed Time is counted.
    Start();
}

PerformanceLog::~PerformanceLog()
{
    // Takes the same lock as Write() and Rotate(), so the descriptor is never closed while a write
    // is in progress.
    std::lock_guard<std::mutex> hold(file_lock);
    close_locked();
}

void
PerformanceLog::Start()
{
    gettimeofday(&start_time, nullptr);
}

void
PerformanceLog::threads_source_set(void (*fn)(thread_repo_t *repo))
{
    // Build() loads this pointer for every record. Until one is set, the five thread columns are
    // written as 0.
    threads_source.store(fn);
}

/*---------------------------------------------------------- counters ---*/
void
PerformanceLog::set_connections_handled(uint64_t n)
{
    // Keeps the largest value reported rather than the last one, so the counter never goes
    // backwards.
    std::atomic<uint64_t> &handled = counters[PERF_CONNECTIONS_HANDLED].value;
    uint64_t seen = handled.load(std::memory_order_relaxed);
    // When the exchange fails, compare_exchange_weak reloads <seen>, and the loop ends once the
    // stored value is at least <n>. E.g. with 10 stored, n = 8 leaves 10, while n = 12 stores 12
    // even if another thread stored 11 in between.
    while (n > seen && !handled.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

/*----------------------------------------------------------- figures ---*/
int
PerformanceLog::read_memory_usage(statm_t *out)
{
    // Returns 0 on any failure. Build() then writes zeros in the six memory columns.
    FILE *file = s_fopen(statm_path.c_str(), "r");
    if (file == nullptr)
        return 0;
    char line[STATM_LINE_MAX];
    bool is_read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!is_read)
        return 0;
    unsigned long n[7];
    // All seven page counts of the first line are needed; a shorter line returns 0.
    if (sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5],
               &n[6]) != 7)
        return 0;
    // A 4096-byte page gives 4 KBytes per page, so 2500 resident pages become 10000 KBytes.
    size_t kb_per_page = static_cast<size_t>(pagesize / 1024);
    out->size = n[0] * kb_per_page;
    out->resident = n[1] * kb_per_page;
    out->shared = n[2] * kb_per_page;
    out->text = n[3] * kb_per_page;
    out->lib = n[4] * kb_per_page;
    out->data = n[5] * kb_per_page;
    out->dt = n[6] * kb_per_page;
    return 1;
}

int
PerformanceLog::set_read_load_avg()
{
    FILE *file = s_fopen(loadavg_path.c_str(), "r");
    if (file == nullptr)
        return 0;
    float one, five, fifteen;
    unsigned n_running, n_waiting;
    // Reads three load averages and an "a/b" pair into <n_running> and <n_waiting>, then skips one
    // more field. With fewer than five values it returns 0 and leaves the previous figures in
    // place, and the record repeats them.
    int n = fscanf(file, "%f %f %f %u/%u %*s", &one, &five, &fifteen, &n_running, &n_waiting);
    fclose(file);
    if (n != 5)
        return 0;
    load_1 = one;
    load_5 = five;
    load_15 = fifteen;
    running = n_running;
    waiting = n_waiting;
    return 1;
}

int
PerformanceLog::set_my_rusage()
{
    struct rusage usage;
    // On failure the times keep their previous values, so this record shows them again with deltas
    // of 0.
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Seconds as a double: 3 s and 250000 µs give 3.25.
    user_time = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1000000.0;
    system_time = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1000000.0;
    total_time = user_time + system_time;
    return 1;
}

/*------------------------------------------------------------ record ---*/
std::string
PerformanceLog::Build()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // One clock read serves both the time stamp and the elapsed time.
    return Build(now);
}

std::string
PerformanceLog::Build(const struct timeval &now)
{
    statm_t mem = {};
    if (read_memory_usage(&mem) == 0)
        mem = statm_t{};

    char stamp[32];
    time_t seconds = now.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    // Local time as fourteen digits, from year to second; the buffer holds them with room to
    // spare.
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);

    thread_repo_t threads_now = {};
    // The thread figures come only through the registered source and stay 0 without one.
    if (void (*count_threads)(thread_repo_t *) = threads_source.load())
        count_threads(&threads_now);
    // The return values are ignored: a failed read leaves the previous figures in the record.
    set_read_load_avg();
    set_my_rusage();

    unsigned long long elapsed = 0;
    // Elapsed time is counted only while the file is open and the clock has passed the start;
    // otherwise the column holds 0.
    if (fd.load() != -1 && now.tv_sec > start_time.tv_sec)
        elapsed = static_cast<unsigned long long>(now.tv_sec - start_time.tv_sec);

    /* The counters in the order of their columns: 3 to 6, then 12 to 23
     * (each followed by its change in 32 to 35 and 41 to 52). */
    const int64_t clients[PERF_N_CLIENT_COLUMNS] = {
        static_cast<int64_t>(get_connections_handled()),
        static_cast<int64_t>(get_connections_closed()),
        static_cast<int64_t>(get_requests_completed()),
        static_cast<int64_t>(get_clients_in_pool()),
    };
    const int64_t others[PERF_N_OTHER_COLUMNS] = {
        static_cast<int64_t>(get_threading_error()),
        static_cast<int64_t>(get_new_connection()),
        static_cast<int64_t>(get_connection_fail()),
        static_cast<int64_t>(get_connection_pool_hit()),
        static_cast<int64_t>(get_connection_pool_size()),
        static_cast<int64_t>(get_bytes_in() / 1024),
        static_cast<int64_t>(get_bytes_out() / 1024),
        static_cast<int64_t>(get_cache_mmaps_created()),
        static_cast<int64_t>(get_cache_mmaps_deleted()),
        static_cast<int64_t>(get_dns_hit()),
        static_cast<int64_t>(get_dns_miss()),
        static_cast<int64_t>(get_dns_fail()),
    };
    const int32_t threads[PERF_N_THREAD_COLUMNS] = {threads_now.spare, threads_now.in_use,
                                                    threads_now.waiting, threads_now.starting,
                                                    threads_now.prefetch};

    // Free memory in KBytes: available pages times the page size, e.g. 1000 pages of 4096 bytes
    // give 4000.
    const unsigned long long free_kb = static_cast<unsigned long long>(sysconf(_SC_AVPHYS_PAGES)) *
                                       static_cast<unsigned long long>(pagesize) / 1024;

    char buf[PERFORMANCE_RECORD_MAX];
    size_t used = 0;
    buf[0] = '\0';
    // Each record begins with its line break instead of ending with one. Stamp and elapsed time
    // are columns 1 and 2.
    record_add(buf, &used, "\n%s,%llu,", stamp, elapsed);
    for (int64_t value : clients)
        record_add(buf, &used, "%llu,", static_cast<unsigned long long>(value));
    for (int32_t value : threads)
        record_add(buf, &used, "%u,", static_cast<unsigned>(value));
    for (int64_t value : others)
        record_add(buf, &used, "%llu,", static_cast<unsigned long long>(value));
    record_add(buf, &used, "%llu,%llu,", static_cast<unsigned long long>(val_total_system_memory),
               free_kb);
    record_add(buf, &used, "%zu,%zu,%zu,%zu,%zu,%zu,", mem.size, mem.resident, mem.shared, mem.text,
               mem.data, mem.lib);
    // Changes since the previous record: a count that went from 100 to 130 shows 30. The value is
    // signed, so a figure that fell, such as a pool size, shows as negative.
    for (int i = 0; i < PERF_N_CLIENT_COLUMNS; i++)
        record_add(buf, &used, "%lld,", static_cast<long long>(clients[i] - prv_clients[i]));
    for (int i = 0; i < PERF_N_THREAD_COLUMNS; i++)
        record_add(buf, &used, "%ld,", static_cast<long>(threads[i] - prv_threads[i]));
    for (int i = 0; i < PERF_N_OTHER_COLUMNS; i++)
        record_add(buf, &used, "%lld,", static_cast<long long>(others[i] - prv_others[i]));
    record_add(buf, &used, "%.2f,%.2f,%.2f,%u,%u,", static_cast<double>(load_1),
               static_cast<double>(load_5), static_cast<double>(load_15), running, waiting);
    record_add(buf, &used, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f", user_time, system_time, total_time,
               user_time - prv_user_time, system_time - prv_system_time,
               total_time - prv_total_time);

    // These previous values are read and written only here, on the performance thread, so they
    // need no lock.
    std::copy(std::begin(clients), std::end(clients), prv_clients);
    std::copy(std::begin(threads), std::end(threads), prv_threads);
    std::copy(std::begin(others), std::end(others), prv_others);
    prv_user_time = user_time;
    prv_system_time = system_time;
    prv_total_time = total_time;
    // <used> excludes the terminating NUL, so the string holds exactly the record's text.
    return std::string(buf, used);
}

/*-------------------------------------------------------------- file ---*/
/* A file that cannot be opened or written is tried again with every record,
 * but said at most once a minute: a path that is wrong stays wrong, and a
 * line every two seconds would bury the rest of the log. */
static LOG_RATE performance_open_rate = {60000, {0}, {0}};
static LOG_RATE performance_write_rate = {60000, {0}, {0}};

static void
performance_failure(LOG_RATE *rate, const char *what)
{
    // Logs only when log_rate_pass() lets the line through at the current time in milliseconds.
    // The note built from <n_held> goes at the end of that line.
    unsigned long n_held = 0;
    if (log_rate_pass(rate, log_now_ms(), &n_held))
        putlog(LOG_ERROR, "%s %s%s", what, settings.paths.performance_log,
               log_rate_note(n_held).c_str());
}

void
PerformanceLog::Write()
{
    // Built before the lock is taken, so Rotate() waits only for the write itself, not for the
    // /proc reads.
    std::string record = Build();

    std::lock_guard<std::mutex> hold(file_lock);
    /* The path is a start-up setting, read without a lock. */
    if (settings.paths.performance_log[0] == '\0')
        return;
    // A closed descriptor is reopened here with the next record. It may never have been opened, or
    // Rotate() or a failed write may have closed it, so a rotated file starts afresh.
    if (fd.load() == -1) {
        int opened =
            s_open64(settings.paths.performance_log, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (opened < 0) {
            performance_failure(&performance_open_rate, "failed to open");
            return;
        }
        fd.store(opened);
        // An offset of 0 after seeking to the end means the file is empty, newly created or left
        // empty, and it gets the legend first. A file that already holds data is appended to
        // without a legend.
        if (lseek(opened, 0, SEEK_END) == 0) {
            const std::string &legend = performance_legend();
            if (write(opened, legend.data(), legend.size()) < 0) {
                performance_failure(&performance_write_rate, "failed to write into");
                // Closing makes the next record try the open and the legend again.
                close_locked();
                return;
            }
        }
    }
    if (write(fd.load(), record.data(), record.size()) < 0) {
        performance_failure(&performance_write_rate, "failed to write into");
        // Closed so that the next Write() reopens the path, which may then name a different file.
        close_locked();
    }
}

void
PerformanceLog::Rotate()
{
    std::lock_guard<std::mutex> hold(file_lock);
    if (settings.paths.performance_log[0] == '\0')
        return;
    /* Moved whether open or not: a file left by an earlier run goes too. A
     * file that cannot be moved is closed all the same and written on. */
    errno = 0;
    // errno is cleared first so that a failure can be told apart: ENOENT means there was no file
    // to move and is not logged.
    std::string moved = time_stamped_rename(settings.paths.performance_log);
    if (moved.empty()) {
        if (errno != ENOENT)
            putlog(LOG_ERROR, "failed to rotate %s", settings.paths.performance_log);
    } else if (settings.logs.process_old == 1) {
        // The moved file is passed on only when settings.logs.process_old is 1.
        add_to_ziplist(moved);
    }
    if (fd.load() != -1) {
        // Flushes the written records to disk before the descriptor goes.
        fsync(fd.load());
        close_locked();
    }
}

void
PerformanceLog::close_locked()
{
    // The exchange takes the descriptor and marks the file closed in one step, so each descriptor
    // is closed at most once. Callers hold <file_lock>.
    int open_fd = fd.exchange(-1);
    if (open_fd != -1)
        close(open_fd);
}

/*----------------------------------------------------------- process ---*/
const std::string &
performance_legend()
{
    // Built on the first call; C++ runs that initialization once even when several threads call at
    // the same time. It is never freed, so it stays valid at exit.
    static const std::string *legend = new std::string(performance_legend_build());
    return *legend;
}

void *
performance_check(void *unused)
{
    (void)unused;
    log_client_id_set(0);
    struct timespec next;
    // A monotonic deadline, so setting the wall clock neither shortens nor stretches the interval.
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        performance_log.Write();
        /* Keep to the interval however long the record took. */
        next.tv_sec += performance_log_write_invl;
        // The sleep runs to an absolute deadline: if a record took 0.3 s, the next one still
        // starts on schedule. A signal that interrupts the sleep resumes it toward the same
        // deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return nullptr;
}

void
performance_log_rotate()
{
    performance_log.Rotate();
}

/*----------------------------------------------------------- helpers ---*/
static long
performance_pagesize()
{
    long size = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 bytes when sysconf fails.
    return size > 0 ? size : 4096;
}

static uint64_t
performance_total_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    // A count that cannot be had gives 0 KBytes.
    if (pages < 0)
        return 0;
    // 2,000,000 pages of 4096 bytes give 8,000,000 KBytes.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(performance_pagesize()) / 1024;
}

/* The names joined by commas: each name but the first after a blank, names
 * 1 to 51 and 60 to 62 followed by one, and a newline at the end. */
static std::string
performance_legend_build()
{
    std::string legend;
    for (size_t i = 0; i < PERFORMANCE_N_COLUMNS; i++) {
        size_t column = i + 1;
        if (column > 1)
            legend += ' ';
        legend += PERFORMANCE_COLUMNS[i];
        // Traced: column 1 gives "Time Stamp (YYYYMMDDhhmmss) ,", column 52 gives " DNS Query
        // failures Delta," and column 63 gives " Total Time Delta" followed by the newline.
        if (column <= 51 || (column >= 60 && column <= 62))
            legend += ' ';
        if (column < PERFORMANCE_N_COLUMNS)
            legend += ',';
    }
    legend += '\n';
    return legend;
}

/* Appends a formatted piece to the record in <buf>, within what is left of
 * its PERFORMANCE_RECORD_MAX bytes; a piece that does not fit is cut. */
static void
record_add(char *buf, size_t *used, const char *format, ...)
{
    // Stops once only the byte for the NUL is left.
    if (*used >= PERFORMANCE_RECORD_MAX - 1)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf writes at most the rest of the buffer, NUL included, and returns the length the
    // whole piece would have had.
    int n = vsnprintf(buf + *used, PERFORMANCE_RECORD_MAX - *used, format, args);
    va_end(args);
    if (n < 0)
        return;
    // With 10 bytes left and a 15-character piece, 10 characters are kept and <used> grows by 10,
    // so the next call stops at the first check.
    size_t left = PERFORMANCE_RECORD_MAX - 1 - *used;
    *used += static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
}

// Registers performance_check() as the single thread of this module.
const Module performance_module = {
    .name = "performance",
    .threads = {{performance_check, "performance_check", false}},
};
