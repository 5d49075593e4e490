/*
 * section_test.cpp - the configuration model: value parsers, value types,
 * field defaults and natures, Item ids, the profile test, the section
 * registry, lookups and the two lock modes.
 */
#include "section.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sectionfile.h"
#include "test_util.h"
#include "xml_element.h"

namespace
{

/*------------------------------------------------------------- parsers ---*/
/* One row per text; <throws> rows must raise ConfigError. */
template <typename T> struct ParseCase {
    const char *text;
    bool throws;
    T want;
};

template <typename T, size_t N>
void
parse_cases_check(T (*parser)(const std::string &), const ParseCase<T> (&cases)[N])
{
    // Every row runs even after one fails, because the EXPECT_ macros record a failure and carry
    // on.
    for (const ParseCase<T> &c : cases) {
        // The trace puts the row's text into each failure message, so a failing row can be told
        // apart from the rest of the table.
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        if (c.throws) {
            // For a throws row only the exception type is checked; want is ignored.
            EXPECT_THROW(parser(c.text), ConfigError);
        } else {
            // A ConfigError on a row meant to parse is caught here. It then fails that row alone
            // instead of escaping and ending the rest of the table.
            try {
                EXPECT_EQ(parser(c.text), c.want);
            } catch (const ConfigError &) {
                ADD_FAILURE() << "unexpected ConfigError";
            }
        }
    }
}

// The limit rows pin the int range. 2147483647 is INT_MAX, and the two refused rows sit one past
// each end, so a parser reading through a wider type must still check the range.
const ParseCase<int> string_to_int_cases[] = {
    {"", false, 0},                 /* the empty text is 0 */
    {" 12", false, 12},             /* leading white space accepted */
    {"-7", false, -7},
    {"2147483647", false, INT_MAX},
    {"12a", true, 0},               /* whole text must be consumed */
    {"12 ", true, 0},
    {" ", true, 0},                 /* white space alone is no number */
    {"a", true, 0},
    {"2147483648", true, 0},        /* does not fit in an int */
    {"-2147483649", true, 0},
};

TEST(SectionParsers, StringToInt)
{
    parse_cases_check(string_to_int, string_to_int_cases);
}

// 4294967295 is UINT_MAX and 4294967296 is one past it. A leading space is accepted, but no sign
// is, not even on zero.
const ParseCase<unsigned int> string_to_uint_cases[] = {
    {"", false, 0u},
    {"42", false, 42u},
    {" 4294967295", false, UINT_MAX},
    {"4294967296", true, 0u},       /* above 32 bits */
    {"-1", true, 0u},               /* strtoul() would wrap it */
    {" -0", true, 0u},
    {"1x", true, 0u},
};

TEST(SectionParsers, StringToUint)
{
    parse_cases_check(string_to_uint, string_to_uint_cases);
}

// Exponent notation is accepted. Any text left after the number makes the parse fail.
const ParseCase<double> string_to_double_cases[] = {
    {"", false, 0.0},
    {"1.5", false, 1.5},
    {" 2e3", false, 2000.0},
    {"-0.25", false, -0.25},
    {"1.5x", true, 0.0},
    {"x", true, 0.0},
};

TEST(SectionParsers, StringToDouble)
{
    parse_cases_check(string_to_double, string_to_double_cases);
}

// Suffixes K, M and G multiply by 1024, 1024^2 and 1024^3 in any case, with an optional b or bit.
// For example, "10K" is 10 * 1024 = 10240 and "2mbit" is 2 * 1048576 = 2097152. "4g" is 4 * 2^30 =
// 2^32, which wraps to 0 in 32 bits rather than throwing. Unlike string_to_int, the empty text is
// refused here.
const ParseCase<unsigned int> string_to_filesize_cases[] = {
    {"120", false, 120u},
    {"10K", false, 10240u},
    {"10 kb", false, 10240u},       /* white space before the suffix */
    {"10kbit", false, 10240u},      /* bits multiply like bytes */
    {"1M", false, 1048576u},
    {"2mbit", false, 2097152u},
    {"1Gb", false, 1073741824u},
    {"4g", false, 0u},              /* the product wraps at 32 bits */
    {"  7", false, 7u},
    {"10 k and more", false, 10240u},    /* after the suffix nothing counts */
    {"5x", true, 0u},
    {"", true, 0u},
    {"K", true, 0u},                /* a suffix without a number */
    {"-1", true, 0u},               /* no sign */
    {"4294967296", true, 0u},       /* the number itself must fit */
    {"10kilobytes", true, 0u},
    {"1kbxxxxxxxxxxx", true, 0u},   /* ten characters of suffix are read */
};

TEST(SectionParsers, StringToFilesize)
{
    parse_cases_check(string_to_filesize, string_to_filesize_cases);
}

// These are the same suffixes with a 64-bit product, so "4g" is 4294967296 and "3gbit" is 3 *
// 1073741824 = 3221225472. A number one past ULLONG_MAX is refused.
const ParseCase<unsigned long long> string_to_longfilesize_cases[] = {
    {"4g", false, 4294967296ULL},
    {"120", false, 120ULL},
    {"3gbit", false, 3221225472ULL},
    {"18446744073709551615", false, ULLONG_MAX},
    {"18446744073709551616", true, 0ULL},
    {"", true, 0ULL},
    {"5x", true, 0ULL},
};

TEST(SectionParsers, StringToLongfilesize)
{
    parse_cases_check(string_to_longfilesize, string_to_longfilesize_cases);
}

const ParseCase<unsigned int> address_to_int_cases[] = {
    {"1.2.3.4", false, 0x01020304u},
    {"  10.0.0.1", false, 0x0A000001u},  /* leading spaces stripped */
    {"255.255.255.255", false, 0xFFFFFFFFu},
    {"0.0.0.0", false, 0u},
    {"001.2.3.4", false, 0x01020304u},   /* decimal, not octal */
    {"1.2.3", true, 0u},
    {"1.2.3.256", true, 0u},
    {"1.2.3.4.5", true, 0u},
    {"1.2.3.4.", true, 0u},              /* a trailing dot is no address */
    {"1..3.4", true, 0u},
    {"1.2.3.4x", true, 0u},
    {"+1.2.3.4", true, 0u},
    {" 1. 2.3.4", true, 0u},
    {"1.2.3.-4", true, 0u},
    {"1.2.3.4 ", true, 0u},
    {"", true, 0u},
    {"   ", true, 0u},
    {"1.2.3.99999999999", true, 0u},
};

TEST(SectionParsers, AddressToInt)
{
    parse_cases_check(address_to_int, address_to_int_cases);
}

/*---------------------------------------------------------- value types ---*/
TEST(SectionValues, StringListCutsAtSeparator)
{
    struct Case {
        const char *text;
        std::vector<std::string> want;
    };
    // Each separator ends a piece, so a trailing one closes the last piece without opening
    // another. A leading one yields an empty first piece, "," gives one empty piece, and "" gives
    // none.
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}},       /* empty piece kept */
        {"a,b,", {"a", "b"}},           /* trailing separator adds nothing */
        {",a", {"", "a"}},              /* leading separator: empty first piece */
        {"", {}},
        {"a, b", {"a", " b"}},          /* no trimming */
        {",", {""}},
        {"a", {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StringList list(c.text, ',');
        EXPECT_EQ(std::vector<std::string>(list), c.want);
        // Seeding the list with "x" shows that parse() adds after existing items instead of
        // replacing them. That is why the size is the row's count plus one.
        StringList appended;
        appended.push_back("x");
        appended.parse(c.text, ',');
        EXPECT_EQ(appended.size(), c.want.size() + 1);   /* parse() appends */
    }
}

