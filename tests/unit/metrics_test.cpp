/*
 * metrics_test.cpp - the metrics page: escaping of label values and HELP
 * texts (UTF-8 kept, everything else replaced), metric and label names,
 * the writer's refusals and merged series, value texts, and the whole
 * collected page read back by a strict parser of the exposition format:
 * one HELP and TYPE per family before its samples, valid names, counters
 * that only grow, the fed counters and escaped host names where they
 * belong.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blocks.h"
#include "connection.h"
#include "globals.h"
#include "performance.h"
#include "scanner.h"
#include "stats.h"

namespace
{

/* One series of a parsed page. */
struct ParsedSeries {
    // Keyed by label name, so two series whose labels came in another order still compare equal in
    // find().
    std::map<std::string, std::string> labels; /* unescaped values */
    // May hold NaN or an infinity, since parse_page() accepts the NaN, +Inf and -Inf spellings.
    double value;
};

// One family as read from the page: its HELP and TYPE lines and every sample line that followed
// them.
struct ParsedFamily {
    // Backslash and \n escapes are turned back into the bytes they stand for.
    std::string help; /* unescaped */
    // One of counter, gauge or untyped; parse_page() refuses any other type.
    std::string type;
    std::vector<ParsedSeries> series;
};

/* A parsed page, or the first fault found in it. */
struct ParsedPage {
    // Holds the first fault with the offending line after it, as "why: line". Parsing stops there,
    // so families then hold only what came before that line.
    std::string error; /* "" when the page is well formed */
    // Family names in the order of their HELP lines. A repeated HELP is refused, so each name
    // appears once and its size counts the families.
    std::vector<std::string> order;
    std::map<std::string, ParsedFamily> families;

    // Matches the whole label set exactly, so a series with extra labels is not found. Returns
    // null when the family is absent or has no such series.
    const ParsedSeries *find(const std::string &family,
                             const std::map<std::string, std::string> &labels) const
    {
        auto it = families.find(family);
        if (it == families.end())
            return nullptr;
        for (const ParsedSeries &series : it->second.series)
            if (series.labels == labels)
                return &series;
        return nullptr;
    }
};

