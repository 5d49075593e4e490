/*
 * dirlist.cpp - FTP directory listings: LIST lines parsed into entries,
 * sorted and filtered, and written as the gateway's HTML listing page.
 */
#include "dirlist.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"

/* One blank-separated column of a line and where it starts. */
struct DirColumn {
    // The column's characters, never holding a blank or tab.
    std::string text;
    // The column's index in the line, so a parser can take a name with its inner blanks as
    // line.substr(offset).
    size_t offset;
};

static std::vector<DirColumn> dirlist_columns(const std::string &line);
static bool dirlist_parse_dos(const std::vector<DirColumn> &cols, const std::string &line,
                              DirEntry *entry);
static bool dirlist_parse_unix(const std::vector<DirColumn> &cols, const std::string &line,
                               DirEntry *entry);
static bool dirlist_size(const std::string &text, uint64_t *size);
static std::string dirlist_html(const std::string &text);

/*-------------------------------------------------------------- parsing ---*/
std::vector<DirEntry>
dirlist_parse(const Filebuf &listing)
{
    std::vector<DirEntry> entries;
    // The lines are a list owned here; every path through the loop leaves by continue or the end,
    // so stack_free below always releases it.
    STACK_T *lines = listing.to_stack();
    for (STACK_T *node = lines; node != nullptr; node = node->next) {
        std::string line = node->data;
        // Strips CR and LF, so servers ending lines with "\r\n" parse the same and no name keeps a
        // trailing CR.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty() || strncasecmp(line.c_str(), "total", 5) == 0)
            continue;
        std::vector<DirColumn> cols = dirlist_columns(line);
        // Columns are counted only up to the first "->": "lrwxrwxrwx 1 a b 7 Jan 02 10:15 x -> y"
        // has 11 columns but count 9, so a link's target does not change the style chosen.
        size_t count = 0;
        while (count < cols.size() && cols[count].text != "->")
            count++;
        // Count is zero for a line of blanks only or one starting with "->".
        if (count == 0)
            continue;
        DirEntry entry;
        bool is_parsed = false;
        /* An MS-DOS line starts with its date ("01-02-23"); a name may hold blanks. */
        bool is_dos = count >= 4 && cols[0].text.size() >= 8 && cols[0].text[2] == '-' &&
                      isdigit(static_cast<unsigned char>(cols[0].text[0]));
        // count > 8 guarantees cols[0] to cols[8] for dirlist_parse_unix; a line that is not
        // MS-DOS style and has five to eight columns is logged below as unparsable.
        if (is_dos || count > 8) {
            putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %zu: parsing ftp dir entry: %s", count,
                   line.c_str());
            is_parsed = is_dos ? dirlist_parse_dos(cols, line, &entry)
                               : dirlist_parse_unix(cols, line, &entry);
        }
        if (!is_parsed) {
            putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %zu: unparsable ftp dir entry: %s",
                   count, line.c_str());
            continue;
        }
        // back() needs a name, and both parsers reject an empty one; the added "/" is what
        // dirlist_href keeps, so the link opens the directory.
        if (entry.is_dir && entry.name.back() != '/')
            entry.name += '/';
        entries.push_back(std::move(entry));
    }
    stack_free(lines);
    return entries;
}

/* The MS-DOS style: "01-02-23  10:15AM  <DIR>  name" or "... 1234 name". */
static bool
dirlist_parse_dos(const std::vector<DirColumn> &cols, const std::string &line, DirEntry *entry)
{
    // Date and time are rejoined with one blank, whatever ran between them in the line, to match
    // the format's single blank.
    std::string when = cols[0].text + " " + cols[1].text;
    struct tm tm = {};
    const char *end = strptime(when.c_str(), "%m-%d-%y %I:%M%p", &tm);
    // A non-null end that is not the string's end means trailing text after the time, such as
    // "10:15AMX", which is rejected.
    if (end == nullptr || *end != '\0')
        return false;
    // "<DIR>" contains "dir" in any case; any other third column must be a plain decimal byte
    // count.
    entry->is_dir = strcasestr(cols[2].text.c_str(), "dir") != nullptr;
    if (!entry->is_dir && !dirlist_size(cols[2].text, &entry->size))
        return false;
    entry->name = line.substr(cols[3].offset);
    if (entry->name.empty())
        return false;
    // The listing carries no zone, so the time is read as UTC.
    entry->mtime = timegm(&tm);
    // An MS-DOS line has no mode, owner or group, so every entry gets the same fixed values.
    entry->mode = mode_parse("drwxr-xr-x");
    entry->owner = "0";
    entry->group = "0";
    return true;
}

