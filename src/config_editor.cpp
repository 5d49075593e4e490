/*
 * config_editor.cpp - the configuration editor: the "/config", "/save" and
 * "/load" pages, and the editor's side of the section model (reading a form
 * into fields, showing fields, Items and sections, applying one change).
 *
 * DESIGN: every view holds the section's read lock for the whole view, every
 * change its write lock for the change and the update() that follows, so a
 * request never sees a half-made change and the next one sees all of it. A
 * change reads the form into a copy of the fields first and replaces the
 * fields only when every value converted. The anti-forgery token is computed
 * and checked before any section lock is taken (the session table has a lock
 * of its own, later in the order); "/save" and "/load" take
 * config_document_lock and then each section's lock in turn (xml.cpp), with
 * no section lock held here.
 */
#include "config_editor.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <iterator>
#include <list>
#include <memory>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "registry.h"
#include "section.h"
#include "url.h"
#include "urlbl.h"
#include "xml.h"
#include "xml_element.h"

// The search compares these letters without regard to case, so "ProxyPassword" and
// "proxy_password" both end in it.
static const char PASSWORD_SUFFIX[] = "password"; /* a field name ending so is a secret */
// Columns and rows of the textarea in which a MULTILINE_STRING field is edited.
static const int MULTILINE_COLUMNS = 80;
static const int MULTILINE_ROWS = 8;
// The size attribute of the Option and Value inputs of the search form in config_head().
static const int SEARCH_INPUT_WIDTH = 20;
// The size attribute of the file name input on the "/save" and "/load" forms.
static const int FILENAME_INPUT_WIDTH = 80;

static void put(Filebuf *page, const std::string &text);
static std::string url_param(const std::string &text);
static std::string tooltip(const std::string &title, const std::string &text);
static const char *row_class(bool is_odd);
static const char *checked(bool is_checked);
static void errors_show(Filebuf *page, const StringList &errors);
static void hidden_add(Filebuf *page, const char *name, const std::string &value);
static bool id_parse(const std::string &text, int *id);
static std::string position_name(int position, const char *suffix = "");
static bool field_matches(const Field &field, const regex_pattern_t *name_pattern,
                          const regex_pattern_t *value_pattern);
static void item_links_add(Filebuf *page, const Item &item, const std::string &token,
                           bool with_move_links);
static void config_head(Filebuf *page, const CGIMap &form, const Section *current);
static void message_show(Filebuf *page, const char *title, const std::string &message,
                         const std::string &detail);
static void file_dialog(Filebuf *page, const char *title, const char *action,
                        const std::string &token, bool with_overwrite);
static bool file_request_check(Filebuf *page, const CGIMap &form, CONNECTION_T *conn,
                               const char *title, const char *action, bool with_overwrite);

/* A compiled search pattern, freed with its scope. */
typedef std::unique_ptr<regex_pattern_t, void (*)(regex_pattern_t *)> PatternPtr;
static PatternPtr pattern_compile(const std::string &text);

/*------------------------------------------------------------ fields ---*/
bool
Field::is_secret() const
{
    // The letters of the suffix, without the terminating NUL that sizeof counts. A name shorter
    // than that cannot end with it, and the check comes first so that the pointer arithmetic below
    // stays inside the name.
    size_t n = sizeof(PASSWORD_SUFFIX) - 1;
    return type == FieldType::STRING && name.size() >= n &&
           strcasecmp(name.c_str() + name.size() - n, PASSWORD_SUFFIX) == 0;
}

// Reads the control named after <position> back into text, then into the typed values. A
// ConfigError, whether from the BOOL check or from convert(), leaves the field partly changed.
// That is why callers read into a copy and FieldVector::read() turns the exception into one error
// line.
void
Field::read(const CGIMap &form, int position)
{
    if (!enabled)
        return;
    // "F<position>" is the name dialog_display() gave the main control. Range fields add "_2", and
    // the other kinds add a suffix of their own.
    const std::string value = form[position_name(position)];
    if (optional) {
        // An unchecked box sends nothing, so an absent "F<p>_active" makes the field inactive. Its
        // text and values are then left as they were, so switching it on again restores them.
        active = form[position_name(position, "_active")] == "on";
        if (!active)
            return;
    }
    /* The form shows a secret as the mask; sent back so, it was not touched. */
    if (is_secret() && !text.empty() && value == CONFIG_EDITOR_SECRET_MASK)
        return;

    /* The text first, as the configuration file would hold it; then the
     * typed value exactly as a load judges it, so that whatever the form
     * sets, a restart from the saved file reads back. */
    switch (type) {
    // Radio buttons send "true" or "false". A form with neither, for example one with no button
    // chosen, sends "" and is rejected here.
    case FieldType::BOOL:
        /* Only what the two buttons send: the loader takes no other word. */
        text = value;
        if (value != "true" && value != "false")
            throw ConfigError();
        break;
    // One checkbox per choice, named "F<p>_<choice name>" as dialog_display() writes it. With
    // choices a, b and c and only a and c ticked, the text becomes "a,c". With none ticked it
    // becomes "".
    case FieldType::STRING_SELECT_MANY: {
        StringList chosen;
        for (const StringSelect &choice : choices)
            if (form[position_name(position, ("_" + choice.name).c_str())] == "on")
                chosen.push_back(choice.name);
        text = chosen.join(",");
        break;
    }
    // The two ends arrive as "F<p>" and "F<p>_2" and are joined the way the file holds a couple:
    // 10 and 20 give "10,20".
    case FieldType::STRING_RANGE:
    case FieldType::INT_RANGE:
        text = value + "," + form[position_name(position, "_2")];
        break;
    default:
        text = value;
        break;
    }
    // The typed values (number, number2 and the choices) are derived from text only here, after
    // text was set.
    convert();
    // The selected flags are cleared and set again from the converted indices, so exactly the
    // option chosen on each side is marked.
    if (type == FieldType::STRING_RANGE) {
        /* A load leaves the flags alone; the form's choice is the new one. */
        choices.reset();
        choices2.reset();
        choices[(size_t)number].selected = true;
        choices2[(size_t)number2].selected = true;
    }
}

