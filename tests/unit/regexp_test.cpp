/*
 * regexp_test.cpp - the PCRE layer: compile flags and options, unanchored
 * matching, match records with their groups and the 15-group limit, the
 * replacement syntax (groups, "$$", escapes, variables inserted verbatim),
 * global replacement (backreferences, empty matches that always advance,
 * searches that start afresh, NUL bytes, the group limit ending the scan),
 * compile failures in the log, and deep searches on a small thread stack.
 */
#include "regexp.h"

#include <pcre.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "test_util.h"

namespace
{

std::string
fb_text(const Filebuf &fb)
{
    return fb.data == nullptr ? std::string() : std::string(fb.data, fb.size);
}

/* Fifteen single-letter groups "(a)" .. "(o)". */
const char FIFTEEN_GROUPS[] = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)";

class RegexpTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
    }
    std::string log_text()
    {
        return test_util::read_file(tmp_.file("system.log"));
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
};

/*--------------------------------------------------------- match only ---*/
struct CompileCase {
    const char *pattern;
    int flags;
    const char *text;
    bool want_match;
};

const CompileCase compile_cases[] = {
    {"abc", 0, "xxabcxx", true},            /* unanchored: anywhere */
    {"ABC", 0, "abc", false},               /* case counts by default */
    {"ABC", REGEXP_ICASE, "xaBcx", true},   /* flag 1: ignore case */
    {"^b", 0, "a\nb", false},               /* "^" only at the start */
    {"^b", REGEXP_MULTILINE, "a\nb", true}, /* flag 2: at every line */
    {"a$", REGEXP_MULTILINE, "a\nb", true}, /* "$" before a line feed */
    {"a$", 0, "a\nb", false},               /*   only with flag 2 */
    {"^B$", REGEXP_ICASE | REGEXP_MULTILINE, "a\nb\nc", true},
    {"(a)\\1", 0, "xaax", true}, /* backreference in the pattern */
    {"(a)\\1", 0, "xabx", false},
    {"", 0, "anything", true}, /* the empty pattern matches */
    {"a.b", 0, "a\nb", false}, /* "." stops at a line feed */
    {"porn|sex", REGEXP_ICASE, "www.SEXshop.test", true},
    {"\\.exe$", REGEXP_ICASE, "/files/setup.EXE", true},
    {"\\.exe$", REGEXP_ICASE, "/files/setup.exe.txt", false},
};

TEST_F(RegexpTest, CompileFlagsAndUnanchoredMatch)
{
    for (const CompileCase &c : compile_cases) {
        SCOPED_TRACE(std::string(c.pattern) + " flags " + std::to_string(c.flags) + " on " +
                     c.text);
        regex_pattern_t *re = reg_compile(c.pattern, c.flags);
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(reg_exec(re, c.text) == 0, c.want_match);
        reg_free(re);
    }
}

/* Plain patterns are matched without PCRE: the answer must be PCRE's own,
 * which is asked here directly for every pattern and text. */
const char *const plain_patterns[] = {
    "^ads\\.example\\.com$", "ads", "^ads", "\\.exe$", "image/", "^image/", "Poker",
    "^text/html$", "a\\-b\\/c", "two words", "caf\xc3\xa9", "x#y",
};
const char *const not_plain_patterns[] = {
    "a.b", "^a|b$", "\\d+", "a\\b", "(ads)", "ads?", "[ab]", "a{2}", "^", "^$", "", "a$b",
    "a\\",
};
const char *const plain_texts[] = {
    "ads.example.com", "ADS.Example.COM", "xads.example.com", "ads.example.com.evil",
    "ads.example.com\n", "adsXexample.com", "setup.EXE", "setup.exe\n", "setup.exe.txt",
    "image/png", "IMAGE/SVG+xml", "x image/png", "text/html", "text/html; charset=utf-8",
    "POKER night", "a-b/c", "A-B/C", "two words", "two  words", "CAF\xc3\xa9", "caf\xc3\x89",
    "x#y", "", "a", "\n",
};

