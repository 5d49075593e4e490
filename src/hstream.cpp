/*
 * hstream.cpp - the HTML stream parser and the page of its tree.
 *
 * DESIGN: the scan keeps a little state (inside a tag, inside its quotes,
 * inside a comment) so that it can stop at any byte and go on with the next
 * piece of the body; it looks at every byte once, except a "<" that waits
 * for the bytes deciding whether it opens a comment. Bytes before the
 * pending text or tag are dropped from the buffer as the scan passes them.
 * The top level of the tree is a stack (closing tags only take its tail),
 * indexed by tag name, so a closing tag costs no walk over the level:
 * either it takes the nodes after its match, each of them once in the
 * body's life, or it finds out from the index that it takes none.
 */
#include "hstream.h"

#include <climits>
#include <cstring>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

/* What one allocation costs beyond its bytes, for the tree's memory bound. */
static const size_t HTMLSTREAM_ALLOC_COST = 16;
/* An index entry for a tag name seen for the first time. */
static const size_t HTMLSTREAM_NAME_COST = 64;
/* Shown for a NUL byte of a text. */
static const char HTMLSTREAM_NUL_SHOWN[] = "&#65533;";

static bool htmlstream_is_blank(char c);
static std::string htmlstream_lower(const char *name);
static size_t htmlstream_tag_cost(const htmlstream_tag *tag);
static void htmlstream_node_free(htmlstream_node *node);

/*------------------------------------------------------------ the stream ---*/
HTMLStream::~HTMLStream()
{
    htmlstream_tree_free(first);
    first = nullptr;
    last = nullptr;
}

int
HTMLStream::Add(const char *data, unsigned len)
{
    is_limit_logged_ = false;
    if (!is_cut_) {
        if (data != nullptr && len > 0) {
            raw_.append(data, len);
            fed_ += len;
        }
        scan(data == nullptr);
        trim();
    }
    return fed_ > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(fed_);
}

/* scan() - looks at the bytes from <scan_> on. <is_flush>: the body has
 * ended, so nothing waits for more bytes and the pending text goes out. */
void
HTMLStream::scan(bool is_flush)
{
    size_t i = scan_;
    while (i < raw_.size() && !is_cut_) {
        char c = raw_[i];
        at_ = base_ + i + 1;
        if (in_comment_) {
            /* the comment began at least four bytes before, so raw_[i - 1] is kept */
            if (c == '>' && raw_[i - 1] == '-') {
                in_comment_ = false;
                text_start_ = i + 1;
            }
            i++;
            continue;
        }
        if (in_quote_) {
            if (c == '"')
                in_quote_ = false;
            i++;
            continue;
        }
        if (c == '"' && in_tag_) {
            in_quote_ = true;
        } else if (c == '>' && in_tag_) {
            tag_end(text_start_, i + 1);
            in_tag_ = false;
            text_start_ = i + 1;
        } else if (c == '<') {
            /* "<!--" needs four bytes to be told from a tag */
            if (!is_flush && raw_.size() - i < 4)
                break;
            text_emit(text_start_, i);
            text_start_ = i;
            if (raw_.compare(i, 4, "<!--") == 0) {
                in_comment_ = true;
                in_tag_ = false;
                i += 4;
                continue;
            }
            in_tag_ = true;
        }
        i++;
    }
    scan_ = i;
    if (!is_flush || is_cut_)
        return;
    at_ = base_ + raw_.size();
    if (!in_comment_)
        text_emit(text_start_, raw_.size());
    scan_ = text_start_ = raw_.size();
    in_tag_ = in_quote_ = in_comment_ = false;
}

/* text_emit() - the text in raw_[start, end): nothing when it is only
 * blanks; added to the last node when that is a text, else a new node. A
 * stray "<" that began no tag stays in the text. */
