/*
 * fprot.cpp - the "fprot" section: the F-Prot virus scanner client.
 *
 * DESIGN: the rule and its option text are taken under the read lock,
 * released before the body is written out and the daemon asked. The daemon
 * is asked with a plain HTTP/1.0 GET on a connection of its own, every wait
 * bounded, on each of its five ports in turn until one answers.
 */
#include "fprot.h"

#include <strings.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "stages.h"

// Positions of the global options, matched by the constructor against fprot_option_types: 0 is the
// enabled flag and 1 the default template name.
enum {
    FPROT_OPTION_ENABLED = 0,
    FPROT_OPTION_TEMPLATE,
};
// Positions of the rule's own fields, which follow the four common fields (enabled, comment,
// profiles, template). That places archive depth at 4 (INT) and scan options at 5
// (STRING_SELECT_MANY), as in fprot_rule_types.
enum {
    FPROT_RULE_ARCHIVE_DEPTH = 4,
    FPROT_RULE_SCAN_OPTIONS,
};

// The declarations that scanner_fields_check() checks the section file against, in the order of
// the two enums above.
static const FieldType fprot_option_types[] = {FieldType::BOOL, FieldType::STRING};
static const FieldType fprot_rule_types[] = {FieldType::BOOL,        FieldType::STRING,
                                             FieldType::STRING_LIST, FieldType::STRING,
                                             FieldType::INT,         FieldType::STRING_SELECT_MANY};

FProtSection *fprot_section = nullptr;

static bool fprot_ask(int port, const std::string &target, std::string *body);

/*------------------------------------------------------------ protocol ---*/
std::string
fprot_options(int scan_options, int archive_depth)
{
    // The table order fixes the order of the flag texts in the query. The archive option is not in
    // the table because it needs the depth written into it.
    static const struct {
        int bit;
        const char *text;
    } flags[] = {
        {FPROT_OPT_PACKED, "-packed%20"},       {FPROT_OPT_AI, "-ai%20"},
        {FPROT_OPT_NOHEUR, "-noheur%20"},       {FPROT_OPT_NOMACRO, "-nomacro%20"},
        {FPROT_OPT_ONLYMACRO, "-onlymacro%20"},
    };
    std::string out;
    // The archive option always comes first. For example, scan_options 0x5 with depth 3 gives
    // "-archive=3%20-ai%20".
    if ((scan_options & FPROT_OPT_ARCHIVE) != 0) {
        char text[64];
        // "%%" writes a literal '%', so the option ends in the same "%20" separator as the table
        // texts.
        snprintf(text, sizeof text, "-archive=%d%%20", archive_depth);
        out += text;
    }
    for (const auto &flag : flags)
        if ((scan_options & flag.bit) != 0)
            out += flag.text;
    return out;
}

std::string
fprot_target(const std::string &path, const std::string &options)
{
    // Each option already ends in "%20", so they simply concatenate. With empty options the result
    // is "<path>?-remote-dtd%20".
    return path + "?" + options + "-remote-dtd%20";
}

/* Drops every "<!DOCTYPE" up to the first "]>" after it, where no other
 * "]" comes between (the pattern <!DOCTYPE[^\]]*\]>, ignoring case). */
static std::string
fprot_drop_doctype(const std::string &xml)
{
    // The length excludes the terminating NUL, so open_len is 9.
    static const char open[] = "<!DOCTYPE";
    const size_t open_len = sizeof open - 1;
    std::string out;
    size_t at = 0;
    while (at < xml.size()) {
        size_t found = std::string::npos;
        // Scans from <at> for the next "<!DOCTYPE" in any case. When the first ']' after it is not
        // directly followed by '>', that opening is skipped and the search moves on one character.
        for (size_t i = at; i + open_len <= xml.size(); i++) {
            if (strncasecmp(xml.c_str() + i, open, open_len) == 0) {
                size_t bracket = xml.find(']', i + open_len);
                if (bracket != std::string::npos && bracket + 1 < xml.size() &&
                    xml[bracket + 1] == '>') {
                    found = i;
                    out.append(xml, at, i - at);
                    // Copying resumes after the "]>". For example, "a<!DOCTYPE x [y]>b" becomes
                    // "ab".
                    at = bracket + 2;
                    break;
                }
            }
        }
        // No further block was found, so the rest of the text is copied unchanged and the loop
        // ends.
        if (found == std::string::npos) {
            out.append(xml, at, std::string::npos);
            break;
        }
    }
    return out;
}

int
fprot_result_parse(const std::string &xml, std::string *name)
{
    // The parser is only given the text after the DOCTYPE blocks have been removed.
    std::string text = fprot_drop_doctype(xml);
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error())
        return FPROT_RESULT_BAD;
    TiXmlElement *root = doc.RootElement();
    if (root == nullptr || strcmp(root->Value(), "fprot-results") != 0)
        return FPROT_RESULT_BAD;
    TiXmlElement *summary = root->FirstChildElement("summary");
    if (summary == nullptr)
        return FPROT_RESULT_BAD;
    const char *verdict = summary->GetText();
    // A summary with no text, or with any text other than "infected", counts as clean.
    if (verdict == nullptr || strcasecmp(verdict, "infected") != 0)
        return FPROT_RESULT_CLEAN;
    // <name> is only touched on the infected path. A missing detected or name element leaves it
    // empty, and the result is still infected.
    name->clear();
    TiXmlElement *detected = root->FirstChildElement("detected");
    TiXmlElement *named = detected != nullptr ? detected->FirstChildElement("name") : nullptr;
    if (named != nullptr && named->GetText() != nullptr)
        *name = named->GetText();
    return FPROT_RESULT_INFECTED;
}

