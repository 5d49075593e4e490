/*
 * template_test.cpp - the templates: marker substitution with HTML escaping,
 * every built-in page with its content type, title, message and variables,
 * the images decoded, configured templates read from files (profiles, paths,
 * codes, a file edited while in use), and whole responses sent over a
 * socketpair, also to a client that takes none of them.
 */
#include "template.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_host.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "test_util.h"
#include "xml.h"

namespace
{

typedef std::map<std::string, std::string> Variables;

// Path of the section definition, built from the source-directory macro; the environment loads it
// once, before any test runs.
const char SECTION_FILE[] = PELMORA_SOURCE_DIR "/etc/section.xml";

/* The section lives for the whole program, as it does in the proxy. */
test_util::TempDir test_dir;

// Global environment registered below: gtest runs SetUp once before the first test and TearDown
// once after the last. Every test relies on the global template_section it creates.
class TemplateEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // A fatal failure here returns from SetUp before the section file is loaded or
        // template_section is created.
        ASSERT_TRUE(test_dir.make());
        // The section file is loaded before the TemplateSection is constructed. TearDown deletes
        // the section before freeing the file, which keeps the reverse order.
        sectionfile_load(SECTION_FILE);
        template_section = new TemplateSection();
    }

    void TearDown() override
    {
        // Resetting the global to null keeps a stale pointer from outliving the object, in case
        // anything runs after the environment is torn down.
        delete template_section;
        template_section = nullptr;
        sectionfile_free();
        test_dir.remove();
    }
};

::testing::Environment *const template_environment =
    ::testing::AddGlobalTestEnvironment(new TemplateEnvironment);

// Returns the buffer's bytes as a string. A null buffer or an empty one gives "", so the data
// pointer of an empty buffer is never read.
std::string
fb_text(const Filebuf *fb)
{
    return fb == nullptr || fb->size == 0 ? std::string() : std::string(fb->data, fb->size);
}

// Copies text into a fresh Filebuf, lets variables_parse rewrite that buffer in place, and reads
// the result back. Embedded NUL bytes survive because sizes are passed explicitly everywhere.
std::string
parse(const std::string &text, const Variables &variables, bool is_html)
{
    Filebuf fb;
    fb.Add(text.data(), text.size());
    variables_parse(variables, &fb, is_html);
    return fb_text(&fb);
}

using test_util::count_of;

/*---------------------------------------------------- substitution ---*/
struct ParseCase {
    // Label shown through SCOPED_TRACE when the case fails.
    const char *what;
    std::string text;
    // Chooses HTML escaping of substituted values (true) or raw insertion (false).
    bool is_html;
    std::string want;
};

// MARKER's value looks like a marker, to show that values are not rescanned. The 62-byte and
// 63-byte names probe the marker length limit, and EVIL holds every character that HTML escaping
// must rewrite.
const Variables parse_variables = {
    {"URL", "http://a.test/p?x=1&y=2"},
    {"A", "1"},
    {"B", "2"},
    {"EMPTY", ""},
    {"MARKER", "@B@"},
    {"EVIL", "\"><script>alert('x')</script>"},
    {"CLIENT[user-agent]", "curl/8"},
    {std::string(62, 'N'), "long"},
    {std::string(63, 'M'), "too long"},
};

// Worked limits: an unclosed "@" removes itself and up to 64 following bytes. So "x@" plus 70 'a'
// keeps 70-64=6 'a' before "tail". A 63-byte name plus its closing "@" makes exactly those 64
// bytes, so "<@MMM…@>" shrinks to "<>". A 62-byte name closes inside the reach and is substituted.
// "@@" is a literal "@", so "@@@@" gives "@@". An unknown or empty variable yields nothing.
const ParseCase parse_cases[] = {
    {"a set variable", "go @URL@ now", false, "go http://a.test/p?x=1&y=2 now"},
    {"an unknown variable gives nothing", "[@NOPE@]", false, "[]"},
    {"a variable set to nothing gives nothing", "[@EMPTY@]", false, "[]"},
    {"@@ gives one @", "a@@b@@", false, "a@b@"},
    {"@@@@ gives two", "@@@@", false, "@@"},
    {"markers back to back", "@A@@B@", false, "12"},
    {"a value is not scanned again", "@MARKER@", false, "@B@"},
    {"header variables with brackets", "@CLIENT[user-agent]@", false, "curl/8"},
    {"a 62-byte name is a marker", "<@" + std::string(62, 'N') + "@>", false, "<long>"},
    {"a 63-byte name is out of reach: @ and 64 bytes go", "<@" + std::string(63, 'M') + "@>", false,
     "<>"},
    {"an unclosed @ near the end takes the rest", "mail me@home", false, "mail me"},
    {"an unclosed @ takes itself and 64 bytes", "x@" + std::string(70, 'a') + "tail", false,
     "x" + std::string(6, 'a') + "tail"},
    {"a lone @ at the very end", "end@", false, "end"},
    {"text without markers is unchanged", "plain <b>text</b>", true, "plain <b>text</b>"},
    {"NUL bytes pass", std::string("a\0@A@\0b", 7), false,
     std::string("a\0"
                 "1\0b",
                 5)},
    {"HTML: a value cannot add markup", "<p>@EVIL@</p>", true,
     "<p>&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
    {"HTML: & in a URL becomes an entity", "<a href=\"@URL@\">", true,
     "<a href=\"http://a.test/p?x=1&amp;y=2\">"},
    {"text: values go in as they are", "@EVIL@", false, "\"><script>alert('x')</script>"},
    {"HTML: the template's own markup is kept", "<b>@A@</b>@@", true, "<b>1</b>@"},
    {"an empty text stays empty", "", true, ""},
};

// One test runs the whole table, and SCOPED_TRACE names the failing row.
TEST(VariablesParse, SubstitutesEscapesAndDropsAsDocumented)
{
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text, parse_variables, c.is_html), c.want);
    }
}

// Only checks that a null buffer is accepted without a crash; there is no result to compare.
TEST(VariablesParse, NullBufferIsIgnored)
{
    variables_parse(parse_variables, nullptr, true);
}

// Expected rules: the match ignores case, leading spaces and any ";" parameters, and accepts
// application/xhtml+xml. A longer type that merely starts with text/html does not match. Empty and
// null types are not HTML.
TEST(Template, TypeIsHtml)
{
    const struct {
        const char *type;
        bool is_html;
    } cases[] = {
        {"text/html", true},
        {"TEXT/HTML", true},
        {"text/html; charset=utf-8", true},
        {"  text/html ;charset=x", true},
        {"application/xhtml+xml", true},
        {"text/plain", false},
        {"text/htmlx", false},
        {"application/x-ns-proxy-autoconfig", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type != nullptr ? c.type : "(null)");
        EXPECT_EQ(template_type_is_html(c.type), c.is_html);
    }
}

