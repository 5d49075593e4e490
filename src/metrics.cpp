/*
 * metrics.cpp - the "/metrics" page: the proxy's figures in the Prometheus
 * text exposition format, and the writer that keeps the page well formed.
 *
 * DESIGN: nothing here runs on the request path. A scrape runs on the connection thread of the
 * interface request and reads each source the way its own pages do: the
 * statistics groups under each group's lock in turn, the thread table
 * under threadlistlock (thread_report), the upstream pool under its lock
 * (a copy of the list), the cache's figures under the cache section's mutex;
 * never two of those at once. The performance counters are atomics.
 *
 * Names follow one scheme: "pelmora_" then what is counted, then the unit
 * ("_bytes", "_seconds"), then "_total" on every counter; the process's CPU
 * time and memory also go by the names every exporter gives them
 * ("process_..."), so that ready-made dashboards find them. Open-ended sets
 * (hosts, content types, users, client addresses, stores) are labels; their
 * size is bounded by the statistics groups' limit and the store list.
 */
#include "metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "blocks.h"
#include "cache.h"
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "performance.h"
#include "registry.h"
#include "scanner.h"
#include "serverpool.h"
#include "stats.h"
#include "threads.h"

/* The replacement character, for bytes that are not UTF-8. */
static const char METRICS_REPLACEMENT[] = "\xEF\xBF\xBD";

// Helpers are declared ahead so that the writer and the page sections above their definitions can
// call them. All of them are file-local.
static size_t metrics_utf8_length(const unsigned char *text, size_t left);
static std::string metrics_escape(const std::string &text, bool is_label);
static bool metrics_name_char(char c, bool is_first, bool allow_colon);
static std::string metrics_value_text(bool is_integer, uint64_t integer, double real);
static uint64_t metrics_stat(const char *group, const char *counter);
static void metrics_hit_miss(MetricsWriter *writer, const char *name, const char *help,
                             const char *group);
static void metrics_stats_group(MetricsWriter *writer, const char *group, const char *label);
static void metrics_requests(MetricsWriter *writer);
static void metrics_threads(MetricsWriter *writer);
static void metrics_network(MetricsWriter *writer);
static void metrics_cache(MetricsWriter *writer);
static void metrics_filters(MetricsWriter *writer);
static void metrics_tallies(MetricsWriter *writer);
static void metrics_process(MetricsWriter *writer);
static void metrics_system(MetricsWriter *writer);

/*----------------------------------------------------------- writer ---*/
int
MetricsWriter::family(const char *name, const char *type, const char *help)
{
    // is_open is cleared before any check, so a rejected family leaves no family open. The samples
    // that follow are then refused by add() instead of landing in the family registered before it.
    is_open = false;
    // Only the three types "counter", "gauge" and "untyped" are accepted; a null type is refused
    // like an unknown one.
    if (!metrics_name_valid(name) || type == nullptr ||
        (strcmp(type, "counter") != 0 && strcmp(type, "gauge") != 0 &&
         strcmp(type, "untyped") != 0))
        return -1;
    // A name is checked against every family already on the page. A second family of the same name
    // returns -1 with is_open still false, so its samples are dropped and the name appears once.
    for (const Family &known : families)
        if (known.name == name)
            return -1;
    // A null help becomes "". The family starts with no samples, so a family whose source fails
    // (getrusage, /proc/loadavg) still prints its HELP and TYPE lines with no sample under them.
    families.push_back(Family{name, type, help != nullptr ? help : "", {}});
    // From here on add() appends to families.back(), the family just pushed, until the next
    // family() call.
    is_open = true;
    return 0;
}

int
MetricsWriter::sample(uint64_t value, std::initializer_list<MetricsLabel> labels)
{
    // The initializer list is copied into a vector for add(); empty braces, or no second argument,
    // mean a sample without labels. The real part is passed as 0 and ignored while is_integer is
    // true.
    return add(std::vector<MetricsLabel>(labels), true, value, 0);
}

int
MetricsWriter::sample_double(double value, std::initializer_list<MetricsLabel> labels)
{
    // This is the real-valued path: the integer part is 0 and unused, and the value is printed by
    // metrics_value_text() in its shortest exact form.
    return add(std::vector<MetricsLabel>(labels), false, 0, value);
}