// Metric names take ASCII letters, '_', ':' and, after the first character, digits. Label names
// are the same without ':' and may not start with "__". For example, "a1" passes and "1a" fails at
// i = 0.
bool
is_name(const std::string &name, bool is_label)
{
    // compare() on a name shorter than two characters compares only what exists, so "_" is not
    // taken as reserved.
    if (name.empty() || (is_label && name.compare(0, 2, "__") == 0))
        return false;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        // Any byte of 0x80 or above fails every test here, so "caf\xC3\xA9" is not a name of
        // either kind.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (!is_label && c == ':') || (i > 0 && c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// A strict decoder that refuses bad lead bytes, sequences cut short, missing continuation bytes,
// overlong forms, surrogates and points beyond U+10FFFF.
bool
is_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. A continuation byte (10xxxxxx) or a
        // byte from 0xF8 up gives 0, which fails below.
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        // Catches a sequence cut off by the end of the text, as in "cut \xC3".
        if (len == 0 || i + len > text.size())
            return false;
        // Keeps only the payload bits of the lead byte.
        unsigned point = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 =
            // 0xE9.
            point = (point << 6) | (next & 0x3F);
        }
        // The smallest point each length may carry; anything lower is overlong. For example, C0 AF
        // decodes to 0x2F, which is below 0x80.
        static const unsigned lowest[] = {0, 0, 0x80, 0x800, 0x10000};
        // For example, ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to
        // 0x110000; both fail.
        if (point < lowest[len] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

/* Reads an escaped text up to <end> (a quote, or the end of the line):
 * only \\, \n and, with <quote>, \" are escapes. False on any other. */
bool
unescape(const std::string &line, size_t *pos, bool quote, std::string *out)
{
    while (*pos < line.size()) {
        char c = line[*pos];
        // Returns with *pos on the closing quote, not past it. The caller steps over that quote
        // itself.
        if (quote && c == '"')
            return true;
        if (c == '\\') {
            // A backslash that is the last character of the line has nothing to escape, so it is
            // refused.
            if (*pos + 1 >= line.size())
                return false;
            char next = line[*pos + 1];
            if (next == '\\')
                out->push_back('\\');
            else if (next == 'n')
                out->push_back('\n');
            else if (quote && next == '"')
                out->push_back('"');
            else
                return false;
            *pos += 2;
            // Skips the plain-character copy below, since both bytes of the escape are already
            // consumed.
            continue;
        }
        out->push_back(c);
        (*pos)++;
    }
    // Reaching the end of the line is success for unquoted text, but a quoted value that never
    // closes is refused.
    return !quote;
}

/* The strict reader: every line a HELP, a TYPE or a sample; HELP, then
 * TYPE, then the samples of one family, each family once; names valid,
 * label values quoted, escaped and UTF-8, no series twice, values numbers. */
ParsedPage
parse_page(const std::string &text)
{
    ParsedPage page;
    // An empty text parses as a page with no families. Because a non-empty page ends in '\n', each
    // find() below finds a line feed and end is never npos.
    if (!text.empty() && text.back() != '\n') {
        page.error = "the page does not end with a line feed";
        return page;
    }
    std::string current; /* the family whose lines come now */
    // Starts as SAMPLES with current empty, so a sample before any HELP fails through
    // current.empty().
    enum { HELP_SEEN, TYPE_SEEN, SAMPLES } state = SAMPLES;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Sets the error on page through the reference capture and returns a copy. Each failing
        // branch returns at once.
        auto fail = [&](const std::string &why) {
            page.error = why + ": " + line;
            return page;
        };
        if (line.compare(0, 7, "# HELP ") == 0) {
            // The family name ends at the first blank after "# HELP ". A line with no blank after
            // the name fails, while a blank followed by nothing gives an empty help.
            size_t space = line.find(' ', 7);
            if (space == std::string::npos)
                return fail("HELP without text");
            std::string name = line.substr(7, space - 7);
            // Refusing a name already seen also catches a family whose lines are split into two
            // blocks.
            if (!is_name(name, false) || page.families.count(name) != 0)
                return fail("bad or repeated family");
            std::string help;
            size_t pos = space + 1;
            if (!unescape(line, &pos, false, &help) || !is_utf8(help))
                return fail("bad HELP text");
            page.families[name].help = help;
            page.order.push_back(name);
            current = name;
            state = HELP_SEEN;
            continue;
        }
        if (line.compare(0, 7, "# TYPE ") == 0) {
            size_t space = line.find(' ', 7);
            // TYPE must come straight after its HELP and name the same family. A second TYPE fails
            // because state is then TYPE_SEEN.
            if (space == std::string::npos || state != HELP_SEEN ||
                line.substr(7, space - 7) != current)
                return fail("TYPE not right after its HELP");
            std::string type = line.substr(space + 1);
            if (type != "counter" && type != "gauge" && type != "untyped")
                return fail("unknown type");
            page.families[current].type = type;
            state = TYPE_SEEN;
            continue;
        }
        // An empty line is not caught here; it fails below as a sample outside its family.
        if (!line.empty() && line[0] == '#')
            return fail("a comment that is neither HELP nor TYPE");
        // HELP_SEEN here means the TYPE line was skipped.
        if (state == HELP_SEEN || current.empty())
            return fail("a sample outside a typed family");
        size_t pos = 0;
        // The metric name runs up to the first '{' or blank.
        while (pos < line.size() && line[pos] != '{' && line[pos] != ' ')
            pos++;
        // The sample name must equal the open family exactly, so suffixed names such as
        // "x_total_sum" are refused.
        if (line.substr(0, pos) != current)
            return fail("a sample of another family");
        ParsedSeries series;
        if (pos < line.size() && line[pos] == '{') {
            pos++;
            while (true) {
                // The label name is everything up to the next '='. For example, with {a="1"} pos
                // starts at 'a' and eq points at '='.
                size_t eq = line.find('=', pos);
                if (eq == std::string::npos)
                    return fail("label without value");
                std::string label = line.substr(pos, eq - pos);
                if (!is_name(label, true) || series.labels.count(label) != 0)
                    return fail("bad or repeated label name");
                if (eq + 1 >= line.size() || line[eq + 1] != '"')
                    return fail("unquoted label value");
                // Steps over '=' and the opening quote.
                pos = eq + 2;
                std::string value;
                if (!unescape(line, &pos, true, &value) || !is_utf8(value))
                    return fail("bad label value");
                series.labels[label] = value;
                // unescape() left pos on the closing quote.
                pos++; /* the closing quote */
                if (pos < line.size() && line[pos] == ',') {
                    pos++;
                    continue;
                }
                if (pos < line.size() && line[pos] == '}') {
                    pos++;
                    break;
                }
                // Anything other than ',' or '}' after a value, such as a blank, ends here.
                return fail("label list not closed");
            }
        }
        // Exactly one blank separates the labels, or the name, from the value.
        if (pos >= line.size() || line[pos] != ' ')
            return fail("no blank before the value");
        std::string value = line.substr(pos + 1);
        // The exposition spellings are matched literally before strtod() sees the text.
        if (value == "NaN") {
            series.value = NAN;
        } else if (value == "+Inf" || value == "-Inf") {
            series.value = value[0] == '+' ? INFINITY : -INFINITY;
        } else {
            char *rest = nullptr;
            series.value = strtod(value.c_str(), &rest);
            // strtod() must consume the whole text. The blank check also refuses leading blanks,
            // which strtod() would skip, and a timestamp after the value.
            if (value.empty() || *rest != '\0' || value.find(' ') != std::string::npos)
                return fail("value is not a number");
        }
        // Series identity is the exact label map, so the same labels in another order count as a
        // repeat.
        if (page.find(current, series.labels) != nullptr)
            return fail("a series given twice");
        page.families[current].series.push_back(series);
        // From now on a TYPE line fails, and a new HELP opens the next family.
        state = SAMPLES;
    }
    return page;
}

