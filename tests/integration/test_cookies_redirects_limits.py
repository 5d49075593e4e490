"""The cookie filter, the redirect rules and the limits in the running proxy,
between curl or a raw-socket client and a scripted origin: Set-Cookie lines
dropped or rebuilt on their way to the client and Cookie lines dropped on
their way to the origin, each drop in the system log; the "cookies" URL
command's page; redirect rules answering with a 302 (keeping the URL
commands), pointing a request at another path, rewriting an origin's
Location, and never letting a CR or LF of a decoded URL into a request
line; limits refusing requests past a request count or in a time window
(page and access-log record), quotas left as download and upload
allowances, and a rate that paces the answer."""
from xml.sax.saxutils import escape as xml_escape

import socket
import time

import pytest

from peers import HELLO_BODY, TEXT_BODY, Answer, OriginServer, curl, one_record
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


# --------------------------------------------------------------------------
# Redirects

def redirect_rule(pattern, replacement, direction="request", send_302=False, port=-1,
                  url_options=""):
    values = [("enabled", "true"), ("comment", "test rule"), ("ldap_profiles", ""),
              ("profiles", ""), ("pattern", pattern), ("replacement", replacement),
              ("port", port), ("send_302", "true" if send_302 else "false"),
              ("url_options", url_options), ("direction", direction)]
    return rule_xml("redirect", values)


def redirect_section(*rules):
    return "    <enabled>true</enabled>\n" + "".join(rules)


def test_redirect_rule_answers_with_302(command_proxy, origin, tmp_path):
    base = f"http://127.0.0.1:{origin.port}"
    port, logs, proxy = command_proxy(sections={"redirect": redirect_section(
        redirect_rule(r"^http://127\.0\.0\.1/go$", f"{base}/hello", send_302=True))})
    result = curl(str(tmp_path), f"{base}/go", port)
    assert result.status == 302, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("Location") == f"{base}/hello"
    assert result.header("Content-Length") == "0" and result.body == b""
    assert origin.requests() == []
    assert f"sent 302 redirect for request for http://127.0.0.1/go to {base}/hello" \
        in proxy.log_text()
    native, extended = one_record(logs, f"{base}/go", proxy)
    assert (native["status"], native["peer"], extended["filter"]) == ("302", "pelmora",
                                                                      "redirect")

    # The request's URL commands come back in the Location.
    response = ask(port, f"http://xx--fresh.127.0.0.1:{origin.port}/go",
                   f"127.0.0.1:{origin.port}")
    assert response.status == 302, proxy.log_text()[-4000:]
    assert response.header("Location") == f"http://xx--fresh.127.0.0.1:{origin.port}/hello"


