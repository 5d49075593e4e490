/*
 * config_editor_test.cpp - the configuration editor: every field type through
 * the form and back (as a browser submits the form the editor wrote), the
 * error lines of values that do not convert, add, edit, delete, clone and
 * moves at the ends of a list, the search, masked passwords, escaping, and
 * the pages: nothing changes without the form token, "/save" writes the
 * file, "/load" of a bad value reports it and leaves everything as it was.
 */
#include "config_editor.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "interface_session.h"
#include "mem.h"
#include "regexp.h"
#include "section.h"
#include "sectionfile.h"
#include "test_util.h"
#include "xml.h"

namespace
{

/* "alpha" has globals of several kinds (one optional, one disabled, one
 * password) and the subsection "rule" whose template has a field of every
 * type and a password; its subsection "off" is disabled. "beta" is a
 * disabled section. */
const char SECTION_FILE[] = R"(<?xml version="1.0"?>
<section>
  <alpha>
    <comment>Alpha &lt;options&gt;</comment>
    <desc>test section with a "quoted" &amp; 'odd' description</desc>
    <select>
      <protocols>
        <http><comment>HTTP</comment><value>true</value><desc>plain web</desc></http>
        <ftp/>
        <connect/>
      </protocols>
      <days><mon/><tue/><wed/></days>
    </select>
    <global>
      <count n="0"><comment>Count</comment><value>7</value><type>INT</type><desc>how many</desc></count>
      <flag n="1"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
      <note n="2"><comment>Note</comment><value>none</value><type>STRING</type><optional>true</optional><desc/></note>
      <hidden n="3"><comment>Hidden</comment><value>42</value><type>INT</type><enabled>false</enabled><desc/></hidden>
      <password n="4"><comment>Password</comment><value/><type>STRING</type><desc/></password>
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
        <enabled n="14"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <bind_password n="15"><comment>Bind password</comment><value/><type>STRING</type><desc/></bind_password>
      </rule_fields>
    </template>
    <subsection>
      <rule><comment>Rules</comment><template>rule_fields</template><desc>the rules</desc></rule>
      <off><comment>Off</comment><template>rule_fields</template><desc>d</desc><enabled>false</enabled></off>
    </subsection>
  </alpha>
  <beta>
    <comment>Beta</comment>
    <desc>disabled</desc>
    <enabled>false</enabled>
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

/* Positions in the template of "rule". */
enum {
    // Form names are "F" followed by these numbers, so NAME is "F0", HOURS is "F3" and its second
    // control "F3_2", and SECRET is "F15".
    NAME,
    PROFILES,
    WEIGHT,
    HOURS,
    PROTO,
    METHODS,
    DAYS,
    CLIENTS,
    PORTS,
    LIMIT,
    SIZE,
    RATIO,
    MAX,
    BODY,
    ENABLED,
    SECRET
};

/* Positions of the globals of "alpha". */
enum { G_COUNT, G_FLAG, G_NOTE, G_HIDDEN, G_PASSWORD };

// A vector rather than a map, so that the pairs keep the order in which a form would send them.
typedef std::vector<std::pair<std::string, std::string>> Params;

CGIMap
form_of(const Params &params)
{
    // Each pair is set in order into a fresh CGIMap; this is how every test builds the request a
    // page or interface_action() receives.
    CGIMap form;
    for (const auto &param : params)
        form.set(param.first, param.second);
    return form;
}

std::string
text_of(const Filebuf &fb)
{
    // The size check makes an empty Filebuf give "" without data being read.
    return fb.size > 0 ? std::string(fb.data, fb.size) : std::string();
}

std::string
unescape(std::string text)
{
    // "&amp;" comes last, so "&amp;lt;" becomes "&lt;" and not "<": each entity is undone only
    // once.
    static const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &entity : entities) {
        size_t at = 0;
        while ((at = text.find(entity.first, at)) != std::string::npos) {
            text.replace(at, strlen(entity.first), entity.second);
            // The search carries on after the replacement text, so a replacement is never scanned
            // again by the same entity.
            at += strlen(entity.second);
        }
    }
    return text;
}

std::string
attribute(const std::string &tag, const std::string &name)
{
    std::smatch m;
    // Matches name="..." with a word boundary before the name and unescapes the quoted text. An
    // attribute that is absent gives "", the same as an empty one, which is why has_attribute()
    // exists.
    if (std::regex_search(tag, m, std::regex("\\b" + name + "=\"([^\"]*)\"")))
        return unescape(m[1]);
    return "";
}

bool
has_attribute(const std::string &tag, const std::string &name)
{
    // Needs whitespace before the name and whitespace, '>' or '=' after it, so both a bare
    // "checked" and checked="checked" count.
    return std::regex_search(tag, std::regex("\\s" + name + "(\\s|>|=)"));
}

/* controls() - what a browser would submit from the input controls in
 * <html>, left unchanged: text, hidden and password inputs, checked radio
 * buttons and checkboxes, the selected option of each drop-down (the first
 * when none is), and text areas. */
std::vector<std::pair<std::string, std::string>>
controls(const std::string &html)
{
    std::vector<std::pair<std::string, std::string>> sent;
    // Only the tags that decide what a browser sends are matched; "/select" marks the point where
    // the chosen option is emitted.
    std::regex tag_re("<(input|select|/select|option|textarea)\\b[^>]*>");
    std::string select_name, select_value, first_option;
    // State for the drop-down being read; it is reset at each "<select" tag.
    bool in_select = false, has_selected = false;
    for (std::sregex_iterator it(html.begin(), html.end(), tag_re), end; it != end; ++it) {
        const std::string tag = (*it)[0];
        const std::string kind = (*it)[1];
        if (kind == "input") {
            std::string type = attribute(tag, "type");
            bool is_choice = type == "radio" || type == "checkbox";
            // Submit buttons send nothing here, and radio buttons or checkboxes that are not
            // checked are left out entirely.
            if (type == "submit" || (is_choice && !has_attribute(tag, "checked")))
                continue;
            std::string value = attribute(tag, "value");
            // A checked box with no value attribute sends "on", as a browser does. The
            // STRING_SELECT_MANY checks ("F5_ftp" = "on") depend on this.
            if (is_choice && !has_attribute(tag, "value"))
                value = "on";
            sent.emplace_back(attribute(tag, "name"), value);
        } else if (kind == "select") {
            in_select = true;
            has_selected = false;
            select_name = attribute(tag, "name");
            first_option.clear();
            select_value.clear();
        } else if (kind == "option" && in_select) {
            // The first option is remembered so that a drop-down with none marked selected still
            // sends a value.
            if (first_option.empty())
                first_option = attribute(tag, "value");
            // Only the first option marked selected is used; any later one is ignored.
            if (has_attribute(tag, "selected") && !has_selected) {
                select_value = attribute(tag, "value");
                has_selected = true;
            }
        } else if (kind == "/select") {
            // The select's name and value are emitted at its closing tag, so a select with no
            // options sends its name with "".
            sent.emplace_back(select_name, has_selected ? select_value : first_option);
            in_select = false;
        } else if (kind == "textarea") {
            // The text runs from the end of the opening tag to "</textarea>" and is unescaped as a
            // browser would unescape it. When there is no closing tag, stop is npos and substr
            // takes the rest of the page.
            size_t start = (size_t)(it->position(0) + it->length(0));
            size_t stop = html.find("</textarea>", start);
            sent.emplace_back(attribute(tag, "name"), unescape(html.substr(start, stop - start)));
        }
    }
    return sent;
}

/* The ids of the Items a page shows, from their Edit links, in page order. */
std::vector<int>
shown_ids(const std::string &page)
{
    std::vector<int> ids;
    // Matches the escaped "&amp;" that the page writes inside the href, followed by the link text
    // "Edit", so each shown Item contributes exactly one id.
    std::regex edit_re("dialog=show&amp;id=(\\d+)\">Edit<");
    for (std::sregex_iterator it(page.begin(), page.end(), edit_re), end; it != end; ++it)
        ids.push_back(std::stoi((*it)[1]));
    return ids;
}