// Renders the live page and parses it. On a fault, the first 4000 characters are shown, and the
// page is still returned so the caller's ASSERT stops the test.
ParsedPage
collected()
{
    std::string text = metrics_page();
    ParsedPage page = parse_page(text);
    EXPECT_EQ(page.error, "") << text.substr(0, 4000);
    return page;
}

// Returns -1 for a missing series, so checks such as EXPECT_EQ(…, 1) or EXPECT_GT(…, 0) fail
// visibly.
double
value_of(const ParsedPage &page, const std::string &family,
         const std::map<std::string, std::string> &labels = {})
{
    const ParsedSeries *series = page.find(family, labels);
    return series != nullptr ? series->value : -1;
}

} // namespace

/*------------------------------------------------------------ escaping ---*/
struct EscapeCase {
    const char *raw;
    const char *label; /* as a label value */
    const char *help;  /* as a HELP text */
};

// Each bad byte becomes U+FFFD (EF BF BD), one per byte of a bad sequence: overlong C0 AF gives
// two, the surrogate gives three and F4 90 80 80 gives four. Backslash and line feed are escaped
// in both forms, the quote only in label values.
static const EscapeCase escape_cases[] = {
    {"plain text", "plain text", "plain text"},
    {"a\\b", "a\\\\b", "a\\\\b"},                                 /* backslash doubled */
    {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},               /* quotes only in labels */
    {"two\nlines", "two\\nlines", "two\\nlines"},                 /* line feed as \n */
    {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},                /* UTF-8 kept */
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, /* four bytes */
    {"a\xFF!", "a\xEF\xBF\xBD!", "a\xEF\xBF\xBD!"},               /* not UTF-8 at all */
    {"cut \xC3", "cut \xEF\xBF\xBD", "cut \xEF\xBF\xBD"},         /* sequence cut short */
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, /* overlong "/" */
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, /* a surrogate */
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       /* beyond U+10FFFF */
    {"\x80\\\"", "\xEF\xBF\xBD\\\\\\\"", "\xEF\xBF\xBD\\\\\""}, /* stray continuation */
};

