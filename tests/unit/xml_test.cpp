/*
 * xml_test.cpp - the XML configuration: Items read through the cursor,
 * loading values into the sections (replace or append, absent elements,
 * fatal values), saving them back, and the URL path of config_load().
 */
#include "xml.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "section.h"
#include "sectionfile.h"
#include "test_util.h"
#include "xml_element.h"

namespace
{

/* Section "alpha" has globals of four kinds and a subsection "rule" whose
 * template has a field of every other type; "beta" is small. */
const char SECTION_FILE[] = R"(<?xml version="1.0"?>
<section>
  <alpha>
    <comment>Alpha</comment>
    <desc>test section</desc>
    <select>
      <protocols>
        <http><comment>HTTP</comment><value>true</value></http>
        <ftp/>
        <connect/>
      </protocols>
      <days><mon/><tue/><wed/></days>
    </select>
    <global>
      <count n="0"><comment>Count</comment><value>7</value><type>INT</type><desc/></count>
      <flag n="1"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
      <note n="2"><comment>Note</comment><value>none</value><type>STRING</type><optional>true</optional><desc/></note>
      <hidden n="3"><comment>Hidden</comment><value>42</value><type>INT</type><enabled>false</enabled><desc/></hidden>
    </global>
    <template>
      <rule_fields>
        <name n="0"><comment>Name</comment><value>unnamed</value><type>STRING</type><desc/></name>
        <profiles n="1"><comment>Profiles</comment><value/><type>STRING_LIST</type><desc/></profiles>
        <weight n="2"><comment>Weight</comment><value>5</value><type>INT</type><optional>true</optional><desc/></weight>
        <hours n="3"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
        <proto n="4"><comment>Protocol</comment><value>protocols</value><type>STRING_SELECT_ONE</type><desc/></proto>
        <methods n="5"><comment>Methods</comment><value>protocols</value><type>STRING_SELECT_MANY</type><desc/></methods>
        <days n="6"><comment>Days</comment><value>days</value><type>STRING_RANGE</type><desc/></days>
        <clients n="7"><comment>Clients</comment><value/><type>IP_RANGE_LIST</type><desc/></clients>
        <ports n="8"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/></ports>
        <limit n="9"><comment>Limit</comment><value>1M</value><type>LONG_FILE_SIZE</type><desc/></limit>
        <size n="10"><comment>Size</comment><value>1K</value><type>FILE_SIZE</type><desc/></size>
        <ratio n="11"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
        <max n="12"><comment>Max</comment><value>3</value><type>UINT</type><desc/></max>
        <body n="13"><comment>Body</comment><value/><type>MULTILINE_STRING</type><desc/></body>
      </rule_fields>
    </template>
    <subsection>
      <rule><comment>Rules</comment><template>rule_fields</template><desc>d</desc></rule>
    </subsection>
  </alpha>
  <beta>
    <comment>Beta</comment>
    <desc>small</desc>
    <global>
      <level n="0"><comment>Level</comment><value>3</value><type>INT</type><desc/></level>
    </global>
    <template>
      <entry_fields><text n="0"><comment>Text</comment><value/><type>STRING</type><desc/></text></entry_fields>
    </template>
    <subsection>
      <entry><comment>Entries</comment><template>entry_fields</template><desc>d</desc></entry>
    </subsection>
  </beta>
</section>
)";

/* Field positions in the template of "rule". */
enum { NAME, PROFILES, WEIGHT, HOURS, PROTO, METHODS, DAYS, CLIENTS, PORTS, LIMIT, SIZE,
       // The enum values index Item::fields directly, so their order must follow the n attributes
       // of rule_fields: NAME is 0 and BODY is 13.
       RATIO, MAX, BODY };

/* An Item of "rule" with every field given; <extra> goes in first. */
std::string
rule(const std::string &name, const std::string &extra = "")
{
    // Besides the name, only hours, days, limit and size are written. MissingElementsInAnItem
    // shows that the other fields may be absent. Days mon,mon, limit 0 and size 0 are small valid
    // values. The extra text comes before <name>, so a <weight> or <clients> passed in is the
    // Item's first child.
    return "<rule>" + extra + "<name>" + name + "</name>"
           "<hours>0,23</hours><days>mon,mon</days><limit>0</limit><size>0</size></rule>";
}

// Gives every field of the template. Profiles holds a negated entry, days mixes case (MON), limit
// 4g is 4 × 1024³ = 4294967296, max 4000000000 is above the largest 32-bit int, and body keeps its
// inner newline and spaces.
const char FULL_RULE[] = R"(<rule>
      <name>first</name>
      <profiles>staff,!guest</profiles>
      <weight active="true">9</weight>
      <hours>8,17</hours>
      <proto>ftp</proto>
      <methods>http,connect</methods>
      <days>MON,wed</days>
      <clients>10.0.0.0-10.255.255.255,192.168.1.1</clients>
      <ports>80,8000-8080</ports>
      <limit>4g</limit>
      <size>2K</size>
      <ratio>1.25</ratio>
      <max>4000000000</max>
      <body>line one
  line two  </body>
    </rule>)";