/* session_conn() - a request for the interface from a browser session, so
 * that it has an anti-forgery token. */
CONNECTION_T *
session_conn()
{
    // A cookie from interface_tagged_new("session") makes the request look as if it came from a
    // browser session; interface_form_token() derives the form token from it.
    const std::string text = "POST http://pelmora.proxy/config HTTP/1.1\r\nHost: pelmora.proxy\r\n"
                             "Cookie: session=" +
                             interface_tagged_new("session") + "\r\n\r\n";
    CONNECTION_T *conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_NE(conn->request, nullptr);
    return conn;
}

void
session_conn_free(CONNECTION_T *conn)
{
    // The header was parsed here, so it is freed here. The pointer is nulled first so that nothing
    // in the connection still points at the freed header when the connection is released.
    http_header_free(conn->request);
    conn->request = nullptr;
    connection_free(conn);
}

/* post_form() - what a browser submits, unchanged, from the first form of
 * <page> posted to "config" ("" when there is none). */
CGIMap
post_form(const std::string &page)
{
    // Only a form opened exactly like this is found; any other form on the page is skipped.
    const std::string open = "<form action=\"config\" method=\"post\">";
    size_t start = page.find(open);
    if (start == std::string::npos)
        return CGIMap();
    // When "</form>" is missing, end is npos and the rest of the page is read as the form.
    size_t end = page.find("</form>", start);
    CGIMap form;
    for (const auto &control : controls(page.substr(start, end - start)))
        form.set(control.first, control.second);
    return form;
}

/* Every field text of <fields>. */
std::vector<std::string>
field_texts(const FieldVector &fields)
{
    std::vector<std::string> texts;
    for (const Field &field : fields)
        texts.push_back(field.text);
    return texts;
}

class ConfigEditorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test parses SECTION_FILE afresh. The TestSections are built from that parse, so it
        // must succeed before they are made.
        ASSERT_EQ(test_util::section_file_parse(SECTION_FILE), "");
        alpha_ = std::make_unique<test_util::TestSection>("alpha");
        beta_ = std::make_unique<test_util::TestSection>("beta");
        // The system log is redirected into the temporary directory so that tests can read what
        // was logged through log_text().
        ASSERT_TRUE(tmp_.make());
        saved_log_.save(tmp_.file("system.log"));
        conn_ = session_conn();
        // This is the token a valid change must carry; the forms written for conn_ embed it.
        token_ = interface_form_token(conn_);
        ASSERT_FALSE(token_.empty());
    }
    void TearDown() override
    {
        // Teardown runs in reverse: the sections are released before sectionfile_free() and the
        // log settings are restored last. The global config_document is deleted and nulled so the
        // next test starts without one.
        session_conn_free(conn_);
        alpha_.reset();
        beta_.reset();
        sectionfile_free();
        saved_log_.restore();
        delete config_document;
        config_document = nullptr;
    }

    Subsection &rules()
    {
        // "rule" is the first subsection declared in SECTION_FILE, and "off" is the second.
        return alpha_->subsections[0];
    }

    /* add_rule() - appends an Item named <name> to "rule" directly. */
    Item &add_rule(const std::string &name)
    {
        // The Item is built from its subsection, which gives it the template's fields. Only the
        // name text is set; no typed value is converted.
        rules().items.emplace_back(rules());
        Item &item = rules().items.back();
        item.fields[NAME].text = name;
        return item;
    }

    std::vector<std::string> rule_names()
    {
        std::vector<std::string> names;
        for (const Item &item : rules().items)
            names.push_back(item.fields[NAME].text);
        return names;
    }

    /* page() - the body <fn> writes for <params>. */
    std::string page(void (*fn)(Filebuf *, CGIMap &, CONNECTION_T *), const Params &params)
    {
        CGIMap form = form_of(params);
        Filebuf fb;
        // Every page is written for the fixture's session connection, so forms and links carry
        // token_.
        fn(&fb, form, conn_);
        return text_of(fb);
    }

    /* edit_form() - what the browser submits from the edit dialog of <item>
     * left unchanged, with the token. */
    Params edit_form(const Item &item)
    {
        // With an "id", the dialog is the edit form of that Item; without one, it is the add form
        // (see FormsAndLinksCarryTheToken).
        std::string dialog = page(interface_page_config, {{"section", "alpha"},
                                                          {"subsection", "rule"},
                                                          {"dialog", "show"},
                                                          {"id", std::to_string(item.id_get())}});
        size_t form_at = dialog.find("<form action=\"config\" method=\"post\">");
        EXPECT_NE(form_at, std::string::npos) << dialog;
        // When the form is missing, the failure is recorded and the whole dialog is read instead,
        // so the caller still gets a Params.
        return controls(dialog.substr(form_at == std::string::npos ? 0 : form_at));
    }

    std::string log_text()
    {
        // Reads the log file that SetUp redirected into the temporary directory.
        return test_util::read_file(tmp_.file("system.log"));
    }

    std::unique_ptr<test_util::TestSection> alpha_, beta_;
    CONNECTION_T *conn_ = nullptr;
    std::string token_;
    test_util::TempDir tmp_;

  private:
    // Holds the log settings that were active before SetUp, so TearDown can put them back.
    test_util::LogSettings saved_log_;
};

/*------------------------------------------------------------ field types ---*/

/* One value of each type: what the form sends, the text it gives and a check
 * of the typed value. */
struct TypeCase {
    // A label for SCOPED_TRACE.
    const char *what;
    // The field's position in the template of "rule" and the number in its form names.
    int position;
    Params params;
    // The field text that reading params must produce.
    const char *text;
    // Checks the converted value; a lambda that returns true is used where only the text matters.
    bool (*typed)(const Field &);
};

// The values sit at the edges of their types. 2147483647 is the largest 32-bit int, and 4000000000
// fits a UINT but not an int. "4g" is 4 × 1024³ = 4294967296 and "2K" is 2 × 1024 = 2048. The
// STRING value mixes markup and both kinds of quote to test escaping through the dialog.
const TypeCase type_cases[] = {
    {"STRING",
     NAME,
     {{"F0", "a<b> & \"c\" 'd'"}},
     "a<b> & \"c\" 'd'",
     [](const Field &) { return true; }},
    {"STRING_LIST",
     PROFILES,
     {{"F1", "staff,!guest"}},
     "staff,!guest",
     [](const Field &f) { return f.list == StringList("staff,!guest", ','); }},
    {"INT, optional and active",
     WEIGHT,
     {{"F2", "2147483647"}, {"F2_active", "on"}},
     "2147483647",
     [](const Field &f) { return f.active && f.number == 2147483647; }},
    {"INT_RANGE",
     HOURS,
     {{"F3", "8"}, {"F3_2", "17"}},
     "8,17",
     [](const Field &f) { return f.number == 8 && f.number2 == 17; }},
    {"STRING_SELECT_ONE",
     PROTO,
     {{"F4", "ftp"}},
     "ftp",
     [](const Field &f) {
         // The index of "ftp" among http, ftp, connect is 1, and only that choice is selected.
         return f.number == 1 && !f.choices[0].selected && f.choices[1].selected &&
                !f.choices[2].selected;
     }},
    {"STRING_SELECT_MANY",
     METHODS,
     {{"F5_ftp", "on"}, {"F5_connect", "on"}},
     "ftp,connect",
     [](const Field &f) {
         // 6 is 2 + 4, the bits of choices 1 (ftp) and 2 (connect). "http", declared selected by
         // default, ends up unselected because its box was not sent.
         return f.number == 6 && f.list == StringList("ftp,connect", ',') && !f.choices[0].selected;
     }},
    {"STRING_RANGE",
     DAYS,
     {{"F6", "tue"}, {"F6_2", "wed"}},
     "tue,wed",
     [](const Field &f) {
         // tue and wed are days 1 and 2. The first bound is marked in choices and the second in
         // choices2.
         return f.number == 1 && f.number2 == 2 && f.choices[1].selected && f.choices2[2].selected;
     }},
    {"IP_RANGE_LIST",
     CLIENTS,
     {{"F7", "10.0.0.0-10.255.255.255,192.168.1.1"}},
     "10.0.0.0-10.255.255.255,192.168.1.1",
     [](const Field &f) {
         return f.ip_ranges.size() == 2 && f.ip_ranges.has("10.1.2.3") &&
                f.ip_ranges.has("192.168.1.1") && !f.ip_ranges.has("192.168.1.2");
     }},
    {"PORT_RANGE_LIST",
     PORTS,
     {{"F8", "80,8000-8080"}},
     "80,8000-8080",
     [](const Field &f) {
         // 8080 is the upper end of the range, so the bound is inclusive; 81 lies between the two
         // entries.
         return f.port_ranges.size() == 2 && f.port_ranges.has(8080) && !f.port_ranges.has(81);
     }},
    {"LONG_FILE_SIZE",
     LIMIT,
     {{"F9", "4g"}},
     "4g",
     [](const Field &f) { return f.long_number == 4294967296ULL; }},
    {"FILE_SIZE",
     SIZE,
     {{"F10", "2K"}},
     "2K",
     [](const Field &f) { return f.unsigned_number == 2048; }},
    {"DOUBLE",
     RATIO,
     {{"F11", "1.25"}},
     "1.25",
     [](const Field &f) { return f.real_number == 1.25; }},
    {"UINT",
     MAX,
     {{"F12", "4000000000"}},
     "4000000000",
     [](const Field &f) { return f.unsigned_number == 4000000000U; }},
    {"MULTILINE_STRING",
     BODY,
     {{"F13", "line one\n  <b>two</b>  "}},
     "line one\n  <b>two</b>  ",
     [](const Field &) { return true; }},
    {"BOOL", ENABLED, {{"F14", "false"}}, "false", [](const Field &f) { return f.number == 0; }},
    {"password", SECRET, {{"F15", "s3cr<t&"}}, "s3cr<t&", [](const Field &) { return true; }},
};

