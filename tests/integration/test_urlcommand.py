"""URL commands through the running proxy, with raw-socket clients and the
scripted origin: the pages some commands show instead of the response
(whether the origin is asked or not), commands discarded without the access
rule's permission, the Referer's commands put back into the URL with a 302
(and taken over by a POST), redirects from the origin that keep the
commands, the bypass command past a URL-filter deny rule (only with its own
permission), "offline" without a cached copy, and "template"."""
import re
import socket

import pytest

from conftest import read_text
from peers import HELLO_BODY, SocketReader, proxy_request, read_response, records_for, sha256
from test_filters import (filter_section, profile_rule, profile_section, replace_section,
                          rewrite_rule, set_profiles)

ALL_COMMANDS = "interface,proxy,connect,bypass,urlcommands"


def command_edit(privileges, url_filtering, rewrite, sections, profiles=None):
    """An edit for launch_proxy(): the access rule's <privileges>, the
    "url-filtering" section's text, the "rewrite" section's rules and the
    "profiles" section's rules when given, then the sections named in
    <sections> replaced."""
    def edit(path):
        text, count = re.subn(r"<privileges>[^<]*</privileges>",
                              f"<privileges>{privileges}</privileges>", read_text(path), count=1)
        assert count == 1
        with open(path, "w") as handle:
            handle.write(text)
        if url_filtering is not None:
            replace_section(path, "url-filtering", url_filtering)
        if rewrite is not None:
            replace_section(path, "rewrite", "    <enabled>true</enabled>\n" + rewrite)
        if profiles is not None:
            set_profiles(path, profile_section(*profiles))
        for name, body in (sections or {}).items():
            replace_section(path, name, body)
    return edit


@pytest.fixture
def command_proxy(forward_proxy):
    """Starts a proxy whose access rule has the privileges <privileges>,
    whose "url-filtering" and "rewrite" sections hold <url_filtering> and
    <rewrite> (its rules) when given, whose "profiles" section holds the
    rules <profiles> when given, and whose sections named in <sections>
    (name -> the XML inside the section element) are replaced. Returns
    (port, logs, proxy). Every proxy is stopped afterwards and must have
    stayed clean under the sanitizers."""
    def start(privileges=ALL_COMMANDS, url_filtering=None, rewrite=None, sections=None,
              profiles=None):
        proxy, port, logs = forward_proxy(
            edit=command_edit(privileges, url_filtering, rewrite, sections, profiles))
        return port, logs, proxy
    return start


def ask(port, url, host, method="GET", headers=(), body=b""):
    """One request on a new connection; the response read to its end."""
    extra = list(headers) + ["Connection: close"]
    if body:
        extra.append(f"Content-Length: {len(body)}")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request(method, url, host, headers=extra, body=body))
        return read_response(SocketReader(sock))


def command_url(origin, commands, path):
    return f"http://{commands}127.0.0.1:{origin.port}{path}"


# command prefix, path, text of the page, whether the origin is asked
PAGES = [
    ("xx--headers.", "/hello", "HTTP headers to/from 127.0.0.1/hello", True),
    ("XX--Variables.", "/hello", "Variables for 127.0.0.1/hello", True),
    ("xx--raw.", "/hello", "Raw contents of 127.0.0.1/hello", True),
    ("xx--htmltree.", "/hello", "HTML tree for", True),
    ("xx--mimeprofiles.", "/hello", "Active profiles for 127.0.0.1/hello", True),
    ("xx--profiles.", "/hello", "Active profiles for 127.0.0.1/hello", False),
    ("xx--limits.", "/hello", "Transfer limits for 127.0.0.1/hello", False),
    ("xx--filter.", "/hello", "URL filter match for 127.0.0.1/hello", False),
    ("xx--fresh.xx--proxytest.", "/hello", "Not forwarding through HTTP proxy", True),
    ("xx--cache.", "/hello", "Nothing found", False),
]


@pytest.mark.parametrize("prefix,path,title,asks_origin", PAGES,
                         ids=[p[0].strip(".") for p in PAGES])
