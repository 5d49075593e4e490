/*
 * regexp.cpp - the layer over PCRE: compiling, matching, the replacement
 * syntax and global search-and-replace over a Filebuf.
 *
 * DESIGN: both kinds of pattern are compiled with pcre_compile2() and studied
 * with the JIT compiler, so rules matched on every request cost as little as
 * possible. Matching must never crash a connection thread, whatever the
 * configured pattern and the text: JIT matching runs on a heap stack of its
 * own (one per thread, made on first use, REGEXP_JIT_STACK_MAX at most), and
 * the interpreter, used when a pattern could not be JIT-compiled, recurses on
 * the thread's stack only as deep as REGEXP_INTERP_STACK_BYTES allows. A
 * search that hits a limit gives up: it is logged and counts as no match.
 * Compiled patterns are never changed after they are built.
 */
#include "regexp.h"

#include <pcre.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "assertion.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"

static const int REGEXP_JIT_STACK_START = 32 * 1024;      /* bytes */
static const int REGEXP_JIT_STACK_MAX = 1024 * 1024;      /* bytes, per thread */
static const long REGEXP_INTERP_STACK_BYTES = 256 * 1024; /* thread stack one search may use */
static const int REGEXP_PCRE_NOMEMORY = 21;               /* pcre_compile2() error code */
static const size_t REGEXP_MARKER_REACH = 63;             /* a variable name and its "@" */
static const size_t REGEXP_MARKER_SKIP = 64;              /* dropped after an unclosed "@" */
static const int REGEXP_OVECTOR = 3 * REGEXP_SUB_MAX;     /* ints pcre_exec() may fill */

/* One compiled pattern: the code and its study data (never NULL, it carries
 * the limits and the JIT stack). */
struct RegexpCode {
    pcre *code;
    pcre_extra *extra;
};

/* A pattern that is plain text, with at most a "^" first and a "$" last, is
 * matched without PCRE: rules such as "^ads\.example\.com$" are tested on
 * every request, a thousand of them at a time. */
struct RegexpPlain {
    bool is_plain = false;
    bool at_start = false; /* "^" */
    bool at_end = false;   /* "$": the end, or a final line feed (PCRE asked then) */
    bool is_icase = false;
    std::string text; /* lower case with is_icase */
};

struct regex_pattern_t {
    RegexpCode compiled;
    RegexpPlain plain;
};

struct regex_sub_t {
    RegexpCode compiled;
};

/* One piece of a parsed replacement: literal text, or a string of the match. */
struct RegexpPiece {
    int group;        /* -1: <text>; else the match's string number */
    std::string text; /* literal bytes */
};
typedef std::vector<RegexpPiece> RegexpPieces;

/* The JIT stack of the calling thread, freed when the thread ends. */
class RegexpJitStack
{
  public:
    ~RegexpJitStack()
    {
        if (stack != nullptr)
            pcre_jit_stack_free(stack);
    }
    pcre_jit_stack *get()
    {
        /* NULL (no memory) makes PCRE use its small stack on the thread's
         * own: matching still works, deep searches give up sooner. */
        if (stack == nullptr)
            stack = pcre_jit_stack_alloc(REGEXP_JIT_STACK_START, REGEXP_JIT_STACK_MAX);
        return stack;
    }

  private:
    pcre_jit_stack *stack = nullptr;
};
static thread_local RegexpJitStack regexp_jit_stack;

static bool regexp_code_build(const char *pattern, int options, RegexpCode *out);
static void regexp_code_free(RegexpCode *compiled);
static int regexp_search(const RegexpCode &compiled, const char *subject, size_t length,
                         int *ovector);
static unsigned long regexp_recursion_limit();
static RegexpPlain regexp_plain_parse(const char *pattern, int flags);
static int regexp_plain_exec(const RegexpPlain &plain, const char *text);
static pcre_jit_stack *regexp_jit_stack_get(void *unused);
static void regexp_pieces_parse(const char *replacement, const RegexpVariables *variables,
                                RegexpPieces *pieces);
static void regexp_pieces_literal(RegexpPieces *pieces, char c);

/*--------------------------------------------------------- match only ---*/
regex_pattern_t *
reg_compile(const char *pattern, int flags)
{
    if (pattern == nullptr)
        return nullptr;
    int options = 0;
    if ((flags & REGEXP_ICASE) != 0)
        options |= PCRE_CASELESS;
    if ((flags & REGEXP_MULTILINE) != 0)
        options |= PCRE_MULTILINE;
    RegexpCode compiled;
    if (!regexp_code_build(pattern, options, &compiled))
        return nullptr;
    regex_pattern_t *re = new regex_pattern_t;
    re->compiled = compiled;
    re->plain = regexp_plain_parse(pattern, flags);
    return re;
}

