/*
 * section.cpp - the configuration model: value parsers and value types,
 * fields and field lists, Items, subsections, the Section base with its lock
 * and registry, the reading of a section's declaration from the section file,
 * the copying of a section's values from and into its element of the XML
 * configuration, and the profile test of rules.
 *
 * DESIGN: a section's data members are guarded by its own lock (a
 * reader-writer lock, or a mutex for a section that needs condition waits).
 * Section::map is filled by the constructors during start-up and read without
 * a lock afterwards. Item ids come from one atomic counter shared by every
 * section, because sections change at the same time under different locks.
 * A flaw in the section file is our own build's fault, not outside input, so
 * it stops the process through the assertion convention.
 */
#include "section.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "assertion.h"
#include "log.h"
#include "misc.h"
#include "sectionfile.h"
#include "xml_element.h"

// filesize_read() stops collecting the suffix at this many characters and leaves the rest of the
// text unread, so an over-long suffix is compared by its first ten characters only.
static const size_t FILESIZE_SUFFIX_MAX = 10; /* characters of a size suffix */
// port_read() checks this bound after every digit, so a long run of digits is refused before the
// int accumulating it can overflow.
static const int PORT_MAX = 65535;

// Keeps the three outcomes of decl_text() apart, so a caller can require a child, allow it to be
// missing, or refuse an empty one separately; an empty <enabled/> is refused while a missing one
// reads as true.
enum DeclText { DECL_TEXT, DECL_EMPTY, DECL_ABSENT };

static DeclText decl_text(TiXmlElement *parent, const char *child, std::string *out);
static bool decl_is_true(const std::string &text);
static unsigned long long filesize_read(const std::string &text, unsigned long long limit,
                                        unsigned long long *multiplier);
static int port_read(const std::string &text);
static int field_width(FieldType type);
static bool section_field_known(const FieldVector &fields, const char *name);

/*---------------------------------------------------------- value parsers ---*/
int
string_to_int(const std::string &text)
{
    // An empty text is 0, not an error, so an element with no text gives a numeric field zero.
    if (text.empty())
        return 0;
    const char *start = text.c_str();
    char *end = nullptr;
    // Cleared first so that ERANGE can only come from this strtol() call.
    errno = 0;
    // strtol() skips leading white space, so " 12" is accepted, while "12 " is refused because end
    // stops at the space before the string's end. Where long is wider than int, "3000000000"
    // parses without ERANGE and is refused by the INT_MAX test instead.
    long value = strtol(start, &end, 10);
    /* Compare with the string's size, not the NUL: an embedded NUL is junk. */
    if (end == start || end != start + text.size() || errno == ERANGE || value < INT_MIN ||
        value > INT_MAX)
        throw ConfigError();
    return (int)value;
}

unsigned int
string_to_uint(const std::string &text)
{
    if (text.empty())
        return 0;
    const char *start = text.c_str();
    const char *digits = start;
    // strtoul() skips white space itself, so the sign test must skip it too, or " -1" would slip
    // past it.
    while (isspace((unsigned char)*digits))
        digits++;
    /* strtoul() would quietly turn "-1" into the largest value. */
    if (*digits == '-')
        throw ConfigError();
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(start, &end, 10);
    if (end == start || end != start + text.size() || errno == ERANGE || value > UINT_MAX)
        throw ConfigError();
    return (unsigned int)value;
}

double
string_to_double(const std::string &text)
{
    if (text.empty())
        return 0;
    const char *start = text.c_str();
    char *end = nullptr;
    // Unlike the integer parsers this checks only that the whole text was consumed; "1e3" gives
    // 1000 and "1.5x" is refused.
    double value = strtod(start, &end);
    if (end == start || end != start + text.size())
        throw ConfigError();
    return value;
}

unsigned int
string_to_filesize(const std::string &text)
{
    // The digits are bounded by UINT_MAX before the suffix is applied, and the product is taken in
    // 32 bits; "10k" comes back as 10 with multiplier 1024, giving 10240.
    unsigned long long multiplier = 1;
    unsigned int number = (unsigned int)filesize_read(text, UINT_MAX, &multiplier);
    /* A 32-bit size wraps: "4g" is 0. */
    return number * (unsigned int)multiplier;
}

unsigned long long
string_to_longfilesize(const std::string &text)
{
    unsigned long long multiplier = 1;
    // Same reading with a 64-bit bound on the digits; "3g" gives 3 * 1073741824 = 3221225472.
    unsigned long long number = filesize_read(text, ULLONG_MAX, &multiplier);
    return number * multiplier;
}

unsigned int
address_to_int(const std::string &text)
{
    size_t start = text.find_first_not_of(' ');
    // StringList drops a piece after a trailing separator, so without this test "1.2.3.4." would
    // split into four pieces and be accepted.
    if (start == std::string::npos || text.back() == '.')
        throw ConfigError();
    StringList parts(text.substr(start), '.');
    if (parts.size() != 4)
        throw ConfigError();
    unsigned int address = 0;
    for (const std::string &part : parts) {
        if (part.empty())
            throw ConfigError();
        unsigned int value = 0;
        // Only decimal digits are allowed, and each part is tested after every digit: "0010" gives
        // 10, while "0300" passes 0, 3 and 30 and is refused at 300.
        for (char c : part) {
            if (c < '0' || c > '9')
                throw ConfigError();
            value = value * 10 + (unsigned int)(c - '0');
            if (value > 255)
                throw ConfigError();
        }
        address = (address << 8) | value;
    }
    return address;
}

IpAddress
IpAddress::from_ipv4(unsigned int address)
{
    // Builds the IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four address bytes in
    // network order, so IPv4 and IPv6 addresses share one 16-byte space and one ordering.
    IpAddress ip = {};
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; i++)
        ip.bytes[12 + i] = (unsigned char)(address >> (24 - 8 * i));
    return ip;
}

bool
IpAddress::is_ipv4() const
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(bytes, mapped, sizeof(mapped)) == 0;
}

std::string
IpAddress::text() const
{
    char text[INET6_ADDRSTRLEN] = "";
    if (is_ipv4())
        inet_ntop(AF_INET, bytes + 12, text, sizeof(text));
    else
        inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return text;
}

int
IpAddress::compare(const IpAddress &other) const
{
    // Bytes are in network order, so memcmp() orders addresses numerically; the sign of the result
    // is what IpRange::has() tests.
    return memcmp(bytes, other.bytes, sizeof(bytes));
}

