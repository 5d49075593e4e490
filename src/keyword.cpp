/*
 * keyword.cpp - the "keywords-filtering" section: weighted keyword rules
 * scored on buffered response bodies, the block page, and the score page
 * of the "score" URL command.
 *
 * DESIGN: update() compiles every rule once under the write lock. Keywords
 * that are plain words (no pattern characters) all go into one automaton,
 * so a body is read once for all of them however many rules there are;
 * only real patterns are searched one by one. Scoring runs under the read
 * lock; the block page is written after it is released, so a slow client
 * never holds the section.
 */
#include "keyword.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "stages.h"
#include "template.h"
#include "urlcommand.h"

/* Positions of the global options. */
enum {
    KEYWORD_OPTION_ENABLED = 0,
    KEYWORD_OPTION_THRESHOLD,
    KEYWORD_OPTION_TEMPLATE,
};

/* Positions of the fields of a rule. */
enum {
    KEYWORD_RULE_ENABLED = 0,
    KEYWORD_RULE_COMMENT,
    KEYWORD_RULE_LDAP_PROFILES,
    KEYWORD_RULE_PROFILES,
    KEYWORD_RULE_MIME_TYPE,
    KEYWORD_RULE_KEYWORD,
    KEYWORD_RULE_SCORE,
};

/* The declaration the positions above stand for. */
static const FieldType keyword_global_types[] = {FieldType::BOOL, FieldType::INT,
                                                 FieldType::STRING};
static const FieldType keyword_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::INT,
};

static const char KEYWORD_TEMPLATE_DEFAULT[] = "blocked";
static const char KEYWORD_LOG_NAME[] = "keyword-filter";
static const char KEYWORD_VARIABLE[] = "KeyWord Filter";
static const int KEYWORD_BLOCK_STATUS = 403; /* logged, and the page's status */

/* Bytes that make a keyword a pattern rather than a plain word. */
static const char KEYWORD_PATTERN_BYTES[] = "\\^$.[]|()?*+{}";

KeywordSection *keyword_section = nullptr;

static unsigned char keyword_lower(unsigned char c);
static bool keyword_is_literal(const std::string &text);

/*---------------------------------------------------------- matcher ---*/
size_t
KeywordMatcher::add(const std::string &word)
{
    std::string lower(word);
    for (char &c : lower)
        c = static_cast<char>(keyword_lower(static_cast<unsigned char>(c)));
    auto found = std::find(words.begin(), words.end(), lower);
    if (found != words.end())
        return static_cast<size_t>(found - words.begin());
    words.push_back(lower);
    return words.size() - 1;
}