// One read-only row: label, tool-tip and value. A secret shows the mask, or nothing when it is
// empty, never its text.
void
Field::display(Filebuf *page, bool is_odd) const
{
    std::string shown;
    if (is_secret())
        shown = text.empty() ? "" : CONFIG_EDITOR_SECRET_MASK;
    else
        shown = interface_escape(text);
    // The text is escaped before the replacement, so the inserted "<br>" tags stay markup. Each
    // search resumes where the tag was put, and that tag holds no newline.
    if (type == FieldType::MULTILINE_STRING)
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at))
            shown.replace(at, 1, "<br>");
    put(page, string_format("<tr class=\"%s\"><td%s>%s</td><td>%s</td></tr>\n", row_class(is_odd),
                            tooltip(comment, desc).c_str(), interface_escape(comment).c_str(),
                            shown.c_str()));
}

// Writes the row of editing controls for the field. Every control name derives from
// position_name(position), which Field::read() reads back with the same position.
void
Field::dialog_display(Filebuf *page, int position, bool is_odd) const
{
    if (!enabled)
        return;
    const std::string field_name = position_name(position);
    put(page, string_format("<tr class=\"%s\"><td%s>%s</td><td>", row_class(is_odd),
                            tooltip(comment, desc).c_str(), interface_escape(comment).c_str()));
    // This checkbox is what Field::read() looks for as "F<p>_active".
    if (optional)
        put(page,
            string_format("<label><input type=\"checkbox\" name=\"%s_active\" value=\"on\"%s> "
                          "active</label><br>",
                          field_name.c_str(), checked(active)));

    switch (type) {
    // Exactly one button is checked, from number. Field::read() accepts only the two values these
    // buttons send.
    case FieldType::BOOL:
        put(page,
            string_format("<label><input type=\"radio\" name=\"%s\" value=\"true\"%s> Yes</label> "
                          "<label><input type=\"radio\" name=\"%s\" value=\"false\"%s> No</label>",
                          field_name.c_str(), checked(number != 0), field_name.c_str(),
                          checked(number == 0)));
        break;
    case FieldType::STRING_SELECT_ONE:
        for (const StringSelect &value : choices)
            put(page,
                string_format(
                    "<label%s><input type=\"radio\" name=\"%s\" value=\"%s\"%s> %s</label><br>",
                    tooltip(value.comment, value.desc).c_str(), field_name.c_str(),
                    interface_escape(value.name).c_str(), checked(value.selected),
                    interface_escape(value.comment).c_str()));
        break;
    case FieldType::STRING_SELECT_MANY:
        put(page, "<table class=\"checklist\">");
        for (const StringSelect &value : choices)
            put(page,
                string_format(
                    "<tr><td%s><label><input type=\"checkbox\" name=\"%s_%s\" value=\"on\"%s> "
                    "%s</label></td></tr>",
                    tooltip(value.comment, value.desc).c_str(), field_name.c_str(),
                    interface_escape(value.name).c_str(), checked(value.selected),
                    interface_escape(value.comment).c_str()));
        put(page, "</table>");
        break;
    // Two selects, the second named with "_2". Option i is marked selected when i equals number
    // (left side) or number2 (right side).
    case FieldType::STRING_RANGE:
        for (int side = 0; side < 2; side++) {
            const StringSelectVector &values = side == 0 ? choices : choices2;
            int chosen = side == 0 ? number : number2;
            put(page, string_format("%s<select name=\"%s%s\">", side == 0 ? "" : " to ",
                                    field_name.c_str(), side == 0 ? "" : "_2"));
            for (size_t i = 0; i < values.size(); i++)
                put(page, string_format("<option value=\"%s\"%s>%s</option>",
                                        interface_escape(values[i].name).c_str(),
                                        (int)i == chosen ? " selected" : "",
                                        interface_escape(values[i].comment).c_str()));
            put(page, "</select>");
        }
        break;
    // For example, with min 1 and max 100 and a field still holding 0 and 0, the inputs show 1 and
    // 100.
    case FieldType::INT_RANGE: {
        /* A field never given a couple holds 0 and 0, which may lie outside
         * its bounds: offer the whole range instead. */
        bool is_set = number >= min && number <= max && number2 >= min && number2 <= max;
        put(page, string_format("<input type=\"text\" name=\"%s\" size=\"%d\" value=\"%d\"> to "
                                "<input type=\"text\" name=\"%s_2\" size=\"%d\" value=\"%d\">",
                                field_name.c_str(), width, is_set ? number : min,
                                field_name.c_str(), width, is_set ? number2 : max));
        break;
    }
    case FieldType::MULTILINE_STRING:
        put(page, string_format("<textarea name=\"%s\" cols=\"%d\" rows=\"%d\">%s</textarea>",
                                field_name.c_str(), MULTILINE_COLUMNS, MULTILINE_ROWS,
                                interface_escape(text).c_str()));
        break;
    // A secret gets a password input that holds the mask in place of its text. Field::read()
    // treats the mask sent back as "unchanged".
    default:
        if (is_secret())
            put(page, string_format("<input type=\"password\" name=\"%s\" size=\"%d\" value=\"%s\" "
                                    "autocomplete=\"new-password\">",
                                    field_name.c_str(), width,
                                    text.empty() ? "" : CONFIG_EDITOR_SECRET_MASK));
        else
            put(page, string_format("<input type=\"text\" name=\"%s\" size=\"%d\" value=\"%s\">",
                                    field_name.c_str(), width, interface_escape(text).c_str()));
        break;
    }
    put(page, "</td></tr>\n");
}

