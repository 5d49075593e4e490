/*
 * xml_element_test.cpp - the cursor over a configuration document: texts,
 * active flags, the walk over Items, the look-up of a section's element and
 * the place of an element in words.
 */
#include "xml_element.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml.h>

namespace
{

TEST(XmlElementTest, CursorReadsTextsAndActiveFlags)
{
    TiXmlDocument doc;
    // "TRUE" and "False" test that the active value is read regardless of case, "yes" tests a
    // value that is neither, and the "other" element between the two "rule" elements tests that
    // the walk skips other names.
    doc.Parse(R"(<pelmora><s><a>text</a><empty/><t active="TRUE">x</t><f active="False"/>
                 <bad active="yes"/><rule><a>1</a></rule><other/><rule><a>2</a></rule></s></pelmora>)");
    ASSERT_FALSE(doc.Error());
    // A cursor made with only a section points at the section itself, so its element name is empty
    // and it counts as full.
    XmlElement cursor(&doc, "s");
    EXPECT_TRUE(cursor.full());
    EXPECT_EQ(cursor.section_get(), "s");
    EXPECT_EQ(cursor.element_get(), "");
    EXPECT_EQ(cursor.string_read("a"), "text");
    // An empty element and a missing one both read as "", so string_read cannot tell them apart.
    EXPECT_EQ(cursor.string_read("empty"), "");
    EXPECT_EQ(cursor.string_read("absent"), "");

    struct ActiveCase {
        const char *field;
        bool throws;
        bool want;
    };
    // With no active attribute an element counts as active, any value other than true or false
    // throws ConfigError, and the element has to exist.
    const ActiveCase cases[] = {
        {"a", false, true},             /* no attribute: active */
        {"t", false, true},
        {"f", false, false},
        {"bad", true, false},
        {"absent", true, false},        /* the element must exist */
    };
    for (const ActiveCase &c : cases) {
        SCOPED_TRACE(c.field);
        if (c.throws)
            EXPECT_THROW(cursor.check_active(c.field), ConfigError);
        else
            EXPECT_EQ(cursor.check_active(c.field), c.want);
    }

    std::vector<std::string> seen;
    // The walk visits only the "rule" children of the section, in document order, and next() moves
    // to the following one until full() is false.
    for (XmlElement items(&doc, "s", "rule"); items.full(); items.next()) {
        EXPECT_EQ(items.element_get(), "rule");
        seen.push_back(items.string_read("a"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));   /* "other" is skipped */
    EXPECT_FALSE(XmlElement(&doc, "s", "none").full());
    // A missing section throws in the constructor and in xml_element_select alike, while a missing
    // item name only gives a cursor that is not full.
    EXPECT_THROW(XmlElement(&doc, "missing"), ConfigError);
    EXPECT_THROW(xml_element_select(&doc, "missing"), ConfigError);
}

TEST(XmlElementTest, PlaceInWords)
{
    TiXmlDocument doc;
    doc.Parse("<pelmora><s><rule/></s></pelmora>");
    ASSERT_FALSE(doc.Error());
    // where() has one wording for a cursor on the section's global options and another for a named
    // item; xml_element_place with an empty element gives the section wording.
    EXPECT_EQ(XmlElement(&doc, "s").where(), "the global options of section s");
    EXPECT_EQ(XmlElement(&doc, "s", "rule").where(), "a <rule> item of section s");
    EXPECT_EQ(xml_element_place("s", ""), "the global options of section s");
}

} // namespace
