/*
 * keyword.h - the "keywords-filtering" section: the keyword filter, which
 * scores a buffered response body against weighted patterns and blocks the
 * response when the total reaches a threshold, and the score page of the
 * "score" URL command.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;
struct regex_pattern_t;

/* The bit of a KeywordMatcher step that says words end in its state. */
constexpr uint32_t KEYWORD_STEP_FOUND = 0x80000000u;

/* KeywordMatcher - many literal words searched at once, ignoring ASCII case,
 * in one pass over a text (an Aho-Corasick automaton over the byte classes
 * the words use). Built once, then read-only: any number of threads may
 * search with it. */
class KeywordMatcher
{
  public:
    /* add() - a word to search for (not empty); returns its index. The same
     * word (ignoring case) added twice gets the same index. */
    size_t add(const std::string &word);
    /* build() - makes the automaton of the words added so far. */
    void build();
    /* search() - sets <found>[i] to 1 for every word i that occurs in the
     * first <len> bytes of <text>; <found> is resized to the number of
     * words and cleared first. */
    void search(const char *text, size_t len, std::vector<char> *found) const;
    size_t size() const
    {
        return words.size();
    }

  private:
    std::vector<std::string> words;     /* lower case */
    uint8_t byte_class[256] = {};       /* 0: a byte no word holds */
    size_t n_classes = 1;
    std::vector<uint32_t> step;         /* row + class -> the next state's row
                                         * (state * n_classes), KEYWORD_STEP_FOUND
                                         * when words end there */
    std::vector<int32_t> output_start;  /* state -> first index in <outputs>; size states + 1 */
    std::vector<int32_t> outputs;       /* word indexes, grouped by state */
};

/* Keyword - one compiled rule, copied from its Item by update(). A keyword
 * without pattern characters is searched as a literal word through the
 * section's KeywordMatcher; any other is compiled as a pattern. */
class Keyword
{
  public:
    explicit Keyword(const Item &item);
    ~Keyword();
    Keyword(const Keyword &) = delete;
    Keyword &operator=(const Keyword &) = delete;

    /* considered() - enabled, both profile lists hold for <conn>, and the
     * content-type pattern (when set) matches the response's content type
     * (none counts as ""). <type_matches>, when not NULL, holds the verdict
     * of each content-type pattern for this response by its <mime_slot>
     * (-1: not asked yet), so rules sharing a pattern ask it once. */
    bool considered(const CONNECTION_T *conn, std::vector<signed char> *type_matches) const;

    /* has_keyword() - whether the rule looks into the body. */
    bool has_keyword() const
    {
        return keyword_re != nullptr || literal >= 0;
    }

    bool enabled;
    bool inert; /* a pattern that did not compile: the rule never scores */
    std::string comment;
    StringList ldap_profiles; /* tested against the request's ldap_groups */
    StringList profiles;      /* tested against the request's profiles */
    std::string mime_type;    /* text of the content-type pattern; "" any */
    std::string keyword;      /* text of the body pattern; "" scores without looking */
    int score;
    regex_pattern_t *mime_re;    /* owned; NULL: no content-type condition */
    regex_pattern_t *keyword_re; /* owned; NULL: no pattern (none, or a literal) */
    long literal;                /* index in the section's matcher, or -1 */
    long mime_slot;              /* shared by the rules with the same content-type
                                  * pattern; -1 without one */
};

/*
 * KeywordSection - "keywords-filtering". Global options by position: enabled
 * (BOOL), threshold (INT), template (STRING). One subsection of rules with
 * the fields enabled, comment, ldap_profiles, profiles, mime_type, keyword,
 * score. The constructor registers keyword_buffcheck() at PROC_BUFFER_CHECK,
 * keyword_respcheck() at PROC_RESPONSE_CHECK and keyword_prerespmod() at
 * HOOK_PRE_RESPONSE.
 */
class KeywordSection : public Section
{
  public:
    KeywordSection();

    /* update() - rebuilds the rules and the literal-word matcher. Caller
     * holds the write lock. */
    void update() override;

    /* check_match() - 1 when a considered rule has a keyword, so the body
     * must be buffered; 0 otherwise, also when the section is disabled or
     * the request bypasses the keyword filter. Takes the read lock. */
    int check_match(CONNECTION_T *conn);

    /* check() - the total score of <body> for <conn>: the sum of the scores
     * of the considered rules whose keyword occurs in the body text (up to
     * its first NUL byte) or that have none. A rule counts once however
     * often its keyword occurs. A NULL or empty body is scored as the
     * empty text. 0 when the section is disabled or bypassed. Takes the
     * read lock. The body is left as it came. */
    int check(CONNECTION_T *conn, Filebuf *body);

    /* check_and_block() - scores <body>. A total of 0 sets nothing and
     * passes. Otherwise THRESHOLD and SCORE are set; a total at or above the
     * threshold blocks: FILTER ("KeyWord Filter") and REASON are set, the
     * block is logged, the template (else "blocked") goes out with status
     * 403 and the access-log record is filled (filter "keyword-filter",
     * reason the total, TCP_DENIED, DIRECT, peer host "pelmora", status
     * 403). Returns 1 when blocked, else 0. No lock is held while the page
     * is written. */
    int check_and_block(CONNECTION_T *conn, Filebuf *body);

  private:
    bool is_skipped_locked(const CONNECTION_T *conn) const;

    std::list<Keyword> rules; /* in rule order; section lock */
    KeywordMatcher matcher;   /* the literal keywords; section lock */
    size_t n_mime_slots = 0;  /* distinct content-type patterns; section lock */
};

/* keyword_score_page() - appends to <fb> the score page of the "score"
 * command: "Keyword score for <host><file>" over <score>. */
void keyword_score_page(const CONNECTION_T *conn, int score, Filebuf *fb);

/* The stage functions; the runner keeps requests to the web interface away
 * from them. Each is DECLINED without the section or a connection.
 * keyword_buffcheck()  - PROC_BUFFER_CHECK: DONE when check_match() says so,
 *                        or when the request asks for its score.
 * keyword_respcheck()  - PROC_RESPONSE_CHECK: check_and_block() on <fb>,
 *                        DONE when it blocked.
 * keyword_prerespmod() - HOOK_PRE_RESPONSE (<a> the connection, <b> the
 *                        body): with the "score" command, sends the score
 *                        page and returns DONE; otherwise DECLINED. */
StageResult keyword_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult keyword_respcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult keyword_prerespmod(void *a, void *b);

extern KeywordSection *keyword_section;
