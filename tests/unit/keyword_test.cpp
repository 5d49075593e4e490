/*
 * keyword_test.cpp - the keyword filter: the many-word matcher (overlapping
 * words, case, words inside words), scoring (every considered rule counts
 * once, negative scores, rules without keyword, content-type conditions,
 * patterns and plain words, nothing after a NUL byte, the body left as it
 * was), the buffering decision, blocking at the threshold with its
 * variables, page and access-log record, and the score page.
 */
#include "keyword.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accesslog.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_util.h"

namespace
{

/*------------------------------------------------------------ matcher ---*/
struct MatcherCase {
    const char *name;
    std::vector<std::string> words;
    std::string text;
    std::vector<int> want; /* 1 for each word found */
};

// Each case's want lines up with words by index. Worked example: in "ushers", "she" starts at
// offset 1 and "he" and "hers" both at offset 2, while "his" never occurs, so the result is {1, 1,
// 0, 1}. In "abce", matching "abcd" fails at 'e', but the matcher must still resume from "bc" to
// find "bce".
const std::vector<MatcherCase> matcher_cases = {
    {"overlapping words", {"he", "she", "his", "hers"}, "ushers", {1, 1, 0, 1}},
    {"a word inside a longer one", {"card", "cards", "ard"}, "postcards", {1, 1, 1}},
    {"case is ignored both ways", {"Poker", "CASINO"}, "POKER and casino", {1, 1}},
    {"a near miss", {"roulette"}, "roulett roulet", {0}},
    {"the word at the very end", {"end"}, "the end", {1}},
    {"the word at the very start", {"the"}, "the end", {1}},
    {"empty text", {"a"}, "", {0}},
    {"bytes above ASCII match exactly", {"caf\xc3\xa9"}, "un CAF\xc3\xa9 noir", {1}},
    {"upper-case bytes above ASCII are not folded", {"\xc3\xa9t\xc3\xa9"}, "\xc3\x89T\xc3\x89",
     {0}},
    {"blanks inside a word", {"free spins"}, "get free  spins, free spins!", {1}},
    {"a failed partial match still finds the next word", {"abcd", "bce"}, "abce", {0, 1}},
};

// Each case uses a fresh matcher, because words are added before build() and search() runs only
// after it.
TEST(KeywordMatcher, FindsEveryWordInOnePass)
{
    for (const MatcherCase &c : matcher_cases) {
        SCOPED_TRACE(c.name);
        KeywordMatcher matcher;
        for (const std::string &word : c.words)
            matcher.add(word);
        matcher.build();
        std::vector<char> found;
        // search() takes a pointer and a length, so the text needs no terminator; it fills found
        // with one entry per word index.
        matcher.search(c.text.data(), c.text.size(), &found);
        // Checking the size first keeps the indexed loop below within both vectors.
        ASSERT_EQ(found.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(found[i], c.want[i]) << c.words[i];
    }
}

// add() returns the word's index. A word that differs only in case gets the index already given,
// so size() counts 2 distinct words here.
TEST(KeywordMatcher, SameWordTwiceHasOneIndex)
{
    KeywordMatcher matcher;
    EXPECT_EQ(matcher.add("poker"), 0u);
    EXPECT_EQ(matcher.add("casino"), 1u);
    EXPECT_EQ(matcher.add("POKER"), 0u);
    EXPECT_EQ(matcher.size(), 2u);
    /* Built twice, searched with nothing added: no word, nothing found. */
    KeywordMatcher empty;
    empty.build();
    // found starts with three 1s, so the check below proves that search() replaces the contents
    // with one entry per word, zero of them here, rather than leaving stale values.
    std::vector<char> found(3, 1);
    empty.search("poker", 5, &found);
    EXPECT_TRUE(found.empty());
}

/*------------------------------------------------------------ section ---*/
KeywordSection *
section()
{
    // Builds template_section as well as keyword_section and returns the keyword one; SetUp and
    // section_set both go through this.
    test_util::section_build(template_section);
    return test_util::section_build(keyword_section);
}

/* One rule as the editor would store it. */
struct Rule {
    const char *keyword;
    int score;
    // A pattern matched against the response's Content-Type. When it is empty, the rule applies to
    // any type, as the case "a pattern for any type" relies on.
    const char *mime_type = "";
    // A non-empty list that does not fit the connection keeps the rule from counting, as the
    // "kids" case shows.
    const char *profiles = "";
    bool enabled = true;
};

void
section_set(bool enabled, int threshold, const std::vector<Rule> &rules,
            const char *template_name = "")
{
    // All changes happen under the write lock, and update() runs before unlock(), so check() never
    // sees fields half written.
    KeywordSection *s = section();
    s->write_lock();
    // Field 0 is the on/off flag, field 1 the threshold and field 2 the block template name. An
    // empty or unknown name ends up as the "blocked" page.
    s->fields[0].number = enabled;
    s->fields[1].number = threshold;
    s->fields[2].text = template_name;
    Subsection &sub = s->subsections[0];
    // rules_fill makes one item per Rule in the first subsection. The lambda marks each item
    // "rule", empties field 2's list, and copies the type pattern, keyword and score into fields
    // 4, 5 and 6.
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        f[1].text = "rule";
        f[2].list.clear();
        f[4].text = r.mime_type;
        f[5].text = r.keyword;
        f[6].number = r.score;
    });
    s->update();
    s->unlock();
}

class KeywordTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        section();
        conn = test_util::conn_new("10.0.0.1");
        response_set("text/html");
    }
    void TearDown() override
    {
        // Both headers are freed and their pointers cleared before connection_free, so the
        // connection holds no freed headers when it is freed.
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        delete conn->client;
        conn->client = nullptr;
        connection_free(conn);
        if (peer >= 0)
            close(peer);
        // keyword_section is shared by every test, so it is left disabled with no rules for the
        // next one.
        section_set(false, 100, {});
        LoggedTest::TearDown();
    }

    /* The request for http://a.test/page and a response of <content_type>
     * (NULL: no Content-Type line). */
    void response_set(const char *content_type)
    {
        const std::string req = "GET http://a.test/page?x=1 HTTP/1.1\r\n\r\n";
        // Freeing the old headers first lets the score loop call this once per case without
        // leaking.
        http_header_free(conn->request);
        conn->request = http_header_parse_request(req.c_str(), req.size(), nullptr);
        std::string resp = "HTTP/1.1 200 OK\r\n";
        // With no Content-Type line the type is matched as empty text, so "^$" applies.
        if (content_type != nullptr)
            resp += std::string("Content-Type: ") + content_type + "\r\n";
        resp += "\r\n";
        http_header_free(conn->response);
        conn->response = http_header_parse_response(resp.c_str(), resp.size(), nullptr);
        ASSERT_NE(conn->request, nullptr);
        ASSERT_NE(conn->response, nullptr);
    }

    void client_make()
    {
        // Gives the connection a client socket whose other end, peer, receives any block page.
        ASSERT_TRUE(test_util::client_attach(conn, &peer));
    }
    void client_drop()
    {
        test_util::client_detach(conn, &peer);
    }

    CONNECTION_T *conn = nullptr;
    // -1 means no peer is open; TearDown closes it only when it is 0 or more.
    int peer = -1;
};

// The cases depend on this text. "Casino" occurs once and in capitals, poker occurs twice (once as
// "Poker tonight"), roulette once, and blackjack not at all.
const std::string PAGE = "<html><title>Casino news</title><body>Poker tonight, poker "
                         "tomorrow; roulette.</body></html>";

struct ScoreCase {
    const char *name;
    std::vector<Rule> rules;
    std::string body;
    const char *content_type;
    int want;
};

// Worked examples: the first case gives 5 + 5 - 3 = 7. For the pattern case, "pok[e3]r\s+tonight"
// can only match "Poker tonight", so patterns ignore case; with 6 + 1 + 0 the total is 7. With
// rules sharing a type, poker 5, roulette -3 and tonight 2 count while the ^image/ rule does not,
// giving 4. The NUL cases use a 17-byte string, so "clean" scores but the later poker does not.
const std::vector<ScoreCase> score_cases = {
    {"three matching rules, one negative", {{"casino", 5}, {"poker", 5}, {"roulette", -3}}, PAGE,
     "text/html", 7},
    {"a word found many times counts once", {{"poker", 10}}, PAGE, "text/html", 10},
    {"a word that is not there", {{"blackjack", 10}, {"poker", 1}}, PAGE, "text/html", 1},
    {"plain words ignore case", {{"CASINO", 4}}, PAGE, "text/html", 4},
    {"a pattern", {{"pok[e3]r\\s+tonight", 6}, {"^<html>", 1}, {"bingo|lotto", 9}}, PAGE,
     "text/html", 7},
    {"a rule without keyword scores on its type", {{"", 2, "^text/html"}}, PAGE, "text/html", 2},
    {"a rule without keyword, another type", {{"", 2, "^image/"}}, PAGE, "text/html", 0},
    {"the type condition holds for words too", {{"poker", 5, "^text/plain"}, {"casino", 1,
     "html"}}, PAGE, "text/html; charset=utf-8", 1},
    {"rules sharing a type pattern, between others", {{"poker", 5, "html"}, {"casino", 1,
     "^image/"}, {"roulette", -3, "html"}, {"tonight", 2, "^text/"}}, PAGE, "text/html", 4},
    {"no content type counts as empty text", {{"poker", 5, "^$"}, {"casino", 1, "html"}}, PAGE,
     nullptr, 5},
    {"a disabled rule does not count", {{"poker", 5, "", "", false}, {"casino", 1}}, PAGE,
     "text/html", 1},
    {"a rule for another profile does not count", {{"poker", 5, "", "kids"}}, PAGE, "text/html",
     0},
    {"a word after a NUL byte is not seen", {{"poker", 5}, {"clean", 1}},
     std::string("clean text\0 poker", 17), "text/html", 1},
    {"a pattern after a NUL byte is not seen", {{"pok.r", 5}, {"^clean", 1}},
     std::string("clean text\0 poker", 17), "text/html", 1},
    {"a pattern that does not compile scores nothing", {{"(poker", 5}, {"casino", 1}}, PAGE,
     "text/html", 1},
    {"an empty body: only rules without keyword", {{"poker", 5}, {"", 3}}, "", "text/html", 3},
};