/* Each type: the form sets text and typed value; the dialog written for the
 * field, submitted unchanged, gives the same text again; and the text loads
 * (what a restart from a saved file does) to the same typed value. */
TEST_F(ConfigEditorTest, EveryFieldTypeThroughTheFormAndBack)
{
    for (const TypeCase &c : type_cases) {
        SCOPED_TRACE(c.what);
        // A copy of the template field, so the template itself is never changed by the test.
        Field field = rules().fields[(size_t)c.position];
        ASSERT_NO_THROW(field.read(form_of(c.params), c.position));
        EXPECT_EQ(field.text, c.text);
        EXPECT_TRUE(c.typed(field));

        Filebuf dialog;
        // The final argument is false here, as in every call in this document; the password case
        // then sends back CONFIG_EDITOR_SECRET_MASK instead of its value.
        field.dialog_display(&dialog, c.position, false);
        CGIMap sent = form_of(controls(text_of(dialog)));
        /* A password goes back as the mask, which keeps the field's value;
         * everything else is read into a field that still has its default. */
        Field again = field.is_secret() ? field : rules().fields[(size_t)c.position];
        ASSERT_NO_THROW(again.read(sent, c.position)) << text_of(dialog);
        EXPECT_EQ(again.text, c.text) << text_of(dialog);
        EXPECT_TRUE(c.typed(again));

        // Only text and active are copied over, then convert() must rebuild every typed member by
        // itself, with the same result the form reading gave.
        Field loaded = rules().fields[(size_t)c.position];
        loaded.text = field.text;
        loaded.active = field.active;
        ASSERT_NO_THROW(loaded.convert());
        EXPECT_EQ(loaded.number, field.number);
        EXPECT_EQ(loaded.number2, field.number2);
        EXPECT_EQ(loaded.unsigned_number, field.unsigned_number);
        EXPECT_EQ(loaded.long_number, field.long_number);
        EXPECT_EQ(loaded.real_number, field.real_number);
        EXPECT_EQ(loaded.list, field.list);
    }
}

TEST_F(ConfigEditorTest, FormNamesFollowPositionsAndSkipDisabledFields)
{
    Filebuf dialog;
    // The globals of "alpha" are written as one dialog, numbered by their position in the section
    // file.
    alpha_->fields.dialog_display(&dialog);
    std::vector<std::string> names;
    for (const auto &control : controls(text_of(dialog)))
        names.push_back(control.first);
    /* "hidden" (position 3) is disabled: no control, and the password at
     * position 4 keeps its number. The optional note's box is unchecked. */
    EXPECT_EQ(names, (std::vector<std::string>{"F0", "F1", "F2", "F4"}));
    EXPECT_NE(text_of(dialog).find("name=\"F2_active\""), std::string::npos);
    /* Rows alternate, starting with the even class. */
    std::regex row_re("<tr class=\"(entryfield\\w+)\"");
    std::vector<std::string> classes;
    std::string html = text_of(dialog);
    for (std::sregex_iterator it(html.begin(), html.end(), row_re), end; it != end; ++it)
        classes.push_back((*it)[1]);
    EXPECT_EQ(classes, (std::vector<std::string>{"entryfieldeven", "entryfieldodd",
                                                 "entryfieldeven", "entryfieldodd"}));
}

/*------------------------------------------------------------- errors ---*/
struct ErrorCase {
    const char *what;
    // Form values laid over an unchanged edit form of an Item.
    Params changes;
    // The error lines expected, in the order they are returned.
    std::vector<std::string> lines;
};

// Each reason names the field by its label from the template ("Hours", "Size"). The last case sets
// F12 before F3, yet the lines come in field order, so the order of the form does not matter.
const ErrorCase error_cases[] = {
    {"INT_RANGE outside its bounds",
     {{"F3", "5"}, {"F3_2", "30"}},
     {"Hours must be a couple of integers between 0 and 23 inclusive"}},
    {"empty FILE_SIZE", {{"F10", ""}}, {"Size must be a file size (for example 120, 10K, 1M)"}},
    {"LONG_FILE_SIZE with a bad suffix",
     {{"F9", "5x"}},
     {"Limit must be a file size (for example 120, 10K, 1M)"}},
    {"INT with junk", {{"F2_active", "on"}, {"F2", "12a"}},
     {"Weight must be an integer of at least 0"}},
    {"INT below its range", {{"F2_active", "on"}, {"F2", "-9"}},
     {"Weight must be an integer of at least 0"}},
    {"negative UINT", {{"F12", "-1"}}, {"Max must be a positive integer"}},
    {"DOUBLE", {{"F11", "x"}}, {"Ratio must be a floating point number"}},
    {"BOOL neither true nor false", {{"F14", "maybe"}}, {"Enabled must be true or false"}},
    {"STRING_RANGE naming no value",
     {{"F6", "mon"}, {"F6_2", "sun"}},
     {"Days must be a couple of strings among these values : mon,tue,wed"}},
    {"short address", {{"F7", "1.2.3"}}, {"Clients must be an IP range list (see manual)"}},
    {"port 0", {{"F8", "0"}}, {"Ports must be a port range list (see manual)"}},
    {"two bad values, in field order",
     {{"F12", "x"}, {"F3", "1"}, {"F3_2", "99"}},
     {"Hours must be a couple of integers between 0 and 23 inclusive",
      "Max must be a positive integer"}},
};

/* A value that does not convert gives its line and changes nothing, not even
 * the fields that did convert; update() runs all the same. */
