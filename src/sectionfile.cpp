/*
 * sectionfile.cpp - loads the section file, the declaration of every
 * configuration section, into sectionxml at start-up. The declarations are
 * read by the Section constructors (section.cpp).
 */
#include "sectionfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "log.h"

TiXmlDocument *sectionxml = nullptr;

/*------------------------------------------------------------- life cycle ---*/
void
sectionfile_load(const char *path)
{
    TiXmlDocument *doc = new TiXmlDocument();
    std::string error;
    struct stat st;
    /* TinyXML sizes its buffer from the file's length: a directory or a
     * device would make it allocate nonsense, so only a plain file is read. */
    if (stat(path, &st) != 0)
        error = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = "not a regular file";
    else if (!doc->LoadFile(path))
        error = doc->ErrorDesc();

    if (!error.empty()) {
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