void
HTMLStream::text_emit(size_t start, size_t end)
{
    if (start >= end)
        return;
    const char *text = raw_.data() + start;
    size_t len = end - start;
    size_t k = 0;
    while (k < len && htmlstream_is_blank(text[k]))
        k++;
    if (k == len)
        return;
    htmlstream_node *node = last;
    if (node == nullptr || node->tag != nullptr) {
        node = static_cast<htmlstream_node *>(xmalloc(sizeof(htmlstream_node)));
        budget_charge(sizeof(htmlstream_node) + HTMLSTREAM_ALLOC_COST);
        push(node);
    }
    if (node->text_len + len + 1 > node->text_capacity) {
        /* doubling keeps a text fed in many small pieces linear */
        size_t want = node->text_len + len + 1;
        size_t capacity = node->text_capacity * 2 > want ? node->text_capacity * 2 : want;
        node->text = static_cast<char *>(xrealloc(node->text, capacity));
        budget_charge(capacity - node->text_capacity +
                      (node->text_capacity == 0 ? HTMLSTREAM_ALLOC_COST : 0));
        node->text_capacity = capacity;
    }
    memcpy(node->text + node->text_len, text, len);
    node->text_len += len;
    node->text[node->text_len] = '\0';
}

/* tag_end() - the tag in raw_[start, end), from "<" to ">": a closing tag
 * groups, any other becomes a tag node. */
void
HTMLStream::tag_end(size_t start, size_t end)
{
    const char *text = raw_.data() + start;
    int len = end - start > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(end - start);
    htmlstream_tag *tag = htmlstream_tag_parse(text, len);
    if (len > 1 && text[1] == '/') {
        /* the name was parsed with its "/" in front */
        if (tag != nullptr)
            closing(tag->name + 1);
        htmlstream_tag_free(tag);
        return;
    }
    if (tag == nullptr) {
        /* "<>" and tags without a name still show where they stood */
        tag = static_cast<htmlstream_tag *>(xmalloc(sizeof(htmlstream_tag)));
        tag->name = xstrdup("");
    }
    htmlstream_node *node = static_cast<htmlstream_node *>(xmalloc(sizeof(htmlstream_node)));
    node->tag = tag;
    budget_charge(sizeof(htmlstream_node) + HTMLSTREAM_ALLOC_COST + htmlstream_tag_cost(tag));
    push(node);
}

/* closing() - a closing tag for <name>: finds the nearest top-level tag of
 * that name, unless a node nested past the limit lies on the way to it. A
 * tag without a name closes nothing. */
void
HTMLStream::closing(const char *name)
{
    if (name[0] == '\0')
        return;
    auto found = names_.find(htmlstream_lower(name));
    bool has_match = found != names_.end();
    size_t match = has_match ? found->second.back() : 0;
    if (!deep_.empty() && (!has_match || deep_.back() >= match)) {
        if (!is_limit_logged_)
            putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_NESTING_MAX);
        is_limit_logged_ = true;
        return;
    }
    if (has_match)
        group(match);
}

/* group() - the node before level_[match], when it has no children yet,
 * takes level_[match] and everything after it as children. */
void
HTMLStream::group(size_t match)
{
    if (match == 0)
        return;
    htmlstream_node *parent = level_[match - 1];
    if (parent->child != nullptr)
        return;
    int nesting = 0;
    for (size_t k = match; k < level_.size(); k++) {
        level_[k]->parent = parent;
        if (level_[k]->nesting > nesting)
            nesting = level_[k]->nesting;
    }
    parent->child = level_[match];
    parent->child->prev = nullptr;
    parent->next = nullptr;
    parent->nesting = nesting + 1;
    while (level_.size() > match)
        pop();
    last = parent;
    if (parent->nesting > HTMLSTREAM_NESTING_MAX)
        deep_.push_back(match - 1);
}

/* push() - appends <node> to the top level. */
void
HTMLStream::push(htmlstream_node *node)
{
    node->prev = last;
    if (last != nullptr)
        last->next = node;
    else
        first = node;
    last = node;
    if (node->tag != nullptr && node->tag->name[0] != '\0') {
        std::vector<size_t> &positions = names_[htmlstream_lower(node->tag->name)];
        if (positions.empty())
            budget_charge(HTMLSTREAM_NAME_COST + strlen(node->tag->name));
        positions.push_back(level_.size());
    }
    level_.push_back(node);
    n_nodes_++;
}