def test_command_pages(command_proxy, origin, prefix, path, title, asks_origin):
    port, logs, proxy = command_proxy()
    # The Host line carries the commands too, as a browser writes it.
    response = ask(port, command_url(origin, prefix, path), f"{prefix}127.0.0.1:{origin.port}")
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200, page
    assert title in page, page
    assert response.header("Content-Type").startswith("text/html")
    if prefix == "xx--raw.":
        assert HELLO_BODY.decode().strip() in page
    asked = [r.target for r in origin.requests()]
    if asks_origin and "proxytest" not in prefix:
        # The origin sees the host without the commands.
        assert asked == ["/hello"], asked
        assert origin.requests()[0].header("Host") == f"127.0.0.1:{origin.port}"
    elif not asks_origin:
        assert asked == [], asked


# the rule's URL commands, the commands of the request, whether the rule applies
PROFILE_COMMANDS = [
    ("", "xx--profiles.", True),
    ("profiles", "xx--profiles.", True),
    ("HEADERS,Profiles", "xx--profiles.", True),
    ("headers", "xx--profiles.", False),
    ("headers,raw", "xx--fresh.xx--profiles.", False),
]


@pytest.mark.parametrize("names,prefix,applies", PROFILE_COMMANDS)
def test_profile_rule_asks_for_a_command_by_name(command_proxy, origin, names, prefix,
                                                 applies):
    port, logs, proxy = command_proxy(profiles=[profile_rule("neverprobe", url_commands=names)])
    response = ask(port, command_url(origin, prefix, "/p"), f"127.0.0.1:{origin.port}")
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200 and "Active profiles for 127.0.0.1/p" in page, page
    assert ("neverprobe" in page) == applies, page


INTERFACE_DOCTYPE = '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">'

# The verdict pages of the URL and MIME filters first, then every other page
# a command shows instead of the response: each begins as the web
# interface's pages do, with the interface's document type line.
DOCTYPE_PAGES = ["xx--filter.", "xx--mime.", "xx--profiles.", "xx--mimeprofiles.",
                 "xx--headers.", "xx--variables.", "xx--raw.", "xx--htmltree.", "xx--limits.",
                 "xx--fresh.xx--proxytest.", "xx--cache.", "xx--score."]


def test_command_pages_begin_with_the_interface_document_type(command_proxy, origin):
    port, logs, proxy = command_proxy()
    for prefix in DOCTYPE_PAGES:
        response = ask(port, command_url(origin, prefix, "/hello"),
                       f"{prefix}127.0.0.1:{origin.port}")
        page = response.body.decode("utf-8", "replace")
        assert response.status == 200, (prefix, page)
        assert page.split("\n", 1)[0] == INTERFACE_DOCTYPE, (prefix, page[:400])
        assert "<title>" in page and "<base " not in page, (prefix, page[:400])


def test_commands_discarded_without_permission(command_proxy, origin):
    port, logs, proxy = command_proxy(privileges="interface,proxy,connect")
    response = ask(port, command_url(origin, "xx--headers.", "/hello"), f"127.0.0.1:{origin.port}")
    assert response.status == 200
    assert response.body == HELLO_BODY
    assert origin.requests()[0].header("Host") == f"127.0.0.1:{origin.port}"


def test_referer_commands_redirect_a_get(command_proxy, origin):
    port, logs, proxy = command_proxy()
    url = origin.url("/hello")
    referer = f"Referer: http://xx--raw.127.0.0.1:{origin.port}/before"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        request = proxy_request("GET", url, f"127.0.0.1:{origin.port}",
                                headers=["Connection: close"])
        request = request.replace(b"Referer: http://referer.test/page", referer.encode())
        sock.sendall(request)
        response = read_response(SocketReader(sock))
    assert response.status == 302
    assert response.header("Location") == f"http://xx--raw.127.0.0.1:{origin.port}/hello"
    assert response.header("Content-Length") == "0"
    assert origin.requests() == []
    native, _ = records_for(logs, url)
    assert len(native) == 1 and native[0]["status"] == "400", read_text(logs.native_path)


