/*
 * interface_test.cpp - the web interface's parts that need no listener:
 * form parameters, the Referer check, the login table (expiry, credentials,
 * size), anti-forgery tokens, the masking and escaping of the status pages,
 * the log buffer page and the connections page, and the diagnostic pages
 * about one request.
 */
#include "interface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "connection.h"
#include "diagnostic_pages.h"
#include "exchange_pages.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "interface_session.h"
#include "interface_status.h"
#include "log.h"
#include "mem.h"
#include "protocol.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"
#include "threads.h"

namespace
{

test_util::TempDir test_dir;
test_util::LogSettings log_settings;

class InterfaceEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(test_dir.make());
        // The log goes to pelmora.log inside the temporary directory; TearDown's restore puts the
        // earlier log settings back once every test has run.
        log_settings.save(test_dir.file("pelmora.log"), 100);
        // The widest level value is set so that debug lines are written too: the CGI argument line
        // and the Referer failures that the tests search for.
        settings.logs.level = 0x7FFFFFFF;
        // Threads are set up before any test reads or fills the shared thread slots and takes
        // threadlistlock.
        threads_init();
        // The Referer cases that pass on "proxy.example" rely on this host name; TearDown empties
        // it again.
        s_strncpy(settings.names.hostname, "proxy.example", sizeof(settings.names.hostname));
    }
    void TearDown() override
    {
        settings.names.hostname[0] = '\0';
        log_settings.restore();
        test_dir.remove();
    }
};

::testing::Environment *const interface_environment =
    ::testing::AddGlobalTestEnvironment(new InterfaceEnvironment);

/* A connection from 10.0.0.1 carrying the request <text>. */
CONNECTION_T *
make_conn(const std::string &text)
{
    CONNECTION_T *conn = connection_new();
    conn->ip = "10.0.0.1";
    conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
    EXPECT_NE(conn->request, nullptr) << text;
    return conn;
}

// Frees both parsed headers and nulls the pointers before connection_free, so that call is not
// left holding headers that are already freed.
void
free_conn(CONNECTION_T *conn)
{
    http_header_free(conn->request);
    http_header_free(conn->response);
    conn->request = conn->response = nullptr;
    connection_free(conn);
}

// An empty page gives an empty string without reading data, which may never have been written.
std::string
text_of(const Filebuf &page)
{
    return page.size > 0 ? std::string(page.data, page.size) : "";
}

/*---------------------------------------------------------------- CGIMap ---*/
struct CgiCase {
    // The query string as it arrives after "?", without the "?".
    const char *args;
    // The whole map expected, so any extra or missing pair fails the case.
    std::map<std::string, std::string> want;
};

// The table also covers these cases: empty pieces between "&" signs are skipped, and an empty
// value or an empty name is still stored.
const CgiCase cgi_cases[] = {
    {"a=b=c", {{"a=b", "c"}}},                        /* the name ends at the last "=" */
    {"a=1&a=2", {{"a", "2"}}},                        /* a later pair replaces an earlier one */
    {"lone&b=2", {{"b", "2"}}},                       /* a pair without "=" is not stored */
    {"x=%41%2b+b&%3d=v", {{"x", "A+ b"}, {"=", "v"}}}, /* both sides decoded */
    {"a%3Db=c", {{"a=b", "c"}}},                      /* a decoded "=" is part of the name */
    {"", {}},
    {"&&a=1&", {{"a", "1"}}},
    {"a=&=v", {{"a", ""}, {"", "v"}}},
    {"p=%zz%4", {{"p", "%zz%4"}}}, /* broken escapes stay as written */
    {"a=1;b&c=2;d", {{"a", "1;b"}, {"c", "2;d"}}}, /* only "&" separates pairs */
};

TEST(InterfaceCgi, ParsesPairsAsDocumented)
{
    // Each case gets a fresh CGIMap, so no pair carries over from an earlier case.
    for (const CgiCase &c : cgi_cases) {
        SCOPED_TRACE(c.args);
        CGIMap form(c.args);
        EXPECT_EQ(form.values, c.want);
    }
}

TEST(InterfaceCgi, AbsentNamesReadAsEmpty)
{
    CGIMap form("a=1");
    EXPECT_TRUE(form.has("a"));
    EXPECT_FALSE(form.has("b"));
    EXPECT_EQ(form["b"], "");
    // Unlike std::map's operator[], a lookup of an absent name returns "" and leaves the map at
    // one entry.
    EXPECT_EQ(form.values.size(), 1u); /* looking up does not add */
    // A null argument string is accepted and gives an empty map.
    CGIMap none(nullptr);
    EXPECT_TRUE(none.values.empty());
}

