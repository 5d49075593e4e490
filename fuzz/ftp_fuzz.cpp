/*
 * ftp_fuzz.cpp - libFuzzer target for what the FTP gateway reads from a
 * server's control connection: reply lines as the reply reader takes them,
 * the host-port text of a PASV answer, and the path decoder.
 *
 * Checks that a reply's code is the three digits of its closing line, that a
 * multi-line reply closes only on its own code, that a host-port text the
 * parser accepts is written back the same way, and that a decoded path never
 * carries a line break or NUL into a command.
 */
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "proto_ftp.h"

/* The lines of <text> as the reader hands them over: cut at each line feed,
 * kept up to FTP_LINE_MAX - 1 bytes, line ends taken off. */
static void
fuzz_replies(const std::string &text)
{
    int code = FTP_NO_REPLY;
    size_t at = 0;
    int lines = 0;
    while (at < text.size() && lines++ < FTP_REPLY_LINES_MAX) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string line = text.substr(at, std::min(end - at, FTP_LINE_MAX - 1));
        at = end;
        line.resize(strlen(line.c_str()));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        int before = code;
        bool is_last = ftp_reply_line(line.c_str(), &code);
        fuzz_check(before == FTP_NO_REPLY || code == before, "code changed inside a reply");
        if (code != FTP_NO_REPLY)
            fuzz_check(code >= 0 && code <= 999, "code out of range");
        if (is_last) {
            fuzz_check(line.size() >= 3 && atoi(line.substr(0, 3).c_str()) == code,
                       "closing line does not carry the code");
            fuzz_check(line.size() == 3 || line[3] == ' ', "a continued line closes the reply");
            code = FTP_NO_REPLY;
        }

        /* a PASV answer: the host-port text follows its "(" */
        size_t open = line.find('(');
        struct sockaddr_in addr;
        if (ftpport_parse(line.c_str() + (open != std::string::npos ? open + 1 : 0), &addr)) {
            fuzz_check(addr.sin_family == AF_INET, "address family");
            struct sockaddr_in again;
            std::string written = ftpport_create(addr);
            fuzz_check(ftpport_parse(written.c_str(), &again) &&
                           again.sin_addr.s_addr == addr.sin_addr.s_addr &&
                           again.sin_port == addr.sin_port,
                       "host-port text does not read back");
        }
    }
}

static void
fuzz_path(const std::string &text)
{
    std::string decoded = "untouched";
    if (!ftp_path_decode(text, &decoded)) {
        fuzz_check(decoded == "untouched", "a refused path changed the output");
        return;
    }
    fuzz_check(decoded.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
               "line break or NUL in a decoded path");
    fuzz_check(decoded.size() <= text.size(), "decoded path longer than the URL's");
    fuzz_check(ftp_command_valid("RETR " + decoded) == (decoded.size() + 7 <= FTP_COMMAND_MAX),
               "a decoded path makes an invalid command");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    fuzz_replies(text);
    fuzz_path(text);
    return 0;
}