// Reads every field at its index. It collects one line per field that failed, in "<label> must be
// <nature>" form, instead of stopping at the first one, so the form can show all problems at once.
StringList
FieldVector::read(const CGIMap &form)
{
    StringList errors;
    // The index is the position in the whole vector, disabled fields included, matching the names
    // FieldVector::dialog_display() gave.
    for (size_t i = 0; i < size(); i++) {
        Field &field = (*this)[i];
        try {
            field.read(form, (int)i);
        } catch (const ConfigError &) {
            errors.push_back(field.comment + " must be " + field.nature());
        }
    }
    return errors;
}

// Rows alternate colour over the fields actually shown. Each field still gets its vector index as
// its position, so skipping disabled ones does not shift the form names.
void
FieldVector::dialog_display(Filebuf *page) const
{
    bool is_odd = false;
    for (size_t i = 0; i < size(); i++) {
        const Field &field = (*this)[i];
        if (!field.enabled)
            continue;
        field.dialog_display(page, (int)i, is_odd);
        is_odd = !is_odd;
    }
}

/*------------------------------------------------------------- items ---*/
StringList
Item::read(const CGIMap &form)
{
    return fields.read(form);
}

// Shows only fields with something to say: optional fields when active, the others when their text
// is not empty. Every shown row gets the same even/odd striping, followed by the row of links.
void
Item::display(Filebuf *page, bool with_move_links, const std::string &token) const
{
    put(page, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    bool is_odd = false;
    for (const Field &field : fields) {
        if (!field.enabled || (field.optional ? !field.active : field.text.empty()))
            continue;
        field.display(page, is_odd);
        is_odd = !is_odd;
    }
    put(page, "<tr class=\"entrydialogfoot\"><td colspan=\"2\">");
    item_links_add(page, *this, token, with_move_links);
    put(page, "</td></tr>\n");
}

// True as soon as one field matches. With both patterns NULL, any enabled field matches, so
// outside a search every Item with an enabled field is shown.
bool
Item::match(const regex_pattern_t *name_pattern, const regex_pattern_t *value_pattern) const
{
    for (const Field &field : fields)
        if (field_matches(field, name_pattern, value_pattern))
            return true;
    return false;
}

/*---------------------------------------------------------- sections ---*/
int
Section::interface(Filebuf *page, const CGIMap &form, CONNECTION_T *conn, const StringList &errors)
{
    // Writes the section view (global options form, subsections, Items) or, with a search, only
    // what matches. Returns how many blocks were shown: one for the matching global options plus
    // one per matching Item. The whole-configuration search uses that count to skip sections with
    // no hit.
    int n_shown = 0;
    // The token is made before the section lock, as the design note requires, since the session
    // table has its own lock later in the order.
    const std::string token = interface_form_token(conn);
    const std::string &matchname = form["matchname"];
    const std::string &matchvalue = form["matchvalue"];
    const bool is_search = !matchname.empty() || !matchvalue.empty();
    /* A pattern that does not compile counts as absent. */
    PatternPtr name_pattern = pattern_compile(matchname);
    PatternPtr value_pattern = pattern_compile(matchvalue);
    const std::string section_param = url_param(name);

    // Held until the function returns, so the fields, subsections and Items shown all come from
    // one consistent state.
    SectionReadLock lock(this);
    put(page, string_format("<table class=\"sectiondesc\" width=\"90%%\"><tr><td><b>%s section</b>"
                            "</td></tr><tr><td>%s</td></tr></table>\n",
                            interface_escape(name).c_str(), interface_escape(desc).c_str()));

    // The editable form appears only outside a search. Errors from a global change are shown
    // inside it; otherwise they are shown alone.
    if (!fields.empty() && !is_search) {
        put(page, "<form action=\"config\" method=\"post\">");
        hidden_add(page, "section", name);
        hidden_add(page, "action", "global");
        hidden_add(page, INTERFACE_TOKEN_PARAM, token);
        put(page, "<table class=\"entryeditdialog\">\n"
                  "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        if (!errors.empty()) {
            put(page, "<tr><td colspan=\"2\">");
            errors_show(page, errors);
            put(page, "</td></tr>\n");
        }
        fields.dialog_display(page);
        put(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
                  "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n");
    } else if (!errors.empty()) {
        errors_show(page, errors);
    }

    // Matching global options get one read-only table with a link to the unfiltered section. The
    // table header is written only before the first hit.
    if (is_search) {
        /* The global options are found too, shown read-only with a way to them. */
        bool is_odd = false, has_global = false;
        for (const Field &field : fields) {
            if (!field_matches(field, name_pattern.get(), value_pattern.get()))
                continue;
            if (!has_global)
                put(page,
                    "<table class=\"entrydialog\" width=\"70%\">\n<tr class=\"entrydialoghead\">"
                    "<td>Global option</td><td>Value</td></tr>\n");
            has_global = true;
            field.display(page, is_odd);
            is_odd = !is_odd;
        }
        if (has_global) {
            n_shown++;
            put(page, string_format("<tr class=\"entrydialogfoot\"><td colspan=\"2\">"
                                    "<a href=\"config?section=%s\">Edit</a></td></tr>\n</table>\n",
                                    section_param.c_str()));
        }
    }

    // A disabled subsection is skipped with its Items, and no Add link is written for it.
    for (const Subsection &subsection : subsections) {
        if (!subsection.enabled)
            continue;
        put(page,
            string_format("<table class=\"subsectionheader\" width=\"90%%\"><tr><td%s>%s</td>"
                          "<td align=\"right\"><a href=\"config?section=%s&amp;subsection=%s&amp;"
                          "dialog=show\">Add</a></td></tr></table>\n",
                          tooltip(subsection.comment, subsection.desc).c_str(),
                          interface_escape(subsection.comment).c_str(), section_param.c_str(),
                          url_param(subsection.name).c_str()));
        // The Items are filtered by the same patterns. Their move links and token allow changes
        // straight from a search result.
        for (const Item &item : subsection.items) {
            if (!item.match(name_pattern.get(), value_pattern.get()))
                continue;
            put(page, "<table class=\"entrydialog\" width=\"70%\">\n");
            item.display(page, true, token);
            put(page, "</table>\n");
            n_shown++;
        }
    }
    return n_shown;
}

// Writes the add or edit form of one Item. With <errors>, writes only the error list and the way
// back, and takes no lock. A bad id or subsection logs "Bad Request" and writes nothing.
void
Section::interface_dialog(Filebuf *page, const CGIMap &form, CONNECTION_T *conn,
                          const StringList &errors)
{
    // Errors go first, because a failed change arrives here with them and must not be drawn over a
    // form built from state it did not change.
    if (!errors.empty()) {
        /* The lines say what went wrong, even when it was the id itself. */
        put(page, "<table class=\"entryeditdialog\">\n"
                  "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n"
                  "<tr><td colspan=\"2\">");
        errors_show(page, errors);
        put(page, string_format("</td></tr>\n<tr class=\"entryeditdialogfoot\"><td colspan=\"2\">"
                                "<a href=\"javascript:history.back()\">Back to the form</a> | "
                                "<a href=\"config?section=%s\">Back to the %s section</a>"
                                "</td></tr>\n</table>\n",
                                url_param(name).c_str(), interface_escape(name).c_str()));
        return;
    }
    const std::string token = interface_form_token(conn);
    const std::string &id_text = form["id"];
    int id = -1;
    // No id means a new entry. An id that is not plain decimal digits is refused before the lock.
    if (!id_text.empty() && !id_parse(id_text, &id)) {
        putlog(LOG_REQUEST | LOG_ERROR, "interface: Bad Request");
        return;
    }

    SectionReadLock lock(this);
    const Subsection *subsection = subsection_get(form["subsection"]);
    if (subsection == nullptr) {
        putlog(LOG_REQUEST | LOG_ERROR, "interface: Bad Request");
        return;
    }
    // A disabled subsection writes nothing and logs nothing.
    if (!subsection->enabled)
        return;
    // A new entry starts from the subsection's template fields, and an edit from the Item's own.
    // item_get() throws ConfigError for an unknown id.
    const FieldVector *values = &subsection->fields;
    if (!id_text.empty()) {
        try {
            values = &item_get(id).fields;
        } catch (const ConfigError &) {
            putlog(LOG_REQUEST | LOG_ERROR, "interface: Bad Request");
            return;
        }
    }

    put(page, "<form action=\"config\" method=\"post\">");
    hidden_add(page, "section", name);
    hidden_add(page, "subsection", subsection->name);
    // The action and id sent back tell Section::interface_action() whether to append a new Item or
    // to change this one.
    if (id_text.empty()) {
        hidden_add(page, "action", "add");
    } else {
        hidden_add(page, "action", "edit");
        hidden_add(page, "id", std::to_string(id));
    }
    hidden_add(page, INTERFACE_TOKEN_PARAM, token);
    put(page,
        string_format("<table class=\"entryeditdialog\">\n"
                      "<tr class=\"entryeditdialoghead\"><td colspan=\"2\">%s: %s</td></tr>\n"
                      "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n",
                      id_text.empty() ? "New entry" : "Edit entry",
                      interface_escape(subsection->comment).c_str()));
    values->dialog_display(page);
    put(page,
        string_format("<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
                      "<input type=\"submit\" value=\"Submit\"> <a href=\"config?section=%s\">"
                      "Cancel</a></td></tr>\n"
                      "</table></form>\n",
                      url_param(name).c_str()));
}

// Applies one change under the write lock. Without an id, any action but "add" edits the global
// options. "add" appends an Item. The rest act on the Item named by the id. update() runs before
// the unlock so readers see the change complete. Returns the error lines; when it returns nothing,
// the change was applied or ignored.
StringList
Section::interface_action(const CGIMap &form)
{
    StringList errors;
    const std::string &action = form["action"];
    if (action.empty())
        return errors;
    const std::string &id_text = form["id"];
    int id = -1;
    const bool has_id = !id_text.empty();
    // Parsed before the lock. A malformed id gives the same CONFIG_EDITOR_NO_ID result as an
    // unknown one.
    const bool is_id_valid = has_id && id_parse(id_text, &id);

    // Every return path below releases this lock, and so does the catch-all that rethrows.
    write_lock();
    Subsection *subsection = subsection_get(form["subsection"]);
    // A change to a disabled section or subsection is ignored silently: no errors, no update().
    if (!enabled || (subsection != nullptr && !subsection->enabled)) {
        unlock();
        return errors;
    }
    try {
        // The form is read into a copy. The fields are replaced only when every field converted,
        // so a rejected form leaves the section exactly as it was.
        if (!has_id && action != "add") {
            FieldVector copy = fields;
            errors = copy.read(form);
            if (errors.empty())
                fields = copy;
        } else if (action == "add") {
            // With no subsection of that name, nothing is added and no error is returned. update()
            // still runs.
            if (subsection != nullptr) {
                /* Built in a list of its own, so that it joins the rules
                 * without a copy (a copy would take another id). */
                std::list<Item> added;
                added.emplace_back(*subsection);
                errors = added.back().read(form);
                if (errors.empty())
                    subsection->items.splice(subsection->items.end(), added);
            }
        } else {
            std::list<Item>::iterator item;
            Subsection *owner = nullptr;
            // The owner is found through the Item's own subsection name, not the form's. A form
            // naming the wrong subsection still acts on the right list.
            if (is_id_valid) {
                try {
                    item = item_iterator_get(id);
                    owner = subsection_get(item->subsection_name);
                } catch (const ConfigError &) {
                    owner = nullptr;
                }
            }
            // Unknown or malformed ids end here, with the lock released and no update().
            if (owner == nullptr) {
                unlock();
                errors.push_back(CONFIG_EDITOR_NO_ID);
                return errors;
            }
            if (!owner->enabled) {
                unlock();
                return errors;
            }
            // Every operation below works on the owner's list through the iterator found above,
            // which stays valid until erase.
            std::list<Item> &items = owner->items;
            if (action == "delete") {
                items.erase(item);
            } else if (action == "edit") {
                FieldVector copy = item->fields;
                errors = copy.read(form);
                if (errors.empty())
                    item->fields = copy;
            } else if (action == "clone") {
                items.insert(item, *item); /* the copy takes a new id */
            } else if (action == "shift") {
                const std::string &direction = form["direction"];
                // Up splices the item in front of its predecessor: A,B,C with C moved up gives
                // A,C,B. The first entry stays put.
                if (direction == "up") {
                    if (item != items.begin())
                        items.splice(std::prev(item), items, item);
                } else if (direction == "down") {
                    // Down moves the successor in front of the item: A,B,C with A moved down gives
                    // B,A,C. The last entry stays put.
                    std::list<Item>::iterator next = std::next(item);
                    if (next != items.end())
                        items.splice(item, items, next);
                } else if (direction == "top") {
                    // Top and bottom insert a copy at that end, then erase the original. They do
                    // nothing when the entry is already there.
                    if (item != items.begin()) {
                        items.push_front(*item);
                        items.erase(item);
                    }
                } else if (direction == "bottom") {
                    if (std::next(item) != items.end()) {
                        items.push_back(*item);
                        items.erase(item);
                    }
                }
            }
        }
        // Runs for every change that got this far, including a rejected form, which left the
        // fields untouched.
        update();
    } catch (...) {
        // A ConfigError is handled inside. Anything else, from reading or from update(), still
        // releases the write lock before propagating.
        unlock();
        throw;
    }
    unlock();
    return errors;
}

/*------------------------------------------------------------- pages ---*/
/* Whether <section> is switched off by its "enabled" global option, so that
 * a change to it does nothing yet. */
static bool
config_section_is_off(Section *section)
{
    // Taken after Section::interface_action() has released its write lock. If several enabled BOOL
    // fields are named "enabled", the last one wins.
    section->read_lock();
    bool is_off = false;
    for (const Field &field : section->fields)
        if (field.name == "enabled" && field.type == FieldType::BOOL && field.enabled)
            is_off = field.number == 0;
    section->unlock();
    return is_off;
}

// The "/config" page: section list and search, then a dialog, a change followed by the section
// view, the section view alone, or a search of every section.
void
interface_page_config(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    const std::string &section_name = form["section"];
    const std::string &action = form["action"];
    std::map<std::string, Section *>::const_iterator found = Section::map.find(section_name);
    Section *section = found != Section::map.end() ? found->second : nullptr;

    config_head(page, form, section);

    // Showing a dialog changes nothing, so it needs no token.
    if (section != nullptr && !form["dialog"].empty()) {
        section->interface_dialog(page, form, conn, StringList());
        return;
    }
    if (section != nullptr) {
        StringList errors;
        if (!action.empty()) {
            // A change without a valid token is refused before any section lock is taken. The
            // refusal appears as an error line in the view.
            if (interface_form_token_valid(conn, form)) {
                errors = section->interface_action(form);
            } else {
                putlog(LOG_SECURITY | LOG_WARNING,
                       "[IP: %s] configuration change without a valid form token refused",
                       interface_ip(conn));
                errors.push_back(CONFIG_EDITOR_BAD_TOKEN);
            }
        }
        // A failed change to an Item comes back to the dialog page with its errors. Global option
        // errors are shown in the section view instead.
        if (!errors.empty() && !form["subsection"].empty()) {
            section->interface_dialog(page, form, conn, errors);
            return;
        }
        // The section is checked after the change, so switching it on in this very change counts
        // as on.
        if (!action.empty() && errors.empty() && config_section_is_off(section))
            put(page, "<p align=\"center\">Done: saved, but the section is off: the change has "
                      "no effect until its Enabled option is true. <a href=\"save\">Save "
                      "settings</a> keeps it after a restart.</p>\n");
        else if (!action.empty() && errors.empty())
            put(page, "<p align=\"center\">Done: the change is in effect now. "
                      "<a href=\"save\">Save settings</a> keeps it after a restart.</p>\n");
        section->interface(page, form, conn, errors);
        return;
    }
    // An unknown section name writes only the head.
    if (!section_name.empty())
        return;
    if (form["matchname"].empty() && form["matchvalue"].empty()) {
        put(page, "<p align=\"center\">Choose a section to see and change its options and "
                  "rules, or search every section for an option or a value.</p>\n");
        return;
    }
    /* A search of the whole configuration lists only the sections with a hit. */
    bool has_hit = false;
    // Each section is drawn into its own buffer, under its own read lock, one section at a time.
    // Only sections that showed at least one block are copied into the page.
    for (const auto &entry : Section::map) {
        Filebuf view;
        if (entry.second->interface(&view, form, conn, StringList()) > 0) {
            page->Add(view.data, view.size);
            has_hit = true;
        }
    }
    if (!has_hit)
        put(page, "<p align=\"center\">No entry matches.</p>\n");
}

void
interface_page_save(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    const std::string &filename = form["filename"];
    // Returns with the form written when there is no file name yet or the token is not valid.
    if (!file_request_check(page, form, conn, "Save settings", "save", false))
        return;
    /* Only the configuration's own file, or another in its directory: the
     * page must not be a way to write any file the process may write. */
    std::string path, why;
    // On refusal, <why> says why. The attempt is logged as a security warning along with the name
    // asked for.
    if (!config_save_target(filename, settings.paths.config, &path, &why)) {
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] configuration save to %s refused: %s",
               interface_ip(conn), filename.c_str(), why.c_str());
        message_show(page, "Save settings", "Saved failed", filename + ": " + why);
        return;
    }
    // The resolved path is shown on success, and the path with the reason on failure.
    bool is_saved = config_save(path, &why);
    message_show(page, "Save settings", is_saved ? "File saved" : "Saved failed",
                 is_saved ? path : path + ": " + why);
}