IpAddress
address_to_ip(const std::string &text)
{
    // A colon anywhere selects IPv6; any other text must be a dotted IPv4 address and comes back
    // in mapped form.
    if (text.find(':') == std::string::npos)
        return IpAddress::from_ipv4(address_to_int(text));
    size_t start = text.find_first_not_of(' ');
    IpAddress ip;
    // Leading spaces are skipped, but anything after the address makes inet_pton() fail and the
    // text is refused.
    if (start == std::string::npos || inet_pton(AF_INET6, text.c_str() + start, ip.bytes) != 1)
        throw ConfigError();
    return ip;
}

bool
address_parse(const std::string &text, IpAddress *address)
{
    // Turns ConfigError into false; *address is written only when the text parses.
    try {
        *address = address_to_ip(text);
        return true;
    } catch (const ConfigError &) {
        return false;
    }
}

/*------------------------------------------------------------ value types ---*/
StringList::StringList(const std::string &text, char separator)
{
    parse(text, separator);
}

void
StringList::parse(const std::string &text, char separator)
{
    // Pieces are appended to whatever the list already holds. "a,,b," gives "a", "" and "b", and
    // ",a" gives "" and "a".
    if (text.empty())
        return;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            /* A trailing separator leaves nothing behind it: no piece. */
            if (start < text.size())
                push_back(text.substr(start));
            return;
        }
        push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool
StringList::has(const std::string &text) const
{
    // An empty text is never found, even in a list that holds an empty piece.
    if (text.empty())
        return false;
    for (const std::string &element : *this)
        if (element == text)
            return true;
    return false;
}

std::string
StringList::join(const std::string &separator) const
{
    std::string joined;
    for (size_t i = 0; i < size(); i++) {
        if (i > 0)
            joined += separator;
        joined += (*this)[i];
    }
    return joined;
}

Couple::Couple(const std::string &text) : StringList(text, ',')
{
    // Exactly two pieces are required: "a,b,c" and "a" are refused, and so is "a," since the
    // trailing separator yields no second piece.
    if (size() != 2)
        throw ConfigError();
}

std::string
Couple::first() const
{
    return (*this)[0];
}

std::string
Couple::second() const
{
    return (*this)[1];
}

StringSelect::StringSelect(const std::string &name, const std::string &comment,
                           const std::string &desc, bool selected)
    : name(name), comment(comment), desc(desc), selected(selected)
{
}

void
StringSelectVector::reset()
{
    for (StringSelect &value : *this)
        value.selected = false;
}

int
StringSelectVector::case_indexof(const std::string &text) const
{
    // Returns the first name equal to text ignoring case; no match throws ConfigError rather than
    // returning -1.
    for (size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].name.c_str(), text.c_str()) == 0)
            return (int)i;
    throw ConfigError();
}

IpRange::IpRange(const std::string &text)
{
    static const char V4_LOW[] = "0.0.0.0", V4_HIGH[] = "255.255.255.255";
    static const char V6_LOW[] = "::", V6_HIGH[] = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    size_t dash = text.find('-');
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        /* A prefix: IPv6 only, the IPv4 forms stay as they always were. */
        if (dash != std::string::npos || text.find(':') == std::string::npos)
            throw ConfigError();
        // The prefix length must be one to three decimal digits and at most 128, so "/", "/-1" and
        // "/0128" are refused.
        std::string bits_text = text.substr(slash + 1);
        if (bits_text.empty() || bits_text.size() > 3 ||
            bits_text.find_first_not_of("0123456789") != std::string::npos)
            throw ConfigError();
        int bits = atoi(bits_text.c_str());
        if (bits > 128)
            throw ConfigError();
        IpAddress base = address_to_ip(text.substr(0, slash));
        first = last = base;
        // Each byte keeps the prefix bits still left for it. For a /20, bytes 0 and 1 get mask
        // 0xff, byte 2 has 4 bits left and gets 0xf0, and later bytes get 0; first clears the host
        // bits and last sets them.
        for (int i = 0; i < 16; i++) {
            int kept = bits - 8 * i; /* prefix bits in this byte */
            unsigned char mask = kept >= 8   ? 0xff
                                 : kept <= 0 ? 0
                                             : (unsigned char)(0xff << (8 - kept));
            first.bytes[i] = base.bytes[i] & mask;
            last.bytes[i] = base.bytes[i] | (unsigned char)~mask;
        }
        first_text = first.text();
        last_text = last.text();
        return;
    }
    if (dash == std::string::npos) {
        // Without a dash, an empty text covers the whole IPv4 space and any other text is a range
        // of one address.
        first_text = text.empty() ? V4_LOW : text;
        last_text = text.empty() ? V4_HIGH : text;
    } else {
        first_text = text.substr(0, dash);
        last_text = text.substr(dash + 1);
        /* An open end belongs to the family of the end that is given. */
        bool is_v6 =
            first_text.find(':') != std::string::npos || last_text.find(':') != std::string::npos;
        if (first_text.empty())
            first_text = is_v6 ? V6_LOW : V4_LOW;
        if (last_text.empty())
            last_text = is_v6 ? V6_HIGH : V4_HIGH;
    }
    // The ends are not put in order; a range given high to low is accepted and then contains no
    // address, since has() needs first <= address <= last.
    first = address_to_ip(first_text);
    last = address_to_ip(last_text);
    /* "10.0.0.1-::1" names no range anybody means. */
    if ((first_text.find(':') == std::string::npos) != (last_text.find(':') == std::string::npos))
        throw ConfigError();
}

bool
IpRange::has(const std::string &address) const
{
    // An address that does not parse throws ConfigError out of has().
    return has(address_to_ip(address));
}

bool
IpRange::has(const IpAddress &address) const
{
    return first.compare(address) <= 0 && address.compare(last) <= 0;
}

bool
IpRange::has(unsigned int address) const
{
    return has(IpAddress::from_ipv4(address));
}

void
IpRangeList::parse(const std::string &text)
{
    // The source text is kept alongside the ranges it produced; pieces are appended, so parsing
    // twice adds to the list.
    this->text = text;
    for (const std::string &piece : StringList(text, ','))
        emplace_back(piece);
}

