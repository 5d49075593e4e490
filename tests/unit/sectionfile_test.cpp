/*
 * sectionfile_test.cpp - the section file: loading it, reading a section's
 * declaration (labels, value lists, fields, templates, subsections) and the
 * flaws that stop start-up.
 */
#include "sectionfile.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "section.h"
#include "test_util.h"

namespace
{

using test_util::TestSection;

/* Death tests re-run this program; the directory travels in the environment
 * so that parent and child agree on it. */
class SectionFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs
        // without its directory; the variable name handed to make() is how a death-test child
        // finds the same directory.
        ASSERT_TRUE(dir_.make("PELMORA_SECTIONFILE_TEST_DIR"));
    }
    void TearDown() override
    {
        // Runs after every test, including one whose load or death test failed, so the document a
        // test loaded never carries into the next test before the directory is removed.
        sectionfile_free();
        dir_.remove();
    }

    /* Writes <text> as <name> in the test directory and loads it. */
    void load(const std::string &name, const std::string &text)
    {
        // Every path goes through dir_, so all files a test writes, including the logs of death
        // tests, disappear in TearDown.
        test_util::section_file_load(dir_.file(name), text);
    }

    test_util::TempDir dir_;
};

/*------------------------------------------------------ declarations ---*/
const char GOOD_FILE[] = R"(<?xml version="1.0"?>
<section>
  <plain>
    <comment>Plain</comment>
    <desc>no enabled element</desc>
    <select>
      <colors>
        <red><comment>Red!</comment><value>True</value><desc>warm</desc></red>
        <green/>
        <blue><value>false</value><desc></desc></blue>
      </colors>
      <sizes><small/></sizes>
      <sizes><big/><huge/></sizes>
    </select>
    <global>
      <color n="0"><comment>Color</comment><value>colors</value><type>STRING_SELECT_ONE</type><desc>pick</desc></color>
      <size n="1"><comment>Size</comment><value>sizes</value><type>STRING_SELECT_MANY</type><desc/></size>
      <shade n="2"><comment>Shade</comment><value>nosuchlist</value><type>STRING_RANGE</type><desc/></shade>
      <empty n="3"><comment>Empty</comment><value/><type>STRING</type><desc/></empty>
      <opt n="4"><comment>Opt</comment><value>3</value><type>INT</type><optional>TRUE</optional><enabled>false</enabled><desc>help</desc></opt>
    </global>
    <template>
      <t1>
        <a n="0"><comment>A</comment><value>x</value><type>STRING</type><desc/></a>
        <b n="1"><comment>B</comment><value>4</value><type>INT</type><desc/></b>
      </t1>
      <t2>
        <c n="0"><comment>C</comment><value/><type>STRING</type><desc/></c>
      </t2>
      <t1>
        <later n="0"><comment>Later</comment><value/><type>STRING</type><desc/></later>
      </t1>
    </template>
    <subsection>
      <one><comment>One</comment><template>t1</template><desc>d1</desc></one>
      <two><comment>Two</comment><template>missing</template><desc>d2</desc><enabled>false</enabled></two>
      <three><comment>Three</comment><template>t2</template><desc>d3</desc><enabled>TRUE</enabled></three>
    </subsection>
  </plain>
  <off><comment>Off</comment><desc>disabled</desc><enabled>FALSE</enabled><global/></off>
  <ignored>not a section of this program</ignored>
</section>
)";

TEST_F(SectionFileTest, SectionLevelDeclaration)
{
    load("good.xml", GOOD_FILE);
    // The sections are built from the file load() put in place, so they must come after it;
    // "ignored" is a child of the root that no test asks for.
    TestSection plain("plain"), off("off");
    EXPECT_EQ(plain.comment, "Plain");
    EXPECT_EQ(plain.desc, "no enabled element");
    EXPECT_TRUE(plain.enabled);                 /* no "enabled": enabled */
    EXPECT_FALSE(off.enabled);                  /* FALSE in any case */
    EXPECT_TRUE(off.fields.empty());            /* "global" may be empty */
    EXPECT_TRUE(off.subsections.empty());
    EXPECT_EQ(plain.n_updates, 0);              /* declaring is no load */
}

