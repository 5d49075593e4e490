/*
 * urlbl_fuzz.cpp - libFuzzer target for the URL blacklist files: one
 * category's "domains" and "urls" files (the input up to its first NUL, and
 * what follows it; without a NUL both files hold the whole input) read by
 * the list reader, then looked up.
 *
 * Checks that every name kept is lower case and holds no line end, and that
 * every listed domain (and every listed path of it) is found again by the
 * look-up the filter makes.
 */
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "section.h"
#include "urlbl.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string dir = fuzz_scratch_dir();
    mkdir((dir + "/porn").c_str(), 0700);
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t nul = text.find('\0');
    std::string domains = text.substr(0, nul);
    std::string urls = nul == std::string::npos ? text : text.substr(nul + 1);
    fuzz_write_file(dir + "/porn/domains", domains.data(), domains.size());
    fuzz_write_file(dir + "/porn/urls", urls.data(), urls.size());

    UrlblLists lists;
    fuzz_check(urlbl_lists_read(dir, &lists) == 1, "the category is not read");
    const StringList categories("porn", ',');
    for (const auto &domain : lists["porn"]) {
        const std::string &name = domain.first;
        fuzz_check(name.find_first_of("\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                   "a kept name with a line end or upper case");
        if (name.empty() || name.find('\0') != std::string::npos)
            continue;
        if (domain.second.empty()) {
            fuzz_check(urlbl_lookup(lists, categories, name, "/any") == "porn",
                       "a listed domain is not found");
            continue;
        }
        for (const std::string &path : domain.second) {
            fuzz_check(path.empty() || path[0] == '/', "a listed path without its slash");
            fuzz_check(urlbl_lookup(lists, categories, name, path + "x") == "porn",
                       "a listed path is not found");
        }
    }
    return 0;
}