/*------------------------------------------------------- built-ins ---*/
/* The variables of the request the built-in pages are rendered for. */
const Variables page_variables = {
    {"URL", "http://www.example.test:8080/x?a=1&b=2"},
    {"HTTP_HOST", "www.example.test"},
    {"HTTP_PORT", "8080"},
    {"HTTP_FILE", "/x?a=1&b=2"},
    {"HTTP_PROTO", "http"},
    {"CATEGORY", "adult"},
    {"AVSCANNER", "ClamAV"},
    {"VIRUSNAME", "Eicar-Test-Signature"},
    {"DOWNLOADLIMIT", "1000"},
    {"UPLOADLIMIT", "2000"},
    {"TRANSFERRED", "10"},
    {"SIZE", "20"},
    {"INTERFACE", "192.168.1.1"},
    {"PORT", "8080"},
    {"USERNAME", "a<b"},
    {"PASSCOUNT", "3"},
};

/* Every name a built-in may use, for the escaping check. */
const char *const variable_names[] = {
    "URL",       "HTTP_HOST", "HTTP_PORT",     "HTTP_FILE",      "HTTP_PROTO",  "CATEGORY",
    "AVSCANNER", "VIRUSNAME", "DOWNLOADLIMIT", "UPLOADLIMIT",    "TRANSFERRED", "SIZE",
    "INTERFACE", "PORT",      "IMAGESCORE",    "IMAGETHRESHOLD", "VERSION",     "USERNAME",
    "FILTER",    "REASON",        "PASSCOUNT",
};

// Expected rendering of one built-in page; contains holds fragments that must each appear
// somewhere in the rendered text.
struct BuiltinCase {
    const char *name;
    // The type that get() must report through its type out-parameter.
    const char *content_type;
    const char *title;                 /* HTML pages: the title; NULL otherwise */
    std::vector<std::string> contains; /* after substitution with page_variables */
};

// page_variables' URL as it appears in an HTML page after escaping, with "&" turned into "&amp;".
// ESCAPED_FILE is the same for HTTP_FILE.
const char ESCAPED_URL[] = "http://www.example.test:8080/x?a=1&amp;b=2";
const char ESCAPED_FILE[] = "/x?a=1&amp;b=2";

// Exactly one row per built-in; EveryBuiltinIsCovered enforces the count. IMAGESCORE and
// IMAGETHRESHOLD are absent from page_variables, so imgfilter shows two empty gaps ("scored
// with"). The password page shows USERNAME "a<b" escaped to "a&lt;b". Text and image entries have
// a null title because they carry no HTML frame.
const BuiltinCase builtin_cases[] = {
    {"htmlheader",
     "text/plain",
     nullptr,
     {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
      std::string("<base href=\"http://") + INTERFACE_HOST + "/\">"}},
    {"unknown", "text/html", "Error", {"<h1>Error</h1>"}},
    {"badrequest", "text/html", "Bad Request", {"<h1>Bad Request</h1>"}},
    {"badresponse", "text/html", "Bad Response", {"<h1>Bad Response</h1>"}},
    {"nodns", "text/html", "DNS Lookup failed", {"DNS Lookup for www.example.test failed"}},
    {"nofile", "text/html", "File not found", {std::string(ESCAPED_FILE) + " not found"}},
    {"nocache", "text/html", "Cache file not found", {std::string(ESCAPED_URL) + " not found"}},
    {"noconnect", "text/html", "Connection failed", {"Connection to www.example.test:8080 failed"}},
    {"blocked", "text/html", "Page Blocked", {std::string(ESCAPED_URL) + " is blocked"}},
    {"blacklisted",
     "text/html",
     "Page blacklisted",
     {std::string(ESCAPED_URL) + " is in the blacklisted adult category"}},
    {"virus",
     "text/html",
     "Virus",
     {"ClamAV detected:", "<p class=\"virusname\">Eicar-Test-Signature</p>", "<p>in</p>",
      std::string(">") + ESCAPED_URL + "</p>"}},
    {"badprotocol", "text/html", "Protocol not implemented", {"<h1>Protocol not implemented</h1>"}},
    {"noaccess", "text/html", "Access denied", {"<h1>Access denied</h1>"}},
    {"badauth",
     "text/html",
     "Authentication Required for http://www.example.test:8080/x?a=1&amp;b=2",
     {"Site www.example.test:8080 requires Authentication",
      "Please Enter Your Valid Credentials for www.example.test:8080",
      "type=\"hidden\" name=\"proto\" value=\"http\"",
      "type=\"hidden\" name=\"host\" value=\"www.example.test\"",
      "type=\"hidden\" name=\"port\" value=\"8080\"",
      std::string("type=\"hidden\" name=\"file\" value=\"") + ESCAPED_FILE + "\"", "type=\"text\"",
      "type=\"password\"", "value=\"Connect to http://www.example.test:8080\"",
      "The Username and Password will not be Stored on the Pelmora servers",
      "encodeURIComponent(form.password.value) + \"@\" +"}},
    {"downloadlimit",
     "text/html",
     "Download transfer limit exceeded",
     {"You have exceeded your download limit of 1000 bytes"}},
    {"uploadlimit",
     "text/html",
     "Upload transfer limit exceeded",
     {"You have exceeded your upload limit of 2000 bytes"}},
    {"maxrequests", "text/html", "Request limit exceeded", {"<h1>Request limit exceeded</h1>"}},
    {"imgfilter",
     "text/html",
     "Possible pornographic image",
     {"Possible porn detected, scored  with a threshold of </h1>"}},
    {"password",
     "text/html",
     "Password cache",
     {"3 records for user a&lt;b flushed from cache"}},
    {"downloading",
     "text/html",
     "Download in progress",
     {std::string("<meta http-equiv=\"refresh\" content=\"1; URL='") + ESCAPED_URL + "'\">",
      "Transferred 10 of 20 bytes"}},
    {"proxy.pac",
     "application/x-ns-proxy-autoconfig",
     nullptr,
     {"function FindProxyForURL(url, host)", "return \"PROXY 192.168.1.1:8080;DIRECT\";"}},
    {"interfacehead",
     "text/plain",
     nullptr,
     {"<table class=\"header\">", "<img src=\"/template/logo\"",
      std::string("Pelmora <span class=\"version\">") + PELMORA_VERSION}},
    {"tinygif", "image/gif", nullptr, {"GIF89a"}},
    {"logo1", "image/gif", nullptr, {"GIF89a"}},
    {"logo", "image/gif", nullptr, {"GIF89a"}},
    {"checkeredgif", "image/gif", nullptr, {"GIF89a"}},
    {"tinyswf", "application/x-shockwave", nullptr, {"FWS"}},
    {"empty", "text/plain", nullptr, {}},
    {"uparrow", "image/gif", nullptr, {"GIF89a"}},
    {"downarrow", "image/gif", nullptr, {"GIF89a"}},
    {"interface.css",
     "text/plain",
     nullptr,
     {"<style type=\"text/css\">",
      ".header",
      ".centerdialog",
      ".dialog",
      ".dialoghead",
      ".dialogfoot",
      ".bigdialog",
      ".smalldialog",
      ".list",
      ".listhead",
      ".listhead1",
      ".listodd",
      ".listeven",
      ".entrydialog",
      ".entrydialoghead",
      ".entrydialogfoot",
      ".entryeditdialog",
      ".entryeditdialoghead",
      ".entryeditdialogfoot",
      ".entryfieldodd",
      ".entryfieldeven",
      ".sectiondesc",
      ".subsectionheader",
      ".checklist",
      ".tooltiptitle",
      ".tooltipcontent",
      "#ToolTip",
      ".diffadded",
      ".diffremoved",
      ".diffline",
      "</style>"}},
    {"tooltip",
     "text/plain",
     nullptr,
     {"function EnterContent(title, text)", "function Activate()", "function deActivate()",
      "function overhere("}},
};