/* The arguments go to the debug log, but no password or token does. */
TEST(InterfaceCgi, LogLineMasksSecrets)
{
    // The log is pointed at cgi.log only while the CGIMap is built, so the file holds that
    // constructor's lines and nothing from other tests.
    const std::string log_path = test_dir.file("cgi.log");
    test_util::log_to(log_path);
    CGIMap form("username=ann&password=Sec%72et1&token=abcdef123&size=5");
    test_util::log_to(test_dir.file("pelmora.log"));
    std::string logged = test_util::read_file(log_path);
    EXPECT_NE(logged.find("cgi arguments: username=ann&password=*&token=*&size=5"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("Sec"), std::string::npos);
    EXPECT_EQ(logged.find("abcdef123"), std::string::npos);
    EXPECT_EQ(form["password"], "Secret1");
}

TEST(InterfaceCgi, XatoiTellsEmptyFromZero)
{
    // Both null and "" give -1, so a caller can tell an absent number from a literal "0".
    EXPECT_EQ(xatoi(""), -1);
    EXPECT_EQ(xatoi(nullptr), -1);
    EXPECT_EQ(xatoi("0"), 0);
    EXPECT_EQ(xatoi("25"), 25);
}

/*--------------------------------------------------------------- Referer ---*/
struct RefererCase {
    // The raw value placed after "Referer: ".
    const char *referer; /* NULL: no Referer line */
    // 1 for a pass and 0 for a refusal, as interface_check_referer returns them.
    int want;
    const char *logged; /* what a failure logs; NULL for a pass */
};

// The refusals cover a missing path, a longer host that only begins with the interface's name,
// https, user info before the host, and the interface URL placed in the query. The passes cover a
// case-insensitive scheme and host, a port, and the proxy's own host name with any path.
const RefererCase referer_cases[] = {
    {nullptr, 0, "[IP: 10.0.0.1] web interface request without referer"},
    {"http://pelmora.proxy/config", 1, nullptr},
    {"HTTP://PELMORA.PROXY:8080/x", 1, nullptr},
    {"http://pelmora.proxy", 0, "invalid referer (http://pelmora.proxy)"},
    {"http://pelmora.proxy.evil.test/", 0, "invalid referer (http://pelmora.proxy.evil.test/)"},
    {"https://pelmora.proxy/", 0, "invalid referer (https://pelmora.proxy/)"},
    {"http://user@pelmora.proxy/", 0, "invalid referer (http://user@pelmora.proxy/)"},
    {"http://evil.test/?http://pelmora.proxy/", 0, "invalid referer (http://evil.test/"},
    {"http://proxy.example:8080/pelmora.proxy/config", 1, nullptr}, /* the proxy's host name */
    {"http://Proxy.Example/", 1, nullptr},
    {"http://proxy.examplex/", 0, "invalid referer (http://proxy.examplex/)"},
};

TEST(InterfaceReferer, PassesOnlyForTheInterfaceOrTheProxyHost)
{
    for (const RefererCase &c : referer_cases) {
        SCOPED_TRACE(c.referer != nullptr ? c.referer : "(none)");
        // Each case asks for the interface's /log page; only the Referer line varies.
        std::string text = "GET http://pelmora.proxy/log HTTP/1.1\r\nHost: pelmora.proxy\r\n";
        if (c.referer != nullptr)
            text += std::string("Referer: ") + c.referer + "\r\n";
        CONNECTION_T *conn = make_conn(text + "\r\n");
        // The count is taken first because log_buffer is shared with the whole run and may already
        // hold the same message; the check then demands exactly one new line.
        const int before =
            c.logged != nullptr ? test_util::log_buffer_count(log_buffer, c.logged) : 0;
        EXPECT_EQ(interface_check_referer(conn), c.want);
        if (c.logged != nullptr) {
            EXPECT_EQ(test_util::log_buffer_count(log_buffer, c.logged), before + 1);
        }
        free_conn(conn);
    }
}

/*---------------------------------------------------------------- logins ---*/
const time_t T0 = 1700000000;

// All times are passed in, starting from T0, so expiry is traced without a clock.
TEST(InterfaceSessions, LoginSlidesForwardWithUseAndEndsAfterAnIdleHour)
{
    InterfaceSessions sessions;
    std::string token = sessions.Open("admin", "pw", T0);
    // A login token is INTERFACE_TAGGED_HEX characters long and is a tagged value of the "login"
    // kind.
    ASSERT_EQ(token.size(), INTERFACE_TAGGED_HEX);
    EXPECT_TRUE(interface_tagged_valid("login", token));
    /* Each use moves the end to an hour after it. */
    EXPECT_TRUE(sessions.Renew(token, "admin", "pw", T0 + 3000));
    EXPECT_TRUE(sessions.Renew(token, "admin", "pw", T0 + 6000));
    // The last use before this one was at T0+6000, so the end is T0+6000+INTERFACE_LOGIN_SECS; one
    // second short of it still renews.
    EXPECT_TRUE(sessions.Renew(token, "admin", "pw", T0 + 6000 + INTERFACE_LOGIN_SECS - 1));
    const time_t last = T0 + 6000 + INTERFACE_LOGIN_SECS - 1;
    // Exactly one hour after the last use counts as expired: the end itself is not inside the
    // login.
    EXPECT_FALSE(sessions.Renew(token, "admin", "pw", last + INTERFACE_LOGIN_SECS));
    /* An expired login is gone for good. */
    EXPECT_FALSE(sessions.Known(token));
    // Even a time back inside the old window fails, because the failed renewal removed the entry.
    EXPECT_FALSE(sessions.Renew(token, "admin", "pw", last + 1));
}

struct CredentialCase {
    const char *what;
    const char *user;
    const char *password;
};

// In the third case, "admi" plus "npw" joins to the same text as "admin" plus "pw", so user and
// password must be compared as two values, not as one string.
const CredentialCase changed_credentials[] = {
    {"other password", "admin", "pw2"},
    {"other user", "root", "pw"},
    {"user and password run together differently", "admi", "npw"},
    {"empty password", "admin", ""},
};

TEST(InterfaceSessions, ChangedCredentialsEndTheLogin)
{
    for (const CredentialCase &c : changed_credentials) {
        SCOPED_TRACE(c.what);
        InterfaceSessions sessions;
        std::string token = sessions.Open("admin", "pw", T0);
        // A renewal with different credentials fails and, as Size shows below, removes the login.
        EXPECT_FALSE(sessions.Renew(token, c.user, c.password, T0 + 1));
        /* Changing them back does not bring the login back. */
        EXPECT_FALSE(sessions.Renew(token, "admin", "pw", T0 + 2));
        EXPECT_EQ(sessions.Size(), 0u);
    }
}

TEST(InterfaceSessions, UnknownAndMalformedTokensAreRefused)
{
    InterfaceSessions sessions;
    std::string token = sessions.Open("admin", "pw", T0);
    // This token has the right form but was never opened. The other bad tokens are empty, one
    // character short, one character long, and 48 characters that are not hex.
    const std::string other = interface_tagged_new("login"); /* well formed, never opened */
    for (const std::string &bad :
         {other, std::string(""), token.substr(1), token + "0", std::string(48, 'g')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sessions.Renew(bad, "admin", "pw", T0 + 1));
    }
    // The genuine token still renews after all the refusals, so a refused token leaves other
    // logins alone.
    EXPECT_TRUE(sessions.Renew(token, "admin", "pw", T0 + 1));
}

TEST(InterfaceSessions, TableStaysWithinItsSize)
{
    // The table is capped at 3. The five logins open one second apart, at T0 through T0+4, so
    // those from T0 and T0+1 end first and are the ones pushed out.
    InterfaceSessions sessions(3);
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; i++)
        tokens.push_back(sessions.Open("admin", "pw", T0 + i));
    /* The two closest to expiry made room. */
    EXPECT_EQ(sessions.Size(), 3u);
    EXPECT_FALSE(sessions.Known(tokens[0]));
    EXPECT_FALSE(sessions.Known(tokens[1]));
    // Renewing at T0+10 moves all three remaining ends to T0+10+INTERFACE_LOGIN_SECS.
    for (int i = 2; i < 5; i++)
        EXPECT_TRUE(sessions.Renew(tokens[i], "admin", "pw", T0 + 10));
    /* Expired logins are swept before anyone is pushed out. */
    std::string late = sessions.Open("admin", "pw", T0 + 10 + INTERFACE_LOGIN_SECS);
    EXPECT_EQ(sessions.Size(), 1u);
    EXPECT_TRUE(sessions.Known(late));
}