std::string
config_text(const std::string &alpha_inside, const std::string &outside = "")
{
    return "<?xml version=\"1.0\"?>\n<pelmora>\n  <alpha>" + alpha_inside + "</alpha>\n" +
           outside + "</pelmora>\n";
}

// Values for alpha's four globals. Flag TRUE loads as 1, while the fatal cases show mixed-case
// True is refused. Note is inactive but keeps its text. Hidden is given 99, but the declaration
// disables it, so the loaded value stays 42.
const char GLOBALS[] = R"(<count>12</count><flag>TRUE</flag><note active="false">kept text</note><hidden>99</hidden>)";

using test_util::read_file;
using test_util::TestSection;

/* Every field text of a section: globals, then each Item's fields. */
std::vector<std::vector<std::string>>
texts(const Section &section)
{
    // Row 0 is the global texts. Then there is one row per Item, subsection by subsection, in list
    // order. Only text is compared, so equal rows say nothing about parsed numbers.
    std::vector<std::vector<std::string>> all;
    std::vector<std::string> globals;
    for (const Field &field : section.fields)
        globals.push_back(field.text);
    all.push_back(globals);
    for (const Subsection &subsection : section.subsections) {
        for (const Item &item : subsection.items) {
            std::vector<std::string> values;
            for (const Field &field : item.fields)
                values.push_back(field.text);
            all.push_back(values);
        }
    }
    return all;
}

/* Death tests re-run this program; the directory travels in the environment
 * so that parent and child agree on it. */
class XmlTest : public ::testing::Test
{
  protected:
    // The declarations must parse before any TestSection is built from them. The log settings are
    // saved so that messages land in log_path_, which the tests read back.
    void SetUp() override
    {
        ASSERT_EQ(test_util::section_file_parse(SECTION_FILE), "");
        // With no hook, a path holding a colon cannot be loaded
        // (PathWithColonIsNeverOpenedAsAFile). Clearing it keeps a fetcher from an earlier test
        // from answering.
        config_fetch_hook = nullptr;
        // make() receives the environment variable name, so a re-run death-test child uses the
        // same directory as its parent.
        ASSERT_TRUE(tmp_.make("PELMORA_XML_TEST_DIR"));
        dir_ = tmp_.path();
        log_path_ = tmp_.file("system.log");
        saved_log_.save(log_path_);
    }
    void TearDown() override
    {
        // Cleared before the declarations and directory go, so no later test inherits fetch_record
        // or these sections.
        config_fetch_hook = nullptr;
        sectionfile_free();
        saved_log_.restore();
        tmp_.remove();
    }

    // Writes the text to a file of that name in the temporary directory and returns the full path.
    // A second call with the same name overwrites the file.
    std::string write_config(const std::string &name, const std::string &text)
    {
        std::string path = tmp_.file(name);
        test_util::write_file(path, text);
        return path;
    }

    std::string dir_;
    std::string log_path_;

  private:
    test_util::TempDir tmp_;
    test_util::LogSettings saved_log_;
};

/*------------------------------------------------------------ cursor ---*/
TEST_F(XmlTest, ItemsFromOneElementHaveDifferentIds)
{
    // Both Items are built from one cursor over the single <rule>. Both read "x", so building an
    // Item does not move the cursor on. Their ids still differ, so the id does not come from the
    // element.
    TestSection alpha("alpha");
    TiXmlDocument doc;
    doc.Parse(config_text(rule("x")).c_str());
    ASSERT_FALSE(doc.Error());
    // A cursor over the <rule> children of section alpha in the parsed document.
    XmlElement cursor(&doc, "alpha", "rule");
    Item first(alpha.subsections[0], &cursor);
    Item second(alpha.subsections[0], &cursor);
    EXPECT_NE(first.id_get(), second.id_get());
    EXPECT_EQ(first.fields[NAME].text, "x");
    EXPECT_EQ(second.fields[NAME].text, "x");
}