int
MetricsWriter::sample_labels(uint64_t value, const std::vector<MetricsLabel> &labels)
{
    // This is for label sets built at run time rather than written as a braced list; otherwise it
    // is the same as sample().
    return add(labels, true, value, 0);
}

std::string
MetricsWriter::text() const
{
    // The page is built in registration order. Each family gives a HELP line, a TYPE line, then
    // one line per sample in first-seen order.
    std::string out;
    for (const Family &family : families) {
        // Family names and types need no escaping, since family() validated both; only the help
        // text is escaped.
        out += "# HELP " + family.name + " " + metrics_help_escape(family.help) + "\n";
        out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const Sample &sample : family.samples)
            out += family.name + sample.labels + " " +
                   metrics_value_text(sample.is_integer, sample.integer, sample.real) + "\n";
    }
    return out;
}

/* Appends a sample to the open family, or adds it to the series of the same
 * labels (a counter's sum; integers stay exact while both are integers). */
int
MetricsWriter::add(const std::vector<MetricsLabel> &labels, bool is_integer, uint64_t integer,
                   double real)
{
    // The call is refused when no family() has succeeded yet, or when the latest family() call
    // failed.
    if (!is_open || families.empty())
        return -1;
    std::string text;
    // The label text is built in the order given, so {a,b} and {b,a} make different texts and
    // therefore different series.
    for (size_t i = 0; i < labels.size(); i++) {
        // A null or invalid label name rejects the whole sample, and nothing is appended.
        if (labels[i].name == nullptr || !metrics_label_name_valid(labels[i].name))
            return -1;
        // A label name repeated within one sample is refused. The scan is quadratic, but each call
        // passes at most one label here.
        for (size_t j = 0; j < i; j++)
            if (strcmp(labels[i].name, labels[j].name) == 0)
                return -1;
        // For example, {{"result","hit"}} becomes {result="hit"}. Each value goes through
        // metrics_label_escape(), so quotes, backslashes and newlines in it cannot break the line.
        text += std::string(i == 0 ? "{" : ",") + labels[i].name + "=\"" +
                metrics_label_escape(labels[i].value) + "\"";
    }
    // With no labels the text stays empty, and the line is just "name value".
    if (!text.empty())
        text += "}";
    Family &family = families.back();
    // A sample whose label text matches one already in the family is added into it instead of
    // making a second line. Values that escape to the same text, such as two different non-UTF-8
    // host names both turned into replacement characters, are summed.
    for (Sample &known : family.samples) {
        if (known.labels != text)
            continue;
        // Two integers stay integers: 3 + 4 gives 7 exactly.
        if (known.is_integer && is_integer) {
            known.integer += integer;
        } else {
            // Once either side is real the sum is real: integer 3 plus real 0.5 gives 3.5, and the
            // series prints as a real from then on.
            known.real = (known.is_integer ? static_cast<double>(known.integer) : known.real) +
                         (is_integer ? static_cast<double>(integer) : real);
            known.is_integer = false;
        }
        return 0;
    }
    // A new label text starts a new series at the end of the family.
    family.samples.push_back(Sample{text, is_integer, integer, real});
    return 0;
}

bool
metrics_name_valid(const char *name)
{
    // A metric name is non-empty. Its first character is a letter, '_' or ':', and later
    // characters may also be digits.
    if (name == nullptr || name[0] == '\0')
        return false;
    for (size_t i = 0; name[i] != '\0'; i++)
        if (!metrics_name_char(name[i], i == 0, true))
            return false;
    return true;
}

bool
metrics_label_name_valid(const char *name)
{
    // Label names may not contain ':' (metrics_name_char is called with allow_colon false), and
    // names starting with "__" are refused because the exposition format reserves them.
    if (name == nullptr || name[0] == '\0' || strncmp(name, "__", 2) == 0)
        return false;
    for (size_t i = 0; name[i] != '\0'; i++)
        if (!metrics_name_char(name[i], i == 0, false))
            return false;
    return true;
}

