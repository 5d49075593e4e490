/*
 * sso_fuzz.cpp - libFuzzer target for what single sign-on reads from
 * outside. The first byte's two low bits pick the part, the rest is its
 * input:
 *   0: a client's token text as it follows "NTLM " or "Negotiate ": the
 *      Base64 decoding with the room the Kerberos step gives it, and the
 *      decoded token's kind (an NTLM message, a SPNEGO NegTokenInit or
 *      NegTokenResp, or a bare mechanism token); the raw bytes' kind too;
 *   1: the authentication service's answer to one relayed step, read from a
 *      socket by validate_auth_tracking() on a connection whose request
 *      carries NTLM credentials;
 *   2, 3: what a client sends after a challenge, read from a socket by
 *      send_auth_request_to_client() once the challenge has gone out.
 *
 * Checks that the decoder accepts exactly the texts Base64 allows (the
 * standard alphabet, padding that completes the last group, no dangling
 * character), that what it decodes has the length the text implies and
 * encodes back to bytes that decode the same, that a token is named NTLM
 * only with the NTLM signature and SPNEGO only with the SPNEGO mark; and
 * that the service's answer signs a user on only with a 200 naming the user,
 * passes on a challenge only with a 407 holding it, and that either comes
 * from the answer's own bytes.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "dn_cache.h"
#include "fuzz_util.h"
#include "header.h"
#include "kerberos.h"
#include "mem.h"
#include "misc.h"
#include "ntlm_talk.h"
#include "socket.h"

static const char FUZZ_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const unsigned char FUZZ_SPNEGO_OID[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

/* The decoded length of <text> when it is valid Base64, else -1: letters of
 * the alphabet, then padding only to complete a group of two or three. */
static long
fuzz_base64_length(const std::string &text)
{
    size_t n_chars = 0;
    while (n_chars < text.size() && text[n_chars] != '=' &&
           strchr(FUZZ_ALPHABET, text[n_chars]) != nullptr)
        n_chars++;
    size_t n_pad = 0;
    while (n_chars + n_pad < text.size() && text[n_chars + n_pad] == '=')
        n_pad++;
    if (n_chars + n_pad != text.size() || n_chars % 4 == 1)
        return -1;
    if (n_pad > 0 && (n_chars % 4 == 0 || n_chars % 4 + n_pad != 4))
        return -1;
    return static_cast<long>(n_chars / 4 * 3 + (n_chars % 4 == 0 ? 0 : n_chars % 4 - 1));
}

static void
fuzz_token_kind(const unsigned char *token, size_t len)
{
    int ntlm_type = -1;
    int kind = kerberos_token_kind(token, len, &ntlm_type);
    bool has_signature = len > 8 && memcmp(token, "NTLMSSP", 8) == 0;
    fuzz_check((kind == KERBEROS_TOKEN_NTLM) == has_signature, "NTLM without its signature");
    fuzz_check(kind != KERBEROS_TOKEN_NTLM || ntlm_type == token[8], "NTLM message type");
    if (kind == KERBEROS_TOKEN_SPNEGO) {
        fuzz_check(len >= 2, "SPNEGO from a byte");
        bool has_oid = token[0] == 0x60 &&
                       memmem(token, len, FUZZ_SPNEGO_OID, sizeof(FUZZ_SPNEGO_OID)) != nullptr;
        fuzz_check(token[0] == 0xa1 || has_oid, "SPNEGO without its mark");
    }
    fuzz_check(kind == KERBEROS_TOKEN_NTLM || kind == KERBEROS_TOKEN_SPNEGO ||
                   kind == KERBEROS_TOKEN_BARE,
               "unknown token kind");
}

static void
fuzz_client_token(const std::string &input)
{
    /* a header value is C text */
    std::string text = input.substr(0, input.find('\0'));
    size_t max = text.size() / 4 * 3 + 3; /* the room the Kerberos step gives */
    std::vector<unsigned char> out(max + 1);
    long n = from64tobits(out.data(), text.c_str(), max);
    long want = fuzz_base64_length(text);
    if (n != want)
        fprintf(stderr, "sso_fuzz: decoded %ld bytes, Base64 says %ld\n", n, want);
    fuzz_check(n == want, "decoded length differs from the text's");
    fuzz_token_kind(input.empty() ? nullptr : reinterpret_cast<const unsigned char *>(input.data()),
                    input.size());
    if (n < 0)
        return;
    fuzz_token_kind(out.data(), static_cast<size_t>(n));
    std::vector<char> again(BASE64_SIZE(static_cast<size_t>(n)));
    size_t written = to64frombits(again.data(), out.data(), static_cast<size_t>(n));
    fuzz_check(written + 1 == again.size(), "encoded length");
    std::vector<unsigned char> back(static_cast<size_t>(n) + 3);
    long m = from64tobits(back.data(), again.data(), back.size());
    fuzz_check(m == n && memcmp(back.data(), out.data(), static_cast<size_t>(n)) == 0,
               "the bytes do not survive encoding");
}

/* Whether <value> came from <answer>: a header value may have been folded
 * over lines, which the parser joins, and its blanks trimmed. */
static bool
fuzz_within(const std::string &value, const std::string &answer)
{
    auto squeeze = [](std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(),
                                  [](char c) { return strchr(" \t\r\n", c) != nullptr; }),
                   text.end());
        return text;
    };
    return squeeze(answer).find(squeeze(value)) != std::string::npos;
}