/*-------------------------------------------------------------- load ---*/
TEST_F(XmlTest, LoadConvertsEveryType)
{
    TestSection alpha("alpha");
    std::string path = write_config("full.xml", config_text(std::string(GLOBALS) + FULL_RULE));
    // The first argument true asks the load to replace existing Items, and the result 1 means it
    // succeeded. Each successful load of a section calls its update() once, which n_updates
    // counts.
    ASSERT_EQ(config_load(true, path), 1);
    EXPECT_EQ(alpha.n_updates, 1);

    EXPECT_EQ(alpha.fields[0].number, 12);
    // Flag was given as TRUE, and 1 is its true value.
    EXPECT_EQ(alpha.fields[1].number, 1);
    EXPECT_FALSE(alpha.fields[2].active);
    EXPECT_EQ(alpha.fields[2].text, "kept text");
    EXPECT_EQ(alpha.fields[3].number, 42);      /* disabled: never loaded */
    EXPECT_EQ(alpha.fields[3].text, "42");

    ASSERT_EQ(alpha.subsections[0].items.size(), 1u);
    const FieldVector &f = alpha.subsections[0].items.front().fields;
    EXPECT_EQ(f[NAME].text, "first");
    EXPECT_EQ(std::vector<std::string>(f[PROFILES].list),
              (std::vector<std::string>{"staff", "!guest"}));
    EXPECT_TRUE(f[WEIGHT].active);
    EXPECT_EQ(f[WEIGHT].number, 9);
    EXPECT_EQ(f[HOURS].number, 8);
    EXPECT_EQ(f[HOURS].number2, 17);
    // The protocols choices are http, ftp and connect, so ftp is index 1.
    EXPECT_EQ(f[PROTO].number, 1);
    EXPECT_FALSE(f[PROTO].choices[0].selected);  /* the declared preselection is replaced */
    EXPECT_TRUE(f[PROTO].choices[1].selected);
    // The methods value http,connect selects http (bit 0, value 1) and connect (bit 2, value 4): 1
    // + 4 = 5.
    EXPECT_EQ(f[METHODS].number, 5);             /* bits 0 and 2 */
    EXPECT_TRUE(f[METHODS].choices[2].selected);
    EXPECT_FALSE(f[METHODS].choices[1].selected);
    // The days choices are mon, tue and wed, so MON,wed gives the index pair 0 and 2.
    EXPECT_EQ(f[DAYS].number, 0);                /* MON, ignoring case */
    EXPECT_EQ(f[DAYS].number2, 2);
    EXPECT_TRUE(f[CLIENTS].ip_ranges.has("10.20.30.40"));
    EXPECT_FALSE(f[CLIENTS].ip_ranges.has("192.168.1.2"));
    EXPECT_EQ(f[CLIENTS].ip_ranges.text, "10.0.0.0-10.255.255.255,192.168.1.1");
    EXPECT_TRUE(f[PORTS].port_ranges.has(8042));
    EXPECT_FALSE(f[PORTS].port_ranges.has(81));
    // 4g is 4 × 1024 × 1024 × 1024. The ULL literal shows the value needs more than 32 bits.
    EXPECT_EQ(f[LIMIT].long_number, 4294967296ULL);
    // 2K is 2 × 1024.
    EXPECT_EQ(f[SIZE].unsigned_number, 2048u);
    EXPECT_EQ(f[RATIO].real_number, 1.25);
    // 4000000000 is above INT_MAX, so it must stay in unsigned_number without wrapping.
    EXPECT_EQ(f[MAX].unsigned_number, 4000000000u);
    EXPECT_EQ(f[BODY].text, "line one\n  line two  ");   /* white space kept */
}

TEST_F(XmlTest, AbsentSectionKeepsDefaultsAndIsNotUpdated)
{
    // Beta is declared but absent from the file. Its globals keep their declared default text and
    // number, and its subsection stays empty.
    TestSection alpha("alpha"), beta("beta");
    std::string path = write_config("alpha-only.xml", config_text(std::string(GLOBALS) + rule("a")));
    ASSERT_EQ(config_load(true, path), 1);
    EXPECT_EQ(alpha.n_updates, 1);
    EXPECT_EQ(beta.n_updates, 0);
    EXPECT_EQ(beta.fields[0].number, 3);
    EXPECT_EQ(beta.fields[0].text, "3");
    EXPECT_TRUE(beta.subsections[0].items.empty());
}

TEST_F(XmlTest, LoadAppendsOrReplacesItems)
{
    TestSection alpha("alpha");
    // The comment between the two <rule> elements is not an Item, so only a and b are read.
    std::string path = write_config(
        "two.xml", config_text(std::string(GLOBALS) + rule("a") + "<!-- other -->" + rule("b")));
    auto names = [&] {
        std::vector<std::string> seen;
        for (const Item &item : alpha.subsections[0].items)
            seen.push_back(item.fields[NAME].text);
        return seen;
    };
    ASSERT_EQ(config_load(true, path), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    // The ids from the first load are kept to show that a replacing load later makes new Items
    // instead of reusing these.
    std::vector<int> first_ids;
    for (const Item &item : alpha.subsections[0].items)
        first_ids.push_back(item.id_get());

    // With replace false, the file's Items are appended after the existing ones, so a and b appear
    // twice.
    ASSERT_EQ(config_load(false, path), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "a", "b"}));

    // Replacing again drops all four and reads a and b afresh. Each of the three loads counted one
    // update.
    ASSERT_EQ(config_load(true, path), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    for (const Item &item : alpha.subsections[0].items)
        for (int old : first_ids)
            EXPECT_NE(item.id_get(), old);
    EXPECT_EQ(alpha.n_updates, 3);
}

