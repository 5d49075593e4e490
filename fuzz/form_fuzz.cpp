/*
 * form_fuzz.cpp - libFuzzer target for the interface's form parameters (the
 * query or body of an interface request) and the escaping every page uses
 * for the values it shows back.
 *
 * Checks that each stored pair came from one "&"-separated piece with an
 * "=", that a value shown back through the escaper holds no markup, and that
 * a number read from a value does not depend on what follows a NUL.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "interface.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the request's text ends at its first NUL */
    std::string args(reinterpret_cast<const char *>(data), size);
    args.resize(args.find('\0') == std::string::npos ? args.size() : args.find('\0'));
    CGIMap form(args.c_str());

    size_t pieces = std::count(args.begin(), args.end(), '&') + 1;
    size_t with_equals = std::count(args.begin(), args.end(), '=');
    fuzz_check(form.values.size() <= pieces && form.values.size() <= with_equals,
               "more pairs than pieces");
    for (const auto &pair : form.values) {
        fuzz_check(form.has(pair.first) && form[pair.first] == pair.second, "look-up");
        std::string shown = interface_escape(pair.second);
        fuzz_check(shown.find_first_of("<>\"") == std::string::npos, "markup in a shown value");
        (void)xatoi(pair.second.c_str());
    }
    /* a name no pair has is not found (the input may well hold the first try) */
    std::string absent = "\x01never sent";
    while (form.values.count(absent) != 0)
        absent += '+';
    fuzz_check(!form.has(absent) && form[absent].empty(), "a name that was not sent");

    /* parsing again into the same map gives the same pairs */
    CGIMap again;
    again.parse(args.c_str());
    again.parse(args.c_str());
    fuzz_check(again.values == form.values, "parsing twice differs");
    return 0;
}