/* A connection whose template variables are <variables>. */
std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)>
conn_with(const Variables &variables)
{
    // connection_free is the deleter, so the connection is released even when an ASSERT leaves the
    // test early.
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn(connection_new(), connection_free);
    // The connection gets its own copy of the map; later edits to the argument do not reach it.
    conn->variables = variables;
    return conn;
}

// Three checks together: every built-in has a row, no two built-in names are equal ignoring case
// (lookup ignores case), and the counts match. Because names differ and rows are matched by exact
// name, each built-in takes a different row, so equal counts leave no row without its built-in.
TEST(Template, EveryBuiltinIsCovered)
{
    std::vector<std::string> names;
    for (const TemplateBuiltin &entry : template_builtins()) {
        bool is_covered = false;
        for (const BuiltinCase &c : builtin_cases)
            is_covered = is_covered || entry.name == c.name;
        EXPECT_TRUE(is_covered) << entry.name;
        for (const std::string &seen : names)
            EXPECT_NE(strcasecmp(seen.c_str(), entry.name.c_str()), 0) << entry.name;
        names.push_back(entry.name);
    }
    // Fails when a row names a page that template_builtins() does not list.
    EXPECT_EQ(names.size(), sizeof builtin_cases / sizeof *builtin_cases);
}

TEST(Template, BuiltinsRenderWithTheirTypeTitleAndMessage)
{
    // Every page is rendered with the same request variables, so the escaped forms in
    // builtin_cases apply to all of them.
    auto conn = conn_with(page_variables);
    const TemplateBuiltin *header = template_builtin_find("htmlheader");
    const TemplateBuiltin *css = template_builtin_find("interface.css");
    ASSERT_NE(header, nullptr);
    ASSERT_NE(css, nullptr);
    for (const BuiltinCase &c : builtin_cases) {
        SCOPED_TRACE(c.name);
        // Sentinel values: code must stay -7 for built-ins, and type must be overwritten away from
        // "unset".
        int code = -7;
        std::string type = "unset";
        // The caller owns the returned buffer; unique_ptr deletes it at the end of each iteration.
        std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), c.name, &code, &type));
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(code, -7); /* a built-in reports no status code */
        EXPECT_EQ(type, c.content_type);
        std::string text = fb_text(fb.get());
        for (const std::string &want : c.contains)
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
        // Pages with a title are full HTML documents. They start byte for byte with the htmlheader
        // content, embed the stylesheet verbatim, and end with "</html>" and a newline.
        if (c.title != nullptr) {
            /* The frame: header, stylesheet, title, banner, a centred box. */
            EXPECT_EQ(text.compare(0, header->content.size(), header->content), 0);
            EXPECT_NE(text.find(css->content), std::string::npos);
            EXPECT_NE(text.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
            EXPECT_NE(text.find("<img src=\"/template/logo\""), std::string::npos);
            EXPECT_NE(text.find("<div class=\"centerdialog\">"), std::string::npos);
            // Compares the last 8 bytes, which is exactly the length of the closing tag plus its
            // newline.
            EXPECT_EQ(text.compare(text.size() - 8, 8, "</html>\n"), 0);
        }
        const TemplateBuiltin *entry = template_builtin_find(c.name);
        ASSERT_NE(entry, nullptr);
        // Unsubstituted entries without a frame (images, the empty page and the like) must come
        // back exactly as stored.
        if (!entry->parse && c.title == nullptr) {
            EXPECT_EQ(text, entry->content); /* as stored, byte for byte */
        }
    }
}

// Expected lookup rules: case is ignored, but surrounding spaces are not trimmed. An empty or null
// name finds nothing.
TEST(Template, BuiltinLookupIgnoresCase)
{
    const struct {
        const char *asked;
        const char *found; /* NULL: none */
    } cases[] = {
        {"BLOCKED", "blocked"}, {"Proxy.PAC", "proxy.pac"}, {"blocked ", nullptr},
        {"", nullptr},          {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked != nullptr ? c.asked : "(null)");
        const TemplateBuiltin *entry = template_builtin_find(c.asked);
        if (c.found == nullptr) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->name, c.found);
        }
    }
}

// Every variable a built-in may use is set to a value containing all five characters HTML escaping
// rewrites. Traced: "<" becomes "&lt;", '"' becomes "&quot;", ">" becomes "&gt;", "&" becomes
// "&amp;" and "'" becomes "&#39;", giving the escaped string below.
TEST(Template, BuiltinPagesEscapeEveryValue)
{
    const std::string evil = "<i a=\"1\">&'";
    const std::string escaped = "&lt;i a=&quot;1&quot;&gt;&amp;&#39;";
    Variables variables;
    for (const char *name : variable_names)
        variables[name] = evil;
    auto conn = conn_with(variables);
    for (const TemplateBuiltin &entry : template_builtins()) {
        // Entries stored without substitution cannot contain variable values and are skipped.
        if (!entry.parse)
            continue;
        SCOPED_TRACE(entry.name);
        // Passing nullptr for the code shows that get() accepts a missing code out-parameter.
        std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), entry.name.c_str(), nullptr));
        ASSERT_NE(fb, nullptr);
        std::string text = fb_text(fb.get());
        // Any "@" in the stored content, including a literal "@@", counts as using variables. HTML
        // pages without one are only checked for the absence of the raw value.
        bool uses_variables = entry.content.find('@') != std::string::npos;
        if (entry.is_html) {
            EXPECT_EQ(text.find(evil), std::string::npos) << text;
            if (uses_variables) {
                EXPECT_NE(text.find(escaped), std::string::npos) << text;
            }
        } else {
            // Non-HTML parsed entries, such as the PAC script, must carry the value unescaped.
            EXPECT_NE(text.find(evil), std::string::npos) << text; /* scripts: as is */
        }
    }
}