TEST_F(ConfigEditorTest, BadValuesGiveErrorLinesAndChangeNothing)
{
    // One Item serves every case, which only works because a failed edit must leave it exactly as
    // it was.
    Item &item = add_rule("kept");
    for (const ErrorCase &c : error_cases) {
        SCOPED_TRACE(c.what);
        // Starts from what the browser would send, so the only invalid values are the ones in
        // c.changes.
        CGIMap form = form_of(edit_form(item));
        form.set("action", "edit");
        // A valid change is added on purpose; it must not be applied either when any other value
        // fails.
        form.set("F0", "changed");
        for (const auto &change : c.changes)
            form.set(change.first, change.second);
        std::vector<std::string> before;
        for (const Field &field : item.fields)
            before.push_back(field.text);
        int n_updates = alpha_->n_updates;

        StringList errors = alpha_->interface_action(form);
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()), c.lines);
        std::vector<std::string> after;
        for (const Field &field : item.fields)
            after.push_back(field.text);
        EXPECT_EQ(after, before);
        // update() runs once per call even when the edit is refused.
        EXPECT_EQ(alpha_->n_updates, n_updates + 1);
    }
}

/*------------------------------------------------------------ changes ---*/
TEST_F(ConfigEditorTest, AddAppendsANewItemWithTheFormValues)
{
    add_rule("first");
    // Item::count before the add is a lower bound for the new Item's id.
    int before = Item::count.load();
    // Hours, days, the two file sizes and the bool need values here because their empty or default
    // form values would not convert (an empty FILE_SIZE is an error, see error_cases).
    StringList errors = alpha_->interface_action(form_of({{"section", "alpha"},
                                                          {"subsection", "rule"},
                                                          {"action", "add"},
                                                          {"F0", "second"},
                                                          {"F3", "1"},
                                                          {"F3_2", "2"},
                                                          {"F6", "mon"},
                                                          {"F6_2", "mon"},
                                                          {"F9", "0"},
                                                          {"F10", "0"},
                                                          {"F14", "true"}}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_GE(rules().items.back().id_get(), before);
    EXPECT_EQ(rules().items.back().fields[HOURS].text, "1,2");
    EXPECT_EQ(alpha_->n_updates, 1);

    /* A bad value adds nothing; a subsection that does not exist neither. */
    errors = alpha_->interface_action(
        form_of({{"subsection", "rule"}, {"action", "add"}, {"F0", "third"}, {"F10", ""}}));
    EXPECT_FALSE(errors.empty());
    // An unknown subsection gives no error line and adds nothing.
    errors = alpha_->interface_action(form_of({{"subsection", "nosuch"}, {"action", "add"}}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ConfigEditorTest, GlobalOptionsAndTheOptionalBox)
{
    // The note is made active with a known text, so the test can see the unchecked box turn it
    // off.
    alpha_->fields[G_NOTE].active = true;
    alpha_->fields[G_NOTE].text = "kept text";
    /* The box unchecked: the note turns inactive and keeps its text. */
    StringList errors = alpha_->interface_action(
        form_of({{"action", "global"}, {"F0", "12"}, {"F1", "true"}, {"F2", "dropped"}}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(alpha_->fields[G_COUNT].number, 12);
    EXPECT_EQ(alpha_->fields[G_FLAG].number, 1);
    EXPECT_FALSE(alpha_->fields[G_NOTE].active);
    EXPECT_EQ(alpha_->fields[G_NOTE].text, "kept text");
    EXPECT_EQ(alpha_->fields[G_HIDDEN].number, 42); /* disabled: never read */
    EXPECT_EQ(alpha_->n_updates, 1);

    /* Saved with active="false" and its text. */
    std::string out = tmp_.file("out.xml");
    // config_save() writes the in-memory state, so the inactive note has to keep its text all the
    // way to the file.
    ASSERT_TRUE(config_save(out));
    EXPECT_NE(test_util::read_file(out).find("<note active=\"false\">kept text</note>"),
              std::string::npos);
}

TEST_F(ConfigEditorTest, DeleteEditAndUnknownIds)
{
    Item &a = add_rule("a");
    Item &b = add_rule("b");
    // The id is kept as a number, because after the delete further below it must still name an
    // Item that is gone.
    const int a_id = a.id_get();
    struct IdCase {
        const char *what;
        const char *action;
        std::string id;
        std::vector<std::string> errors;
        int updates; /* update() calls it makes */
    };
    const IdCase cases[] = {
        {"delete of an id nobody has", "delete", "999999", {CONFIG_EDITOR_NO_ID}, 0},
        {"id that is not a number", "delete", "1x", {CONFIG_EDITOR_NO_ID}, 0},
        {"negative id", "clone", "-1", {CONFIG_EDITOR_NO_ID}, 0},
        {"unknown action with an id", "rename", std::to_string(a_id), {}, 1},
        {"shift in no direction", "shift", std::to_string(a_id), {}, 1},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.what);
        int n_updates = alpha_->n_updates;
        StringList errors = alpha_->interface_action(
            form_of({{"subsection", "rule"}, {"action", c.action}, {"id", c.id}}));
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()), c.errors);
        EXPECT_EQ(alpha_->n_updates, n_updates + c.updates);
        EXPECT_EQ(rule_names(), (std::vector<std::string>{"a", "b"}));
    }

    /* edit keeps the Item's id and place */
    CGIMap form = form_of(edit_form(b));
    form.set("action", "edit");
    form.set("F0", "b2");
    EXPECT_TRUE(alpha_->interface_action(form).empty());
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"a", "b2"}));
    EXPECT_EQ(rules().items.back().id_get(), b.id_get());

    // The form has no "subsection", yet the delete works: the Item is found by its id alone.
    EXPECT_TRUE(
        alpha_->interface_action(form_of({{"action", "delete"}, {"id", std::to_string(a_id)}}))
            .empty());
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"b2"}));
    /* The id of a deleted Item is not found again. */
    StringList errors =
        alpha_->interface_action(form_of({{"action", "delete"}, {"id", std::to_string(a_id)}}));
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
              std::vector<std::string>{CONFIG_EDITOR_NO_ID});
}

struct ShiftCase {
    const char *what;
    // Index into the list a, b, c, d, e that each case builds afresh.
    int index; /* of the Item moved, in a, b, c, d, e */
    const char *action;
    const char *direction;
    std::vector<std::string> order;
    // In these cases top and bottom give the moved Item a new id, while up and down keep its id. A
    // clone always adds one Item with a new id.
    bool has_new_id; /* the moved Item now carries an id none had before */
};

// A move past either end keeps the order and every id. Moving the first Item down is the same swap
// as moving the second Item up.
const ShiftCase shift_cases[] = {
    {"up on the first", 0, "shift", "up", {"a", "b", "c", "d", "e"}, false},
    {"down on the last", 4, "shift", "down", {"a", "b", "c", "d", "e"}, false},
    {"top on the first", 0, "shift", "top", {"a", "b", "c", "d", "e"}, false},
    {"bottom on the last", 4, "shift", "bottom", {"a", "b", "c", "d", "e"}, false},
    {"up on the second", 1, "shift", "up", {"b", "a", "c", "d", "e"}, false},
    {"down on the first", 0, "shift", "down", {"b", "a", "c", "d", "e"}, false},
    {"top on the second", 1, "shift", "top", {"b", "a", "c", "d", "e"}, true},
    {"bottom on the fourth", 3, "shift", "bottom", {"a", "b", "c", "e", "d"}, true},
    {"clone of the third", 2, "clone", "", {"a", "b", "c", "c", "d", "e"}, true},
};

TEST_F(ConfigEditorTest, ShiftAndCloneAtTheEnds)
{
    for (const ShiftCase &c : shift_cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same five Items, so no case depends on an earlier one.
        rules().items.clear();
        for (const char *name : {"a", "b", "c", "d", "e"})
            add_rule(name);
        std::vector<int> ids_before;
        for (const Item &item : rules().items)
            ids_before.push_back(item.id_get());
        const int moved = ids_before[(size_t)c.index];
        // Every new id must be above the highest id before the action; this checks that ids are
        // never reused.
        const int highest = *std::max_element(ids_before.begin(), ids_before.end());

        StringList errors = alpha_->interface_action(form_of({{"section", "alpha"},
                                                              {"subsection", "rule"},
                                                              {"action", c.action},
                                                              {"id", std::to_string(moved)},
                                                              {"direction", c.direction}}));
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(rule_names(), c.order);

        std::vector<int> ids_after;
        for (const Item &item : rules().items)
            ids_after.push_back(item.id_get());
        int new_ids = 0;
        for (int id : ids_after)
            if (std::find(ids_before.begin(), ids_before.end(), id) == ids_before.end()) {
                new_ids++;
                EXPECT_GT(id, highest);
            }
        EXPECT_EQ(new_ids, c.has_new_id ? 1 : 0);
        if (std::string(c.action) == "clone") {
            /* The copy stands directly before the Item it copies. */
            EXPECT_GT(ids_after[2], highest);
            EXPECT_EQ(ids_after[3], moved);
        }
    }
}