int
reg_exec(const regex_pattern_t *re, const char *text)
{
    if (re == nullptr || text == nullptr)
        return 1;
    if (re->plain.is_plain) {
        int answer = regexp_plain_exec(re->plain, text);
        if (answer >= 0)
            return answer;
    }
    int ovector[REGEXP_OVECTOR];
    /* 0 from PCRE means more groups matched than fit: still a match. */
    return regexp_search(re->compiled, text, strlen(text), ovector) >= 0 ? 0 : 1;
}

bool
reg_is_plain(const regex_pattern_t *re)
{
    return re != nullptr && re->plain.is_plain;
}

bool
reg_exact_text(const regex_pattern_t *re, std::string *out)
{
    if (re == nullptr || !re->plain.is_plain || !re->plain.is_icase || !re->plain.at_start ||
        !re->plain.at_end)
        return false;
    *out = re->plain.text;
    return true;
}

void
reg_free(regex_pattern_t *re)
{
    if (re == nullptr)
        return;
    regexp_code_free(&re->compiled);
    delete re;
}

/*------------------------------------------------------- substitution ---*/
regex_sub_t *
reg_sub_compile(const char *expression, int options)
{
    if (expression == nullptr)
        return nullptr;
    RegexpCode compiled;
    if (!regexp_code_build(expression, options, &compiled))
        return nullptr;
    regex_sub_t *re = new regex_sub_t;
    re->compiled = compiled;
    return re;
}

regmatch_sub_t *
reg_sub_exec(const regex_sub_t *re, const char *text)
{
    if (re == nullptr || text == nullptr)
        return nullptr;
    int ovector[REGEXP_OVECTOR];
    int n = regexp_search(re->compiled, text, strlen(text), ovector);
    if (n <= 0)
        return nullptr;
    regmatch_sub_t *match = static_cast<regmatch_sub_t *>(xmalloc(sizeof(regmatch_sub_t)));
    match->start = static_cast<size_t>(ovector[0]);
    match->end = static_cast<size_t>(ovector[1]);
    match->n_strings = n;
    for (int i = 0; i < n; i++) {
        int from = ovector[2 * i], to = ovector[2 * i + 1];
        match->strings[i] =
            from < 0 ? xstrdup("") : xstrndup(text + from, static_cast<size_t>(to - from));
    }
    return match;
}

char *
reg_sub_parse(const regmatch_sub_t *match, const char *replacement,
              const RegexpVariables *variables)
{
    RegexpPieces pieces;
    regexp_pieces_parse(replacement, variables, &pieces);
    std::string out;
    for (const RegexpPiece &piece : pieces) {
        if (piece.group < 0)
            out += piece.text;
        else if (match != nullptr && piece.group < match->n_strings &&
                 match->strings[piece.group] != nullptr)
            out += match->strings[piece.group];
    }
    return xstrdup(out.c_str());
}

int
reg_replace(Filebuf *fb, const regex_sub_t *re, const char *replacement,
            const RegexpVariables *variables)
{
    if (fb == nullptr || re == nullptr || fb->data == nullptr || fb->size == 0)
        return 0;
    RegexpPieces pieces;
    if (replacement != nullptr)
        regexp_pieces_parse(replacement, variables, &pieces);

    const char *data = fb->data;
    const size_t text_len = strnlen(data, fb->size);
    Filebuf out;
    size_t pos = 0;
    int count = 0;
    int ovector[REGEXP_OVECTOR];
    while (pos <= text_len) {
        const char *subject = data + pos;
        int n = regexp_search(re->compiled, subject, text_len - pos, ovector);
        if (n <= 0)
            break;
        const size_t start = pos + static_cast<size_t>(ovector[0]);
        const size_t end = pos + static_cast<size_t>(ovector[1]);
        out.Add(data + pos, start - pos);
        for (const RegexpPiece &piece : pieces) {
            if (piece.group < 0) {
                out.Add(piece.text.data(), piece.text.size());
            } else if (piece.group < n && ovector[2 * piece.group] >= 0) {
                int from = ovector[2 * piece.group], to = ovector[2 * piece.group + 1];
                out.Add(subject + from, static_cast<size_t>(to - from));
            }
        }
        count++;
        if (end > start) {
            pos = end;
            continue;
        }
        /* An empty match would be found again at the same place: step over
         * one byte, or stop at the end of the searched text. */
        if (start >= text_len) {
            pos = text_len;
            break;
        }
        out.Add(data + start, 1);
        pos = start + 1;
    }
    if (count == 0)
        return 0;
    out.Add(data + pos, fb->size - pos);
    fb->Swap(&out);
    return count;
}

