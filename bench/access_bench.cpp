/*
 * access_bench.cpp - the cost of access control on the request path: one
 * request judged against 1,000 access rules (none applying, so every rule of
 * both lists is tested; the last allow rule applying; a deny list of 1,000
 * behind an admitting allow rule), the whole check_and_setup() with its lock
 * and setup, and the same with local-account rules when the request carries
 * credentials.
 *
 * Rules are compiled once, as update() does after a configuration load; the
 * timed loop does only what a connection thread does per request.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "access.h"
#include "connection.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "sectionfile.h"

namespace
{

constexpr int BENCH_RULES = 1000;

const char BENCH_REQUEST[] = "GET http://www.news.test/articles/index.html HTTP/1.1\r\n"
                             "Host: www.news.test\r\n"
                             "User-Agent: bench\r\n\r\n";
const char BENCH_CLIENT[] = "10.200.0.7"; /* outside every rule's range but BENCH_LAST's last */

AccessSection *
bench_section()
{
    static AccessSection *built = [] {
        settings.logs.level = 0;
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        access_section = new AccessSection();
        sectionfile_free();
        return access_section;
    }();
    return built;
}

/* How the rules of one list look. */
enum BenchShape {
    BENCH_NONE,     /* no rules */
    BENCH_MISS,     /* no rule applies to the client */
    BENCH_LAST,     /* only the last rule applies */
    BENCH_ACCOUNTS, /* local accounts; the last one is the client's */
};

/* <n> rules in <sub>: each for a /24 network of 10.0.0.0/8 and the
 * listening port, as site-by-site lists hold them. */
void
bench_rules_fill(Subsection &sub, int n, BenchShape shape)
{
    sub.items.clear();
    if (shape == BENCH_NONE)
        return;
    char text[64];
    for (int i = 0; i < n; i++) {
        sub.items.emplace_back(sub);
        FieldVector &f = sub.items.back().fields;
        f[0].number = 1;
        f[4].list.clear();
        f[4].list.parse("*:3128,127.0.0.1:8080", ',');
        bool is_last = i == n - 1;
        if (shape == BENCH_ACCOUNTS)
            snprintf(text, sizeof text, "10.0.0.0-10.255.255.255");
        else if (shape == BENCH_LAST && is_last)
            snprintf(text, sizeof text, "10.200.0.0-10.200.0.255");
        else
            snprintf(text, sizeof text, "10.%d.%d.0-10.%d.%d.255", 1 + i / 256, i % 256,
                     1 + i / 256, i % 256);
        f[5].ip_ranges.clear();
        f[5].ip_ranges.parse(text);
        if (shape == BENCH_ACCOUNTS) {
            snprintf(text, sizeof text, "user%04d", is_last ? 9999 : i);
            f[7].text = text;
            f[8].text = "clear-password";
        }
        f[9].number = 0x13;
    }
}

void
bench_section_set(bool allow_first, BenchShape allow, BenchShape deny)
{
    AccessSection *s = bench_section();
    s->write_lock();
    s->fields[0].number = allow_first;
    for (Subsection &sub : s->subsections)
        bench_rules_fill(sub, BENCH_RULES, sub.name == "allow" ? allow : deny);
    s->update();
    s->unlock();
}

CONNECTION_T *
bench_conn()
{
    CONNECTION_T *conn = connection_new();
    conn->ip = xstrdup(BENCH_CLIENT);
    conn->interface = xstrdup("127.0.0.1");
    conn->port = 3128;
    conn->request = http_header_parse_request(BENCH_REQUEST, strlen(BENCH_REQUEST), nullptr);
    return conn;
}

void
bench_conn_free(CONNECTION_T *conn)
{
    http_header_free(conn->request);
    connection_free(conn);
}

/* The decision alone (client address, rule tests), under the read lock. */
void
bench_check(benchmark::State &state, bool allow_first, BenchShape allow, BenchShape deny,
            const char *user, const char *password, bool want_admitted)
{
    bench_section_set(allow_first, allow, deny);
    CONNECTION_T *conn = bench_conn();
    AccessSection *s = bench_section();
    for (auto _ : state) {
        s->read_lock();
        const Access *rule = s->check(conn, user, password);
        s->unlock();
        benchmark::DoNotOptimize(rule);
        if ((rule != nullptr) != want_admitted) {
            state.SkipWithError("unexpected decision");
            break;
        }
    }
    bench_conn_free(conn);
}

void
BM_AccessNoRuleApplies(benchmark::State &state)
{
    /* Deny first: the whole deny list is tested, then the default admits. */
    bench_check(state, false, BENCH_MISS, BENCH_MISS, nullptr, nullptr, true);
}

void
BM_AccessLastAllowRuleApplies(benchmark::State &state)
{
    bench_check(state, true, BENCH_LAST, BENCH_NONE, nullptr, nullptr, true);
}

void
BM_AccessRefusedAfterBothLists(benchmark::State &state)
{
    bench_check(state, true, BENCH_MISS, BENCH_MISS, nullptr, nullptr, false);
}

void
BM_AccessLastAccountMatches(benchmark::State &state)
{
    bench_check(state, true, BENCH_ACCOUNTS, BENCH_NONE, "user9999", "clear-password", true);
}

/* The whole admission of a request without credentials: lock, decision,
 * setup (profiles, masks, the "anonymous@" name). */
void
BM_AccessCheckAndSetup(benchmark::State &state)
{
    bench_section_set(true, BENCH_LAST, BENCH_NONE);
    CONNECTION_T *conn = bench_conn();
    for (auto _ : state) {
        bool is_admitted = bench_section()->check_and_setup(conn);
        benchmark::DoNotOptimize(is_admitted);
    }
    bench_conn_free(conn);
}

} // namespace

BENCHMARK(BM_AccessNoRuleApplies);
BENCHMARK(BM_AccessLastAllowRuleApplies);
BENCHMARK(BM_AccessRefusedAfterBothLists);
BENCHMARK(BM_AccessLastAccountMatches);
BENCHMARK(BM_AccessCheckAndSetup);