/* The Unix long style: "drwxr-xr-x 2 owner group 4096 Jan 02 10:15 name". */
static bool
dirlist_parse_unix(const std::vector<DirColumn> &cols, const std::string &line, DirEntry *entry)
{
    // A time column holding ':' means the year was left out: "Jan 02 10:15" becomes "Jan 02
    // <current UTC year> 10:15"; otherwise column 7 is the year.
    std::string when = cols[5].text + " " + cols[6].text + " ";
    struct tm tm = {};
    const char *end;
    if (cols[7].text.find(':') != std::string::npos) {
        time_t now = time(nullptr);
        struct tm today;
        // The current year is taken in UTC to match timegm below.
        gmtime_r(&now, &today);
        when += std::to_string(today.tm_year + 1900) + " " + cols[7].text;
        end = strptime(when.c_str(), "%b %d %Y %H:%M", &tm);
    } else {
        when += cols[7].text;
        end = strptime(when.c_str(), "%b %d %Y", &tm);
    }
    if (end == nullptr || *end != '\0')
        return false;
    // Column 4 is the size; a non-numeric or overflowing value rejects the line.
    if (!dirlist_size(cols[4].text, &entry->size))
        return false;
    // Taking the name from its offset keeps inner blanks, so "my file.txt" stays one name.
    entry->name = line.substr(cols[8].offset);
    // Only a symbolic link loses the text from its first " -> "; a regular file's name may contain
    // that sequence and keeps it.
    if (line[0] == 'l') {
        size_t arrow = entry->name.find(" -> ");
        if (arrow != std::string::npos)
            entry->name.erase(arrow);
    }
    if (entry->name.empty())
        return false;
    entry->is_dir = line[0] == 'd';
    entry->mtime = timegm(&tm);
    entry->mode = mode_parse(cols[0].text.c_str());
    entry->owner = cols[2].text;
    entry->group = cols[3].text;
    return true;
}

/* Splits <line> at runs of blanks (spaces and tabs). */
static std::vector<DirColumn>
dirlist_columns(const std::string &line)
{
    std::vector<DirColumn> cols;
    size_t i = 0;
    // Each pass skips a run of blanks and tabs, then takes one column up to the next blank,
    // recording where it starts.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            i++;
        cols.push_back(DirColumn{line.substr(start, i - start), start});
    }
    return cols;
}

/* A decimal byte count of up to 64 bits. */
static bool
dirlist_size(const std::string &text, uint64_t *size)
{
    // UINT64_MAX has 20 digits, so a longer text cannot fit; empty text is no size.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit fits only if value <= (UINT64_MAX - digit) / 10: with value
        // 1844674407370955161, digit 5 passes (giving UINT64_MAX) and digit 6 fails.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *size = value;
    return true;
}

/*---------------------------------------------------- sorting, filtering ---*/
void
dirlist_sort(std::vector<DirEntry> &entries, int order, int field)
{
    // Any order value other than DIRLIST_ASCENDING sorts descending.
    const bool is_down = order != DIRLIST_ASCENDING;
    /* <before>(a, b): a goes strictly before b. */
    auto before = [field, is_down](const DirEntry &a, const DirEntry &b) -> bool {
        switch (field) {
        case DIRLIST_FIELD_NAME: {
            int c = strcasecmp(a.name.c_str(), b.name.c_str());
            return is_down ? c > 0 : c < 0;
        }
        case DIRLIST_FIELD_SIZE:
            // Mixed kinds: ascending puts the directory first, descending the file; sizes are
            // compared only within one kind.
            if (a.is_dir != b.is_dir)
                return is_down ? !a.is_dir : a.is_dir;
            return is_down ? a.size > b.size : a.size < b.size;
        case DIRLIST_FIELD_DATE:
            return is_down ? a.mtime > b.mtime : a.mtime < b.mtime;
        default:
            // An unknown field makes every pair equal, so the stable sort leaves the order
            // unchanged.
            return false;
        }
    };
    // Stable, so entries with equal keys keep their listing order.
    std::stable_sort(entries.begin(), entries.end(), before);
}

