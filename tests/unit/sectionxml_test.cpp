/*
 * sectionxml_test.cpp - checks the shipped etc/section.xml and etc/pelmora.xml.
 *
 * Every section reads its options and rule fields by position, so a field that
 * slips one place in the section file silently feeds the wrong value to the
 * code. The tables below give, for each of the 25 sections, the type of every
 * global option and rule field in the order the section reads them; the files
 * are parsed here with TinyXML directly (not through the section loader) and
 * compared with them. The default configuration is checked the way the loader
 * judges it at start-up: a value it cannot convert stops the proxy.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

/*------------------------------------------------------- expectations ---*/

/* One expected field: "[?]TYPE[:N]". A leading "?" marks an optional field
 * (it carries an active flag); ":N" gives the number of values a choice field
 * must offer, because its value positions are bit numbers or indexes that the
 * code relies on. */
struct ExpectedSubsection {
    const char *name;
    std::vector<std::string> fields;
};

struct ExpectedSection {
    const char *name;
    std::vector<std::string> globals;
    std::vector<ExpectedSubsection> subsections;
};

/* Rule templates shared by two or more subsections of one section. */
static const std::vector<std::string> access_rule = {
    "BOOL",                  /* 0 enabled */
    "STRING",                /* 1 comment */
    "BOOL",                  /* 2 log */
    "STRING_LIST",           /* 3 ldap_profiles */
    "STRING_LIST",           /* 4 interfaces */
    "IP_RANGE_LIST",         /* 5 ip_ranges */
    "BOOL",                  /* 6 authenticate */
    "STRING",                /* 7 username */
    "STRING",                /* 8 password */
    "STRING_SELECT_MANY:7",  /* 9 privileges: bits 1 to 64 */
    "STRING_SELECT_MANY:14", /* 10 bypass: bits 1 to 8192 */
    "STRING",                /* 11 interface_username */
    "STRING",                /* 12 interface_password */
    "STRING_LIST",           /* 13 assign_profiles */
};

static const std::vector<std::string> cookie_rule = {
    "BOOL", "STRING", "STRING_LIST", "STRING_LIST",
    "?INT_RANGE",            /* 4 years */
    "?STRING_RANGE:12",      /* 5 months, January = 0 */
    "?INT_RANGE",            /* 6 days */
    "?STRING_RANGE:7",       /* 7 weekdays, Sunday = 0 */
    "?INT_RANGE",            /* 8 hours */
    "?INT_RANGE",            /* 9 minutes */
    "STRING",                /* 10 domain */
    "STRING",                /* 11 path */
    "STRING_SELECT_ONE:3",   /* 12 direction: incoming, outgoing, both */
    "BOOL",                  /* 13 recurring */
};

static const std::vector<std::string> header_rule = {
    "BOOL", "STRING", "STRING_LIST", "STRING_LIST",
    "STRING",                /* 4 name */
    "STRING",                /* 5 value */
    "STRING_SELECT_MANY:2",  /* 6 direction mask: 1 requests, 2 responses */
};

static const std::vector<std::string> mime_rule = {
    "BOOL", "STRING", "STRING_LIST", "STRING_LIST",
    "STRING", "STRING", "STRING", "STRING",   /* host, file, mime_type, template */
};

static const std::vector<std::string> url_rule = {
    "BOOL", "STRING", "STRING_LIST", "STRING_LIST",
    "STRING", "STRING",      /* 4 host, 5 file */
    "IP_RANGE_LIST",         /* 6 ip_ranges */
    "STRING",                /* 7 template */
};

static const std::vector<std::string> urlbl_rule = {
    "BOOL", "STRING", "STRING_LIST", "STRING_LIST",
    "STRING_LIST",           /* 4 categories */
    "STRING",                /* 5 template */
};