TEST(InterfaceSessions, SweepRemovesExactlyTheExpired)
{
    InterfaceSessions sessions;
    std::string early = sessions.Open("a", "1", T0);
    std::string later = sessions.Open("a", "1", T0 + 100);
    // Sweep returns how many it removed. The early login ends at T0+INTERFACE_LOGIN_SECS and goes
    // at that second; the later one lasts until T0+100+INTERFACE_LOGIN_SECS.
    EXPECT_EQ(sessions.Sweep(T0 + INTERFACE_LOGIN_SECS - 1), 0);
    EXPECT_EQ(sessions.Sweep(T0 + INTERFACE_LOGIN_SECS), 1);
    EXPECT_FALSE(sessions.Known(early));
    EXPECT_TRUE(sessions.Known(later));
}

TEST(InterfaceSessions, TokensAreDistinct)
{
    // The capacity of 200 keeps all 100 logins, so any repeated token would shrink the map below
    // 100.
    InterfaceSessions sessions(200);
    std::map<std::string, int> seen;
    for (int i = 0; i < 100; i++)
        seen[sessions.Open("admin", "pw", T0)]++;
    EXPECT_EQ(seen.size(), 100u);
}

TEST(InterfaceSessions, TaggedValuesAreOfOneKindOnly)
{
    std::string login = interface_tagged_new("login");
    std::string browser = interface_tagged_new("session");
    EXPECT_TRUE(interface_tagged_valid("login", login));
    EXPECT_TRUE(interface_tagged_valid("session", browser));
    // The kind is bound into the value: each value is valid only for the kind it was made for.
    EXPECT_FALSE(interface_tagged_valid("session", login));
    EXPECT_FALSE(interface_tagged_valid("login", browser));
    std::string changed = browser;
    // Changing one character of the value breaks it.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(interface_tagged_valid("session", changed));
    EXPECT_FALSE(interface_tagged_valid("session", ""));
}

