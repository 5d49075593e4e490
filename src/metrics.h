/*
 * metrics.h - the "/metrics" page of the web interface: the proxy's
 * counters and gauges in the Prometheus text exposition format (version
 * 0.0.4), the writer that formats and checks them, (the
 * filters' refusal counters among them, from blocks.h).
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

/* The Content-Type of the page. */
constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

/*----------------------------------------------------------- writer ---*/
/* MetricsLabel - one label of a sample. The value may be any text: the
 * writer escapes it and replaces bytes that are not UTF-8. */
struct MetricsLabel {
    const char *name;
    std::string value;
};

/*
 * MetricsWriter - collects families of samples and writes them in the text
 * exposition format: for each family, in the order they were started, one
 * HELP line, one TYPE line and its samples. It refuses what would make the
 * page unreadable to a scraper (invalid names, a family started twice, a
 * sample outside a family); a sample repeating a label set already given
 * adds its value to that series, so two names that become the same label
 * value once made valid UTF-8 stay one series.
 */
class MetricsWriter
{
  public:
    /* family() - starts family <name> of <type> ("counter", "gauge" or
     * "untyped") with the HELP text <help>. Returns 0; -1 (nothing changed,
     * the family's samples are then refused too) for an invalid name or
     * type or a name already started. */
    int family(const char *name, const char *type, const char *help);

    /* sample() - a sample of the family started last, with <labels> (names
     * of letters, digits and underscores, not starting with "__", each once).
     * Returns 0; -1 (nothing added) without a valid family or for an
     * invalid or repeated label name. */
    int sample(uint64_t value, std::initializer_list<MetricsLabel> labels = {});
    int sample_double(double value, std::initializer_list<MetricsLabel> labels = {});
    int sample_labels(uint64_t value, const std::vector<MetricsLabel> &labels);

    /* text() - the whole page. */
    std::string text() const;

  private:
    struct Sample {
        std::string labels; /* "" or {name="value",...}, escaped */
        bool is_integer;
        uint64_t integer;
        double real;
    };
    struct Family {
        std::string name;
        std::string type;
        std::string help;
        std::vector<Sample> samples;
    };
    int add(const std::vector<MetricsLabel> &labels, bool is_integer, uint64_t integer,
            double real);

    std::vector<Family> families;
    bool is_open = false; /* the last family() call succeeded */
};

/* metrics_name_valid() - whether <name> is a metric name: a letter, "_" or
 * ":" first, then letters, digits, "_" and ":". */
bool metrics_name_valid(const char *name);

/* metrics_label_name_valid() - a letter or "_" first, then letters, digits
 * and "_"; names starting with "__" are reserved. */
bool metrics_label_name_valid(const char *name);

/* metrics_label_escape() - <value> as a label value between the quotes:
 * backslash, double quote and line feed escaped, and every byte that does
 * not belong to a valid UTF-8 sequence replaced by U+FFFD. */
std::string metrics_label_escape(const std::string &value);

/* metrics_help_escape() - <text> for a HELP line: backslash and line feed
 * escaped, bytes that are not UTF-8 replaced. */
std::string metrics_help_escape(const std::string &text);

/*-------------------------------------------------------------- page ---*/
/* metrics_collect() - every figure of the proxy into <writer>: the
 * statistics set, thread states, both pools, the cache and its stores, the
 * performance counters, process and system figures, filter refusals. Takes
 * each structure's lock only while copying from it; parts that do not
 * exist (no cache section, no pools yet) are left out or read as 0. */
void metrics_collect(MetricsWriter *writer);

/* metrics_page() - the page as text: metrics_collect() into a new writer. */
std::string metrics_page();

/* metrics_module - joins "/metrics", the page as a text response of its own. */
struct Module;
extern const Module metrics_module;
