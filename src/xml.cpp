/*
 * xml.cpp - the XML configuration: reading it from a file or a fetched body
 * into the sections, and writing the sections back into it and to a file.
 *
 * DESIGN: config_document_lock is held for a whole load or save; inside it
 * each section's own lock is taken in turn (write lock to load, read lock to
 * save), never the other way round. A fetch runs before config_document_lock
 * is taken, so a slow server never blocks a save. A new document replaces the old one only
 * once it has been read and has the root "pelmora": a failed load changes
 * nothing. TinyXML condenses white space by default, which would turn the
 * lines of a multi-line value into one; configurations are therefore parsed
 * with white space kept, and the text between elements is trimmed before a
 * save so that saving what was saved gives the same bytes.
 */
#include "xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "sectionfile.h"
#include "url.h"
#include "xml_element.h"

TiXmlDocument *config_document = nullptr; /* config_document_lock */
pthread_mutex_t config_document_lock = PTHREAD_MUTEX_INITIALIZER;
config_fetch_fn config_fetch_hook = nullptr;

static bool config_parse(TiXmlDocument *doc, const std::string *path, const std::string *body,
                         std::string *error);
static int config_url_read(const std::string &url, bool replace, std::string *check_error);
static int config_read(const std::string &source, const std::string *path, const std::string *body,
                       bool replace, std::string *check_error);
static bool config_check(TiXmlDocument *doc, std::string *error);
static void config_install_locked(TiXmlDocument *doc, bool replace);
static TiXmlDocument *config_document_new();
static void config_layout_trim(TiXmlNode *node);
static std::vector<std::string> config_unknown_names(TiXmlDocument *doc);

/*--------------------------------------------------------- load and save ---*/
int
config_load(bool replace, const std::string &path)
{
    /* Like the URL test everywhere else: "a:" is one piece, a file. */
    if (StringList(path, ':').size() >= 2)
        return config_url_read(path, replace, nullptr);
    return config_read(path, &path, nullptr, replace, nullptr);
}

int
config_url_load(const std::string &url, bool replace)
{
    return config_url_read(url, replace, nullptr);
}

int
config_reload(bool replace, const std::string &path, std::string *error)
{
    error->clear();
    if (StringList(path, ':').size() >= 2)
        return config_url_read(path, replace, error);
    return config_read(path, &path, nullptr, replace, error);
}

void
config_xml_build()
{
    if (config_document == nullptr) {
        /* Nothing was ever loaded (a fetch at start-up failed): start afresh. */
        config_document = config_document_new();
    }
    for (const auto &entry : Section::map)
        entry.second->save(config_document);
    config_layout_trim(config_document);
}

bool
config_save(const std::string &path, std::string *why)
{
    pthread_mutex_lock(&config_document_lock);
    config_xml_build();
    const char *call = "mkstemp";
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    int err = errno;
    bool is_saved = false;
    if (fd >= 0) {
        /* The new file stands in for the old one: same owner, same mode. */
        struct stat old;
        if (stat(path.c_str(), &old) == 0) {
            if (fchown(fd, old.st_uid, old.st_gid) != 0) {
                /* Only root may give a file away; the mode still holds. */
            }
            fchmod(fd, old.st_mode & 07777);
        } else {
            fchmod(fd, 0640);
        }
        /* Our own FILE so that a failed flush in fclose() counts as a failed write. */
        FILE *file = fdopen(fd, "w");
        if (file == nullptr) {
            err = errno;
            close(fd);
        } else {
            call = "fwrite";
            is_saved = config_document->SaveFile(file);
            err = errno;
            if (fclose(file) != 0 && is_saved) {
                call = "fclose";
                err = errno;
                is_saved = false;
            }
        }
        if (is_saved && rename(temporary.c_str(), path.c_str()) != 0) {
            call = "rename";
            err = errno;
            is_saved = false;
        }
        if (!is_saved)
            unlink(temporary.c_str());
    }
    pthread_mutex_unlock(&config_document_lock);
    if (!is_saved) {
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, unable to save the configuration to %s", call,
               err, strerror(err), __func__, path.c_str());
        if (why != nullptr)
            *why = strerror(err);
    }
    return is_saved;
}

bool
config_save_target(const std::string &requested, const std::string &loaded_from,
                   std::string *path, std::string *why)
{
    const size_t slash = loaded_from.rfind('/');
    if (loaded_from.empty() || loaded_from.find("://") != std::string::npos) {
        *why = "the configuration was not loaded from a file here";
        return false;
    }
    const std::string directory = slash == std::string::npos ? "." : loaded_from.substr(0, slash);
    std::string name = requested;
    if (requested == loaded_from) {
        *path = loaded_from;
        return true;
    }
    if (requested.compare(0, directory.size() + 1, directory + "/") == 0)
        name = requested.substr(directory.size() + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name[0] == '.') {
        *why = "only a file name in " + directory + ", the configuration's directory, may be "
               "written";
        return false;
    }
    *path = directory + "/" + name;
    return true;
}