std::string
metrics_label_escape(const std::string &value)
{
    // Label values escape '"' as well as backslash and newline, because they sit between quotes.
    return metrics_escape(value, true);
}

std::string
metrics_help_escape(const std::string &text)
{
    // Help text escapes only backslash and newline; a '"' in it is written as it stands.
    return metrics_escape(text, false);
}

/*-------------------------------------------------------------- page ---*/
void
metrics_collect(MetricsWriter *writer)
{
    // The build-info family comes first on the page; its value is always 1, and only the label
    // carries information.
    writer->family("pelmora_build_info", "gauge", "Always 1; the label names the version.");
    writer->sample(1, {{"version", PELMORA_VERSION}});
    // The order of these calls is the order of the families on the page. Each section opens its
    // own families and reads its own source.
    metrics_requests(writer);
    metrics_threads(writer);
    metrics_network(writer);
    metrics_cache(writer);
    metrics_filters(writer);
    metrics_tallies(writer);
    metrics_process(writer);
    metrics_system(writer);
}

std::string
metrics_page()
{
    // Each scrape starts from a fresh writer, so nothing carries from one page to the next; every
    // figure is read anew from its source.
    MetricsWriter writer;
    metrics_collect(&writer);
    return writer.text();
}

/* "/metrics": plain text for a scraper, which cannot log in, so it asks for
 * no login; only clients that access control grants the interface get this
 * far. Never cached. */
static void
metrics_interface_page(Filebuf *page, CGIMap &, CONNECTION_T *conn)
{
    // The content type is set only when the connection has a response to set it on; the body is
    // added either way.
    if (conn->response != nullptr)
        header_text_set(&conn->response->content_type, METRICS_CONTENT_TYPE);
    const std::string text = metrics_page();
    // The whole page is rendered into one string first and added to the page buffer in a single
    // call.
    page->Add(text.data(), text.size());
}

// This registers a single raw page at "/metrics", served by metrics_interface_page().
const Module metrics_module = {
    .name = "metrics",
    .pages = {{"/metrics", nullptr, 0, metrics_interface_page, PAGE_RAW}},
};

/*---------------------------------------------------------- sources ---*/
static void
metrics_requests(MetricsWriter *writer)
{
    writer->family("pelmora_requests_total", "counter",
                   "Requests served, from a server or the cache, by protocol: HTTP, FTP "
                   "through the gateway, CONNECT tunnels.");
    // The three protocols are three counters of the "requests" statistics group, looked up by
    // these exact names; before the statistics exist each reads 0.
    writer->sample(metrics_stat("requests", "HTTP requests"), {{"protocol", "http"}});
    writer->sample(metrics_stat("requests", "FTP requests"), {{"protocol", "ftp"}});
    writer->sample(metrics_stat("requests", "CONNECT requests"), {{"protocol", "connect"}});

    writer->family("pelmora_requests_completed_total", "counter",
                   "Requests finished, whatever their outcome (refusals and interface pages "
                   "included).");
    writer->sample(performance_log.get_requests_completed());
    writer->family("pelmora_client_connections_accepted_total", "counter",
                   "Client connections accepted.");
    writer->sample(performance_log.get_connections_handled());
    writer->family("pelmora_client_connections_closed_total", "counter",
                   "Client connections closed.");
    writer->sample(performance_log.get_connections_closed());
    writer->family("pelmora_client_pool_connections", "gauge",
                   "Idle keep-alive client connections waiting in the client pool.");
    // The client pool may not exist yet, for instance early in start-up; the gauge then reads 0.
    writer->sample(clientpool_global != nullptr ? clientpool_global->size() : 0);
}