TEST(MetricsEscape, LabelValuesAndHelpTexts)
{
    for (const EscapeCase &c : escape_cases) {
        // Traces the raw bytes, so a failing case can be told apart.
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(metrics_label_escape(c.raw), c.label);
        EXPECT_EQ(metrics_help_escape(c.raw), c.help);
    }
}

struct NameCase {
    const char *name;
    bool is_metric; /* a valid metric name */
    bool is_label;  /* a valid label name */
};

// "__reserved" shows that the "__" rule holds for label names only.
static const NameCase name_cases[] = {
    {"pelmora_requests_total", true, true},
    {"_leading_underscore", true, true},
    {"with:colon", true, false}, /* colons only in metric names */
    {"a1", true, true},
    {"1a", false, false},        /* no digit first */
    {"__reserved", true, false}, /* "__" starts reserved label names */
    {"has-dash", false, false},
    {"has space", false, false},
    {"", false, false},
    {"caf\xC3\xA9", false, false}, /* letters are ASCII only */
};

TEST(MetricsNames, MetricAndLabelNames)
{
    for (const NameCase &c : name_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metrics_name_valid(c.name), c.is_metric);
        EXPECT_EQ(metrics_label_name_valid(c.name), c.is_label);
    }
    // A null name is refused by both checks rather than treated as empty.
    EXPECT_FALSE(metrics_name_valid(nullptr));
    EXPECT_FALSE(metrics_label_name_valid(nullptr));
}

/*-------------------------------------------------------------- writer ---*/
TEST(MetricsWriter, WritesHelpTypeAndSamplesPerFamily)
{
    MetricsWriter writer;
    // The HELP text goes through help escaping: the backslash is doubled and the line feed becomes
    // \n in the expected text.
    ASSERT_EQ(writer.family("x_total", "counter", "Things\\done\nso far."), 0);
    EXPECT_EQ(writer.sample(3), 0);
    ASSERT_EQ(writer.family("y_bytes", "gauge", "Bytes."), 0);
    // Labels are written in the order given, each value through label escaping.
    EXPECT_EQ(writer.sample(7, {{"kind", "a\"b"}, {"z", "1"}}), 0);
    EXPECT_EQ(writer.sample_double(0.5, {{"kind", "c"}}), 0);
    EXPECT_EQ(writer.text(), "# HELP x_total Things\\\\done\\nso far.\n"
                             "# TYPE x_total counter\n"
                             "x_total 3\n"
                             "# HELP y_bytes Bytes.\n"
                             "# TYPE y_bytes gauge\n"
                             "y_bytes{kind=\"a\\\"b\",z=\"1\"} 7\n"
                             "y_bytes{kind=\"c\"} 0.5\n");
}

// Each refusal returns -1 and writes nothing; the expected text at the end holds only the single
// accepted sample.
TEST(MetricsWriter, RefusesWhatWouldBreakThePage)
{
    MetricsWriter writer;
    EXPECT_EQ(writer.sample(1), -1); /* no family yet */
    EXPECT_EQ(writer.family("bad-name", "counter", "h"), -1);
    // A refused family() leaves no family open, so samples keep failing until a good one is
    // opened.
    EXPECT_EQ(writer.sample(1), -1);                            /* still none open */
    EXPECT_EQ(writer.family("ok_total", "histogram", "h"), -1); /* type not written here */
    EXPECT_EQ(writer.family("ok_total", nullptr, "h"), -1);
    ASSERT_EQ(writer.family("ok_total", "counter", "h"), 0);
    EXPECT_EQ(writer.sample(1, {{"bad-label", "v"}}), -1);
    EXPECT_EQ(writer.sample(1, {{"__name__", "v"}}), -1);
    EXPECT_EQ(writer.sample(1, {{"a", "1"}, {"a", "2"}}), -1); /* a label twice */
    EXPECT_EQ(writer.sample(1, {{"a", "1"}}), 0);
    EXPECT_EQ(writer.family("ok_total", "counter", "again"), -1); /* a family once */
    // Refused even though ok_total was open, which shows the refused duplicate family() left no
    // family open.
    EXPECT_EQ(writer.sample(5, {{"a", "2"}}), -1); /* the refused family has no samples */
    EXPECT_EQ(writer.text(), "# HELP ok_total h\n# TYPE ok_total counter\nok_total{a=\"1\"} 1\n");
}