TEST(SectionValues, StringListHasIsExactAndNeverFindsEmpty)
{
    // The leading comma stores an empty first item, and join() brings it back as a leading "|".
    StringList list(",staff,Guest", ',');
    // Matching is whole-item and case-sensitive: "guest" misses "Guest", and the prefix "sta"
    // misses "staff".
    EXPECT_TRUE(list.has("staff"));
    EXPECT_FALSE(list.has("guest"));
    EXPECT_FALSE(list.has("sta"));
    EXPECT_FALSE(list.has(""));          /* even though the list holds "" */
    EXPECT_EQ(list.join("|"), "|staff|Guest");
}

TEST(SectionValues, CoupleNeedsExactlyTwoPieces)
{
    struct Case {
        const char *text;
        bool throws;
        const char *first, *second;
    };
    // Pieces are cut as in StringList, and exactly two are required. So "a," yields one piece and
    // throws, while ",b" gives an empty first piece.
    const Case cases[] = {
        {"a,b", false, "a", "b"},
        {",b", false, "", "b"},
        {"a,b,c", true, nullptr, nullptr},
        {"a", true, nullptr, nullptr},
        {"a,", true, nullptr, nullptr},   /* the trailing comma adds no piece */
        {"", true, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.throws) {
            // Only construction is checked here; the temporary is discarded.
            EXPECT_THROW(Couple{c.text}, ConfigError);
            continue;
        }
        Couple couple(c.text);
        EXPECT_EQ(couple.first(), c.first);
        EXPECT_EQ(couple.second(), c.second);
    }
}

TEST(SectionValues, StringSelectVectorFindsIgnoringCaseAndResets)
{
    StringSelectVector values;
    // The fourth argument sets selected, which reset() must clear on every entry below.
    values.emplace_back("mon", "Monday", "", true);
    values.emplace_back("tue", "Tuesday", "", false);
    values.emplace_back("TUE", "again", "", true);
    // Lookup ignores case and returns the first matching index, so "TUE" at index 2 is shadowed by
    // "tue" at 1. An absent name, the empty one included, throws rather than giving an index.
    EXPECT_EQ(values.case_indexof("MON"), 0);
    EXPECT_EQ(values.case_indexof("Tue"), 1);    /* the first match wins */
    EXPECT_THROW(values.case_indexof("wed"), ConfigError);
    EXPECT_THROW(values.case_indexof(""), ConfigError);
    values.reset();
    for (const StringSelect &value : values)
        EXPECT_FALSE(value.selected) << value.name;
}

