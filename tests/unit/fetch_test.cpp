/*
 * fetch_test.cpp - the internal HTTP client against a scripted local server:
 * bodies of every framing, statuses, failures, credentials from the URL sent
 * once as Basic, header lines, connection reuse, masked passwords, and the
 * configuration loaded from an http:// URL.
 */
#include "fetch.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "serverpool.h"
#include "test_peer.h"
#include "pool_fixture.h"
#include "test_util.h"
#include "url.h"
#include "xml.h"

namespace
{

using test_peer::header_of;
using test_peer::read_head;
using test_peer::Server;
using test_peer::write_all;

/* Basic credentials the "/auth" path wants: "fetcher:f3tch-pw". */
const char FETCH_PASSWORD[] = "f3tch-pw";
const char FETCH_BASIC[] = "Basic ZmV0Y2hlcjpmM3RjaC1wdw==";

const char CONFIG_BODY[] = "<?xml version=\"1.0\"?>\n"
                           "<pelmora><demo><name>from-url</name></demo></pelmora>\n";

/* The answer to each path; every request head is recorded. */
void
site_script(Server &self, int fd, int)
{
    for (;;) {
        std::string head = read_head(fd);
        if (head.empty())
            return;
        self.record(head);
        std::string line = head.substr(0, head.find("\r\n"));
        std::string path = line.substr(4, line.rfind(' ') - 4);
        if (path == "/ok") {
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nconfig-body");
        } else if (path == "/config.xml") {
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(strlen(CONFIG_BODY)) + "\r\n\r\n" + CONFIG_BODY);
        } else if (path == "/chunked") {
            write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n3;ext=1\r\ndef\r\n0\r\n\r\n");
        } else if (path == "/missing") {
            write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here");
        } else if (path == "/empty") {
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/until-close") {
            write_all(fd, "HTTP/1.0 200 OK\r\n\r\nto the end");
            return;
        } else if (path == "/short") {
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            return;
        } else if (path == "/auth") {
            if (header_of(head, "Authorization") == FETCH_BASIC)
                write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
            else
                write_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno");
        } else if (path == "/bad-status") {
            write_all(fd, "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok");
            return;
        } else {
            write_all(fd, "no status line and no end");
            return;
        }
    }
}


/* A section file declaring one section with one global option. */
const char DEMO_SECTION_FILE[] = R"(<?xml version="1.0"?>
<section>
  <demo>
    <comment>Demo</comment>
    <desc>A section for the loading test</desc>
    <global>
      <name n="0"><comment>Name</comment><value>default</value><type>STRING</type><desc></desc></name>
    </global>
  </demo>
</section>
)";

class FetchTest : public UpstreamPoolTest
{
  protected:
    std::string url(const Server &site, const char *path, const char *userinfo = "")
    {
        return std::string("http://") + userinfo + "127.0.0.1:" + std::to_string(site.port()) +
               path;
    }

};

struct FetchCase {
    const char *path;
    const char *userinfo; /* "user:password@" or "" */
    bool want_response;
    int want_code;
    const char *want_body;
};

const FetchCase fetch_cases[] = {
    {"/ok", "", true, 200, "config-body"},
    {"/chunked", "", true, 200, "abcdef"},
    {"/until-close", "", true, 200, "to the end"},
    {"/missing", "", true, 404, "not here"},
    {"/auth", "fetcher:f3tch-pw@", true, 200, "secret"},
    {"/auth", "", true, 401, "no"},
    {"/empty", "", false, 0, ""},      /* no body: nothing to hand back */
    {"/short", "", false, 0, ""},      /* a body cut short is not a body */
    {"/garbage", "", false, 0, ""},    /* no header before the close */
    {"/bad-status", "", false, 0, ""}, /* a header that does not parse */
};

TEST_F(FetchTest, ResponsesByStatusAndFraming)
{
    for (const FetchCase &c : fetch_cases) {
        SCOPED_TRACE(std::string(c.userinfo) + c.path);
        Server site(site_script);
        HTTPRESPONSE *response = http_fetch(url(site, c.path, c.userinfo).c_str(), nullptr);
        if (!c.want_response) {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->header->code, c.want_code);
        EXPECT_EQ(std::string(response->body->data, response->body->size), c.want_body);
        httpresponse_free(response);
    }
}

TEST_F(FetchTest, UnusableUrlsFetchNothing)
{
    const char *const urls[] = {"not a url", "ftp://127.0.0.1/file", "http://", nullptr};
    for (const char *text : urls) {
        SCOPED_TRACE(text != nullptr ? text : "NULL");
        EXPECT_EQ(http_fetch(text, nullptr), nullptr);
    }
}

