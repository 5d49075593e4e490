/*
 * xml_bounds.cpp - depth and size of an XML document, counted without
 * building it.
 */
#include "xml_bounds.h"

#include <cstring>

/* The offset just past the first <end> at or after <from>; the text's end
 * when there is none. */
static size_t
xml_skip_past(const std::string &text, size_t from, const char *end)
{
    size_t at = text.find(end, from);
    return at == std::string::npos ? text.size() : at + strlen(end);
}

/* The offset of the ">" that ends the tag starting at <from>, quoted
 * attribute values skipped; the text's end when there is none. */
static size_t
xml_tag_end(const std::string &text, size_t from)
{
    char quote = '\0';
    for (size_t i = from; i < text.size(); i++) {
        char c = text[i];
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return text.size();
}

bool
xml_bounds_check(const std::string &text, std::string *error)
{
    if (text.size() > XML_SIZE_MAX) {
        *error = "larger than " + std::to_string(XML_SIZE_MAX) + " bytes";
        return false;
    }
    size_t depth = 0;
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        if (text.compare(at, 4, "<!--") == 0) {
            at = xml_skip_past(text, at + 4, "-->");
        } else if (text.compare(at, 9, "<![CDATA[") == 0) {
            at = xml_skip_past(text, at + 9, "]]>");
        } else if (text.compare(at, 2, "<?") == 0) {
            at = xml_skip_past(text, at + 2, "?>");
        } else if (text.compare(at, 2, "<!") == 0) {
            at = xml_tag_end(text, at + 2) + 1;
        } else if (text.compare(at, 2, "</") == 0) {
            if (depth > 0)
                depth--;
            at = xml_tag_end(text, at + 2) + 1;
        } else {
            size_t end = xml_tag_end(text, at + 1);
            const bool is_empty_element = end < text.size() && end > at + 1 && text[end - 1] == '/';
            if (!is_empty_element && ++depth > XML_DEPTH_MAX) {
                size_t line = 1;
                for (size_t i = 0; i < at; i++)
                    line += text[i] == '\n';
                *error = "nested deeper than " + std::to_string(XML_DEPTH_MAX) +
                         " elements at line " + std::to_string(line);
                return false;
            }
            at = end + 1;
        }
    }
    return true;
}