void
reg_sub_free(regex_sub_t *re)
{
    if (re == nullptr)
        return;
    regexp_code_free(&re->compiled);
    delete re;
}

void
reg_sub_match_free(regmatch_sub_t *match)
{
    if (match == nullptr)
        return;
    for (int i = 0; i < REGEXP_SUB_MAX; i++)
        xfree(&match->strings[i]);
    xfree(&match);
}

/*------------------------------------------------------------ helpers ---*/
/* regexp_code_build() - compiles and studies <pattern> with PCRE <options>
 * into <*out>. Returns false, logged, when it does not compile. Running out
 * of memory is an assertion. */
static bool
regexp_code_build(const char *pattern, int options, RegexpCode *out)
{
    int error_code = 0, error_offset = 0;
    const char *error_text = nullptr;
    pcre *code = pcre_compile2(pattern, options, &error_code, &error_text, &error_offset, nullptr);
    if (code == nullptr) {
        PELM_ASSERT(error_code != REGEXP_PCRE_NOMEMORY);
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        putlog(LOG_ERROR | LOG_DEBUG, "regular expression error at offset %d: %s", error_offset,
               error_text != nullptr ? error_text : "-");
        return false;
    }
    const char *study_error = nullptr;
    pcre_extra *extra =
        pcre_study(code, PCRE_STUDY_JIT_COMPILE | PCRE_STUDY_EXTRA_NEEDED, &study_error);
    /* Studying fails only for want of memory. */
    PELM_ASSERT(extra != nullptr && study_error == nullptr);
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit_recursion = regexp_recursion_limit();
    pcre_assign_jit_stack(extra, regexp_jit_stack_get, nullptr);
    out->code = code;
    out->extra = extra;
    return true;
}

static unsigned char
regexp_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

/* regexp_plain_parse() - the plain form of <pattern>, or one with is_plain
 * false. Plain: without REGEXP_MULTILINE, an optional "^", then at least one
 * byte that is no pattern character or is escaped by a backslash (a
 * backslash before a letter or digit has a meaning of its own), then an
 * optional "$". PCRE's tables fold ASCII letters only, as done here. */
static RegexpPlain
regexp_plain_parse(const char *pattern, int flags)
{
    RegexpPlain plain;
    if ((flags & REGEXP_MULTILINE) != 0)
        return plain;
    plain.is_icase = (flags & REGEXP_ICASE) != 0;
    const char *p = pattern;
    if (*p == '^') {
        plain.at_start = true;
        p++;
    }
    for (; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            unsigned char next = static_cast<unsigned char>(p[1]);
            if (next == '\0' || (next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') ||
                (next >= 'A' && next <= 'Z') || next >= 0x80)
                return RegexpPlain();
            c = next;
            p++;
        } else if (c == '$' && p[1] == '\0') {
            plain.at_end = true;
            break;
        } else if (strchr("^$.[]|()?*+{}", c) != nullptr) {
            return RegexpPlain();
        }
        plain.text += static_cast<char>(plain.is_icase ? regexp_lower(c) : c);
    }
    plain.is_plain = !plain.text.empty();
    return plain;
}

/* regexp_plain_exec() - 0 when <plain> matches the NUL-terminated <text>,
 * 1 when not, -1 when PCRE must say (a "$" before a final line feed). */
static int
regexp_plain_exec(const RegexpPlain &plain, const char *text)
{
    size_t len = strlen(text);
    size_t n = plain.text.size();
    if (plain.at_end && len > 0 && text[len - 1] == '\n')
        return -1;
    if (len < n)
        return 1;
    const unsigned char *want = reinterpret_cast<const unsigned char *>(plain.text.data());
    auto equal_at = [&](size_t at) {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text) + at;
        for (size_t i = 0; i < n; i++)
            if ((plain.is_icase ? regexp_lower(t[i]) : t[i]) != want[i])
                return false;
        return true;
    };
    if (plain.at_start && plain.at_end)
        return len == n && equal_at(0) ? 0 : 1;
    if (plain.at_start)
        return equal_at(0) ? 0 : 1;
    if (plain.at_end)
        return equal_at(len - n) ? 0 : 1;
    for (size_t at = 0; at + n <= len; at++)
        if (equal_at(at))
            return 0;
    return 1;
}

static void
regexp_code_free(RegexpCode *compiled)
{
    pcre_free_study(compiled->extra);
    pcre_free(compiled->code);
    compiled->extra = nullptr;
    compiled->code = nullptr;
}