TEST_F(ConfigEditorTest, DisabledSectionsAndSubsectionsAcceptNoChange)
{
    // The Item is added to "off" directly, bypassing the editor, which would refuse it.
    Subsection &off = alpha_->subsections[1];
    off.items.emplace_back(off);
    const int off_id = off.items.back().id_get();
    const struct {
        const char *what;
        Section *section;
        Params params;
    } cases[] = {
        {"global options of a disabled section", beta_.get(), {{"action", "global"}, {"F0", "9"}}},
        {"add to a disabled section",
         beta_.get(),
         {{"subsection", "entry"}, {"action", "add"}, {"F0", "x"}}},
        {"add to a disabled subsection",
         alpha_.get(),
         {{"subsection", "off"}, {"action", "add"}, {"F0", "x"}}},
        {"delete from a disabled subsection",
         alpha_.get(),
         {{"subsection", "rule"}, {"action", "delete"}, {"id", std::to_string(off_id)}}},
        {"empty action", alpha_.get(), {{"action", ""}, {"F0", "9"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.section->interface_action(form_of(c.params)).empty());
    }
    // 3 is beta's "level" default and 7 is alpha's "count" default; neither was changed by the
    // refused forms.
    EXPECT_EQ(beta_->fields[0].number, 3);
    EXPECT_TRUE(beta_->subsections[0].items.empty());
    EXPECT_EQ(off.items.size(), 1u);
    EXPECT_EQ(alpha_->fields[G_COUNT].number, 7);
    // A refused change does not call update(), unlike a value that fails to convert.
    EXPECT_EQ(alpha_->n_updates, 0);
    EXPECT_EQ(beta_->n_updates, 0);
}

/*------------------------------------------------------------- search ---*/
TEST_F(ConfigEditorTest, SearchPatterns)
{
    Item &a = add_rule("alpha-rule");
    // These texts are set without convert(); the search reads the text only.
    a.fields[PROFILES].text = "staff";
    Item &b = add_rule("beta");
    b.fields[CLIENTS].text = "10.0.0.1";
    Item &c = add_rule("gamma");
    c.fields[SECRET].text = "staffpw";
    Item &empty = add_rule("");
    // With no fields left, this Item is never shown, not even when there is no search.
    empty.fields.clear(); /* an Item without fields never matches */
    const int ia = a.id_get(), ib = b.id_get(), ic = c.id_get();

    const struct {
        const char *matchname;
        const char *matchvalue;
        std::vector<int> shown;
    } cases[] = {
        {"", "", {ia, ib, ic}},      /* no search: every Item with fields */
        {"", "staff", {ia}},         /* a password is never searched */
        {"", "GAMMA", {ic}},         /* values ignore case */
        {"profiles", "staff", {ia}}, /* both on one field */
        {"name", "staff", {}},       /* ... not on two different ones */
        {"^client", "^10\\.", {ib}},
        {"Bind password", "", {ia, ib, ic}}, /* labels are searched too */
        {"(", "", {ia, ib, ic}},             /* a pattern that does not compile counts as absent */
        {"nosuchfield", "", {}},
    };
    for (const auto &search : cases) {
        SCOPED_TRACE(std::string(search.matchname) + " / " + search.matchvalue);
        std::string body = page(interface_page_config, {{"section", "alpha"},
                                                        {"matchname", search.matchname},
                                                        {"matchvalue", search.matchvalue}});
        EXPECT_EQ(shown_ids(body), search.shown);
        // A search is on when either pattern is non-empty.
        bool is_search = *search.matchname != '\0' || *search.matchvalue != '\0';
        /* The global options form shows only when not searching. */
        EXPECT_EQ(body.find("name=\"action\" value=\"global\"") != std::string::npos, !is_search);
    }
}

TEST_F(ConfigEditorTest, SearchOfTheWholeConfigurationListsSectionsWithHits)
{
    add_rule("findme");
    // beta is disabled, yet an Item is added to it directly; its text does not match, so beta must
    // not be listed.
    beta_->subsections[0].items.emplace_back(beta_->subsections[0]);
    beta_->subsections[0].items.back().fields[0].text = "other";
    alpha_->fields[G_COUNT].text = "7777";

    // With no "section", the search runs over every section and lists only those with hits.
    std::string body = page(interface_page_config, {{"matchvalue", "findme"}});
    EXPECT_NE(body.find("<b>alpha section</b>"), std::string::npos);
    EXPECT_EQ(body.find("<b>beta section</b>"), std::string::npos);
    EXPECT_EQ(shown_ids(body).size(), 1u);

    /* Global options are found too, shown read-only. */
    body = page(interface_page_config, {{"matchvalue", "^7777$"}});
    // The global count text appears as a plain cell. No input named F0 appears, so a search page
    // offers no edit of globals.
    EXPECT_NE(body.find("<td>7777</td>"), std::string::npos) << body;
    EXPECT_EQ(body.find("name=\"F0\""), std::string::npos);

    body = page(interface_page_config, {{"matchvalue", "nothing-like-this"}});
    // A search with no hit shows this line instead of any section.
    EXPECT_NE(body.find("No entry matches."), std::string::npos);
}

/*------------------------------------------------- secrets and escaping ---*/
TEST_F(ConfigEditorTest, PasswordsAreMaskedAndKeptUnlessChanged)
{
    Item &item = add_rule("with secret");
    item.fields[SECRET].text = "hunter2";
    alpha_->fields[G_PASSWORD].text = "globalpw";

    std::string view = page(interface_page_config, {{"section", "alpha"}});
    std::string dialog = page(interface_page_config, {{"section", "alpha"},
                                                      {"subsection", "rule"},
                                                      {"dialog", "show"},
                                                      {"id", std::to_string(item.id_get())}});
    // Neither the section view nor the edit dialog may contain a password; both show the mask
    // instead.
    for (const std::string &shown : {view, dialog}) {
        EXPECT_EQ(shown.find("hunter2"), std::string::npos);
        EXPECT_EQ(shown.find("globalpw"), std::string::npos);
        EXPECT_NE(shown.find(CONFIG_EDITOR_SECRET_MASK), std::string::npos);
    }
    EXPECT_NE(dialog.find("type=\"password\" name=\"F15\""), std::string::npos);

    const struct {
        const char *what;
        const char *sent; /* NULL: the form as written */
        const char *want;
    } cases[] = {
        {"left alone", nullptr, "hunter2"},
        {"changed", "newpass", "newpass"},
        {"emptied", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The value is reset for each case, because "changed" and "emptied" overwrite it.
        item.fields[SECRET].text = "hunter2";
        // The form as the dialog wrote it, so F15 carries the mask when the case sends nothing.
        CGIMap form = form_of(edit_form(item));
        form.set("action", "edit");
        if (c.sent != nullptr)
            form.set("F15", c.sent);
        EXPECT_TRUE(alpha_->interface_action(form).empty());
        EXPECT_EQ(item.fields[SECRET].text, c.want);
    }

    /* The global password too, through the section's own form. */
    size_t form_at = view.find("<form action=\"config\" method=\"post\">");
    ASSERT_NE(form_at, std::string::npos);
    CGIMap form = form_of(controls(view.substr(form_at, view.find("</form>", form_at) - form_at)));
    EXPECT_EQ(form["action"], "global");
    EXPECT_TRUE(alpha_->interface_action(form).empty());
    EXPECT_EQ(alpha_->fields[G_PASSWORD].text, "globalpw");
}

TEST_F(ConfigEditorTest, ValuesFromTheConfigurationAreEscaped)
{
    // The value holds a tag, double quotes and an ampersand, so every escape it needs shows up in
    // the output.
    const std::string hostile = "<script>alert(\"x\")</script>&";
    Item &item = add_rule(hostile);
    item.fields[BODY].text = hostile;
    item.fields[PROFILES].text = "\"><img src=x>";
    alpha_->fields[G_NOTE].active = true;
    alpha_->fields[G_NOTE].text = hostile;

    std::string view = page(interface_page_config, {{"section", "alpha"}});
    std::string dialog = page(interface_page_config, {{"section", "alpha"},
                                                      {"subsection", "rule"},
                                                      {"dialog", "show"},
                                                      {"id", std::to_string(item.id_get())}});
    // The search terms are echoed on the page, so they must be escaped too.
    std::string search =
        page(interface_page_config, {{"matchname", "<i>"}, {"matchvalue", "\"><b>"}});
    // None of the raw markup from the configuration or the search terms may appear on any of the
    // three pages.
    for (const std::string &body : {view, dialog, search}) {
        EXPECT_EQ(body.find("<script>"), std::string::npos);
        EXPECT_EQ(body.find("<img"), std::string::npos);
        EXPECT_EQ(body.find("<i>"), std::string::npos);
        EXPECT_EQ(body.find("\"><b>"), std::string::npos);
    }
    EXPECT_NE(view.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;"),
              std::string::npos);
    /* The section's label in the list and its description in a tool-tip. */
    EXPECT_NE(view.find("Alpha &lt;options&gt;"), std::string::npos);
    EXPECT_NE(view.find("test section with a &quot;quoted&quot; &amp; &#39;odd&#39; description"),
              std::string::npos);
    // The subsection's label and description appear in the call that the tool-tip script receives.
    EXPECT_NE(view.find("EnterContent('Rules','the rules')"), std::string::npos);

    /* A tool-tip text cannot leave its script string or its attribute. */
    Field field = alpha_->fields[G_COUNT];
    // The description holds both kinds of quote, a closing tag, an ampersand and a backslash.
    field.desc = "it's \"quoted\" </td> & \\";
    Filebuf fb;
    field.dialog_display(&fb, 0, false);
    std::smatch m;
    std::string html = text_of(fb);
    ASSERT_TRUE(std::regex_search(html, m, std::regex("onmouseover=\"([^\"]*)\"")));
    // Each of those characters becomes a \x hex escape inside the single-quoted script string.
    // Because no double quote is left, the value also stays within the onmouseover attribute.
    EXPECT_EQ(std::string(m[1]),
              "EnterContent('Count','it\\x27s \\x22quoted\\x22 \\x3c\\x2ftd\\x3e \\x26 \\x5c'); "
              "Activate();");
}

TEST_F(ConfigEditorTest, ItemViewShowsSetFieldsAndLinksWithTheToken)
{
    Item &item = add_rule("shown");
    // Optional fields show only when active, and add_rule() leaves weight inactive.
    item.fields[WEIGHT].text = "9"; /* optional and inactive: not shown */
    Filebuf fb;
    // The second argument turns on the shift links, and "TOK" is written into every link that
    // changes something.
    item.display(&fb, true, "TOK");
    std::string html = text_of(fb);
    EXPECT_NE(html.find("<td>shown</td>"), std::string::npos);
    EXPECT_EQ(html.find("Weight"), std::string::npos);
    EXPECT_EQ(html.find("Profiles"), std::string::npos); /* empty text */

    // Links are written with "&amp;" between parameters, so the searches use it as well.
    const std::string base = "config?section=alpha&amp;subsection=rule&amp;";
    const std::string id = std::to_string(item.id_get());
    for (const std::string &link :
         {"dialog=show&amp;id=" + id + "\"", "action=delete&amp;id=" + id + "&amp;token=TOK\"",
          "action=clone&amp;id=" + id + "&amp;token=TOK\"",
          "action=shift&amp;id=" + id + "&amp;direction=up&amp;token=TOK\"",
          "action=shift&amp;id=" + id + "&amp;direction=down&amp;token=TOK\"",
          "action=shift&amp;id=" + id + "&amp;direction=top&amp;token=TOK\"",
          "action=shift&amp;id=" + id + "&amp;direction=bottom&amp;token=TOK\""}) {
        SCOPED_TRACE(link);
        EXPECT_NE(html.find("href=\"" + base + link), std::string::npos) << html;
    }
    // Without the flag there are no move links, while edit, delete and clone stay.
    Filebuf still;
    item.display(&still, false, "TOK");
    EXPECT_EQ(text_of(still).find("direction="), std::string::npos);
}

/*------------------------------------------------------- the pages ---*/

/* Every change needs the token: without it, or with another one, the page
 * says so and nothing changes; with it the change is made. */
TEST_F(ConfigEditorTest, ChangesNeedTheFormToken)
{
    const int victim_id = add_rule("victim").id_get();
    const std::string id = std::to_string(victim_id);
    const struct {
        const char *what;
        Params params;
    } changes[] = {
        {"delete link",
         {{"section", "alpha"}, {"subsection", "rule"}, {"action", "delete"}, {"id", id}}},
        {"clone link",
         {{"section", "alpha"}, {"subsection", "rule"}, {"action", "clone"}, {"id", id}}},
        {"move link",
         {{"section", "alpha"},
          {"subsection", "rule"},
          {"action", "shift"},
          {"id", id},
          {"direction", "top"}}},
        {"add form",
         {{"section", "alpha"},
          {"subsection", "rule"},
          {"action", "add"},
          {"F0", "added"},
          {"F3", "1"},
          {"F3_2", "2"},
          {"F6", "mon"},
          {"F6_2", "mon"},
          {"F9", "0"},
          {"F10", "0"},
          {"F14", "true"}}},
        {"global form", {{"section", "alpha"}, {"action", "global"}, {"F0", "99"}, {"F1", "true"}}},
    };
    for (const auto &change : changes) {
        // Three ways to fail: an empty token, a wrong one, and none at all. "absent" is a marker
        // in this loop and is never sent.
        for (const char *token : {"", "forged", "absent"}) {
            SCOPED_TRACE(std::string(change.what) + " with token '" + token + "'");
            Params params = change.params;
            if (std::string(token) != "absent")
                params.emplace_back(INTERFACE_TOKEN_PARAM, token);
            std::string body = page(interface_page_config, params);
            // Every refused change says so on the page, and nothing in the state moves: no rule,
            // no id, no global and no update().
            EXPECT_NE(body.find(CONFIG_EDITOR_BAD_TOKEN), std::string::npos);
            EXPECT_EQ(body.find("the change is in effect now"), std::string::npos);
            EXPECT_EQ(rule_names(), std::vector<std::string>{"victim"});
            EXPECT_EQ(rules().items.front().id_get(), victim_id);
            EXPECT_EQ(alpha_->fields[G_COUNT].number, 7);
            EXPECT_EQ(alpha_->n_updates, 0);
        }
    }
    // Refusals are logged, which the test finds in the redirected system log.
    EXPECT_NE(log_text().find("configuration change without a valid form token refused"),
              std::string::npos);

    /* The same with the token. */
    Params add = changes[3].params;
    add.emplace_back(INTERFACE_TOKEN_PARAM, token_);
    std::string body = page(interface_page_config, add);
    EXPECT_EQ(body.find(CONFIG_EDITOR_BAD_TOKEN), std::string::npos);
    EXPECT_NE(body.find("the change is in effect now"), std::string::npos);
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"victim", "added"}));
    // The page after a change shows the section again, now with both Items.
    EXPECT_EQ(shown_ids(body).size(), 2u);
    EXPECT_EQ(alpha_->n_updates, 1);
}