TEST_F(FetchTest, CredentialsGoOnceAsBasicAndNeverToTheLog)
{
    Server site(site_script);
    std::string target = url(site, "/auth", "fetcher:f3tch-pw@");
    HTTPRESPONSE *response = http_fetch(target.c_str(), nullptr);
    ASSERT_NE(response, nullptr);
    httpresponse_free(response);
    std::string body;
    /* A failing fetch logs its URL: masked. */
    EXPECT_EQ(fetch_config(url(site, "/missing", "fetcher:f3tch-pw@"), &body), -1);
    site.stop();

    std::vector<std::string> heads = site.records();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /auth HTTP/1.1");
    EXPECT_EQ(header_of(heads[0], "Authorization"), FETCH_BASIC);
    EXPECT_EQ(heads[0].find("Authorization", heads[0].find("Authorization") + 1),
              std::string::npos);
    std::string log = log_text();
    EXPECT_NE(log.find("fetcher:*@127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find(FETCH_PASSWORD), std::string::npos);
    EXPECT_EQ(log.find("ZmV0Y2hlcjpmM3RjaC1wdw"), std::string::npos);
}

TEST_F(FetchTest, HeaderLinesReplaceTheDefaultUserAgent)
{
    Server site(site_script);
    HTTPRESPONSE *response = http_fetch(url(site, "/ok").c_str(), nullptr);
    httpresponse_free(response);
    std::list<HTTP_HEADER> lines = {HTTP_HEADER{1, "X-Probe", "1"},
                                    HTTP_HEADER{1, "User-Agent", "scanner/2"}};
    response = http_fetch(url(site, "/ok").c_str(), &lines);
    httpresponse_free(response);
    site.stop();
    std::vector<std::string> heads = site.records();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(header_of(heads[0], "User-Agent"), FETCH_USER_AGENT);
    EXPECT_EQ(header_of(heads[1], "X-Probe"), "1");
    EXPECT_EQ(header_of(heads[1], "User-Agent"), "scanner/2");
}

TEST_F(FetchTest, KeptAliveConnectionsServeTheNextFetch)
{
    Server site(site_script);
    for (int i = 0; i < 3; i++) {
        HTTPRESPONSE *response = http_fetch(url(site, "/ok").c_str(), nullptr);
        ASSERT_NE(response, nullptr);
        httpresponse_free(response);
    }
    /* A fetch with credentials does not take a socket pooled without them. */
    HTTPRESPONSE *response = http_fetch(url(site, "/auth", "fetcher:f3tch-pw@").c_str(), nullptr);
    ASSERT_NE(response, nullptr);
    httpresponse_free(response);
    site.stop();
    EXPECT_EQ(site.accepted(), 2);
    EXPECT_EQ(site.records().size(), 4u);
}

struct MaskCase {
    const char *text;
    const char *want;
};

const MaskCase mask_cases[] = {
    {"http://user:pass@host/x", "http://user:*@host/x"},
    {"http://user:p@ss@host:81/x?y", "http://user:*@host:81/x?y"}, /* last "@" ends it */
    {"http://host/x@y", "http://host/x@y"},                        /* "@" outside the authority */
    {"http://user@host/", "http://user@host/"},                    /* no password */
    {"/etc/pelmora.xml", "/etc/pelmora.xml"},
    {"", ""},
};

TEST(FetchMask, PasswordsInUrlsAreMasked)
{
    for (const MaskCase &c : mask_cases) {
        SCOPED_TRACE(c.text);
        char *masked = url_mask_password(c.text);
        EXPECT_STREQ(masked, c.want);
        xfree(&masked);
    }
    EXPECT_EQ(url_mask_password(nullptr), nullptr);
}

TEST_F(FetchTest, ConfigurationLoadsFromAUrl)
{
    ASSERT_EQ(test_util::section_file_parse(DEMO_SECTION_FILE), "");
    test_util::TestSection demo("demo");
    fetch_init();
    EXPECT_EQ(config_fetch_hook, fetch_config);
    Server site(site_script);

    /* A failed fetch changes nothing. */
    EXPECT_EQ(config_load(true, url(site, "/missing")), 0);
    EXPECT_EQ(demo.fields[0].text, "default");
    EXPECT_EQ(demo.n_updates, 0);

    EXPECT_EQ(config_load(true, url(site, "/config.xml")), 1);
    EXPECT_EQ(demo.fields[0].text, "from-url");
    EXPECT_EQ(demo.n_updates, 1);
    pthread_mutex_lock(&config_document_lock);
    ASSERT_NE(config_document, nullptr);
    EXPECT_NE(config_document->FirstChildElement("pelmora"), nullptr);
    pthread_mutex_unlock(&config_document_lock);

    config_fetch_hook = nullptr;
    sectionfile_free();
}

} // namespace