void
interface_page_load(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    const std::string &filename = form["filename"];
    if (!file_request_check(page, form, conn, "Load settings", "load", true))
        return;
    std::string error;
    // Success is only a return of 1. "overwrite" is "yes" or "no" from the form's radio buttons.
    if (config_reload(form["overwrite"] == "yes", filename, &error) == 1) {
        /* The URL blacklist is read from its directory at each load. */
        if (urlbl_section != nullptr)
            urlbl_section->load();
        message_show(page, "Load settings", "File loaded", filename);
    } else {
        message_show(page, "Load settings", "Load failed",
                     filename + (error.empty() ? "" : ": " + error));
    }
}

// Ties each of the three page paths and their menu labels to the handlers above.
const Module config_editor_module = {
    .name = "configuration editor",
    .pages = {{"/config", "Config", 31, interface_page_config, 0, 4},
              {"/save", "Save settings", 33, interface_page_save, 0, 5},
              {"/load", "Load settings", 34, interface_page_load, 0, 6}},
};

/*----------------------------------------------------------- helpers ---*/

static void
put(Filebuf *page, const std::string &text)
{
    page->Add(text.data(), text.size());
}

/* url_param() - <text> form-encoded for a link, then escaped for the
 * attribute it goes in. */
static std::string
url_param(const std::string &text)
{
    // A NULL from url_encode() is treated as "". The buffer is freed through xfree() in both
    // cases.
    char *encoded = url_encode(text.c_str(), text.size());
    std::string result = interface_escape(encoded != nullptr ? encoded : "");
    xfree(&encoded);
    return result;
}