TEST(SectionValues, IpRangeBounds)
{
    struct Case {
        const char *text;
        bool throws;
        unsigned int first, last;
    };
    const Case cases[] = {
        {"", false, 0u, 0xFFFFFFFFu},
        {"10.0.0.1", false, 0x0A000001u, 0x0A000001u},
        {"10.0.0.1-", false, 0x0A000001u, 0xFFFFFFFFu},
        {"-10.0.0.1", false, 0u, 0x0A000001u},
        {"10.0.0.9-10.0.0.1", false, 0x0A000009u, 0x0A000001u},   /* order not checked */
        {"1.2.3", true, 0u, 0u},
        {"1.2.3.256", true, 0u, 0u},
        {"1.2.3.4-5.6.7.8-9.9.9.9", true, 0u, 0u},   /* cut at the first "-" */
        {"1.2.3.4-x", true, 0u, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.throws) {
            EXPECT_THROW(IpRange{c.text}, ConfigError);
            continue;
        }
        IpRange range(c.text);
        // Comparing text() checks the value, and also checks that the parser and from_ipv4 render
        // the same address alike.
        EXPECT_EQ(range.first.text(), IpAddress::from_ipv4(c.first).text());
        EXPECT_EQ(range.last.text(), IpAddress::from_ipv4(c.last).text());
        // The family is checked separately because a mapped IPv6 address prints the same text as
        // its IPv4 form.
        EXPECT_TRUE(range.first.is_ipv4() && range.last.is_ipv4());
    }
}