bool
IpRangeList::has(const std::string &address) const
{
    // An empty list matches everything and returns before parsing, so even an unparsable address
    // gives true.
    if (empty())
        return true;
    return has(address_to_ip(address));
}

bool
IpRangeList::has(const IpAddress &address) const
{
    if (empty())
        return true;
    for (const IpRange &range : *this)
        if (range.has(address))
            return true;
    return false;
}

bool
IpRangeList::has(unsigned int address) const
{
    return has(IpAddress::from_ipv4(address));
}

PortRange::PortRange(const std::string &text)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // Both ends must be ports from 1 to 65535, and their order is not checked: "8080-80" is
        // accepted and matches no port. "-80" is refused because its empty low end fails
        // port_read().
        low = high = port_read(text);
    } else {
        low = port_read(text.substr(0, dash));
        high = port_read(text.substr(dash + 1));
    }
}

bool
PortRange::has(int port) const
{
    return low <= port && port <= high;
}

void
PortRangeList::parse(const std::string &text)
{
    // Ranges are appended and no source text is kept, unlike IpRangeList.
    for (const std::string &piece : StringList(text, ','))
        emplace_back(piece);
}

bool
PortRangeList::has(int port) const
{
    // As with IP ranges, an empty list admits every port.
    if (empty())
        return true;
    for (const PortRange &range : *this)
        if (range.has(port))
            return true;
    return false;
}

