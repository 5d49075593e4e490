"""The web interface in the running proxy, over raw sockets as a browser
talks to it: every form of an interface request, the redirect of the bare
path form, templates, "noaccess" without the interface privilege, the login
with its cookie attributes, state changes refused without the session's
anti-forgery token or from a foreign Referer, escaping and masking on the
status pages, the log page's pattern, the upstream pool and DNS cache pages,
the URL-filter verdict page, proxy.pac per listener, and the interface's
cookies kept from origin servers."""
import re
import socket
import time
from urllib.parse import urlencode, urljoin
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import free_port, read_text
from peers import HELLO_BODY, SocketReader, check_records, one_record, read_response
from test_access import crypt_hash
from test_filters import profile_rule, profile_section

HOST = "pelmora.proxy"
ANONYMOUS = "anonymous@127.0.0.1"
TOKEN_RE = re.compile(rb'name="token" value="([0-9a-f]*)"')


def set_rule(text, field, value):
    text, count = re.subn(rf"<{field}>[^<]*</{field}>", f"<{field}>{xml_escape(value)}</{field}>",
                          text, count=1)
    assert count == 1, f"access rule field {field} not found"
    return text


def interface_edit(privileges, user, password, ports, url_filtering, profiles):
    """An edit for launch_proxy(): the access rule's privileges and interface
    credentials, one more listener on 127.0.0.1 for each of <ports> and,
    when given, the text inside <url-filtering> and the whole <profiles>
    element."""
    def edit(path):
        text = read_text(path)
        text = set_rule(text, "privileges", privileges)
        text = set_rule(text, "interface_username", user)
        text = set_rule(text, "interface_password", password)
        listeners = "".join(
            f"    <listen>\n      <enabled>true</enabled>\n      <comment>extra</comment>\n"
            f"      <port>{p}</port>\n      <address>127.0.0.1</address>\n    </listen>\n"
            for p in ports)
        text = text.replace("  </network>", listeners + "  </network>", 1)
        if url_filtering is not None:
            text, count = re.subn(r"<url-filtering>.*?</url-filtering>",
                                  lambda _: f"<url-filtering>\n{url_filtering}  </url-filtering>",
                                  text, count=1, flags=re.S)
            assert count == 1
        if profiles is not None:
            text, count = re.subn(r"\n  <profiles>\s*</profiles>\n",
                                  lambda _: "\n" + profiles + "\n", text, count=1)
            assert count == 1
        with open(path, "w") as handle:
            handle.write(text)
    return edit


@pytest.fixture
def iface_proxy(forward_proxy):
    """Starts a proxy on the shipped configuration with the access rule's
    privileges and interface credentials as given, <extra_ports> more
    listeners on 127.0.0.1 and, when given, the text inside <url-filtering> and
    the whole <profiles> element.
    Returns (proxy, port, logs, extra ports). Every proxy's output must hold
    no sanitizer report."""
    def start(privileges="interface,proxy,connect", user="", password="", extra_ports=0,
              url_filtering=None, profiles=None):
        ports = [free_port() for _ in range(extra_ports)]
        proxy, port, logs = forward_proxy(edit=interface_edit(
            privileges, user, password, ports, url_filtering, profiles))
        for p in ports:
            assert proxy.wait_log(f"listening on 127.0.0.1:{p}", timeout=60), proxy.log_text()
        return proxy, port, logs, ports
    return start


def exchange(port, request):
    """Sends the raw <request> on a new connection and reads one response."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request)
        response = read_response(SocketReader(sock))
    assert response is not None, "no answer"
    return response


def set_cookies(response):
    return [value for name, value in response.headers if name.lower() == "set-cookie"]


class Browser:
    """A client that uses the proxy as its proxy, keeps the interface's
    cookies and sends the page it came from as Referer, as a browser does."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}
        self.page = None

    def request(self, method, path, form=None, referer="own", headers=()):
        url = f"http://{HOST}{path}"
        body = urlencode(form or {}).encode() if method == "POST" else b""
        lines = [f"{method} {url} HTTP/1.1", f"Host: {HOST}"]
        if referer == "own" and self.page is not None:
            lines.append(f"Referer: {self.page}")
        elif referer not in ("own", None):
            lines.append(f"Referer: {referer}")
        if self.cookies:
            lines.append("Cookie: " + "; ".join(f"{k}={v}" for k, v in self.cookies.items()))
        if method == "POST":
            lines += ["Content-Type: application/x-www-form-urlencoded",
                      f"Content-Length: {len(body)}"]
        lines += list(headers)
        response = exchange(self.port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        for cookie in set_cookies(response):
            name, value = cookie.split(";", 1)[0].split("=", 1)
            self.cookies[name] = value
        self.page = url
        return response

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, form, **kwargs):
        return self.request("POST", path, form=form, **kwargs)

    def token(self, response):
        found = TOKEN_RE.search(response.body)
        assert found, response.body[:2000]
        return found.group(1).decode()


