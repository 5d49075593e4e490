/*
 * performance.h - the performance log: a comma-separated record of the
 * proxy's load every two seconds (counters fed from all over the proxy,
 * their change since the last record, thread states, memory, load and CPU
 * time), its service thread and its rotation.
 */
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

/* Seconds between two records. */
constexpr unsigned performance_log_write_invl = 2;

/* A record never exceeds PERFORMANCE_RECORD_MAX - 1 characters. */
constexpr size_t PERFORMANCE_RECORD_MAX = 1024;

/* statm_t - the seven numbers of /proc/self/statm, in kilobytes. */
struct statm_t {
    size_t size;     /* whole program */
    size_t resident; /* resident set */
    size_t shared;   /* shared pages */
    size_t text;     /* code */
    size_t lib;      /* library */
    size_t data;     /* data and stack */
    size_t dt;       /* dirty pages (not shown) */
};

/*
 * PerformanceLog - the counters and the record builder. Any thread may
 * call the set_ operations: each counter is one atomic word on a cache line
 * of its own, so counting is a single lock-free addition and threads
 * counting different things never touch the same line. Only the
 * performance thread builds records, so the previous values need no lock;
 * <file_lock> serialises Write() with Rotate().
 */
/* thread_repo_t - slot counts by state, in the order the performance log
 * shows them. */
struct thread_repo_t {
    int spare;    /* THREAD_UNUSED */
    int in_use;   /* THREAD_CLIENT */
    int waiting;  /* THREAD_WAITING */
    int starting; /* THREAD_SPECIAL */
    int prefetch; /* THREAD_PREFETCH */
};

class PerformanceLog
{
  public:
    PerformanceLog();
    ~PerformanceLog();
    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

    /* Start() - notes now as the start time ("Elapsed Time" counts from it). */
    void Start();

    /* threads_source_set() - the routine that counts the connection threads
     * by state for each record; the thread table installs it at start-up.
     * Without one the thread columns are 0. */
    void threads_source_set(void (*fn)(thread_repo_t *repo));

    /* Raised to <n> when <n> is greater, else unchanged. */
    void set_connections_handled(uint64_t n);
    /* Replaced by <n>. */
    void set_clients_in_pool(uint64_t n)
    {
        put(PERF_CLIENTS_IN_POOL, n);
    }
    void set_connection_pool_size(uint64_t n)
    {
        put(PERF_CONNECTION_POOL_SIZE, n);
    }
    /* Increased by <n>. */
    void set_connections_closed(uint64_t n)
    {
        add(PERF_CONNECTIONS_CLOSED, n);
    }
    void set_requests_completed(uint64_t n)
    {
        add(PERF_REQUESTS_COMPLETED, n);
    }
    void set_threading_error(uint64_t n)
    {
        add(PERF_THREADING_ERROR, n);
    }
    void set_new_connection(uint64_t n)
    {
        add(PERF_NEW_CONNECTION, n);
    }
    void set_connection_fail(uint64_t n)
    {
        add(PERF_CONNECTION_FAIL, n);
    }
    void set_connection_pool_hit(uint64_t n)
    {
        add(PERF_CONNECTION_POOL_HIT, n);
    }
    void set_bytes_in(uint64_t n)
    {
        add(PERF_BYTES_IN, n);
    }
    void set_bytes_out(uint64_t n)
    {
        add(PERF_BYTES_OUT, n);
    }
    void set_cache_mmaps_created(uint64_t n)
    {
        add(PERF_CACHE_MMAPS_CREATED, n);
    }
    void set_cache_mmaps_deleted(uint64_t n)
    {
        add(PERF_CACHE_MMAPS_DELETED, n);
    }
    void set_dns_hit(uint64_t n)
    {
        add(PERF_DNS_HIT, n);
    }
    void set_dns_miss(uint64_t n)
    {
        add(PERF_DNS_MISS, n);
    }
    void set_dns_fail(uint64_t n)
    {
        add(PERF_DNS_FAIL, n);
    }

    uint64_t get_connections_handled() const
    {
        return get(PERF_CONNECTIONS_HANDLED);
    }
    uint64_t get_connections_closed() const
    {
        return get(PERF_CONNECTIONS_CLOSED);
    }
    uint64_t get_requests_completed() const
    {
        return get(PERF_REQUESTS_COMPLETED);
    }
    uint64_t get_clients_in_pool() const
    {
        return get(PERF_CLIENTS_IN_POOL);
    }
    uint64_t get_threading_error() const
    {
        return get(PERF_THREADING_ERROR);
    }
    uint64_t get_new_connection() const
    {
        return get(PERF_NEW_CONNECTION);
    }
    uint64_t get_connection_fail() const
    {
        return get(PERF_CONNECTION_FAIL);
    }
    uint64_t get_connection_pool_hit() const
    {
        return get(PERF_CONNECTION_POOL_HIT);
    }
    uint64_t get_connection_pool_size() const
    {
        return get(PERF_CONNECTION_POOL_SIZE);
    }
    uint64_t get_bytes_in() const
    {
        return get(PERF_BYTES_IN);
    }
    uint64_t get_bytes_out() const
    {
        return get(PERF_BYTES_OUT);
    }
    uint64_t get_cache_mmaps_created() const
    {
        return get(PERF_CACHE_MMAPS_CREATED);
    }
    uint64_t get_cache_mmaps_deleted() const
    {
        return get(PERF_CACHE_MMAPS_DELETED);
    }
    uint64_t get_dns_hit() const
    {
        return get(PERF_DNS_HIT);
    }
    uint64_t get_dns_miss() const
    {
        return get(PERF_DNS_MISS);
    }
    uint64_t get_dns_fail() const
    {
        return get(PERF_DNS_FAIL);
    }

