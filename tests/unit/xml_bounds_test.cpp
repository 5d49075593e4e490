/*
 * xml_bounds_test.cpp - depth counted as the parser would nest, skipping
 * what cannot open an element; the size limit.
 */
#include "xml_bounds.h"

#include <gtest/gtest.h>

#include <string>

static std::string
nested(size_t levels, const std::string &inner = "")
{
    // Builds the levels opening tags, then inner, then the matching closing tags; nested(2, "x")
    // is "<a><a>x</a></a>".
    std::string text;
    for (size_t i = 0; i < levels; i++)
        text += "<a>";
    text += inner;
    for (size_t i = 0; i < levels; i++)
        text += "</a>";
    return text;
}

struct BoundsCase {
    const char *what;
    std::string text;
    bool is_kept;
    const char *error; /* a part of the reason; NULL when kept */
};

TEST(XmlBounds, DepthIsCountedAsElementsNest)
{
    // Twenty thousand elements that never go deeper than two levels, so a check that counted
    // elements instead of depth would refuse this text.
    const std::string wide = [] {
        std::string text = "<r>";
        for (int i = 0; i < 10000; i++)
            text += "<a>x</a><b/>";
        return text + "</r>";
    }();
    const BoundsCase cases[] = {
        {"at the limit", nested(XML_DEPTH_MAX), true, nullptr},
        {"one past it", nested(XML_DEPTH_MAX + 1), false, "nested deeper than 256 elements at line 1"},
        {"far past it", nested(100000), false, "nested deeper than 256"},
        {"wide, not deep", wide, true, nullptr},
        {"empty elements do not nest", "<r>" + std::string(5000, ' ') + nested(10, "<e/><e />") + "</r>",
         true, nullptr},
        {"comments, CDATA, instructions and declarations open nothing",
         "<?xml version=\"1.0\"?><!DOCTYPE r><r>" + std::string(300, ' ') +
             nested(200, "<!-- <a><a><a> --><![CDATA[<a><a>]]><?pi <a>?>") + "</r>",
         true, nullptr},
        {"a quoted \">\" does not end a tag",
         nested(250, "<x v=\"a>b\" w='>'><y/></x>"), true, nullptr},
        {"the line is named", "<r>\n\n" + nested(XML_DEPTH_MAX), false, "at line 3"},
        {"an unclosed document is left to the parser", "<a><b", true, nullptr},
        {"closing tags without openers do not go negative",
         "</a></a></a>" + nested(XML_DEPTH_MAX), true, nullptr},
    };
    for (const BoundsCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The reason is written to error only when the text is refused; the cases check just the
        // part of it that they name.
        EXPECT_EQ(xml_bounds_check(c.text, &error), c.is_kept) << error;
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(XmlBounds, SizeLimit)
{
    std::string error;
    // XML_SIZE_MAX + 1 bytes are refused with the exact message, and after one byte is dropped the
    // same text passes, so a text of exactly the limit is kept.
    std::string text(XML_SIZE_MAX + 1, ' ');
    EXPECT_FALSE(xml_bounds_check(text, &error));
    EXPECT_EQ(error, "larger than 134217728 bytes");
    text.pop_back();
    EXPECT_TRUE(xml_bounds_check(text, &error));
}
