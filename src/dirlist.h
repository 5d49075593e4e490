/*
 * dirlist.h - FTP directory listings: the LIST reply parsed into entries
 * (Unix long style and MS-DOS style lines), sorting, the pattern filter, and
 * the HTML page the gateway shows for a directory.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class Filebuf;

/* Sort orders and fields (the "ftp" section's sortorder and sortfield). */
constexpr int DIRLIST_ASCENDING = 0;
constexpr int DIRLIST_DESCENDING = 1;
constexpr int DIRLIST_FIELD_NONE = 0;
constexpr int DIRLIST_FIELD_NAME = 1;
constexpr int DIRLIST_FIELD_SIZE = 2;
constexpr int DIRLIST_FIELD_DATE = 3;

/* DirEntry - one entry of a listing. */
struct DirEntry {
    bool is_dir = false; /* a directory: <name> ends with "/" */
    int mode = 0;        /* permission bits (mode_parse()) */
    std::string owner;
    std::string group;
    uint64_t size = 0; /* bytes */
    time_t mtime = 0;  /* seconds; the listing's time read as UTC */
    std::string name;
};

/* dirlist_parse() - the entries of a LIST reply, in listing order. Empty
 * lines and lines starting with "total" (any case) are skipped. A line of
 * exactly four blank-separated columns is MS-DOS style (date, time, size or
 * "<DIR>", name); one of more than eight is Unix long style (mode, links,
 * owner, group, size, month, day, time or year, name; a symbolic link's name
 * ends before " -> "); columns are counted up to a column "->". Any other
 * line is logged and skipped. The name is taken from the line as it stands
 * (inner blanks kept), without the line end. A date with an hour and no year
 * is in the current year. */
std::vector<DirEntry> dirlist_parse(const Filebuf &listing);

/* dirlist_sort() - sorts <entries> stably: <order> DIRLIST_ASCENDING or any
 * other value for descending; <field> NAME compares names without regard to
 * case, SIZE puts directories first when ascending (files first when
 * descending) and compares sizes within each kind, DATE compares the times.
 * Any other field leaves the list as it is. */
void dirlist_sort(std::vector<DirEntry> &entries, int order, int field);

/* dirlist_filter() - drops every entry whose name matches <pattern>
 * (case-insensitive). A pattern that does not compile drops nothing.
 * Returns the number of entries dropped, -1 for a bad pattern. */
int dirlist_filter(std::vector<DirEntry> &entries, const char *pattern);

/* dirlist_sort_args() - the order and field a listing request asks for:
 * "ascending"/"descending" and "name"/"size"/"date". False (outputs
 * untouched) unless both are given and known. */
bool dirlist_sort_args(const std::string &order, const std::string &field, int *order_out,
                       int *field_out);

/* DirPage - what the listing page shows around the entries. */
struct DirPage {
    std::string host;           /* the server, as the request named it */
    int port = 21;              /* the server's port */
    std::string path;           /* the directory's path, "/" first and last */
    std::string interface_host; /* host name the interface's images are fetched from */
    std::string stylesheet;     /* style text put in the page as it is */
    std::string token;          /* anti-forgery token of the operations form */
    std::string notice;         /* shown above the listing when not empty (text) */
};

/* dirlist_page() - appends the HTML page for <entries> to <page>: the title
 * and a heading with a link per path component, the notice, the sort links,
 * one row per entry with its check box, link, size ("DIR" for a directory)
 * and date, the form of file operations (POST, carrying the token: they
 * change the server) and the pattern filter's form (GET: it changes
 * nothing). Every name and path is HTML-escaped; link targets are also
 * percent-encoded. */
void dirlist_page(const DirPage &info, const std::vector<DirEntry> &entries, Filebuf *page);

/* dirlist_http_date() - <t> as "Sun, 05 Jan 2020 10:15:00 GMT"; "-" when it
 * cannot be written. */
std::string dirlist_http_date(time_t t);

/* dirlist_href() - <name> (a directory's with its final "/") as a relative
 * link target: bytes outside letters, digits and "-._~!$'()*,;=:@" are
 * percent-encoded; a final "/" of a directory stays. */
std::string dirlist_href(const std::string &name);