TEST_F(RegexpTest, PlainPatternsMatchAsPcreDoes)
{
    for (const char *pattern : plain_patterns)
        for (int flags : {0, REGEXP_ICASE}) {
            regex_pattern_t *re = reg_compile(pattern, flags);
            ASSERT_NE(re, nullptr) << pattern;
            EXPECT_TRUE(reg_is_plain(re)) << pattern;
            const char *error = nullptr;
            int offset = 0;
            pcre *oracle = pcre_compile(pattern, (flags & REGEXP_ICASE) != 0 ? PCRE_CASELESS : 0,
                                        &error, &offset, nullptr);
            ASSERT_NE(oracle, nullptr) << pattern;
            for (const char *text : plain_texts) {
                int ovector[30];
                bool want = pcre_exec(oracle, nullptr, text, static_cast<int>(strlen(text)), 0, 0,
                                      ovector, 30) >= 0;
                EXPECT_EQ(reg_exec(re, text) == 0, want)
                    << "pattern " << pattern << " flags " << flags << " text " << text;
            }
            pcre_free(oracle);
            reg_free(re);
        }
    /* Patterns with a meaning of their own, or multi-line ones, go to PCRE. */
    for (const char *pattern : not_plain_patterns) {
        regex_pattern_t *re = reg_compile(pattern, REGEXP_ICASE);
        if (re == nullptr)
            continue; /* does not compile ("a\\") */
        EXPECT_FALSE(reg_is_plain(re)) << pattern;
        reg_free(re);
    }
    regex_pattern_t *re = reg_compile("^ads$", REGEXP_MULTILINE);
    EXPECT_FALSE(reg_is_plain(re));
    EXPECT_EQ(reg_exec(re, "x\nads\ny"), 0);
    reg_free(re);
}

TEST_F(RegexpTest, CompileFailureIsLoggedAndGivesNull)
{
    const char *bad[] = {"(", "a[", "*x", "(?<name"};
    for (const char *pattern : bad) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(reg_compile(pattern, REGEXP_ICASE), nullptr);
        EXPECT_EQ(reg_sub_compile(pattern, REGEXP_SUB_REWRITE), nullptr);
        EXPECT_NE(log_text().find(std::string("failed to compile regular expression: ") + pattern),
                  std::string::npos);
    }
}

TEST_F(RegexpTest, NullArgumentsAreHarmless)
{
    EXPECT_EQ(reg_compile(nullptr, 0), nullptr);
    EXPECT_EQ(reg_sub_compile(nullptr, 0), nullptr);
    EXPECT_NE(reg_exec(nullptr, "x"), 0);
    regex_pattern_t *re = reg_compile("x", 0);
    EXPECT_NE(reg_exec(re, nullptr), 0);
    reg_free(re);
    reg_free(nullptr);
    reg_sub_free(nullptr);
    reg_sub_match_free(nullptr);
    EXPECT_EQ(reg_sub_exec(nullptr, "x"), nullptr);
    Filebuf fb;
    fb.Add("x", 1);
    EXPECT_EQ(reg_replace(&fb, nullptr, "y", nullptr), 0);
    EXPECT_EQ(fb_text(fb), "x");
}

/*------------------------------------------------------- substitution ---*/
struct SubOptionCase {
    const char *pattern;
    int options;
    const char *text;
    bool want_match;
};

const SubOptionCase sub_option_cases[] = {
    {"a.b", 0, "a\nb", false},
    {"a.b", REGEXP_SUB_DOTALL, "a\nb", true}, /* 4: "." takes a line feed */
    {"a b", 0, "ab", false},
    {"a b # comment", REGEXP_SUB_EXTENDED, "ab", true}, /* 8: blanks and comments ignored */
    {"AB", REGEXP_SUB_ICASE, "xaby", true},             /* 1 */
    {"^b", REGEXP_SUB_MULTILINE, "a\nb", true},         /* 2 */
    {"^b", 0, "a\nb", false},
    {"<  body  >", REGEXP_SUB_REWRITE, "<HTML><BODY>", true},
};