def test_redirect_never_takes_an_unread_body_for_a_request(command_proxy, origin):
    # The body of a redirected request is not for the origin, and a kept-alive
    # connection must drop it before the next request: a body that holds a
    # request line is never taken for one.
    base = f"http://127.0.0.1:{origin.port}"
    port, _logs, proxy = command_proxy(sections={"redirect": redirect_section(
        redirect_rule(r"^http://127\.0\.0\.1/go$", f"{base}/hello", send_302=True))})
    smuggled = (f"GET {base}/smuggled HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                "\r\n").encode()
    head = (f"POST {base}/go HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
            f"Content-Length: {len(smuggled)}\r\n\r\n").encode()
    follow_up = (f"GET {base}/hello HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                 "Connection: close\r\n\r\n").encode()
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(head + smuggled)
        while b"\r\n\r\n" not in answer:
            chunk = client.recv(65536)
            assert chunk, answer
            answer += chunk
        try:
            client.sendall(follow_up)     # only if the proxy kept the connection
        except OSError:
            pass
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            pytest.fail(f"no answer and no close after the redirect: {answer!r}")
        except OSError:
            pass
    assert answer.startswith(b"HTTP/1.1 302"), (answer, proxy.log_text()[-4000:])
    assert "/smuggled" not in [r.target for r in origin.requests()], answer
    assert answer.count(b"HTTP/1.") in (1, 2), answer


def test_redirect_rules_rewrite_requests_and_locations(command_proxy, origin, tmp_path):
    base = f"http://127.0.0.1:{origin.port}"
    port, logs, proxy = command_proxy(sections={"redirect": redirect_section(
        redirect_rule("^http://127\\.0\\.0\\.1/old$", "/hello"),
        redirect_rule("^http://127\\.0\\.0\\.1/d/(.*)$", "/echo?$1", url_options="decode_path"),
        redirect_rule("^http://elsewhere\\.test/(.*)$", f"{base}/$1", direction="response"),
    )})
    # A path alone: same origin, another file.
    result = curl(str(tmp_path), f"{base}/old", port)
    assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                proxy.log_text()[-4000:])
    assert [r.target for r in origin.requests()] == ["/hello"]
    assert f"request for http://127.0.0.1/old to http://127.0.0.1/hello" in proxy.log_text()

    # A decoded path may hold CR and LF: none reaches the request line.
    origin.reset()
    result = curl(str(tmp_path), f"{base}/d/a%0d%0aX-Evil:%201", port)
    assert result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    [request] = origin.requests()
    assert request.target == "/echo?aX-Evil:1"
    assert request.header("X-Evil") is None

    # An origin's 302 to elsewhere.test comes back pointing at the origin.
    origin.reset()
    result = curl(str(tmp_path), f"{base}/x/redirect?to=http://elsewhere.test/text", port)
    assert result.status == 302, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("Location") == f"{base}/text"
    assert len(origin.requests()) == 1
    assert f"302 redirect for http://elsewhere.test/text to {base}/text" in proxy.log_text()


# --------------------------------------------------------------------------
# Limits

def limit_rule(block=False, template="", hours=None, download_limit=0, upload_limit=0,
               max_requests=0, rate=0, options=""):
    values = [("enabled", "true"), ("comment", "test rule"), ("ldap_profiles", ""),
              ("profiles", ""), ("block", "true" if block else "false"), ("template", template)]
    inner = "".join(f"      <{name}>{xml_escape(str(value))}</{name}>\n" for name, value in values)
    if hours is not None:
        inner += f'      <hours active="true">{hours[0]},{hours[1]}</hours>\n'
    values = [("download_limit", download_limit), ("upload_limit", upload_limit),
              ("max_requests", max_requests), ("rate", rate), ("recurring", "true"),
              ("limit_options", options)]
    inner += "".join(f"      <{name}>{xml_escape(str(value))}</{name}>\n" for name, value in values)
    return f"    <limit>\n{inner}    </limit>\n"


def limits_section(*rules):
    return "    <enabled>true</enabled>\n" + "".join(rules)


def test_request_count_refuses_past_the_last(command_proxy, origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"limits": limits_section(
        limit_rule(max_requests=2))})
    for _ in range(2):
        result = curl(str(tmp_path), origin.url("/hello"), port)
        assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                    proxy.log_text()[-4000:])
    url = origin.url("/hello?third")
    result = curl(str(tmp_path), url, port)
    assert result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "maxrequests"
    assert b"Request limit exceeded" in result.body
    assert len(origin.requests()) == 2
    native, extended = one_record(logs, url, proxy)
    assert (native["status"], native["cachecode"], native["peer"]) == ("403", "TCP_DENIED",
                                                                       "pelmora")
    assert (extended["filter"], extended["reason"]) == ("limit-section",
                                                        "max-requests restrictions")


def test_time_window_refuses_with_the_rules_template(command_proxy, origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"limits": limits_section(
        limit_rule(block=True, template="noaccess", hours=(0, 23)))})
    url = origin.url("/hello")
    result = curl(str(tmp_path), url, port)
    assert result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "noaccess"
    assert origin.requests() == []
    native, extended = one_record(logs, url, proxy)
    assert (extended["filter"], extended["reason"]) == ("limit-section", "time limit restrictions")
    assert "blocked: time limit restrictions" in proxy.log_text()


def test_quotas_become_allowances(command_proxy, origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"limits": limits_section(
        limit_rule(download_limit=len(HELLO_BODY) + 5, upload_limit=100))})
    # The first answer fits the quota; the second would not fit what is left.
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                proxy.log_text()[-4000:])
    result = curl(str(tmp_path), origin.url("/hello?again"), port)
    assert result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "downloadlimit"
    native, extended = one_record(logs, origin.url("/hello?again"), proxy)
    assert (extended["filter"], extended["reason"]) == ("limit_section", "5")

    # A body above the upload quota is refused before it is read.
    result = curl(str(tmp_path), origin.url("/echo"), port, args=["--data-binary", "x" * 200])
    assert result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "uploadlimit"
    assert [r.target for r in origin.requests()] == ["/hello", "/hello?again"]


def test_rate_paces_the_answer(command_proxy, origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"limits": limits_section(
        limit_rule(rate=10000))})
    started = time.monotonic()
    result = curl(str(tmp_path), origin.url("/text"), port)
    elapsed = time.monotonic() - started
    assert (result.status, result.body) == (200, TEXT_BODY), (result.stderr,
                                                               proxy.log_text()[-4000:])
    # 42 kB at 10 kB a second: well over three seconds, however idle the
    # machine is.
    assert elapsed >= 3.0, elapsed
    assert "transfer download rate: 10000" in proxy.log_text()