TEST_F(KeywordTest, CheckAddsTheScoresOfMatchingRules)
{
    for (const ScoreCase &c : score_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, 100, c.rules);
        response_set(c.content_type);
        Filebuf body;
        body.Add(c.body.data(), c.body.size());
        // check() returns the sum of the considered rules. The comparison below needs body.data
        // guarded, because an empty Filebuf may hold no data pointer.
        EXPECT_EQ(keyword_section->check(conn, &body), c.want);
        /* The body goes on as it came. */
        EXPECT_EQ(std::string(body.data != nullptr ? body.data : "", body.size), c.body);
    }
}

// Only CONN_BYPASS_KEYWORD stops scoring; other filters' bits leave the total at 5. check_match
// follows the same rule, giving 1 exactly when a score can arise.
TEST_F(KeywordTest, NothingScoresWhenDisabledOrBypassed)
{
    struct {
        const char *name;
        bool enabled;
        unsigned bypass;
        int want;
    } cases[] = {
        {"enabled", true, 0, 5},
        {"the section disabled", false, 0, 0},
        {"the keyword bypass bit", true, CONN_BYPASS_KEYWORD, 0},
        {"another filter's bypass bit", true, CONN_BYPASS_MIMEFILTER | CONN_BYPASS_REWRITE, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, 1, {{"poker", 5}});
        conn->bypass = c.bypass;
        Filebuf body;
        body.Add(PAGE.data(), PAGE.size());
        EXPECT_EQ(keyword_section->check(conn, &body), c.want);
        EXPECT_EQ(keyword_section->check_match(conn), c.want != 0 ? 1 : 0);
    }
}

struct MatchCase {
    const char *name;
    std::vector<Rule> rules;
    int want;
};

// Rules without a keyword need no body, so they alone never make check_match return 1, and neither
// do words for another type or disabled words.
const std::vector<MatchCase> match_cases = {
    {"a word for this type", {{"poker", 5, "html"}}, 1},
    {"a pattern for any type", {{"pok.r", 5}}, 1},
    {"only rules without keyword", {{"", 5}, {"", 1, "html"}}, 0},
    {"a word for another type", {{"poker", 5, "^image/"}}, 0},
    {"a disabled word", {{"poker", 5, "", "", false}}, 0},
    {"no rules", {}, 0},
};

TEST_F(KeywordTest, BufferingOnlyWhenAWordIsToBeSearched)
{
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, 100, c.rules);
        EXPECT_EQ(keyword_section->check_match(conn), c.want);
        // The test pairs check_match returning 1 with keyword_buffcheck returning DONE, and 0 with
        // OK.
        EXPECT_EQ(keyword_buffcheck(conn, nullptr),
                  c.want == 1 ? StageResult::DONE : StageResult::OK);
    }
}

struct BlockCase {
    const char *name;
    std::vector<Rule> rules;
    int threshold;
    bool want_blocked;
    const char *want_score; /* SCORE; NULL: not set */
};

// The total 7 blocks at threshold 7, so reaching the threshold is enough. At threshold 8 nothing
// blocks, yet SCORE is still set. A total of 0, from 5 - 5 or from no match, sets nothing and
// blocks even at threshold -1. -5 blocks at -10.
const std::vector<BlockCase> block_cases = {
    {"the total reaches the threshold", {{"casino", 5}, {"poker", 5}, {"roulette", -3}}, 7, true,
     "7"},
    {"the total below the threshold", {{"casino", 5}, {"poker", 5}, {"roulette", -3}}, 8, false,
     "7"},
    {"a total of 0 never blocks, threshold 0", {{"casino", 5}, {"poker", -5}}, 0, false, nullptr},
    {"a total of 0 never blocks, threshold below 0", {{"blackjack", 5}}, -1, false, nullptr},
    {"a negative total at a negative threshold", {{"poker", -5}}, -10, true, "-5"},
};