def test_referer_commands_taken_over_by_a_post(command_proxy, origin):
    port, logs, proxy = command_proxy()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        request = proxy_request("POST", origin.url("/echo"), f"127.0.0.1:{origin.port}",
                                headers=["Connection: close", "Content-Length: 3"], body=b"abc")
        request = request.replace(b"Referer: http://referer.test/page",
                                  f"Referer: http://xx--raw.127.0.0.1:{origin.port}/".encode())
        sock.sendall(request)
        response = read_response(SocketReader(sock))
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200
    assert "Raw contents of 127.0.0.1/echo" in page, page
    received = origin.requests()[0]
    assert received.header("Referer") == f"http://127.0.0.1:{origin.port}/"


# Location sent by the origin, the path asked, the Location the client gets
REDIRECTS = [
    ("/hello", "/a/redirect", "http://xx--fresh.127.0.0.1:{port}/hello"),
    ("next.html", "/a/b/redirect", "http://xx--fresh.127.0.0.1:{port}/a/b/next.html"),
    ("http://other.test/x?y=1", "/redirect", "http://xx--fresh.other.test/x?y=1"),
]


@pytest.mark.parametrize("target,path,expected", REDIRECTS)
def test_redirects_keep_the_commands(command_proxy, origin, target, path, expected):
    port, logs, proxy = command_proxy()
    quoted = target.replace("?", "%3F").replace("=", "%3D")
    response = ask(port, command_url(origin, "xx--fresh.", f"{path}?to={quoted}"),
                   f"127.0.0.1:{origin.port}")
    assert response.status == 302
    assert response.header("Location") == expected.format(port=origin.port)


def test_redirect_without_commands_is_untouched(command_proxy, origin):
    port, logs, proxy = command_proxy()
    response = ask(port, origin.url("/redirect?to=next.html"), f"127.0.0.1:{origin.port}")
    assert response.status == 302
    assert response.header("Location") == "next.html"


DENY_HELLO = filter_section(False, deny=[("no hello", "", "^/hello")])


# privileges, command prefix, whether the origin answers
BYPASS = [
    (ALL_COMMANDS, "", False),
    (ALL_COMMANDS, "xx--bypass[f].", True),
    (ALL_COMMANDS, "xx--bypass.", True),
    (ALL_COMMANDS, "xx--bypass[+k].", False),
    (ALL_COMMANDS, "xx--bypass[f-f].", False),
    ("interface,proxy,connect,urlcommands", "xx--bypass[f].", False),
]


@pytest.mark.parametrize("privileges,prefix,passes", BYPASS)
def test_bypass_skips_the_url_filter(command_proxy, origin, privileges, prefix, passes):
    port, logs, proxy = command_proxy(privileges=privileges, url_filtering=DENY_HELLO)
    response = ask(port, command_url(origin, prefix, "/hello"), f"127.0.0.1:{origin.port}")
    if passes:
        assert response.status == 200
        assert response.body == HELLO_BODY
        assert [r.target for r in origin.requests()] == ["/hello"]
    else:
        assert response.body != HELLO_BODY
        assert origin.requests() == []


def test_offline_without_a_cached_copy(command_proxy, origin):
    port, logs, proxy = command_proxy()
    response = ask(port, command_url(origin, "xx--offline.", "/hello"), f"127.0.0.1:{origin.port}")
    assert response.status == 404
    assert b"not found" in response.body
    assert origin.requests() == []


# option of "template", text of the page sent
TEMPLATES = [
    ("xx--template[blocked].", "is blocked"),
    ("xx--template[no-such-page].", "Error"),
    ("xx--template.", "Error"),
]


@pytest.mark.parametrize("prefix,text", TEMPLATES)
def test_template_command(command_proxy, origin, prefix, text):
    port, logs, proxy = command_proxy()
    response = ask(port, command_url(origin, prefix, "/hello"), f"127.0.0.1:{origin.port}")
    assert response.status == 200
    assert text in response.body.decode("utf-8", "replace")
    assert origin.requests() == []


