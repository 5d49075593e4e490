/*
 * urlcommand_fuzz.cpp - libFuzzer target for the URL commands ("xx--name
 * [option]." prefixes of a host name).
 *
 * Checks that the parse only takes a prefix off the text, that no name runs
 * past its "[" or ".", and that the prefix text written for the commands (the one
 * put on redirect targets) parses back to the same commands, leaving the
 * rest alone.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "mem.h"
#include "url.h"
#include "urlcommand.h"

typedef std::vector<std::pair<std::string, std::string>> FuzzCommands;

/* The commands of <text> (NUL-terminated, parsed in place); <rest> gets what
 * is left of the text. */
static FuzzCommands
fuzz_parse(char *text, std::string *rest, bool *found)
{
    std::string before = text;
    URL_COMMAND *commands = url_command_parse(text);
    *found = commands != nullptr;
    *rest = text;
    fuzz_check(before.size() >= rest->size() &&
                   before.compare(before.size() - rest->size(), rest->size(), *rest) == 0,
               "the rest is not a suffix of the text");
    fuzz_check(*found || *rest == before, "text changed without commands");
    FuzzCommands out;
    for (const URL_COMMAND *c = commands; c != nullptr && c->name != nullptr; c++) {
        fuzz_check(strpbrk(c->name, ".[") == nullptr, "name runs past its end");
        out.emplace_back(c->name, c->option != nullptr ? std::string("[") + c->option : "");
    }
    fuzz_check(!*found || !out.empty(), "empty command list");
    if (*found) {
        std::string created = url_command_create(commands);
        fuzz_check(created.find_first_of(" \t\r\n/?#@\\") == std::string::npos,
                   "a created prefix holds a byte a host cannot");
        /* read back the way the proxy reads a Referer: percent-decoded (a
         * rest with its own "%" would decode into something else too) */
        std::string whole = created + *rest;
        char *decoded = url_decode(whole.c_str(), whole.size(), false);
        if (rest->find('%') == std::string::npos) {
            URL_COMMAND *again = url_command_parse(decoded);
            FuzzCommands read_back;
            for (const URL_COMMAND *c = again; c != nullptr && c->name != nullptr; c++)
                read_back.emplace_back(c->name,
                                       c->option != nullptr ? std::string("[") + c->option : "");
            fuzz_check(read_back == out, "created prefix reads back to other commands");
            fuzz_check(*rest == decoded, "created prefix changes the rest");
            url_command_free(again);
        }
        xfree(&decoded);
    }
    url_command_free(commands);
    return out;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char *copy = xstrdup(text.c_str());
    std::string rest;
    bool found;
    fuzz_parse(copy, &rest, &found);
    xfree(&copy);
    return 0;
}
