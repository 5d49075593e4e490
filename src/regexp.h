/*
 * regexp.h - the thin layer over PCRE that every rule matching text uses:
 * match-only patterns (reg_compile, reg_exec) and substitution patterns with
 * their own replacement syntax (reg_sub_compile, reg_sub_exec, reg_sub_parse,
 * reg_replace).
 *
 * Compiled patterns are opaque: PCRE's headers stay inside regexp.cpp (its
 * POSIX header would clash with the C library's <regex.h>). A compiled
 * pattern is read-only once built, so any number of threads may match with
 * it at once; matching allocates only per call.
 */
#pragma once

#include <cstddef>
#include <map>
#include <string>

class Filebuf;

/* reg_compile() flags. */
constexpr int REGEXP_ICASE = 1;     /* ignore case */
constexpr int REGEXP_MULTILINE = 2; /* "^" and "$" match at every line */

/* reg_sub_compile() options: PCRE's own option bits, passed through. */
constexpr int REGEXP_SUB_ICASE = 0x1;     /* PCRE_CASELESS */
constexpr int REGEXP_SUB_MULTILINE = 0x2; /* PCRE_MULTILINE */
constexpr int REGEXP_SUB_DOTALL = 0x4;    /* PCRE_DOTALL: "." matches a line feed */
constexpr int REGEXP_SUB_EXTENDED = 0x8;  /* PCRE_EXTENDED: blanks and "#" comments ignored */
/* What the rewrite rules use: all four. */
constexpr int REGEXP_SUB_REWRITE =
    REGEXP_SUB_ICASE | REGEXP_SUB_MULTILINE | REGEXP_SUB_DOTALL | REGEXP_SUB_EXTENDED;

/* Strings of one substitution match: the whole match (number 0) and up to 15
 * groups. A match in which a higher group takes part counts as no match. */
constexpr int REGEXP_SUB_MAX = 16;

/* Template variables of a request, as CONNECTION_T keeps them. */
typedef std::map<std::string, std::string> RegexpVariables;

/* A compiled match-only pattern; owned by whoever compiled it. */
struct regex_pattern_t;

/* A compiled and studied substitution pattern; owned by whoever compiled it. */
struct regex_sub_t;

/* regmatch_sub_t - one match found by reg_sub_exec(); owned by the caller and
 * released with reg_sub_match_free(). */
struct regmatch_sub_t {
    size_t start;                  /* offset of the whole match in the searched text */
    size_t end;                    /* offset just after it */
    int n_strings;                 /* 1 .. REGEXP_SUB_MAX: the whole match counts */
    char *strings[REGEXP_SUB_MAX]; /* owned; [0] the whole match, [n] group n ("" when
                                    * the group took no part); NULL from n_strings on */
};

/*------------------------------------------------------- match only ---*/

/* reg_compile() - compiles <pattern> for unanchored searches; <flags> is a
 * mask of REGEXP_ICASE and REGEXP_MULTILINE. Returns a new pattern owned by
 * the caller, or NULL when <pattern> is NULL or does not compile (logged as
 * "failed to compile regular expression: <pattern>"). */
regex_pattern_t *reg_compile(const char *pattern, int flags);

/* reg_exec() - 0 when <re> matches anywhere in the NUL-terminated <text>;
 * non-zero when it does not, or when <re> or <text> is NULL or the match gave
 * up (a search too deep or too long for its limits, logged). */
int reg_exec(const regex_pattern_t *re, const char *text);

/* reg_is_plain() - whether <re> is plain text (with at most "^" first and
 * "$" last, escapes of punctuation allowed), which reg_exec() matches
 * without PCRE, with the same result. */
bool reg_is_plain(const regex_pattern_t *re);

/* reg_exact_text() - when <re> matches one whole text only, without regard
 * to case ("^text$" compiled with REGEXP_ICASE, nothing but plain text and
 * escaped punctuation between), that text in lower case into <out>, and
 * true. Such a pattern matches a text without a line feed exactly when the
 * text, in lower case, equals <out>: rule lists index them by it. */
bool reg_exact_text(const regex_pattern_t *re, std::string *out);

/* reg_free() - releases <re>; NULL is a no-op. */
void reg_free(regex_pattern_t *re);

/*------------------------------------------------------- substitution ---*/

/* reg_sub_compile() - compiles and studies <expression> with the PCRE option
 * bits <options> (REGEXP_SUB_*). Returns a new pattern owned by the caller,
 * or NULL when <expression> is NULL or does not compile (logged as for
 * reg_compile()). */
regex_sub_t *reg_sub_compile(const char *expression, int options);

/* reg_sub_exec() - the first match of <re> in <text>, which ends at its first
 * NUL; NULL when there is none (or either argument is NULL). Owned by the
 * caller (reg_sub_match_free()). */
regmatch_sub_t *reg_sub_exec(const regex_sub_t *re, const char *text);

/*
 * reg_sub_parse() - the replacement text for <match> built from
 * <replacement>, owned by the caller (xfree), never NULL:
 * 1. "@NAME@" is the value of template variable NAME in <variables> (nothing
 *    when it is unset or empty, or <variables> is NULL), "@@" one "@", and an
 *    "@" with no closing "@" within the next 63 characters is dropped with the
 *    64 characters after it - the rules of the template pages;
 * 2. of the rest, read left to right: "$$" gives "$"; "$n" gives string n of
 *    the match (digits "0" to "9", then ":" ";" "<" "=" ">" "?" for 10 to 15),
 *    nothing when the match has no string n; "$" before any other character
 *    gives nothing (both dropped); a "$" at the end stays;
 * 3. "\\" a backslash, "\a" BEL, "\e" ESC, "\f" FF, "\n" LF, "\r" CR, "\t" TAB,
 *    a backslash before any other character that character, a backslash at
 *    the end nothing;
 * 4. every other character as it is.
 * Variable values and matched strings are inserted as they are: a "$", "\"
 * or "@" in them is never read as syntax, so text from a client or a server
 * cannot add control characters or pull in other variables. A "$" or "\"
 * just before a variable's value counts as at the end.
 * A NULL <match> gives no strings; a NULL <replacement> gives "".
 */
char *reg_sub_parse(const regmatch_sub_t *match, const char *replacement,
                    const RegexpVariables *variables);

/*
 * reg_replace() - replaces every match of <re> in <fb> by its replacement
 * (reg_sub_parse() rules; a NULL <replacement> deletes the matches) and
 * returns the number of replacements. Only the text up to the first NUL byte
 * is searched; from there on the content is kept byte for byte. Matches never
 * overlap; each search starts afresh where the previous match ended, as if
 * the text began there ("^" matches there, a look-behind sees nothing before
 * it). After an empty match one byte is copied before the next search, so the
 * scan always advances. With no match <fb> is left untouched; otherwise its
 * content is replaced. A search that gives up (a limit of the matcher) ends
 * the scan and keeps what was replaced so far. NULL <fb> or <re> gives 0.
 */
int reg_replace(Filebuf *fb, const regex_sub_t *re, const char *replacement,
                const RegexpVariables *variables);

/* reg_sub_free() and reg_sub_match_free() - release; NULL is a no-op. */
void reg_sub_free(regex_sub_t *re);
void reg_sub_match_free(regmatch_sub_t *match);