/* fprot_ask() - GET <target> from the daemon on 127.0.0.1:<port>; true with
 * the body of any HTTP answer that came whole within the time-outs. */
static bool
fprot_ask(int port, const std::string &target, std::string *body)
{
    // The unique_ptr releases the daemon connection on every return below.
    std::unique_ptr<ScanConn> daemon(scanner_connect("127.0.0.1", port));
    if (daemon == nullptr)
        return false;
    std::string request =
        "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (!daemon->send(request))
        return false;
    /* HTTP/1.0: the answer ends where the daemon closes. */
    std::string answer, block;
    // One deadline covers the whole answer, not each read, so a daemon that keeps trickling data
    // still fails after SCANNER_TIMEOUT_SECS.
    int64_t deadline = log_now_ms() + SCANNER_TIMEOUT_SECS * 1000LL;
    for (;;) {
        int64_t left = deadline - log_now_ms();
        if (left <= 0)
            return false;
        // The time left is rounded up to whole seconds, so 1500 ms left allows 2 s. A negative
        // count ends the answer, and 0 gives up.
        int n = daemon->read_some(&block, 65536, static_cast<int>((left + 999) / 1000));
        if (n < 0)
            break;
        if (n == 0)
            return false;
        answer += block;
        // An answer of more than FPROT_ANSWER_MAX bytes is abandoned rather than buffered further.
        if (answer.size() > FPROT_ANSWER_MAX)
            return false;
    }
    // Only the "HTTP/" prefix is checked; the status code is not.
    if (answer.compare(0, 5, "HTTP/") != 0)
        return false;
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    *body = answer.substr(end + 4);
    return true;
}

/*---------------------------------------------------------------- rule ---*/
FProt::FProt(const Item &item)
    : ScanRule(item), archive_depth(item.fields[FPROT_RULE_ARCHIVE_DEPTH].number),
      scan_options(item.fields[FPROT_RULE_SCAN_OPTIONS].number)
{
}

/*------------------------------------------------------------- section ---*/
FProtSection::FProtSection() : ScannerSection("fprot", "cached file already checked for viruses")
{
    // Checks the section file against the option and rule types above before any processor can
    // run.
    scanner_fields_check(*this, fprot_option_types, fprot_rule_types);
    /* The response check notes a cached copy scanned clean before it asks
     * whether the request bypasses the scanners: it sees bypassing requests. */
    processors.Add(fprot_respcheck, PROC_RESPONSE_CHECK, "fprot_respcheck");
    // Unlike the response check, the buffer check is skipped for requests that bypass the
    // antivirus stage.
    processors.Add(fprot_buffcheck, PROC_BUFFER_CHECK, "fprot_buffcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
}

int
FProtSection::check_and_block(CONNECTION_T *conn, Filebuf *body)
{
    // A copy already scanned clean is answered without taking the lock or asking the daemon.
    if (scanner_cached_clean(conn)) {
        putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
        return 0;
    }
    // Everything needed from the rule (template and option text) and port_first is copied before
    // unlock(). After that, <rule> is only compared with null and is never dereferenced.
    read_lock();
    const FProt *rule = find(conn);
    std::string template_name, options;
    if (rule != nullptr) {
        template_name = scanner_template(rule->template_name, fields[FPROT_OPTION_TEMPLATE].text);
        options = fprot_options(rule->scan_options, rule->archive_depth);
    }
    int first = port_first;
    unlock();
    if (rule == nullptr)
        return 0;

    std::string answer;
    bool is_answered = false;
    {
        ScanTempFile file;
        if (!file.create(scanner_tmpdir(), body)) {
            scanner_outcome(conn, SCAN_FAILED);
            return 0;
        }
        std::string target = fprot_target(file.path(), options);
        // Tries port_first through port_first + 4 (10200 to 10204 by default) and stops at the
        // first port that answers.
        for (int i = 0; i < FPROT_PORTS && !is_answered; i++)
            is_answered = fprot_ask(first + i, target, &answer);
    } /* the file is gone once the daemon has answered */
    // An unreachable daemon and an unparseable answer both record SCAN_FAILED and return 0, so the
    // response passes but is never marked clean.
    if (!is_answered) {
        putlog(LOG_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }

    std::string name;
    int result = fprot_result_parse(answer, &name);
    if (result == FPROT_RESULT_BAD) {
        putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    if (result == FPROT_RESULT_CLEAN) {
        putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
        scanner_outcome(conn, SCAN_CLEAN);
        return 0;
    }
    scanner_outcome(conn, SCAN_INFECTED);
    // A named virus is passed to scanner_block() both by pointer and as the log text; an unnamed
    // one passes nullptr and "unknown".
    if (!name.empty()) {
        putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", name.c_str());
        scanner_block(conn, "F-Prot", &name, template_name, "f-prot", name);
    } else {
        putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
        scanner_block(conn, "F-Prot", nullptr, template_name, "f-prot", "unknown");
    }
    // Returning 1 makes fprot_respcheck() report the stage as done.
    return 1;
}

/*---------------------------------------------------------- processors ---*/
StageResult
fprot_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    // Without the section or a connection, the stage declines.
    if (fprot_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // The buffer stage only asks check_match() whether a rule applies; the scan itself happens in
    // the response check.
    return stage_done_if(fprot_section->check_match(conn) != 0);
}

StageResult
fprot_respcheck(CONNECTION_T *conn, Filebuf *fb)
{
    if (fprot_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // The stage's buffer is the body that gets scanned.
    return stage_done_if(fprot_section->check_and_block(conn, fb) != 0);
}