/* js_string() - <text> as the inside of a JavaScript string in single quotes
 * within an HTML attribute: every ASCII byte but letters, digits and the blank
 * becomes "\xHH", so no quote, backslash, "&" or "<" survives; bytes of 128
 * and above (UTF-8) stay as they are. */
static std::string
js_string(const std::string &text)
{
    // For example, "it's" becomes "it\x27s". Inside the single-quoted call, the escape gives back
    // the quote, while the HTML attribute around it never sees one.
    static const char HEX[] = "0123456789abcdef";
    std::string result;
    for (unsigned char c : text) {
        if (c >= 0x80 || c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
            (c >= 'A' && c <= 'Z')) {
            result += (char)c;
        } else {
            result += "\\x";
            result += HEX[c >> 4];
            result += HEX[c & 0xf];
        }
    }
    return result;
}

/* tooltip() - the attributes that show <title> and <text> in the tool-tip box
 * (the "tooltip" template's script) while the mouse is over the element;
 * "" when there is no text. */
static std::string
tooltip(const std::string &title, const std::string &text)
{
    // Title and text both pass through js_string(), since they sit inside single-quoted script
    // inside a double-quoted attribute.
    if (text.empty())
        return "";
    return " onmouseover=\"EnterContent('" + js_string(title) + "','" + js_string(text) +
           "'); Activate();\" onmouseout=\"deActivate()\"";
}