TEST_F(ConfigEditorTest, FormsAndLinksCarryTheToken)
{
    Item &item = add_rule("x");
    std::string view = page(interface_page_config, {{"section", "alpha"}});
    std::string dialog = page(interface_page_config,
                              {{"section", "alpha"}, {"subsection", "rule"}, {"dialog", "show"}});
    std::string save = page(interface_page_save, {});
    std::string load = page(interface_page_load, {});
    // The token travels in a hidden input named "token"; SaveWritesOnlyWithTheToken sends it under
    // that name.
    const std::string hidden = "<input type=\"hidden\" name=\"token\" value=\"" + token_ + "\">";
    // The section view, the add dialog, the save page and the load page each carry the token.
    for (const std::string &body : {view, dialog, save, load})
        EXPECT_NE(body.find(hidden), std::string::npos) << body;
    EXPECT_NE(view.find("action=delete&amp;id=" + std::to_string(item.id_get()) +
                        "&amp;token=" + token_ + "\""),
              std::string::npos);

    /* The dialog of an add is a form of the template's defaults. */
    CGIMap sent = form_of(controls(dialog));
    EXPECT_EQ(sent["action"], "add");
    EXPECT_EQ(sent["subsection"], "rule");
    EXPECT_EQ(sent["F0"], "unnamed");
    EXPECT_EQ(sent["F5_http"], "on"); /* declared selected */
    // "ftp" is not declared selected, so its box is left unchecked and nothing is sent for it.
    EXPECT_FALSE(sent.has("F5_ftp"));
}

