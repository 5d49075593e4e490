/*
 * hstream_fuzz.cpp - libFuzzer target for the HTML stream parser.
 *
 * Besides crashes and sanitizer reports it checks that the tree does not
 * depend on how the body was cut into pieces; that it equals the tree of a
 * plain reading that takes the whole body at once and walks back through the
 * top level for every closing tag (the stream answers from its indexes); that
 * the links and nesting counters are consistent; and that nothing from the
 * body becomes markup in the page rows.
 */
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "hstream.h"

static void
fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "hstream_fuzz: broken invariant: %s\n", what);
        abort();
    }
}

/*------------------------------------------------------ the plain reading ---*/
struct RefNode {
    // Set only for nodes made from an opening tag; text nodes and tags keep false, and close()
    // matches only nodes where it is true.
    bool is_tag = false;
    std::string text; /* a text, or the tag's name */
    std::vector<std::pair<std::string, std::string>> attributes;
    // Zero for a node without children; close() sets it to one above the deepest child, so a
    // node's value stays within HTMLSTREAM_NESTING_MAX + 1.
    int nesting = 0;
    std::vector<std::unique_ptr<RefNode>> children;
};

static bool
ref_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

struct RefTree {
    // The top-level nodes in body order; nodes leave this list only when a closing tag moves them
    // under an earlier node.
    std::vector<std::unique_ptr<RefNode>> level;

    // Drops a piece made only of blanks and appends any other piece to a text node that is last at
    // the top level, so "x <!--c--> y" yields the single text "x  y".
    void text(const std::string &body, size_t start, size_t end)
    {
        if (start >= end)
            return;
        std::string part = body.substr(start, end - start);
        if (std::all_of(part.begin(), part.end(), ref_is_blank))
            return;
        if (!level.empty() && !level.back()->is_tag) {
            level.back()->text += part;
            return;
        }
        level.emplace_back(new RefNode);
        level.back()->text = part;
    }

    void tag(const std::string &body, size_t start, size_t end)
    {
        htmlstream_tag *parsed = htmlstream_tag_parse(body.data() + start, (int)(end - start));
        // A closing tag is never added as a node; close() gets the parsed name without its first
        // character, and a tag the parser refuses closes nothing.
        if (end - start > 1 && body[start + 1] == '/') {
            if (parsed != nullptr)
                close(parsed->name + 1);
            htmlstream_tag_free(parsed);
            return;
        }
        level.emplace_back(new RefNode);
        RefNode *node = level.back().get();
        node->is_tag = true;
        // An opening tag the parser refuses still becomes a tag node, with an empty name and no
        // attributes.
        if (parsed != nullptr) {
            node->text = parsed->name;
            for (htmlstream_attr *a = parsed->attributes; a != nullptr; a = a->next)
                node->attributes.emplace_back(a->name, a->value);
        }
        htmlstream_tag_free(parsed);
    }

    /* The closing tag walks back from the last node. */
    void close(const char *name)
    {
        if (name[0] == '\0')
            return;
        // The highest nesting among the nodes walked so far, from the last node back to the
        // current one.
        int deepest = 0;
        for (size_t k = level.size(); k-- > 0;) {
            deepest = std::max(deepest, level[k]->nesting);
            // Once a walked node is already at the limit, the closing tag is ignored, so the new
            // parent's nesting never exceeds the limit plus one.
            if (deepest > HTMLSTREAM_NESTING_MAX)
                return;
            if (!level[k]->is_tag || strcasecmp(level[k]->text.c_str(), name) != 0)
                continue;
            // The walk stops at the first node with the name, and that match closes nothing if it
            // is first or if the node before it already has children.
            if (k == 0 || !level[k - 1]->children.empty())
                return;
            RefNode *parent = level[k - 1].get();
            for (size_t j = k; j < level.size(); j++)
                parent->children.push_back(std::move(level[j]));
            level.resize(k);
            parent->nesting = deepest + 1;
            return;
        }
    }

    void parse(const std::string &body)
    {
        size_t start = 0;
        bool in_tag = false, in_quote = false, in_comment = false;
        // Double quotes count only inside a tag, so a '>' between them does not end it; outside a
        // tag a quote is plain text.
        for (size_t i = 0; i < body.size(); i++) {
            char c = body[i];
            if (in_comment) {
                // The skip of three after "<!--" makes "<!-->" end at once, since the '>' then
                // follows the comment opener's last '-'.
                if (c == '>' && body[i - 1] == '-') {
                    in_comment = false;
                    start = i + 1;
                }
            } else if (in_quote) {
                in_quote = c != '"';
            } else if (c == '"' && in_tag) {
                in_quote = true;
            } else if (c == '>' && in_tag) {
                tag(body, start, i + 1);
                in_tag = false;
                start = i + 1;
            } else if (c == '<') {
                text(body, start, i);
                start = i;
                // A compare that runs past the end fails, so a body ending in "<!-" opens a tag,
                // not a comment.
                in_comment = body.compare(i, 4, "<!--") == 0;
                in_tag = !in_comment;
                if (in_comment)
                    i += 3;
            }
        }
        // An unclosed tag at the end is kept as text from its '<', while an unclosed comment drops
        // everything after "<!--".
        if (!in_comment)
            text(body, start, body.size());
    }
};