TEST_F(XmlTest, MissingElementsInAnItem)
{
    TestSection alpha("alpha");
    /* No name, no weight: the name reads as empty, the optional weight keeps
     * its default and stays inactive. A weight with a bad "active" does too. */
    std::string lean = "<rule><hours>1,2</hours><days>tue,wed</days><limit>1</limit><size>1</size></rule>";
    // "maybe" is neither true nor false. For an Item field this only leaves the optional weight at
    // its default, and the load goes on; a bad flag on a global instead ends the section's load.
    std::string bad_active = rule("z", R"(<weight active="maybe">8</weight>)");
    std::string path = write_config("lean.xml", config_text(std::string(GLOBALS) + lean + bad_active));
    ASSERT_EQ(config_load(true, path), 1);
    ASSERT_EQ(alpha.subsections[0].items.size(), 2u);
    for (const Item &item : alpha.subsections[0].items) {
        SCOPED_TRACE(item.fields[NAME].text);
        EXPECT_FALSE(item.fields[WEIGHT].active);
        EXPECT_EQ(item.fields[WEIGHT].number, 5);
        EXPECT_EQ(item.fields[WEIGHT].text, "5");
    }
    const FieldVector &f = alpha.subsections[0].items.front().fields;
    EXPECT_EQ(f[NAME].text, "");                 /* not the declared "unnamed" */
    EXPECT_TRUE(f[PROFILES].list.empty());
    EXPECT_TRUE(f[CLIENTS].ip_ranges.empty());
    EXPECT_EQ(f[RATIO].real_number, 0.0);        /* the empty text is 0 */
    // No choice matches the empty text, so number is 0, and the http choice, preselected in the
    // declarations, is cleared as well.
    EXPECT_EQ(f[PROTO].number, 0);               /* nothing matched */
    EXPECT_FALSE(f[PROTO].choices[0].selected);
}

// A bad active flag on a global is handled differently from one in an Item
// (MissingElementsInAnItem). Globals read before it keep their new values, but everything after it
// in the section, Items included, is skipped.
TEST_F(XmlTest, BadGlobalActiveEndsTheSectionLoad)
{
    TestSection alpha("alpha");
    std::string good = write_config("good.xml", config_text(std::string(GLOBALS) + rule("a")));
    ASSERT_EQ(config_load(true, good), 1);
    std::string bad = write_config(
        "bad.xml", config_text(R"(<count>99</count><flag>false</flag><note active="sometimes">n</note>)" +
                               rule("b") + rule("c")));
    // Config_load still returns 1: the flaw ends only alpha's part of the load.
    EXPECT_EQ(config_load(true, bad), 1);        /* the other sections still load */
    EXPECT_EQ(alpha.fields[0].number, 99);       /* loaded before the flaw */
    EXPECT_EQ(alpha.fields[2].text, "kept text");
    ASSERT_EQ(alpha.subsections[0].items.size(), 1u);   /* Items untouched */
    EXPECT_EQ(alpha.subsections[0].items.front().fields[NAME].text, "a");
    EXPECT_EQ(alpha.n_updates, 1);               /* no update() for the broken load */
}