void
KeywordMatcher::build()
{
    /* Byte classes: one per distinct byte of the words, both cases of a
     * letter in one class; every other byte is class 0. */
    memset(byte_class, 0, sizeof byte_class);
    n_classes = 1;
    for (const std::string &word : words)
        for (unsigned char c : word) {
            if (byte_class[c] != 0)
                continue;
            PELM_ASSERT(n_classes < 256);
            byte_class[c] = static_cast<uint8_t>(n_classes);
            if (c >= 'a' && c <= 'z')
                byte_class[c - 'a' + 'A'] = static_cast<uint8_t>(n_classes);
            n_classes++;
        }

    /* The trie of the words; -1 is a missing edge. */
    std::vector<int32_t> next(n_classes, -1);
    std::vector<std::vector<int32_t>> found_at(1);
    for (size_t w = 0; w < words.size(); w++) {
        int32_t state = 0;
        for (unsigned char c : words[w]) {
            size_t edge = static_cast<size_t>(state) * n_classes + byte_class[c];
            if (next[edge] < 0) {
                next[edge] = static_cast<int32_t>(found_at.size());
                found_at.emplace_back();
                next.resize(next.size() + n_classes, -1);
            }
            state = next[edge];
        }
        found_at[static_cast<size_t>(state)].push_back(static_cast<int32_t>(w));
    }

    /* Breadth first: each state's fallback is the longest proper suffix
     * that is also in the trie; missing edges follow the fallback, so the
     * search takes exactly one step per byte. */
    std::vector<int32_t> fallback(found_at.size(), 0);
    std::deque<int32_t> queue;
    for (size_t c = 0; c < n_classes; c++) {
        int32_t child = next[c];
        if (child < 0) {
            next[c] = 0;
        } else {
            queue.push_back(child);
        }
    }
    while (!queue.empty()) {
        int32_t state = queue.front();
        queue.pop_front();
        size_t base = static_cast<size_t>(state) * n_classes;
        size_t back = static_cast<size_t>(fallback[static_cast<size_t>(state)]) * n_classes;
        for (size_t c = 0; c < n_classes; c++) {
            int32_t child = next[base + c];
            if (child < 0) {
                next[base + c] = next[back + c];
                continue;
            }
            int32_t to = next[back + c];
            fallback[static_cast<size_t>(child)] = to;
            const std::vector<int32_t> &inherited = found_at[static_cast<size_t>(to)];
            std::vector<int32_t> &own = found_at[static_cast<size_t>(child)];
            own.insert(own.end(), inherited.begin(), inherited.end());
            queue.push_back(child);
        }
    }

    /* The search table holds the row offset of the next state (state times
     * the number of classes), so a step is one load and no multiplication,
     * with KEYWORD_STEP_FOUND set when words end in that state. */
    PELM_ASSERT(next.size() < KEYWORD_STEP_FOUND);
    step.resize(next.size());
    for (size_t i = 0; i < next.size(); i++) {
        size_t to = static_cast<size_t>(next[i]);
        step[i] = static_cast<uint32_t>(to * n_classes) |
                  (found_at[to].empty() ? 0u : KEYWORD_STEP_FOUND);
    }
    output_start.assign(1, 0);
    outputs.clear();
    for (const std::vector<int32_t> &list : found_at) {
        outputs.insert(outputs.end(), list.begin(), list.end());
        output_start.push_back(static_cast<int32_t>(outputs.size()));
    }
}

void
KeywordMatcher::search(const char *text, size_t len, std::vector<char> *found) const
{
    found->assign(words.size(), 0);
    if (words.empty() || step.empty())
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const uint32_t *table = step.data();
    char *hit = found->data();
    uint32_t row = 0;
    for (size_t i = 0; i < len; i++) {
        uint32_t to = table[row + byte_class[p[i]]];
        row = to & ~KEYWORD_STEP_FOUND;
        if ((to & KEYWORD_STEP_FOUND) == 0)
            continue;
        size_t state = row / n_classes;
        for (int32_t k = output_start[state]; k < output_start[state + 1]; k++)
            hit[static_cast<size_t>(outputs[static_cast<size_t>(k)])] = 1;
    }
}

/*------------------------------------------------------------- rule ---*/
Keyword::Keyword(const Item &from)
    : enabled(from.fields[KEYWORD_RULE_ENABLED].number != 0), inert(false),
      comment(from.fields[KEYWORD_RULE_COMMENT].text),
      ldap_profiles(from.fields[KEYWORD_RULE_LDAP_PROFILES].list),
      profiles(from.fields[KEYWORD_RULE_PROFILES].list),
      mime_type(from.fields[KEYWORD_RULE_MIME_TYPE].text),
      keyword(from.fields[KEYWORD_RULE_KEYWORD].text),
      score(static_cast<int>(from.fields[KEYWORD_RULE_SCORE].number)), mime_re(nullptr),
      keyword_re(nullptr), literal(-1), mime_slot(-1)
{
    if (!mime_type.empty()) {
        mime_re = reg_compile(mime_type.c_str(), REGEXP_ICASE);
        inert = inert || mime_re == nullptr;
    }
    if (!keyword.empty() && !keyword_is_literal(keyword)) {
        keyword_re = reg_compile(keyword.c_str(), REGEXP_ICASE);
        inert = inert || keyword_re == nullptr;
    }
}