int
dirlist_filter(std::vector<DirEntry> &entries, const char *pattern)
{
    // The pattern is matched without regard to case; a reg_exec result of 0 counts as a match, and
    // matching entries are removed.
    regex_pattern_t *re = reg_compile(pattern, REGEXP_ICASE);
    if (re == nullptr)
        return -1;
    size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [re](const DirEntry &e) { return reg_exec(re, e.name.c_str()) == 0; }),
                  entries.end());
    reg_free(re);
    // Returns the number of entries removed.
    return static_cast<int>(before - entries.size());
}

// Both outputs are written only after the order and the field are both recognized, so a caller's
// defaults survive a bad request.
bool
dirlist_sort_args(const std::string &order, const std::string &field, int *order_out,
                  int *field_out)
{
    int o;
    if (order == "ascending")
        o = DIRLIST_ASCENDING;
    else if (order == "descending")
        o = DIRLIST_DESCENDING;
    else
        return false;
    int f;
    if (field == "name")
        f = DIRLIST_FIELD_NAME;
    else if (field == "size")
        f = DIRLIST_FIELD_SIZE;
    else if (field == "date")
        f = DIRLIST_FIELD_DATE;
    else
        return false;
    *order_out = o;
    *field_out = f;
    return true;
}

/*----------------------------------------------------------------- page ---*/
void
dirlist_page(const DirPage &info, const std::vector<DirEntry> &entries, Filebuf *page)
{
    // The path is escaped once and reused in the title and in both form actions.
    const std::string path = dirlist_html(info.path);
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page->Addf("<html><head><title>Directory listing for ftp://%s:%d%s</title></head>",
               dirlist_html(info.host).c_str(), info.port, path.c_str());
    page->Addf("<body>\n");
    // The stylesheet text goes into the page unescaped.
    page->Add(info.stylesheet.data(), info.stylesheet.size());
    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%%\">\n");
    page->Addf("<tr><td align=\"center\"><table class=\"ftphead\">\n");

    /* The heading: "/" and one link per component of the path. */
    std::string heading = "<a href=\"/\">/</a>";
    // target accumulates the percent-encoded path; for "/pub/a b/" the links are "/", "/pub/" and
    // "/pub/a%20b/".
    std::string target = "/";
    size_t start = 1;
    while (start < info.path.size()) {
        size_t slash = info.path.find('/', start);
        std::string part = info.path.substr(start, slash == std::string::npos ? std::string::npos
                                                                              : slash - start);
        start = slash == std::string::npos ? info.path.size() : slash + 1;
        // Runs of slashes yield empty components, which get no link.
        if (part.empty())
            continue;
        target += dirlist_href(part) + "/";
        heading += "<a href=\"" + dirlist_html(target) + "\">" + dirlist_html(part) + "/</a>";
    }
    page->Addf("<tr><td align=\"center\">%s</td></tr></table></td></tr><tr><td><br></td></tr>\n",
               heading.c_str());
    if (!info.notice.empty())
        page->Addf("<tr><td align=\"center\"><b>%s</b></td></tr><tr><td><br></td></tr>\n",
                   dirlist_html(info.notice).c_str());

    page->Addf("<tr><td align=\"center\"><table class=\"list\">\n");
    page->Addf("<tr class=\"dialoghead\"><td></td>\n");
    // Arrow images are fetched from the interface's host, not from the FTP server.
    const std::string images = "http://" + dirlist_html(info.interface_host) + "/template/";
    for (const char *column : {"name", "size", "date"}) {
        // Each column gets an up arrow for descending and a down arrow for ascending; the query is
        // what dirlist_sort_args reads.
        page->Addf("<td align=\"center\">"
                   "<a href=\"?order=descending&amp;field=%s\"><img border=\"0\" src=\"%suparrow\" "
                   "alt=\"%s descending\"></a>"
                   "<a href=\"?order=ascending&amp;field=%s\"><img border=\"0\" src=\"%sdownarrow\" "
                   "alt=\"%s ascending\"></a></td>",
                   column, images.c_str(), column, column, images.c_str(), column);
    }
    page->Addf("</tr>\n");
    page->Addf("<form action=\"%s\" method=\"POST\">\n", path.c_str());
    /* "token": the interface's anti-forgery parameter, checked as its forms are. */
    page->Addf("<input type=\"hidden\" name=\"token\" value=\"%s\">\n",
               dirlist_html(info.token).c_str());

    bool is_even = true;
    for (const DirEntry &e : entries) {
        const std::string name = dirlist_html(e.name);
        page->Addf("<tr class=\"%s\">", is_even ? "listeven" : "listodd");
        is_even = !is_even;
        // The check box carries the HTML-escaped name, not the percent-encoded one, so the posted
        // value is the plain name.
        page->Addf("<td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
                   "value=\"%s\"></td>\n",
                   name.c_str());
        // The link is percent-encoded by dirlist_href, then HTML-escaped for the attribute; it is
        // relative to the directory's URL.
        page->Addf("<td><a href=\"%s\">%s</a></td>", dirlist_html(dirlist_href(e.name)).c_str(),
                   name.c_str());
        if (e.is_dir) {
            page->Addf("<td>DIR</td>");
        } else {
            // filesize returns an allocated text, released by xfree after use.
            char *size = filesize(e.size);
            page->Addf("<td>%s</td>", size);
            xfree(&size);
        }
        page->Addf("<td>%s</td></tr>\n", dirlist_http_date(e.mtime).c_str());
    }

    page->Addf("<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"4\">");
    // Each pair is a radio button's label and its submitted value.
    static const char *const actions[][2] = {
        {"Delete: ", "delete"}, {" Rename: ", "rename"},   {" Mkdir: ", "mkdir"},
        {" Rmdir: ", "rmdir"},  {" Raw command: ", "raw"},
    };
    for (const auto &action : actions)
        page->Addf("%s<input type=\"radio\" name=\"action\" value=\"%s\">", action[0], action[1]);
    page->Addf("</td></tr>\n");
    page->Addf("<tr><td align=\"center\" colspan=\"4\">Argument: <input type=\"text\" "
               "name=\"argument\" size=\"80\"><input type=\"submit\" "
               "value=\"Submit\"></td></tr>\n");
    page->Addf("</form>\n");
    /* Filtering only changes what is shown: a plain link-like GET. */
    page->Addf("<form action=\"%s\" method=\"GET\">\n", path.c_str());
    // The hidden action "rematch" carries the typed pattern as argument.
    page->Addf("<tr><td align=\"center\" colspan=\"4\">Regexp match: "
               "<input type=\"hidden\" name=\"action\" value=\"rematch\">"
               "<input type=\"text\" name=\"argument\" size=\"80\"><input type=\"submit\" "
               "value=\"Hide\"></td></tr>\n");
    page->Addf("</form>\n");
    page->Addf("</td></tr></table></table></body></html>\n");
}