static void
metrics_threads(MetricsWriter *writer)
{
    thread_repo_t repo;
    // thread_report() fills repo. The five state gauges below are read from that one copy, so they
    // describe the same moment.
    thread_report(&repo);
    writer->family("pelmora_threads", "gauge", "Connection thread slots by state.");
    writer->sample(static_cast<uint64_t>(repo.spare), {{"state", "spare"}});
    writer->sample(static_cast<uint64_t>(repo.in_use), {{"state", "client"}});
    writer->sample(static_cast<uint64_t>(repo.waiting), {{"state", "waiting"}});
    writer->sample(static_cast<uint64_t>(repo.starting), {{"state", "starting"}});
    writer->sample(static_cast<uint64_t>(repo.prefetch), {{"state", "prefetch"}});
    writer->family("pelmora_threads_limit", "gauge", "Connection thread slots in all.");
    // A zero or negative setting is reported as 0; casting a negative int straight to uint64_t
    // would give a huge number.
    writer->sample(static_cast<uint64_t>(settings.threads.max > 0 ? settings.threads.max : 0));
    writer->family("pelmora_threading_errors_total", "counter",
                   "Idle clients that woke up when no connection thread could take them.");
    writer->sample(performance_log.get_threading_error());
}

static void
metrics_network(MetricsWriter *writer)
{
    writer->family("pelmora_upstream_connections_total", "counter",
                   "Connections opened to servers, upstream proxies and other peers, by result.");
    writer->sample(metrics_stat("network", "successful connections"), {{"result", "success"}});
    writer->sample(metrics_stat("network", "failed connections"), {{"result", "failure"}});
    writer->family("pelmora_upstream_connection_dns_failures_total", "counter",
                   "Connections to servers that failed because the name did not resolve.");
    writer->sample(metrics_stat("network", "DNS failures"));
    writer->family("pelmora_network_received_bytes_total", "counter",
                   "Bytes received on closed sockets, clients and servers alike.");
    writer->sample(metrics_stat("network", "bytes in"));
    writer->family("pelmora_network_sent_bytes_total", "counter",
                   "Bytes sent on closed sockets, clients and servers alike.");
    writer->sample(metrics_stat("network", "bytes out"));
    writer->family("pelmora_dns_lookups_total", "counter",
                   "Host name look-ups: answered from the DNS cache (hit), resolved (miss), or "
                   "failed.");
    writer->sample(performance_log.get_dns_hit(), {{"result", "hit"}});
    writer->sample(performance_log.get_dns_miss(), {{"result", "miss"}});
    writer->sample(performance_log.get_dns_fail(), {{"result", "failure"}});

    metrics_hit_miss(writer, "pelmora_upstream_pool_lookups_total",
                     "Look-ups in the pool of idle server connections, by result.",
                     "connection pool");
    // The pool's list is taken once and counted by owner: any entry whose owner is not
    // SERVERPOOL_COMMON counts as private.
    uint64_t n_common = 0, n_private = 0;
    if (serverpool_global != nullptr)
        for (const ServerPoolView &entry : serverpool_global->List())
            (entry.owner == SERVERPOOL_COMMON ? n_common : n_private)++;
    writer->family("pelmora_upstream_pool_connections", "gauge",
                   "Idle server connections in the pool: for any client (common) or kept for "
                   "one client (private).");
    writer->sample(n_common, {{"owner", "common"}});
    writer->sample(n_private, {{"owner", "private"}});
}