TEST(Template, BuiltinsHoldNoStrayMarkers)
{
    /* Whole pages are substituted, stylesheet included: with nothing set,
     * only the "@@" of the credentials script may leave an "@". */
    auto conn = conn_with({});
    for (const TemplateBuiltin &entry : template_builtins()) {
        if (!entry.parse)
            continue;
        SCOPED_TRACE(entry.name);
        std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), entry.name.c_str(), nullptr));
        ASSERT_NE(fb, nullptr);
        std::string text = fb_text(fb.get());
        // badauth is allowed exactly one "@": the "@@" in its credentials script collapses to a
        // single character. Any other surviving "@" would be an unmatched marker.
        EXPECT_EQ(count_of(text, "@"), entry.name == "badauth" ? 1u : 0u) << text;
    }
    /* The stylesheet and the script are inserted into substituted pages. */
    EXPECT_EQ(template_builtin_find("interface.css")->content.find('@'), std::string::npos);
    // The tooltip script is spliced into substituted pages like the stylesheet, so it too must
    // hold no "@".
    EXPECT_EQ(template_builtin_find("tooltip")->content.find('@'), std::string::npos);
}

/*---------------------------------------------------------- images ---*/
/* GifInfo - what gif_decode() found in a GIF: its size, the pixels its one
 * image decoded to and the transparent index (-1 for none); <error> says what
 * was wrong, "" for a sound file. */
struct GifInfo {
    int width = 0, height = 0;
    // Total number of pixels the LZW stream expanded to; the caller compares it with width times
    // height.
    size_t pixels = 0;
    // Size of the global colour table; it stays 0 when the screen descriptor declares none.
    int colours = 0;
    // Highest palette index in any decoded pixel; it stays -1 until a pixel is decoded.
    int max_index = -1;
    // Taken from a graphic control extension that has its transparency flag set.
    int transparent = -1;
    std::string error;
};

/* gif_decode() - walks a GIF89a block by block and LZW-decodes its image. */
GifInfo
gif_decode(const std::string &data)
{
    // Fills info while walking the blocks, so a failure still reports the fields decoded before
    // it.
    GifInfo info;
    // Sets the error and returns a copy of info as it stands, so every failure path is a single
    // return.
    auto fail = [&info](const char *why) {
        info.error = why;
        return info;
    };
    auto u8 = [&data](size_t at) { return static_cast<unsigned char>(data[at]); };
    // GIF stores 16-bit fields little-endian: the low byte comes first.
    auto u16 = [&u8](size_t at) { return u8(at) | (u8(at + 1) << 8); };
    // 13 bytes is the 6-byte signature plus the 7-byte logical screen descriptor.
    if (data.size() < 13 || data.compare(0, 6, "GIF89a") != 0)
        return fail("no GIF89a header");
    info.width = u16(6);
    info.height = u16(8);
    size_t at = 13;
    // Byte 10 is the packed screen field. Bit 7 flags a global colour table, and its low 3 bits n
    // give 2 << n entries, e.g. n=7 gives 256 colours. Each entry is 3 bytes, which are skipped.
    if (u8(10) & 0x80) {
        info.colours = 2 << (u8(10) & 7);
        at += 3 * info.colours;
    }
    bool has_image = false;
    while (at < data.size()) {
        unsigned char kind = u8(at);
        // The trailer byte must be the last byte of the data; anything after it is an error.
        if (kind == 0x3b)
            return at + 1 == data.size() ? info : fail("bytes after the trailer");
        if (kind == 0x21) {
            // A graphic control extension has its packed flags at +3, whose bit 0 marks
            // transparency, and the transparent index at +6.
            if (at + 1 < data.size() && u8(at + 1) == 0xf9 && at + 6 < data.size() &&
                (u8(at + 3) & 1))
                info.transparent = u8(at + 6);
            // Skips the introducer and label, then hops over sub-blocks, each prefixed by its
            // length, up to the zero-length terminator, which at++ then passes.
            at += 2;
            while (at < data.size() && u8(at) != 0)
                at += 1 + u8(at);
            at++;
            continue;
        }
        // Only a single image descriptor is accepted. It needs 11 bytes: the 10-byte descriptor
        // plus the LZW minimum code size.
        if (kind != 0x2c || has_image || at + 11 > data.size())
            return fail("unexpected block");
        has_image = true;
        // The image must be exactly the screen size; its left and top offsets at +1..+4 are not
        // checked.
        if (u16(at + 5) != info.width || u16(at + 7) != info.height)
            return fail("image size differs from the screen");
        // After the 10-byte descriptor, at-1 is its packed byte, whose bit 7 announces a local
        // colour table. That case is refused.
        at += 10;
        if (u8(at - 1) & 0x80)
            return fail("local colour table");
        int min_size = u8(at++);
        std::string stream;
        // Concatenates the data sub-blocks into one bit stream, dropping their length bytes.
        while (at < data.size() && u8(at) != 0) {
            stream.append(data, at + 1, u8(at));
            at += 1 + u8(at);
        }
        at++;
        /* LZW, codes packed LSB first. */
        int clear = 1 << min_size, eoi = clear + 1;
        int size = min_size + 1, next = eoi + 1;
        std::vector<std::string> table;
        // The table holds one-byte literals below clear; the clear and end slots stay empty so
        // they can never be emitted as pixels.
        auto reset = [&]() {
            table.assign(clear + 2, "");
            for (int i = 0; i < clear; i++)
                table[i] = std::string(1, static_cast<char>(i));
            size = min_size + 1;
            next = eoi + 1;
        };
        reset();
        std::string prev;
        bool has_prev = false, ended = false;
        size_t bit = 0;
        // Stops when fewer bits remain than one full code needs, so a truncated stream ends in "no
        // end code".
        while (!ended && bit + size <= stream.size() * 8) {
            int code = 0;
            for (int i = 0; i < size; i++, bit++)
                code |= ((static_cast<unsigned char>(stream[bit / 8]) >> (bit % 8)) & 1) << i;
            if (code == clear) {
                reset();
                has_prev = false;
                continue;
            }
            if (code == eoi) {
                ended = true;
                break;
            }
            std::string entry;
            // Known codes decode from the table; the clear and end slots are excluded.
            if (code < static_cast<int>(table.size()) && (code < clear || code > eoi))
                entry = table[code];
            else if (code == next && has_prev)
                entry = prev + prev[0];
            else
                return fail("bad code");
            for (char p : entry)
                info.max_index =
                    std::max(info.max_index, static_cast<int>(static_cast<unsigned char>(p)));
            info.pixels += entry.size();
            // Each code after the first adds previous + first byte of the current string. The
            // table is capped at 4096 entries, and the width grows when next reaches 1 << size,
            // e.g. from 3 to 4 bits at 8, up to 12 bits.
            if (has_prev && next < 4096) {
                table.push_back(prev + entry[0]);
                next++;
                if (next == (1 << size) && size < 12)
                    size++;
            }
            prev = entry;
            has_prev = true;
        }
        // An image stream must close with the end code; the loop then goes on to find the trailer.
        if (!ended)
            return fail("no end code");
    }
    // Reached only when the data runs out before a trailer byte.
    return fail("no trailer");
}