std::string
dirlist_href(const std::string &name)
{
    // Unreserved and sub-delimiter characters plus ':' and '@' pass unchanged; '/' passes only as
    // the final character.
    static const char safe[] = "-._~!$'()*,;=:@";
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool is_last_slash = c == '/' && i + 1 == name.size();
        // The c != '\0' test is needed because strchr finds the terminator when searching for
        // '\0'.
        if (isalnum(c) || (c != '\0' && strchr(safe, c) != nullptr) || is_last_slash) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // Three characters and the terminator fill hex exactly: a blank becomes "%20".
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    /* "./" keeps a name with a ":" from being read as a scheme. */
    if (out.find(':') != std::string::npos)
        out.insert(0, "./");
    return out;
}

/* <text> with the HTML special characters as entities. */
static std::string
dirlist_html(const std::string &text)
{
    // A null result from string_to_html gives an empty string.
    char *escaped = string_to_html(text.c_str(), 0);
    std::string out = escaped != nullptr ? escaped : "";
    xfree(&escaped);
    return out;
}

std::string
dirlist_http_date(time_t t)
{
    struct tm tm;
    char text[64];
    // strftime returns 0 when the text does not fit, and gmtime_r fails for a time it cannot
    // convert; both give "-".
    if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm) == 0)
        return "-";
    return text;
}