static void
metrics_cache(MetricsWriter *writer)
{
    metrics_hit_miss(writer, "pelmora_cache_lookups_total",
                     "Cacheable requests looked up in the cache, by result.", "cache");
    metrics_hit_miss(writer, "pelmora_cache_revalidations_total",
                     "Cached objects revalidated with their server: still current (hit) or "
                     "replaced (miss).",
                     "cache refresh");
    writer->family("pelmora_cache_memory_mappings_total", "counter",
                   "Cache objects mapped into memory (created) and unmapped (removed).");
    writer->sample(performance_log.get_cache_mmaps_created(), {{"event", "created"}});
    writer->sample(performance_log.get_cache_mmaps_deleted(), {{"event", "removed"}});

    // The store figures are copied under the cache section's mutex into this local list. The
    // families are written only after unlocking, so string building never holds the cache lock.
    struct StoreUsage {
        std::string directory;
        uint64_t objects, bytes, limit_bytes;
    };
    std::vector<StoreUsage> stores;
    uint64_t objects = 0, mem_objects = 0, mem_bytes = 0, mem_limit_bytes = 0;
    // Without a cache section every cache gauge below reads 0, and the three store families have
    // no samples.
    if (cache_section != nullptr) {
        cache_section->mutex_lock();
        objects = cache_section->objects;
        mem_objects = cache_section->mem_entries;
        mem_bytes = cache_section->mem_bytes;
        mem_limit_bytes = cache_section->memory_size;
        // A store with an empty directory has nothing to name it by in a label, so it is left out
        // of all three store families.
        for (const Store &store : cache_section->stores)
            if (!store.directory.empty())
                stores.push_back(
                    StoreUsage{store.directory, store.entries, store.used, store.size_limit});
        cache_section->unlock();
    }
    writer->family("pelmora_cache_objects", "gauge", "Objects in the cache's index.");
    writer->sample(objects);
    writer->family("pelmora_cache_memory_objects", "gauge", "Cache objects mapped in memory.");
    writer->sample(mem_objects);
    writer->family("pelmora_cache_memory_bytes", "gauge", "Bytes of cache objects mapped.");
    writer->sample(mem_bytes);
    writer->family("pelmora_cache_memory_limit_bytes", "gauge",
                   "Bytes of mapped objects above which the cache is cleaned.");
    writer->sample(mem_limit_bytes);
    writer->family("pelmora_cache_store_objects", "gauge", "Object files in each disk store.");
    // The three store families iterate the same copy, so objects, bytes and limit all come from
    // the same moment.
    for (const StoreUsage &store : stores)
        writer->sample(store.objects, {{"store", store.directory}});
    writer->family("pelmora_cache_store_bytes", "gauge", "Bytes of object files in each store.");
    for (const StoreUsage &store : stores)
        writer->sample(store.bytes, {{"store", store.directory}});
    writer->family("pelmora_cache_store_limit_bytes", "gauge", "Size limit of each store.");
    for (const StoreUsage &store : stores)
        writer->sample(store.limit_bytes, {{"store", store.directory}});
}

static void
metrics_filters(MetricsWriter *writer)
{
    writer->family("pelmora_filter_blocks_total", "counter",
                   "Requests and responses refused, by the filter that refused them (icap: "
                   "messages an ICAP service replaced).");
    // One sample is written per BlockKind, from 0 to BLOCKS_N - 1, labelled by blocks_name(). Two
    // kinds with the same name would be summed into one series by add().
    for (int i = 0; i < BLOCKS_N; i++) {
        BlockKind which = static_cast<BlockKind>(i);
        writer->sample(blocks_count(which), {{"filter", blocks_name(which)}});
    }
    writer->family("pelmora_scanner_unscanned_total", "counter",
                   "Response bodies a virus scanner rule applied to that went to the client "
                   "unscanned (over the scanning size limit, or no spool file).");
    // The explicit {} is the same as passing no labels: a single unlabelled series.
    writer->sample(scanner_unscanned_count(), {});
}

static void
metrics_tallies(MetricsWriter *writer)
{
    writer->family("pelmora_host_requests_total", "counter",
                   "Requests by server host name (the most recent hosts only: one that is "
                   "left out starts again from 0).");
    // The family is opened before the group is read, so when the statistics do not exist yet it
    // appears with no samples.
    metrics_stats_group(writer, "hosts", "host");
    writer->family("pelmora_content_type_responses_total", "counter",
                   "Responses by content type (most recent types only).");
    metrics_stats_group(writer, "mimes", "content_type");
    writer->family("pelmora_user_requests_total", "counter",
                   "Requests by authenticated user name (most recent users only).");
    metrics_stats_group(writer, "users", "user");
    writer->family("pelmora_client_address_requests_total", "counter",
                   "Requests admitted without credentials, by client address (most recent "
                   "addresses only).");
    metrics_stats_group(writer, "ip addresses", "address");
}