/*------------------------------------------------------------ comparing ---*/
static void
ref_show(const RefNode &node, std::string *out)
{
    // Writes a node in the form stream_show() uses, tag or quoted text, then nesting and children
    // in brackets, so the two trees compare as strings.
    if (node.is_tag) {
        *out += "<" + node.text;
        for (const auto &a : node.attributes)
            *out += " " + a.first + "=" + a.second;
        *out += ">";
    } else {
        *out += "\"" + node.text + "\"";
    }
    *out += std::to_string(node.nesting) + "[";
    for (const auto &child : node.children)
        ref_show(*child, out);
    *out += "]";
}

/* The stream's tree in the same form, with its links checked. */
static size_t
stream_show(const htmlstream_node *node, const htmlstream_node *parent, int depth, std::string *out)
{
    // Counts the nodes of this sibling list and all below it, for comparing with n_nodes().
    size_t n = 0;
    const htmlstream_node *prev = nullptr;
    for (; node != nullptr; prev = node, node = node->next) {
        n++;
        fuzz_check(node->parent == parent && node->prev == prev, "links");
        fuzz_check((node->tag == nullptr) != (node->text == nullptr), "neither text nor tag");
        fuzz_check(node->nesting <= HTMLSTREAM_NESTING_MAX + 1, "nesting past the limit");
        fuzz_check(depth <= HTMLSTREAM_NESTING_MAX + 1, "tree deeper than the limit");
        if (node->tag != nullptr) {
            *out += std::string("<") + node->tag->name;
            for (const htmlstream_attr *a = node->tag->attributes; a != nullptr; a = a->next)
                *out += std::string(" ") + a->name + "=" + a->value;
            *out += ">";
        } else {
            // A length below the capacity leaves room for the terminating NUL that is checked, and
            // an empty text node fails.
            fuzz_check(node->text_len > 0 && node->text_len < node->text_capacity &&
                           node->text[node->text_len] == '\0',
                       "text length");
            *out += "\"" + std::string(node->text, node->text_len) + "\"";
        }
        *out += std::to_string(node->nesting) + "[";
        // Starting at -1 makes a node without children need nesting 0.
        int deepest = -1;
        for (const htmlstream_node *c = node->child; c != nullptr; c = c->next)
            deepest = std::max(deepest, c->nesting);
        fuzz_check(node->nesting == deepest + 1, "nesting is not one above the children");
        n += stream_show(node->child, node, depth + 1, out);
        *out += "]";
    }
    return n;
}

static std::string
fuzz_tree(HTMLStream &stream)
{
    std::string out;
    size_t n = stream_show(stream.first, nullptr, 0, &out);
    fuzz_check(n == stream.n_nodes(), "node count");
    // stream.last must be the last top-level sibling, not the last node in depth order.
    const htmlstream_node *last = stream.first;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    fuzz_check(stream.last == last, "last node");
    return out;
}

/* Every "<" of the rows begins one of the page's own tags. */
static void
fuzz_check_rows(const HTMLStream &stream)
{
    // Each node gets one row, so the row count must equal the node count; any '<' not starting one
    // of the table tags below came from the body unescaped.
    Filebuf page;
    unsigned n_rows = 0;
    for (const htmlstream_node *node = stream.first; node != nullptr; node = node->next)
        show_htmltree_node(&page, node, 0, &n_rows);
    fuzz_check(n_rows == stream.n_nodes(), "one row per node");
    static const char *const own[] = {"<tr ",    "<tr>",  "<td>",  "<td ",
                                      "<table>", "</td>", "</tr>", "</table>"};
    // Guards against a page buffer that got no data.
    std::string rows(page.data != nullptr ? page.data : "", page.size);
    for (size_t at = rows.find('<'); at != std::string::npos; at = rows.find('<', at + 1)) {
        bool is_own = false;
        for (const char *tag : own)
            is_own = is_own || rows.compare(at, strlen(tag), tag) == 0;
        fuzz_check(is_own, "markup from the body in the page");
    }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);

    HTMLStream whole;
    // Both runs end with the same empty Add after their last piece, so they differ only in how the
    // body was cut.
    whole.Add(body.data(), (unsigned)body.size());
    whole.Add(nullptr, 0);
    fuzz_check(!whole.is_cut(), "a small body cut");
    std::string tree = fuzz_tree(whole);

    /* pieces of 1 to 8 bytes, their sizes taken from the body itself */
    HTMLStream pieces;
    for (size_t at = 0, k = 0; at < body.size(); k++) {
        // A piece's length is 1 plus a body byte modulo 8; byte 0x0B gives 11 % 8 = 3, so 4 bytes.
        size_t len = 1 + (size > 0 ? data[k % size] % 8 : 0);
        // Shortens the last piece to the bytes left.
        len = std::min(len, body.size() - at);
        pieces.Add(body.data() + at, (unsigned)len);
        at += len;
    }
    pieces.Add(nullptr, 0);
    fuzz_check(fuzz_tree(pieces) == tree, "the tree depends on the pieces");

    RefTree ref;
    ref.parse(body);
    std::string want;
    for (const auto &node : ref.level)
        ref_show(*node, &want);
    fuzz_check(want == tree, "the tree differs from the plain reading");

    fuzz_check_rows(whole);
    // Runs the tag parser over the whole body only for crashes and sanitizer reports; its result
    // is freed unchecked.
    htmlstream_tag_free(htmlstream_tag_parse(body.data(), (int)body.size()));
    return 0;
}
