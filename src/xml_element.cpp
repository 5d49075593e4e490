/*
 * xml_element.cpp - the configuration's XML elements: the cursor the section
 * model reads values through, the look-up of a section's element, the place
 * of an element in words.
 *
 * DESIGN: nothing here changes a document or takes a lock; the caller holds
 * whatever keeps the document still (config_document_lock, or a document of
 * its own).
 */
#include "xml_element.h"

#include <strings.h>

#include <tinyxml.h>

#include "assertion.h"

const char *
ConfigError::what() const noexcept
{
    return "configuration error";
}

/*------------------------------------------------------------------ cursor ---*/
XmlElement::XmlElement(TiXmlDocument *doc, const std::string &section)
    : node(xml_element_select(doc, section)), section(section), element()
{
}

XmlElement::XmlElement(TiXmlDocument *doc, const std::string &section, const std::string &element)
    : node(xml_element_select(doc, section)->FirstChildElement(element)), section(section),
      element(element)
{
}

bool
XmlElement::next()
{
    if (node != nullptr)
        node = node->NextSiblingElement(element);
    return node != nullptr;
}

std::string
XmlElement::string_read(const std::string &field) const
{
    TiXmlElement *child = node != nullptr ? node->FirstChildElement(field) : nullptr;
    if (child == nullptr)
        return "";
    const char *text = child->GetText();
    return text != nullptr ? text : "";
}

bool
XmlElement::check_active(const std::string &field) const
{
    TiXmlElement *child = node != nullptr ? node->FirstChildElement(field) : nullptr;
    if (child == nullptr)
        throw ConfigError();
    const char *active = child->Attribute("active");
    if (active == nullptr || strcasecmp(active, "true") == 0)
        return true;
    if (strcasecmp(active, "false") == 0)
        return false;
    throw ConfigError();
}

int
XmlElement::line_of(const std::string &field) const
{
    if (node == nullptr)
        return 0;
    const TiXmlElement *child = node->FirstChildElement(field);
    int row = child != nullptr ? child->Row() : node->Row();
    return row > 0 ? row : 0;
}

std::string
XmlElement::where() const
{
    return xml_element_place(section, element);
}

/*----------------------------------------------------------------- look-up ---*/
TiXmlElement *
xml_element_select(TiXmlDocument *doc, const std::string &section)
{
    PELM_ASSERT_IN(doc != nullptr, "xml_element_select");
    TiXmlElement *root = doc->FirstChildElement(XML_ELEMENT_ROOT);
    PELM_ASSERT_IN(root != nullptr, "xml_element_select");
    TiXmlElement *element = root->FirstChildElement(section);
    if (element == nullptr)
        throw ConfigError();
    return element;
}

std::string
xml_element_place(const std::string &section, const std::string &element)
{
    if (element.empty())
        return "the global options of section " + section;
    return "a <" + element + "> item of section " + section;
}