/*----------------------------------------------------------------- helpers ---*/

/* config_url_read() - config_url_load(), with config_read()'s check when
 * <check_error> is not NULL (it then also receives why a failed load failed). */
static int
config_url_read(const std::string &url, bool replace, std::string *check_error)
{
    /* A URL may carry a password: log lines show it masked. */
    char *masked = url_mask_password(url.c_str());
    std::string shown = masked;
    xfree(&masked);
    if (config_fetch_hook == nullptr) {
        putlog(LOG_ERROR,
               "unable to load the configuration from %s: loading from a URL is not available",
               shown.c_str());
        if (check_error != nullptr)
            *check_error = "loading from a URL is not available";
        return 0;
    }
    std::string body;
    if (config_fetch_hook(url, &body) != 0) {
        putlog(LOG_ERROR, "unable to fetch the configuration from %s", shown.c_str());
        if (check_error != nullptr)
            *check_error = CONFIG_FETCH_FAILED + shown;
        return 0;
    }
    return config_read(shown, nullptr, &body, replace, check_error);
}

/* config_parse() - reads <doc> from the file <path> or from <body> (one of the
 * two is NULL), keeping white space. Returns false with <error> set when the
 * file is not a readable regular file (sectionfile_xml_read), the XML is
 * nested too deep or too large, or it is not well-formed. */
static bool
config_parse(TiXmlDocument *doc, const std::string *path, const std::string *body,
             std::string *error)
{
    bool was_condensed = TiXmlBase::IsWhiteSpaceCondensed();
    TiXmlBase::SetCondenseWhiteSpace(false);
    bool is_read = path != nullptr ? sectionfile_xml_read(doc, path->c_str(), error)
                                   : sectionfile_xml_parse(doc, *body, error);
    TiXmlBase::SetCondenseWhiteSpace(was_condensed);
    return is_read;
}

/* config_read() - parses the configuration from the file <path> or from
 * <body> (one of the two is NULL) and installs it under config_document_lock.
 * Returns 1, or 0 after logging a line naming <source> when it cannot be
 * read or has no root "pelmora"; the document in use is then unchanged.
 * With <check_error> (not NULL) every value is checked before anything is
 * replaced: a value that would stop the process makes it return 0 with the
 * reason in <check_error>, which also receives the reason of the failures
 * above. */
static int
config_read(const std::string &source, const std::string *path, const std::string *body,
            bool replace, std::string *check_error)
{
    pthread_mutex_lock(&config_document_lock);
    TiXmlDocument *doc = new TiXmlDocument();
    std::string error;
    if (!config_parse(doc, path, body, &error)) {
        pthread_mutex_unlock(&config_document_lock);
        putlog(LOG_ERROR, "unable to load the configuration from %s: %s", source.c_str(),
               error.c_str());
        if (check_error != nullptr)
            *check_error = error;
        delete doc;
        return 0;
    }
    if (doc->FirstChildElement(XML_ELEMENT_ROOT) == nullptr) {
        pthread_mutex_unlock(&config_document_lock);
        putlog(LOG_ERROR, "unable to load the configuration from %s: no root element \"%s\"",
               source.c_str(), XML_ELEMENT_ROOT);
        if (check_error != nullptr)
            *check_error = std::string("no root element \"") + XML_ELEMENT_ROOT + "\"";
        delete doc;
        return 0;
    }
    const std::vector<std::string> unknown = config_unknown_names(doc);
    if (!unknown.empty()) {
        pthread_mutex_unlock(&config_document_lock);
        error.clear();
        for (const std::string &line : unknown) {
            putlog(LOG_ERROR, "%s", line.c_str());
            error += (error.empty() ? "" : "; ") + line;
        }
        putlog(LOG_ERROR, "configuration from %s not loaded: %zu unknown element%s",
               source.c_str(), unknown.size(), unknown.size() == 1 ? "" : "s");
        if (check_error != nullptr)
            *check_error = error;
        delete doc;
        return 0;
    }
    if (check_error != nullptr && !config_check(doc, &error)) {
        pthread_mutex_unlock(&config_document_lock);
        putlog(LOG_ERROR, "configuration from %s not loaded: %s", source.c_str(), error.c_str());
        *check_error = error;
        delete doc;
        return 0;
    }
    config_install_locked(doc, replace);
    pthread_mutex_unlock(&config_document_lock);
    return 1;
}

/* FieldCheck - what loading one field from a cursor would do. */
enum FieldCheck {
    FIELD_CHECK_OK,        /* loads (or is skipped) */
    FIELD_CHECK_NO_ACTIVE, /* its active flag is missing or malformed: ConfigError */
    FIELD_CHECK_BAD,       /* its text does not convert: the load would stop the process */
};

/* field_check() - loads a copy of <field> from <cursor> as Field::load()
 * does, without touching the field; a text that does not convert gives
 * FIELD_CHECK_BAD with the reason in <error>. */
