/*
 * xml.h - the XML configuration: the document in memory, and loading it
 * into the sections or saving them into it. Its layout, and the cursor each
 * section reads its values through, are in xml_element.h.
 *
 * DESIGN: config_document_lock guards config_document for a whole load,
 * fetch-and-load or save; inside it each section's write lock (load) or read
 * lock (save) is taken in turn, so requests keep running against the other
 * sections. A section never takes config_document_lock while holding its own
 * lock.
 */
#pragma once

#include <pthread.h>

#include <string>

#include <tinyxml.h>

/* The configuration document in use, replaced by every successful load; its
 * root is always "pelmora". NULL before the first load; config_xml_build()
 * then starts an empty one. Guarded by config_document_lock. */
extern TiXmlDocument *config_document;
extern pthread_mutex_t config_document_lock;

/* config_load() - loads the configuration from the file <path> into every
 * section (registry order), or from a URL when <path> cut at ":" has two
 * pieces or more: then config_url_load() decides and a file is never opened.
 * With <replace> each subsection's Items are dropped before its Items are
 * read; without it they are appended. Returns 1 when loaded. Returns 0 when
 * the file cannot be read, is not well-formed XML or has no root "pelmora":
 * then config_document and every section are left as they were. Start-up
 * must treat 0 as fatal (assertion with source "src/main", function
 * "config_load"); the "/load" page reports it. A section whose element is absent keeps its state;
 * a value that does not convert stops the process (Field::error_log). An
 * element this build does not know (a section, a global option, a field of an
 * Item) is logged as a warning with its line and place, and skipped: a typo
 * must not pass in silence, yet a newer file still loads. The reason a file is
 * not well-formed names its line and column. Takes config_document_lock, then
 * each section's write lock in turn. */
int config_load(bool replace, const std::string &path);

/* How the reason of config_reload() begins when a configuration URL could not
 * be fetched (the server is down or answered no), the one failure after which
 * start-up goes on with the defaults. */
constexpr char CONFIG_FETCH_FAILED[] = "unable to fetch ";

/* config_reload() - config_load() for a proxy that is running: every value
 * of the new configuration is checked before anything is replaced, so that a
 * value that does not convert (which config_load() treats as fatal) leaves
 * config_document and every section as they were. Returns 1 when loaded; 0
 * with the reason in <error> (the "section ..., element ...: ... must be
 * ..." text of a bad value, or why the file or URL could not be read) when
 * not. */
int config_reload(bool replace, const std::string &path, std::string *error);

/* config_fetch_fn - fetches <url> and on success (status 200) stores the body
 * in <*body> and returns 0; an unparsable URL, no response or another status
 * returns -1. */
typedef int (*config_fetch_fn)(const std::string &url, std::string *body);

/* The fetcher used by config_url_load(); NULL until the internal HTTP client
 * installs one at start-up. */
extern config_fetch_fn config_fetch_hook;

/* config_url_load() - fetches <url> with config_fetch_hook and loads the body
 * like config_load() loads a file. Returns 1 when loaded; 0 (nothing changed)
 * when no fetcher is installed (logged), the fetch fails, or the body is not a
 * well-formed configuration. */
int config_url_load(const std::string &url, bool replace);

/* config_xml_build() - copies every section's values into config_document
 * (registry order), starting an empty "pelmora" document when there is none.
 * No file access. Caller holds config_document_lock. */
void config_xml_build();

/* config_save() - config_xml_build() and then writes config_document to
 * <path>: to a new file beside it, which takes the old file's owner and mode
 * and then its place, so that a failed write leaves the old file whole.
 * Returns false when the write fails, with the system's reason in <why> when
 * given (config_document is rebuilt all the same). Takes
 * config_document_lock, then each section's read lock in turn. */
bool config_save(const std::string &path, std::string *why = nullptr);

/* config_save_target() - the file "Save settings" may write for the name
 * <requested>: the file the configuration was loaded from (<loaded_from>),
 * named whole or by its name alone, or another name in that file's
 * directory (a bare name, or that directory joined with one). Anything else
 * (another directory, "..", a configuration loaded from a URL) is refused:
 * returns false with the reason in <why>. */
bool config_save_target(const std::string &requested, const std::string &loaded_from,
                        std::string *path, std::string *why);
