/*
 * sni_fuzz.cpp - libFuzzer target for the ClientHello parser that reads the
 * server name of a CONNECT tunnel from the client's first bytes.
 *
 * Checks that every name is one the filters can take (lower case, host
 * characters only, at most 255 bytes, no trailing "."), that names come only
 * with SNI_FOUND, each once and at most SNI_NAMES_MAX of them, that each is
 * in the records' joined fragments, and that the answer does not depend on how many bytes
 * arrived: a shorter input answers SNI_PARTIAL or the same, and bytes after
 * a decided input change nothing (the tunnel asks again after every read).
 */
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "sni.h"

static bool
fuzz_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > SNI_NAME_MAX || name.back() == '.' || name[0] == '.')
        return false;
    for (unsigned char c : name) {
        if (!(islower(c) || isdigit(c) || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> names;
    int rc = sni_parse(data, size, &names);
    fuzz_check(rc == SNI_FOUND || rc == SNI_NONE || rc == SNI_PARTIAL || rc == SNI_NOT_TLS ||
                   rc == SNI_MALFORMED,
               "unknown result");
    fuzz_check((rc == SNI_FOUND) == !names.empty(), "names without SNI_FOUND, or none with it");
    fuzz_check(names.size() <= SNI_NAMES_MAX, "more names than kept");
    /* The record fragments joined: a name may be split between records. */
    std::string lowered;
    for (size_t at = 0; size - at >= 5;) {
        size_t fragment = (static_cast<size_t>(data[at + 3]) << 8) | data[at + 4];
        size_t take = std::min(fragment, size - at - 5);
        for (size_t i = 0; i < take; i++)
            lowered.push_back(static_cast<char>(tolower(data[at + 5 + i])));
        if (take < fragment)
            break;
        at += 5 + fragment;
    }
    for (size_t i = 0; i < names.size(); i++) {
        fuzz_check(fuzz_name_ok(names[i]), "a name the filters cannot take");
        fuzz_check(std::count(names.begin(), names.end(), names[i]) == 1, "a name twice");
        fuzz_check(lowered.find(names[i]) != std::string::npos, "a name the input does not hold");
    }

    if (size > 0) {
        std::vector<std::string> shorter;
        int prefix_rc = sni_parse(data, size - 1, &shorter);
        fuzz_check(prefix_rc == SNI_PARTIAL || (prefix_rc == rc && shorter == names),
                   "a prefix decided otherwise");
    }
    if (rc != SNI_PARTIAL) {
        std::string longer(reinterpret_cast<const char *>(data), size);
        longer += std::string("\x16\x03\x01\x00\x05\x01", 6);
        std::vector<std::string> again;
        int longer_rc = sni_parse(reinterpret_cast<const unsigned char *>(longer.data()),
                                  longer.size(), &again);
        fuzz_check(longer_rc == rc && again == names, "bytes after a decision changed it");
    }
    return 0;
}