/*---------------------------------------------------------- anti-forgery ---*/
/* A request of the browser session <browser> (no cookie when empty) with
 * the login cookie <login> (none when empty). */
CONNECTION_T *
session_conn(const std::string &browser, const std::string &login)
{
    // The session cookie comes first, and the login cookie is joined after it with "; " when both
    // are present.
    std::string cookies;
    if (!browser.empty())
        cookies += "session=" + browser;
    if (!login.empty())
        cookies += (cookies.empty() ? "" : "; ") + std::string("login=") + login;
    std::string text = "POST http://pelmora.proxy/log HTTP/1.1\r\nHost: pelmora.proxy\r\n";
    if (!cookies.empty())
        text += "Cookie: other=1; " + cookies + "\r\n";
    return make_conn(text + "\r\n");
}

bool
token_passes(CONNECTION_T *conn, const std::string &token)
{
    // The form holds the token parameter and nothing else.
    CGIMap form;
    form.set(INTERFACE_TOKEN_PARAM, token);
    return interface_form_token_valid(conn, form);
}

TEST(InterfaceToken, BelongsToTheBrowserSession)
{
    const std::string browser = interface_tagged_new("session");
    const std::string other = interface_tagged_new("session");
    CONNECTION_T *conn = session_conn(browser, "");
    CONNECTION_T *stranger = session_conn(other, "");
    const std::string token = interface_form_token(conn);
    // A form token is 32 lowercase hex digits, and another browser session gets a different one.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_NE(token, interface_form_token(stranger));

    struct {
        const char *what;
        std::string sent;
        bool want;
    } cases[] = {
        {"its own token", token, true},
        {"another session's token", interface_form_token(stranger), false},
        {"no token", "", false},
        {"a token one digit off", token.substr(0, 31) + (token[31] == '0' ? "1" : "0"), false},
        {"the token and more", token + "0", false},
        {"the session value itself", browser, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(token_passes(conn, c.sent), c.want);
    }
    free_conn(conn);
    free_conn(stranger);
}

TEST(InterfaceToken, WithoutAGenuineSessionNothingPasses)
{
    std::string forged = interface_tagged_new("session");
    // Changing one character at index 5 forges a session value that no longer validates.
    forged[5] = forged[5] == 'a' ? 'b' : 'a';
    // No cookie, a forged value, and a value of the "login" kind all count as no session. The
    // token is then empty, and even an empty token does not pass.
    for (const std::string &browser : {std::string(""), forged, interface_tagged_new("login")}) {
        SCOPED_TRACE(browser);
        CONNECTION_T *conn = session_conn(browser, "");
        EXPECT_EQ(interface_form_token(conn), "");
        EXPECT_FALSE(token_passes(conn, ""));
        free_conn(conn);
    }
}

/* With interface credentials a token binds to the login, so one taken from
 * the page before logging in is no good after; without credentials a login
 * cookie counts for nothing. */
TEST(InterfaceToken, FollowsTheLoginWhenThereIsOne)
{
    const std::string browser = interface_tagged_new("session");
    // The login is opened at the current time in the shared table that interface_sessions()
    // returns.
    const std::string login = interface_sessions().Open("admin", "pw", time(nullptr));
    CONNECTION_T *before = session_conn(browser, "");
    const std::string before_token = interface_form_token(before);

    CONNECTION_T *logged_in = session_conn(browser, login);
    // With interface credentials on the connection, the login cookie takes part in the token, so
    // the token differs from the one issued before logging in.
    logged_in->interface_username = "admin";
    logged_in->interface_password = "pw";
    const std::string login_token = interface_form_token(logged_in);
    EXPECT_NE(login_token, "");
    EXPECT_NE(login_token, before_token);
    EXPECT_TRUE(token_passes(logged_in, login_token));
    EXPECT_FALSE(token_passes(logged_in, before_token));

    // This connection carries the same cookies but no credentials, so the login cookie is ignored
    // and the token equals the one from before the login.
    CONNECTION_T *open = session_conn(browser, login);
    EXPECT_EQ(interface_form_token(open), before_token);

    free_conn(before);
    free_conn(logged_in);
    free_conn(open);
}

/* A cookie the response is issuing counts at once: the page that sets it
 * carries forms bound to it. */
TEST(InterfaceToken, CookieIssuedByTheResponseCounts)
{
    const std::string old_browser = interface_tagged_new("session");
    const std::string new_browser = interface_tagged_new("session");
    CONNECTION_T *issued = session_conn(old_browser, "");
    // The response sets a new session cookie, and the token is computed from it rather than from
    // the old cookie in the request.
    issued->response = header_new();
    issued->response->headers.push_back(
        HTTP_HEADER{1, "Set-Cookie", "session=" + new_browser + "; path=/; HttpOnly"});
    CONNECTION_T *later = session_conn(new_browser, "");
    EXPECT_EQ(interface_form_token(issued), interface_form_token(later));
    free_conn(issued);
    free_conn(later);
}

/*--------------------------------------------------------- status pages ---*/
TEST(InterfaceStatus, HeadersPageMasksSecretsAndEscapesValues)
{
    // The page must hide both Authorization values and the values of the login and session
    // cookies, and must escape the X-Probe value.
    const std::string login = interface_tagged_new("login");
    CONNECTION_T *conn = make_conn("GET http://pelmora.proxy/headers HTTP/1.1\r\n"
                                   "Host: pelmora.proxy\r\n"
                                   "Authorization: Basic YWUkaM59x0YpbvG0\r\n"
                                   "Proxy-Authorization: Basic cHJveHk6cHc=\r\n"
                                   "Cookie: theme=dark; login=" +
                                   login +
                                   "; session=abc\r\n"
                                   "X-Probe: <script>alert(\"x\")</script>&'\r\n\r\n");
    Filebuf page;
    CGIMap form;
    interface_page_headers(&page, form, conn);
    const std::string html = text_of(page);
    for (const std::string &secret : {std::string("YWUkaM59x0YpbvG0"),
                                      std::string("cHJveHk6cHc="), login, std::string("abc")})
        EXPECT_EQ(html.find(secret), std::string::npos) << secret;
    EXPECT_NE(html.find("theme=dark; login=*; session=*"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"),
              std::string::npos);
    /* Received: every line; sent on: what the writer puts towards a server,
     * where the interface's cookies do not go at all. */
    const size_t filtered = html.find(">Filtered<");
    ASSERT_NE(filtered, std::string::npos);
    const std::string received = html.substr(0, filtered), sent = html.substr(filtered);
    EXPECT_NE(received.find("<td>Host</td><td>pelmora.proxy</td>"), std::string::npos);
    EXPECT_NE(sent.find("<td>Host</td><td>pelmora.proxy</td>"), std::string::npos);
    EXPECT_NE(sent.find("<td>Connection</td><td>close</td>"), std::string::npos);
    // On the side sent on, the login cookie is dropped entirely, while the session value stays
    // masked.
    EXPECT_NE(sent.find("<td>Cookie</td><td>theme=dark; session=*</td>"), std::string::npos);
    EXPECT_NE(sent.find("<td>Authorization</td><td>*</td>"), std::string::npos);
    free_conn(conn);
}

/* The log page: "clear" and "size" act only with the session's token, clear
 * comes before the resize, and the pattern picks lines ignoring case (all
 * lines when it does not compile). Lines are escaped. */
class LogPage : public ::testing::Test
{
  protected:
    // The global log_buffer is swapped for one that holds 10 lines and carries three known lines;
    // TearDown frees it and puts the saved buffer back.
    void SetUp() override
    {
        saved_ = log_buffer;
        log_buffer = logbuffer_new(10);
        for (const char *line : {"first <b>line</b>", "Second line", "third LINE"})
            logbuffer_add(log_buffer, line);
        browser_ = interface_tagged_new("session");
        conn_ = session_conn(browser_, "");
    }
    void TearDown() override
    {
        free_conn(conn_);
        logbuffer_free(log_buffer);
        log_buffer = saved_;
    }
    // With with_token, the form also carries the anti-forgery token of conn_'s browser session,
    // which is what lets clear and size act.
    std::string run(const std::string &args, bool with_token)
    {
        CGIMap form(args.c_str());
        if (with_token)
            form.set(INTERFACE_TOKEN_PARAM, interface_form_token(conn_));
        Filebuf page;
        interface_page_log(&page, form, conn_);
        return text_of(page);
    }
    int rows(const std::string &html)
    {
        int n = 0;
        for (size_t at = html.find("<tr class=\"list"); at != std::string::npos;
             at = html.find("<tr class=\"list", at + 1))
            n++;
        // Every row whose class begins with "list" is counted, and the two that are not log lines
        // are subtracted.
        return n - 2; /* the heading and the head row */
    }

    LOGBUFFER *saved_ = nullptr;
    std::string browser_;
    CONNECTION_T *conn_ = nullptr;
};

TEST_F(LogPage, PatternPicksLinesIgnoringCase)
{
    struct {
        const char *pattern;
        int shown;
    } cases[] = {{"", 3}, {"line", 3}, {"SECOND", 1}, {"^third", 1}, {"nomatch", 0}, {"(", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string html = run(std::string("pattern=") + c.pattern, false);
        EXPECT_EQ(rows(html), c.shown);
    }
    std::string html = run("", false);
    EXPECT_NE(html.find("first &lt;b&gt;line&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>line</b>"), std::string::npos);
}

TEST_F(LogPage, ClearAndSizeNeedTheToken)
{
    std::string html = run("clear=on&size=2", false);
    // Without the token, neither the capacity nor the lines change. GE is used because the page
    // may log lines of its own.
    EXPECT_EQ(log_buffer->capacity, 10);
    EXPECT_GE(log_buffer->entries, 3);
    EXPECT_NE(html.find("was left as it was"), std::string::npos);

    /* With the token: cleared first, then resized, so nothing old is kept. */
    html = run("clear=on&size=2", true);
    // Clearing before resizing leaves nothing old; a resize alone would have kept the newest
    // lines.
    EXPECT_EQ(log_buffer->capacity, 2);
    EXPECT_LE(log_buffer->entries, 1); /* at most the line this page logged itself */
    EXPECT_EQ(html.find("Second line"), std::string::npos);
    // The size field of the form shows the new capacity.
    EXPECT_NE(html.find("name=\"size\" size=\"10\" value=\"2\""), std::string::npos);
}

TEST_F(LogPage, SizeAloneKeepsTheNewestLines)
{
    // Only the resize acts here; the two newest lines survive, and log_buffer_lines lists the
    // newest first.
    run("size=2", true);
    EXPECT_EQ(log_buffer->capacity, 2);
    std::vector<std::string> lines = test_util::log_buffer_lines(log_buffer);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("third LINE"), std::string::npos);
    EXPECT_NE(lines[1].find("Second line"), std::string::npos);
}

TEST(InterfaceStatus, ConnectionsPageWithNoBusyThreadShowsZero)
{
    CONNECTION_T *conn = make_conn("GET http://pelmora.proxy/connections HTTP/1.1\r\n\r\n");
    Filebuf page;
    CGIMap form;
    interface_page_connections(&page, form, conn);
    const std::string html = text_of(page);
    EXPECT_NE(html.find(">Transferring<"), std::string::npos);
    EXPECT_NE(html.find("Total Active Connections: 0"), std::string::npos);
    // No "listeven" row means no connection row at all.
    EXPECT_EQ(html.find("listeven"), std::string::npos);
    free_conn(conn);
}

TEST(InterfaceStatus, ConnectionsPageListsBusyThreadsEscaped)
{
    // Slot 1 is filled under threadlistlock, the same lock the connections page reads the slots
    // under.
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t &slot = threads[1];
    slot.state = THREAD_CLIENT;
    slot.client_id = 77;
    slot.requests = 3;
    slot.ip = xstrdup("10.9.8.7");
    slot.method = xstrdup("GET");
    slot.url = xstrdup("http://a.test/<x>");
    // The request started 5 seconds ago; the regex below accepts 5 to 9 seconds to allow for a
    // slow run.
    slot.started = time(nullptr) - 5;
    pthread_mutex_unlock(&threadlistlock);

    CONNECTION_T *conn = make_conn("GET http://pelmora.proxy/connections HTTP/1.1\r\n\r\n");
    Filebuf page;
    CGIMap form;
    interface_page_connections(&page, form, conn);
    const std::string html = text_of(page);
    EXPECT_TRUE(std::regex_search(html, std::regex("<tr class=\"listeven\"><td>77</td><td>10\\.9\\.8\\.7"
                                                   "</td><td>3</td><td>GET</td><td>http://a\\.test/"
                                                   "&lt;x&gt;</td><td>[5-9]</td></tr>")))
        << html;
    EXPECT_NE(html.find("Total Active Connections: 1"), std::string::npos);
    free_conn(conn);

    // The strings are freed and the slot is marked unused again, so later tests see no busy
    // thread.
    pthread_mutex_lock(&threadlistlock);
    xfree(&slot.ip);
    xfree(&slot.method);
    xfree(&slot.url);
    slot.state = THREAD_UNUSED;
    slot.client_id = 0;
    pthread_mutex_unlock(&threadlistlock);
}

/*------------------------------------------------------ diagnostic pages ---*/
/* Each diagnostic page is a whole document about the request, titled with
 * its host and file, with every value from the request or the response
 * escaped and credentials masked. */
struct DiagnosticCase {
    // Names the case in the trace.
    const char *what;
    // Adds to the request connection whatever the page needs.
    void (*setup)(CONNECTION_T *conn);
    // Writes the page for the connection.
    void (*build)(CONNECTION_T *conn, Filebuf *page);
    bool has_stylesheet;
    // Each part is searched for from the end of the previous match, so the order is checked too.
    std::vector<std::string> shown;  /* in this order */
    std::vector<std::string> hidden; /* nowhere on the page */
};

// This is a global because setup and build are plain function pointers: lambdas with no captures
// convert to them, but then cannot capture a local buffer.
Filebuf diagnostic_body;

const DiagnosticCase diagnostic_cases[] = {
    {"headers",
     [](CONNECTION_T *conn) {
         const char raw[] = "HTTP/1.1 200 OK\r\nX-Server: <b>bold</b>\r\n\r\n";
         // The length passes sizeof minus one, so the trailing zero byte is not parsed.
         conn->response = http_header_parse_response(raw, sizeof(raw) - 1, nullptr);
     },
     show_headers, true,
     {"<title>HTTP headers to/from a.test/x?q=&lt;1&gt;</title>", "Client header",
      "GET http://a.test/x?q=&lt;1&gt; HTTP/1.1", "Authorization: Basic ***", "Cookie: k=v; login=*",
      "X-Client: &quot;quoted&quot; &amp; &lt;tag&gt;", "Server header",
      "X-Server: &lt;b&gt;bold&lt;/b&gt;"},
     {"c2VjcmV0", "SECRETLOGIN", "<tag>", "<b>bold"}},
    {"variables",
     [](CONNECTION_T *conn) {
         conn->variables["ZED"] = "<i>last</i>";
         conn->variables["ALPHA"] = "first";
     },
     show_variables, true,
     {"<title>Variables for a.test/x?q=&lt;1&gt;</title>", "<td>Name</td><td>Value</td>",
      "<td>ALPHA</td><td>first</td>", "<td>ZED</td><td>&lt;i&gt;last&lt;/i&gt;</td>"},
     {"<i>last"}},
    {"raw contents",
     [](CONNECTION_T *) {
         // The buffer is emptied first, so a second run does not append to the first run's text.
         diagnostic_body.Resize(0);
         diagnostic_body.Addf("<script>alert(1)</script>\nline two");
     },
     [](CONNECTION_T *conn, Filebuf *page) { show_filebuf(conn, &diagnostic_body, page); },
     false,
     {"<title>Raw contents of a.test/x?q=&lt;1&gt;</title>",
      "<pre>&lt;script&gt;alert(1)&lt;/script&gt;\nline two</pre>"},
     {"<script>alert", "<style"}},
    {"limits",
     [](CONNECTION_T *conn) {
         conn->download_allowance = 2048;
         // An allowance of -1 is shown as "unlimited", and 2048 is shown as "2.0 KB".
         conn->upload_allowance = -1;
     },
     limits_show, true,
     {"<title>Transfer limits for a.test/x?q=&lt;1&gt;</title>",
      "<td>Download limit</td><td>2.0 KB</td>", "<td>Upload limit</td><td>unlimited</td>"},
     {}},
    {"proxy test without an upstream proxy", [](CONNECTION_T *) {}, show_proxytest, true,
     {"<title>Proxy test for a.test/x?q=&lt;1&gt;</title>", "Not forwarding through HTTP proxy"},
     {}},
};

TEST(InterfaceDiagnostic, PagesShowTheRequestEscapedAndMasked)
{
    for (const DiagnosticCase &c : diagnostic_cases) {
        SCOPED_TRACE(c.what);
        CONNECTION_T *conn = make_conn("GET http://a.test/x?q=<1> HTTP/1.1\r\nHost: a.test\r\n"
                                       "Authorization: Basic c2VjcmV0\r\n"
                                       "Cookie: k=v; login=SECRETLOGIN\r\n"
                                       "X-Client: \"quoted\" & <tag>\r\n\r\n");
        c.setup(conn);
        Filebuf page;
        c.build(conn, &page);
        const std::string html = text_of(page);
        // rfind with position 0 matches only at the start, so the page must begin with the
        // doctype.
        EXPECT_EQ(html.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", 0),
                  0u);
        // Only the raw contents page goes without a stylesheet.
        EXPECT_EQ(html.find("<style") != std::string::npos, c.has_stylesheet);
        size_t at = 0;
        for (const std::string &part : c.shown) {
            size_t found = html.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << "\n" << html.substr(0, 3000);
            if (found != std::string::npos)
                at = found + part.size();
        }
        for (const std::string &part : c.hidden)
            EXPECT_EQ(html.find(part), std::string::npos) << part;
        free_conn(conn);
    }
}

/* Through an upstream HTTP proxy the test sends a request back to the proxy
 * itself; the page shows what arrived, or that nothing did. */
TEST(InterfaceDiagnostic, ProxyTestShowsWhatCameBack)
{
    for (bool is_forwarding : {true, false}) {
        SCOPED_TRACE(is_forwarding ? "forwarding proxy" : "silent proxy");
        // The forwarding upstream connects back to the port named in the request it received and
        // writes that request's head there. The silent one reads and drops it.
        test_peer::Server upstream([is_forwarding](test_peer::Server &, int fd, int) {
            std::string head = test_peer::read_head(fd);
            const std::string prefix = "http://127.0.0.1:";
            size_t at = head.find(prefix);
            if (!is_forwarding || at == std::string::npos)
                return;
            // atoi stops at the first character that is not a digit, so it reads just the port
            // after the prefix.
            int out = test_peer::connect_local(atoi(head.c_str() + at + prefix.size()));
            if (out >= 0) {
                test_peer::write_all(out, head);
                close(out);
            }
        });
        CONNECTION_T *conn = make_conn("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n"
                                       "User-Agent: <probe>\r\n\r\n");
        // These two timeouts bound how long the proxy test waits in the silent case.
        conn->connect_timeout = 1;
        conn->timeout = 5;
        conn->proxy_type = CONN_PROXY_HTTP;
        conn->proxy_host = "127.0.0.1";
        conn->proxy_port = upstream.port();
        // The connection to the upstream proxy must be set up before the page can send its test
        // request through it.
        ASSERT_GE(protocol_start(conn), 0);
        Filebuf page;
        show_proxytest(conn, &page);
        const std::string html = text_of(page);
        const std::string peer = "127.0.0.1:" + std::to_string(upstream.port());
        EXPECT_NE(html.find("<title>Proxy test for a.test/x</title>"), std::string::npos);
        if (is_forwarding) {
            EXPECT_NE(html.find("Headers received from " + peer), std::string::npos) << html;
            EXPECT_NE(html.find("User-Agent: &lt;probe&gt;"), std::string::npos) << html;
        } else {
            EXPECT_NE(html.find(peer + " failed to connect back"), std::string::npos) << html;
        }
        // The peer is stopped before the server object that protocol_start left on the connection
        // is deleted. The pointer is nulled so free_conn is not left holding a deleted server.
        upstream.stop();
        delete conn->server;
        conn->server = nullptr;
        free_conn(conn);
    }
}

} // namespace