// Series are merged after escaping: a\xFF and a\xFE both become a\xEF\xBF\xBD, so 2 + 3 = 5 on one
// line, which keeps the first-seen place before "b".
TEST(MetricsWriter, SameLabelsAfterEscapingAreOneSeries)
{
    MetricsWriter writer;
    ASSERT_EQ(writer.family("hosts_total", "counter", "h"), 0);
    /* Two names that differ only in bytes that are not UTF-8. */
    writer.sample(2, {{"host", "a\xFF"}});
    writer.sample(3, {{"host", "a\xFE"}});
    writer.sample(1, {{"host", "b"}});
    ASSERT_EQ(writer.family("cpu_seconds_total", "counter", "h"), 0);
    // Integer and double samples with the same empty label set merge too: 0.25 + 1 = 1.25.
    writer.sample_double(0.25);
    writer.sample(1);
    EXPECT_EQ(writer.text(), "# HELP hosts_total h\n# TYPE hosts_total counter\n"
                             "hosts_total{host=\"a\xEF\xBF\xBD\"} 5\n"
                             "hosts_total{host=\"b\"} 1\n"
                             "# HELP cpu_seconds_total h\n# TYPE cpu_seconds_total counter\n"
                             "cpu_seconds_total 1.25\n");
}

struct ValueCase {
    double value;
    const char *text;
};

// Each text is the shortest that reads back to the same double; 1/3 needs 16 digits, and 1e-7 is
// written with a two-digit exponent.
static const ValueCase value_cases[] = {
    {0.1, "0.1"},
    {1.0 / 3, "0.3333333333333333"}, /* as many digits as reading it back needs */
    {123456.789, "123456.789"},
    {1e-7, "1e-07"},
    {NAN, "NaN"},
    {INFINITY, "+Inf"},
    {-INFINITY, "-Inf"},
};

TEST(MetricsWriter, ValuesReadBackExactly)
{
    for (const ValueCase &c : value_cases) {
        SCOPED_TRACE(c.text);
        // A fresh writer per case, so the text holds exactly one family.
        MetricsWriter writer;
        ASSERT_EQ(writer.family("v", "gauge", "h"), 0);
        writer.sample_double(c.value);
        EXPECT_EQ(writer.text(), std::string("# HELP v h\n# TYPE v gauge\nv ") + c.text + "\n");
    }
    MetricsWriter writer;
    ASSERT_EQ(writer.family("big_total", "counter", "h"), 0);
    // The exact digits show the integer is not passed through a double, which would round 2^64 − 1
    // up to 2^64.
    writer.sample(UINT64_MAX);
    EXPECT_NE(writer.text().find("big_total 18446744073709551615\n"), std::string::npos);
}

/*---------------------------------------------------------------- page ---*/
/* The families the page always has: their names are what dashboards and
 * alerts are written against. */
