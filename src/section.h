/*
 * section.h - the configuration model shared by every section: typed fields,
 * rule Items, subsections, the Section base class with its lock and registry,
 * the value parsers and value types, and the profile test used by most rules.
 *
 * A concrete section derives from Section, passes its fixed name and lock mode
 * to the constructor (which reads the declaration from the section file, see
 * sectionfile.h), keeps pointers to the typed values of the global options it
 * needs by position (fields[i].number, ...), and rebuilds its compiled rule
 * objects from its Items in update(). Values reach the model from the XML
 * configuration (xml.h), each section and Item reading its own through the
 * cursor of xml_element.h, or from the web editor. Every parser and look-up
 * here throws ConfigError (xml_element.h) on bad input.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

class CGIMap;
class Filebuf;
class TiXmlDocument;
class TiXmlElement;
class XmlElement;
class Subsection;
struct CONNECTION_T;
struct regex_pattern_t;

/*---------------------------------------------------------- value parsers ---*/

/* string_to_int() - decimal number; leading white space is accepted and the
 * whole rest must be consumed. The empty text gives 0. Throws ConfigError on
 * anything else, including a value outside the int range. */
int string_to_int(const std::string &text);

/* string_to_uint() - the same for an unsigned int; a minus sign or a value
 * above UINT_MAX throws ConfigError. */
unsigned int string_to_uint(const std::string &text);

/* string_to_double() - the same with strtod(); the empty text gives 0. */
double string_to_double(const std::string &text);

/* string_to_filesize() - bytes from "<number>[ ]<suffix>": an unsigned 32-bit
 * number (leading white space allowed, no sign), then optionally white space
 * and a suffix of at most 10 characters (anything after it is ignored).
 * Suffixes, any case: none (bytes), k/kb/kbit (x1024), m/mb/mbit (x1048576),
 * g/gb/gbit (x1073741824). The product wraps at 32 bits ("4g" gives 0).
 * No number, a number above 32 bits or another suffix: ConfigError. */
unsigned int string_to_filesize(const std::string &text);

/* string_to_longfilesize() - the same with a 64-bit number and product
 * ("4g" gives 4294967296). */
unsigned long long string_to_longfilesize(const std::string &text);

/* address_to_int() - dotted IPv4 address to a 32-bit number, first part most
 * significant. Leading spaces are skipped; then exactly four parts of decimal
 * digits only (no sign, no space, no trailing dot), each 0..255. Anything else
 * throws ConfigError. */
unsigned int address_to_int(const std::string &text);

/* IpAddress - an IPv4 or IPv6 address as 16 bytes in network order. An IPv4
 * address is held in its IPv4-mapped form (::ffff:a.b.c.d), which is also how
 * an IPv6 socket sees an IPv4 client: both compare as the same address, and
 * byte order is numeric order. */
struct IpAddress {
    unsigned char bytes[16];

    /* from_ipv4() - the mapped form of <address> (host order, as from
     * address_to_int()). */
    static IpAddress from_ipv4(unsigned int address);
    /* is_ipv4() - the address is IPv4-mapped. */
    bool is_ipv4() const;
    /* text() - the normal text form: dotted for IPv4 (mapped), the shortest
     * IPv6 form (RFC 5952, lower case) otherwise. */
    std::string text() const;
    int compare(const IpAddress &other) const; /* <0, 0, >0 as numbers */
};

/* address_to_ip() - an address as text to an IpAddress: with a ":" it is
 * IPv6 (inet_pton's form, no brackets, no zone), else dotted IPv4 by the
 * rules of address_to_int(). Leading spaces are skipped in both. Anything
 * else throws ConfigError. */
IpAddress address_to_ip(const std::string &text);

/* address_parse() - address_to_ip() that answers false instead of throwing;
 * <*address> is set only on success. */
bool address_parse(const std::string &text, IpAddress *address);

/*------------------------------------------------------------ value types ---*/

/* StringList - an ordered list of strings cut from a text at a separator.
 * parse() appends the pieces of <text> as they stand (no trimming): the empty
 * text appends nothing; empty pieces between separators and before a leading
 * separator are kept; a trailing separator adds no piece. */