Keyword::~Keyword()
{
    reg_free(mime_re);
    reg_free(keyword_re);
}

bool
Keyword::considered(const CONNECTION_T *conn, std::vector<signed char> *type_matches) const
{
    if (!enabled || inert)
        return false;
    if (!profile_find(conn->ldap_groups, ldap_profiles) || !profile_find(conn->profiles, profiles))
        return false;
    if (mime_re == nullptr)
        return true;
    signed char *known = type_matches != nullptr && mime_slot >= 0
                             ? &(*type_matches)[static_cast<size_t>(mime_slot)]
                             : nullptr;
    if (known != nullptr && *known >= 0)
        return *known != 0;
    const HEADER *resp = conn->response;
    const char *type = resp != nullptr && resp->content_type != nullptr ? resp->content_type : "";
    bool is_match = reg_exec(mime_re, type) == 0;
    if (known != nullptr)
        *known = is_match ? 1 : 0;
    return is_match;
}

/*---------------------------------------------------------- section ---*/
KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, keyword_global_types,
                                     sizeof keyword_global_types / sizeof *keyword_global_types));
    PELM_ASSERT(subsections.size() == 1);
    PELM_ASSERT(section_fields_match(subsections[0].fields, keyword_rule_types,
                                     sizeof keyword_rule_types / sizeof *keyword_rule_types));
    processors.Add(keyword_respcheck, PROC_RESPONSE_CHECK, "keyword_respcheck",
                   StageScope::bypassed_by(CONN_BYPASS_KEYWORD));
    /* The "score" command buffers the body and shows its score even when the
     * request bypasses the filter: these two see bypassing requests. */
    processors.Add(keyword_buffcheck, PROC_BUFFER_CHECK, "keyword_buffcheck");
    hooks.Add(keyword_prerespmod, HOOK_PRE_RESPONSE, "keyword_prerespmod");
}

void
KeywordSection::update()
{
    rules.clear();
    matcher = KeywordMatcher();
    std::map<std::string, long> slots;
    for (const Item &item : subsections[0].items) {
        rules.emplace_back(item);
        Keyword &rule = rules.back();
        if (!rule.keyword.empty() && keyword_is_literal(rule.keyword))
            rule.literal = static_cast<long>(matcher.add(rule.keyword));
        if (rule.mime_re != nullptr)
            rule.mime_slot = slots.emplace(rule.mime_type, static_cast<long>(slots.size()))
                                 .first->second;
    }
    n_mime_slots = slots.size();
    matcher.build();
}

int
KeywordSection::check_match(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return 0;
    int found = 0;
    read_lock();
    if (!is_skipped_locked(conn)) {
        std::vector<signed char> type_matches(n_mime_slots, -1);
        for (const Keyword &rule : rules)
            if (rule.has_keyword() && rule.considered(conn, &type_matches)) {
                found = 1;
                break;
            }
    }
    unlock();
    return found;
}

int
KeywordSection::check(CONNECTION_T *conn, Filebuf *body)
{
    if (conn == nullptr)
        return 0;
    /* The patterns read the body as text: up to its first NUL, which is
     * added here (and taken off again) when the body has none. */
    const char *text = "";
    size_t len = 0;
    bool is_terminated = false;
    if (body != nullptr && body->size > 0) {
        body->Add("", 1);
        is_terminated = true;
        text = body->data;
        len = strlen(text);
    }

    int total = 0;
    read_lock();
    if (!is_skipped_locked(conn)) {
        std::vector<const Keyword *> considered;
        considered.reserve(rules.size());
        std::vector<signed char> type_matches(n_mime_slots, -1);
        bool is_scan_needed = false;
        for (const Keyword &rule : rules)
            if (rule.considered(conn, &type_matches)) {
                considered.push_back(&rule);
                is_scan_needed = is_scan_needed || rule.literal >= 0;
            }
        std::vector<char> found;
        if (is_scan_needed)
            matcher.search(text, len, &found);
        for (const Keyword *rule : considered) {
            if (rule->literal >= 0 && found[static_cast<size_t>(rule->literal)] == 0)
                continue;
            if (rule->keyword_re != nullptr && reg_exec(rule->keyword_re, text) != 0)
                continue;
            total += rule->score;
        }
    }
    unlock();

    if (is_terminated)
        body->Resize(body->size - 1);
    return total;
}