static FieldCheck
field_check(Field field, const XmlElement &cursor, std::string *error)
{
    if (!field.enabled)
        return FIELD_CHECK_OK;
    field.text = cursor.string_read(field.name);
    if (field.optional) {
        try {
            field.active = cursor.check_active(field.name);
        } catch (const ConfigError &) {
            return FIELD_CHECK_NO_ACTIVE;
        }
        if (!field.active)
            return FIELD_CHECK_OK;
    }
    try {
        field.convert();
    } catch (const ConfigError &) {
        *error = field.error_text(cursor);
        return FIELD_CHECK_BAD;
    }
    return FIELD_CHECK_OK;
}

/* config_check() - whether loading <doc> into the sections would convert
 * every value it reads, following Section::load(): a global whose active flag
 * is unusable ends that section's load (so its Items are not read), an Item
 * field with one keeps its default. Returns false with the first bad value
 * described in <error>. Changes no section; takes each section's read lock in
 * turn to copy its field declarations. Caller holds config_document_lock. */
static bool
config_check(TiXmlDocument *doc, std::string *error)
{
    for (const auto &entry : Section::map) {
        Section *section = entry.second;
        try {
            XmlElement cursor(doc, section->name);
            section->read_lock();
            FieldVector globals = section->fields;
            /* The templates only: copying the Items would spend ids. */
            std::vector<std::pair<std::string, FieldVector>> templates;
            for (const Subsection &subsection : section->subsections)
                templates.emplace_back(subsection.name, subsection.fields);
            section->unlock();

            bool is_loaded = true;
            for (const Field &field : globals) {
                FieldCheck check = field_check(field, cursor, error);
                if (check == FIELD_CHECK_BAD)
                    return false;
                if (check == FIELD_CHECK_NO_ACTIVE) {
                    is_loaded = false;
                    break;
                }
            }
            if (!is_loaded)
                continue;
            for (const auto &subsection : templates) {
                for (XmlElement item(doc, section->name, subsection.first); item.full();
                     item.next()) {
                    for (const Field &field : subsection.second)
                        if (field_check(field, item, error) == FIELD_CHECK_BAD)
                            return false;
                }
            }
        } catch (const ConfigError &) {
            /* No element for this section: the load leaves it alone. */
        }
    }
    return true;
}

/* config_install_locked() - makes <doc> (which has the root "pelmora")
 * config_document and loads every section from it. Caller holds
 * config_document_lock; <doc> is taken over. */
static void
config_install_locked(TiXmlDocument *doc, bool replace)
{
    delete config_document;
    config_document = doc;
    for (const auto &entry : Section::map) {
        try {
            entry.second->load(config_document, replace);
        } catch (const ConfigError &) {
            /* No element for this section, or a bad "active": it keeps its state. */
        }
    }
}

/* config_document_new() - an empty configuration: declaration and root. */
static TiXmlDocument *
config_document_new()
{
    TiXmlDocument *doc = new TiXmlDocument();
    doc->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    doc->LinkEndChild(new TiXmlElement(XML_ELEMENT_ROOT));
    return doc;
}

/* config_layout_trim() - trims the blanks around the text that stands next
 * to child elements or comments, in <node> and below it. The writer puts
 * such children on lines of their own, with a line break and indentation
 * after each text; read back, those blanks belong to the text, which would
 * thus gain a line each time the file is saved. A value (an element whose
 * only child is its text) keeps its blanks. */
static void
config_layout_trim(TiXmlNode *node)
{
    bool is_value = node->FirstChild() != nullptr && node->FirstChild() == node->LastChild() &&
                    node->FirstChild()->ToText() != nullptr;
    if (is_value)
        return;
    for (TiXmlNode *child = node->FirstChild(), *next; child != nullptr; child = next) {
        next = child->NextSibling();
        TiXmlText *text = child->ToText();
        if (text == nullptr) {
            config_layout_trim(child);
            continue;
        }
        if (text->CDATA())
            continue;
        const std::string &value = text->ValueStr();
        size_t first = value.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            node->RemoveChild(text);
        else
            text->SetValue(value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1));
    }
}

/* config_unknown_names() - a line for every element of <doc> that names
 * nothing: a child of the root that is no section, and what
 * Section::unknown_elements() finds in each section. A misspelt name would
 * leave a setting at its default, which may open what it was meant to
 * close, so such a document is not taken. */
static std::vector<std::string>
config_unknown_names(TiXmlDocument *doc)
{
    std::vector<std::string> found;
    TiXmlElement *root = doc->FirstChildElement(XML_ELEMENT_ROOT);
    for (TiXmlElement *child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (Section::map.count(child->ValueStr()) == 0)
            found.push_back(string_format("configuration line %d: unknown section <%s>",
                                          child->Row(), child->Value()));
    }
    for (const auto &entry : Section::map)
        entry.second->unknown_elements(doc, &found);
    return found;
}