class StringList : public std::vector<std::string>
{
  public:
    StringList() = default;
    StringList(const std::string &text, char separator);
    void parse(const std::string &text, char separator);
    /* has() - false for the empty string, else whether some element equals
     * <text> exactly (case-sensitive). */
    bool has(const std::string &text) const;
    /* join() - the elements joined with <separator> ("" when empty). */
    std::string join(const std::string &separator) const;
};

/* Couple - a StringList of exactly two pieces cut at ","; anything else
 * throws ConfigError from the constructor. */
class Couple : public StringList
{
  public:
    explicit Couple(const std::string &text);
    std::string first() const;
    std::string second() const;
};

/* StringSelect - one possible value of a choice field. */
struct StringSelect {
    std::string name;    /* the value stored and submitted */
    std::string comment; /* label shown for it */
    std::string desc;    /* help text */
    bool selected;

    StringSelect(const std::string &name, const std::string &comment, const std::string &desc,
                 bool selected);
};

/* StringSelectVector - the ordered possible values of a choice field; the
 * selected flags record the current choice. */
class StringSelectVector : public std::vector<StringSelect>
{
  public:
    void reset(); /* clears every selected flag */
    /* case_indexof() - index of the first value named <text> ignoring case;
     * throws ConfigError when there is none. */
    int case_indexof(const std::string &text) const;
};

/* IpRange - an inclusive range of addresses, built from "" (every IPv4
 * address), "a" (one address), "a-b" cut at the first "-", or (IPv6 only)
 * "a/n", the n-bit prefix of a (0..128; bits of a past the prefix are
 * ignored). In "a-b" an empty end takes the extreme of the other end's
 * family: for IPv4 an empty "a" stands for 0.0.0.0 and an empty "b" for
 * 255.255.255.255, for IPv6 :: and ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff;
 * both empty ("-") is every IPv4 address. A malformed end, ends of different
 * families or a bad prefix throws ConfigError. first need not be below last
 * (such a range is empty). IPv4 ends are held mapped, so an IPv4 client seen
 * through an IPv6 listener falls in the IPv4 ranges. */
class IpRange
{
  public:
    explicit IpRange(const std::string &text);
    /* has() - first <= address <= last as 128-bit numbers; the text form
     * throws ConfigError for a malformed address (see address_to_ip()); the
     * number form is an IPv4 address in host order. */
    bool has(const std::string &address) const;
    bool has(const IpAddress &address) const;
    bool has(unsigned int address) const;

    std::string first_text, last_text;
    IpAddress first, last;
};

/* IpRangeList - ranges cut from a text at ","; an empty list holds every
 * address. */
class IpRangeList : public std::vector<IpRange>
{
  public:
    /* parse() - stores <text> and appends one range per piece; a ConfigError of
     * a piece propagates (the ranges before it stay appended). */
    void parse(const std::string &text);
    bool has(const std::string &address) const;
    bool has(const IpAddress &address) const;
    bool has(unsigned int address) const;

    std::string text; /* as last parsed */
};

/* PortRange - "p" or "p-q" cut at the first "-"; each end is decimal digits
 * (leading white space allowed) from 1 to 65535, else ConfigError. The order
 * of the ends is not checked: "8080-80" holds no port. */
class PortRange
{
  public:
    explicit PortRange(const std::string &text);
    bool has(int port) const;

    int low, high;
};

/* PortRangeList - ranges cut from a text at ","; an empty list holds every
 * port. */
class PortRangeList : public std::vector<PortRange>
{
  public:
    void parse(const std::string &text); /* appends; ConfigError propagates */
    bool has(int port) const;
};

/*------------------------------------------------------------------ fields ---*/

/* The fifteen field types; their names in the section file are the enumerator
 * names (Field::type_get). The comments give the typed value each one keeps. */