TEST(SectionValues, Ipv6RangeBounds)
{
    struct Case {
        const char *text;
        const char *first, *last; /* NULL: throws ConfigError */
    };
    // Text is lowercased and compressed. A prefix keeps its first N bits and sets the rest. For
    // fe80::/10 the top ten bits 1111111010 stay, so the last address starts febf. For
    // 2001:db8::/33 the single kept bit of the third group is 0, giving 7fff there. A mapped
    // ::ffff:a.b.c.d becomes its IPv4 address. Mixed families, zone ids, brackets, trailing
    // blanks, a prefix with a second bound and an IPv4 prefix all throw.
    const Case cases[] = {
        {"::1", "::1", "::1"},
        {" 2001:DB8::1", "2001:db8::1", "2001:db8::1"}, /* leading blanks, as for IPv4 */
        {"2001:db8::1-2001:db8::ff", "2001:db8::1", "2001:db8::ff"},
        {"fe80::/10", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::1:2/64", "fe80::", "fe80::ffff:ffff:ffff:ffff"}, /* host bits ignored */
        {"2001:db8::7/128", "2001:db8::7", "2001:db8::7"},
        {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::/33", "2001:db8::", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::-", "fe80::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, /* open ends */
        {"-::ff", "::", "::ff"},
        {"::ffff:10.0.0.1", "10.0.0.1", "10.0.0.1"}, /* mapped: the IPv4 address */
        {"2001:db8::/129", nullptr, nullptr},
        {"2001:db8::/", nullptr, nullptr},
        {"2001:db8::/6x", nullptr, nullptr},
        {"2001:db8::/-1", nullptr, nullptr},
        {"fe80::/10-fe80::2", nullptr, nullptr},
        {"10.0.0.0/8", nullptr, nullptr},   /* the IPv4 forms stay as they were */
        {"10.0.0.1-::1", nullptr, nullptr}, /* one family per range */
        {"::1-10.0.0.1", nullptr, nullptr},
        {":::1", nullptr, nullptr},
        {"[::1]", nullptr, nullptr},
        {"fe80::1%lo", nullptr, nullptr},
        {"::1 ", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.first == nullptr) {
            EXPECT_THROW(IpRange{c.text}, ConfigError);
            continue;
        }
        IpRange range(c.text);
        EXPECT_EQ(range.first.text(), c.first);
        EXPECT_EQ(range.last.text(), c.last);
    }
}

TEST(SectionValues, IpRangeListMatchesBothFamilies)
{
    IpRangeList list;
    // The list mixes plain IPv4, a prefix, a bounded IPv6 range and a single IPv6 address, and
    // each becomes one item.
    list.parse("10.0.0.0-10.0.0.255,fe80::/10,2001:db8::1-2001:db8::ff,::1");
    ASSERT_EQ(list.size(), 4u);
    struct Case {
        const char *address;
        bool want;
    };
    const Case cases[] = {
        {"10.0.0.5", true},
        {"::ffff:10.0.0.5", true}, /* an IPv4 client on an IPv6 listener */
        {"::a00:5", false},        /* IPv4-compatible is not IPv4 */
        {"10.0.1.0", false},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::", false},
        {"2001:db8::1", true},
        {"2001:db8::ff", true},
        {"2001:db8::100", false},
        {"2001:db8::", false},
        {"::1", true},
        {"::2", false},
        {"::", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // The text overload and the IpAddress overload must agree on every row.
        EXPECT_EQ(list.has(c.address), c.want);
        EXPECT_EQ(list.has(address_to_ip(c.address)), c.want);
    }
    // A text that does not parse throws instead of answering false.
    EXPECT_THROW(list.has("fe80::x"), ConfigError);

    /* Every IPv4 address is still only that. */
    IpRangeList v4_all;
    // "-" opens both ends of an IPv4 range. Mapped addresses fall inside, but native IPv6 ones
    // never do, so an open range does not cross families.
    v4_all.parse("-");
    EXPECT_TRUE(v4_all.has("255.255.255.255"));
    EXPECT_TRUE(v4_all.has("::ffff:0.0.0.0"));
    EXPECT_FALSE(v4_all.has("::1"));
    EXPECT_FALSE(v4_all.has("2001:db8::1"));
}

TEST(SectionValues, IpAddressTextAndOrder)
{
    struct Case {
        const char *text;
        const char *want; /* NULL: refused */
    };
    // The output drops leading zeros, lowercases hex, folds zero groups into ::, and shows a
    // mapped address as plain IPv4.
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::FFFF:192.0.2.1", "192.0.2.1"},
        {"fe80:0:0:0:0:0:0:a", "fe80::a"},
        {"::", "::"},
        {"1.2.3", nullptr},
        {"::g", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress address = IpAddress::from_ipv4(0x01020304);
        EXPECT_EQ(address_parse(c.text, &address), c.want != nullptr);
        EXPECT_EQ(address.text(), c.want != nullptr ? c.want : "1.2.3.4"); /* untouched */
    }
    /* Numeric order within a family; every mapped IPv4 address sorts
     * between ::ffff:0:0 and ::ffff:ffff:ffff. */
    EXPECT_LT(address_to_ip("10.0.0.1").compare(address_to_ip("10.0.0.2")), 0);
    EXPECT_LT(address_to_ip("9.255.255.255").compare(address_to_ip("10.0.0.0")), 0);
    EXPECT_GT(address_to_ip("200.0.0.0").compare(address_to_ip("150.1.1.1")), 0);
    EXPECT_LT(address_to_ip("::1").compare(address_to_ip("0.0.0.0")), 0);
    EXPECT_GT(address_to_ip("2001:db8::").compare(address_to_ip("255.255.255.255")), 0);
    // A mapped text and from_ipv4 of the same value are equal, not merely equal in text.
    EXPECT_EQ(address_to_ip("::ffff:1.2.3.4").compare(IpAddress::from_ipv4(0x01020304)), 0);
}

TEST(SectionValues, IpRangeHasComparesUnsigned)
{
    IpRange range("10.0.0.0-200.0.0.0");
    EXPECT_TRUE(range.has("150.1.1.1"));     /* above 2^31: signed would fail */
    EXPECT_TRUE(range.has("10.0.0.0"));
    EXPECT_TRUE(range.has("200.0.0.0"));
    EXPECT_FALSE(range.has("200.0.0.1"));
    EXPECT_FALSE(range.has("9.255.255.255"));
    EXPECT_THROW(range.has("1.2.3"), ConfigError);
    // A reversed range is kept as given and holds nothing, not even addresses between its two
    // bounds.
    EXPECT_FALSE(IpRange("10.0.0.9-10.0.0.1").has("10.0.0.5"));
}

TEST(SectionValues, IpRangeListEmptyHoldsAllElseAnyRange)
{
    IpRangeList empty;
    // An empty list has no items yet accepts every address, so an unset range field restricts
    // nothing.
    empty.parse("");
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.has("1.2.3.4"));

    IpRangeList list;
    list.parse("10.0.0.1, 192.168.0.0-192.168.255.255");
    // The source text is kept verbatim, while the space before 192 is taken as an item's leading
    // white space.
    EXPECT_EQ(list.text, "10.0.0.1, 192.168.0.0-192.168.255.255");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list.has("10.0.0.1"));
    EXPECT_TRUE(list.has("192.168.7.7"));
    EXPECT_FALSE(list.has("10.0.0.2"));
    EXPECT_THROW(list.has("x"), ConfigError);

    IpRangeList bad;
    // One bad item makes the whole parse throw.
    EXPECT_THROW(bad.parse("1.2.3.4,1.2.3"), ConfigError);
}

TEST(SectionValues, PortRangeParsesStrictly)
{
    struct Case {
        const char *text;
        bool throws;
        int low, high;
    };
    // Ports run from 1 to 65535, written as a number or number-number. Only leading spaces are
    // allowed, and unlike IpRange there are no signs and no open ends. A reversed pair is stored
    // as given and then matches no port, as the loop below checks.
    const Case cases[] = {
        {"80", false, 80, 80},
        {"8000-8080", false, 8000, 8080},
        {"8080-80", false, 8080, 80},   /* accepted, holds no port */
        {" 443", false, 443, 443},
        {"1-65535", false, 1, 65535},
        {"0", true, 0, 0},
        {"65536", true, 0, 0},
        {"80a", true, 0, 0},
        {"", true, 0, 0},
        {"-80", true, 0, 0},
        {"80-", true, 0, 0},
        {"+80", true, 0, 0},
        {"80 ", true, 0, 0},
        {"99999999999999999999", true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.throws) {
            EXPECT_THROW(PortRange{c.text}, ConfigError);
            continue;
        }
        PortRange range(c.text);
        EXPECT_EQ(range.low, c.low);
        EXPECT_EQ(range.high, c.high);
    }
    PortRange reversed("8080-80");
    for (int port : {80, 1000, 8080})
        EXPECT_FALSE(reversed.has(port)) << port;
}

TEST(SectionValues, PortRangeListEmptyHoldsAllElseAnyRange)
{
    PortRangeList empty;
    // As with IpRangeList, an empty port list accepts every port.
    empty.parse("");
    EXPECT_TRUE(empty.has(1));
    EXPECT_TRUE(empty.has(65535));

    PortRangeList list;
    list.parse("80,443,8000-8100");
    EXPECT_TRUE(list.has(443));
    EXPECT_TRUE(list.has(8050));
    EXPECT_FALSE(list.has(81));
    EXPECT_FALSE(list.has(8101));

    PortRangeList bad;
    // An empty item between commas is refused, whereas StringList keeps one.
    EXPECT_THROW(bad.parse("80,,443"), ConfigError);
}

/*---------------------------------------------------------- rule test ---*/
TEST(SectionProfiles, ProfileFind)
{
    struct Case {
        const char *what;
        const char *present;
        const char *wanted;
        bool want;
    };
    // Whichever decides first wins: a plain wanted entry that is present passes, and a negated
    // entry whose name is present fails. If neither occurs, the result passes only when some entry
    // was negated. An empty wanted list always passes, and otherwise an empty present list fails.
    const Case cases[] = {
        {"wanted empty passes", "staff", "", true},
        {"wanted empty passes with present empty", "", "", true},
        {"present empty fails even for a negation", "", "!guest", false},
        {"negated absent profile passes", "staff", "!guest", true},
        {"first entry decides", "guest,staff", "!guest,staff", false},
        {"first entry decides the other way", "guest,staff", "staff,!guest", true},
        {"comparison is case-sensitive", "Staff", "staff", false},
        {"plain entry present passes", "a,b", "x,b", true},
        {"no entry present and none negated fails", "a", "x,y", false},
        {"no entry present but one negated passes", "a", "x,!y", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(profile_find(StringList(c.present, ','), StringList(c.wanted, ',')), c.want);
    }
}

/*------------------------------------------------------------- fields ---*/
TEST(SectionFields, DeclaredDefaultsPerType)
{
    struct Case {
        FieldType type;
        const char *text;
        std::function<void(const Field &)> check;
    };
    // The default text is parsed per type at construction. BOOL turns "TRUE" into 1 and "yes" into
    // 0 without throwing. INT_RANGE reads "0,23" as min and max and leaves both values at 0. The
    // list types keep the text but leave their parsed lists empty.
    const Case cases[] = {
        {FieldType::INT, "-5", [](const Field &f) { EXPECT_EQ(f.number, -5); }},
        {FieldType::UINT, "7", [](const Field &f) { EXPECT_EQ(f.unsigned_number, 7u); }},
        {FieldType::FILE_SIZE, "1K", [](const Field &f) { EXPECT_EQ(f.unsigned_number, 1024u); }},
        {FieldType::LONG_FILE_SIZE, "4g",
         [](const Field &f) { EXPECT_EQ(f.long_number, 4294967296ULL); }},
        {FieldType::DOUBLE, "2.5", [](const Field &f) { EXPECT_EQ(f.real_number, 2.5); }},
        {FieldType::BOOL, "TRUE", [](const Field &f) { EXPECT_EQ(f.number, 1); }},
        {FieldType::BOOL, "yes", [](const Field &f) { EXPECT_EQ(f.number, 0); }},
        {FieldType::INT_RANGE, "0,23",
         [](const Field &f) {
             EXPECT_EQ(f.min, 0);
             EXPECT_EQ(f.max, 23);
             EXPECT_EQ(f.number, 0);
             EXPECT_EQ(f.number2, 0);
             EXPECT_EQ(f.text, "0,23");      /* the text keeps the bounds */
         }},
        {FieldType::STRING_LIST, "a,b", [](const Field &f) { EXPECT_TRUE(f.list.empty()); }},
        {FieldType::IP_RANGE_LIST, "1.2.3.4",
         [](const Field &f) { EXPECT_TRUE(f.ip_ranges.empty()); }},
        {FieldType::PORT_RANGE_LIST, "80",
         [](const Field &f) { EXPECT_TRUE(f.port_ranges.empty()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The fifth argument is the default text. Every case must show it in text and leave the
        // field inactive.
        Field field(true, "f", "F", "", c.text, c.type, false);
        EXPECT_EQ(field.text, c.text);
        EXPECT_FALSE(field.active);
        c.check(field);
    }
    // Each numeric type, and INT_RANGE with its bounds, refuses the non-number "x" by throwing at
    // construction.
    for (FieldType type : {FieldType::INT, FieldType::UINT, FieldType::DOUBLE,
                           FieldType::FILE_SIZE, FieldType::LONG_FILE_SIZE, FieldType::INT_RANGE}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_THROW(Field(true, "f", "F", "", "x", type, false), ConfigError);
    }
}

TEST(SectionFields, WidthNatureAndPossibleValues)
{
    StringSelectVector values;
    values.emplace_back("http", "HTTP", "", true);
    values.emplace_back("ftp", "FTP", "", false);
    StringSelectVector single;
    single.emplace_back("only", "only", "", false);

    struct Case {
        Field field;
        int width;
        const char *nature;
    };
    // Width is 20 for scalar and multi-line fields, 80 for single-line strings and lists, and 0
    // for choice fields. nature() for a choice field joins the value names with commas and leaves
    // nothing after the colon when there are none. INT_RANGE quotes its parsed bounds.
    const Case cases[] = {
        {Field(true, "f", "", "", "1", FieldType::INT, false), 20, "an integer"},
        {Field(true, "f", "", "", "1", FieldType::UINT, false), 20, "a positive integer"},
        {Field(true, "f", "", "", "true", FieldType::BOOL, false), 20, "true or false"},
        {Field(true, "f", "", "", "1", FieldType::DOUBLE, false), 20, "a floating point number"},
        {Field(true, "f", "", "", "", FieldType::STRING, false), 80, "a string"},
        {Field(true, "f", "", "", "", FieldType::MULTILINE_STRING, false), 20,
         "a multi-line string"},
        {Field(true, "f", "", "", "", FieldType::STRING_LIST, false), 80, "a string list"},
        {Field(true, "f", "", "", "", FieldType::IP_RANGE_LIST, false), 80,
         "an IP range list (see manual)"},
        {Field(true, "f", "", "", "", FieldType::PORT_RANGE_LIST, false), 80,
         "a port range list (see manual)"},
        {Field(true, "f", "", "", "0,23", FieldType::INT_RANGE, false), 20,
         "a couple of integers between 0 and 23 inclusive"},
        {Field(true, "f", "", "", "1", FieldType::FILE_SIZE, false), 20,
         "a file size (for example 120, 10K, 1M)"},
        {Field(true, "f", "", "", "1", FieldType::LONG_FILE_SIZE, false), 20,
         "a file size (for example 120, 10K, 1M)"},
        {Field(true, "f", "", "", values, FieldType::STRING_SELECT_ONE, false), 0,
         "a string among these values : http,ftp"},
        {Field(true, "f", "", "", values, FieldType::STRING_SELECT_MANY, false), 0,
         "a list of strings among these values : http,ftp"},
        {Field(true, "f", "", "", single, FieldType::STRING_RANGE, false), 0,
         "a couple of strings among these values : only"},
        {Field(true, "f", "", "", StringSelectVector(), FieldType::STRING_SELECT_ONE, false), 0,
         "a string among these values : "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nature);
        EXPECT_EQ(c.field.width, c.width);
        EXPECT_EQ(c.field.nature(), c.nature);
    }
}

TEST(SectionFields, ChoiceFieldCopiesValuesIntoBothChoices)
{
    StringSelectVector values;
    values.emplace_back("mon", "Monday", "first", true);
    values.emplace_back("tue", "Tuesday", "", false);
    // A choice field takes its values in place of a default text, so text stays empty and number
    // stays 0. choices and choices2 each get the values with their flags and descriptions.
    Field field(true, "days", "Days", "", values, FieldType::STRING_RANGE, true);
    EXPECT_EQ(field.text, "");
    EXPECT_EQ(field.number, 0);
    ASSERT_EQ(field.choices.size(), 2u);
    ASSERT_EQ(field.choices2.size(), 2u);
    EXPECT_TRUE(field.choices[0].selected);       /* as declared */
    EXPECT_EQ(field.choices2[0].desc, "first");
    EXPECT_EQ(field.possible_values(), "mon,tue");

    // The copy owns its own vectors, so editing the source's flags afterwards leaves the copy
    // alone.
    Field copy(field);
    field.choices[0].selected = false;
    EXPECT_TRUE(copy.choices[0].selected);        /* the copy owns its choices */
}

/*------------------------------------------------------------- items ---*/
FieldVector
sample_fields()
{
    // The INT default of 3 gives copied Items a value that can be checked in their fields.
    FieldVector fields;
    fields.emplace_back(true, "name", "Name", "", "default", FieldType::STRING, false);
    fields.emplace_back(true, "count", "Count", "", "3", FieldType::INT, false);
    return fields;
}

TEST(SectionItems, EveryConstructionTakesANewId)
{
    // Items built from this subsection take its section and subsection names and a copy of its
    // fields.
    Subsection rules(true, "sec", "rule", "Rules", "", sample_fields());
    // Item::count is shared by every Item. Reading it first keeps the expected ids independent of
    // Items made earlier in the run.
    int before = Item::count.load();
    Item first(rules);
    Item second(rules);
    Item copy(first);
    // Each construction, copies included, takes the counter's value as its id and increments it,
    // so the ids are before, before+1 and before+2.
    EXPECT_EQ(first.id_get(), before);
    EXPECT_EQ(second.id_get(), before + 1);
    EXPECT_EQ(copy.id_get(), before + 2);        /* a copy never keeps its source's id */
    EXPECT_EQ(Item::count.load(), before + 3);
    EXPECT_EQ(copy.section_name, "sec");
    EXPECT_EQ(copy.subsection_name, "rule");
    ASSERT_EQ(copy.fields.size(), 2u);
    EXPECT_EQ(copy.fields[1].number, 3);
    /* Inserting into a list copies once more: the stored Item is new again. */
    rules.items.push_back(first);
    EXPECT_EQ(rules.items.back().id_get(), before + 3);
}

/*----------------------------------------------------------- sections ---*/
const char SECTION_FILE[] = R"(<?xml version="1.0"?>
<section>
  <lockers>
    <comment>Lockers</comment>
    <desc>lock tests</desc>
    <global>
      <size n="0"><comment>Size</comment><value>5</value><type>INT</type><desc/></size>
      <bytes n="1"><comment>Bytes</comment><value>2K</value><type>FILE_SIZE</type><desc/></bytes>
      <big n="2"><comment>Big</comment><value>4g</value><type>LONG_FILE_SIZE</type><desc/></big>
      <ratio n="3"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
    </global>
    <template>
      <t><name n="0"><comment>Name</comment><value/><type>STRING</type><desc/></name></t>
    </template>
    <subsection>
      <first><comment>First</comment><template>t</template><desc>d</desc></first>
      <second><comment>Second</comment><template>t</template><desc>d</desc></second>
    </subsection>
  </lockers>
  <aaa><comment>A</comment><desc>a</desc><global/></aaa>
  <zzz><comment>Z</comment><desc>z</desc><global/></zzz>
</section>
)";

using test_util::TestSection;

// Each test starts from the parsed SECTION_FILE. There, "lockers" has four typed global fields and
// subsections first and second built on template t. The parse is freed afterwards, so no test sees
// another's sections.
class SectionTest : public ::testing::Test
{
  protected:
    // An empty result from the helper means the file parsed.
    void SetUp() override { ASSERT_EQ(test_util::section_file_parse(SECTION_FILE), ""); }
    void TearDown() override { sectionfile_free(); }
};

TEST_F(SectionTest, MapIsOrderedByNameAndLaterSectionReplaces)
{
    // Constructing a section registers it in Section::map under its name. The map iterates in name
    // order, not construction order.
    TestSection z("zzz"), a("aaa"), l("lockers");
    std::vector<std::string> names;
    for (const auto &entry : Section::map)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"aaa", "lockers", "zzz"}));
    {
        // A second live section with the same name takes over the map entry.
        TestSection again("aaa");
        EXPECT_EQ(Section::map["aaa"], &again);
    }
    /* The replacement is gone; the first one had already been replaced. */
    EXPECT_EQ(Section::map.count("aaa"), 0u);
    EXPECT_EQ(Section::map["lockers"], &l);
}

TEST_F(SectionTest, SectionLeavesMapWhenDestroyed)
{
    {
        // The destructor removes the section's name from the map, as the check after the block
        // shows.
        TestSection z("zzz");
        EXPECT_EQ(Section::map.count("zzz"), 1u);
    }
    EXPECT_EQ(Section::map.count("zzz"), 0u);
}

TEST_F(SectionTest, LookupsBySubsectionNameAndItemId)
{
    TestSection section("lockers");
    EXPECT_EQ(section.name_get(), "lockers");
    EXPECT_EQ(section.comment_get(), "Lockers");
    EXPECT_TRUE(section.is_enabled());
    Subsection *first = section.subsection_get("first");
    Subsection *second = section.subsection_get("second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Subsection names match exactly. A wrong case or an unknown name gives nullptr rather than
    // throwing.
    EXPECT_EQ(section.subsection_get("First"), nullptr);   /* exact name */
    EXPECT_EQ(section.subsection_get("third"), nullptr);

    // emplace_back builds each Item in place from its subsection, so no extra copy consumes an id.
    first->items.emplace_back(*first);
    second->items.emplace_back(*second);
    second->items.emplace_back(*second);
    // The id of the last Item in second is used as the key. Marking its first field lets the later
    // lookup be told apart from the other Items.
    int wanted = second->items.back().id_get();
    second->items.back().fields[0].text = "target";

    // Both lookups search across subsections by id. The iterator must point at the very element in
    // second's list.
    EXPECT_EQ(section.item_get(wanted).fields[0].text, "target");
    std::list<Item>::iterator at = section.item_iterator_get(wanted);
    EXPECT_EQ(at, std::prev(second->items.end()));
    EXPECT_EQ(at->subsection_name, "second");
    // An id never issued, or a negative one, throws instead of returning a default.
    EXPECT_THROW(section.item_get(Item::count.load() + 100), ConfigError);
    EXPECT_THROW(section.item_iterator_get(-1), ConfigError);
}

TEST_F(SectionTest, AtomicReadReturnsGlobalValues)
{
    TestSection section("lockers");
    // The global values come from SECTION_FILE: 2K gives 2 * 1024 = 2048, and 4g gives 4 * 2^30 =
    // 4294967296.
    ASSERT_EQ(section.fields.size(), 4u);
    EXPECT_EQ(section.atomic_read(&section.fields[0].number), 5);
    EXPECT_EQ(section.atomic_read(&section.fields[1].unsigned_number), 2048u);
    EXPECT_EQ(section.atomic_read(&section.fields[2].long_number), 4294967296ULL);
    EXPECT_EQ(section.atomic_read(&section.fields[3].real_number), 0.5);
    // atomic_read also accepts long and unsigned long values that the section does not own.
    long wide = -3;
    unsigned long uwide = 3;
    EXPECT_EQ(section.atomic_read(&wide), -3L);
    EXPECT_EQ(section.atomic_read(&uwide), 3UL);
}

TEST_F(SectionTest, ReadLocksShareWriteLockExcludes)
{
    TestSection section("lockers");
    // While this thread holds the read lock, atomic_read takes it again. That must not block,
    // since readers share the lock.
    section.read_lock();
    /* A second reader gets in while the first holds the lock. */
    EXPECT_EQ(section.atomic_read(&section.fields[0].number), 5);
    section.unlock();

    // With the write lock held, the reader thread's atomic_read must wait until unlock().
    section.write_lock();
    std::atomic<bool> is_read{false};
    std::thread reader([&] {
        section.atomic_read(&section.fields[0].number);
        is_read = true;
    });
    // The 50 ms pause gives the reader time to reach the lock. If it had read past the writer,
    // is_read would already be true.
    usleep(50000);
    EXPECT_FALSE(is_read.load());       /* blocked behind the writer */
    section.unlock();
    // Joining after unlock() shows that the blocked reader then gets through.
    reader.join();
    EXPECT_TRUE(is_read.load());
}

TEST_F(SectionTest, MutexModeWaitsOnConditions)
{
    // SECTION_LOCK_MUTEX gives the section the single-mutex mode that mutex_lock and the condition
    // waits require.
    TestSection cache("lockers", SECTION_LOCK_MUTEX);
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    cache.mutex_lock();
    // The deadline is 10 ms ahead on CLOCK_REALTIME, the clock a default pthread condition uses.
    // Nanoseconds carry into seconds because tv_nsec must stay below 10^9.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 10 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // Nothing signals cond, so the wait can only end by timing out.
    EXPECT_EQ(cache.cond_timedwait(&cond, &deadline), ETIMEDOUT);
    cache.unlock();

    /* In mode 1 the read lock is the same mutex: a writer excludes readers. */
    cache.read_lock();
    std::atomic<bool> is_read{false};
    // The reader thread stays blocked for as long as this thread holds read_lock.
    std::thread reader([&] {
        cache.atomic_read(&cache.fields[0].number);
        is_read = true;
    });
    usleep(50000);
    EXPECT_FALSE(is_read.load());
    cache.unlock();
    reader.join();
    EXPECT_TRUE(is_read.load());
    // The condition was only statically initialised here, so it is destroyed once the waits are
    // done.
    pthread_cond_destroy(&cond);
}

/* Death tests re-run this program; the directory travels in the environment
 * so that parent and child agree on it. */
class SectionDeathTest : public SectionTest
{
  protected:
    void SetUp() override
    {
        SectionTest::SetUp();
        // The directory must exist before any child process runs and writes its log there.
        ASSERT_TRUE(dir_.make("PELMORA_SECTION_TEST_DIR"));
    }
    void TearDown() override
    {
        // The directory goes before the parent teardown frees the sections, so teardown runs in
        // reverse order of setup.
        dir_.remove();
        SectionTest::TearDown();
    }

    // This holds the per-function log files that the child processes write.
    test_util::TempDir dir_;
};

TEST_F(SectionDeathTest, MutexCallsOnReaderWriterSectionAreFatal)
{
    struct Case {
        const char *function;
        std::function<void(Section &)> call;
    };
    // Each call needs the single-mutex mode. On a section in the default reader/writer mode it
    // must end the process.
    const Case cases[] = {
        {"mutex_lock", [](Section &s) { s.mutex_lock(); }},
        {"cond_wait",
         [](Section &s) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             s.cond_wait(&cond);
         }},
        {"cond_timedwait",
         [](Section &s) {
             pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
             struct timespec deadline = {0, 0};
             // A deadline at the epoch has already passed, so the call could not block even if it
             // returned.
             s.cond_timedwait(&cond, &deadline);
         }},
    };
    TestSection section("lockers");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        // exit_log receives a log file named after the function, an expected status of 1, and the
        // call. The text it returns is searched below.
        std::string log = test_util::exit_log(dir_.file(std::string(c.function) + ".log"), 1,
                                              [&] { c.call(section); });
        // The log must name the source position in src/section and then the function. The trailing
        // newline keeps a longer function name from matching.
        EXPECT_TRUE(std::regex_search(
            log, std::regex(std::string("ASSERTION: src/section:\\d+ in function ") + c.function +
                            "\n")))
            << log;
    }
}

} // namespace