TEST_F(KeywordTest, CheckAndBlockAtTheThreshold)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, c.threshold, c.rules);
        client_make();
        // conn is reused by every case, so its variables and log record are cleared first.
        conn->variables.clear();
        conn->log.Reset();
        Filebuf body;
        body.Add(PAGE.data(), PAGE.size());
        // The counter is global, so the expectation is stated relative to its value before the
        // call.
        const uint64_t blocks = blocks_count(BLOCKS_KEYWORD);

        EXPECT_EQ(keyword_section->check_and_block(conn, &body), c.want_blocked ? 1 : 0);
        EXPECT_EQ(blocks_count(BLOCKS_KEYWORD), blocks + (c.want_blocked ? 1 : 0));
        // Reads whatever reached the peer; this stays empty when nothing was blocked.
        std::string response = test_util::read_ready(peer);
        // SCORE and THRESHOLD are set for any nonzero total, whether or not it blocks.
        if (c.want_score == nullptr) {
            EXPECT_EQ(conn->variables.count("SCORE"), 0u);
            EXPECT_EQ(conn->variables.count("THRESHOLD"), 0u);
        } else {
            EXPECT_EQ(conn->variables["SCORE"], c.want_score);
            EXPECT_EQ(conn->variables["THRESHOLD"], std::to_string(c.threshold));
        }
        if (!c.want_blocked) {
            EXPECT_EQ(response, "");
            EXPECT_EQ(conn->variables.count("FILTER"), 0u);
            EXPECT_EQ(conn->log.status, 0);
        } else {
            test_util::expect_block_page(response, "blocked");
            EXPECT_EQ(conn->variables["FILTER"], "KeyWord Filter");
            EXPECT_EQ(conn->variables["REASON"], std::string("score: ") + c.want_score +
                                                     " exceeded threshold: " +
                                                     std::to_string(c.threshold));
            EXPECT_EQ(conn->log.filter_name, "keyword-filter");
            EXPECT_EQ(conn->log.reason, c.want_score);
            EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
            EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
            EXPECT_EQ(conn->log.peer_host, "pelmora");
            EXPECT_EQ(conn->log.status, 403);
            // log_text() holds what the LoggedTest base captured during this test.
            std::string log = log_text();
            EXPECT_NE(log.find(std::string("blocked: [IP: 10.0.0.1] score:") + c.want_score +
                               " threshold:" + std::to_string(c.threshold)),
                      std::string::npos);
        }
        client_drop();
    }
}

TEST_F(KeywordTest, BlockSendsTheConfiguredTemplate)
{
    for (const char *name : {"noaccess", "nosuchpage"}) {
        SCOPED_TRACE(name);
        // The template name goes into field 2. "noaccess" is sent as named, while the unknown
        // "nosuchpage" falls back to the "blocked" page, as the X-Template check shows.
        section_set(true, 1, {{"poker", 5}}, name);
        client_make();
        Filebuf body;
        body.Add(PAGE.data(), PAGE.size());
        EXPECT_EQ(keyword_respcheck(conn, &body), StageResult::DONE);
        std::string response = test_util::read_ready(peer);
        const std::string want = std::string("X-Template: ") +
                                 (std::string(name) == "noaccess" ? "noaccess" : "blocked");
        EXPECT_NE(response.find(want), std::string::npos) << response;
        client_drop();
    }
}

TEST_F(KeywordTest, ScorePageShowsTheTotal)
{
    Filebuf page;
    // A negative total is shown as is. The title takes host, path and query from the request,
    // without the scheme.
    keyword_score_page(conn, -12, &page);
    std::string text(page.data, page.size);
    /* The interface's own document type line, not the templates' one. */
    EXPECT_EQ(text.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                         "<html><head>\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("<title>Keyword score for a.test/page?x=1</title>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("class=\"bigdialog\""), std::string::npos);
    EXPECT_NE(text.find("<tr class=\"dialoghead\">"), std::string::npos);
    EXPECT_NE(text.find("<td align=\"center\">-12</td>"), std::string::npos) << text;
}

TEST_F(KeywordTest, RegisteredAtItsStages)
{
    section();
    // Each function must be registered exactly once and at its own stage; the hook is counted the
    // same way below.
    std::vector<std::pair<processor_fn, int>> want = {{keyword_buffcheck, PROC_BUFFER_CHECK},
                                                      {keyword_respcheck, PROC_RESPONSE_CHECK}};
    for (const auto &w : want) {
        int found = 0;
        for (const Processor &p : processors.entries())
            if (p.function == w.first) {
                found++;
                EXPECT_EQ(p.stage, w.second);
            }
        EXPECT_EQ(found, 1);
    }
    int hooked = 0;
    for (const Hook &h : hooks.entries())
        if (h.function == keyword_prerespmod) {
            hooked++;
            EXPECT_EQ(h.stage, HOOK_PRE_RESPONSE);
        }
    EXPECT_EQ(hooked, 1);
}

} // namespace