TEST_F(SectionFileTest, ValueListsAndChoiceFields)
{
    load("good.xml", GOOD_FILE);
    TestSection plain("plain");
    // The five fields are color, size, shade, empty and opt, numbered 0 to 4; the ASSERT stops the
    // test before any index below could run past the vector.
    ASSERT_EQ(plain.fields.size(), 5u);

    const Field &color = plain.fields[0];
    EXPECT_EQ(color.type, FieldType::STRING_SELECT_ONE);
    // Three choices because the list "colors" has red, green and blue; the field's value element
    // names the list and does not hold a default.
    ASSERT_EQ(color.choices.size(), 3u);
    struct ValueCase {
        const char *name, *comment, *desc;
        bool selected;
    };
    // green has no children at all and blue has an empty desc, so both fall back to their names as
    // labels and to an empty description.
    const ValueCase values[] = {
        {"red", "Red!", "warm", true},          /* "value" True preselects */
        {"green", "green", "", false},          /* no comment: labelled by its name */
        {"blue", "blue", "", false},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(values[i].name);
        EXPECT_EQ(color.choices[i].name, values[i].name);
        EXPECT_EQ(color.choices[i].comment, values[i].comment);
        EXPECT_EQ(color.choices[i].desc, values[i].desc);
        EXPECT_EQ(color.choices[i].selected, values[i].selected);
        // choices2 is compared by name only, and must follow the same order as choices.
        EXPECT_EQ(color.choices2[i].name, values[i].name);
    }
    EXPECT_EQ(color.desc, "pick");
    // Although red is preselected, the field's text stays empty: the preselection lives in the
    // choice, not in the text.
    EXPECT_EQ(color.text, "");

    // "sizes" is declared twice, first with small and then with big and huge; the result shows the
    // second list replaces the first instead of being merged with it, and possible_values joins
    // the names with commas.
    EXPECT_EQ(plain.fields[1].possible_values(), "big,huge");   /* the later list wins */
    // shade names "nosuchlist"; this is no load error, the field simply offers nothing.
    EXPECT_TRUE(plain.fields[2].choices.empty());               /* unknown list */
    EXPECT_EQ(plain.fields[2].possible_values(), "");
}

TEST_F(SectionFileTest, FieldFlagsAndDefaults)
{
    load("good.xml", GOOD_FILE);
    TestSection plain("plain");
    ASSERT_EQ(plain.fields.size(), 5u);
    const Field &empty = plain.fields[3];
    EXPECT_EQ(empty.name, "empty");
    EXPECT_EQ(empty.text, "");                  /* empty "value": empty default */
    EXPECT_TRUE(empty.enabled);
    EXPECT_FALSE(empty.optional);

    // opt has value 3 and type INT, so number is 3; optional TRUE and enabled false show both
    // flags are read regardless of case, and an optional field starts inactive.
    const Field &opt = plain.fields[4];
    EXPECT_EQ(opt.comment, "Opt");
    EXPECT_EQ(opt.desc, "help");
    EXPECT_TRUE(opt.optional);
    EXPECT_FALSE(opt.enabled);
    EXPECT_FALSE(opt.active);
    EXPECT_EQ(opt.number, 3);
}

TEST_F(SectionFileTest, SubsectionsAndTemplates)
{
    load("good.xml", GOOD_FILE);
    TestSection plain("plain");
    // Subsections keep the order of their declaration, one, two, three.
    ASSERT_EQ(plain.subsections.size(), 3u);
    const char *names[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(plain.subsections[i].name, names[i]);
        EXPECT_EQ(plain.subsections[i].section_name, "plain");
        // No items yet, because only the declaration is read here and no configuration has been
        // loaded.
        EXPECT_TRUE(plain.subsections[i].items.empty());
    }
    const Subsection &one = plain.subsections[0];
    EXPECT_EQ(one.comment, "One");
    EXPECT_EQ(one.desc, "d1");
    EXPECT_TRUE(one.enabled);
    ASSERT_EQ(one.fields.size(), 1u);           /* the later template t1 wins */
    // The first t1 declared field a and b; only "later" survives, so a repeated template replaces
    // the earlier one.
    EXPECT_EQ(one.fields[0].name, "later");

    const Subsection &two = plain.subsections[1];
    EXPECT_FALSE(two.enabled);
    EXPECT_TRUE(two.fields.empty());            /* unknown template: no fields */
    // An Item built from a subsection without a template has no fields either.
    Item entry(two);
    EXPECT_TRUE(entry.fields.empty());

    const Subsection &three = plain.subsections[2];
    // TRUE in upper case enables, as FALSE in any case disables.
    EXPECT_TRUE(three.enabled);
    ASSERT_EQ(three.fields.size(), 1u);
    EXPECT_EQ(three.fields[0].name, "c");
}