static void
metrics_process(MetricsWriter *writer)
{
    // usage is zeroed so that the arithmetic below is harmless when getrusage() fails; samples are
    // written only when it succeeded.
    struct rusage usage = {};
    bool has_usage = getrusage(RUSAGE_SELF, &usage) == 0;
    // Seconds plus microseconds as a real number: tv_sec 2 with tv_usec 500000 gives 2.5.
    double user_secs = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    double system_secs = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    writer->family("process_cpu_seconds_total", "counter",
                   "User and system CPU time of the proxy process, in seconds.");
    // The standard family is the sum of user and system time. The per-mode split goes in a
    // separate family below, because one name cannot hold both an unlabelled sum and its parts
    // without double counting.
    if (has_usage)
        writer->sample_double(user_secs + system_secs);
    writer->family("pelmora_process_cpu_seconds_total", "counter",
                   "CPU time of the proxy process by mode, in seconds.");
    if (has_usage) {
        writer->sample_double(user_secs, {{"mode", "user"}});
        writer->sample_double(system_secs, {{"mode", "system"}});
    }
    writer->family("pelmora_process_page_faults_total", "counter",
                   "Page faults of the proxy process: minor (no disk read) and major.");
    if (has_usage) {
        writer->sample(static_cast<uint64_t>(usage.ru_minflt), {{"kind", "minor"}});
        writer->sample(static_cast<uint64_t>(usage.ru_majflt), {{"kind", "major"}});
    }

    statm_t mem = {};
    // A success is a return of exactly 1. The statm fields are treated as KiB and multiplied by
    // 1024, so 2048 becomes 2097152 bytes.
    bool has_mem = performance_log.read_memory_usage(&mem) == 1;
    writer->family("process_resident_memory_bytes", "gauge",
                   "Resident memory of the proxy process, in bytes.");
    if (has_mem)
        writer->sample(static_cast<uint64_t>(mem.resident) * 1024);
    writer->family("process_virtual_memory_bytes", "gauge",
                   "Virtual memory of the proxy process, in bytes.");
    if (has_mem)
        writer->sample(static_cast<uint64_t>(mem.size) * 1024);
    writer->family("pelmora_process_memory_bytes", "gauge",
                   "Memory of the proxy process by kind, in bytes.");
    if (has_mem) {
        writer->sample(static_cast<uint64_t>(mem.shared) * 1024, {{"kind", "shared"}});
        writer->sample(static_cast<uint64_t>(mem.text) * 1024, {{"kind", "code"}});
        writer->sample(static_cast<uint64_t>(mem.data) * 1024, {{"kind", "data"}});
        writer->sample(static_cast<uint64_t>(mem.lib) * 1024, {{"kind", "library"}});
    }
}

static void
metrics_system(MetricsWriter *writer)
{
    writer->family("pelmora_system_memory_bytes", "gauge",
                   "Physical memory of the machine: in all (total) and available now (free).");
    // The total is scaled by 1024 like the statm figures: a value of 8000000 becomes 8192000000
    // bytes.
    writer->sample(val_total_system_memory * 1024, {{"kind", "total"}});
    // sysconf() returns -1 when the figure is unknown, and then no "free" sample is written. For
    // example, 1000 pages of 4096 bytes give 4096000.
    long free_pages = sysconf(_SC_AVPHYS_PAGES);
    if (free_pages >= 0 && pagesize > 0)
        writer->sample(static_cast<uint64_t>(free_pages) * static_cast<uint64_t>(pagesize),
                       {{"kind", "free"}});

    writer->family("pelmora_system_load_average", "gauge",
                   "Load average of the machine over 1, 5 and 15 minutes.");
    // Samples are written only when all three averages were read; a missing file or a short read
    // leaves the family empty rather than partly filled.
    double loads[3];
    FILE *file = fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return;
    int n_read = fscanf(file, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]);
    fclose(file);
    if (n_read != 3)
        return;
    writer->sample_double(loads[0], {{"minutes", "1"}});
    writer->sample_double(loads[1], {{"minutes", "5"}});
    writer->sample_double(loads[2], {{"minutes", "15"}});
}

/*---------------------------------------------------------- helpers ---*/
/* A counter of the process-wide statistics; 0 before they exist. */
static uint64_t
metrics_stat(const char *group, const char *counter)
{
    // This guard gives 0 for every statistics counter before the process-wide statistics exist.
    return globalstats != nullptr ? globalstats->Value(group, counter) : 0;
}

/* Counter family <name> of the "hit" and "miss" counters of the statistics
 * group <group>, labelled by result. */