static const std::vector<ExpectedSection> expected_sections = {
    {"access", {"BOOL", "BOOL", "IP_RANGE_LIST",    /* allow_first, ntlm, trusted_forwarders */
                "STRING"},                          /* auth_service */
     {{"allow", access_rule}, {"deny", access_rule}}},
    {"cProfiles", {"BOOL", "STRING"},
     {{"cprofile", {"BOOL", "STRING", "BOOL", "STRING_LIST", "STRING_LIST",
                    "STRING_LIST",   /* 5 categories */
                    "STRING",        /* 6 score_range */
                    "STRING_LIST", "STRING_LIST"}}}},
    {"cache",
     {"BOOL", "BOOL",                                        /* enabled, keep no-cache */
      "FILE_SIZE", "FILE_SIZE", "FILE_SIZE", "FILE_SIZE",    /* memory size, free extra, min, max */
      "INT", "INT", "INT",                                   /* prefetch window, ICP port, ICP time-out */
      "INT", "INT", "INT"},                                  /* store policy, journal records, cleaning */
     {{"store", {"BOOL", "STRING", "STRING_LIST", "STRING",
                 "LONG_FILE_SIZE",   /* 4 size limit */
                 "FILE_SIZE",        /* 5 free amount */
                 "BOOL"}},           /* 6 MD5 verification */
      {"refresh", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                   "BOOL",           /* 4 cacheable */
                   "UINT", "UINT", "UINT", "UINT"}}}},   /* min, max, default age, lm factor */
    {"clamav", {"BOOL", "STRING", "INT", "STRING",
                "INT", "BOOL"},                     /* max_scan_size, pass_unscanned */
     {{"clamav", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST", "STRING"}}}},
    {"cookies-filtering", {"BOOL", "BOOL"},
     {{"allow", cookie_rule}, {"deny", cookie_rule}}},
    {"dnsbl", {"BOOL", "STRING", "STRING", "IP_RANGE_LIST"}, {}},
    {"forward", {"BOOL", "BOOL", "UINT"},
     {{"forward", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                   "STRING", "STRING", "STRING", "STRING",   /* host, username, password, domain */
                   "INT",                    /* 8 port */
                   "STRING_SELECT_ONE:3",    /* 9 icp: none, parent, sibling */
                   "INT",                    /* 10 icp_port */
                   "STRING_SELECT_ONE:4",    /* 11 type: http, socks4, socks5, tunnel */
                   "STRING_SELECT_MANY:3"}}}},   /* 12 protocols: http, ftp, connect */
    {"fprot", {"BOOL", "STRING"},
     {{"fprot", {"BOOL", "STRING", "STRING_LIST", "STRING",
                 "INT",                      /* 4 archive_depth */
                 "STRING_SELECT_MANY:6"}}}}, /* 5 scan_options */
    {"ftp", {"BOOL", "INT", "STRING", "STRING", "INT", "INT"}, {}},
    {"general", {"STRING", "STRING", "INT", "INT", "INT", "INT"},
     {{"general", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                   "INT", "INT", "INT",      /* ctimeout, timeout, keeptimeout */
                   "FILE_SIZE", "FILE_SIZE", /* maxdbuffer, maxubuffer */
                   "INT",                    /* 9 bufferwait */
                   "PORT_RANGE_LIST",        /* 10 cports */
                   "STRING",                 /* 11 encodemime */
                   "BOOL", "BOOL", "BOOL", "BOOL"}}}},
    {"header-filtering", {"BOOL", "BOOL"},
     {{"allow", header_rule}, {"deny", header_rule}, {"add", header_rule}}},
    {"icap", {"BOOL"},
     {{"icap", {"BOOL", "STRING", "STRING_LIST", "STRING", "STRING", "INT",
                "STRING_SELECT_MANY:2"}}}},  /* 6 modes: REQMOD, RESPMOD */
    {"kaspersky", {"BOOL", "STRING", "STRING"},
     {{"kaspersky", {"BOOL", "STRING", "STRING_LIST", "STRING"}}}},
    {"keywords-filtering", {"BOOL", "INT", "STRING"},
     {{"keyword", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST", "STRING", "STRING", "INT"}}}},
    {"ldap", {"BOOL", "STRING"},                     /* enabled, keyfile */
     {{"ldap", {"BOOL", "STRING",
                "STRING", "STRING",          /* 2 proxy_host, 3 host */
                "INT", "INT", "INT", "INT",  /* 4 port, 5 ssl, 6 unread, 7 maxrecords */
                "STRING", "STRING", "STRING", "STRING", "STRING", "STRING",
                "STRING_LIST", "STRING_LIST"}}}},
    {"limits", {"BOOL"},
     {{"limit", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                 "BOOL",                     /* 4 block */
                 "STRING",                   /* 5 template */
                 "?STRING_RANGE:12", "?INT_RANGE", "?STRING_RANGE:7", "?INT_RANGE", "?INT_RANGE",
                 "LONG_FILE_SIZE", "LONG_FILE_SIZE",   /* 11 download, 12 upload limit */
                 "UINT",                     /* 13 max_requests */
                 "LONG_FILE_SIZE",           /* 14 rate */
                 "BOOL",                     /* 15 recurring */
                 "STRING_SELECT_MANY:3"}}}}, /* 16 limit_options */
    {"mime-filtering", {"BOOL", "BOOL", "STRING"},
     {{"allow", mime_rule}, {"deny", mime_rule}}},
    {"network", {},
     {{"listen", {"BOOL", "STRING", "INT", "STRING"}},
      {"interface", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST", "STRING"}}}},
    {"profiles", {},
     {{"profile", {"BOOL", "STRING", "BOOL", "STRING_LIST", "STRING_LIST",
                   "STRING", "STRING", "STRING", "STRING",   /* protocol, host, file, mime */
                   "PORT_RANGE_LIST",        /* 9 ports */
                   "STRING_LIST",            /* 10 url_commands */
                   "STRING", "STRING", "STRING",   /* proxy_host, request/response header */
                   "?STRING_RANGE:12", "?INT_RANGE", "?STRING_RANGE:7", "?INT_RANGE", "?INT_RANGE",
                   "BOOL",                   /* 19 recurring */
                   "STRING_LIST", "STRING_LIST"}}}},
    {"redirect", {"BOOL"},
     {{"redirect", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                    "STRING", "STRING",      /* pattern, replacement */
                    "INT",                   /* 6 port */
                    "BOOL",                  /* 7 send_302 */
                    "STRING_SELECT_MANY:3",  /* 8 url_options */
                    "STRING_SELECT_ONE:3"}}}},   /* 9 direction: response, request, both */
    {"rewrite", {"BOOL"},
     {{"rewrite", {"BOOL", "STRING", "STRING_LIST", "STRING", "STRING", "STRING",
                   "STRING_SELECT_MANY:4"}}}},   /* 6 applies_to */
    {"sophie", {"BOOL", "STRING", "STRING", "INT", "STRING"},
     {{"sophie", {"BOOL", "STRING", "STRING_LIST", "STRING"}}}},
    {"templates", {"STRING"},
     {{"template", {"BOOL", "STRING", "STRING_LIST", "STRING_LIST",
                    "STRING", "STRING", "STRING",   /* name, file, mime */
                    "INT", "INT",            /* code, type */
                    "BOOL"}}}},              /* parse */
    {"url-filtering", {"BOOL", "BOOL", "STRING"},
     {{"allow", url_rule}, {"deny", url_rule}}},
    {"urlblacklist", {"BOOL", "BOOL", "STRING", "STRING"},
     {{"allow", urlbl_rule}, {"deny", urlbl_rule}}},
};

static const std::set<std::string> known_types = {
    "INT", "UINT", "BOOL", "DOUBLE", "STRING", "MULTILINE_STRING", "STRING_SELECT_ONE",
    "STRING_SELECT_MANY", "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "STRING_RANGE",
    "INT_RANGE", "FILE_SIZE", "LONG_FILE_SIZE",
};

/*------------------------------------------------------------ helpers ---*/

typedef std::vector<std::string> Problems;

static std::string
text_of(const TiXmlElement *element)
{
    const char *text = element != nullptr ? element->GetText() : nullptr;
    return text != nullptr ? text : "";
}

static bool
same_ignoring_case(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

/* Pieces of <text> cut at ",": an empty text has none; a trailing separator
 * adds no piece (as the configuration's own lists are cut). */
static std::vector<std::string>
split_commas(const std::string &text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

/* Whole-text integer as the loader reads it: empty gives 0, leading blanks
 * are accepted, anything left over is an error. */
static bool
parse_int(const std::string &text, long *out)
{
    if (text.empty()) {
        *out = 0;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = value;
    return true;
}

static bool
parse_uint(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first != std::string::npos && text[first] == '-')
        return false;   /* would wrap around: never what the author meant */
    long ignored;
    return parse_int(text, &ignored);
}

static bool
parse_double(const std::string &text)
{
    if (text.empty())
        return true;
    char *end = nullptr;
    strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

/* A number with an optional size suffix, as "%llu%10s" scans it. */
static bool
parse_file_size(const std::string &text)
{
    unsigned long long number;
    char suffix[11] = "";
    if (sscanf(text.c_str(), "%llu%10s", &number, suffix) < 1)
        return false;
    static const char *const suffixes[] = {"", "k", "kb", "kbit", "m", "mb", "mbit",
                                           "g", "gb", "gbit"};
    for (const char *accepted : suffixes)
        if (strcasecmp(suffix, accepted) == 0)
            return true;
    return false;
}

static bool
parse_address(std::string text)
{
    text.erase(0, text.find_first_not_of(' '));
    int parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos
                                                                       : dot - start);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || atoi(part.c_str()) > 255)
            return false;
        parts++;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts == 4;
}

static bool
parse_ip_range_list(const std::string &text)
{
    for (const std::string &range : split_commas(text)) {
        if (range.empty())
            continue;   /* the whole address space */
        size_t dash = range.find('-');
        if (dash == std::string::npos) {
            if (!parse_address(range))
                return false;
            continue;
        }
        std::string first = range.substr(0, dash), last = range.substr(dash + 1);
        if ((!first.empty() && !parse_address(first)) || (!last.empty() && !parse_address(last)))
            return false;
    }
    return true;
}

static bool
parse_port(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long port = atol(text.c_str());
    return port >= 1 && port <= 65535;
}

static bool
parse_port_range_list(const std::string &text)
{
    for (const std::string &range : split_commas(text)) {
        size_t dash = range.find('-');
        if (dash == std::string::npos ? !parse_port(range)
                                      : !parse_port(range.substr(0, dash)) ||
                                            !parse_port(range.substr(dash + 1)))
            return false;
    }
    return true;
}

/* Two integers joined by ",", each within [min, max]. */
static bool
parse_int_couple(const std::string &text, long min, long max, long *first, long *second)
{
    std::vector<std::string> pieces = split_commas(text);
    if (pieces.size() != 2 || !parse_int(pieces[0], first) ||
        !parse_int(pieces[1], second))
        return false;
    return *first >= min && *first <= max && *second >= min && *second <= max;
}

/* Whether <text> converts as a value of <type> for the types that a default
 * in the section file and a value in the configuration convert alike
 * (numbers, sizes, address and port lists); true for every other type. */
static bool
plain_value_parses(const std::string &type, const std::string &text)
{
    long ignored;
    if (type == "INT")
        return parse_int(text, &ignored);
    if (type == "UINT")
        return parse_uint(text);
    if (type == "DOUBLE")
        return parse_double(text);
    if (type == "FILE_SIZE" || type == "LONG_FILE_SIZE")
        return parse_file_size(text);
    if (type == "IP_RANGE_LIST")
        return parse_ip_range_list(text);
    if (type == "PORT_RANGE_LIST")
        return parse_port_range_list(text);
    return true;
}

/*---------------------------------------------------- section file view ---*/

/* What the section file declares for one field. */
struct DeclaredField {
    std::string name;
    std::string type;
    std::string value;                 /* default text, LIST name or INT_RANGE bounds */
    bool is_optional = false;
    std::vector<std::string> choices;  /* values of the named LIST, in order */
    long min = 0, max = 0;             /* INT_RANGE bounds */
};

struct DeclaredSection {
    std::vector<DeclaredField> globals;
    std::map<std::string, std::vector<DeclaredField>> subsections;
};

static const TiXmlElement *
section_list(const TiXmlElement *section, const char *list_name)
{
    const TiXmlElement *select = section->FirstChildElement("select");
    return select != nullptr ? select->FirstChildElement(list_name) : nullptr;
}

/* Reads the field list <list> of <section>, reporting every flaw the start-up
 * check would stop on (and a few it would let through but that make a field
 * useless) into <problems>, each prefixed with <where>. */
static std::vector<DeclaredField>
read_field_list(const TiXmlElement *section, const TiXmlElement *list, const std::string &where,
                Problems *problems)
{
    std::vector<DeclaredField> fields;
    int position = 0;
    for (const TiXmlElement *field = list->FirstChildElement(); field != nullptr;
         field = field->NextSiblingElement(), position++) {
        DeclaredField declared;
        declared.name = field->Value();
        std::string at = where + " field " + std::to_string(position) + " (" + declared.name + ")";
        int n = -1;
        if (field->QueryIntAttribute("n", &n) != TIXML_SUCCESS || n != position)
            problems->push_back(at + ": attribute n must be " + std::to_string(position));
        if (text_of(field->FirstChildElement("comment")).empty())
            problems->push_back(at + ": no comment");
        if (field->FirstChildElement("value") == nullptr)
            problems->push_back(at + ": no value element");
        if (field->FirstChildElement("desc") == nullptr)
            problems->push_back(at + ": no desc element");
        for (const char *flag : {"optional", "enabled"}) {
            const TiXmlElement *element = field->FirstChildElement(flag);
            if (element != nullptr && text_of(element).empty())
                problems->push_back(at + ": empty " + flag);
        }
        declared.type = text_of(field->FirstChildElement("type"));
        declared.value = text_of(field->FirstChildElement("value"));
        declared.is_optional = same_ignoring_case(text_of(field->FirstChildElement("optional")),
                                                  "true");
        if (known_types.count(declared.type) == 0)
            problems->push_back(at + ": unknown type \"" + declared.type + "\"");

        const std::string &type = declared.type, &value = declared.value;
        bool parses = true;
        if (type == "STRING_SELECT_ONE" || type == "STRING_SELECT_MANY" || type == "STRING_RANGE") {
            const TiXmlElement *choices = section_list(section, value.c_str());
            if (value.empty() || choices == nullptr)
                problems->push_back(at + ": names no LIST of the section (\"" + value + "\")");
            else
                for (const TiXmlElement *choice = choices->FirstChildElement(); choice != nullptr;
                     choice = choice->NextSiblingElement())
                    declared.choices.push_back(choice->Value());
            if (choices != nullptr && declared.choices.empty())
                problems->push_back(at + ": LIST " + value + " offers no values");
        } else if (type == "INT_RANGE") {
            if (!parse_int_couple(value, LONG_MIN, LONG_MAX, &declared.min, &declared.max) ||
                declared.min > declared.max)
                problems->push_back(at + ": INT_RANGE bounds must be two integers, min,max");
        } else if (type == "BOOL") {
            parses = same_ignoring_case(value, "true") || same_ignoring_case(value, "false");
        } else {
            parses = plain_value_parses(type, value);
        }
        if (!parses)
            problems->push_back(at + ": default \"" + value + "\" is not a valid " + type);
        fields.push_back(declared);
    }
    return fields;
}

/* Compares <fields> with the "[?]TYPE[:N]" specs of <expected>. */
static void
compare_fields(const std::vector<DeclaredField> &fields, const std::vector<std::string> &expected,
               const std::string &where, Problems *problems)
{
    if (fields.size() != expected.size())
        problems->push_back(where + ": " + std::to_string(fields.size()) + " fields, expected " +
                            std::to_string(expected.size()));
    for (size_t i = 0; i < fields.size() && i < expected.size(); i++) {
        std::string want_type = expected[i];
        bool want_optional = !want_type.empty() && want_type[0] == '?';
        if (want_optional)
            want_type.erase(0, 1);
        long want_choices = -1;
        size_t colon = want_type.find(':');
        if (colon != std::string::npos) {
            want_choices = atol(want_type.c_str() + colon + 1);
            want_type.erase(colon);
        }
        std::string at = where + " field " + std::to_string(i) + " (" + fields[i].name + ")";
        if (fields[i].type != want_type)
            problems->push_back(at + ": type " + fields[i].type + ", expected " + want_type);
        if (fields[i].is_optional != want_optional)
            problems->push_back(at + (want_optional ? ": must be optional" : ": must not be optional"));
        if (want_choices >= 0 && (long)fields[i].choices.size() != want_choices)
            problems->push_back(at + ": " + std::to_string(fields[i].choices.size()) +
                                " choices, expected " + std::to_string(want_choices));
    }
}

/* Checks one section declaration against <expected>; fills <declared> for the
 * configuration checks. */
static Problems
check_section(const TiXmlElement *section, const ExpectedSection &expected,
              DeclaredSection *declared)
{
    Problems problems;
    std::string where = expected.name;
    for (const char *required : {"comment", "desc"})
        if (text_of(section->FirstChildElement(required)).empty())
            problems.push_back(where + ": no " + required);
    const TiXmlElement *enabled = section->FirstChildElement("enabled");
    if (enabled != nullptr && text_of(enabled).empty())
        problems.push_back(where + ": empty enabled");

    const TiXmlElement *global = section->FirstChildElement("global");
    if (global == nullptr) {
        problems.push_back(where + ": no global element");
    } else {
        declared->globals = read_field_list(section, global, where + " global", &problems);
        compare_fields(declared->globals, expected.globals, where + " global", &problems);
    }

    const TiXmlElement *subsections = section->FirstChildElement("subsection");
    const TiXmlElement *templates = section->FirstChildElement("template");
    size_t index = 0;
    for (const TiXmlElement *sub = subsections != nullptr ? subsections->FirstChildElement() : nullptr;
         sub != nullptr; sub = sub->NextSiblingElement(), index++) {
        std::string sub_where = where + " subsection " + sub->Value();
        if (index >= expected.subsections.size()) {
            problems.push_back(sub_where + ": not expected");
            continue;
        }
        if (expected.subsections[index].name != std::string(sub->Value()))
            problems.push_back(sub_where + ": expected " + expected.subsections[index].name +
                               " at place " + std::to_string(index));
        for (const char *required : {"comment", "template", "desc"})
            if (text_of(sub->FirstChildElement(required)).empty())
                problems.push_back(sub_where + ": no " + required);
        std::string template_name = text_of(sub->FirstChildElement("template"));
        const TiXmlElement *fields = templates != nullptr && !template_name.empty()
                                         ? templates->FirstChildElement(template_name.c_str())
                                         : nullptr;
        if (fields == nullptr) {
            problems.push_back(sub_where + ": template \"" + template_name + "\" is not declared");
            continue;
        }
        std::vector<DeclaredField> read = read_field_list(section, fields, sub_where, &problems);
        compare_fields(read, expected.subsections[index].fields, sub_where, &problems);
        declared->subsections[sub->Value()] = read;
    }
    if (index < expected.subsections.size())
        problems.push_back(where + ": " + std::to_string(index) + " subsections, expected " +
                           std::to_string(expected.subsections.size()));
    return problems;
}

/*--------------------------------------------------- configuration view ---*/

static const DeclaredField *
find_field(const std::vector<DeclaredField> &fields, const std::string &name)
{
    for (const DeclaredField &field : fields)
        if (field.name == name)
            return &field;
    return nullptr;
}

static int
choice_index(const DeclaredField &field, const std::string &name, bool ignore_case)
{
    for (size_t i = 0; i < field.choices.size(); i++)
        if (ignore_case ? same_ignoring_case(field.choices[i], name) : field.choices[i] == name)
            return (int)i;
    return -1;
}

/* Judges the value element <element> (null when absent) of <field> the way
 * loading does: an optional field needs its active attribute, and a text its
 * type cannot convert would stop the proxy at start-up. */
static void
check_value(const DeclaredField &field, const TiXmlElement *element, bool is_global,
            const std::string &where, Problems *problems)
{
    std::string at = where + " " + field.name;
    if (field.is_optional) {
        if (element == nullptr) {
            if (is_global)
                problems->push_back(at + ": optional global option missing");
            return;   /* an Item keeps the inactive default */
        }
        const char *active = element->Attribute("active");
        if (active == nullptr || !(same_ignoring_case(active, "true") ||
                                   same_ignoring_case(active, "false"))) {
            problems->push_back(at + ": optional field without active=\"true|false\"");
            return;
        }
        if (same_ignoring_case(active, "false"))
            return;   /* an inactive value is never converted */
    }
    std::string text = text_of(element);
    const std::string &type = field.type;
    bool parses = true;
    if (type == "BOOL") {
        parses = text == "true" || text == "TRUE" || text == "false" || text == "FALSE";
    } else if (type == "INT_RANGE") {
        long first, second;
        parses = parse_int_couple(text, field.min, field.max, &first, &second);
    } else if (type == "STRING_RANGE") {
        std::vector<std::string> pieces = split_commas(text);
        parses = pieces.size() == 2 && choice_index(field, pieces[0], true) >= 0 &&
                 choice_index(field, pieces[1], true) >= 0;
    } else if (type == "STRING_SELECT_ONE") {
        /* Loading accepts any text, but one that names no value selects nothing. */
        parses = choice_index(field, text, false) >= 0;
    } else if (type == "STRING_SELECT_MANY") {
        for (const std::string &name : split_commas(text))
            parses = parses && choice_index(field, name, false) >= 0;
    } else {
        parses = plain_value_parses(type, text);
    }
    if (!parses)
        problems->push_back(at + ": \"" + text + "\" is not a valid " + type);
}

/* Checks the configuration element <section> of a section declared as <declared>. */
static Problems
check_config_section(const TiXmlElement *section, const DeclaredSection &declared)
{
    Problems problems;
    std::string where = section->Value();
    std::set<std::string> seen_globals;
    for (const TiXmlElement *child = section->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        std::string name = child->Value();
        if (find_field(declared.globals, name) != nullptr) {
            if (!seen_globals.insert(name).second)
                problems.push_back(where + ": global option " + name + " given twice");
            continue;
        }
        auto sub = declared.subsections.find(name);
        if (sub == declared.subsections.end()) {
            problems.push_back(where + ": <" + name + "> declares no global option or subsection");
            continue;
        }
        std::string item_where = where + " " + name + " item";
        std::set<std::string> seen_fields;
        for (const TiXmlElement *value = child->FirstChildElement(); value != nullptr;
             value = value->NextSiblingElement()) {
            if (find_field(sub->second, value->Value()) == nullptr)
                problems.push_back(item_where + ": <" + value->Value() + "> is no field of " + name);
            else if (!seen_fields.insert(value->Value()).second)
                problems.push_back(item_where + ": field " + value->Value() + " given twice");
        }
        for (const DeclaredField &field : sub->second)
            check_value(field, child->FirstChildElement(field.name.c_str()), false, item_where,
                        &problems);
    }
    for (const DeclaredField &field : declared.globals)
        check_value(field, section->FirstChildElement(field.name.c_str()), true, where, &problems);
    return problems;
}

/*-------------------------------------------------------------- files ---*/

static std::unique_ptr<TiXmlDocument>
load_file(const char *relative)
{
    std::string path = std::string(PELMORA_SOURCE_DIR) + "/" + relative;
    std::unique_ptr<TiXmlDocument> doc(new TiXmlDocument(path));
    if (!doc->LoadFile())
        ADD_FAILURE() << path << ": " << doc->ErrorDesc() << " at line " << doc->ErrorRow();
    return doc;
}

static std::string
joined(const Problems &problems)
{
    std::string all;
    for (const std::string &problem : problems)
        all += "\n  " + problem;
    return all;
}

/* Reads every declared section of the shipped section file; checks of the
 * section file itself are the SectionFile tests. */
static std::map<std::string, DeclaredSection>
declared_sections(const TiXmlDocument &doc)
{
    std::map<std::string, DeclaredSection> sections;
    const TiXmlElement *root = doc.RootElement();
    for (const ExpectedSection &expected : expected_sections) {
        const TiXmlElement *section = root != nullptr ? root->FirstChildElement(expected.name) : nullptr;
        if (section != nullptr)
            check_section(section, expected, &sections[expected.name]);
    }
    return sections;
}

static std::string
item_value(const TiXmlElement *item, const char *field)
{
    return text_of(item->FirstChildElement(field));
}

/*------------------------------------------------------------- tests ---*/

TEST(SectionFile, DeclaresExactlyTheTwentyFiveSections)
{
    ASSERT_EQ(expected_sections.size(), 25u);
    std::unique_ptr<TiXmlDocument> doc = load_file("etc/section.xml");
    const TiXmlElement *root = doc->RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "section");

    std::map<std::string, int> count;
    for (const TiXmlElement *child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        count[child->Value()]++;
    for (const ExpectedSection &expected : expected_sections) {
        EXPECT_EQ(count[expected.name], 1) << expected.name;
        count.erase(expected.name);
    }
    for (const auto &unknown : count)
        ADD_FAILURE() << "the section file declares an unknown section " << unknown.first;
}

TEST(SectionFile, FieldsMatchTheirPositionsAndTypes)
{
    std::unique_ptr<TiXmlDocument> doc = load_file("etc/section.xml");
    const TiXmlElement *root = doc->RootElement();
    ASSERT_NE(root, nullptr);
    for (const ExpectedSection &expected : expected_sections) {
        SCOPED_TRACE(expected.name);
        const TiXmlElement *section = root->FirstChildElement(expected.name);
        if (section == nullptr) {
            ADD_FAILURE() << "no declaration";
            continue;
        }
        DeclaredSection declared;
        Problems problems = check_section(section, expected, &declared);
        EXPECT_TRUE(problems.empty()) << joined(problems);
    }
}

TEST(SectionFile, AccessDefaultsFollowThePolicy)
{
    /* allow_first defaults to true, so a configuration without access rules
     * admits nobody; trusted_forwarders starts empty; the authentication
     * service is named as host and port. */
    std::unique_ptr<TiXmlDocument> doc = load_file("etc/section.xml");
    std::map<std::string, DeclaredSection> sections = declared_sections(*doc);
    const std::vector<DeclaredField> &globals = sections["access"].globals;
    ASSERT_EQ(globals.size(), 4u);
    EXPECT_EQ(globals[0].name, "allow_first");
    EXPECT_TRUE(same_ignoring_case(globals[0].value, "true"));
    EXPECT_EQ(globals[2].name, "trusted_forwarders");
    EXPECT_EQ(globals[2].value, "");
    EXPECT_EQ(globals[3].name, "auth_service");
    EXPECT_EQ(globals[3].value, "pelmora-auth:8080");
}

/* The shipped default configuration, with the sections declared by the
 * shipped section file. */
class DefaultConfig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sections_doc_ = load_file("etc/section.xml");
        doc_ = load_file("etc/pelmora.xml");
        sections_ = declared_sections(*sections_doc_);
        root_ = doc_->RootElement();
        ASSERT_NE(root_, nullptr);
    }

    std::unique_ptr<TiXmlDocument> sections_doc_, doc_;
    std::map<std::string, DeclaredSection> sections_;
    const TiXmlElement *root_ = nullptr;
};

TEST_F(DefaultConfig, EverySectionLoadsWithoutAFatalValue)
{
    EXPECT_STREQ(root_->Value(), "pelmora");

    std::set<std::string> seen;
    for (const TiXmlElement *section = root_->FirstChildElement(); section != nullptr;
         section = section->NextSiblingElement()) {
        SCOPED_TRACE(section->Value());
        auto declared = sections_.find(section->Value());
        if (declared == sections_.end()) {
            ADD_FAILURE() << "not a section";
            continue;
        }
        EXPECT_TRUE(seen.insert(section->Value()).second) << "given twice";
        Problems problems = check_config_section(section, declared->second);
        EXPECT_TRUE(problems.empty()) << joined(problems);
    }
    for (const ExpectedSection &expected : expected_sections)
        EXPECT_EQ(seen.count(expected.name), 1u) << expected.name << " missing";
}

TEST_F(DefaultConfig, ServesLocalClientsAndNothingElse)
{

    /* Listens on 127.0.0.1:8080 only. */
    const TiXmlElement *network = root_->FirstChildElement("network");
    ASSERT_NE(network, nullptr);
    int listeners = 0;
    for (const TiXmlElement *listen = network->FirstChildElement("listen"); listen != nullptr;
         listen = listen->NextSiblingElement("listen")) {
        if (item_value(listen, "enabled") != "true")
            continue;
        listeners++;
        EXPECT_EQ(item_value(listen, "port"), "8080");
        EXPECT_EQ(item_value(listen, "address"), "127.0.0.1");
    }
    EXPECT_EQ(listeners, 1);

    /* Admits 127.0.0.1 for the web interface (bit 1), proxy requests (2) and
     * CONNECT (16); the privilege bits are the positions in the value list. */
    const TiXmlElement *access = root_->FirstChildElement("access");
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(text_of(access->FirstChildElement("allow_first")), "true");
    EXPECT_EQ(access->FirstChildElement("deny"), nullptr);
    const DeclaredField *privileges = find_field(sections_["access"].subsections["allow"], "privileges");
    ASSERT_NE(privileges, nullptr);
    const TiXmlElement *allow = access->FirstChildElement("allow");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(item_value(allow, "enabled"), "true");
    EXPECT_EQ(item_value(allow, "ip_ranges"), "127.0.0.1");
    EXPECT_EQ(item_value(allow, "authenticate"), "false");
    unsigned mask = 0;
    for (const std::string &name : split_commas(item_value(allow, "privileges"))) {
        int bit = choice_index(*privileges, name, false);
        ASSERT_GE(bit, 0) << name;
        mask |= 1u << bit;
    }
    EXPECT_EQ(mask, 1u | 2u | 16u);
    EXPECT_EQ(allow->NextSiblingElement("allow"), nullptr);

    /* One request rule that lets CONNECT reach port 443. */
    const TiXmlElement *general = root_->FirstChildElement("general");
    ASSERT_NE(general, nullptr);
    const TiXmlElement *rule = general->FirstChildElement("general");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(item_value(rule, "cports"), "443");
    EXPECT_EQ(rule->NextSiblingElement("general"), nullptr);

    /* No section but these ships a rule, and every filter, scanner, directory
     * and upstream feature is switched off. */
    static const std::set<std::string> with_rules = {"access", "cache", "general", "network"};
    static const std::set<std::string> switched_on = {"cache"};
    for (const TiXmlElement *section = root_->FirstChildElement(); section != nullptr;
         section = section->NextSiblingElement()) {
        std::string name = section->Value();
        SCOPED_TRACE(name);
        if (with_rules.count(name) == 0) {
            for (const auto &sub : sections_[name].subsections)
                EXPECT_EQ(section->FirstChildElement(sub.first.c_str()), nullptr) << sub.first;
        }
        const std::vector<DeclaredField> &globals = sections_[name].globals;
        if (!globals.empty() && globals[0].name == "enabled" && switched_on.count(name) == 0) {
            EXPECT_EQ(text_of(section->FirstChildElement("enabled")), "false");
        }
    }
}

/*------------------------------------------ the checks catch real faults ---*/

/* Each fixture holds one fault; the checker must name it. */
struct FaultCase {
    const char *xml;       /* one section declaration, named "demo" */
    const char *config;    /* its configuration element, or null */
    const char *problem;   /* text the reported problem must contain */
};

static const ExpectedSection demo_expected = {
    "demo", {"BOOL", "STRING"}, {{"rule", {"BOOL", "?INT_RANGE", "STRING_SELECT_MANY:2", "FILE_SIZE"}}}};

#define DEMO_GLOBAL                                                                               \
    "<global><enabled n='0'><comment>E</comment><value>true</value><type>BOOL</type><desc/>"      \
    "</enabled><name n='1'><comment>N</comment><value/><type>STRING</type><desc/></name></global>"
#define DEMO_SELECT "<select><modes><a/><b/></modes></select>"
#define DEMO_RULE(hours_value, modes_list)                                                        \
    "<template><t><on n='0'><comment>O</comment><value>true</value><type>BOOL</type><desc/></on>" \
    "<hours n='1'><comment>H</comment><value>" hours_value "</value><type>INT_RANGE</type>"       \
    "<optional>true</optional><desc/></hours><modes n='2'><comment>M</comment><value>"            \
    modes_list "</value><type>STRING_SELECT_MANY</type><desc/></modes><size n='3'><comment>S"     \
    "</comment><value>1M</value><type>FILE_SIZE</type><desc/></size></t></template>"
#define DEMO_SUB "<subsection><rule><comment>R</comment><template>t</template><desc>D</desc></rule></subsection>"
#define DEMO_HEAD "<demo><comment>C</comment><desc>D</desc>"
#define DEMO_OK DEMO_HEAD DEMO_SELECT DEMO_GLOBAL DEMO_RULE("0,23", "modes") DEMO_SUB "</demo>"

static const FaultCase fault_cases[] = {
    /* the well-formed fixture itself passes, so the rows below fail for their fault only */
    {DEMO_OK, nullptr, nullptr},
    {DEMO_OK, "<demo><enabled>true</enabled><name>x</name><rule><on>true</on><hours active='true'>"
              "5,7</hours><modes>a,b</modes><size>2K</size></rule></demo>", nullptr},
    /* two global fields swapped */
    {DEMO_HEAD DEMO_SELECT "<global><name n='0'><comment>N</comment><value/><type>STRING</type><desc/>"
     "</name><enabled n='1'><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
     "</global>" DEMO_RULE("0,23", "modes") DEMO_SUB "</demo>", nullptr, "type STRING, expected BOOL"},
    /* a field numbered for the wrong place */
    {DEMO_HEAD DEMO_SELECT "<global><enabled n='0'><comment>E</comment><value>true</value><type>BOOL"
     "</type><desc/></enabled><name n='2'><comment>N</comment><value/><type>STRING</type><desc/></name>"
     "</global>" DEMO_RULE("0,23", "modes") DEMO_SUB "</demo>", nullptr, "attribute n must be 1"},
    /* a choice field naming a list the section lacks */
    {DEMO_HEAD DEMO_SELECT DEMO_GLOBAL DEMO_RULE("0,23", "mode") DEMO_SUB "</demo>", nullptr,
     "names no LIST"},
    /* INT_RANGE bounds that are not a couple */
    {DEMO_HEAD DEMO_SELECT DEMO_GLOBAL DEMO_RULE("23", "modes") DEMO_SUB "</demo>", nullptr,
     "two integers"},
    /* a subsection naming an undeclared template */
    {DEMO_HEAD DEMO_SELECT DEMO_GLOBAL DEMO_RULE("0,23", "modes")
     "<subsection><rule><comment>R</comment><template>x</template><desc>D</desc></rule></subsection>"
     "</demo>", nullptr, "template \"x\" is not declared"},
    /* a section without its description */
    {"<demo><comment>C</comment>" DEMO_SELECT DEMO_GLOBAL DEMO_RULE("0,23", "modes") DEMO_SUB "</demo>",
     nullptr, "no desc"},
    /* configuration faults, against the well-formed declaration */
    {DEMO_OK, "<demo><enabled>True</enabled><name/></demo>", "is not a valid BOOL"},
    {DEMO_OK, "<demo><enabled>true</enabled><nam/></demo>", "declares no global option"},
    {DEMO_OK, "<demo><enabled>true</enabled><rule><on>true</on><hours>5,7</hours><modes/>"
              "<size>1M</size></rule></demo>", "without active"},
    {DEMO_OK, "<demo><enabled>true</enabled><rule><on>true</on><hours active='true'>5,30</hours>"
              "<modes/><size>1M</size></rule></demo>", "is not a valid INT_RANGE"},
    {DEMO_OK, "<demo><enabled>true</enabled><rule><on>true</on><modes>a,c</modes>"
              "<size>1M</size></rule></demo>", "is not a valid STRING_SELECT_MANY"},
    {DEMO_OK, "<demo><enabled>true</enabled><rule><on>true</on><modes/></rule></demo>",
     "is not a valid FILE_SIZE"},   /* an absent size reads as the empty text */
    {DEMO_OK, "<demo><enabled>true</enabled><rule><on>true</on><size>1M</size><sise/></rule></demo>",
     "is no field of rule"},
};

TEST(SectionFileChecks, ReportTheFaultOfEachFixture)
{
    for (const FaultCase &c : fault_cases) {
        SCOPED_TRACE(std::string(c.xml) + "\n" + (c.config != nullptr ? c.config : "-"));
        TiXmlDocument doc;
        doc.Parse(c.xml);
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        DeclaredSection declared;
        Problems problems = check_section(doc.RootElement(), demo_expected, &declared);
        if (c.config != nullptr) {
            ASSERT_TRUE(problems.empty()) << joined(problems);
            TiXmlDocument config;
            config.Parse(c.config);
            ASSERT_FALSE(config.Error()) << config.ErrorDesc();
            problems = check_config_section(config.RootElement(), declared);
        }
        if (c.problem == nullptr) {
            EXPECT_TRUE(problems.empty()) << joined(problems);
            continue;
        }
        bool named = false;
        for (const std::string &problem : problems)
            named = named || problem.find(c.problem) != std::string::npos;
        EXPECT_TRUE(named) << "expected \"" << c.problem << "\" among:" << joined(problems);
    }
}
