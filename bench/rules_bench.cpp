/*
 * rules_bench.cpp - the cost of rule evaluation on the request path: one
 * request checked against 1,000 URL-filter rules (none matching, so every
 * rule is tested; the last one matching; allow_first with every allow rule
 * tested), and one rewrite rule over an HTML body.
 *
 * Rules are compiled once, as update() does after a configuration load; the
 * timed loop does only what a connection thread does per request.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "regexp.h"
#include "sectionfile.h"

namespace
{

constexpr int BENCH_RULES = 1000;

const char BENCH_REQUEST[] = "GET http://www.news.test/articles/2024/index.html?id=42 HTTP/1.1\r\n"
                             "Host: www.news.test\r\n"
                             "User-Agent: bench\r\n\r\n";

FilterSection *
bench_section()
{
    static FilterSection *built = [] {
        settings.logs.level = 0;
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        filter_section = new FilterSection();
        sectionfile_free();
        return filter_section;
    }();
    return built;
}

/* <n> rules in subsection <sub> of the filter: host and file patterns of
 * the kind lists of blocked sites hold; with <last_matches> the last rule
 * matches the benchmark's request. */
void
bench_rules_fill(Subsection &sub, int n, bool last_matches)
{
    sub.items.clear();
    char host[64], file[64];
    for (int i = 0; i < n; i++) {
        sub.items.emplace_back(sub);
        FieldVector &f = sub.items.back().fields;
        f[0].number = 1;
        if (last_matches && i == n - 1) {
            snprintf(host, sizeof host, "news\\.test$");
            snprintf(file, sizeof file, "^/articles/");
        } else {
            snprintf(host, sizeof host, "(^|\\.)blocked-site-%d\\.example$", i);
            snprintf(file, sizeof file, "/(ads|banner)%d/", i);
        }
        f[4].text = host;
        f[5].text = file;
    }
}

void
bench_setup(bool allow_first, int n_allow, int n_deny, bool last_deny_matches)
{
    FilterSection *s = bench_section();
    s->write_lock();
    s->fields[0].number = 1;
    s->fields[1].number = allow_first;
    bench_rules_fill(s->subsections[0], n_allow, allow_first);
    bench_rules_fill(s->subsections[1], n_deny, last_deny_matches);
    s->update();
    s->unlock();
}

CONNECTION_T *
bench_conn()
{
    CONNECTION_T *conn = connection_new();
    conn->ip = xstrdup("192.0.2.1");
    conn->request = http_header_parse_request(BENCH_REQUEST, strlen(BENCH_REQUEST), nullptr);
    return conn;
}

void
bench_conn_free(CONNECTION_T *conn)
{
    http_header_free(conn->request);
    connection_free(conn);
}

/* Runs check() under the read lock, as check_and_block() does. */
void
bench_check(benchmark::State &state, bool want_blocked)
{
    CONNECTION_T *conn = bench_conn();
    for (auto _ : state) {
        filter_section->read_lock();
        Filter *rule = filter_section->check(conn);
        filter_section->unlock();
        if ((rule != nullptr) != want_blocked) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(rule);
    }
    state.counters["rules"] = BENCH_RULES;
    bench_conn_free(conn);
}

void
BM_UrlFilter_1000DenyRules_NoneMatches(benchmark::State &state)
{
    bench_setup(false, 0, BENCH_RULES, false);
    bench_check(state, false);
}
BENCHMARK(BM_UrlFilter_1000DenyRules_NoneMatches);

void
BM_UrlFilter_1000DenyRules_LastMatches(benchmark::State &state)
{
    bench_setup(false, 0, BENCH_RULES, true);
    bench_check(state, true);
}
BENCHMARK(BM_UrlFilter_1000DenyRules_LastMatches);

void
BM_UrlFilter_AllowFirst_1000AllowRules_LastMatches(benchmark::State &state)
{
    /* The last allow rule matches; no deny rule then blocks. */
    bench_setup(true, BENCH_RULES, 0, false);
    bench_check(state, false);
}
BENCHMARK(BM_UrlFilter_AllowFirst_1000AllowRules_LastMatches);

void
BM_Rewrite_ScriptsOutOf64KiBHtml(benchmark::State &state)
{
    std::string page;
    while (page.size() < 65536)
        page += "<p>Some text of the page with a <a href=\"/x\">link</a>.</p>\n"
                "<script>track(1)</script>\n";
    regex_sub_t *re = reg_sub_compile("<script.*?</script>", REGEXP_SUB_REWRITE);
    for (auto _ : state) {
        Filebuf fb;
        fb.Add(page.data(), page.size());
        benchmark::DoNotOptimize(reg_replace(&fb, re, "", nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
    reg_sub_free(re);
}
BENCHMARK(BM_Rewrite_ScriptsOutOf64KiBHtml);

} // namespace

BENCHMARK_MAIN();