static const struct {
    const char *name;
    const char *type;
} page_families[] = {
    {"pelmora_build_info", "gauge"},
    {"pelmora_requests_total", "counter"},
    {"pelmora_requests_completed_total", "counter"},
    {"pelmora_client_connections_accepted_total", "counter"},
    {"pelmora_client_connections_closed_total", "counter"},
    {"pelmora_client_pool_connections", "gauge"},
    {"pelmora_threads", "gauge"},
    {"pelmora_threads_limit", "gauge"},
    {"pelmora_threading_errors_total", "counter"},
    {"pelmora_upstream_connections_total", "counter"},
    {"pelmora_upstream_connection_dns_failures_total", "counter"},
    {"pelmora_network_received_bytes_total", "counter"},
    {"pelmora_network_sent_bytes_total", "counter"},
    {"pelmora_dns_lookups_total", "counter"},
    {"pelmora_upstream_pool_lookups_total", "counter"},
    {"pelmora_upstream_pool_connections", "gauge"},
    {"pelmora_cache_lookups_total", "counter"},
    {"pelmora_cache_revalidations_total", "counter"},
    {"pelmora_cache_memory_mappings_total", "counter"},
    {"pelmora_cache_objects", "gauge"},
    {"pelmora_cache_memory_objects", "gauge"},
    {"pelmora_cache_memory_bytes", "gauge"},
    {"pelmora_cache_memory_limit_bytes", "gauge"},
    {"pelmora_cache_store_objects", "gauge"},
    {"pelmora_cache_store_bytes", "gauge"},
    {"pelmora_cache_store_limit_bytes", "gauge"},
    {"pelmora_filter_blocks_total", "counter"},
    {"pelmora_scanner_unscanned_total", "counter"},
    {"pelmora_host_requests_total", "counter"},
    {"pelmora_content_type_responses_total", "counter"},
    {"pelmora_user_requests_total", "counter"},
    {"pelmora_client_address_requests_total", "counter"},
    {"process_cpu_seconds_total", "counter"},
    {"pelmora_process_cpu_seconds_total", "counter"},
    {"pelmora_process_page_faults_total", "counter"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"pelmora_process_memory_bytes", "gauge"},
    {"pelmora_system_memory_bytes", "gauge"},
    {"pelmora_system_load_average", "gauge"},
};

TEST(MetricsPage, EveryFamilyOnceWithHelpAndType)
{
    // Sets up the global statistics before the page is collected.
    globalstats_init();
    ParsedPage page = collected();
    ASSERT_EQ(page.error, "");
    std::set<std::string> listed;
    for (const auto &family : page_families) {
        SCOPED_TRACE(family.name);
        listed.insert(family.name);
        auto found = page.families.find(family.name);
        ASSERT_NE(found, page.families.end());
        EXPECT_EQ(found->second.type, family.type);
        EXPECT_FALSE(found->second.help.empty());
    }
    // order holds each name once, so equal sizes mean the page has no family beyond the table.
    EXPECT_EQ(page.order.size(), listed.size()) << "a family the table does not list";
    for (const std::string &name : page.order) {
        SCOPED_TRACE(name);
        const std::string &type = page.families[name].type;
        // size() > 6 keeps a name that is only "_total" from counting.
        const bool is_total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(is_total, type == "counter"); /* "_total" on counters and only there */
    }
    /* Every filter has its series from the start, so a rate is never missing. */
    for (int i = 0; i < BLOCKS_N; i++)
        EXPECT_NE(page.find("pelmora_filter_blocks_total",
                            {{"filter", blocks_name(static_cast<BlockKind>(i))}}),
                  nullptr)
            << i;
    // The version label must carry the build's version, with the value 1.
    EXPECT_EQ(value_of(page, "pelmora_build_info", {{"version", PELMORA_VERSION}}), 1);
    EXPECT_GT(value_of(page, "process_resident_memory_bytes"), 0);
    EXPECT_GT(value_of(page, "pelmora_system_memory_bytes", {{"kind", "total"}}), 0);
}