TEST(Template, ImagesDecode)
{
    const struct {
        const char *name;
        // A zero leaves that dimension unchecked; logo1 fixes only its height.
        int width, height; /* 0: any */
        bool is_transparent;
    } cases[] = {
        {"tinygif", 1, 1, true},   {"checkeredgif", 8, 8, false}, {"uparrow", 0, 0, true},
        {"downarrow", 0, 0, true}, {"logo", 40, 40, true},        {"logo1", 0, 48, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TemplateBuiltin *entry = template_builtin_find(c.name);
        ASSERT_NE(entry, nullptr);
        // Images must be stored unsubstituted, or an "@" byte in the binary data could be
        // rewritten.
        EXPECT_FALSE(entry->parse);
        GifInfo info = gif_decode(entry->content);
        EXPECT_EQ(info.error, "");
        if (c.width != 0) {
            EXPECT_EQ(info.width, c.width);
        }
        if (c.height != 0) {
            EXPECT_EQ(info.height, c.height);
        }
        EXPECT_GT(info.width, 0);
        // Every pixel must be covered exactly once: the decoded count must equal width times
        // height.
        EXPECT_EQ(info.pixels, static_cast<size_t>(info.width) * info.height);
        // With no global table, colours is 0, so any decoded pixel fails this check.
        EXPECT_LT(info.max_index, info.colours);
        EXPECT_EQ(info.transparent >= 0, c.is_transparent);
    }
    /* The two arrows are the same picture, mirrored. */
    EXPECT_EQ(gif_decode(template_builtin_find("uparrow")->content).width,
              gif_decode(template_builtin_find("downarrow")->content).width);
}

// Checks the uncompressed SWF header: "FWS" in bytes 0-2, the total file length in bytes 4-7, and
// a two-byte zero End tag at the end. Byte 3 is not checked.
TEST(Template, FlashMovieIsWellFormed)
{
    const std::string &swf = template_builtin_find("tinyswf")->content;
    // 12 bytes covers the signature, version, length and the final tag, so the reads below stay in
    // range.
    ASSERT_GE(swf.size(), 12u);
    EXPECT_EQ(swf.compare(0, 3, "FWS"), 0);
    uint32_t length = 0;
    memcpy(&length, swf.data() + 4, 4); /* little-endian, as is the host */
    EXPECT_EQ(length, swf.size());
    EXPECT_EQ(swf.compare(swf.size() - 2, 2, std::string(2, '\0')), 0); /* End tag */
}

/*-------------------------------------------------------- configured ---*/
/* One configured rule; the defaults make a usable page. */
struct Rule {
    // Every field is written verbatim as the text of its XML element, so values must hold no XML
    // markup.
    const char *name;
    const char *file;
    const char *mime = "text/html";
    // Kept as text so invalid codes such as "999" can be written into the configuration.
    const char *code = "200";
    // Rules with a type other than "0" are expected to yield no page.
    const char *type = "0";
    const char *parse = "true";
    const char *profiles = "";
    const char *ldap_profiles = "";
    const char *enabled = "true";
};

/* config_write_load() - loads a configuration whose templates are <rules>,
 * with the directory <directory>. Returns config_load()'s result. */
int
config_write_load(const std::vector<Rule> &rules, const std::string &directory)
{
    // The directory element comes first; relative file names in the rules are expected to be taken
    // from it.
    std::string xml = "<?xml version=\"1.0\"?>\n<pelmora>\n<templates>\n<directory>" + directory +
                      "</directory>\n";
    for (const Rule &r : rules)
        xml += std::string("<template><enabled>") + r.enabled + "</enabled><comment>t</comment>" +
               "<ldap_profiles>" + r.ldap_profiles + "</ldap_profiles><profiles>" + r.profiles +
               "</profiles><name>" + r.name + "</name><file>" + r.file + "</file><mime>" + r.mime +
               "</mime><code>" + r.code + "</code><type>" + r.type + "</type><parse>" + r.parse +
               "</parse></template>\n";
    xml += "</templates>\n</pelmora>\n";
    // Each call overwrites the same configuration file in the test directory.
    std::string path = test_dir.file("pelmora.xml");
    test_util::write_file(path, xml);
    // The tests expect 1 from a successful load.
    return config_load(true, path);
}

// Starts from the defaults and applies an optional edit. The edits are captureless lambdas, which
// convert to this function pointer.
Rule
rule(const char *name, const char *file, void (*edit)(Rule &) = nullptr)
{
    Rule r;
    r.name = name;
    r.file = file;
    if (edit != nullptr)
        edit(r);
    return r;
}

// A 300-byte file name, used to exceed the path limit. It has static lifetime because Rule keeps
// only its c_str pointer.
const std::string long_file(300, 'x');

/* The configuration shared by the tests below; files live in test_dir/pages. */
void
configured_load()
{
    // Every file below is rewritten on each call, undoing edits made by earlier tests.
    std::string pages = test_dir.file("pages");
    // The result is ignored, since later calls find the directory already made.
    mkdir(pages.c_str(), 0755);
    test_util::write_file(pages + "/blocked.html", "configured blocked");
    test_util::write_file(pages + "/staff.html", "<p>staff: @URL@</p>");
    test_util::write_file(pages + "/guests.html", "<p>guests: @URL@</p>");
    test_util::write_file(pages + "/plain.txt", "url=@URL@");
    test_util::write_file(pages + "/raw.html", "raw @URL@");
    test_util::write_file(pages + "/ldap.html", "ldap page");
    // static keeps the string alive past this call, because the "absolute" rule stores only its
    // c_str pointer.
    static const std::string absolute = pages + "/raw.html";
    // Rule order matters: for a given name, the first enabled rule whose profiles pass decides.
    // Names match ignoring case, so MyBlock and myblock compete for "myblock".
    ASSERT_EQ(config_write_load(
                  {
                      rule("Blocked", "blocked.html"),
                      rule("MyBlock", "staff.html",
                           [](Rule &r) {
                               r.profiles = "staff";
                               r.code = "403";
                           }),
                      rule("myblock", "guests.html",
                           [](Rule &r) {
                               r.profiles = "guests";
                               r.code = "404";
                           }),
                      rule("plain", "plain.txt", [](Rule &r) { r.mime = "text/plain"; }),
                      rule("absolute", absolute.c_str(),
                           [](Rule &r) {
                               r.mime = "";
                               r.parse = "false";
                           }),
                      rule("missing", "nothere.html", [](Rule &r) { r.code = "410"; }),
                      rule("disabled", "raw.html", [](Rule &r) { r.enabled = "false"; }),
                      rule("typed", "raw.html", [](Rule &r) { r.type = "1"; }),
                      rule("emptyfile", ""),
                      rule("typed", "staff.html"), /* shadowed: the first rule decides */
                      rule("", "raw.html"),
                      rule("toolong", long_file.c_str(), [](Rule &r) { r.code = "500"; }),
                      rule("ldaponly", "ldap.html", [](Rule &r) { r.ldap_profiles = "ou=staff"; }),
                      rule("badcode", "raw.html", [](Rule &r) { r.code = "999"; }),
                      rule("nocontent", "raw.html", [](Rule &r) { r.code = "204"; }),
                  },
                  pages),
              1);
}

// Expected result of asking for one name with given profiles and LDAP groups.
struct ConfiguredCase {
    const char *what;
    const char *name;
    std::vector<std::string> profiles, ldap_groups;
    bool is_found;
    int code; /* -7: untouched */
    // Checked only when a page is found.
    const char *content_type;
    // Exact expected body; null means only that the text "configured" must not appear.
    const char *body;
};

const ConfiguredCase configured_cases[] = {
    {"a configured Blocked never replaces the built-in",
     "blocked",
     {},
     {},
     true,
     -7,
     "text/html",
     nullptr},
    {"a new name, first rule whose profiles pass",
     "MYBLOCK",
     {"staff"},
     {},
     true,
     403,
     "text/html",
     "<p>staff: http://h.test/?a&amp;b</p>"},
    {"the same name, the second rule's profiles",
     "myblock",
     {"guests"},
     {},
     true,
     404,
     "text/html",
     "<p>guests: http://h.test/?a&amp;b</p>"},
    {"neither rule's profiles pass: no template", "myblock", {"others"}, {}, false, -7, "", ""},
    {"no profiles at all: no template", "myblock", {}, {}, false, -7, "", ""},
    {"a text page gets values as they are",
     "plain",
     {},
     {},
     true,
     200,
     "text/plain",
     "url=http://h.test/?a&b"},
    {"an absolute path, no content type, no substitution",
     "absolute",
     {},
     {},
     true,
     200,
     "",
     "raw @URL@"},
    {"a missing file: an empty page with its code", "missing", {}, {}, true, 410, "text/html", ""},
    {"a disabled rule is never used", "disabled", {}, {}, false, -7, "", ""},
    {"type other than 0 yields no page, even with a later rule",
     "typed",
     {},
     {},
     false,
     -7,
     "",
     ""},
    {"no file yields no page", "emptyfile", {}, {}, false, -7, "", ""},
    {"an empty name is never matched", "", {}, {}, false, -7, "", ""},
    {"a path over the limit is refused, not cut", "toolong", {}, {}, true, 500, "text/html", ""},
    {"LDAP profiles pass", "ldaponly", {}, {"ou=staff"}, true, 200, "text/html", "ldap page"},
    {"LDAP profiles fail", "ldaponly", {}, {"ou=sales"}, false, -7, "", ""},
    {"an unknown name", "nosuchpage", {}, {}, false, -7, "", ""},
};

TEST(TemplateSection, ConfiguredTemplatesComeFromTheirFiles)
{
    configured_load();
    for (const ConfiguredCase &c : configured_cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per row keeps profiles and groups from earlier rows out of the match.
        auto conn = conn_with({{"URL", "http://h.test/?a&b"}});
        for (const std::string &p : c.profiles)
            conn->profiles.push_back(p);
        for (const std::string &g : c.ldap_groups)
            conn->ldap_groups.push_back(g);
        int code = -7;
        std::string type = "unset";
        std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), c.name, &code, &type));
        // ASSERT ends the whole test at the first wrong found/not-found result, since the other
        // checks would be meaningless.
        ASSERT_EQ(fb != nullptr, c.is_found);
        EXPECT_EQ(code, c.code);
        // For an absent page only the code was checked; the type is not compared.
        if (!c.is_found)
            continue;
        EXPECT_EQ(type, c.content_type);
        if (c.body != nullptr) {
            EXPECT_EQ(fb_text(fb.get()), c.body);
        } else {
            EXPECT_EQ(fb_text(fb.get()).find("configured"), std::string::npos);
        }
    }
}

