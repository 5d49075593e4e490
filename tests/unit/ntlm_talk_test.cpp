/*
 * ntlm_talk_test.cpp - single sign-on helpers: the authentication service's
 * "host:port" setting, the credentials line a handshake step reads, and the
 * client address a step tells the service, asked of access control through
 * the routine it installs. The handshake itself is driven through the real
 * binary (tests/integration/test_sso.py).
 */
#include "ntlm_talk.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "connection.h"
#include "header.h"
#include "mem.h"
#include "socket.h"

namespace
{

struct ServiceCase {
    const char *text;
    bool is_valid;
    const char *host;
    int port;
};

const ServiceCase service_cases[] = {
    {"auth.example:8080", true, "auth.example", 8080},
    {"127.0.0.1:1", true, "127.0.0.1", 1},
    {"127.0.0.1:65535", true, "127.0.0.1", 65535},
    {"", true, "pelmora-auth", 8080}, /* none configured: the built-in service */
    {"auth.example", false, "", 0},   /* no port */
    {":8080", false, "", 0},          /* no host */
    {"auth.example:", false, "", 0},
    {"auth.example:0", false, "", 0},
    {"auth.example:65536", false, "", 0},
    {"auth.example:80x", false, "", 0},
    {"auth.example:-80", false, "", 0},
    {"auth.example:0000080", false, "", 0}, /* more digits than a port has */
};

TEST(NtlmService, HostAndPort)
{
    for (const ServiceCase &c : service_cases) {
        SCOPED_TRACE(c.text);
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(ntlm_service_parse(c.text, &host, &port), c.is_valid);
        if (c.is_valid) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, -7);
        }
    }
}

struct CredentialsCase {
    const char *raw;
    const char *want; /* NULL: none */
};

const CredentialsCase credentials_cases[] = {
    {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: NTLM abc\r\n\r\n", "NTLM abc"},
    /* a proxied request's Authorization line is for the origin */
    {"GET http://a/ HTTP/1.1\r\nAuthorization: NTLM abc\r\n\r\n", nullptr},
    /* a path-only request answers a 401 with Authorization */
    {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Negotiate xyz\r\n\r\n", "Negotiate xyz"},
    {"GET / HTTP/1.1\r\nHost: a\r\nProxy-Authorization: NTLM p\r\nAuthorization: NTLM w\r\n\r\n",
     "NTLM p"},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr},
};

TEST(NtlmCredentials, LineOfTheRequest)
{
    EXPECT_EQ(ntlm_credentials(nullptr), nullptr);
    for (const CredentialsCase &c : credentials_cases) {
        SCOPED_TRACE(c.raw);
        HEADER *req = http_header_parse_request(c.raw, strlen(c.raw), nullptr);
        ASSERT_NE(req, nullptr);
        const char *got = ntlm_credentials(req);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.want);
        http_header_free(req);
    }
}

/* A step tells the service the client access control judges: the address
 * the installed routine gives, or without one the connection's own. */
TEST(NtlmAccess, StepNamesTheJudgedClient)
{
    struct AddressCase {
        ntlm_client_address_fn judge;
        const char *want;
    };
    const AddressCase address_cases[] = {
        {nullptr, "\r\nX-Forwarded-For: 192.0.2.7\r\n"},
        {[](const CONNECTION_T *, std::string *address) { *address = "198.51.100.9"; },
         "\r\nX-Forwarded-For: 198.51.100.9\r\n"},
    };
    for (const AddressCase &c : address_cases) {
        SCOPED_TRACE(c.want);
        ntlm_access_set(nullptr, c.judge);
        int service[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, service), 0);
        /* The service reads the step and leaves without an answer. */
        ASSERT_EQ(shutdown(service[1], SHUT_WR), 0);
        CONNECTION_T *conn = connection_new();
        conn->ip = "192.0.2.7";
        conn->timeout = 1;
        conn->server = new Socket(service[0]);

        EXPECT_EQ(validate_auth_tracking(conn, "auth.example"), 500);
        char step[4096] = "";
        ASSERT_GT(read(service[1], step, sizeof(step) - 1), 0);
        EXPECT_NE(strstr(step, c.want), nullptr) << step;

        delete conn->server;
        conn->server = nullptr;
        close(service[1]);
        connection_free(conn);
    }
    ntlm_access_set(nullptr, nullptr);
}

} // namespace