enum class FieldType {
    INT,                /* number */
    UINT,               /* unsigned_number */
    BOOL,               /* number, 1 or 0 */
    DOUBLE,             /* real_number */
    STRING,             /* text only */
    MULTILINE_STRING,   /* text only */
    STRING_SELECT_ONE,  /* number = index of the choice; choices */
    STRING_SELECT_MANY, /* number = bit mask of choices; list = names; choices */
    STRING_LIST,        /* list */
    IP_RANGE_LIST,      /* ip_ranges */
    PORT_RANGE_LIST,    /* port_ranges */
    STRING_RANGE,       /* number, number2 = indexes in choices, choices2 */
    INT_RANGE,          /* number, number2 within min..max */
    FILE_SIZE,          /* unsigned_number, bytes */
    LONG_FILE_SIZE,     /* long_number, bytes */
};

/* Field - one typed option: its declaration (fixed by the section file) and
 * its value (set by loading or editing). Members are plain data, guarded by
 * the lock of the section that owns the field. */
class Field
{
  public:
    /* The declaring constructors. The first takes the default text: INT, UINT,
     * DOUBLE, FILE_SIZE and LONG_FILE_SIZE parse it (ConfigError on failure),
     * BOOL is 1 when it equals "true" in any case, INT_RANGE reads its bounds
     * "min,max" from it (ConfigError on failure), the list types leave their
     * lists empty. The second takes the possible values of a choice type
     * (copied into choices and choices2) and leaves the text empty. */
    Field(bool enabled, const std::string &name, const std::string &comment,
          const std::string &desc, const std::string &default_text, FieldType type, bool optional);
    Field(bool enabled, const std::string &name, const std::string &comment,
          const std::string &desc, const StringSelectVector &values, FieldType type, bool optional);
    Field(const Field &other) = default;
    Field &operator=(const Field &other) = default;

    /* type_get() - the type named exactly <name>; any other name is a fault
     * of the section file and stops the process (assertion "type_get"). */
    static FieldType type_get(const std::string &name);

    /* number_parse() - for INT, UINT, FILE_SIZE, LONG_FILE_SIZE and DOUBLE,
     * sets the typed value from text (ConfigError when it does not convert,
     * the value then unchanged); other types are left alone. */
    void number_parse();

    /* nature() - what the text must be, for error messages ("an integer", ...). */
    std::string nature() const;
    /* possible_values() - the names of choices joined with ","; "" when none. */
    std::string possible_values() const;

    /* load() - for an enabled field: text from the cursor's child element of
     * this field's name ("" when absent); for an optional field the active flag
     * (check_active, whose ConfigError leaves the field untouched); then, unless
     * inactive, the typed value from the text. A text that does not convert is
     * fatal through error_log(). */
    void load(XmlElement &cursor);
    /* save() - appends <name active="..."> text </name> to <parent> (active
     * only for optional fields); disabled fields too. */
    void save(TiXmlElement *parent) const;
    /* convert() - the typed value from text, as loading judges it: BOOL only
     * "true", "TRUE", "false" or "FALSE"; STRING_RANGE a couple of known
     * values (any case); INT_RANGE a couple of integers within the bounds.
     * Throws ConfigError when the text does not convert (the typed value may
     * then be partly set). */
    void convert();
    /* error_text() - what is wrong with this field's text at <cursor>:
     * "configuration line L: bad value "TEXT" for field NAME in PLACE; NAME
     * must be NATURE". */
    std::string error_text(const XmlElement &cursor) const;
    /* error_log() - logs a line naming the file's line, the field, the bad
     * text and its place, then the "flawed XML file" line for this field's
     * text at <cursor>, and stops the process (assertion "error_log"). */
    [[noreturn]] void error_log(const XmlElement &cursor) const;