static const char *
row_class(bool is_odd)
{
    return is_odd ? "entryfieldodd" : "entryfieldeven";
}

static const char *
checked(bool is_checked)
{
    return is_checked ? " checked" : "";
}

/* errors_show() - <errors> as a red list. */
static void
errors_show(Filebuf *page, const StringList &errors)
{
    put(page, "<ul style=\"color: #c0392b\">");
    for (const std::string &line : errors)
        put(page, string_format("<li>%s</li>", interface_escape(line).c_str()));
    put(page, "</ul>\n");
}

static void
hidden_add(Filebuf *page, const char *name, const std::string &value)
{
    // The value is escaped. The names are literals from the callers.
    put(page, string_format("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name,
                            interface_escape(value).c_str()));
}

/* id_parse() - an Item id: decimal digits only, within int. */
static bool
id_parse(const std::string &text, int *id)
{
    // At most ten digits, so the long cannot exceed ten nines. Then "2147483647" passes the check
    // below and "2147483648" fails it. "", "-1", "+3" and "1e3" are all refused.
    if (text.empty() || text.size() > 10)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > INT_MAX)
        return false;
    *id = (int)value;
    return true;
}

/* position_name() - the form name of the field at <position>: "F<p><suffix>". */
static std::string
position_name(int position, const char *suffix)
{
    // For example, position 3 with "_active" gives "F3_active", and position 0 with no suffix
    // gives "F0".
    return "F" + std::to_string(position) + suffix;
}