TEST_F(XmlTest, FailedLoadChangesNothing)
{
    TestSection alpha("alpha");
    std::string good = write_config("good.xml", config_text(std::string(GLOBALS) + rule("a")));
    ASSERT_EQ(config_load(true, good), 1);
    // The document of the good load. Each failing case below must leave this pointer in place
    // instead of installing a new document.
    TiXmlDocument *before = config_document;
    // A path naming a directory exists but cannot be loaded as a file.
    std::filesystem::create_directory(dir_ + "/adir");
    struct Case {
        const char *what;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", dir_ + "/absent.xml"},
        {"not well-formed", write_config("broken.xml", "<pelmora><alpha></pelmora>")},
        {"other root", write_config("root.xml", "<config><alpha><count>1</count></alpha></config>")},
        {"a directory", dir_ + "/adir"},
        {"empty file", write_config("empty.xml", "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(config_load(true, c.path), 0);
        // The checks run after each case in turn, so any failure that changed state would show up
        // in the cases after it.
        EXPECT_EQ(config_document, before);
        EXPECT_EQ(alpha.fields[0].number, 12);
        EXPECT_EQ(alpha.subsections[0].items.size(), 1u);
        EXPECT_EQ(alpha.n_updates, 1);
    }
    // Only the missing-file case is checked for its logged message.
    EXPECT_NE(read_file(log_path_).find("unable to load the configuration from " + dir_ +
                                        "/absent.xml"),
              std::string::npos);
}

/*----------------------------------------------- unknown elements ---*/
struct UnknownCase {
    // Labels the case in the SCOPED_TRACE output.
    const char *what;
    const char *warning; /* the whole message */
};

/* Misspelt names at known places, each on its own line of the file. */
const char MISSPELT_CONFIG[] = R"(<?xml version="1.0"?>
<pelmora>
  <alpha>
    <count>12</count><flag>true</flag><note>n</note>
    <cuont>13</cuont>
    <rule><name>first</name><hours>1,2</hours><days>mon,mon</days><limit>0</limit><size>0</size>
      <nmae>typo</nmae>
    </rule>
    <rules><name>second</name></rules>
  </alpha>
  <beta><level>4</level><entry><text>t</text>
    <txet>u</txet></entry></beta>
  <alhpa><count>99</count></alhpa>
  <!-- a comment is no element -->
</pelmora>
)";

// Configuration lines count from the declaration as 1: <cuont> is on 5, <nmae> on 7, <rules> on 9,
// <txet> on 12 and <alhpa> on 13. <rules> is reported among the global options, because a name
// that is no subsection of alpha is taken as a global.
const UnknownCase unknown_cases[] = {
    {"a global option", "configuration line 5: unknown element <cuont> in the global options of "
                        "section alpha"},
    {"a field of an Item", "configuration line 7: unknown element <nmae> in a <rule> item of "
                           "section alpha"},
    {"a subsection", "configuration line 9: unknown element <rules> in the global options of "
                     "section alpha"},
    {"a field of another section's Item", "configuration line 12: unknown element <txet> in a "
                                          "<entry> item of section beta"},
    {"a section", "configuration line 13: unknown section <alhpa>"},
};

TEST_F(XmlTest, UnknownElementsAreReportedWithTheirPlaceAndRefused)
{
    TestSection alpha("alpha"), beta("beta");
    // Any unknown element makes the whole load fail with 0, even though most of the file is valid.
    ASSERT_EQ(config_load(true, write_config("misspelt.xml", MISSPELT_CONFIG)), 0);
    std::string log = read_file(log_path_);
    for (const UnknownCase &c : unknown_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(log.find(std::string(c.warning) + "\n"), std::string::npos) << log;
    }
    /* Nothing known is reported; the summary counts them; nothing loaded. */
    size_t n_unknown = 0;
    // Moving on from at + 1 counts overlapping and adjacent matches alike. The expected six are
    // the five warnings plus the "5 unknown elements" summary.
    for (size_t at = log.find("unknown "); at != std::string::npos; at = log.find("unknown ", at + 1))
        n_unknown++;
    EXPECT_EQ(n_unknown, std::size(unknown_cases) + 1) << log;
    EXPECT_NE(log.find("not loaded: 5 unknown elements\n"), std::string::npos) << log;
    EXPECT_EQ(alpha.n_updates, 0);
    EXPECT_TRUE(alpha.subsections[0].items.empty());
    EXPECT_TRUE(beta.subsections[0].items.empty());

    /* A configuration without mistakes loads without a word. */
    std::string clean = write_config("clean.xml", config_text(std::string(GLOBALS) + FULL_RULE));
    // Only log text written after this offset is searched, so the warnings from the misspelt file
    // do not count against the clean one.
    size_t before = read_file(log_path_).size();
    ASSERT_EQ(config_load(true, clean), 1);
    EXPECT_EQ(read_file(log_path_).find("unknown ", before), std::string::npos)
        << read_file(log_path_).substr(before);
}

struct SyntaxCase {
    // Labels the case in the SCOPED_TRACE output.
    const char *what;
    std::string text;
    const char *where; /* the end of the logged reason */
};

TEST_F(XmlTest, NotWellFormedNamesTheLineOfTheFault)
{
    TestSection alpha("alpha");
    const SyntaxCase cases[] = {
        {"an element left open", "<?xml version=\"1.0\"?>\n<pelmora>\n  <alpha>\n\n</pelmora>\n",
         " at line 5, column 1\n"},
        {"an end tag that does not match", "<pelmora>\n<alpha>\n<count>1</cnt>\n</alpha></pelmora>\n",
         " at line 3, column 9\n"},
        {"an attribute given twice",
         "<pelmora>\n<alpha>\n<count a='1' a='2'>1</count>\n</alpha></pelmora>\n",
         " at line 3, column 14\n"},
    };
    // Each case gets its own file name, so no case reads another case's file.
    int n = 0;
    for (const SyntaxCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_config("syntax" + std::to_string(n++) + ".xml", c.text);
        // The log size before the load, so that only this case's messages are searched.
        size_t before = read_file(log_path_).size();
        EXPECT_EQ(config_load(true, path), 0);
        std::string log = read_file(log_path_).substr(before);
        // The parser's reason follows ": ", and its position is searched only from there on.
        size_t at = log.find("unable to load the configuration from " + path + ": ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find(c.where, at), std::string::npos) << log;
    }
}

/*-------------------------------------------------- unparsable values ---*/
struct FatalCase {
    // Labels the case in the SCOPED_TRACE output.
    const char *what;
    std::string alpha_inside;       /* begins on line 3 of the file */
    const char *line;               /* the whole "flawed XML file" message */
    const char *plain;              /* the line before it: file line, field, value, place */
};

/* fatal_cases() - values that stop the program when loaded. */
std::vector<FatalCase>
fatal_cases()
{
    const std::string globals = GLOBALS;
    return {
        {"global BOOL in mixed case",
         "<count>1</count>\n\n<flag>True</flag><note>n</note>",
         "flawed XML file, section alpha, element : flag must be true or false, "
         "but it is given value True",
         "configuration line 5: bad value \"True\" for field flag in the global options of "
         "section alpha"},
        {"INT_RANGE outside its bounds",
         globals + "\n<rule>\n<hours>5,30</hours><days>mon,mon</days><limit>0</limit><size>0</size></rule>",
         "flawed XML file, section alpha, element rule: hours must be a couple of integers "
         "between 0 and 23 inclusive, but it is given value 5,30",
         "configuration line 5: bad value \"5,30\" for field hours in a <rule> item of "
         "section alpha"},
        {"INT with junk",
         R"(<count>12a</count><flag>true</flag><note>n</note>)",
         "flawed XML file, section alpha, element : count must be an integer of at least 0, "
         "but it is given value 12a",
         "configuration line 3: bad value \"12a\" for field count in the global options of "
         "section alpha"},
        {"absent global BOOL: the line of the section", "\n<count>1</count><note>n</note>",
         "flawed XML file, section alpha, element : flag must be true or false, "
         "but it is given value ",
         "configuration line 3: bad value \"\" for field flag in the global options of "
         "section alpha"},
        {"absent FILE_SIZE in an Item: the line of the Item",
         globals + "\n\n\n<rule><hours>1,2</hours>\n<days>mon,mon</days><limit>0</limit></rule>",
         "flawed XML file, section alpha, element rule: size must be a file size "
         "(for example 120, 10K, 1M), but it is given value ",
         "configuration line 6: bad value \"\" for field size in a <rule> item of section alpha"},
        {"STRING_RANGE with an unknown value",
         globals + "<rule><hours>1,2</hours>\n<days>mon,sun</days><limit>0</limit><size>0</size></rule>",
         "flawed XML file, section alpha, element rule: days must be a couple of strings "
         "among these values : mon,tue,wed, but it is given value mon,sun",
         "configuration line 4: bad value \"mon,sun\" for field days in a <rule> item of "
         "section alpha"},
        {"IP range list with a short address",
         globals + rule("x", "<clients>1.2.3</clients>"),
         "flawed XML file, section alpha, element rule: clients must be an IP range list "
         "(see manual), but it is given value 1.2.3",
         "configuration line 3: bad value \"1.2.3\" for field clients in a <rule> item of "
         "section alpha"},
        {"port 0", globals + rule("x", "<ports>0</ports>"),
         "flawed XML file, section alpha, element rule: ports must be a port range list "
         "(see manual), but it is given value 0",
         "configuration line 3: bad value \"0\" for field ports in a <rule> item of section "
         "alpha"},
    };
}

TEST_F(XmlTest, UnparsableValueStopsTheProgram)
{
    int n = 0;
    for (const FatalCase &c : fatal_cases()) {
        SCOPED_TRACE(c.what);
        // Each case has its own configuration and log file, so a case's log holds only its own
        // messages.
        std::string name = "fatal" + std::to_string(n++);
        std::string path = write_config(name + ".xml", config_text(c.alpha_inside));
        // Built inside the loop, so each load starts from the declared defaults.
        TestSection alpha("alpha");
        // Exit_log runs the load in a re-run of this program (see the class comment) and returns
        // the log it wrote.
        std::string log = test_util::exit_log(dir_ + "/" + name + ".log", 1,
                                              [&] { config_load(true, path); });
        /* The plain line first, then the flawed-file line. */
        size_t plain = log.find(std::string(" error: advice: ") + c.plain + "\n");
        size_t flawed = log.find(std::string(" error: advice: ") + c.line + "\n");
        EXPECT_NE(plain, std::string::npos) << log;
        EXPECT_NE(flawed, std::string::npos) << log;
        EXPECT_LT(plain, flawed) << log;
        // The log must also carry the assertion raised from error_log in src/section, with any
        // line number.
        EXPECT_TRUE(std::regex_search(log, std::regex("ASSERTION: src/section:\\d+ in function error_log\n")))
            << log;
    }
}

/* What a running proxy reloads is checked first: every value that would stop
 * the program is refused with its reason, and nothing changes. */
TEST_F(XmlTest, ReloadRefusesWhatLoadWouldStopOn)
{
    TestSection alpha("alpha"), beta("beta");
    std::string good = write_config("good.xml", config_text(std::string(GLOBALS) + rule("a")));
    ASSERT_EQ(config_load(true, good), 1);
    TiXmlDocument *before = config_document;
    // A snapshot of alpha's texts. Unlike a fatal load, a refused reload must leave every field
    // unchanged, even those before the bad value.
    const std::vector<std::vector<std::string>> texts_before = texts(alpha);
    int n = 0;
    for (const FatalCase &c : fatal_cases()) {
        SCOPED_TRACE(c.what);
        std::string path = write_config("reload" + std::to_string(n++) + ".xml",
                                        config_text(c.alpha_inside));
        std::string error;
        // Reload returns 0 instead of stopping the program, and puts the reason into error.
        EXPECT_EQ(config_reload(true, path, &error), 0);
        /* The plain line of the fatal load, and what the value must be. */
        std::string line = c.line;
        // The text after the first ": " (which follows "element") is kept, up to ", but". For the
        // junk INT case this leaves "count must be an integer of at least 0". The expected error
        // is the plain line, "; " and that text.
        std::string must = line.substr(line.find(": ") + 2);
        must = must.substr(0, must.find(", but it is given value"));
        EXPECT_EQ(error, std::string(c.plain) + "; " + must);
        EXPECT_EQ(config_document, before);
        EXPECT_EQ(texts(alpha), texts_before);
        EXPECT_EQ(alpha.n_updates, 1);
    }

    /* What a load lets through is not refused: an Item field whose active
     * flag is unusable keeps its default; a global one ends the section's
     * load before its Items, bad ones included. */
    const struct {
        const char *what;
        std::string alpha_inside;
    } accepted[] = {
        {"Item field with a bad active flag",
         std::string(GLOBALS) + rule("b", "<weight active=\"maybe\">x</weight>")},
        {"global with a bad active flag before a bad Item",
         R"(<count>1</count><flag>true</flag><note active="maybe">n</note>)"
         "<rule><hours>5,30</hours></rule>"},
    };
    // The counter n goes on from the fatal cases, so these files get new names.
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.what);
        std::string path = write_config("accepted" + std::to_string(n++) + ".xml",
                                        config_text(c.alpha_inside));
        // A non-empty start value, so that the check below shows the reload clears error on
        // success.
        std::string error = "untouched";
        /* the document this reload replaces: the new one is made before the
         * old one is freed, so it cannot take its address (an earlier one,
         * already freed, it may) */
        const TiXmlDocument *replaced = config_document;
        EXPECT_EQ(config_reload(true, path, &error), 1);
        EXPECT_EQ(error, "");
        // A successful reload installs a new document.
        EXPECT_NE(config_document, replaced);
    }

    /* A file that cannot be read, or a URL without a fetcher, says why. */
    std::string error;
    // A missing file is refused with some reason. Its exact words are not checked here.
    EXPECT_EQ(config_reload(true, dir_ + "/absent.xml", &error), 0);
    EXPECT_NE(error, "");
    // Any path holding a colon needs config_fetch_hook, which SetUp cleared, so this reason is
    // fixed.
    EXPECT_EQ(config_reload(true, "http://example.invalid/c.xml", &error), 0);
    EXPECT_EQ(error, "loading from a URL is not available");
}