// Shows that a configured file is read again on each get(), so an edit appears without reloading.
// A later load replaces the whole rule set, so rules missing from it no longer resolve.
TEST(TemplateSection, AnEditedFileIsUsedAtOnceAndReloadDropsRules)
{
    configured_load();
    auto conn = conn_with({});
    conn->ldap_groups.push_back("ou=staff");
    std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), "ldaponly", nullptr));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb_text(fb.get()), "ldap page");

    // Overwrites the file in place between two get() calls with no configuration change.
    test_util::write_file(test_dir.file("pages/ldap.html"), "edited");
    fb.reset(template_section->get(conn.get(), "ldaponly", nullptr));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb_text(fb.get()), "edited");

    /* A relative file without a directory stands as it is (relative to the
     * working directory); an absolute one is unaffected. */
    std::string absolute = test_dir.file("pages/raw.html");
    // An empty directory with an absolute file name; ldaponly is absent from this configuration.
    ASSERT_EQ(config_write_load({rule("absolute", absolute.c_str())}, ""), 1);
    EXPECT_EQ(template_section->get(conn.get(), "ldaponly", nullptr), nullptr);
    fb.reset(template_section->get(conn.get(), "absolute", nullptr));
    ASSERT_NE(fb, nullptr);
    // Parse defaults to true, and this connection has no URL variable, so "@URL@" substitutes to
    // nothing and leaves "raw ".
    EXPECT_EQ(fb_text(fb.get()), "raw ");
}

// insert() is expected to append to an existing buffer and return 1 when the page exists. An
// unknown name or a null buffer gives 0. The empty built-in succeeds while adding nothing.
TEST(TemplateSection, InsertAppends)
{
    configured_load();
    auto conn = conn_with({{"URL", "u"}});
    Filebuf fb;
    fb.Add("<<", 2);
    EXPECT_EQ(template_section->insert(conn.get(), &fb, "plain"), 1);
    EXPECT_EQ(template_section->insert(conn.get(), &fb, "nosuchpage"), 0);
    EXPECT_EQ(template_section->insert(conn.get(), nullptr, "plain"), 0);
    EXPECT_EQ(template_section->insert(conn.get(), &fb, "empty"), 1);
    // Traced: "<<" + "url=u". The unknown name, the null buffer and the empty page added nothing.
    EXPECT_EQ(fb_text(&fb), "<<url=u");
    /* Without a connection: no variables. */
    EXPECT_EQ(template_section->insert(nullptr, &fb, "plain"), 1);
    // With no connection there are no variables, so "@URL@" becomes "" and "url=" is appended.
    EXPECT_EQ(fb_text(&fb), "<<url=uurl=");
}

/*------------------------------------------------------------ sending ---*/
/* A connection whose client socket is one end of a socketpair; the test reads
 * the other end. */