    /* The configuration editor (config_editor.cpp). Positions count every
     * field of the list from 0, disabled ones included; the form names the
     * value of position p "F<p>", its second value "F<p>_2", its active box
     * "F<p>_active" and each checked value of a many-choice field
     * "F<p>_<value name>".
     * read() - for an enabled field, the value from <form>: an optional field
     * whose box is not "on" turns inactive and keeps its value; a secret
     * field (is_secret()) sent back with the mask keeps its value. Throws
     * ConfigError when the value does not convert (the text may then be
     * changed already: read into a copy). The typed value comes from
     * convert(), so whatever the editor accepts a later load accepts too; a
     * BOOL must moreover be "true" or "false", as its two buttons send.
     * display() - a read-only row: the label and the text (escaped; a secret
     * masked). dialog_display() - a row with the label and the input
     * controls of position <position>. Disabled fields write nothing. */
    void read(const CGIMap &form, int position);
    void display(Filebuf *page, bool is_odd) const;
    void dialog_display(Filebuf *page, int position, bool is_odd) const;
    /* is_secret() - whether the value is a password: a STRING field whose
     * name ends in "password" (any case). Pages show it masked. */
    bool is_secret() const;

    /* declaration */
    bool enabled;     /* disabled: never loaded, read or shown */
    std::string name; /* XML element name of the value */
    FieldType type;
    std::string comment; /* label in the editor and messages */
    std::string desc;    /* help text */
    bool optional;       /* carries an active flag */
    int width;           /* editor input width, characters */
    int min, max;        /* INT_RANGE and INT bounds, inclusive */

    /* value */
    bool active;      /* optional fields: false until loaded */
    std::string text; /* as written in the configuration */
    int number, number2;
    unsigned int unsigned_number;
    unsigned long long long_number;
    double real_number;
    StringList list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector choices;  /* selected flags: the current choice */
    StringSelectVector choices2; /* second choice of STRING_RANGE */
};

/* The value lists of one section declaration, by list name. */
typedef std::map<std::string, StringSelectVector> SelectMap;

/* FieldVector - an ordered list of fields, copied by value: a section's global
 * options, a subsection's template and an Item's values. */
class FieldVector : public std::vector<Field>
{
  public:
    FieldVector() = default;
    FieldVector(TiXmlElement *list, const SelectMap &selects);
    /* parse() - appends the fields declared in the field-list element <list>
     * (section file), choice types taking their values from <selects>. Any
     * flaw of the declaration stops the process (assertion "parse"). */
    void parse(TiXmlElement *list, const SelectMap &selects);
    /* save() - Field::save() of each field in order. */
    void save(TiXmlElement *parent) const;
    /* read() - Field::read() of every field in order; each value that does
     * not convert adds "<label> must be <nature>" and the next field is read.
     * Returns those lines (empty: everything converted). */
    StringList read(const CGIMap &form);
    /* dialog_display() - the input rows of every field, by position. */
    void dialog_display(Filebuf *page) const;
};

/*------------------------------------------------------------------- items ---*/

/* Item - one entry of a subsection with its own copy of the template fields.
 * Every construction, copies included, takes a fresh id from Item::count, so
 * ids are never shared nor reused while the process runs. */
class Item
{
  public:
    /* The subsection's template fields with their defaults; with <cursor>
     * (positioned on an Item element) each field is loaded from it, a field
     * whose load throws ConfigError keeping its default. */
    explicit Item(const Subsection &subsection, XmlElement *cursor = nullptr);
    Item(const Item &other);                /* same names and fields, new id */
    Item &operator=(const Item &) = delete; /* would blur which id survives */

    int id_get() const
    {
        return id;
    }

    /* The configuration editor (config_editor.cpp). read() - the fields'
     * values from <form>, as FieldVector::read(). display() - the Item as a
     * read-only table with its Edit, Delete and Clone links and, with
     * <with_move_links>, Up, Down, Top and Bottom; the links that change
     * something end with the anti-forgery <token>. match() - whether some
     * enabled field has a name or label matching <name_pattern> and a text
     * matching <value_pattern> (NULL: any); a secret's text never matches a
     * value pattern; an Item without fields never matches. */
    StringList read(const CGIMap &form);
    void display(Filebuf *page, bool with_move_links, const std::string &token) const;
    bool match(const regex_pattern_t *name_pattern, const regex_pattern_t *value_pattern) const;

    static std::atomic<int> count; /* next id; shared by all sections */

    std::string section_name;
    std::string subsection_name;
    FieldVector fields;

  private:
    int id;
};

