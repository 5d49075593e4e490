/*
 * socks_fuzz.cpp - libFuzzer target for the SOCKS4 and SOCKS5 handshakes
 * with the server's side of the exchange taken from the input: the first
 * byte picks the version (bit 0) and whether credentials are configured
 * (bit 1); the rest is every byte the server sends, read exactly as the
 * handshake asks for them.
 *
 * Checks that success needs the reply that grants it, that the credentials
 * leave only after the server chose user and password authentication, and
 * that no more is read than the longest reply the protocol allows.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "socks.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool is_socks5 = (data[0] & 1) != 0;
    bool has_credentials = (data[0] & 2) != 0;
    std::string server(reinterpret_cast<const char *>(data) + 1, size - 1);

    static const char password[] = "s3cret-pass";
    std::string sent;
    size_t at = 0;
    int n_reads = 0;
    SocksExchange socks;
    socks.ip = "127.0.0.1";
    socks.host = "www.example.com";
    socks.port = 443;
    socks.address[0] = 127;
    socks.address[3] = 1;
    if (has_credentials) {
        socks.user = "alice";
        socks.password = password;
    }
    socks.send = [&](const std::string &bytes) {
        sent += bytes;
        return true;
    };
    socks.read = [&](unsigned char *buf, size_t n) {
        n_reads++;
        if (server.size() - at < n)
            return false;
        memcpy(buf, server.data() + at, n);
        at += n;
        return true;
    };

    if (!is_socks5) {
        int rc = socks4_handshake(socks);
        fuzz_check(rc == SOCKS_OK || rc == SOCKS_FAILED || rc == SOCKS_IDENT ||
                       rc == SOCKS_BAD_REPLY,
                   "unknown SOCKS4 result");
        fuzz_check(at <= 8, "read past the SOCKS4 reply");
        fuzz_check(rc != SOCKS_OK ||
                       (at == 8 && server[0] == 0 && static_cast<unsigned char>(server[1]) == 90),
                   "SOCKS4 success without a grant");
        return 0;
    }

    int rc = socks5_handshake(socks);
    fuzz_check(rc == SOCKS_OK || rc == SOCKS_FAILED || rc == SOCKS_BAD_REPLY,
               "unknown SOCKS5 result");
    fuzz_check(at <= 2 + 2 + 4 + 1 + 255 + 2, "read past the longest SOCKS5 reply");
    bool chose_password = server.size() >= 2 && server[0] == 5 && server[1] == 2;
    fuzz_check(sent.find(password) == std::string::npos || (has_credentials && chose_password),
               "credentials sent without being asked for");
    if (rc == SOCKS_OK) {
        fuzz_check(server[0] == 5 && (server[1] == 0 || (server[1] == 2 && has_credentials)),
                   "SOCKS5 success without an acceptable method");
        size_t reply = server[1] == 2 ? 4 : 2; /* where the request's reply starts */
        if (server[1] == 2)
            fuzz_check(server[2] == 1 && server[3] == 0, "SOCKS5 success with refused credentials");
        fuzz_check(server.size() >= reply + 4 && server[reply] == 5 && server[reply + 1] == 0 &&
                       server[reply + 2] == 0,
                   "SOCKS5 success without a grant");
        fuzz_check(n_reads >= 3, "SOCKS5 success without reading the bound address");
    }
    return 0;
}