/* regexp_search() - one search of <compiled> in the <length> bytes at
 * <subject>, filling <ovector> (REGEXP_OVECTOR ints). Returns PCRE's count
 * (> 0: strings set; 0: a match with more strings than fit), or -1 for no
 * match, a search that gave up (logged) or a text too long to search. */
static int
regexp_search(const RegexpCode &compiled, const char *subject, size_t length, int *ovector)
{
    if (length > static_cast<size_t>(INT_MAX)) {
        putlog(LOG_WARNING, "regular expression: %zu bytes are too many to search", length);
        return -1;
    }
    int n = pcre_exec(compiled.code, compiled.extra, subject, static_cast<int>(length), 0, 0,
                      ovector, REGEXP_OVECTOR);
    if (n >= 0 || n == PCRE_ERROR_NOMATCH)
        return n >= 0 ? n : -1;
    PELM_ASSERT(n != PCRE_ERROR_NOMEMORY);
    putlog(LOG_WARNING, "regular expression: search gave up (pcre error %d)", n);
    return -1;
}

/* regexp_recursion_limit() - how deep the interpreter may recurse within
 * REGEXP_INTERP_STACK_BYTES; PCRE reports its frame size when asked with a
 * NULL pattern and a length of -999. */
static unsigned long
regexp_recursion_limit()
{
    static const unsigned long limit = [] {
        long frame =
            -static_cast<long>(pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0));
        if (frame <= 0)
            frame = 1024;
        return static_cast<unsigned long>(REGEXP_INTERP_STACK_BYTES / frame);
    }();
    return limit;
}

static pcre_jit_stack *
regexp_jit_stack_get(void *unused)
{
    (void)unused;
    return regexp_jit_stack.get();
}

/* regexp_pieces_parse() - <replacement> as pieces: variable markers first,
 * then "$" and backslash syntax on the text that did not come from a
 * variable (see reg_sub_parse()). */
static void
regexp_pieces_parse(const char *replacement, const RegexpVariables *variables, RegexpPieces *pieces)
{
    if (replacement == nullptr)
        return;
    /* Step 1: expand the markers, remembering which bytes came from a value. */
    std::string text;
    std::vector<bool> is_value;
    const size_t len = strlen(replacement);
    size_t i = 0;
    while (i < len) {
        char c = replacement[i];
        if (c != '@') {
            text += c;
            is_value.push_back(false);
            i++;
            continue;
        }
        if (i + 1 < len && replacement[i + 1] == '@') {
            text += '@';
            is_value.push_back(false);
            i += 2;
            continue;
        }
        size_t reach = std::min(len - i - 1, REGEXP_MARKER_REACH);
        const char *close = static_cast<const char *>(memchr(replacement + i + 1, '@', reach));
        if (close == nullptr) {
            i += 1 + std::min(len - i - 1, REGEXP_MARKER_SKIP);
            continue;
        }
        size_t close_at = static_cast<size_t>(close - replacement);
        if (variables != nullptr) {
            auto found = variables->find(std::string(replacement + i + 1, close_at - i - 1));
            if (found != variables->end()) {
                text += found->second;
                is_value.insert(is_value.end(), found->second.size(), true);
            }
        }
        i = close_at + 1;
    }

    /* Step 2: "$" and backslash syntax, left to right. */
    const size_t n = text.size();
    for (i = 0; i < n;) {
        char c = text[i];
        bool has_next = i + 1 < n && !is_value[i + 1];
        if (is_value[i] || (c != '$' && c != '\\')) {
            regexp_pieces_literal(pieces, c);
            i++;
            continue;
        }
        if (!has_next) {
            if (c == '$')
                regexp_pieces_literal(pieces, '$');
            i++;
            continue;
        }
        char next = text[i + 1];
        i += 2;
        if (c == '$') {
            if (next == '$')
                regexp_pieces_literal(pieces, '$');
            else if (next >= '0' && next <= '?')
                pieces->push_back(RegexpPiece{next - '0', std::string()});
            /* "$" and any other character: both dropped. */
            continue;
        }
        switch (next) {
        case 'a':
            next = '\a';
            break;
        case 'e':
            next = '\x1b';
            break;
        case 'f':
            next = '\f';
            break;
        case 'n':
            next = '\n';
            break;
        case 'r':
            next = '\r';
            break;
        case 't':
            next = '\t';
            break;
        default:
            break; /* "\\" and any other character: that character */
        }
        regexp_pieces_literal(pieces, next);
    }
}

/* Appends <c> to the last literal piece, or starts one. */
static void
regexp_pieces_literal(RegexpPieces *pieces, char c)
{
    if (pieces->empty() || pieces->back().group >= 0)
        pieces->push_back(RegexpPiece{-1, std::string()});
    pieces->back().text += c;
}