/*-------------------------------------------------------------- save ---*/
TEST_F(XmlTest, SaveWritesEveryField)
{
    TestSection alpha("alpha"), beta("beta");
    std::string path = write_config("in.xml", config_text(std::string(GLOBALS) + FULL_RULE));
    // Beta is not in the file, so the save must add its element from the defaults.
    ASSERT_EQ(config_load(true, path), 1);
    std::string out = dir_ + "/out.xml";
    ASSERT_TRUE(config_save(out));

    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile(out.c_str())) << saved.ErrorDesc();
    TiXmlElement *root = saved.FirstChildElement("pelmora");
    ASSERT_NE(root, nullptr);

    TiXmlElement *a = root->FirstChildElement("alpha");
    ASSERT_NE(a, nullptr);
    std::vector<std::string> order;
    // The globals come in declaration order, followed by the Items. Hidden is written although it
    // is disabled.
    for (TiXmlElement *e = a->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        order.push_back(e->ValueStr());
    EXPECT_EQ(order, (std::vector<std::string>{"count", "flag", "note", "hidden", "rule"}));
    TiXmlElement *note = a->FirstChildElement("note");
    EXPECT_STREQ(note->Attribute("active"), "false");   /* inactive, text kept */
    EXPECT_STREQ(note->GetText(), "kept text");
    // Count is not optional and gets no active attribute. Note and weight are optional and get
    // one.
    EXPECT_EQ(a->FirstChildElement("count")->Attribute("active"), nullptr);
    EXPECT_STREQ(a->FirstChildElement("hidden")->GetText(), "42");   /* disabled, saved */
    TiXmlElement *r = a->FirstChildElement("rule");
    EXPECT_STREQ(r->FirstChildElement("weight")->Attribute("active"), "true");
    EXPECT_STREQ(r->FirstChildElement("name")->GetText(), "first");
    EXPECT_STREQ(r->FirstChildElement("days")->GetText(), "MON,wed");   /* the text as loaded */

    /* A section absent from the document gets its element, with its defaults. */
    TiXmlElement *b = root->FirstChildElement("beta");
    // The absent section's defaults are written as text: level 3.
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->FirstChildElement("level")->GetText(), "3");
}

