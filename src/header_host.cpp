/*
 * header_host.cpp - the Host line, and the requests addressed to the web
 * interface.
 */
#include "header_host.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "header.h"

int
header_host_parse(const char *line, std::string *host, int *port)
{
    // For a bracketed host the port colon is searched for only after "]", so the colons inside an
    // IPv6 address are never taken as the port: "[::1]:8080" finds the one after "]".
    const char *close = line[0] == '[' ? strchr(line, ']') : nullptr;
    const char *colon = strchr(close != nullptr ? close : line, ':');
    // The host is every byte before that colon, or the whole line when there is none; "[::1]:8080"
    // gives 5.
    size_t host_len = colon != nullptr ? static_cast<size_t>(colon - line) : strlen(line);
    if (host_len == 0 || host_len > 255)
        return -1;
    host->clear();
    if (line[0] == '[') {
        /* Exactly "[v6]" before the port. */
        unsigned char addr[16];
        std::string inner(line + 1, close != nullptr ? static_cast<size_t>(close - line) - 1 : 0);
        // The "]" must be the last host byte, so "[::1]x:80" is refused.
        if (close == nullptr || close + 1 != line + host_len ||
            inet_pton(AF_INET6, inner.c_str(), addr) != 1)
            return -1;
    }
    for (size_t i = 0; i < host_len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // Colons and brackets pass only for a bracketed host, whose address inet_pton has already
        // checked.
        if (!isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~' &&
            !(line[0] == '[' && (c == ':' || c == '[' || c == ']')))
            return -1;
        host->push_back(static_cast<char>(tolower(c)));
    }
    *port = -1;
    // A bare trailing colon, as in "example:", is accepted with no port.
    if (colon == nullptr || colon[1] == '\0')
        return 0;
    long value = 0;
    for (const char *p = colon + 1; *p != '\0'; p++) {
        // A sixth digit is refused, so the value cannot overflow; "0" and "99999" still fail the
        // range check below.
        if (!isdigit(static_cast<unsigned char>(*p)) || p - colon > 5)
            return -1;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return -1;
    *port = static_cast<int>(value);
    return 0;
}

bool
header_host_is_interface(const HEADER *req)
{
    if (req == nullptr)
        return false;
    const size_t name_len = strlen(INTERFACE_HOST);
    if (req->type == HEADER_TYPE_PROXY)
        return req->host != nullptr && strcasecmp(req->host, INTERFACE_HOST) == 0;
    if (req->type != HEADER_TYPE_TRANSPARENT)
        return false;
    if (req->file != nullptr && req->file[0] == '/' &&
        strncasecmp(req->file + 1, INTERFACE_HOST, name_len) == 0) {
        // The name must end the path or be followed by "/" or "?", so a longer name that merely
        // starts with it does not match.
        char after = req->file[1 + name_len];
        if (after == '\0' || after == '/' || after == '?')
            return true;
    }
    std::string host;
    int port;
    // The Host line's port is ignored, so the interface name matches on any port.
    return req->host_header != nullptr && header_host_parse(req->host_header, &host, &port) == 0 &&
           strcasecmp(host.c_str(), INTERFACE_HOST) == 0;
}