/* pop() - forgets the last node of the top level in the indexes; its links
 * are the caller's. */
void
HTMLStream::pop()
{
    size_t position = level_.size() - 1;
    htmlstream_node *node = level_[position];
    if (node->tag != nullptr && node->tag->name[0] != '\0') {
        auto found = names_.find(htmlstream_lower(node->tag->name));
        found->second.pop_back();
        if (found->second.empty())
            names_.erase(found);
    }
    if (!deep_.empty() && deep_.back() == position)
        deep_.pop_back();
    level_.pop_back();
}

/* budget_charge() - counts <bytes> of tree memory; past the bound for the
 * body read so far the tree is cut: nothing more is read or built. */
void
HTMLStream::budget_charge(size_t bytes)
{
    tree_bytes_ += bytes + 2 * sizeof(size_t); /* and its index entries */
    if (is_cut_ || tree_bytes_ <= HTMLSTREAM_TREE_FACTOR * at_ + HTMLSTREAM_TREE_SLACK)
        return;
    is_cut_ = true;
    putlog(LOG_WARNING, "HTML tree cut at %zu nodes after %zu bytes: the rest is not parsed",
           n_nodes_ + 1, at_);
    raw_.clear();
    raw_.shrink_to_fit();
}

/* trim() - drops the bytes that no later scan looks at, once they are at
 * least as many as the bytes kept, so the copying stays linear. */
void
HTMLStream::trim()
{
    size_t keep = in_comment_ ? scan_ - 1 : text_start_;
    if (is_cut_ || keep == 0 || keep < raw_.size() - keep)
        return;
    raw_.erase(0, keep);
    base_ += keep;
    scan_ -= keep;
    text_start_ -= keep;
}

/*----------------------------------------------------------------- tags ---*/
htmlstream_tag *
htmlstream_tag_parse(const char *text, int len)
{
    if (text == nullptr || len <= 1)
        return nullptr;
    std::vector<std::string> tokens;
    std::string token;
    bool has_token = false;
    int i = 1;
    while (i < len) {
        char c = text[i];
        if (c == '"') {
            if (has_token)
                tokens.push_back(token);
            token.clear();
            has_token = false;
            const void *quote = memchr(text + i + 1, '"', len - i - 1);
            int end =
                quote != nullptr ? static_cast<int>(static_cast<const char *>(quote) - text) : len;
            int value_end = end;
            if (quote == nullptr && text[len - 1] == '>' && value_end > i + 1)
                value_end--; /* the ">" that ended the tag is no part of it */
            tokens.emplace_back(text + i + 1, value_end - i - 1);
            i = end + 1;
            continue;
        }
        if (htmlstream_is_blank(c) || c == '=' || c == '>') {
            if (has_token)
                tokens.push_back(token);
            token.clear();
            has_token = false;
        } else {
            token += c;
            has_token = true;
        }
        i++;
    }
    if (has_token)
        tokens.push_back(token);
    if (tokens.empty() || tokens[0].empty())
        return nullptr;

    htmlstream_tag *tag = static_cast<htmlstream_tag *>(xmalloc(sizeof(htmlstream_tag)));
    tag->name = xstrndup(tokens[0].data(), tokens[0].size());
    htmlstream_attr **tail = &tag->attributes;
    for (size_t k = 1; k + 1 < tokens.size(); k += 2) {
        htmlstream_attr *attr = static_cast<htmlstream_attr *>(xmalloc(sizeof(htmlstream_attr)));
        attr->name = xstrndup(tokens[k].data(), tokens[k].size());
        attr->value = xstrndup(tokens[k + 1].data(), tokens[k + 1].size());
        *tail = attr;
        tail = &attr->next;
    }
    return tag;
}

