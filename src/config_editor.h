/*
 * config_editor.h - the configuration editor of the web interface: the
 * "/config" page (every section's global options and rule lists: view, add,
 * edit, delete, clone, move, search) and the "/save" and "/load" pages.
 *
 * The editor works on every section through the section model alone
 * (section.h): form fields are named after field positions, and every change
 * runs the section's update() at once, so the next request sees it. Nothing
 * changes without the anti-forgery token of the browser's session
 * (interface.h): every form carries it as a hidden field and every link that
 * changes something as its last parameter. Passwords are shown masked and
 * kept when a form sends the mask back; everything shown that came from the
 * configuration is HTML-escaped.
 *
 * Parameters of "/config":
 *   section, subsection     names of the section and the subsection
 *   action                  "add", "edit", "delete", "clone", "shift", or any
 *                           other word for the global options ("global")
 *   dialog                  non-empty: show the add or edit form
 *   id                      the Item's id (decimal)
 *   direction               for "shift": "up", "down", "top" or "bottom"
 *   matchname, matchvalue   search patterns (case-insensitive) for option
 *                           names and values
 *   F<p>, F<p>_2, F<p>_active, F<p>_<value>   field values (see section.h)
 * "/save" takes "filename"; "/load" takes "filename" and "overwrite".
 */
#pragma once

#include <string>

#include "interface.h"

class Filebuf;
struct CONNECTION_T;

/* What a password field shows and what the form sends back when the user
 * left it alone. */
constexpr char CONFIG_EDITOR_SECRET_MASK[] = "********";

/* Texts of the pages. */
constexpr char CONFIG_EDITOR_BAD_TOKEN[] =
    "This form has expired or did not come from this interface: nothing was changed. "
    "Please try again.";
constexpr char CONFIG_EDITOR_NO_ID[] = "Entry ID doesn't exist";

/* interface_page_config() - "/config": the section list and the search at
 * the top, then the view, the dialog or the search results the parameters
 * ask for, after applying the change they ask for. */
void interface_page_config(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* interface_page_save() - "/save": with "filename", writes the configuration
 * there ("File saved" or "Saved failed"); without, the form asking for it. */
void interface_page_save(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* interface_page_load() - "/load": with "filename", loads the configuration
 * from it (a file, or a URL), replacing every rule list when "overwrite" is
 * "yes"; "File loaded", or "Load failed" with the reason, in which case the
 * running configuration is as it was. Without "filename", the form. */
void interface_page_load(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* config_editor_module - joins "/config", "/save" and "/load". */
struct Module;
extern const Module config_editor_module;