TEST_F(SectionFileTest, FieldVectorParsesAFieldList)
{
    // The list is parsed straight from text, so FieldVector is tested without any section file
    // being loaded.
    TiXmlDocument doc;
    doc.Parse(R"(<list>
        <x n="0"><comment>X</comment><value>1,5</value><type>INT_RANGE</type><desc/></x>
        <y n="1"><comment>Y</comment><value>days</value><type>STRING_RANGE</type><optional>false</optional><desc/></y>
      </list>)");
    ASSERT_FALSE(doc.Error());
    SelectMap selects;
    // "days" exists only in this map, so y can resolve its choices only through the SelectMap
    // handed to the constructor.
    selects["days"].emplace_back("mon", "Monday", "", false);
    FieldVector fields(doc.RootElement(), selects);
    ASSERT_EQ(fields.size(), 2u);
    // The INT_RANGE value "1,5" splits at the comma into min 1 and max 5.
    EXPECT_EQ(fields[0].min, 1);
    EXPECT_EQ(fields[0].max, 5);
    EXPECT_EQ(fields[1].possible_values(), "mon");
    EXPECT_FALSE(fields[1].optional);
    fields.parse(doc.RootElement(), selects);   /* parse() appends */
    // Parsing the same two fields again gives 2 + 2 = 4, so fields with the same names are not
    // merged.
    EXPECT_EQ(fields.size(), 4u);
}

TEST_F(SectionFileTest, TypeNamesAreExact)
{
    const char *names[] = {"INT", "UINT", "BOOL", "DOUBLE", "STRING", "MULTILINE_STRING",
                           "STRING_SELECT_ONE", "STRING_SELECT_MANY", "STRING_LIST",
                           "IP_RANGE_LIST", "PORT_RANGE_LIST", "STRING_RANGE", "INT_RANGE",
                           "FILE_SIZE", "LONG_FILE_SIZE"};
    std::vector<int> seen;
    // Cast to int so the values can be sorted and compared with std::unique.
    for (const char *name : names)
        seen.push_back(static_cast<int>(Field::type_get(name)));
    std::sort(seen.begin(), seen.end());
    // Sorting first makes equal values adjacent, so unique returning end() proves no two names map
    // to the same type.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());   /* fifteen distinct types */
    EXPECT_EQ(Field::type_get("LONG_FILE_SIZE"), FieldType::LONG_FILE_SIZE);
    EXPECT_EQ(Field::type_get("STRING_SELECT_MANY"), FieldType::STRING_SELECT_MANY);
}

/*------------------------------------------------------ fatal flaws ---*/
/* A section "bad" whose declaration is <body>. */
std::string
bad_file(const std::string &body)
{
    // Each flaw is placed in a section named "bad", which is the only section the death test
    // builds.
    return "<section><bad>" + body + "</bad></section>";
}

// A valid section head; cases that leave it out or alter it check the section-level rules.
const char HEAD[] = "<comment>Bad</comment><desc>d</desc>";
// A flawless field numbered 0; cases add a second field to it or replace it.
const char FIELD0[] = R"(<f0 n="0"><comment>F0</comment><value>1</value><type>INT</type><desc/></f0>)";

struct FlawCase {
    const char *what;
    std::string file;
    const char *function;           /* in the ASSERTION line */
};

