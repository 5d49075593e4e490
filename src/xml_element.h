/*
 * xml_element.h - the configuration's XML elements as the section model reads
 * them: the root's name, a cursor over a section's element or over its Items,
 * the place of an element in words, and ConfigError, the error of a value or
 * an element that is not what it must be.
 *
 * Layout: root "pelmora"; one child per section named after it; inside, one
 * element per global option named after the field, then one element per Item
 * named after its subsection, each holding one element per field. An optional
 * field's element carries active="true" or active="false".
 */
#pragma once

#include <exception>
#include <string>

class TiXmlDocument;
class TiXmlElement;

/* The root element of every configuration document. */
constexpr char XML_ELEMENT_ROOT[] = "pelmora";

/* ConfigError - thrown by the cursor below and by every value parser and
 * lookup of the configuration model (section.h) on bad input; carries no
 * payload. The loaders (xml.h) and the editor catch it; it never crosses the
 * request path. */
class ConfigError : public std::exception
{
  public:
    const char *what() const noexcept override;
};

/* XmlElement - a cursor over a configuration document: either on a
 * section's element, or on the children of a section's element that share one
 * name (the Items of a subsection). Borrows the document, which must outlive
 * it and stay unchanged while it is used. */
class XmlElement
{
  public:
    /* On the element of <section>; throws ConfigError when it is absent. */
    XmlElement(TiXmlDocument *doc, const std::string &section);
    /* On the first child named <element> of the element of <section> (not
     * full() when there is none); throws ConfigError when the section element
     * is absent. */
    XmlElement(TiXmlDocument *doc, const std::string &section, const std::string &element);

    bool full() const
    {
        return node != nullptr;
    }
    /* next() - moves to the next sibling of the same name; false (and no
     * longer full()) when there is none. */
    bool next();

    /* string_read() - text of the first child named <field>; "" when the child
     * is absent or has no text. */
    std::string string_read(const std::string &field) const;
    /* check_active() - the child named <field> must exist: no "active"
     * attribute or "true" (any case) gives true, "false" (any case) false;
     * anything else, or no child, throws ConfigError. */
    bool check_active(const std::string &field) const;

    /* line_of() - the line in the file of the first child named <field>, or
     * of the element itself when there is no such child; 0 when unknown (no
     * element, or a document built in memory). */
    int line_of(const std::string &field) const;
    /* where() - the place of the cursor in words, for messages:
     * xml_element_place() of its section and element. */
    std::string where() const;

    /* The section name, and the element name ("" on a section's element). */
    const std::string &section_get() const
    {
        return section;
    }
    const std::string &element_get() const
    {
        return element;
    }

  private:
    TiXmlElement *node; /* borrowed from the document; NULL when past the end */
    std::string section;
    std::string element;
};

/* xml_element_select() - the element of <section>, a child of the root
 * XML_ELEMENT_ROOT of <doc>. Throws ConfigError when absent. A missing
 * document or root is an internal fault (assertion "xml_element_select"): the
 * loader only installs documents that have the root. */
TiXmlElement *xml_element_select(TiXmlDocument *doc, const std::string &section);

/* xml_element_place() - "the global options of section S" for an empty
 * <element>, else "a <E> item of section S": where an element stands, for
 * messages. */
std::string xml_element_place(const std::string &section, const std::string &element);