def test_https_command_reaches_the_server_over_tls(command_proxy, tls_origin, monkeypatch):
    tls, ca = tls_origin
    monkeypatch.setenv("SSL_CERT_FILE", ca)
    port, logs, proxy = command_proxy()
    url = f"http://xx--https.127.0.0.1:{tls.port}/hello"
    response = ask(port, url, f"127.0.0.1:{tls.port}")
    assert response.status == 200, proxy.log_text()[-3000:]
    assert response.body == HELLO_BODY
    assert [r.target for r in tls.requests()] == ["/hello"]
    # Without the command the same URL is plain HTTP, which the TLS server refuses.
    response = ask(port, f"http://127.0.0.1:{tls.port}/hello", f"127.0.0.1:{tls.port}")
    assert response is None or response.status != 200


@pytest.mark.parametrize("privileges", [ALL_COMMANDS, "interface,proxy,connect"])
def test_password_command_flushes_the_user(command_proxy, origin, privileges):
    # Answered by access control, whatever the rule allows of URL commands.
    port, logs, proxy = command_proxy(privileges=privileges)
    response = ask(port, command_url(origin, "xx--password[bob].", "/hello"),
                   f"127.0.0.1:{origin.port}")
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200
    assert re.search(r"-?\d+ records for user bob flushed from cache", page), page
    assert "records for user: bob flushed from cache" in proxy.log_text()
    assert origin.requests() == []


def test_raw_command_shows_the_ftp_listing_as_received(command_proxy, tmp_path):
    from test_ftp import FtpServer, make_tree
    root = tmp_path / "ftproot"
    root.mkdir()
    make_tree(str(root))
    server = FtpServer(str(root), str(tmp_path / "ftp.log"))
    try:
        port, logs, proxy = command_proxy()
        host = f"127.0.0.1:{server.port}"
        raw = ask(port, f"ftp://xx--raw.{host}/pub/", host)
        page = raw.body.decode("utf-8", "replace")
        assert raw.status == 200, proxy.log_text()[-3000:]
        assert f"Raw contents of 127.0.0.1/pub/" in page, page
        # The server's own listing lines, names escaped, not the listing page.
        assert re.search(r"-[rwx-]{9} .* zeta\.txt", page), page
        assert "a&lt;b&gt;&amp;c.txt" in page and "a<b>" not in page
        assert "Directory listing for" not in page
        listing = ask(port, f"ftp://{host}/pub/", host)
        assert "Directory listing for" in listing.body.decode("utf-8", "replace")
    finally:
        server.stop()


def test_commands_in_the_host_line_of_a_transparent_request(command_proxy, origin):
    port, logs, proxy = command_proxy(
        privileges="proxy,transparent,transparent_host,urlcommands")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET /hello HTTP/1.1\r\nHost: xx--headers.127.0.0.1:{origin.port}\r\n"
                     "Connection: close\r\n\r\n".encode())
        response = read_response(SocketReader(sock))
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200
    assert "HTTP headers to/from 127.0.0.1/hello" in page, page
    assert origin.requests()[0].header("Host") == f"127.0.0.1:{origin.port}"


REWRITES = (rewrite_rule("abc", "xyz", "post_body")
            + rewrite_rule(r"from\ origin", "from pelmora", "body", "^text/plain"))

# command prefix, body the origin gets, body the client gets
BYPASS_REWRITE = [
    ("", b"xyz", b"hello from pelmora\n"),
    ("xx--bypass[w].", b"abc", HELLO_BODY),
    ("xx--bypass[f].", b"xyz", b"hello from pelmora\n"),
]


@pytest.mark.parametrize("prefix,sent,received", BYPASS_REWRITE)
def test_bypass_skips_rewriting_of_the_request_body(command_proxy, origin, prefix, sent, received):
    # The request body is rewritten right after access control admits the
    # request, so the command must be in force by then.
    port, logs, proxy = command_proxy(rewrite=REWRITES)
    url = command_url(origin, prefix, "/echo")
    echo = ask(port, url, f"127.0.0.1:{origin.port}", method="POST", body=b"abc")
    assert echo.status == 200
    assert f"length=3 sha256={sha256(sent)}" in echo.body.decode(), echo.body
    hello = ask(port, command_url(origin, prefix, "/hello"), f"127.0.0.1:{origin.port}")
    assert hello.body == received