/* field_matches() - whether the enabled <field> has a name or label matching
 * <name_pattern> and a text matching <value_pattern> (NULL: any). A secret's
 * text is never searched: a pattern would tell it letter by letter. */
static bool
field_matches(const Field &field, const regex_pattern_t *name_pattern,
              const regex_pattern_t *value_pattern)
{
    if (!field.enabled)
        return false;
    // reg_exec() returns 0 on a match. The name test fails only when neither the field's name nor
    // its label matches.
    if (name_pattern != nullptr && reg_exec(name_pattern, field.name.c_str()) != 0 &&
        reg_exec(name_pattern, field.comment.c_str()) != 0)
        return false;
    // A value pattern rules out secrets entirely, even one that would match.
    if (value_pattern != nullptr &&
        (field.is_secret() || reg_exec(value_pattern, field.text.c_str()) != 0))
        return false;
    return true;
}

/* item_links_add() - the Edit, Delete and Clone links of <item> and, with
 * <with_move_links>, Up, Down, Top and Bottom; every link that changes
 * something ends with the token. */
static void
item_links_add(Filebuf *page, const Item &item, const std::string &token, bool with_move_links)
{
    const std::string base = "config?section=" + url_param(item.section_name) +
                             "&amp;subsection=" + url_param(item.subsection_name);
    // Only the links that change something carry the token. Edit merely opens the dialog, which
    // checks none.
    const std::string tail = "&amp;" + std::string(INTERFACE_TOKEN_PARAM) + "=" + url_param(token);
    const int id = item.id_get();
    put(page, string_format("<a href=\"%s&amp;dialog=show&amp;id=%d\">Edit</a> | "
                            "<a href=\"%s&amp;action=delete&amp;id=%d%s\" "
                            "onclick=\"return confirm('Delete this entry?')\">Delete</a> | "
                            "<a href=\"%s&amp;action=clone&amp;id=%d%s\">Clone</a>",
                            base.c_str(), id, base.c_str(), id, tail.c_str(), base.c_str(), id,
                            tail.c_str()));
    if (!with_move_links)
        return;
    static const struct {
        const char *direction;
        const char *label;
    } moves[] = {{"up", "Up"}, {"down", "Down"}, {"top", "Top"}, {"bottom", "Bottom"}};
    // Each move link sends action "shift" with its direction, the four words
    // Section::interface_action() recognises.
    for (const auto &move : moves)
        put(page,
            string_format(" | <a href=\"%s&amp;action=shift&amp;id=%d&amp;direction=%s%s\">%s</a>",
                          base.c_str(), id, move.direction, tail.c_str(), move.label));
}