int
KeywordSection::check_and_block(CONNECTION_T *conn, Filebuf *body)
{
    if (conn == nullptr)
        return 0;
    int total = check(conn, body);
    if (total == 0)
        return 0;
    read_lock();
    int threshold = static_cast<int>(fields[KEYWORD_OPTION_THRESHOLD].number);
    std::string name = fields[KEYWORD_OPTION_TEMPLATE].text;
    unlock();

    conn->variables["THRESHOLD"] = std::to_string(threshold);
    conn->variables["SCORE"] = std::to_string(total);
    if (total < threshold)
        return 0;
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["FILTER"] = KEYWORD_VARIABLE;
    conn->variables["REASON"] =
        "score: " + std::to_string(total) + " exceeded threshold: " + std::to_string(threshold);
    putlog(LOG_KEYWORDFILTER, "blocked: [IP: %s] score:%d threshold:%d", conn->ip.c_str(), total,
           threshold);
    blocks_add(BLOCKS_KEYWORD);
    filter_block_send(conn, name, KEYWORD_TEMPLATE_DEFAULT, KEYWORD_LOG_NAME,
                      KEYWORD_BLOCK_STATUS);
    conn->log.reason = std::to_string(total);
    return 1;
}

/* Whether nothing applies to <conn>: the section is disabled or the request
 * bypasses the keyword filter. Caller holds the lock. */
bool
KeywordSection::is_skipped_locked(const CONNECTION_T *conn) const
{
    return fields[KEYWORD_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_KEYWORD) != 0;
}

/*------------------------------------------------------- score page ---*/
void
keyword_score_page(const CONNECTION_T *conn, int score, Filebuf *fb)
{
    const HEADER *req = conn->request;
    std::string title = std::string("Keyword score for ") +
                        (req != nullptr && req->host != nullptr ? req->host : "") +
                        (req != nullptr && req->file != nullptr ? req->file : "");
    char *escaped = string_to_html(title.c_str(), 0);
    Filebuf dialog;
    dialog.Addf("<table class=\"bigdialog\">\n"
                "<tr class=\"dialoghead\"><td align=\"center\">%s</td></tr>\n"
                "<tr><td align=\"center\">%d</td></tr>\n</table>\n",
                escaped, score);
    xfree(&escaped);
    filter_verdict_page(fb, title, dialog);
}

/*-------------------------------------------------------- processors ---*/
StageResult
keyword_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (keyword_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    /* The score page needs the whole body too. */
    if (url_command_has(conn, "score"))
        return StageResult::DONE;
    return stage_done_if(keyword_section->check_match(conn) != 0);
}

StageResult
keyword_respcheck(CONNECTION_T *conn, Filebuf *fb)
{
    if (keyword_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(keyword_section->check_and_block(conn, fb) != 0);
}

StageResult
keyword_prerespmod(void *a, void *b)
{
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(a);
    if (keyword_section == nullptr || conn == nullptr || !url_command_has(conn, "score"))
        return StageResult::DECLINED;
    Filebuf page;
    keyword_score_page(conn, keyword_section->check(conn, static_cast<Filebuf *>(b)), &page);
    interface_send_response(conn, &page);
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    return StageResult::DONE;
}

/*---------------------------------------------------------- helpers ---*/
/* ASCII lower case only, as the patterns ignore case. */
static unsigned char
keyword_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

static bool
keyword_is_literal(const std::string &text)
{
    return text.find_first_of(KEYWORD_PATTERN_BYTES) == std::string::npos;
}