def is_connections_page(response):
    return response.status == 200 and b"Total Active Connections: " in response.body


# ---------------------------------------------------------------------------
# Requests

@pytest.mark.parametrize("target,host,logged_url", [
    ("http://pelmora.proxy/connections", HOST, "http://pelmora.proxy:80/connections"),
    ("http://PELMORA.Proxy:80/connections", "PELMORA.Proxy", "http://pelmora.proxy:80/connections"),
    ("/pelmora.proxy/connections", "127.0.0.1:{port}", "/pelmora.proxy/connections"),
    ("/Pelmora.Proxy/connections", "127.0.0.1:{port}", "/Pelmora.Proxy/connections"),
    ("/connections", HOST, "http://pelmora.proxy:80/connections"),
    ("/connections", f"{HOST}:8080", "http://pelmora.proxy:8080/connections"),
])
def test_every_request_form_reaches_the_interface(iface_proxy, target, host, logged_url):
    proxy, port, logs, _ = iface_proxy()
    started = time.time()
    response = exchange(port, f"GET {target} HTTP/1.1\r\nHost: {host.format(port=port)}\r\n"
                              f"User-Agent: ua\r\nReferer: http://referer.test/\r\n\r\n".encode())
    assert is_connections_page(response), response.body[:500]
    assert response.header("Cache-Control") == "no-cache"
    assert response.header("Content-Type") == "text/html"
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", response.header("Date"))
    native, extended = one_record(logs, logged_url, proxy)
    check_records(native, extended, port, started, method="GET", url=logged_url, status=200,
                  size=lambda n: n > len(response.body), mime="text/html", peer="pelmora",
                  user=ANONYMOUS, agent="ua", referer="http://referer.test/")
    assert "request for web interface from 127.0.0.1" in proxy.log_text()


# The Host line of a path-form request, and whether the page is shown. A
# page that a browser was made to ask of the proxy under a name of its own
# (DNS rebinding) is refused.
PATH_FORM_HOSTS = [
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("pelmora.proxy", True),
    ("evil.example", False),
    ("evil.example:{port}", False),
    ("127.0.0.2:{port}", False),
    ("[::1]:{port}", False),
]


@pytest.mark.parametrize("host,shown", PATH_FORM_HOSTS, ids=[h for h, _ in PATH_FORM_HOSTS])
def test_path_form_is_answered_only_under_the_proxys_names(iface_proxy, host, shown):
    proxy, port, logs, _ = iface_proxy()
    host = host.format(port=port)
    response = exchange(port, f"GET /pelmora.proxy/connections HTTP/1.1\r\nHost: {host}\r\n"
                              f"\r\n".encode())
    if shown:
        assert is_connections_page(response), response.body[:500]
        return
    assert (response.status, response.header("X-Template")) == (403, "noaccess")
    assert not is_connections_page(response)
    _, extended = one_record(logs, "/pelmora.proxy/connections", proxy)
    assert (extended["status"], extended["filter"], extended["reason"]) == (
        "403", "security", "interface host")
    assert f"Breach: web interface asked for as host {host}" in proxy.log_text()