TEST_F(ConfigEditorTest, DialogOfAnUnknownSubsectionOrIdShowsNothing)
{
    add_rule("x");
    // An unknown subsection, an id that no Item has, and an id that is not a number. Each shows no
    // dialog.
    const Params cases[] = {
        {{"section", "alpha"}, {"subsection", "nosuch"}, {"dialog", "show"}},
        {{"section", "alpha"}, {"subsection", "rule"}, {"dialog", "show"}, {"id", "999999"}},
        {{"section", "alpha"}, {"subsection", "rule"}, {"dialog", "show"}, {"id", "x1"}},
    };
    for (const Params &params : cases) {
        std::string body = page(interface_page_config, params);
        EXPECT_EQ(body.find("entryeditdialog"), std::string::npos) << body;
    }
    std::string log = log_text();
    size_t n = 0;
    // Counts every "Bad Request" line in the log; all three cases above must have logged one.
    for (size_t at = log.find("interface: Bad Request"); at != std::string::npos;
         at = log.find("interface: Bad Request", at + 1))
        n++;
    EXPECT_EQ(n, 3u);
    /* A disabled subsection shows nothing, and logs nothing. */
    std::string body = page(interface_page_config,
                            {{"section", "alpha"}, {"subsection", "off"}, {"dialog", "show"}});
    EXPECT_EQ(body.find("entryeditdialog"), std::string::npos);
}