class SendTest : public ::testing::Test
{
  protected:
    // fds[0] becomes the connection's client socket; fds[1] stays with the test as peer so it can
    // read what send() wrote.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        conn = connection_new();
        conn->client = new Socket(fds[0]);
        conn->ip = "10.0.0.1";
        conn->variables = {{"URL", "http://h.test/?a&b"}, {"HTTP_HOST", "h.test"}};
        // The client starts as keep-alive, so the tests can see send() turn it off.
        conn->keepalive_client = 1;
    }

    void TearDown() override
    {
        // Clears any body-discard hook a test installed, so it cannot affect later tests.
        template_body_discard_set(nullptr);
        connection_free(conn);
        // A test that closed peer itself sets it to -1, so it is not closed twice.
        if (peer >= 0)
            close(peer);
    }

    /* What the peer has received so far (it does not wait for more). */
    std::string received()
    {
        // Returns only bytes already queued on the peer and does not block for more.
        return test_util::read_ready(peer);
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

/* Response - a received response cut into its parts. */
struct Response {
    std::string status_line;
    // Header lines keyed by name; a repeated name keeps the last value.
    std::map<std::string, std::string> lines;
    std::string body;
};

// Worked example: "S\r\nA: b\r\n\r\nx". end=7 and at=1; the loop takes the line between offsets 3
// and 7, "A: b", and stops at the blank line; body = "x". Without a blank line, every field stays
// empty.
Response
response_parse(const std::string &raw)
{
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    size_t at = raw.find("\r\n");
    r.status_line = raw.substr(0, at);
    // at always points at the CRLF before the next header line. The loop ends when that CRLF is
    // the first half of the blank line.
    while (at < end) {
        size_t next = raw.find("\r\n", at + 2);
        std::string line = raw.substr(at + 2, next - at - 2);
        size_t colon = line.find(": ");
        // Lines without ": " are skipped rather than stored.
        if (colon != std::string::npos)
            r.lines[line.substr(0, colon)] = line.substr(colon + 2);
        at = next;
    }
    r.body = raw.substr(end + 4);
    return r;
}

struct SendCase {
    const char *what;
    const char *name;
    // The status the caller passes to send().
    int status;
    unsigned send_flags; /* TEMPLATE_FL_* */
    unsigned flags;      /* added to the connection's */
    int code;            /* on the status line */
    const char *content_type;
    const char *x_template; /* the template's own spelling */
    const char *body_start; /* NULL: no body expected */
};

// Expected status rules: without TEMPLATE_FL_ASKED, a 2xx for a refusal (204 included) goes out as
// 403. A valid configured code overrides the caller's. An invalid one (999) falls back to the
// caller's, or to 403 for a 2xx refusal. X-Template carries the template's own spelling, e.g.
// "NoAccess" is sent as "noaccess". An empty content type is sent as text/plain.
const SendCase send_cases[] = {
    {"a page asked for keeps the caller's 200", "blocked", 200, TEMPLATE_FL_ASKED, 0, 200,
     "text/html", "blocked", "<!DOCTYPE HTML"},
    {"a refusal is never answered with a 2xx", "blocked", 200, 0, 0, 403, "text/html", "blocked",
     "<!DOCTYPE HTML"},
    {"nor with a 204", "noaccess", 204, 0, 0, 403, "text/html", "noaccess", "<!DOCTYPE HTML"},
    {"a built-in keeps the caller's status", "NoAccess", 403, 0, 0, 403, "text/html", "noaccess",
     "<!DOCTYPE HTML"},
    {"a failure keeps the caller's status", "noconnect", 503, 0, 0, 503, "text/html", "noconnect",
     "<!DOCTYPE HTML"},
    {"a configured code wins over the caller's", "myblock", 200, 0, 0, 403, "text/html", "MyBlock",
     "<p>staff: http://h.test/?a&amp;b</p>"},
    {"a configured 200 wins even for a refusal", "absolute", 403, 0, 0, 200, "text/plain",
     "absolute", "raw @URL@"},
    {"no content type goes out as text/plain", "absolute", 200, TEMPLATE_FL_ASKED, 0, 200,
     "text/plain", "absolute", "raw @URL@"},
    {"a missing file: an empty body with its code", "missing", 200, 0, 0, 410, "text/html",
     "missing", ""},
    {"an invalid configured code: the caller's", "badcode", 503, 0, 0, 503, "text/html", "badcode",
     "raw http://h.test/?a&amp;b"},
    {"an invalid configured code and a 2xx refusal: 403", "badcode", 200, 0, 0, 403, "text/html",
     "badcode", "raw http://h.test/?a&amp;b"},
    {"HEAD: the length but no body", "blocked", 200, TEMPLATE_FL_ASKED, CONN_FL_HEAD, 200,
     "text/html", "blocked", nullptr},
    {"204: no body and no length", "nocontent", 200, 0, 0, 204, "text/html", "nocontent", nullptr},
    {"an image goes out byte for byte", "tinygif", 200, TEMPLATE_FL_ASKED, 0, 200, "image/gif",
     "tinygif", "GIF89a"},
};

TEST_F(SendTest, WritesACompleteResponse)
{
    // The staff profile makes "myblock" resolve to the staff rule, with code 403.
    configured_load();
    conn->profiles.push_back("staff");
    for (const SendCase &c : send_cases) {
        SCOPED_TRACE(c.what);
        unsigned saved = conn->flags;
        // Extra connection flags such as CONN_FL_HEAD apply to one row only and are restored right
        // after the send.
        conn->flags |= c.flags;
        ASSERT_EQ(template_section->send(c.name, conn, c.status, c.send_flags), 1);
        conn->flags = saved;
        Response r = response_parse(received());
        // 13 characters cover "HTTP/1.1 ", the three-digit code and the following space, so the
        // reason phrase is not checked.
        EXPECT_EQ(r.status_line.compare(0, 13, "HTTP/1.1 " + std::to_string(c.code) + " "), 0)
            << r.status_line;
        // operator[] inserts "" for a missing header, so an absent line compares as the empty
        // string.
        EXPECT_EQ(r.lines["Content-Type"], c.content_type);
        EXPECT_EQ(r.lines["X-Template"], c.x_template);
        EXPECT_EQ(r.lines["Cache-Control"], "no-cache");
        EXPECT_EQ(r.lines["Proxy-Connection"], "keep-alive");
        // The page is rendered again independently, so the sent body and length can be compared
        // with it.
        std::unique_ptr<Filebuf> page(template_section->get(conn, c.name, nullptr));
        ASSERT_NE(page, nullptr);
        if (c.body_start != nullptr) {
            EXPECT_EQ(r.body, fb_text(page.get()));
            EXPECT_EQ(r.body.compare(0, strlen(c.body_start), c.body_start), 0) << r.body;
        } else {
            EXPECT_EQ(r.body, "");
        }
        if (c.code == 204) {
            EXPECT_EQ(r.lines.count("Content-Length"), 0u);
        } else {
            // Content-Length matches the page size even for HEAD, where no body follows.
            EXPECT_EQ(r.lines["Content-Length"], std::to_string(page->size));
        }
    }
}

// The keep-alive header follows keepalive_client: 1 gives keep-alive, while 0 and the undecided -1
// give close and leave 0. A transparent request is answered with Connection instead of
// Proxy-Connection.
TEST_F(SendTest, KeepAliveLineFollowsTheConnection)
{
    const struct {
        const char *what;
        int keepalive;
        int request_type; /* -1: no request */
        const char *line, *value;
        int keepalive_after;
    } cases[] = {
        {"kept alive, proxy request", 1, HEADER_TYPE_PROXY, "Proxy-Connection", "keep-alive", 1},
        {"closing", 0, HEADER_TYPE_PROXY, "Proxy-Connection", "close", 0},
        {"undecided counts as closing", -1, -1, "Proxy-Connection", "close", 0},
        {"a transparent client is told Connection", 1, HEADER_TYPE_TRANSPARENT, "Connection",
         "keep-alive", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Frees the previous row's request before building this row's, or leaving none when
        // request_type is -1.
        http_header_free(conn->request);
        conn->request = nullptr;
        if (c.request_type >= 0) {
            conn->request = header_new();
            conn->request->type = c.request_type;
        }
        conn->keepalive_client = c.keepalive;
        // "unknown" is a built-in, so every row does produce a response.
        ASSERT_EQ(template_section->send("unknown", conn, 200), 1);
        Response r = response_parse(received());
        EXPECT_EQ(r.lines[c.line], c.value);
        EXPECT_EQ(conn->keepalive_client, c.keepalive_after);
    }
}

// Each row must make send() return 0 and leave the peer with nothing to read. A null connection is
// checked last, outside the table.
TEST_F(SendTest, NothingIsWrittenWithoutATemplateOrAClient)
{
    const struct {
        const char *what;
        const char *name;
        void (*set)(CONNECTION_T *);
    } cases[] = {
        {"no such template", "nosuchpage", [](CONNECTION_T *) {}},
        {"no name", nullptr, [](CONNECTION_T *) {}},
        {"the client is marked gone", "blocked",
         [](CONNECTION_T *conn) { conn->flags |= CONN_FL_CLIENT_GONE; }},
        {"the client socket is closed", "blocked",
         [](CONNECTION_T *conn) { conn->client->closed = 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the state a previous row set before this row applies its own.
        conn->flags = 0;
        conn->client->closed = 0;
        c.set(conn);
        EXPECT_EQ(template_section->send(c.name, conn, 200), 0);
        EXPECT_EQ(received(), "");
    }
    EXPECT_EQ(template_section->send("blocked", nullptr, 200), 0);
}

TEST_F(SendTest, AFailedWriteMarksTheClientGone)
{
    // With the reading end closed, writes on the client socket fail; -1 stops TearDown closing it
    // again.
    close(peer);
    peer = -1;
    EXPECT_EQ(template_section->send("blocked", conn, 200), 0);
    EXPECT_NE(conn->flags & CONN_FL_CLIENT_GONE, 0u);
    // After a failed write the connection must no longer count as keep-alive.
    EXPECT_EQ(conn->keepalive_client, 0);
}

TEST_F(SendTest, AClientThatTakesNothingIsGivenUpAfterItsTimeOut)
{
    /* Pages pile up in front of a client that reads none of them (pipelined
     * requests): once both buffers are full, the next page waits the
     * client-side time-out at most. */
    int small = 4096;
    // Shrinking both socket buffers to 4096 bytes means a few pages fill them. The one-second
    // time-out then bounds how long a blocked write may wait.
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(conn->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    conn->timeout = 1;
    // Sends run on their own thread, so the test can give up waiting. The loop stops at the first
    // failed send or after 1000 pages.
    auto pages = std::async(std::launch::async, [this] {
        int sent = 0;
        while (sent < 1000 && template_section->send("blocked", conn, 200) == 1)
            sent++;
        return sent;
    });
    // 15 s leaves ample room over the 1 s client time-out before the run counts as stuck.
    bool is_done = pages.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    if (!is_done) {
        close(peer); /* a write blocked for good fails now */
        peer = -1;
    }
    // get() waits for the thread; after the peer is closed, a write still blocked fails and the
    // loop ends.
    int sent = pages.get();
    EXPECT_TRUE(is_done) << "still writing page " << sent + 1 << " 15 s after a 1 s time-out";
    // Fewer than 1000 pages means a send returned 0 once the client stopped taking data.
    EXPECT_LT(sent, 1000);
    EXPECT_NE(conn->flags & CONN_FL_CLIENT_GONE, 0u);
    EXPECT_EQ(conn->keepalive_client, 0);
}

// The hook is a plain function pointer, so the captureless lambdas below count their calls through
// this global.
int discard_calls = 0;

// With a request body still pending, keep-alive survives only if the installed hook clears
// HEADER_FL_BODY_PENDING. Calling the hook without clearing it still ends in close, as does having
// no hook.
TEST_F(SendTest, AnUnreadBodyIsDroppedOrTheConnectionCloses)
{
    conn->request = header_new();
    conn->request->type = HEADER_TYPE_PROXY;
    const struct {
        const char *what;
        template_body_discard_fn discard;
        int want_calls;
        int keepalive_after;
    } cases[] = {
        {"nothing installed to drop it: close after the page", nullptr, 0, 0},
        {"dropped by the exchange: kept alive",
         [](CONNECTION_T *c) {
             discard_calls++;
             c->request->flags &= ~HEADER_FL_BODY_PENDING;
         },
         1, 1},
        {"the drop failed: close after the page", [](CONNECTION_T *) { discard_calls++; }, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        template_body_discard_set(c.discard);
        discard_calls = 0;
        conn->keepalive_client = 1;
        // Set again on each row because the second row's hook clears it.
        conn->request->flags |= HEADER_FL_BODY_PENDING;
        ASSERT_EQ(template_section->send("noaccess", conn, 403), 1);
        EXPECT_EQ(discard_calls, c.want_calls);
        EXPECT_EQ(conn->keepalive_client, c.keepalive_after);
        Response r = response_parse(received());
        // The header sent must agree with the keep-alive decision made for the pending body.
        EXPECT_EQ(r.lines["Proxy-Connection"], c.keepalive_after == 1 ? "keep-alive" : "close");
    }
}

TEST_F(SendTest, TheLogRecordsWhatWasSent)
{
    test_util::LogSettings log_settings;
    // LogSettings holds the log settings for the test; the level below then enables template log
    // lines.
    log_settings.save("", 10);
    settings.logs.level = LOG_TEMPLATE;
    // Asked as "Blocked", but the log line must carry the template's own spelling, "blocked",
    // exactly once.
    ASSERT_EQ(template_section->send("Blocked", conn, 200), 1);
    EXPECT_EQ(test_util::log_buffer_count(log_buffer, "[IP:10.0.0.1] sent blocked"), 1);
}

TEST(TemplateSection, ProxyPacForAListener)
{
    // Only INTERFACE and PORT are set, so the PAC script's full text can be compared exactly.
    auto conn = conn_with({{"INTERFACE", "192.168.1.1"}, {"PORT", "8080"}});
    std::string type;
    // The code out-parameter is null and the type is taken through the fourth argument.
    std::unique_ptr<Filebuf> fb(template_section->get(conn.get(), "proxy.pac", nullptr, &type));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(type, "application/x-ns-proxy-autoconfig");
    EXPECT_EQ(fb_text(fb.get()), "function FindProxyForURL(url, host)\n{\n"
                                 "    return \"PROXY 192.168.1.1:8080;DIRECT\";\n}\n");
}

} // namespace