TEST_F(XmlTest, SaveThenLoadWithReplaceReproducesTexts)
{
    TestSection alpha("alpha"), beta("beta");
    // The third Item's body is spaces only, so the round trip must keep white-space-only text too.
    std::string items = std::string(FULL_RULE) + rule("second") + rule("third", "<body>  </body>");
    std::string path = write_config("in.xml", config_text(std::string(GLOBALS) + items));
    ASSERT_EQ(config_load(true, path), 1);
    auto before = texts(alpha);
    std::string out = dir_ + "/out.xml";
    ASSERT_TRUE(config_save(out));

    /* Change everything, then load the saved file back. */
    alpha.fields[0].text = "changed";
    alpha.subsections[0].items.pop_front();
    ASSERT_EQ(config_load(false, path), 1);
    ASSERT_EQ(config_load(true, out), 1);
    EXPECT_EQ(texts(alpha), before);
    // Count's number is parsed again from the saved text, not only copied as text.
    EXPECT_EQ(alpha.fields[0].number, 12);
    EXPECT_EQ(alpha.subsections[0].items.front().fields[BODY].text, "line one\n  line two  ");
}

/* Text outside the values (stray text between elements, around a comment)
 * must neither grow nor change from one save to the next: saving what was
 * saved gives the same bytes, and the words stay. */
