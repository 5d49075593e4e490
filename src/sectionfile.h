/*
 * sectionfile.h - the section file: the XML document that declares the shape
 * of every configuration section (labels, value lists, global options, field
 * templates, subsections). Loaded once at start-up, before any Section is
 * constructed; each Section constructor reads its own declaration from it
 * (section.cpp).
 */
#pragma once

#include <string>

class TiXmlDocument;

/* The section file in memory, NULL until sectionfile_load(). Written during
 * start-up only; owned by this module. */
extern TiXmlDocument *sectionxml;

/* sectionfile_load() - parses the file at <path> into sectionxml, replacing
 * any earlier document. When the file cannot be read or is not well-formed
 * XML, logs "Error when parsing section.xml: %s" and "Please correct errors in
 * section.xml: %s" with the parser's error text and exits with status 1. */
void sectionfile_load(const char *path);

/* sectionfile_free() - drops sectionxml once every section is built. */
void sectionfile_free();

/* sectionfile_xml_read() - reads the XML file at <path> into <doc>, for the
 * section file and the configuration alike. Only a regular file is read:
 * a directory or a device would never end. Returns false with <error> set
 * to the system's or the parser's text when the file is missing, not a
 * regular file, outside the bounds of xml_bounds_check(), or not
 * well-formed (sectionfile_xml_error()); <doc> then holds no usable
 * document. */
bool sectionfile_xml_read(TiXmlDocument *doc, const char *path, std::string *error);

/* sectionfile_xml_parse() - the same for a document in memory. */
bool sectionfile_xml_parse(TiXmlDocument *doc, const std::string &text, std::string *error);

/* sectionfile_xml_error() - the parser's error text for <doc>, followed by
 * where it was found (" at line %d, column %d") when the parser knows. */
std::string sectionfile_xml_error(const TiXmlDocument *doc);