/*------------------------------------------------------------------ fields ---*/
static const struct {
    const char *name;
    FieldType type;
} field_types[] = {
    {"INT", FieldType::INT},
    {"UINT", FieldType::UINT},
    {"BOOL", FieldType::BOOL},
    {"DOUBLE", FieldType::DOUBLE},
    {"STRING", FieldType::STRING},
    {"MULTILINE_STRING", FieldType::MULTILINE_STRING},
    {"STRING_SELECT_ONE", FieldType::STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", FieldType::STRING_SELECT_MANY},
    {"STRING_LIST", FieldType::STRING_LIST},
    {"IP_RANGE_LIST", FieldType::IP_RANGE_LIST},
    {"PORT_RANGE_LIST", FieldType::PORT_RANGE_LIST},
    {"STRING_RANGE", FieldType::STRING_RANGE},
    {"INT_RANGE", FieldType::INT_RANGE},
    {"FILE_SIZE", FieldType::FILE_SIZE},
    {"LONG_FILE_SIZE", FieldType::LONG_FILE_SIZE},
};

// A default that does not parse throws ConfigError out of this constructor; FieldVector::parse()
// turns that into a stop.
Field::Field(bool enabled, const std::string &name, const std::string &comment,
             const std::string &desc, const std::string &default_text, FieldType type,
             bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), optional(optional),
      width(field_width(type)), min(0), max(0), active(false), text(default_text), number(0),
      number2(0), unsigned_number(0), long_number(0), real_number(0)
{
    switch (type) {
    case FieldType::BOOL:
        // The default is read case-insensitively here, while convert() accepts only "true",
        // "TRUE", "false" and "FALSE", so "True" works as a default but is refused when loaded.
        number = strcasecmp(text.c_str(), "true") == 0 ? 1 : 0;
        break;
    case FieldType::INT:
        /* Unbounded until its section gives it its range. */
        min = INT_MIN;
        max = INT_MAX;
        number_parse();
        break;
    case FieldType::INT_RANGE: {
        /* The default of a range field is its bounds, not a value. */
        Couple bounds(text);
        min = string_to_int(bounds.first());
        max = string_to_int(bounds.second());
        break;
    }
    default:
        /* Numbers are parsed now; lists when loaded or edited; choices need
         * their values. */
        number_parse();
        break;
    }
}

void
Field::number_parse()
{
    // Only the scalar numeric types are parsed; other types leave every number untouched. The
    // parsers throw ConfigError on bad text.
    switch (type) {
    case FieldType::INT:
        number = string_to_int(text);
        break;
    case FieldType::UINT:
        unsigned_number = string_to_uint(text);
        break;
    case FieldType::FILE_SIZE:
        unsigned_number = string_to_filesize(text);
        break;
    case FieldType::LONG_FILE_SIZE:
        long_number = string_to_longfilesize(text);
        break;
    case FieldType::DOUBLE:
        real_number = string_to_double(text);
        break;
    default:
        break;
    }
}

// choices and choices2 start as separate copies of one list; STRING_RANGE looks up its first half
// in choices and its second half in choices2.
Field::Field(bool enabled, const std::string &name, const std::string &comment,
             const std::string &desc, const StringSelectVector &values, FieldType type,
             bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), optional(optional),
      width(field_width(type)), min(0), max(0), active(false), text(), number(0), number2(0),
      unsigned_number(0), long_number(0), real_number(0), choices(values), choices2(values)
{
}

FieldType
Field::type_get(const std::string &name)
{
    // An unknown type name is a flaw in the section file and stops the process.
    for (const auto &entry : field_types)
        if (name == entry.name)
            return entry.type;
    assertion_fail(__FILE__, __LINE__, "type_get");
}

std::string
Field::nature() const
{
    switch (type) {
    case FieldType::INT:
        // The text follows min and max as field_bounds_apply() set them, for example "an integer
        // between 1 and 65535 inclusive" for a port bounded to that range.
        if (min == INT_MIN && max == INT_MAX)
            return "an integer";
        if (max == INT_MAX)
            return "an integer of at least " + std::to_string(min);
        return "an integer between " + std::to_string(min) + " and " + std::to_string(max) +
               " inclusive";
    case FieldType::UINT:
        return "a positive integer";
    case FieldType::BOOL:
        return "true or false";
    case FieldType::DOUBLE:
        return "a floating point number";
    case FieldType::STRING:
        return "a string";
    case FieldType::MULTILINE_STRING:
        return "a multi-line string";
    case FieldType::STRING_SELECT_ONE:
        return "a string among these values : " + possible_values();
    case FieldType::STRING_SELECT_MANY:
        return "a list of strings among these values : " + possible_values();
    case FieldType::STRING_LIST:
        return "a string list";
    case FieldType::IP_RANGE_LIST:
        return "an IP range list (see manual)";
    case FieldType::PORT_RANGE_LIST:
        return "a port range list (see manual)";
    case FieldType::STRING_RANGE:
        return "a couple of strings among these values : " + possible_values();
    case FieldType::INT_RANGE:
        return "a couple of integers between " + std::to_string(min) + " and " +
               std::to_string(max) + " inclusive";
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE:
        return "a file size (for example 120, 10K, 1M)";
    }
    return "";
}

std::string
Field::possible_values() const
{
    std::string joined;
    // Names only, joined with commas; a STRING_RANGE field lists its first-half choices.
    for (size_t i = 0; i < choices.size(); i++) {
        if (i > 0)
            joined += ",";
        joined += choices[i].name;
    }
    return joined;
}

std::string
Field::error_text(const XmlElement &cursor) const
{
    // Returns the same facts error_log() gives as one sentence, and does not stop the process.
    return string_format(
        "configuration line %d: bad value \"%s\" for field %s in %s; %s must be %s",
        cursor.line_of(name), text.c_str(), name.c_str(), cursor.where().c_str(), name.c_str(),
        nature().c_str());
}

void
Field::error_log(const XmlElement &cursor) const
{
    // After these two lines assertion_fail() ends the process, so a value that fails convert()
    // during load() is never kept.
    putlog(LOG_ERROR, "configuration line %d: bad value \"%s\" for field %s in %s",
           cursor.line_of(name), text.c_str(), name.c_str(), cursor.where().c_str());
    putlog(LOG_ERROR,
           "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           cursor.section_get().c_str(), cursor.element_get().c_str(), name.c_str(),
           nature().c_str(), text.c_str());
    assertion_fail(__FILE__, __LINE__, "error_log");
}

void
Field::load(XmlElement &cursor)
{
    // A disabled field reads nothing and keeps the value it had.
    if (!enabled)
        return;
    std::string value = cursor.string_read(name);
    /* check_active() may throw: read it before changing anything, so that a
     * field whose element is missing keeps its value. */
    if (optional)
        active = cursor.check_active(name);
    // The text is stored even for an inactive optional field, but it is not converted, so its
    // numbers and lists keep their earlier values.
    text = value;
    if (optional && !active)
        return;
    try {
        convert();
    } catch (const ConfigError &) {
        // error_log() ends in assertion_fail(); a ConfigError from convert() does not reach
        // load()'s caller.
        error_log(cursor);
    }
}

void
Field::convert()
{
    // Derives the typed values from text. A throw can leave the field partly changed: text is
    // already new while the numbers keep their old values.
    switch (type) {
    case FieldType::INT:
        number_parse();
        // min and max are the bounds field_bounds_apply() set; a field bounded 1 to 65535 refuses
        // "0" here.
        if (number < min || number > max)
            throw ConfigError();
        break;
    case FieldType::UINT:
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE:
    case FieldType::DOUBLE:
        number_parse();
        break;
    case FieldType::BOOL:
        if (text == "true" || text == "TRUE")
            number = 1;
        else if (text == "false" || text == "FALSE")
            number = 0;
        else
            throw ConfigError();
        break;
    case FieldType::STRING:
    case FieldType::MULTILINE_STRING:
        break;
    case FieldType::STRING_SELECT_ONE: {
        bool is_found = false;
        // Every choice's flag is set by exact, case-sensitive match. number becomes the index of
        // the first match; if nothing matches, all flags are cleared, number keeps its old value
        // and no error is raised.
        for (size_t i = 0; i < choices.size(); i++) {
            choices[i].selected = choices[i].name == text;
            if (choices[i].selected && !is_found) {
                number = (int)i;
                is_found = true;
            }
        }
        break;
    }
    case FieldType::STRING_SELECT_MANY: {
        // Names that are not choices are ignored. With choices a, b, c and text "c,a", bits 0 and
        // 2 are set and number is 5.
        list = StringList(text, ',');
        unsigned int mask = 0;
        for (size_t i = 0; i < choices.size(); i++) {
            choices[i].selected = list.has(choices[i].name);
            /* The mask has 32 bits; later values are still flagged selected. */
            if (choices[i].selected && i < 32)
                mask |= 1U << i;
        }
        number = (int)mask;
        break;
    }
    case FieldType::STRING_LIST:
        list = StringList(text, ',');
        break;
    case FieldType::IP_RANGE_LIST: {
        // Parsed into a local first, so a bad range throws before ip_ranges is touched.
        IpRangeList ranges;
        ranges.parse(text);
        ip_ranges = ranges;
        break;
    }
    case FieldType::PORT_RANGE_LIST: {
        PortRangeList ranges;
        ranges.parse(text);
        port_ranges = ranges;
        break;
    }
    case FieldType::STRING_RANGE: {
        // Both halves must name a choice, matched ignoring case, or ConfigError is thrown before
        // number or number2 changes.
        Couple couple(text);
        int first = choices.case_indexof(couple.first());
        int second = choices2.case_indexof(couple.second());
        number = first;
        number2 = second;
        break;
    }
    case FieldType::INT_RANGE: {
        Couple couple(text);
        int first = string_to_int(couple.first());
        int second = string_to_int(couple.second());
        // Each end must lie within the bounds from the default; the two ends are not ordered, so
        // "9,2" is accepted.
        if (first < min || first > max || second < min || second > max)
            throw ConfigError();
        number = first;
        number2 = second;
        break;
    }
    }
}

void
Field::save(TiXmlElement *parent) const
{
    // The new nodes are linked into parent, which owns them from then on. An empty text gives an
    // element with no text child.
    TiXmlElement *element = new TiXmlElement(name);
    if (optional)
        element->SetAttribute("active", active ? "true" : "false");
    if (!text.empty())
        element->LinkEndChild(new TiXmlText(text));
    parent->LinkEndChild(element);
}

FieldVector::FieldVector(TiXmlElement *list, const SelectMap &selects)
{
    parse(list, selects);
}

void
FieldVector::parse(TiXmlElement *list, const SelectMap &selects)
{
    // Fields are appended in declaration order; a null list stops the process.
    PELM_ASSERT_IN(list != nullptr, "parse");
    int position = 0;
    for (TiXmlElement *decl = list->FirstChildElement(); decl != nullptr;
         decl = decl->NextSiblingElement(), position++) {
        /* "n" numbers the fields so that a misplaced one is caught here
         * rather than read at the wrong position by its section. */
        const char *n = decl->Attribute("n");
        // n must count 0, 1, 2 in document order; text that is not an integer becomes -1 and so
        // never matches.
        PELM_ASSERT_IN(n != nullptr && *n != '\0', "parse");
        int n_value = -1;
        try {
            n_value = string_to_int(n);
        } catch (const ConfigError &) {
            n_value = -1;
        }
        PELM_ASSERT_IN(n_value == position, "parse");

        // comment and type must have text; value and desc must be present but may be empty;
        // optional and enabled may be left out but not given empty.
        std::string comment, value, type_name, optional, desc, enabled;
        PELM_ASSERT_IN(decl_text(decl, "comment", &comment) == DECL_TEXT, "parse");
        PELM_ASSERT_IN(decl_text(decl, "value", &value) != DECL_ABSENT, "parse");
        PELM_ASSERT_IN(decl_text(decl, "type", &type_name) == DECL_TEXT, "parse");
        DeclText optional_state = decl_text(decl, "optional", &optional);
        PELM_ASSERT_IN(optional_state != DECL_EMPTY, "parse");
        PELM_ASSERT_IN(decl_text(decl, "desc", &desc) != DECL_ABSENT, "parse");
        DeclText enabled_state = decl_text(decl, "enabled", &enabled);
        PELM_ASSERT_IN(enabled_state != DECL_EMPTY, "parse");

        FieldType type = Field::type_get(type_name);
        // optional holds only when its text is "true" in any case; enabled holds when the child is
        // missing or says "true".
        bool is_optional = optional_state == DECL_TEXT && decl_is_true(optional);
        bool is_enabled = enabled_state == DECL_ABSENT || decl_is_true(enabled);
        const std::string &name = decl->ValueStr();

        if (type == FieldType::STRING_SELECT_ONE || type == FieldType::STRING_SELECT_MANY ||
            type == FieldType::STRING_RANGE) {
            // For select types, value names one of the section's select lists; an unknown name
            // gives the field no choices rather than an error.
            SelectMap::const_iterator values = selects.find(value);
            emplace_back(is_enabled, name, comment, desc,
                         values == selects.end() ? StringSelectVector() : values->second, type,
                         is_optional);
            continue;
        }
        try {
            emplace_back(is_enabled, name, comment, desc, value, type, is_optional);
        } catch (const ConfigError &) {
            putlog(LOG_ERROR,
                   "section file: field %s of type %s has a default value that does not parse: %s",
                   name.c_str(), type_name.c_str(), value.c_str());
            assertion_fail(__FILE__, __LINE__, "parse");
        }
    }
}

void
FieldVector::save(TiXmlElement *parent) const
{
    // Fields are written in declaration order, each as its own child of parent.
    for (const Field &field : *this)
        field.save(parent);
}

/*------------------------------------------------------------------- items ---*/
std::atomic<int> Item::count{0};

// The item starts from its subsection's declared fields with their defaults and then reads each
// from cursor; a null cursor leaves the defaults.
Item::Item(const Subsection &subsection, XmlElement *cursor)
    : section_name(subsection.section_name), subsection_name(subsection.name),
      fields(subsection.fields), id(count.fetch_add(1))
{
    if (cursor == nullptr)
        return;
    for (Field &field : fields) {
        try {
            field.load(*cursor);
        } catch (const ConfigError &) {
            /* Field::load() changed nothing: the field keeps its default. */
        }
    }
}

// A copy draws a fresh id instead of keeping the original's, so the copy and the original are
// found by item_get() as two different items.
Item::Item(const Item &other)
    : section_name(other.section_name), subsection_name(other.subsection_name),
      fields(other.fields), id(count.fetch_add(1))
{
}

Subsection::Subsection(bool enabled, const std::string &section_name, const std::string &name,
                       const std::string &comment, const std::string &desc,
                       const FieldVector &fields)
    : enabled(enabled), section_name(section_name), name(name), comment(comment), desc(desc),
      fields(fields)
{
}

/*---------------------------------------------------------------- sections ---*/
std::map<std::string, Section *> Section::map;

Section::Section(const std::string &name, int mode) : name(name), enabled(true), mode(mode)
{
    // Any other mode stops the process before a lock is initialised.
    PELM_ASSERT_IN(mode == SECTION_LOCK_RW || mode == SECTION_LOCK_MUTEX, "Section");
    /* Both locks exist in either mode so that the destructor needs no case. */
    pthread_rwlock_init(&rwlock, nullptr);
    pthread_mutex_init(&mutex, nullptr);
    // A later section with the same name takes over this entry; the destructor erases the entry
    // only while it still points to its own section.
    map[name] = this;
    // Runs after the locks exist and the section is registered; any flaw it finds stops the
    // process.
    declaration_read();
}

Section::~Section()
{
    std::map<std::string, Section *>::iterator entry = map.find(name);
    if (entry != map.end() && entry->second == this)
        map.erase(entry);
    pthread_rwlock_destroy(&rwlock);
    pthread_mutex_destroy(&mutex);
}

/* The integer settings that may take values below 0, or must stay within
 * a narrower range, by section and field name; every other integer setting
 * (a time-out, a count, a size) takes 0 and up. A value outside its range is
 * refused where it is loaded or edited, naming the range. */
struct FieldBounds {
    const char *section;
    const char *field;
    int min, max;
};

// Matched by exact section and field names; only INT fields use this table.
static const FieldBounds field_bounds[] = {
    {"network", "port", 1, 65535},
    {"forward", "port", -1, 65535}, /* -1: the type's usual port */
    {"redirect", "port", -1, 65535},
    {"forward", "icp_port", 0, 65535},
    {"cache", "icp_port", 0, 65535}, /* 0: no ICP */
    {"cache", "store_policy", 0, 1},
    {"clamav", "server_port", 0, 65535},
    {"clamav", "max_scan_size", 1, INT_MAX},
    {"icap", "server_port", 0, 65535},
    {"sophie", "server_port", 0, 65535},
    {"ldap", "port", 0, 65535},
    {"ldap", "reserved", INT_MIN, INT_MAX},
    {"ftp", "sortorder", 0, 1},
    {"ftp", "sortfield", 0, 3},
    {"keywords-filtering", "threshold", INT_MIN, INT_MAX},
    {"keywords-filtering", "score", INT_MIN, INT_MAX}, /* a rule may lower the score */
    {"templates", "code", INT_MIN, INT_MAX}, /* one outside 100-599 gives the caller's status */
    {"templates", "type", INT_MIN, INT_MAX},
};

/* field_bounds_apply() - the ranges of the integer fields of <list>, which
 * belongs to the section <section>. */
static void
field_bounds_apply(const std::string &section, FieldVector *list)
{
    // Every INT field first gets 0 to INT_MAX, replacing the INT_MIN to INT_MAX its constructor
    // gave it, and then any matching row of field_bounds.
    for (Field &field : *list) {
        if (field.type != FieldType::INT)
            continue;
        field.min = 0;
        field.max = INT_MAX;
        for (const FieldBounds &bounds : field_bounds) {
            // The loop does not stop at a match, so if two rows named the same field the later row
            // would set the bounds.
            if (section == bounds.section && field.name == bounds.field) {
                field.min = bounds.min;
                field.max = bounds.max;
            }
        }
    }
}

/* declaration_read() - the section's label, description, enabled flag, value
 * lists, global options, templates and subsections, from its element in the
 * section file. Every flaw stops the process. */
void
Section::declaration_read()
{
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    // The section file must be loaded into sectionxml before any Section is constructed.
    PELM_ASSERT_IN(sectionxml != nullptr, "Section");
    TiXmlElement *root = sectionxml->FirstChildElement("section");
    PELM_ASSERT_IN(root != nullptr, "Section");
    TiXmlElement *decl = root->FirstChildElement(name);
    PELM_ASSERT_IN(decl != nullptr, "Section");

    PELM_ASSERT_IN(decl_text(decl, "comment", &comment) == DECL_TEXT, "Section");
    PELM_ASSERT_IN(decl_text(decl, "desc", &desc) == DECL_TEXT, "Section");
    std::string flag;
    DeclText enabled_state = decl_text(decl, "enabled", &flag);
    PELM_ASSERT_IN(enabled_state != DECL_EMPTY, "Section");
    enabled = enabled_state == DECL_ABSENT || decl_is_true(flag);

    SelectMap selects;
    // Each child of <select> is a list named by its tag, and each child of that list is one value
    // named by its tag; a value's label defaults to its tag when <comment> is absent.
    TiXmlElement *select = decl->FirstChildElement("select");
    for (TiXmlElement *list = select ? select->FirstChildElement() : nullptr; list != nullptr;
         list = list->NextSiblingElement()) {
        StringSelectVector values;
        for (TiXmlElement *value = list->FirstChildElement(); value != nullptr;
             value = value->NextSiblingElement()) {
            std::string label, selected, help;
            DeclText label_state = decl_text(value, "comment", &label);
            PELM_ASSERT_IN(label_state != DECL_EMPTY, "Section");
            if (label_state == DECL_ABSENT)
                label = value->ValueStr();
            DeclText selected_state = decl_text(value, "value", &selected);
            PELM_ASSERT_IN(selected_state != DECL_EMPTY, "Section");
            // desc is optional and may be empty; in either case help stays "".
            decl_text(value, "desc", &help);
            values.emplace_back(value->ValueStr(), label, help,
                                selected_state == DECL_TEXT && decl_is_true(selected));
        }
        selects[list->ValueStr()] = values; /* a later list of the same name wins */
    }

    TiXmlElement *global = decl->FirstChildElement("global");
    PELM_ASSERT_IN(global != nullptr, "Section");
    // The global fields are read first and then bounded, so the section's INT fields carry their
    // range before any value is loaded.
    fields.parse(global, selects);
    field_bounds_apply(name, &fields);

    std::map<std::string, FieldVector> templates;
    TiXmlElement *template_list = decl->FirstChildElement("template");
    for (TiXmlElement *fields_decl = template_list ? template_list->FirstChildElement() : nullptr;
         fields_decl != nullptr; fields_decl = fields_decl->NextSiblingElement()) {
        // Templates are keyed by tag; a later template with the same tag replaces the earlier one.
        FieldVector &list = templates[fields_decl->ValueStr()];
        list = FieldVector(fields_decl, selects);
        field_bounds_apply(name, &list);
    }

    TiXmlElement *subsection_list = decl->FirstChildElement("subsection");
    for (TiXmlElement *sub = subsection_list ? subsection_list->FirstChildElement() : nullptr;
         sub != nullptr; sub = sub->NextSiblingElement()) {
        std::string sub_comment, template_name, sub_desc, sub_flag;
        PELM_ASSERT_IN(decl_text(sub, "comment", &sub_comment) == DECL_TEXT, "Section");
        PELM_ASSERT_IN(decl_text(sub, "template", &template_name) == DECL_TEXT, "Section");
        PELM_ASSERT_IN(decl_text(sub, "desc", &sub_desc) == DECL_TEXT, "Section");
        DeclText sub_enabled_state = decl_text(sub, "enabled", &sub_flag);
        PELM_ASSERT_IN(sub_enabled_state != DECL_EMPTY, "Section");
        std::map<std::string, FieldVector>::const_iterator found = templates.find(template_name);
        // A template name with no match gives the subsection no fields rather than stopping the
        // process.
        subsections.emplace_back(sub_enabled_state == DECL_ABSENT || decl_is_true(sub_flag), name,
                                 sub->ValueStr(), sub_comment, sub_desc,
                                 found == templates.end() ? FieldVector() : found->second);
    }
}

void
Section::read_lock()
{
    // In mutex mode readers exclude each other as well as writers.
    if (mode == SECTION_LOCK_RW)
        pthread_rwlock_rdlock(&rwlock);
    else
        pthread_mutex_lock(&mutex);
}

void
Section::write_lock()
{
    if (mode == SECTION_LOCK_RW)
        pthread_rwlock_wrlock(&rwlock);
    else
        pthread_mutex_lock(&mutex);
}

void
Section::unlock()
{
    if (mode == SECTION_LOCK_RW)
        pthread_rwlock_unlock(&rwlock);
    else
        pthread_mutex_unlock(&mutex);
}

void
Section::mutex_lock()
{
    // The mutex-only calls stop the process in RW mode, where the mutex guards nothing.
    PELM_ASSERT_IN(mode == SECTION_LOCK_MUTEX, "mutex_lock");
    pthread_mutex_lock(&mutex);
}

int
Section::mutex_timedlock(const struct timespec *deadline)
{
    PELM_ASSERT_IN(mode == SECTION_LOCK_MUTEX, "mutex_timedlock");
    // Returns the pthread result, such as ETIMEDOUT once the absolute deadline passes, rather than
    // a boolean.
    return pthread_mutex_timedlock(&mutex, deadline);
}

void
Section::cond_wait(pthread_cond_t *cond)
{
    PELM_ASSERT_IN(mode == SECTION_LOCK_MUTEX, "cond_wait");
    // The caller must already hold the section mutex, which pthread_cond_wait() releases while
    // waiting and takes back before returning.
    pthread_cond_wait(cond, &mutex);
}

int
Section::cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline)
{
    PELM_ASSERT_IN(mode == SECTION_LOCK_MUTEX, "cond_timedwait");
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

/* One body for every atomic_read() overload. */
template <typename T>
static T
section_value_read(Section *section, const T *value)
{
    // The value is copied while the read lock is held, so the caller never sees a half-written
    // value.
    section->read_lock();
    T copy = *value;
    section->unlock();
    return copy;
}

int
Section::atomic_read(const int *value)
{
    return section_value_read(this, value);
}

unsigned int
Section::atomic_read(const unsigned int *value)
{
    return section_value_read(this, value);
}

long
Section::atomic_read(const long *value)
{
    return section_value_read(this, value);
}

unsigned long
Section::atomic_read(const unsigned long *value)
{
    return section_value_read(this, value);
}

unsigned long long
Section::atomic_read(const unsigned long long *value)
{
    return section_value_read(this, value);
}

double
Section::atomic_read(const double *value)
{
    return section_value_read(this, value);
}

bool
Section::is_enabled()
{
    read_lock();
    bool copy = enabled;
    unlock();
    return copy;
}

std::string
Section::name_get()
{
    read_lock();
    std::string copy = name;
    unlock();
    return copy;
}

std::string
Section::comment_get()
{
    read_lock();
    std::string copy = comment;
    unlock();
    return copy;
}

Subsection *
Section::subsection_get(const std::string &name)
{
    // Takes no lock and returns a pointer into subsections; null when no subsection has that name.
    for (Subsection &subsection : subsections)
        if (subsection.name == name)
            return &subsection;
    return nullptr;
}

Item &
Section::item_get(int id)
{
    // Searches every subsection in order; an unknown id throws ConfigError rather than yielding a
    // bad reference.
    return *item_iterator_get(id);
}

std::list<Item>::iterator
Section::item_iterator_get(int id)
{
    for (Subsection &subsection : subsections)
        for (std::list<Item>::iterator item = subsection.items.begin();
             item != subsection.items.end(); ++item)
            if (item->id_get() == id)
                return item;
    throw ConfigError();
}

void
Section::load(TiXmlDocument *doc, bool replace)
{
    // The cursor is built before the lock is taken, so a missing element throws with nothing
    // locked and nothing changed.
    XmlElement cursor(doc, name); /* ConfigError: no element, the section is left alone */
    write_lock();
    try {
        for (Field &field : fields)
            field.load(cursor);
        for (Subsection &subsection : subsections) {
            // With replace false, items are appended after the existing ones; loading the same
            // document twice that way doubles them.
            if (replace)
                subsection.items.clear();
            // One Item is created for each element named after the subsection inside this
            // section's element.
            for (XmlElement item(doc, name, subsection.name); item.full(); item.next())
                subsection.items.emplace_back(subsection, &item);
        }
        // update() runs once, after every field and item is loaded and while the write lock is
        // still held.
        update();
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

void
Section::save(TiXmlDocument *doc)
{
    // A document without the root element is a fatal flaw.
    TiXmlElement *root = doc != nullptr ? doc->FirstChildElement(XML_ELEMENT_ROOT) : nullptr;
    if (root == nullptr)
        assertion_fail("src/section.cpp", __LINE__, "save");

    // A read lock is enough because only the section's data is read; the document itself is not
    // guarded by this lock.
    read_lock();
    TiXmlElement *element = root->FirstChildElement(name);
    if (element == nullptr) {
        element = new TiXmlElement(name);
        root->LinkEndChild(element);
    }
    // The old children are deleted before rewriting, so any element not declared for the section
    // disappears from the saved document.
    element->Clear();
    fields.save(element);
    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items) {
            TiXmlElement *entry = new TiXmlElement(subsection.name);
            item.fields.save(entry);
            element->LinkEndChild(entry);
        }
    }
    unlock();
}

/*------------------------------------------------- declaration checks ---*/
bool
section_fields_match(const FieldVector &fields, const FieldType *types, size_t n_types,
                     size_t *differs)
{
    // Counts how many leading fields have the expected type. Declared INT, BOOL, STRING against
    // expected INT, BOOL gives i = 2 and false, because the sizes differ.
    size_t i = 0;
    while (i < n_types && i < fields.size() && fields[i].type == types[i])
        i++;
    if (differs != nullptr)
        *differs = i;
    return i == n_types && fields.size() == n_types;
}

bool
section_fields_check(const std::string &where, const FieldVector &fields, const FieldType *types,
                     size_t n_types)
{
    size_t i = 0;
    if (section_fields_match(fields, types, n_types, &i))
        return true;
    putlog(LOG_ERROR,
           "section file: %s declares %zu fields where %zu are read; position %zu differs",
           where.c_str(), fields.size(), n_types, i);
    return false;
}

/*------------------------------------------------------------ rule test ---*/
bool
profile_find_listed(const StringList &present, const StringList &wanted)
{
    // An empty wanted list matches anyone; an empty present list matches nothing, even a list made
    // only of negations.
    if (wanted.empty())
        return true;
    if (present.empty())
        return false;
    // Example: present {staff}. Wanted {"!guest","staff"} gives true at "staff"; {"!staff"} gives
    // false; {"!guest"} reaches the end with a negation seen and gives true; {"admin"} gives
    // false.
    bool has_negated = false;
    for (const std::string &entry : wanted) {
        // A lone "!" looks up "", which StringList::has() never finds.
        bool is_negated = !entry.empty() && entry[0] == '!';
        has_negated = has_negated || is_negated;
        if (present.has(is_negated ? entry.substr(1) : entry))
            return !is_negated; /* the first entry naming a present profile decides */
    }
    return has_negated;
}

/*----------------------------------------------------------------- helpers ---*/

/* decl_text() - the text of <parent>'s first child element <child> into <out>:
 * DECL_TEXT with a non-empty text, DECL_EMPTY when the child has no text (out
 * is ""), DECL_ABSENT when there is no such child (out untouched). */
static DeclText
decl_text(TiXmlElement *parent, const char *child, std::string *out)
{
    // Only the first child with that name is read; later ones are ignored.
    TiXmlElement *element = parent->FirstChildElement(child);
    if (element == nullptr)
        return DECL_ABSENT;
    const char *text = element->GetText();
    if (text == nullptr || *text == '\0') {
        out->clear();
        return DECL_EMPTY;
    }
    *out = text;
    return DECL_TEXT;
}

static bool
decl_is_true(const std::string &text)
{
    // Any text other than "true" in some mix of case, "1" and "yes" included, is false.
    return strcasecmp(text.c_str(), "true") == 0;
}

/* filesize_read() - the number of a size text, at most <limit>, and the
 * multiplier of its suffix, read like the scan format "%u%10s" but refusing a
 * sign and a number that does not fit. Throws ConfigError. */
static unsigned long long
filesize_read(const std::string &text, unsigned long long limit, unsigned long long *multiplier)
{
    size_t pos = 0;
    while (pos < text.size() && isspace((unsigned char)text[pos]))
        pos++;
    // At least one digit must follow the leading white space, so "", "k" and "-5" are refused.
    if (pos == text.size() || !isdigit((unsigned char)text[pos]))
        throw ConfigError();
    unsigned long long number = 0;
    for (; pos < text.size() && isdigit((unsigned char)text[pos]); pos++) {
        unsigned long long digit = (unsigned long long)(text[pos] - '0');
        // Checked before multiplying. With limit UINT_MAX = 4294967295 and number 429496729, a
        // next digit 6 gives (4294967295 - 6) / 10 = 429496728, which is exceeded, so the text is
        // refused; digit 5 gives 429496729 and 4294967295 is accepted.
        if (number > (limit - digit) / 10)
            throw ConfigError();
        number = number * 10 + digit;
    }
    // White space is allowed between number and suffix, and the suffix is lowercased, so "10 KB"
    // reads as 10 with suffix "kb".
    while (pos < text.size() && isspace((unsigned char)text[pos]))
        pos++;
    std::string suffix;
    /* Like "%10s": at most ten characters up to white space; the rest is ignored. */
    while (pos < text.size() && !isspace((unsigned char)text[pos]) &&
           suffix.size() < FILESIZE_SUFFIX_MAX)
        suffix += (char)tolower((unsigned char)text[pos++]);

    // The bit spellings take the same binary multipliers as the byte spellings: "1kbit" and "1k"
    // are both 1024.
    if (suffix.empty())
        *multiplier = 1;
    else if (suffix == "k" || suffix == "kb" || suffix == "kbit")
        *multiplier = 1024ULL;
    else if (suffix == "m" || suffix == "mb" || suffix == "mbit")
        *multiplier = 1048576ULL;
    else if (suffix == "g" || suffix == "gb" || suffix == "gbit")
        *multiplier = 1073741824ULL;
    else
        throw ConfigError();
    return number;
}

/* port_read() - one end of a port range: optional leading white space, then
 * decimal digits only, 1 to 65535. Throws ConfigError. */
static int
port_read(const std::string &text)
{
    // Leading white space is skipped but trailing white space is not: "80 " is refused as a
    // non-digit.
    size_t pos = 0;
    while (pos < text.size() && isspace((unsigned char)text[pos]))
        pos++;
    if (pos == text.size())
        throw ConfigError();
    int port = 0;
    for (; pos < text.size(); pos++) {
        char c = text[pos];
        if (c < '0' || c > '9')
            throw ConfigError();
        port = port * 10 + (c - '0');
        if (port > PORT_MAX)
            throw ConfigError();
    }
    // "0" and runs of zeros are refused; the lowest port is 1.
    if (port < 1)
        throw ConfigError();
    return port;
}

/* field_width() - the editor's input width for a type, in characters. */
static int
field_width(FieldType type)
{
    // Wide text inputs for free text and lists, none for choices, and 20 for every other type.
    switch (type) {
    case FieldType::STRING:
    case FieldType::STRING_LIST:
    case FieldType::IP_RANGE_LIST:
    case FieldType::PORT_RANGE_LIST:
        return 80;
    case FieldType::STRING_SELECT_ONE:
    case FieldType::STRING_SELECT_MANY:
    case FieldType::STRING_RANGE:
        return 0; /* choices are shown as buttons and lists */
    default:
        return 20;
    }
}

void
Section::unknown_elements(TiXmlDocument *doc, std::vector<std::string> *found)
{
    // A document with no root, or no element for this section, reports nothing.
    TiXmlElement *element = doc->FirstChildElement(XML_ELEMENT_ROOT);
    element = element != nullptr ? element->FirstChildElement(name) : nullptr;
    if (element == nullptr)
        return;
    read_lock();
    for (TiXmlElement *child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        // A child whose name matches a global field is known; otherwise it must name a subsection,
        // whose item elements are checked against that subsection's fields. Only element names are
        // checked, never their text or attributes.
        if (section_field_known(fields, child->Value()))
            continue;
        const Subsection *subsection = nullptr;
        for (const Subsection &candidate : subsections) {
            if (candidate.name == child->ValueStr()) {
                subsection = &candidate;
                break;
            }
        }
        // Each unknown element is appended to found as a line-numbered message; found is never
        // cleared, so messages gather across sections.
        if (subsection == nullptr) {
            found->push_back(string_format("configuration line %d: unknown element <%s> in %s",
                                           child->Row(), child->Value(),
                                           xml_element_place(name, "").c_str()));
            continue;
        }
        for (TiXmlElement *field = child->FirstChildElement(); field != nullptr;
             field = field->NextSiblingElement()) {
            if (!section_field_known(subsection->fields, field->Value()))
                found->push_back(string_format(
                    "configuration line %d: unknown element <%s> in %s", field->Row(),
                    field->Value(), xml_element_place(name, subsection->name).c_str()));
        }
    }
    unlock();
}

static bool
section_field_known(const FieldVector &fields, const char *name)
{
    // Names are compared exactly, so case matters.
    for (const Field &field : fields) {
        if (field.name == name)
            return true;
    }
    return false;
}