/* A link to an Item that is gone (from an older page) says so. */
TEST_F(ConfigEditorTest, LinkToAnItemThatIsGoneSaysSo)
{
    const std::string id = std::to_string(add_rule("gone").id_get());
    const struct {
        const char *action;
        bool is_error; /* else the section's view */
    } cases[] = {{"delete", false}, {"delete", true}, {"clone", true}, {"shift", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        std::string body = page(interface_page_config, {{"section", "alpha"},
                                                        {"subsection", "rule"},
                                                        {"action", c.action},
                                                        {"id", id},
                                                        {"direction", "up"},
                                                        {INTERFACE_TOKEN_PARAM, token_}});
        EXPECT_TRUE(rules().items.empty());
        // The page escapes the apostrophe of the message, so the search uses "&#39;".
        EXPECT_EQ(body.find("Entry ID doesn&#39;t exist") != std::string::npos, c.is_error);
        EXPECT_EQ(body.find("<b>alpha section</b>") != std::string::npos, !c.is_error);
    }
}

TEST_F(ConfigEditorTest, SectionListAndUnknownSection)
{
    // beta is disabled, but it is still listed and can be viewed.
    std::string body = page(interface_page_config, {{"section", "beta"}});
    EXPECT_NE(body.find("<option value=\"\">Select a section</option>"), std::string::npos);
    /* Registry order, the current one selected. */
    size_t alpha_at = body.find("<option value=\"alpha\">Alpha &lt;options&gt;</option>");
    // The option of the current section carries "selected".
    size_t beta_at = body.find("<option value=\"beta\" selected>Beta</option>");
    EXPECT_NE(alpha_at, std::string::npos);
    EXPECT_NE(beta_at, std::string::npos);
    EXPECT_LT(alpha_at, beta_at);
    EXPECT_NE(body.find("<b>beta section</b>"), std::string::npos);

    // An unknown section shows no section heading, even with a search value.
    body = page(interface_page_config, {{"section", "nosuch"}, {"matchvalue", "x"}});
    EXPECT_EQ(body.find("section</b>"), std::string::npos);
}

TEST_F(ConfigEditorTest, SaveWritesOnlyWithTheToken)
{
    add_rule("saved rule");
    std::string path = tmp_.file("saved.xml");
    // A forged token writes no file.
    std::string body = page(interface_page_save, {{"filename", path}, {"token", "forged"}});
    EXPECT_NE(body.find(CONFIG_EDITOR_BAD_TOKEN), std::string::npos);
    EXPECT_FALSE(test_util::file_exists(path));

    /* A name beside the configuration's own file is written. */
    snprintf(settings.paths.config, sizeof(settings.paths.config), "%s",
             tmp_.file("pelmora.xml").c_str());
    // The file name is in the same directory as the configuration file, so it is written and holds
    // the rule's name.
    body = page(interface_page_save, {{"filename", path}, {"token", token_}});
    EXPECT_NE(body.find("File saved"), std::string::npos);
    EXPECT_NE(test_util::read_file(path).find("<name>saved rule</name>"), std::string::npos);

    /* Another directory is refused, and one that cannot be written fails. */
    body =
        page(interface_page_save, {{"filename", tmp_.file("no/such/dir.xml")}, {"token", token_}});
    EXPECT_NE(body.find("Saved failed"), std::string::npos);
    EXPECT_NE(body.find("may be written"), std::string::npos);
    snprintf(settings.paths.config, sizeof(settings.paths.config), "%s",
             tmp_.file("no/such/pelmora.xml").c_str());
    // A bare file name is taken beside the configuration file, here in a directory that does not
    // exist, so the write fails with the system's error text.
    body = page(interface_page_save, {{"filename", "pelmora.xml"}, {"token", token_}});
    EXPECT_NE(body.find("Saved failed"), std::string::npos);
    EXPECT_NE(body.find("No such file or directory"), std::string::npos);
    settings.paths.config[0] = '\0';

    /* Without a file name: the form, holding the configuration file. */
    snprintf(settings.paths.config, sizeof(settings.paths.config), "%s", "/etc/pelmora/<x>.xml");
    body = page(interface_page_save, {});
    settings.paths.config[0] = '\0';
    EXPECT_NE(body.find("name=\"filename\" size=\"80\" value=\"/etc/pelmora/&lt;x&gt;.xml\""),
              std::string::npos);
}

/* A configuration with a value that does not convert is refused by "/load"
 * with the reason, and the proxy keeps running on what it had. */
TEST_F(ConfigEditorTest, LoadOfABadValueLeavesTheConfigurationAsItWas)
{
    add_rule("running");
    alpha_->fields[G_COUNT].text = "7";
    // A rule with convertible values for every field whose default or empty text would fail to
    // convert (compare AddAppendsANewItemWithTheFormValues).
    const std::string good_rule = "<rule><name>loaded</name><hours>1,2</hours><days>mon,mon</days>"
                                  "<limit>0</limit><size>0</size><enabled>true</enabled></rule>";
    /* The optional note is there: without it the load of "alpha" would end
     * after the globals, before any Item. */
    auto config = [](const std::string &alpha) {
        return "<?xml version=\"1.0\"?>\n<pelmora><alpha><note active=\"false\"/>" + alpha +
               "</alpha></pelmora>\n";
    };
    const struct {
        const char *what;
        std::string text;
        const char *reason;
    } bad_cases[] = {
        {"BOOL in mixed case", config("<count>1</count><flag>True</flag>" + good_rule),
         "bad value &quot;True&quot; for field flag in the global options of section alpha; "
         "flag must be true or false"},
        {"INT_RANGE out of bounds in the second Item",
         config("<count>1</count><flag>true</flag>" + good_rule +
                "<rule><hours>5,30</hours><days>mon,mon</days><limit>0</limit><size>0</size>"
                "<enabled>true</enabled></rule>"),
         "bad value &quot;5,30&quot; for field hours in a &lt;rule&gt; item of section alpha; "
         "hours must be a couple of integers between 0 and 23 inclusive"},
        {"not well-formed", "<pelmora><alpha>", nullptr},
        {"missing file", "", nullptr},
    };
    int n = 0;
    for (const auto &c : bad_cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file name; "missing file" writes nothing, so its path does not
        // exist.
        std::string path = tmp_.file("bad" + std::to_string(n++) + ".xml");
        if (!c.text.empty())
            test_util::write_file(path, c.text);
        std::string body = page(interface_page_load,
                                {{"filename", path}, {"overwrite", "yes"}, {"token", token_}});
        EXPECT_NE(body.find("Load failed"), std::string::npos) << body;
        if (c.reason != nullptr) {
            EXPECT_NE(body.find(c.reason), std::string::npos) << body;
        }
        // After any failed load, the Item, the global text and the update count are all as they
        // were.
        EXPECT_EQ(rule_names(), std::vector<std::string>{"running"});
        EXPECT_EQ(alpha_->fields[G_COUNT].text, "7");
        EXPECT_EQ(alpha_->n_updates, 0);
    }

    /* A good file replaces the rules; without the token nothing is read. */
    std::string path = tmp_.file("good.xml");
    test_util::write_file(path, config("<count>1</count><flag>true</flag>" + good_rule));
    // The good file without a token: the page refuses, and the rules stay.
    std::string body = page(interface_page_load, {{"filename", path}, {"overwrite", "yes"}});
    EXPECT_NE(body.find(CONFIG_EDITOR_BAD_TOKEN), std::string::npos);
    EXPECT_EQ(rule_names(), std::vector<std::string>{"running"});

    body = page(interface_page_load, {{"filename", path}, {"overwrite", "yes"}, {"token", token_}});
    EXPECT_NE(body.find("File loaded"), std::string::npos) << body;
    EXPECT_EQ(rule_names(), std::vector<std::string>{"loaded"});
    // The loaded globals are converted, not only stored as text: count is now the number 1.
    EXPECT_EQ(alpha_->fields[G_COUNT].number, 1);

    /* "overwrite" no appends. */
    body = page(interface_page_load, {{"filename", path}, {"overwrite", "no"}, {"token", token_}});
    EXPECT_NE(body.find("File loaded"), std::string::npos);
    EXPECT_EQ(rule_names(), (std::vector<std::string>{"loaded", "loaded"}));
}

/*------------------------------------------------- the shipped sections ---*/

/* Every section of the shipped section file, through its own forms: the
 * global options and a new Item of every subsection submitted as the editor
 * wrote them convert without an error line and change no text, and what the
 * editor made saves and loads back. */
TEST(ConfigEditorSections, EveryShippedSectionRoundTripsThroughItsForms)
{
    // This test has no fixture, so it sets up and tears down the temporary directory, log, section
    // file and connection itself.
    test_util::TempDir tmp;
    ASSERT_TRUE(tmp.make());
    test_util::LogSettings saved_log;
    saved_log.save(tmp.file("system.log"));
    // PELMORA_SOURCE_DIR is given at build time and points at the source tree, where the section
    // file used here is kept.
    std::string file = test_util::read_file(PELMORA_SOURCE_DIR "/etc/section.xml");
    ASSERT_EQ(test_util::section_file_parse(file.c_str()), "");
    std::vector<std::unique_ptr<test_util::TestSection>> sections;
    // One TestSection for each child element of <section>, in file order.
    for (TiXmlElement *decl = sectionxml->FirstChildElement("section")->FirstChildElement();
         decl != nullptr; decl = decl->NextSiblingElement())
        sections.push_back(std::make_unique<test_util::TestSection>(decl->Value()));
    // If the file gains or loses a section, this count has to change with it.
    EXPECT_EQ(sections.size(), 25u);
    CONNECTION_T *conn = session_conn();
    const std::string token = interface_form_token(conn);
    ASSERT_FALSE(token.empty());
    size_t n_lists = 0;

    auto page = [&](const Params &params) {
        CGIMap form = form_of(params);
        Filebuf fb;
        interface_page_config(&fb, form, conn);
        return text_of(fb);
    };
    for (const auto &section : sections) {
        const std::string name = section->name;
        SCOPED_TRACE(name);
        std::string view = page({{"section", name}});
        EXPECT_NE(view.find("<b>" + name + " section</b>"), std::string::npos);
        // A section with no globals has no global form to submit.
        if (!section->fields.empty()) {
            CGIMap global = post_form(view);
            EXPECT_EQ(global["action"], "global");
            // The form must carry the session token, because interface_action() is called on the
            // section directly and the token is only checked here.
            EXPECT_EQ(global[INTERFACE_TOKEN_PARAM], token);
            std::vector<std::string> before = field_texts(section->fields);
            StringList errors = section->interface_action(global);
            EXPECT_TRUE(errors.empty()) << errors.join("; ");
            // Submitting the global form unchanged must leave every field text as it was.
            EXPECT_EQ(field_texts(section->fields), before);
        }
        for (Subsection &subsection : section->subsections) {
            // Disabled subsections take no Item here, and the check after the reload expects them
            // to stay empty.
            if (!subsection.enabled)
                continue;
            n_lists++;
            SCOPED_TRACE(subsection.name);
            CGIMap add = post_form(
                page({{"section", name}, {"subsection", subsection.name}, {"dialog", "show"}}));
            EXPECT_EQ(add["action"], "add");
            StringList errors = section->interface_action(add);
            EXPECT_TRUE(errors.empty()) << errors.join("; ");
            // One add gives one Item; each subsection starts empty because the sections were just
            // built.
            ASSERT_EQ(subsection.items.size(), 1u);
            const Item &item = subsection.items.front();
            std::vector<std::string> before = field_texts(item.fields);
            // The edit dialog of the new Item submitted unchanged must convert and leave every
            // text as it was, passwords included.
            CGIMap edit = post_form(page({{"section", name},
                                          {"subsection", subsection.name},
                                          {"dialog", "show"},
                                          {"id", std::to_string(item.id_get())}}));
            EXPECT_EQ(edit["action"], "edit");
            errors = section->interface_action(edit);
            EXPECT_TRUE(errors.empty()) << errors.join("; ");
            EXPECT_EQ(field_texts(item.fields), before);
        }
    }
    std::string saved = tmp.file("saved.xml");
    ASSERT_TRUE(config_save(saved));
    std::string error;
    // Saving and reloading with true must keep exactly the one Item per enabled list.
    EXPECT_EQ(config_reload(true, saved, &error), 1) << error;
    size_t n_items = 0;
    for (const auto &section : sections)
        for (const Subsection &subsection : section->subsections) {
            EXPECT_EQ(subsection.items.size(), subsection.enabled ? 1u : 0u) << section->name;
            n_items += subsection.items.size();
        }
    // n_lists counts the enabled subsections visited above, so the reload lost no Item and gained
    // none.
    EXPECT_EQ(n_items, n_lists); /* each list kept the Item the editor added */
    EXPECT_GT(n_lists, 0u);

    // Teardown matches the fixture's: the connection first, then the sections, then the parsed
    // section file, and config_document last.
    session_conn_free(conn);
    sections.clear();
    sectionfile_free();
    delete config_document;
    config_document = nullptr;
}

} // namespace