/* config_head() - the section list and the search form of "/config". */
static void
config_head(Filebuf *page, const CGIMap &form, const Section *current)
{
    put(page, "<table width=\"90%\" align=\"center\"><tr><td valign=\"top\">\n"
              "<form action=\"config\" method=\"get\"><table class=\"dialog\">"
              "<tr class=\"dialoghead\"><td>Select a Section to Configure</td></tr>\n"
              "<tr><td><select name=\"section\" onchange=\"this.form.submit()\">"
              "<option value=\"\">Select a section</option>");
    /* Names and labels are fixed after start-up: no lock needed to list them. */
    for (const auto &entry : Section::map)
        put(page, string_format("<option value=\"%s\"%s>%s</option>",
                                interface_escape(entry.first).c_str(),
                                entry.second == current ? " selected" : "",
                                interface_escape(entry.second->comment).c_str()));
    put(page, "</select> <input type=\"submit\" value=\"Show\"></td></tr></table></form>\n"
              "</td><td valign=\"top\" align=\"right\">\n"
              "<form action=\"config\" method=\"get\"><table class=\"dialog\">"
              "<tr class=\"dialoghead\"><td colspan=\"2\">Search entries</td></tr>\n");
    // Searching from a section keeps the search within it. From the bare page, the empty value
    // leads to the whole-configuration search.
    hidden_add(page, "section", current != nullptr ? current->name : "");
    put(page, string_format(
                  "<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"%d\" "
                  "value=\"%s\"></td></tr>\n"
                  "<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"%d\" "
                  "value=\"%s\"></td></tr>\n"
                  "<tr><td colspan=\"2\" align=\"right\"><input type=\"submit\" value=\"Search\">"
                  "</td></tr></table></form>\n</td></tr></table>\n",
                  SEARCH_INPUT_WIDTH, interface_escape(form["matchname"]).c_str(),
                  SEARCH_INPUT_WIDTH, interface_escape(form["matchvalue"]).c_str()));
}

/* message_show() - a dialog headed <title> saying <message>, with <detail>
 * (escaped) under it when not empty. */
static void
message_show(Filebuf *page, const char *title, const std::string &message,
             const std::string &detail)
{
    put(page, string_format("<table class=\"dialog\"><tr class=\"dialoghead\"><td>%s</td></tr>\n"
                            "<tr><td><b>%s</b></td></tr>\n",
                            title, interface_escape(message).c_str()));
    // Callers pass "" when there is nothing to add, so no empty row is written.
    if (!detail.empty())
        put(page, string_format("<tr><td>%s</td></tr>\n", interface_escape(detail).c_str()));
    put(page, "</table>\n");
}

/* file_dialog() - the form of "/save" or "/load": the file name, which
 * starts as the configuration file of the command line, and for "/load" the
 * "overwrite" choice. */
static void
file_dialog(Filebuf *page, const char *title, const char *action, const std::string &token,
            bool with_overwrite)
{
    put(page, string_format("<form action=\"%s\" method=\"post\">", action));
    hidden_add(page, INTERFACE_TOKEN_PARAM, token);
    // The input starts as the command line's configuration file. A plain submit saves to, or loads
    // from, that file.
    put(page,
        string_format(
            "<table class=\"dialog\"><tr class=\"dialoghead\"><td colspan=\"2\">%s</td></tr>\n"
            "<tr><td>File name or URL</td><td><input type=\"text\" name=\"filename\" "
            "size=\"%d\" value=\"%s\"></td></tr>\n",
            title, FILENAME_INPUT_WIDTH, interface_escape(settings.paths.config).c_str()));
    if (with_overwrite)
        put(page, "<tr><td>Overwrite</td><td><label><input type=\"radio\" name=\"overwrite\" "
                  "value=\"yes\" checked> Yes</label> <label><input type=\"radio\" "
                  "name=\"overwrite\" value=\"no\"> No</label></td></tr>\n");
    put(page, "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">"
              "<input type=\"submit\" value=\"Submit\"></td></tr></table></form>\n");
}

/* file_request_check() - true when "/save" or "/load" has a file name and
 * a valid token; otherwise writes the form (after saying that the token was
 * not valid, when a file name came without it) and returns false. */
static bool
file_request_check(Filebuf *page, const CGIMap &form, CONNECTION_T *conn, const char *title,
                   const char *action, bool with_overwrite)
{
    // No file name means a first visit: only the form is written, with a fresh token.
    if (form["filename"].empty()) {
        file_dialog(page, title, action, interface_form_token(conn), with_overwrite);
        return false;
    }
    // The form is written again after the message, with a new token, so the user can resubmit at
    // once.
    if (!interface_form_token_valid(conn, form)) {
        putlog(LOG_SECURITY | LOG_WARNING,
               "[IP: %s] configuration %s without a valid form token refused", interface_ip(conn),
               action);
        message_show(page, title, CONFIG_EDITOR_BAD_TOKEN, "");
        file_dialog(page, title, action, interface_form_token(conn), with_overwrite);
        return false;
    }
    return true;
}

static PatternPtr
pattern_compile(const std::string &text)
{
    // The comparison is case-insensitive. An empty text gives a NULL pointer, which unique_ptr
    // never hands to reg_free, and which the matchers take as "any".
    return PatternPtr(text.empty() ? nullptr : reg_compile(text.c_str(), REGEXP_ICASE), reg_free);
}