static const char FUZZ_NEGOTIATE[] =
    "NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==";
static const char FUZZ_CHALLENGE[] =
    "NTLM TlRMTVNTUAACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAY2hhbGxlbmdl";

/* A socket pair whose far end already holds <input> and then its end of
 * stream: fds[0] is the proxy's side. */
static void
fuzz_socket_holding(const std::string &input, int fds[2])
{
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "no socket pair");
    size_t sent = 0;
    while (sent < input.size()) {
        ssize_t n = write(fds[1], input.data() + sent, input.size() - sent);
        fuzz_check(n > 0, "the input does not fit the socket");
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
}

/* A connection of 192.0.2.7 whose request asks for www.example.com with
 * the credentials <credentials>; every wait on it is one second. */
static CONNECTION_T *
fuzz_connection(const char *credentials)
{
    const std::string request = std::string("GET http://www.example.com/ HTTP/1.1\r\n"
                                            "Host: www.example.com\r\nProxy-Authorization: ") +
                                credentials + "\r\n\r\n";
    CONNECTION_T *conn = connection_new();
    conn->ip = "192.0.2.7";
    conn->timeout = 1;
    conn->connect_timeout = 1;
    conn->request = http_header_parse_request(request.data(), request.size(), nullptr);
    fuzz_check(conn->request != nullptr, "the request does not parse");
    return conn;
}

static void
fuzz_client_reply(const std::string &reply)
{
    int fds[2];
    fuzz_socket_holding(reply, fds);
    CONNECTION_T *conn = fuzz_connection(FUZZ_NEGOTIATE);
    const HEADER *first = conn->request;
    conn->auth_challenge = FUZZ_CHALLENGE;
    conn->client = new Socket(fds[0]);

    int rc = send_auth_request_to_client(conn);
    fuzz_check(rc == 0 || rc == -1, "unknown result");
    if (rc == 0) {
        fuzz_check(conn->request != nullptr && conn->request != first, "the request not replaced");
        const char *credentials = ntlm_credentials(conn->request);
        fuzz_check(credentials != nullptr, "a next request without credentials taken");
        fuzz_check(fuzz_within(credentials, reply), "credentials the client did not send");
        fuzz_check(conn->keepalive_client != 0, "a taken request ends the connection");
    } else {
        fuzz_check(conn->keepalive_client == 0, "a failed step keeps the connection");
    }

    /* the challenge as the client got it */
    char sent[4096];
    ssize_t got = read(fds[1], sent, sizeof(sent) - 1);
    fuzz_check(got > 0, "no challenge sent");
    sent[got] = '\0';
    fuzz_check(strncmp(sent, "HTTP/1.1 407 ", 13) == 0, "the challenge's status line");
    fuzz_check(strstr(sent, (std::string("Proxy-Authenticate: ") + FUZZ_CHALLENGE + "\r\n").c_str()) !=
                   nullptr,
               "the challenge without its token");
    fuzz_check(strstr(sent, "\r\n\r\n") != nullptr, "the challenge's header not ended");

    close(fds[1]);
    connection_free(conn);
}

static void
fuzz_service_answer(const std::string &answer)
{
    int fds[2];
    fuzz_socket_holding(answer, fds);
    CONNECTION_T *conn = fuzz_connection(FUZZ_NEGOTIATE);
    conn->server = new Socket(fds[0]);

    int rc = validate_auth_tracking(conn, "auth.test");
    fuzz_check(rc == 200 || rc == 407 || rc == 500, "unknown step result");
    const std::string &user = conn->auth_user; /* empty: none */
    const std::string &challenge = conn->auth_challenge;
    if (rc == 200) {
        fuzz_check(conn->auth_state == CONN_AUTH_STATE_DONE, "signed on without the state");
        fuzz_check(!user.empty(), "signed on without a user");
        fuzz_check(fuzz_within(user, answer), "a user the service did not name");
        fuzz_check(answer.find("200") != std::string::npos, "signed on without a 200");
    } else {
        fuzz_check(user.empty(), "a user named without success");
        fuzz_check(conn->auth_state != CONN_AUTH_STATE_DONE, "signed on without success");
    }
    if (rc == 407) {
        fuzz_check(conn->auth_state == CONN_AUTH_STATE_CHALLENGED, "challenge without the state");
        fuzz_check(!challenge.empty(), "an empty challenge");
        fuzz_check(fuzz_within(challenge, answer), "a challenge the service did not send");
        fuzz_check(answer.find("407") != std::string::npos, "a challenge without a 407");
    } else {
        fuzz_check(challenge.empty(), "a challenge kept without a 407");
    }

    /* the step as the service got it: one request with the credentials */
    char step[4096];
    ssize_t got = read(fds[1], step, sizeof(step) - 1);
    fuzz_check(got > 0, "no step sent to the service");
    step[got] = '\0';
    fuzz_check(strncmp(step, "GET http://auth.test/authenticate HTTP/1.1\r\n", 44) == 0,
               "the step's request line");
    fuzz_check(strstr(step, FUZZ_NEGOTIATE) != nullptr, "the step without the credentials");

    close(fds[1]);
    connection_free(conn);
}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    dn_cache_start(); /* a signed-on user's directory entry is dropped from it */
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] & 3) {
    case 0:
        fuzz_client_token(input);
        break;
    case 1:
        fuzz_service_answer(input);
        break;
    default:
        fuzz_client_reply(input);
    }
    return 0;
}