@pytest.mark.parametrize("target", ["/pelmora.proxy", "/pelmora.proxy?x=1", "/PELMORA.PROXY"])
def test_path_form_without_a_page_is_sent_to_the_front_page(iface_proxy, target):
    proxy, port, logs, _ = iface_proxy()
    response = exchange(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    assert response.status == 302 and response.body == b""
    assert response.header("Location") == "pelmora.proxy/"
    front = urljoin(f"http://127.0.0.1:{port}{target}", response.header("Location"))
    assert front == f"http://127.0.0.1:{port}/pelmora.proxy/"
    response = exchange(port, f"GET /pelmora.proxy/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
                        .encode())
    assert response.status == 200 and b">Top Menu<" in response.body


@pytest.mark.parametrize("privileges,page_status", [
    ("interface,proxy", 200),
    ("proxy,connect", 403),
])
def test_interface_privilege_decides_between_page_and_noaccess(iface_proxy, privileges,
                                                               page_status):
    proxy, port, logs, _ = iface_proxy(privileges=privileges)
    started = time.time()
    page = Browser(port).get("/connections", referer=None)
    assert page.status == page_status
    if page_status == 403:
        assert page.header("X-Template") == "noaccess" and b"Access denied" in page.body
        assert b"Total Active Connections" not in page.body
        native, extended = one_record(logs, "http://pelmora.proxy:80/connections", proxy)
        check_records(native, extended, port, started, method="GET",
                      url="http://pelmora.proxy:80/connections", status=403,
                      size=lambda n: n > 0, mime="text/html", cachecode="TCP_DENIED",
                      peer="pelmora", user=ANONYMOUS, agent="-", referer="-",
                      filter="security", reason="web interface")
    # Templates are sent to anyone, with 200.
    blocked = Browser(port).get("/template/blocked", referer=None)
    assert blocked.status == 200 and blocked.header("X-Template") == "blocked"
    assert b"Page Blocked" in blocked.body


@pytest.mark.parametrize("path,status,template,content_type", [
    ("/template/logo", 200, "logo", "image/gif"),
    ("/TEMPLATE/tinygif?x=1", 200, "tinygif", "image/gif"),
    ("/template/no-such-page", 404, "nofile", "text/html"),
])
def test_template_pages(iface_proxy, path, status, template, content_type):
    proxy, port, logs, _ = iface_proxy()
    response = Browser(port).get(path, referer=None)
    assert (response.status, response.header("X-Template")) == (status, template)
    assert response.header("Content-Type") == content_type
    assert response.header("Cache-Control") == "no-cache"


@pytest.mark.parametrize("path,shown,not_shown", [
    ("/connections", [b"Total Active Connections"], [b"Memory cache"]),
    ("/c?x=1", [b"Total Active Connections", b"Memory cache",
                b"Enter the comma separated list of domains to identify cProfile",
                b"Select a Section to Configure"], []),
    ("/connections?x=1", [b"Total Active Connections"], [b"Memory cache"]),
    ("/c", [], [b"Total Active Connections", b"Memory cache"]),
    ("/", [b">Top Menu<"], [b"Total Active Connections"]),
])
def test_path_picks_the_pages(iface_proxy, path, shown, not_shown):
    """Without a query only the page of that exact path runs; with one,
    every page whose path begins with the part before the "?"."""
    proxy, port, logs, _ = iface_proxy()
    body = Browser(port).get(path, referer=None).body
    for text in shown:
        assert text in body, text
    for text in not_shown:
        assert text not in body, text


def test_prefix_runs_pages_in_table_order(iface_proxy):
    """The pages a path prefix picks run in the order of the page table:
    connections, config, cache, cprofile."""
    proxy, port, logs, _ = iface_proxy()
    body = Browser(port).get("/c?x=1", referer=None).body
    marks = [b"Total Active Connections", b"Select a Section to Configure", b"Memory cache",
             b"Enter the comma separated list of domains to identify cProfile"]
    positions = [body.find(mark) for mark in marks]
    assert -1 not in positions, positions
    assert positions == sorted(positions), positions


# ---------------------------------------------------------------------------
# Login

def cookie_attributes(set_cookie):
    parts = [part.strip() for part in set_cookie.split(";")]
    name, value = parts[0].split("=", 1)
    attributes = {}
    for part in parts[1:]:
        key, _, val = part.partition("=")
        attributes[key.lower()] = val
    return name, value, attributes


@pytest.mark.parametrize("stored", ["clear", "crypt"])
def test_login_flow_with_cookie_attributes(iface_proxy, stored):
    """The password in the access rule may be clear text or a crypt(3) hash."""
    password = "s3cret" if stored == "clear" else crypt_hash("s3cret")
    proxy, port, logs, _ = iface_proxy(user="admin", password=password)
    browser = Browser(port)

    first = browser.get("/connections", referer=None)
    assert first.status == 200 and b"Web interface login" in first.body
    assert not is_connections_page(first)
    assert b'action="/connections"' in first.body and b'type="password"' in first.body
    [session] = set_cookies(first)
    name, value, attrs = cookie_attributes(session)
    assert name == "session" and re.fullmatch(r"[0-9a-f]{48}", value)
    assert attrs["path"] == "/" and "httponly" in attrs and attrs["samesite"] == "Strict"
    token = browser.token(first)
    # Templates need no login.
    assert Browser(port).get("/template/blocked", referer=None).header("X-Template") == "blocked"

    cases = [
        ("wrong password", {"username": "admin", "password": "wrong", "token": token}, "own"),
        ("no token", {"username": "admin", "password": "s3cret"}, "own"),
        ("another token", {"username": "admin", "password": "s3cret", "token": "0" * 32},
         "own"),
        ("foreign Referer", {"username": "admin", "password": "s3cret", "token": token},
         "http://evil.test/pelmora.proxy/connections"),
        ("no Referer", {"username": "admin", "password": "s3cret", "token": token}, None),
    ]
    for what, form, referer in cases:
        refused = browser.post("/connections", form, referer=referer)
        assert b"Web interface login" in refused.body, what
        assert not is_connections_page(refused), what
        assert "login" not in browser.cookies, what
        browser.page = "http://pelmora.proxy/connections"

    logged_in = browser.post("/connections",
                             {"username": "admin", "password": "s3cret", "token": token})
    assert is_connections_page(logged_in)
    [login] = [c for c in set_cookies(logged_in) if c.startswith("login=")]
    name, value, attrs = cookie_attributes(login)
    assert re.fullmatch(r"[0-9a-f]{48}", value)
    assert "s3cret" not in login
    assert attrs["path"] == "/" and "httponly" in attrs and attrs["samesite"] == "Strict"
    assert attrs["max-age"] == "3600"
    # Written as the cookie filter writes an expiry date.
    expires = time.mktime(time.strptime(attrs["expires"], "%a, %d-%b-%Y %H:%M:%S GMT"))
    assert abs(expires - time.mktime(time.gmtime()) - 3600) < 60

    # The cookie is renewed on every page, with the same token.
    again = browser.get("/dnscache")
    assert again.status == 200 and b"Web interface login" not in again.body
    renewed = [c for c in set_cookies(again) if c.startswith("login=")]
    assert renewed and cookie_attributes(renewed[0])[1] == value

    # A made-up login cookie is worth nothing.
    browser.cookies["login"] = value[:-1] + ("1" if value[-1] == "0" else "0")
    assert b"Web interface login" in browser.get("/dnscache").body
    assert "logged in" in proxy.log_text() and "login refused" in proxy.log_text()


def test_empty_credentials_need_no_login(iface_proxy):
    proxy, port, logs, _ = iface_proxy(user="admin", password="")
    response = Browser(port).get("/connections", referer=None)
    assert is_connections_page(response)
    assert not [c for c in set_cookies(response) if c.startswith("login=")]


def test_login_cookie_set_through_the_path_form_never_reaches_an_origin(iface_proxy, origin):
    proxy, port, logs, _ = iface_proxy(user="admin", password="s3cret")
    # The interface through the proxy's own host name ("localhost" in the
    # shipped general section), as a browser without proxy settings reaches it.
    page = f"http://localhost:{port}/pelmora.proxy/connections"

    def direct(method, body=b"", cookies="", referer=page):
        head = [f"{method} /pelmora.proxy/connections HTTP/1.1", f"Host: localhost:{port}",
                f"Referer: {referer}"]
        if cookies:
            head.append(f"Cookie: {cookies}")
        if body:
            head += ["Content-Type: application/x-www-form-urlencoded",
                     f"Content-Length: {len(body)}"]
        return exchange(port, ("\r\n".join(head) + "\r\n\r\n").encode() + body)

    first = direct("GET")
    session = cookie_attributes(set_cookies(first)[0])[1]
    token = TOKEN_RE.search(first.body).group(1).decode()
    form = urlencode({"username": "admin", "password": "s3cret", "token": token}).encode()
    logged_in = direct("POST", form, cookies=f"session={session}")
    assert is_connections_page(logged_in), logged_in.body[:3000]
    login = cookie_attributes([c for c in set_cookies(logged_in) if c.startswith("login=")][0])[1]

    # The browser now sends both cookies with every request to that host.
    cookie_line = f"a=1; login={login}; session={session}; b=2"
    request = (f"GET {origin.url('/hello')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
               f"Cookie: {cookie_line}\r\n\r\n").encode()
    response = exchange(port, request)
    assert response.status == 200 and response.body == HELLO_BODY
    [received] = origin.requests()
    assert received.header("Cookie") == "a=1; b=2"
    # Only they go: a site's own cookie of the same name stays.
    exchange(port, (f"GET {origin.url('/hello')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                    f"Cookie: login=site-value\r\n\r\n").encode())
    assert origin.requests()[-1].header("Cookie") == "login=site-value"


# ---------------------------------------------------------------------------
# State changes: the log buffer

def log_capacity(response):
    found = re.search(rb'name="size" size="10" value="(\d+)"', response.body)
    assert found, response.body[:3000]
    return int(found.group(1))


def test_log_size_changes_only_with_token_and_own_referer(iface_proxy):
    proxy, port, logs, _ = iface_proxy()
    browser = Browser(port)
    page = browser.get("/log", referer=None)
    capacity = log_capacity(page)
    token = browser.token(page)
    stranger = Browser(port)
    stranger_token = stranger.token(stranger.get("/log", referer=None))
    assert stranger_token != token

    refused = [
        ("no token", {"size": "7"}, "own"),
        ("another session's token", {"size": "7", "token": stranger_token}, "own"),
        ("foreign Referer", {"size": "7", "token": token}, "http://evil.test/log"),
        ("no Referer", {"size": "7", "token": token}, None),
    ]
    for what, form, referer in refused:
        response = browser.post("/log", form, referer=referer)
        assert response.status == 200, what
        assert log_capacity(response) == capacity, what
        browser.page = "http://pelmora.proxy/log"
    assert "log buffer left as it was" in proxy.log_text()
    assert "web interface request from invalid referer (http://evil.test/log)" in proxy.log_text()

    changed = browser.post("/log", {"size": "7", "token": token})
    assert log_capacity(changed) == 7


def test_form_too_large_to_hold_is_no_form_and_ends_the_connection(iface_proxy):
    """A body above the upload buffer (1M in the shipped general rule) is
    left unread: the page shows as without a form, and the connection
    closes, since the rest of the body would be read as the next request."""
    proxy, port, logs, _ = iface_proxy()
    browser = Browser(port)
    page = browser.get("/log", referer=None)
    capacity, token = log_capacity(page), browser.token(page)
    form = urlencode({"size": "7", "token": token}).encode()
    head = ("POST http://pelmora.proxy/log HTTP/1.1\r\nHost: pelmora.proxy\r\n"
            "Referer: http://pelmora.proxy/log\r\n"
            "Cookie: " + "; ".join(f"{k}={v}" for k, v in browser.cookies.items()) + "\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {2 * 1024 * 1024}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(head.encode() + form)
        response = read_response(SocketReader(sock))
        assert response is not None and response.status == 200
        assert response.header("Proxy-Connection") == "close"
        assert log_capacity(response) == capacity


def test_log_pattern_picks_lines_and_escapes_them(iface_proxy):
    proxy, port, logs, _ = iface_proxy()
    browser = Browser(port)
    # Each of these leaves a line naming its Referer in the log.
    for marker in ("MarkerOne", "MarkerTwo", "<b>MarkerThree</b>"):
        Browser(port).get("/dnscache", referer=f"http://evil.test/{marker}")
    browser.get("/log", referer=None)
    picked = browser.get("/log?" + urlencode({"pattern": "markerone|markerthree"})).body
    assert b"evil.test/MarkerOne" in picked and b"MarkerTwo" not in picked
    assert b"evil.test/&lt;b&gt;MarkerThree&lt;/b&gt;" in picked
    assert b"<b>MarkerThree" not in picked
    everything = browser.get("/log?" + urlencode({"pattern": "("})).body
    assert all(m in everything for m in (b"MarkerOne", b"MarkerTwo", b"MarkerThree"))


# ---------------------------------------------------------------------------
# Status pages

def test_headers_page_escapes_and_masks(iface_proxy):
    proxy, port, logs, _ = iface_proxy()
    hostile = '<script>alert("owned")</script>'
    response = Browser(port).get("/headers", referer=None, headers=[
        f"X-Hostile: {hostile}", "Authorization: Basic YWRtaW46c2VjcmV0",
        "Proxy-Authorization: Basic cHJveHk6cHc="])
    body = response.body
    assert response.status == 200
    assert b"<script>alert" not in body
    assert b"&lt;script&gt;alert(&quot;owned&quot;)&lt;/script&gt;" in body
    assert b"YWRtaW46c2VjcmV0" not in body and b"cHJveHk6cHc=" not in body
    assert b">Unfiltered<" in body and b">Filtered<" in body


def test_pool_and_dnscache_show_what_a_request_left(iface_proxy, origin):
    proxy, port, logs, _ = iface_proxy()
    url = f"http://localhost:{origin.port}/hello"
    response = exchange(port, f"GET {url} HTTP/1.1\r\nHost: localhost:{origin.port}\r\n\r\n"
                        .encode())
    assert response.body == HELLO_BODY
    browser = Browser(port)
    pool = browser.get("/pool", referer=None).body
    row = (rf"<td>http</td><td>localhost</td><td>{origin.port}</td><td>\(none\)</td>"
           r"<td>\d+</td><td>common</td>")
    assert re.search(row.encode(), pool), pool[-2000:]
    dns = browser.get("/dnscache").body
    assert re.search(rb"<td>localhost</td><td>127\.0\.0\.1</td><td>\d+</td>", dns), dns[-2000:]


def test_url_filter_verdict_page(iface_proxy):
    rule = ("    <enabled>true</enabled>\n    <allow_first>false</allow_first>\n"
            "    <template></template>\n    <deny>\n      <enabled>true</enabled>\n"
            "      <comment>no &lt;downloads&gt;</comment>\n      <ldap_profiles></ldap_profiles>\n"
            "      <profiles></profiles>\n      <host></host>\n"
            "      <file>^/blocked/</file>\n      <ip_ranges></ip_ranges>\n"
            "      <template></template>\n    </deny>\n")
    proxy, port, logs, _ = iface_proxy(url_filtering=rule)
    browser = Browser(port)
    browser.get("/urlfilter", referer=None)
    blocked = browser.get("/urlfilter?" + urlencode({"url": "http://a.test/blocked/x"})).body
    assert b"URL filter match for a.test/blocked/x" in blocked
    assert b"no &lt;downloads&gt;" in blocked and b"<downloads>" not in blocked
    passed = browser.get("/urlfilter?" + urlencode({"url": "http://a.test/fine"})).body
    assert b">None<" in passed
    bad = browser.get("/urlfilter?" + urlencode({"url": "<not a url>"})).body
    assert b"Not an absolute URL: &lt;not a url&gt;" in bad


def test_profiles_page_shows_the_profiles_a_url_gets(iface_proxy):
    proxy, port, logs, _ = iface_proxy(
        profiles=profile_section(profile_rule("<downloads>", file="^/dl/")))
    browser = Browser(port)
    browser.get("/profiles", referer=None)
    matched = browser.get("/profiles?" + urlencode({"url": "http://a.test/dl/x.zip"})).body
    assert b"Active profiles for a.test/dl/x.zip" in matched
    assert b"&lt;downloads&gt;" in matched and b"<downloads>" not in matched
    other = browser.get("/profiles?" + urlencode({"url": "http://a.test/page"})).body
    assert b"Active profiles for a.test/page" in other and b"downloads" not in other
    # The interface's own request keeps its profiles.
    assert b"downloads" not in browser.get("/profiles").body


def test_proxy_pac_names_the_listener_asked(iface_proxy):
    proxy, port, logs, extra = iface_proxy(extra_ports=1)
    for listener in [port] + extra:
        response = exchange(listener, f"GET /pelmora.proxy/template/proxy.pac HTTP/1.1\r\n"
                                      f"Host: 127.0.0.1:{listener}\r\n\r\n".encode())
        assert response.status == 200
        assert response.header("Content-Type") == "application/x-ns-proxy-autoconfig"
        assert f'return "PROXY 127.0.0.1:{listener};DIRECT";'.encode() in response.body