/* Subsection - an ordered rule list of one section. A disabled subsection is
 * hidden from the editor and accepts no change. */
class Subsection
{
  public:
    Subsection(bool enabled, const std::string &section_name, const std::string &name,
               const std::string &comment, const std::string &desc, const FieldVector &fields);

    bool enabled;
    std::string section_name;
    std::string name;      /* XML element name of its Items */
    std::string comment;   /* heading in the editor */
    std::string desc;      /* help text */
    std::list<Item> items; /* in rule order; a list so positions stay valid */
    FieldVector fields;    /* the template, with declared defaults */
};

/*---------------------------------------------------------------- sections ---*/

/* Lock modes of Section::Section(). */
constexpr int SECTION_LOCK_RW = 0;    /* reader-writer lock */
constexpr int SECTION_LOCK_MUTEX = 1; /* plain mutex, allows condition waits */

/* Section - abstract base of every configuration section. Data members are
 * guarded by the section's lock (read lock to evaluate, write lock to change);
 * code holding the lock uses them directly. The locks are not recursive: with
 * the lock held, do not call is_enabled(), name_get(), comment_get() or
 * atomic_read() of the same section. */
class Section
{
  public:
    /* Records <name>, creates the lock for <mode> (SECTION_LOCK_*), enters the
     * section in Section::map (replacing a section of the same name) and reads
     * its declaration from the section file (sectionxml). A missing or flawed
     * declaration stops the process (assertions "Section", "parse",
     * "type_get"). */
    Section(const std::string &name, int mode);
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    /* update() - rebuilds the compiled state from the Items and global
     * options. Called with the write lock held after every load and edit. */
    virtual void update() = 0;
    /* Sections live for the whole process; the destructor (for tests) leaves
     * Section::map when it is still the entry of its name. */
    virtual ~Section();

    /* Mode 0: read lock, write lock, unlock of the reader-writer lock.
     * Mode 1: all three lock or unlock the mutex. */
    void read_lock();
    void write_lock();
    void unlock();