TEST_F(RegexpTest, SubCompileOptions)
{
    for (const SubOptionCase &c : sub_option_cases) {
        SCOPED_TRACE(std::string(c.pattern) + " options " + std::to_string(c.options));
        regex_sub_t *re = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(re, nullptr);
        regmatch_sub_t *match = reg_sub_exec(re, c.text);
        EXPECT_EQ(match != nullptr, c.want_match);
        reg_sub_match_free(match);
        reg_sub_free(re);
    }
}

struct SubExecCase {
    const char *pattern;
    const char *text;
    int want_strings; /* 0: no match */
    size_t want_start, want_end;
    const char *want[4]; /* the first strings */
};

const SubExecCase sub_exec_cases[] = {
    {"(\\w+)@(\\w+)", "mail joe@host now", 3, 5, 13, {"joe@host", "joe", "host"}},
    {"(a)|(b)", "xb", 3, 1, 2, {"b", "", "b"}}, /* group 1 took no part */
    {"(a)|(b)", "xa", 2, 1, 2, {"a", "a"}},     /* trailing unset group not counted */
    {"x*", "abc", 1, 0, 0, {""}},               /* an empty match at the start */
    {"z", "abc", 0, 0, 0, {}},
    {"b", "a\0b", 0, 0, 0, {}}, /* the text ends at its NUL */
};

TEST_F(RegexpTest, SubExecGivesOffsetsAndStrings)
{
    for (const SubExecCase &c : sub_exec_cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        regex_sub_t *re = reg_sub_compile(c.pattern, 0);
        ASSERT_NE(re, nullptr);
        regmatch_sub_t *match = reg_sub_exec(re, c.text);
        if (c.want_strings == 0) {
            EXPECT_EQ(match, nullptr);
        } else {
            ASSERT_NE(match, nullptr);
            EXPECT_EQ(match->n_strings, c.want_strings);
            EXPECT_EQ(match->start, c.want_start);
            EXPECT_EQ(match->end, c.want_end);
            for (int i = 0; i < c.want_strings && i < 4; i++)
                EXPECT_STREQ(match->strings[i], c.want[i]) << "string " << i;
            for (int i = c.want_strings; i < REGEXP_SUB_MAX; i++)
                EXPECT_EQ(match->strings[i], nullptr) << "string " << i;
        }
        reg_sub_match_free(match);
        reg_sub_free(re);
    }
}

/* Sixteen strings fit (the whole match and groups 1 to 15); a match in which
 * group 16 takes part counts as none, one where it takes no part is kept. */
TEST_F(RegexpTest, SubExecGroupAboveFifteenTakingPartIsNoMatch)
{
    std::string pattern = std::string(FIFTEEN_GROUPS) + "(z)?";
    regex_sub_t *re = reg_sub_compile(pattern.c_str(), 0);
    ASSERT_NE(re, nullptr);

    regmatch_sub_t *match = reg_sub_exec(re, "abcdefghijklmno");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->n_strings, 16);
    EXPECT_STREQ(match->strings[15], "o");
    reg_sub_match_free(match);

    EXPECT_EQ(reg_sub_exec(re, "abcdefghijklmnoz"), nullptr);
    reg_sub_free(re);
}

/*--------------------------------------------------- replacement syntax ---*/
struct ParseCase {
    const char *replacement;
    const char *want;
};

/* The match is "key=value" with groups "key" and "value"; the variables are
 * HOST=h.test, EMPTY="", DOLLAR="$1", ONE="1" and EVIL, whose value is a
 * backslash, "r", a backslash, "n", then "@HOST@$2". */