    /* read_memory_usage() - the first line of <statm_path> into <out>, each
     * number in kilobytes; 1, or 0 (<out> unchanged) when the file cannot be
     * opened or read or holds fewer than seven numbers. */
    int read_memory_usage(statm_t *out);
    /* set_read_load_avg() - the load figures from <loadavg_path>; 1, or 0
     * with the figures unchanged. */
    int set_read_load_avg();
    /* set_my_rusage() - the process's user, system and total CPU seconds;
     * 1, or 0 with the times unchanged. */
    int set_my_rusage();

    /* Build() - the next record as of now (or <now>): a newline and the 63
     * fields; the values written become the previous ones. */
    std::string Build();
    std::string Build(const struct timeval &now);

    /* Write() - builds a record and appends it to the file named by
     * settings.paths.performance_log (nothing when that is empty), opening
     * the file first when it is closed and writing the legend into an empty
     * one. Failures are logged; the file is then closed and opened again
     * next time. */
    void Write();

    /* Rotate() - moves the file to a time-stamped name and closes it; the
     * next Write() starts a new file with the legend. */
    void Rotate();

    /* Whether the file is open now. */
    bool IsOpen() const
    {
        return fd.load() != -1;
    }

    /* Where the figures come from; tests point them elsewhere. */
    std::string statm_path = "/proc/self/statm";
    std::string loadavg_path = "/proc/loadavg";

  private:
    std::atomic<void (*)(thread_repo_t *)> threads_source{nullptr};

    enum Counter {
        PERF_THREADING_ERROR,
        PERF_CONNECTION_POOL_SIZE,
        PERF_NEW_CONNECTION,
        PERF_CONNECTION_FAIL,
        PERF_CONNECTION_POOL_HIT,
        PERF_DNS_FAIL,
        PERF_DNS_HIT,
        PERF_BYTES_OUT,
        PERF_BYTES_IN,
        PERF_CLIENTS_IN_POOL,
        PERF_REQUESTS_COMPLETED,
        PERF_CONNECTIONS_CLOSED,
        PERF_CONNECTIONS_HANDLED,
        PERF_CACHE_MMAPS_CREATED,
        PERF_CACHE_MMAPS_DELETED,
        PERF_DNS_MISS,
        PERF_N
    };
    struct alignas(64) Slot {
        std::atomic<uint64_t> value{0};
    };

    void add(Counter which, uint64_t n)
    {
        counters[which].value.fetch_add(n, std::memory_order_relaxed);
    }
    void put(Counter which, uint64_t n)
    {
        counters[which].value.store(n, std::memory_order_relaxed);
    }
    uint64_t get(Counter which) const
    {
        return counters[which].value.load(std::memory_order_relaxed);
    }
    void close_locked();

    struct timeval start_time;
    Slot counters[PERF_N];

    /* Load figures of the last good read of the load file. */
    float load_1 = 0, load_5 = 0, load_15 = 0;
    unsigned running = 0, waiting = 0;

    /* CPU seconds now and at the previous record. */
    double user_time = 0, system_time = 0, total_time = 0;
    double prv_user_time = 0, prv_system_time = 0, prv_total_time = 0;

    /* The values written in the previous record, in column order (bytes
     * in kilobytes): the client counters, the thread counts, the others. */
    static constexpr int PERF_N_CLIENT_COLUMNS = 4;
    static constexpr int PERF_N_THREAD_COLUMNS = 5;
    static constexpr int PERF_N_OTHER_COLUMNS = 12;
    int64_t prv_clients[PERF_N_CLIENT_COLUMNS] = {};
    int32_t prv_threads[PERF_N_THREAD_COLUMNS] = {};
    int64_t prv_others[PERF_N_OTHER_COLUMNS] = {};

    std::mutex file_lock;    /* held while the file is opened, written, closed, moved */
    std::atomic<int> fd{-1}; /* the open file, -1 while closed; changed under file_lock */
};

/* The proxy's one performance log (never destroyed: its thread may still
 * write while the process exits). */
extern PerformanceLog &performance_log;

/* performance_legend() - the legend line: the 63 column names. */
const std::string &performance_legend();

/* System figures read once: the page size in bytes and the physical
 * memory in kilobytes. */
extern const long pagesize;
extern const uint64_t val_total_system_memory;

/* performance_check() - the performance thread: forever a record, then a
 * wait until performance_log_write_invl seconds after the previous one. */
void *performance_check(void *unused);

/* performance_log_rotate() - Rotate() of the proxy's log; run on SIGUSR1
 * after the other logs. */
void performance_log_rotate();

/* performance_module - the performance thread. */
struct Module;
extern const Module performance_module;