TEST_F(XmlTest, SavingASavedConfigurationGivesTheSameBytes)
{
    // A file, its text inside alpha, the text after alpha, and words that must appear in the first
    // save.
    struct Case {
        const char *name;
        std::string alpha_inside, outside;
        std::vector<std::string> kept;
    };
    /* A section's own element is written afresh; what stands around the
     * sections is kept. (An element that names no section is refused.) */
    const std::vector<Case> cases = {
        {"between sections", GLOBALS, "\n , <beta><level>4</level></beta>\n", {"</alpha>,"}},
        {"after the last section", GLOBALS, "  left over\n  ", {"left over"}},
        {"around a comment", GLOBALS, "\n  stray one <!-- note --> stray two\n  ",
         {"stray one", "<!-- note -->", "stray two"}},
    };
    // The first save may differ from the input. The second and third saves must match it byte for
    // byte, and the kept words are looked for only in the first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made fresh for each case, so Items from the previous case do not carry over into this
        // one.
        TestSection alpha("alpha"), beta("beta");
        std::string path = write_config("in.xml", config_text(c.alpha_inside, c.outside));
        std::string once = dir_ + "/once.xml", twice = dir_ + "/twice.xml",
                    thrice = dir_ + "/thrice.xml";
        ASSERT_EQ(config_load(true, path), 1);
        ASSERT_TRUE(config_save(once));
        ASSERT_EQ(config_load(true, once), 1);
        ASSERT_TRUE(config_save(twice));
        ASSERT_EQ(config_load(true, twice), 1);
        ASSERT_TRUE(config_save(thrice));
        std::string saved = read_file(once);
        EXPECT_EQ(read_file(twice), saved);
        EXPECT_EQ(read_file(thrice), saved);
        for (const std::string &words : c.kept)
            EXPECT_NE(saved.find(words), std::string::npos) << words << " lost in\n" << saved;
    }
}

TEST_F(XmlTest, SaveWithoutAnyLoadStartsADocument)
{
    TestSection beta("beta");
    // Config_document may still hold a document from another test. It is freed and cleared to
    // reach the case where nothing has been loaded.
    delete config_document;
    config_document = nullptr;
    std::string out = dir_ + "/fresh.xml";
    ASSERT_TRUE(config_save(out));
    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile(out.c_str()));
    // With no document, the save creates the root element and an element for the only section,
    // beta.
    ASSERT_NE(saved.FirstChildElement("pelmora"), nullptr);
    EXPECT_NE(saved.FirstChildElement("pelmora")->FirstChildElement("beta"), nullptr);
}

TEST_F(XmlTest, SaveToAnUnwritablePathFails)
{
    TestSection beta("beta");
    // Both the missing directory and the path naming a directory must make the save return false.
    EXPECT_FALSE(config_save(dir_ + "/no/such/dir/out.xml"));
    EXPECT_FALSE(config_save(dir_));
    /* The document was rebuilt all the same. */
    ASSERT_NE(config_document, nullptr);
    EXPECT_NE(xml_element_select(config_document, "beta"), nullptr);
}

/*--------------------------------------------------------------- URLs ---*/
std::vector<std::string> fetched;
std::string fetch_body;

// Matches config_fetch_hook and records each URL asked for. An empty fetch_body stands for a
// failed fetch (-1). Otherwise the body is handed back with 0.
int
fetch_record(const std::string &url, std::string *body)
{
    fetched.push_back(url);
    if (fetch_body.empty())
        return -1;
    *body = fetch_body;
    return 0;
}

TEST_F(XmlTest, PathWithColonIsNeverOpenedAsAFile)
{
    // A real file whose name holds a colon is still treated as a URL and never opened as a file.
    TestSection alpha("alpha");
    /* A real, valid file whose name holds a colon. */
    std::string path = write_config("cfg:1.xml", config_text(std::string(GLOBALS) + rule("file")));

    EXPECT_EQ(config_load(true, path), 0);      /* no fetcher installed */
    EXPECT_EQ(alpha.n_updates, 0);
    EXPECT_NE(read_file(log_path_).find("loading from a URL is not available"),
              std::string::npos);

    fetched.clear();
    fetch_body.clear();
    config_fetch_hook = fetch_record;
    EXPECT_EQ(config_load(true, path), 0);      /* the fetch fails */
    // The fetcher receives the whole path unchanged, and it is called once.
    EXPECT_EQ(fetched, (std::vector<std::string>{path}));
    EXPECT_EQ(alpha.n_updates, 0);

    // The body lacks </alpha>, so the fetched text is not well-formed, and the load fails with no
    // update.
    fetch_body = "<pelmora><alpha>" + std::string(GLOBALS) + "</pelmora>";
    EXPECT_EQ(config_load(true, "http://example.invalid/c.xml"), 0);   /* not well-formed */
    EXPECT_EQ(alpha.n_updates, 0);

    fetch_body = config_text(std::string(GLOBALS) + rule("fetched"));
    EXPECT_EQ(config_load(true, "http://example.invalid/c.xml"), 1);
    EXPECT_EQ(alpha.n_updates, 1);
    ASSERT_EQ(alpha.subsections[0].items.size(), 1u);
    EXPECT_EQ(alpha.subsections[0].items.front().fields[NAME].text, "fetched");

    /* "name:" cut at ":" is one piece: a file. */
    std::string trailing = write_config("cfg:", config_text(std::string(GLOBALS) + rule("file")));
    fetched.clear();
    // The name ends in a colon, so cutting at ":" gives one piece. It is opened as a file, and the
    // fetcher is never called.
    EXPECT_EQ(config_load(true, trailing), 1);
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(alpha.subsections[0].items.front().fields[NAME].text, "file");
}

} // namespace
