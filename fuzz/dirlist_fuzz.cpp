/*
 * dirlist_fuzz.cpp - libFuzzer target for FTP directory listings: the LIST
 * reply parsed into entries, sorted by every field, and shown as the
 * listing page.
 *
 * Checks that an entry never spans lines, that a directory's name ends with
 * its "/", that sorting keeps every entry, and that no name adds markup to
 * the page (a server names its files; the page is ours).
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dirlist.h"
#include "filebuf.h"
#include "fuzz_util.h"

static std::string
fuzz_page(const std::vector<DirEntry> &entries)
{
    DirPage info;
    info.host = "ftp.example.org";
    info.path = "/pub/";
    info.interface_host = "proxy.example.org";
    Filebuf page;
    dirlist_page(info, entries, &page);
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Filebuf listing;
    if (size > 0)
        listing.Add(reinterpret_cast<const char *>(data), size);
    std::vector<DirEntry> entries = dirlist_parse(listing);

    size_t lines = std::count(data, data + size, '\n') + 1;
    fuzz_check(entries.size() <= lines, "more entries than lines");
    for (const DirEntry &entry : entries) {
        fuzz_check(!entry.name.empty(), "empty name");
        fuzz_check(entry.name.find('\n') == std::string::npos, "line feed in a name");
        fuzz_check(!entry.is_dir || entry.name.back() == '/', "directory without its slash");
    }

    for (int field = 0; field <= 4; field++) {
        for (int order : {DIRLIST_ASCENDING, DIRLIST_DESCENDING}) {
            std::vector<DirEntry> sorted = entries;
            dirlist_sort(sorted, order, field);
            fuzz_check(sorted.size() == entries.size(), "sorting lost entries");
        }
    }

    /* The page's own markup does not depend on the names: the same entries
     * named "x" give a page with as many "<", ">" and double quotes (every
     * attribute is in double quotes). */
    std::vector<DirEntry> plain = entries;
    for (DirEntry &entry : plain)
        entry.name = entry.is_dir ? "x/" : "x";
    std::string html = fuzz_page(entries), plain_html = fuzz_page(plain);
    for (char c : {'<', '>', '"'})
        fuzz_check(std::count(html.begin(), html.end(), c) ==
                       std::count(plain_html.begin(), plain_html.end(), c),
                   "a name reaches the page raw");
    return 0;
}