const ParseCase parse_cases[] = {
    {"[$1]", "[key]"},
    {"$2$1", "valuekey"},
    {"$0", "key=value"},
    {"<$3>", "<>"}, /* no third group: nothing */
    {"$$", "$"},
    {"a$$1", "a$1"}, /* "$$" first, then a plain "1" */
    {"a$", "a$"},    /* "$" at the end stays */
    {"a$xb", "ab"},  /* "$" and another character: both dropped */
    {"$:", ""},      /* group 10: the match has none */
    {"\\t", "\t"},
    {"\\\\", "\\"},
    {"\\a\\e\\f\\n\\r", "\a\x1b\f\n\r"},
    {"\\q\\$1", "q$1"}, /* a backslash before anything else: that character */
    {"x\\", "x"},       /* a backslash at the end is dropped */
    {"@HOST@", "h.test"},
    {"[@NONE@]", "[]"}, /* an unknown variable: nothing */
    {"[@EMPTY@]", "[]"},
    {"a@@b", "a@b"},
    {"@@HOST@@", "@HOST@"},
    {"<@DOLLAR@>", "<$1>"},           /* values go in as they are */
    {"<@EVIL@>", "<\\r\\n@HOST@$2>"}, /* no escapes, markers or groups read in a value */
    {"$@ONE@", "$1"},                 /* a "$" before a value counts as at the end */
    {"\\@ONE@", "1"},                 /* and a backslash there is dropped */
    {"x@"
     "0123456789012345678901234567890123456789012345678901234567890123456789",
     "x456789"},
    {"", ""},
    {"plain text", "plain text"},
};

TEST_F(RegexpTest, SubParseBuildsReplacement)
{
    regex_sub_t *re = reg_sub_compile("(\\w+)=(\\w+)", 0);
    ASSERT_NE(re, nullptr);
    regmatch_sub_t *match = reg_sub_exec(re, "a key=value b");
    ASSERT_NE(match, nullptr);
    const RegexpVariables variables = {{"HOST", "h.test"},
                                       {"EMPTY", ""},
                                       {"DOLLAR", "$1"},
                                       {"ONE", "1"},
                                       {"EVIL", "\\r\\n@HOST@$2"}};
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.replacement);
        char *out = reg_sub_parse(match, c.replacement, &variables);
        EXPECT_EQ(std::string(out), c.want);
        xfree(&out);
    }
    reg_sub_match_free(match);
    reg_sub_free(re);
}

TEST_F(RegexpTest, SubParseGroupsTenToFifteen)
{
    /* Twelve groups: "$:" is group 10, "$;" 11, "$<" 12, "$=" 13 has none. */
    regex_sub_t *re = reg_sub_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", 0);
    ASSERT_NE(re, nullptr);
    regmatch_sub_t *match = reg_sub_exec(re, "abcdefghijkl");
    ASSERT_NE(match, nullptr);
    char *out = reg_sub_parse(match, "$9$:$;$<$=$>$?", nullptr);
    EXPECT_STREQ(out, "ijkl");
    xfree(&out);
    reg_sub_match_free(match);
    reg_sub_free(re);
}

TEST_F(RegexpTest, SubParseWithoutMatchOrReplacement)
{
    char *out = reg_sub_parse(nullptr, "a$1b", nullptr);
    EXPECT_STREQ(out, "ab");
    xfree(&out);
    out = reg_sub_parse(nullptr, nullptr, nullptr);
    EXPECT_STREQ(out, "");
    xfree(&out);
}

/*--------------------------------------------------- global replacement ---*/
struct ReplaceCase {
    const char *name;
    const char *pattern;
    int options;
    const char *replacement; /* NULL deletes */
    std::string input;
    std::string want;
    int want_count;
};