void
htmlstream_tag_free(htmlstream_tag *tag)
{
    if (tag == nullptr)
        return;
    htmlstream_attr *attr = tag->attributes;
    while (attr != nullptr) {
        htmlstream_attr *next = attr->next;
        xfree(&attr->name);
        xfree(&attr->value);
        xfree(&attr);
        attr = next;
    }
    xfree(&tag->name);
    xfree(&tag);
}

void
htmlstream_tree_free(htmlstream_node *node)
{
    while (node != nullptr) {
        htmlstream_node *next = node->next;
        htmlstream_node_free(node);
        node = next;
    }
}

/*----------------------------------------------------------------- page ---*/
void
show_htmltree_node(Filebuf *page, const htmlstream_node *node, int depth, unsigned *n_rows)
{
    if (page == nullptr || node == nullptr)
        return;
    unsigned row = 0;
    if (n_rows != nullptr)
        row = (*n_rows)++;
    page->Addf("<tr class=\"%s\"><td><table><tr><td width=\"%d\"></td><td>",
               row % 2 == 0 ? "listeven" : "listodd", 36 * depth);
    if (node->tag != nullptr) {
        htmlstream_html_add(page, node->tag->name, strlen(node->tag->name));
        page->Add(" ", 1);
        for (const htmlstream_attr *attr = node->tag->attributes; attr != nullptr;
             attr = attr->next) {
            htmlstream_html_add(page, attr->name, strlen(attr->name));
            page->Add("=\"", 2);
            htmlstream_html_add(page, attr->value, strlen(attr->value));
            page->Add("\" ", 2);
        }
    } else {
        page->Add("\"", 1);
        htmlstream_html_add(page, node->text, node->text_len);
        page->Add("\"", 1);
    }
    static const char row_end[] = "</td></tr></table></td></tr>\n";
    page->Add(row_end, sizeof(row_end) - 1);
    /* the depth of a subtree is its nesting, which the stream bounds */
    for (const htmlstream_node *child = node->child; child != nullptr; child = child->next)
        show_htmltree_node(page, child, depth + 1, n_rows);
}

/*-------------------------------------------------------------- helpers ---*/
static bool
htmlstream_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static std::string
htmlstream_lower(const char *name)
{
    std::string key(name);
    string_tolower(&key[0]);
    return key;
}

/* What a parsed tag holds in memory, for the tree's bound. */
static size_t
htmlstream_tag_cost(const htmlstream_tag *tag)
{
    size_t cost = sizeof(htmlstream_tag) + strlen(tag->name) + 1 + 2 * HTMLSTREAM_ALLOC_COST;
    for (const htmlstream_attr *attr = tag->attributes; attr != nullptr; attr = attr->next)
        cost += sizeof(htmlstream_attr) + strlen(attr->name) + strlen(attr->value) + 2 +
                3 * HTMLSTREAM_ALLOC_COST;
    return cost;
}

/* htmlstream_html_add() - <len> bytes of <text> (NUL-terminated at <len>)
 * escaped for HTML; a NUL inside shows as a replacement character. */
void
htmlstream_html_add(Filebuf *page, const char *text, size_t len)
{
    if (text == nullptr)
        return;
    const char *end = text + len;
    for (const char *part = text; part <= end; part += strlen(part) + 1) {
        if (part != text)
            page->Add(HTMLSTREAM_NUL_SHOWN, sizeof(HTMLSTREAM_NUL_SHOWN) - 1);
        char *escaped = string_to_html(part, 0);
        page->Add(escaped, strlen(escaped));
        xfree(&escaped);
    }
}

/* htmlstream_node_free() - <node> and its children, not its siblings. The
 * children nest no deeper than the stream's nesting bound. */
static void
htmlstream_node_free(htmlstream_node *node)
{
    htmlstream_tree_free(node->child);
    htmlstream_tag_free(node->tag);
    xfree(&node->text);
    xfree(&node);
}
