/*
 * xml_bounds.h - the limits an XML document must keep before the XML
 * parser, which recurses once per level of nesting, is let near it: a
 * document nested deep enough would run the parser off its thread's stack.
 */
#pragma once

#include <cstddef>
#include <string>

constexpr size_t XML_DEPTH_MAX = 256;                 /* levels of nested elements */
constexpr size_t XML_SIZE_MAX = 128u * 1024u * 1024u; /* bytes of a whole document */

/* xml_bounds_check() - whether <text> keeps both limits. Elements are
 * counted as they open and close, skipping comments, CDATA sections,
 * processing instructions, declarations and quoted attribute values; a
 * malformed document is left for the parser to refuse. Returns true, or
 * false with the reason in <error> ("nested deeper than 256 elements at
 * line 7", "larger than 134217728 bytes"). */
bool xml_bounds_check(const std::string &text, std::string *error);
