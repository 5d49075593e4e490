/*
 * sectionfile.cpp - loads the section file, the declaration of every
 * configuration section, into sectionxml at start-up. The declarations are
 * read by the Section constructors (section.cpp). Also reads any XML file
 * for the configuration loader (xml.cpp).
 */
#include "sectionfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "log.h"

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
    if (!doc->LoadFile(path)) {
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