    /* Mode 1 only (fatal on a mode-0 section): lock the mutex; wait on <cond>
     * with it (caller holds it, loops on its predicate); wait until <deadline>
     * (absolute, CLOCK_REALTIME) and return 0 or ETIMEDOUT; lock the mutex
     * unless it stays held until <deadline> (0, or ETIMEDOUT without it). */
    void mutex_lock();
    int mutex_timedlock(const struct timespec *deadline);
    void cond_wait(pthread_cond_t *cond);
    int cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline);

    /* atomic_read() - *<value> read under the read lock (the mutex in mode 1),
     * for global options reached by position: atomic_read(&fields[2].number). */
    int atomic_read(const int *value);
    unsigned int atomic_read(const unsigned int *value);
    long atomic_read(const long *value);
    unsigned long atomic_read(const unsigned long *value);
    unsigned long long atomic_read(const unsigned long long *value);
    double atomic_read(const double *value);

    bool is_enabled();         /* under the read lock */
    std::string name_get();    /* copy, under the read lock */
    std::string comment_get(); /* copy, under the read lock */

    /* subsection_get() - the subsection named exactly <name>, or NULL. */
    Subsection *subsection_get(const std::string &name);
    /* item_get() and item_iterator_get() - the Item with <id> and its position
     * in its subsection's list (Item::subsection_name names the list). Throw
     * ConfigError when no subsection holds it. Caller holds the lock. */
    Item &item_get(int id);
    std::list<Item>::iterator item_iterator_get(int id);

    /* load() - the values of this section from its element in <doc>: throws
     * ConfigError, nothing changed, when there is none. Under the write lock:
     * loads each global option (an
     * unusable active flag ends the load with ConfigError, the options
     * before it loaded), with <replace> drops each subsection's Items, reads
     * the Items and runs update(). Called under config_document_lock (xml.h).
     * save() - writes the values into the section's element of <doc>,
     * created under the root when absent and emptied first, under the read
     * lock. A <doc> without the root is an internal fault (assertion
     * "save"). */
    void load(TiXmlDocument *doc, bool replace);
    /* unknown_elements() - adds to <found> a line ("configuration line L:
     * unknown element <E> in PLACE") for every element in this section's
     * element of <doc> that names neither a global option nor a subsection,
     * and every element inside an Item that names none of its fields. Takes
     * the read lock. */
    void unknown_elements(TiXmlDocument *doc, std::vector<std::string> *found);
    void save(TiXmlDocument *doc);

    /* The configuration editor (config_editor.cpp; see config_editor.h for
     * the form parameters). Each takes the section's lock for the whole call:
     * do not call with it held.
     * interface() - the section view under the read lock: heading, the
     * global options form with <errors> above it (hidden during a search),
     * and each enabled subsection with its Items that match the search.
     * Returns the number of Items shown, plus 1 when a search found global
     * options (shown read-only).
     * interface_dialog() - the add or edit form of one Item under the read
     * lock, or only <errors> when there are some (also when the id they are
     * about is gone); without errors an unknown subsection or id is logged
     * as "interface: Bad Request" and shows nothing.
     * interface_action() - applies the change <form> asks for under the write
     * lock and runs update(), even when the form's values had errors; returns
     * the error lines (nothing changed then). Nothing happens (and update()
     * does not run) for an empty action, a disabled section or subsection,
     * or an unknown id ("Entry ID doesn't exist"). The caller checks the
     * anti-forgery token first. */
    int interface(Filebuf *page, const CGIMap &form, CONNECTION_T *conn,
                  const StringList &errors);
    void interface_dialog(Filebuf *page, const CGIMap &form, CONNECTION_T *conn,
                          const StringList &errors);
    StringList interface_action(const CGIMap &form);

    /* Every section by name, in byte-wise name order: loading, saving and the
     * editor iterate it. Filled during start-up, read without a lock after. */
    static std::map<std::string, Section *> map;

    std::string name;    /* element name in both XML files */
    std::string comment; /* short label */
    std::string desc;    /* description */
    bool enabled;
    FieldVector fields;                  /* global options, by position */
    std::vector<Subsection> subsections; /* declaration order; fixed after construction */

  private:
    void declaration_read();

    int mode;                /* SECTION_LOCK_* */
    pthread_rwlock_t rwlock; /* mode 0 */
    pthread_mutex_t mutex;   /* mode 1 */
};

/* SectionReadLock - holds a section's read lock for one scope. */
class SectionReadLock
{
  public:
    explicit SectionReadLock(Section *section) : section(section)
    {
        section->read_lock();
    }
    ~SectionReadLock()
    {
        section->unlock();
    }
    SectionReadLock(const SectionReadLock &) = delete;
    SectionReadLock &operator=(const SectionReadLock &) = delete;

  private:
    Section *section;
};

/*------------------------------------------------- declaration checks ---*/

/* section_fields_match() - whether <fields> are exactly <n_types> fields of
 * the types <types>, in that order; <*differs> (when not NULL) gets the first
 * position that differs. Modules read fields by position and check the
 * declaration once with this. */
bool section_fields_match(const FieldVector &fields, const FieldType *types, size_t n_types,
                          size_t *differs = nullptr);

/* section_fields_check() - section_fields_match(), logging a mismatch with
 * <where> (the section, or section/subsection) and the first position that
 * differs. */
bool section_fields_check(const std::string &where, const FieldVector &fields,
                          const FieldType *types, size_t n_types);

/*------------------------------------------------------------ rule test ---*/

/* profile_find() - the profile condition of a rule: <wanted> is the rule's
 * list (entries "name" or "!name"), <present> the request's. Passes when
 * <wanted> is empty; fails when <present> is empty; otherwise the first entry
 * whose name is in <present> (exact) decides, a plain entry passing and a
 * negated one failing; with no such entry it passes only when <wanted> holds a
 * negated entry. */
bool profile_find_listed(const StringList &present, const StringList &wanted);
/* Rules without a profile condition are most rules: they pass here without
 * a call. */
inline bool
profile_find(const StringList &present, const StringList &wanted)
{
    return wanted.empty() || profile_find_listed(present, wanted);
}