static void
metrics_hit_miss(MetricsWriter *writer, const char *name, const char *help, const char *group)
{
    writer->family(name, "counter", help);
    // The group must use the counter names "hit" and "miss"; those two counters become the two
    // result labels of the family.
    writer->sample(metrics_stat(group, "hit"), {{"result", "hit"}});
    writer->sample(metrics_stat(group, "miss"), {{"result", "miss"}});
}

/* One sample per counter of the open-ended <group>, labelled <label>. */
static void
metrics_stats_group(MetricsWriter *writer, const char *group, const char *label)
{
    // The family the caller opened stays without samples when the statistics do not exist yet.
    if (globalstats == nullptr)
        return;
    // Each counter's name becomes the label value as it stands; add() escapes it and replaces
    // bytes that are not UTF-8.
    for (const std::pair<std::string, uint64_t> &counter : globalstats->Counters(group))
        writer->sample(counter.second, {{label, counter.first}});
}

/* Length of the valid UTF-8 sequence at <text> (<left> bytes on), or 0 for
 * a byte that starts none: a stray continuation byte, a sequence cut short,
 * an overlong form, a surrogate or a code point beyond U+10FFFF. */
static size_t
metrics_utf8_length(const unsigned char *text, size_t left)
{
    // Any byte below 0x80 is a one-byte sequence, control bytes included; metrics_escape() deals
    // with newline and backslash.
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t len;
    uint32_t point, lowest;
    // The lead byte fixes the length: 110xxxxx means 2 bytes, 1110xxxx means 3 and 11110xxx means
    // 4. A continuation byte 10xxxxxx, or 0xF8 and above, matches none of them and starts no
    // sequence.
    if ((lead & 0xE0) == 0xC0) {
        len = 2, point = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, point = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, point = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence that would run past the end of the text counts as invalid, so the loop never
    // reads beyond <left>.
    if (left < len)
        return 0;
    // Every following byte must be 10xxxxxx, and each adds its low 6 bits to the code point.
    for (size_t i = 1; i < len; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (text[i] & 0x3F);
    }
    // Overlong forms decode below their length's minimum: C0 80 gives 0, which is under 0x80. ED
    // A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000, beyond the highest code
    // point; all three are rejected.
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return len;
}

static std::string
metrics_escape(const std::string &text, bool is_label)
{
    std::string out;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    // i moves on by the sequence length, or by one byte when the byte is invalid. Each bad byte
    // gets its own replacement, so a lone "\xC3" at the end becomes one U+FFFD.
    for (size_t i = 0; i < text.size();) {
        size_t len = metrics_utf8_length(bytes + i, text.size() - i);
        if (len == 0) {
            out += METRICS_REPLACEMENT;
            i++;
            continue;
        }
        // Only the first byte of a sequence is compared. Lead bytes of multi-byte sequences are
        // 0xC0 or above and can never equal '\\', '\n' or '"'.
        const char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && is_label)
            out += "\\\"";
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

static bool
metrics_name_char(char c, bool is_first, bool allow_colon)
{
    // Letters and '_' are allowed anywhere in a name.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
        return true;
    if (c == ':')
        return allow_colon;
    // Digits are allowed anywhere but first; every other character is refused.
    return !is_first && c >= '0' && c <= '9';
}

/* A sample value: an integer exactly, a real number in the shortest form
 * that reads back the same, and the format's words for the special values. */
static std::string
metrics_value_text(bool is_integer, uint64_t integer, double real)
{
    // 64 bytes hold any %llu value, which is at most 20 digits, and any %.17g form with its sign
    // and exponent.
    char text[64];
    if (is_integer) {
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(integer));
        return text;
    }
    if (std::isnan(real))
        return "NaN";
    if (std::isinf(real))
        return real > 0 ? "+Inf" : "-Inf";
    // Precision grows from 6 until the text reads back as the same double. 0.1 and 2.5 stop at 6,
    // while a value such as 1.0/3 needs more digits. At 17 digits the text always reads back the
    // same for a double, so the loop ends with an exact form.
    for (int precision = 6; precision <= 17; precision++) {
        snprintf(text, sizeof(text), "%.*g", precision, real);
        if (strtod(text, nullptr) == real)
            break;
    }
    return text;
}