const ReplaceCase replace_cases[] = {
    {"every match, with its group", "(o)", 0, "[$1]", "foo boo", "f[o][o] b[o][o]", 4},
    {"a missing group inserts nothing", "(o)", 0, "$2", "foo", "f", 2},
    {"no match leaves the text", "x", 0, "y", "abc", "abc", 0},
    {"NULL replacement deletes", "o", 0, nullptr, "foo", "f", 2},
    {"matches never overlap", "aa", 0, "b", "aaa", "ba", 1},
    {"backreference in the pattern", "(\\w)\\1", 0, "<$1>", "aabbc", "<a><b>c", 2},
    {"empty matches advance one byte", "x*", 0, "-", "abc", "-a-b-c-", 4},
    {"empty match after a match", "a*", 0, "-", "baaac", "-b--c-", 4},
    {"the empty pattern", "", 0, "-", "ab", "-a-b-", 3},
    {"an empty match on empty text", "x*", 0, "-", std::string("\0tail", 5),
     std::string("-\0tail", 6), 1},
    {"look-ahead that can be empty", "(?=b)", 0, "|", "abab", "a|ba|b", 2},
    {"each search starts afresh: ^", "^a", 0, "b", "aaa", "bbb", 3},
    {"each search starts afresh: look-behind", "(?<=a)a", 0, "X", "aaa", "aXa", 1},
    {"text after a NUL is kept", "b", 0, "X", std::string("ab\0ab", 5), std::string("aX\0ab", 5),
     1},
    {"text after a NUL is never searched", "z", 0, "X", std::string("ab\0zz", 5),
     std::string("ab\0zz", 5), 0},
    {"a group above 15 ends the scan", "(x)|(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(z)", 0,
     "Y", "x abcdefghijklmnoz x", "Y abcdefghijklmnoz x", 1},
    {"rewrite options: dot takes a line feed", "a . b", REGEXP_SUB_REWRITE, "X", "A\nB a-b", "X X",
     2},
    {"escapes in the replacement", "\\s+", 0, "\\t", "a  b\nc", "a\tb\tc", 2},
    {"whole-body pattern that can be empty", "(<script.*?</script>)?", REGEXP_SUB_REWRITE, "",
     "<p><SCRIPT>x</script>q", "<p>q", 6},
};

TEST_F(RegexpTest, ReplaceEveryMatch)
{
    for (const ReplaceCase &c : replace_cases) {
        SCOPED_TRACE(c.name);
        regex_sub_t *re = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(re, nullptr);
        Filebuf fb;
        fb.Add(c.input.data(), c.input.size());
        EXPECT_EQ(reg_replace(&fb, re, c.replacement, nullptr), c.want_count);
        EXPECT_EQ(fb_text(fb), c.want);
        reg_sub_free(re);
    }
}

TEST_F(RegexpTest, ReplaceUsesVariables)
{
    regex_sub_t *re = reg_sub_compile("HOST", 0);
    ASSERT_NE(re, nullptr);
    Filebuf fb;
    fb.Add("go to HOST now", 14);
    const RegexpVariables variables = {{"HTTP_HOST", "a.test"}};
    EXPECT_EQ(reg_replace(&fb, re, "@HTTP_HOST@ (was $0)", &variables), 1);
    EXPECT_EQ(fb_text(fb), "go to a.test (was HOST) now");
    reg_sub_free(re);
}

TEST_F(RegexpTest, ReplaceOnEmptyBufferDoesNothing)
{
    regex_sub_t *re = reg_sub_compile("x*", 0);
    ASSERT_NE(re, nullptr);
    Filebuf fb;
    EXPECT_EQ(reg_replace(&fb, re, "-", nullptr), 0);
    EXPECT_EQ(fb.size, 0u);
    EXPECT_EQ(reg_replace(nullptr, re, "-", nullptr), 0);
    reg_sub_free(re);
}

/*------------------------------------------------------- deep searches ---*/
/* A search that nests once per byte over a large body must not overflow a
 * small thread stack: it either completes or gives up, logged, and counts as
 * no match. */
struct DeepSearch {
    std::string body;
    int count = -1;
    int exec_result = -1;
};

void *
deep_search_run(void *arg)
{
    DeepSearch *search = static_cast<DeepSearch *>(arg);
    regex_sub_t *sub = reg_sub_compile("(a|b)*c", 0);
    regex_pattern_t *re = reg_compile("(a|b)*c", 0);
    Filebuf fb;
    fb.Add(search->body.data(), search->body.size());
    search->count = reg_replace(&fb, sub, "X", nullptr);
    search->exec_result = reg_exec(re, search->body.c_str());
    reg_sub_free(sub);
    reg_free(re);
    return nullptr;
}

TEST_F(RegexpTest, DeepSearchOnSmallStackDoesNotCrash)
{
    DeepSearch search;
    for (int i = 0; i < 200000; i++)
        search.body += "ab";
    search.body += "c";
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deep_search_run, &search), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (search.count == 1) {
        EXPECT_EQ(search.exec_result, 0);
    } else {
        EXPECT_EQ(search.count, 0);
        EXPECT_NE(search.exec_result, 0);
        EXPECT_NE(log_text().find("search gave up"), std::string::npos);
    }
}

} // namespace