TEST_F(SectionFileTest, FlawsStopStartUp)
{
    // Copied into std::string so the char arrays can be joined with operator +.
    const std::string head = HEAD, f0 = FIELD0;
    // Field flaws are caught in parse and type names in type_get; the template case shows a
    // template is checked even when no subsection uses it, and the lower-case "int" case shows
    // type names are case-sensitive.
    const FlawCase cases[] = {
        {"second field numbered 2",
         bad_file(head + "<global>" + f0 +
                  R"(<f1 n="2"><comment>F1</comment><value/><type>STRING</type><desc/></f1></global>)"),
         "parse"},
        {"field without n",
         bad_file(head + R"(<global><f0><comment>F0</comment><value/><type>STRING</type><desc/></f0></global>)"),
         "parse"},
        {"n not a number",
         bad_file(head + R"(<global><f0 n="zero"><comment>F0</comment><value/><type>STRING</type><desc/></f0></global>)"),
         "parse"},
        {"field without value",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><type>STRING</type><desc/></f0></global>)"),
         "parse"},
        {"field without comment",
         bad_file(head + R"(<global><f0 n="0"><value/><type>STRING</type><desc/></f0></global>)"),
         "parse"},
        {"field with an empty comment",
         bad_file(head + R"(<global><f0 n="0"><comment/><value/><type>STRING</type><desc/></f0></global>)"),
         "parse"},
        {"field without desc",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value/><type>STRING</type></f0></global>)"),
         "parse"},
        {"field without type",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value/><desc/></f0></global>)"),
         "parse"},
        {"optional present without text",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value/><type>STRING</type><optional/><desc/></f0></global>)"),
         "parse"},
        {"field enabled present without text",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value/><type>STRING</type><enabled></enabled><desc/></f0></global>)"),
         "parse"},
        {"type int in lower case",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value>1</value><type>int</type><desc/></f0></global>)"),
         "type_get"},
        {"INT default that does not parse",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value>ten</value><type>INT</type><desc/></f0></global>)"),
         "parse"},
        {"INT_RANGE default with one bound",
         bad_file(head + R"(<global><f0 n="0"><comment>F0</comment><value>5</value><type>INT_RANGE</type><desc/></f0></global>)"),
         "parse"},
        {"flaw inside a template",
         bad_file(head + "<global/><template><t>" +
                  R"(<f0 n="1"><comment>F0</comment><value/><type>STRING</type><desc/></f0></t></template>)"),
         "parse"},
        {"section not declared", "<section><other/></section>", "Section"},
        {"root is not section", "<sections><bad/></sections>", "Section"},
        {"section without comment", bad_file("<desc>d</desc><global/>"), "Section"},
        {"section with an empty desc", bad_file("<comment>Bad</comment><desc/><global/>"), "Section"},
        {"section enabled present without text", bad_file(head + "<enabled/><global/>"), "Section"},
        {"section without global", bad_file(head), "Section"},
        {"value comment present without text",
         bad_file(head + "<select><l><v><comment/></v></l></select><global/>"), "Section"},
        {"value selection present without text",
         bad_file(head + "<select><l><v><value/></v></l></select><global/>"), "Section"},
        {"subsection without template",
         bad_file(head + "<global/><subsection><s><comment>S</comment><desc>d</desc></s></subsection>"),
         "Section"},
        {"subsection with an empty desc",
         bad_file(head + "<global/><subsection><s><comment>S</comment><template>t</template><desc/></s></subsection>"),
         "Section"},
    };
    // Each case gets its own numbered file and log, so one case's output cannot satisfy the next
    // case's regex.
    int n = 0;
    for (const FlawCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "flaw" + std::to_string(n++);
        load(name + ".xml", c.file);
        // The section is built inside the lambda given to exit_log with exit status 1, and the log
        // it returns must name the function that stopped start-up.
        std::string log =
            test_util::exit_log(dir_.file(name + ".log"), 1, [] { TestSection bad("bad"); });
        // The trailing newline ends the match at the function name, so "parse" cannot match a
        // longer name; the line number is left open with \d+.
        EXPECT_TRUE(std::regex_search(
            log, std::regex(std::string("ASSERTION: src/section:\\d+ in function ") + c.function +
                            "\n")))
            << log;
    }
}

TEST_F(SectionFileTest, WellFormedFlawlessFileLoadsAndReplaces)
{
    // One INT field whose default is "1".
    load("first.xml", bad_file(std::string(HEAD) + "<global>" + FIELD0 + "</global>"));
    // load() leaves the parsed document in the global sectionxml; null would mean the file was not
    // kept.
    TiXmlDocument *first = sectionxml;
    ASSERT_NE(first, nullptr);
    {
        // The inner scope destroys this section before the second load, so both never exist at
        // once.
        TestSection bad("bad");
        ASSERT_EQ(bad.fields.size(), 1u);
        // The default text "1" becomes the number 1.
        EXPECT_EQ(bad.fields[0].number, 1);
    }
    load("second.xml", bad_file(std::string(HEAD) + "<global/>"));
    TestSection bad("bad");
    // Built after the second load, the section has no fields, so the later file replaced the first
    // one.
    EXPECT_TRUE(bad.fields.empty());
}

TEST_F(SectionFileTest, UnreadableFileExitsWithTwoLines)
{
    struct Case {
        const char *what;
        const char *name;
        // A null text writes no file, so "absent.xml" does not exist and "adir" stays a directory.
        const char *text;               /* NULL: write no file */
    };
    const Case cases[] = {
        {"not well-formed", "broken.xml", "<section><bad></section>"},
        {"empty file", "empty.xml", ""},
        {"missing file", "absent.xml", nullptr},
        {"a directory", "adir", nullptr},
    };
    // The directory is made before the loop so that loading "adir" meets a path that exists but is
    // no regular file.
    std::filesystem::create_directory(dir_.file("adir"));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_.file(c.name);
        if (c.text != nullptr)
            test_util::write_file(path, c.text);
        std::string log_name = "unreadable" + std::to_string(n++) + ".log";
        std::string log = test_util::exit_log(dir_.file(log_name), 1,
                                              [&] { sectionfile_load(path.c_str()); });
        // Two lines are required: the parse error, then a warning whose line may start with any
        // prefix, each carrying some text after the colon.
        EXPECT_TRUE(std::regex_search(
            log, std::regex("error: advice: Error when parsing section.xml: [^\n]+\n"
                            "[^\n]* warn: advice: Please correct errors in section.xml: [^\n]+\n")))
            << log;
        // An unreadable file is reported as a parse error with advice, never as an ASSERTION like
        // the flaws above.
        EXPECT_EQ(log.find("ASSERTION"), std::string::npos) << log;
    }
}

} // namespace