TEST(MetricsPage, CountersOnlyGrowAndFollowWhatWasCounted)
{
    globalstats_init();
    // Tallied before the first collection so its series exists in both pages. It mixes a quote, a
    // backslash, a line feed and one invalid byte.
    const std::string odd_host = "we\"ird\\host\n\xFF";
    globalstats->Tally("hosts", odd_host);
    ParsedPage before = collected();
    ASSERT_EQ(before.error, "");

    for (int i = 0; i < BLOCKS_N; i++)
        for (int n = 0; n <= i; n++)
            blocks_add(static_cast<BlockKind>(i)); /* filter i refuses i + 1 times */
    stats_global(STATQ_HTTP, 2);
    stats_global(STATQ_CACHE_HIT);
    stats_global(STATQ_CACHE_MISS, 3);
    stats_global(STATQ_REFRESH_MISS);
    stats_global(STATQ_POOL_HIT);
    stats_global(STATQ_BYTES_IN, 4096);
    globalstats->Tally("hosts", odd_host);
    globalstats->Tally("users", "ann@10.0.0.1");
    performance_log.set_requests_completed(5);
    performance_log.set_dns_fail(1);
    // A default-constructed connection is enough for scanner_unscanned() to count one unscanned
    // item.
    CONNECTION_T unscanned;
    scanner_unscanned(&unscanned, "a test");
    ParsedPage after = collected();
    ASSERT_EQ(after.error, "");

    // Every counter series present before is still present and has not shrunk.
    for (const std::string &name : before.order) {
        if (before.families[name].type != "counter")
            continue;
        for (const ParsedSeries &series : before.families[name].series) {
            const ParsedSeries *later = after.find(name, series.labels);
            ASSERT_NE(later, nullptr) << name;
            EXPECT_GE(later->value, series.value) << name;
        }
    }
    struct Moved {
        const char *family;
        std::map<std::string, std::string> labels;
        double by;
    };
    // Only the invalid byte is replaced; the quote, backslash and line feed come back unchanged
    // through unescape() in the parser.
    const std::string shown_host = "we\"ird\\host\n\xEF\xBF\xBD";
    const Moved moved[] = {
        {"pelmora_requests_total", {{"protocol", "http"}}, 2},
        {"pelmora_requests_total", {{"protocol", "ftp"}}, 0},
        {"pelmora_cache_lookups_total", {{"result", "hit"}}, 1},
        {"pelmora_cache_lookups_total", {{"result", "miss"}}, 3},
        {"pelmora_cache_revalidations_total", {{"result", "miss"}}, 1},
        {"pelmora_cache_revalidations_total", {{"result", "hit"}}, 0},
        {"pelmora_upstream_pool_lookups_total", {{"result", "hit"}}, 1},
        {"pelmora_network_received_bytes_total", {}, 4096},
        {"pelmora_requests_completed_total", {}, 5},
        {"pelmora_dns_lookups_total", {{"result", "failure"}}, 1},
        {"pelmora_host_requests_total", {{"host", shown_host}}, 1},
        {"pelmora_filter_blocks_total", {{"filter", "url"}}, 1},
        {"pelmora_filter_blocks_total", {{"filter", "keyword"}}, 3},
        {"pelmora_filter_blocks_total", {{"filter", "urlbl"}}, BLOCKS_N},
        {"pelmora_scanner_unscanned_total", {}, 1},
    };
    for (const Moved &m : moved) {
        SCOPED_TRACE(m.family);
        const ParsedSeries *was = before.find(m.family, m.labels);
        const ParsedSeries *now = after.find(m.family, m.labels);
        ASSERT_NE(was, nullptr);
        ASSERT_NE(now, nullptr);
        // The zero rows check that neighbouring series of the same family did not move.
        EXPECT_EQ(now->value - was->value, m.by);
    }
    /* A user counted for the first time appears with what was counted. */
    EXPECT_EQ(before.find("pelmora_user_requests_total", {{"user", "ann@10.0.0.1"}}), nullptr);
    EXPECT_EQ(value_of(after, "pelmora_user_requests_total", {{"user", "ann@10.0.0.1"}}), 1);
}

TEST(BlockKinds, NamesAreDistinctLabelValues)
{
    std::set<std::string> names;
    for (int i = 0; i < BLOCKS_N; i++) {
        std::string name = blocks_name(static_cast<BlockKind>(i));
        EXPECT_FALSE(name.empty()) << i;
        // Escaping must leave each name unchanged, so the filter label values on the page are the
        // names themselves.
        EXPECT_EQ(metrics_label_escape(name), name) << i;
        names.insert(name);
    }
    // The set size equal to BLOCKS_N proves no two kinds share a name.
    EXPECT_EQ(names.size(), static_cast<size_t>(BLOCKS_N));
    EXPECT_STREQ(blocks_name(BLOCKS_N), "");
    uint64_t count = blocks_count(BLOCKS_N);
    // BLOCKS_N is one past the last kind, so it exercises the out-of-range path of blocks_name(),
    // blocks_add() and blocks_count().
    blocks_add(BLOCKS_N); /* out of range: nothing counted, nothing written */
    EXPECT_EQ(blocks_count(BLOCKS_N), count);
}
