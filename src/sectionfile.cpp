/*
 * sectionfile.cpp - loads the section file, the declaration of every
 * configuration section, into sectionxml at start-up. The declarations are
 * read by the Section constructors (section.cpp). Also reads any XML file
 * for the configuration loader (xml.cpp).
 */
#include "sectionfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "log.h"
#include "xml_bounds.h"

TiXmlDocument *sectionxml = nullptr;

/*------------------------------------------------------------- life cycle ---*/
void
sectionfile_load(const char *path)
{
    TiXmlDocument *doc = new TiXmlDocument();
    std::string error;
    if (!sectionfile_xml_read(doc, path, &error)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", error.c_str());
        delete doc;
        exit(1);
    }
    delete sectionxml;
    sectionxml = doc;
}

void
sectionfile_free()
{
    delete sectionxml;
    sectionxml = nullptr;
}

/*----------------------------------------------------------------- reading ---*/
bool
sectionfile_xml_read(TiXmlDocument *doc, const char *path, std::string *error)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > XML_SIZE_MAX) {
        *error = "larger than " + std::to_string(XML_SIZE_MAX) + " bytes";
        return false;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *error = strerror(errno);
        return false;
    }
    std::string text;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof(block), file)) > 0 && text.size() <= XML_SIZE_MAX)
        text.append(block, got);
    const bool is_failed = ferror(file) != 0;
    fclose(file);
    if (is_failed) {
        *error = "read error";
        return false;
    }
    /* Line ends as the parser's own file reader gives them: CR LF and a
     * lone CR become LF, so line numbers in errors stay right. */
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\r')
            text[kept++] = text[i];
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            text[kept++] = '\n';
    }
    text.resize(kept);
    return sectionfile_xml_parse(doc, text, error);
}

bool
sectionfile_xml_parse(TiXmlDocument *doc, const std::string &text, std::string *error)
{
    if (!xml_bounds_check(text, error))
        return false;
    doc->Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        *error = sectionfile_xml_error(doc);
        return false;
    }
    return true;
}

std::string
sectionfile_xml_error(const TiXmlDocument *doc)
{
    std::string text = doc->ErrorDesc() != nullptr ? doc->ErrorDesc() : "";
    if (doc->ErrorRow() > 0)
        text += " at line " + std::to_string(doc->ErrorRow()) + ", column " +
                std::to_string(doc->ErrorCol());
    return text;
}
