/*
 * hstream.h - the HTML stream parser: a response body, fed in pieces as it
 * arrives, turned into a tree of tag and text nodes; and the diagnostic page
 * that shows the tree.
 *
 * The parser works over a growing buffer and never looks again at bytes
 * before its scan position, so it can follow a body while it is read. Tags
 * are not matched as a browser would: a closing tag groups the nodes after
 * its opening tag under the node just before that opening tag (see
 * HTMLStream::Add()). The work on one body is linear in its size, and the
 * tree's memory is bounded by a fixed multiple of it: past that the tree is
 * cut and the page says so.
 */
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

class Filebuf;

constexpr int HTMLSTREAM_NESTING_MAX = 64;            /* grouping stops above this nesting */
constexpr size_t HTMLSTREAM_TREE_FACTOR = 32;         /* tree bytes per body byte, */
constexpr size_t HTMLSTREAM_TREE_SLACK = 1024 * 1024; /*   plus this many, at most */

/* One attribute of a tag, in source order. */
struct htmlstream_attr {
    char *name;            /* owned */
    char *value;           /* owned */
    htmlstream_attr *next; /* owned: the next attribute, NULL at the end */
};

/* A parsed tag: the name as written ("!DOCTYPE" for a document type
 * declaration) and its attributes. */
struct htmlstream_tag {
    char *name;                  /* owned, never NULL ("" for "<>") */
    htmlstream_attr *attributes; /* owned list, NULL when there are none */
};

/* A node of the tree: a text or a tag. A node owns its children (through
 * <child>) and its later siblings (through <next>). */
struct htmlstream_node {
    htmlstream_node *parent; /* NULL at the top level */
    htmlstream_node *prev;   /* previous sibling, NULL for the first */
    htmlstream_node *next;   /* next sibling, NULL for the last */
    htmlstream_node *child;  /* first child, NULL for none */
    int nesting;             /* 0, or one above the largest of the nodes it grouped */
    char *text;              /* owned, NUL-terminated; NULL for a tag node */
    size_t text_len;         /* bytes at <text> */
    size_t text_capacity;    /* bytes allocated at <text>, its NUL included */
    htmlstream_tag *tag;     /* owned; NULL for a text node */
};

/*
 * HTMLStream - the parse of one body. One thread at a time.
 *
 * Add() takes the body in pieces; the tree grows as far as the bytes so far
 * allow. <first> and <last> are the first and last node of the top level.
 */
class HTMLStream
{
  public:
    HTMLStream() = default;
    ~HTMLStream(); /* frees the tree and the buffer */
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    /* Add() - appends <len> bytes from <data> and scans as far as it can;
     * Add(NULL, 0) flushes the rest at the end of the body. Returns the
     * number of body bytes taken so far.
     *
     * A "<" ends the text before it (kept when it is not only blanks: added
     * to the last node when that is a text, else a new text node) and starts
     * a tag, or a comment when it starts "<!--" (decided once four bytes are
     * there). A ">" outside double quotes ends the tag: "</name>" groups
     * nodes, anything else becomes a tag node. A ">" after "-" ends a
     * comment, which leaves no node.
     *
     * Grouping: the nearest top-level tag node named <name> (without regard
     * to case) is found; the node just before it, when it has no children
     * yet, takes it and every node after it as its children and becomes the
     * last node, with a nesting one above the largest it took. A node nested
     * more than HTMLSTREAM_NESTING_MAX deep on the way to the match stops
     * the search: "HTML nesting limit %d reached" is logged once per call and
     * the nodes stay flat.
     *
     * When the tree would hold more than HTMLSTREAM_TREE_FACTOR bytes per
     * body byte scanned, plus HTMLSTREAM_TREE_SLACK, it is cut there: "HTML
     * tree cut at %zu nodes after %zu bytes: the rest is not parsed" is
     * logged and later bytes are not taken. */
    int Add(const char *data, unsigned len);

    /* Whether the tree was cut because it outgrew its memory bound, and how
     * many nodes it holds. */
    bool is_cut() const
    {
        return is_cut_;
    }
    size_t n_nodes() const
    {
        return n_nodes_;
    }

    htmlstream_node *first = nullptr; /* owned: the whole tree hangs from it */
    htmlstream_node *last = nullptr;

  private:
    void scan(bool is_flush);
    void text_emit(size_t start, size_t end);
    void tag_end(size_t start, size_t end);
    void closing(const char *name);
    void group(size_t match);
    void push(htmlstream_node *node);
    void pop();
    void budget_charge(size_t bytes);
    void trim();

    std::string raw_;       /* the body from <text_start_> (or the comment) on */
    size_t fed_ = 0;        /* body bytes taken */
    size_t base_ = 0;       /* body bytes dropped from the front of <raw_> */
    size_t at_ = 0;         /* body bytes up to the one being scanned */
    size_t scan_ = 0;       /* next byte of <raw_> to look at */
    size_t text_start_ = 0; /* first byte of the pending text or tag */
    bool in_tag_ = false;   /* <text_start_> is a "<" that may begin a tag */
    bool in_quote_ = false; /* inside double quotes within that tag */
    bool in_comment_ = false;
    bool is_limit_logged_ = false; /* the nesting line went out in this Add() */
    bool is_cut_ = false;
    size_t n_nodes_ = 0;
    size_t tree_bytes_ = 0; /* estimate of the memory held by the tree */

    /* The top level is a stack: nodes are pushed at its end and a closing
     * tag only ever takes a tail of it. These index it by tag name and mark
     * the nodes nested past the limit, so no closing tag walks the level. */
    std::vector<htmlstream_node *> level_;
    std::unordered_map<std::string, std::vector<size_t>> names_; /* lower-case name
                                                                  * -> positions in <level_> */
    std::vector<size_t> deep_; /* positions in <level_> of nodes nested past the limit */
};

/* htmlstream_tag_parse() - parses one tag, <len> bytes from "<" to ">"
 * inclusive. After the "<", blanks, "=" and ">" separate tokens; a double
 * quote opens a token that the next one closes (blanks, "=" and ">" kept),
 * and one without a closing quote runs to the end. The first token is the
 * name; the later ones pair up as name and value (a trailing single one is
 * dropped). NULL for NULL, a <len> of 1 or less, or no name. Owned by the
 * caller: htmlstream_tag_free(). */
htmlstream_tag *htmlstream_tag_parse(const char *text, int len);

/* htmlstream_tag_free() - frees <tag> and its attributes; NULL is a no-op. */
void htmlstream_tag_free(htmlstream_tag *tag);

/* htmlstream_tree_free() - frees <node>, its children and its later
 * siblings; NULL is a no-op. */
void htmlstream_tree_free(htmlstream_node *node);

/* show_htmltree_node() - appends to <page> one table row for <node> at
 * <depth>, then the rows of its children at <depth> + 1. A tag shows its
 * name and its attributes as name="value", a text itself in double quotes;
 * all of it escaped for HTML. <n_rows> counts the rows written so far, for
 * the alternating row classes. */
void show_htmltree_node(Filebuf *page, const htmlstream_node *node, int depth, unsigned *n_rows);

/* htmlstream_html_add() - appends <len> bytes of <text> to <page>,
 * escaped for HTML. */
void htmlstream_html_add(Filebuf *page, const char *text, size_t len);
