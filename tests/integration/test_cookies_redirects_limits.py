"""The cookie filter, the redirect rules and the limits in the running proxy,
between curl or a raw-socket client and a scripted origin: Set-Cookie lines
dropped or rebuilt on their way to the client and Cookie lines dropped on
their way to the origin, each drop in the system log; the "cookies" URL
command's page."""
from xml.sax.saxutils import escape as xml_escape

import pytest

from peers import HELLO_BODY, Answer, OriginServer, curl
from test_urlcommand import ask, command_proxy  # noqa: F401 (a fixture)

COOKIES_SENT = [
    "t=1; domain=.tracker.test; path=/",
    "keep=2; empty=; Path=/; Secure; HttpOnly; SameSite=Strict",
    "when=3; expires=Wed, 21 Oct 2037 07:28:00 GMT",
]


class CookieOrigin(OriginServer):
    """The scripted origin with one more route: "/cookies" sets COOKIES_SENT."""

    def _route(self, request):
        if request.target.split("?", 1)[0] == "/cookies":
            headers = [("Content-Type", "text/plain")]
            headers += [("Set-Cookie", value) for value in COOKIES_SENT]
            return Answer(headers=headers, body=HELLO_BODY)
        return super()._route(request)


@pytest.fixture
def cookie_origin():
    server = CookieOrigin()
    yield server
    server.stop()


def rule_xml(element, values):
    inner = "".join(f"      <{name}>{xml_escape(str(value))}</{name}>\n" for name, value in values)
    return f"    <{element}>\n{inner}    </{element}>\n"


# --------------------------------------------------------------------------
# Cookie filter

def cookie_rule(element, direction, domain="", path=""):
    values = [("enabled", "true"), ("comment", "test rule"), ("ldap_profiles", ""),
              ("profiles", ""), ("domain", domain), ("path", path), ("direction", direction),
              ("recurring", "true")]
    return rule_xml(element, values)


def cookie_section(allow_first, rules):
    return ("    <enabled>true</enabled>\n"
            f"    <allow_first>{'true' if allow_first else 'false'}</allow_first>\n"
            + "".join(rules))


def set_cookies(headers):
    return [value for name, value in headers if name.lower() == "set-cookie"]


def test_cookie_filter_drops_and_rebuilds_cookies(command_proxy, cookie_origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"cookies-filtering": cookie_section(False, [
        cookie_rule("deny", "incoming", domain=r"tracker\.test$"),
        cookie_rule("deny", "outgoing", path="^/private/"),
    ])})
    result = curl(str(tmp_path), cookie_origin.url("/cookies"), port)
    assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                proxy.log_text()[-4000:])
    # The tracker's cookie is gone; the others come rebuilt, the empty pair
    # dropped, the valueless attributes and SameSite kept, the expiry in the
    # hyphenated form.
    assert set_cookies(result.headers) == [
        "keep=2; path=/; Secure; HttpOnly; SameSite=Strict",
        "when=3; expires=Wed, 21-Oct-2037 07:28:00 GMT",
    ], result.headers
    assert "blocked: incoming from 127.0.0.1" in proxy.log_text()

    # A Cookie line for a path the outgoing rule names never reaches the
    # origin; elsewhere it does.
    for path, expected in (("/private/echo", None), ("/hello", "a=1; b=2")):
        cookie_origin.reset()
        result = curl(str(tmp_path), cookie_origin.url(path), port, args=["-H", "Cookie: a=1; b=2"])
        assert result.code == 0, result.stderr
        [request] = cookie_origin.requests()
        assert request.header("Cookie") == expected, path
    assert "blocked: outgoing to 127.0.0.1" in proxy.log_text()


def test_cookie_filter_allow_first_and_bypass(command_proxy, cookie_origin, tmp_path):
    # Allow first with an allow rule for incoming cookies only: every
    # outgoing cookie is dropped, incoming ones pass.
    port, logs, proxy = command_proxy(sections={"cookies-filtering": cookie_section(True, [
        cookie_rule("allow", "incoming"),
    ])})
    result = curl(str(tmp_path), cookie_origin.url("/cookies"), port,
                  args=["-H", "Cookie: a=1"])
    assert result.status == 200, result.stderr
    assert len(set_cookies(result.headers)) == 3, result.headers
    [request] = cookie_origin.requests()
    assert request.header("Cookie") is None

    # The bypass command's "c" letter lets the cookie through.
    cookie_origin.reset()
    url = f"http://xx--bypass[c].127.0.0.1:{cookie_origin.port}/hello"
    response = ask(port, url, f"127.0.0.1:{cookie_origin.port}", headers=["Cookie: a=1"])
    assert response.status == 200, proxy.log_text()[-4000:]
    [request] = cookie_origin.requests()
    assert request.header("Cookie") == "a=1"


def test_cookies_command_shows_both_directions(command_proxy, cookie_origin):
    port, logs, proxy = command_proxy()
    url = f"http://xx--cookies.127.0.0.1:{cookie_origin.port}/cookies"
    response = ask(port, url, f"127.0.0.1:{cookie_origin.port}", headers=["Cookie: sent=<b>x"])
    assert response.status == 200, proxy.log_text()[-4000:]
    page = response.body.decode()
    assert f"Cookies for 127.0.0.1/cookies" in page
    assert page.count("Sent cookie") == 1 and page.count("Received cookie") == 3
    assert "<td>sent</td><td>&lt;b&gt;x</td>" in page
    assert "<td>Expires</td><td>Wed, 21-Oct-2037 07:28:00 GMT</td>" in page
    assert "<td>Domain</td><td>.tracker.test</td>" in page
