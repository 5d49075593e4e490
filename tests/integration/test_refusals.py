"""Every refusal the running proxy makes today, seen on the raw response: the
page it sends carries X-Template and Cache-Control: no-cache, and its status
line is the status of the request's access-log record, never a 2xx (a client
takes a 2xx for the content it asked for, or after a CONNECT for an open
tunnel). A refusal that sends no page sends nothing at all (a header time-out,
a body that stopped short). One table of cases
served by a few proxies, each configured for the cases that need it. Also: a
misspelt element of the configuration is named in the log at start-up, and the
proxy does not start."""
import re
import socket
import time
from dataclasses import dataclass

import pytest

from conftest import SECTION_FILE, free_port, launch_proxy, read_text, run, stop_clean
from peers import ForwardRule, SocketReader, proxy_config, read_response
from test_filters import filter_section, replace_section

CLIENT_TIMEOUT_SECS = 2    # the general rule's ctimeout: a silent client waits this long
ALL_KINDS = "interface,proxy,connect,transparent,transparent_host"


def edit(path, pattern, replacement):
    """Replaces the one match of <pattern> in the configuration at <path>."""
    text, count = re.subn(pattern, replacement, read_text(path), flags=re.S)
    assert count == 1, f"{pattern} found {count} times"
    with open(path, "w") as handle:
        handle.write(text)


def configure_open(path, _origin_port):
    """Every kind of request allowed; URLs under /blocked/ refused by the URL
    filter."""
    edit(path, r"<privileges>[^<]*</privileges>", f"<privileges>{ALL_KINDS}</privileges>")
    replace_section(path, "url-filtering", filter_section(False, deny=[("no", "", "^/blocked/")]))


def configure_upstream(path, origin_port):
    """CONNECT (and only CONNECT) forwarded to the origin, which is no proxy
    and answers it 404."""
    edit(path, r"<forward>.*?</forward>", lambda _: (
        "<forward>\n    <enabled>true</enabled>\n    <carp>false</carp>\n"
        "    <carp_modulus>0</carp_modulus>\n"
        + ForwardRule("127.0.0.1", origin_port, protocols="connect").xml() + "  </forward>"))


def configure_bare(path, _origin_port):
    """The local client may use the web interface and nothing else."""
    edit(path, r"<privileges>[^<]*</privileges>", "<privileges>interface</privileges>")


def configure_no_interface(path, _origin_port):
    """The local client may make proxy requests but not use the web interface."""
    edit(path, r"<privileges>[^<]*</privileges>", "<privileges>proxy,connect</privileges>")


def configure_stranger(path, _origin_port):
    """No access rule admits the local client."""
    edit(path, r"<ip_ranges>127\.0\.0\.1</ip_ranges>", "<ip_ranges>10.0.0.1</ip_ranges>")


def configure_account(path, _origin_port):
    """The local client must name the account bob."""
    edit(path, r"<username></username>\s*<password></password>",
         "<username>bob</username><password>pw</password>")


CONFIGURATIONS = {"open": configure_open, "upstream": configure_upstream, "bare": configure_bare,
                  "no-interface": configure_no_interface, "stranger": configure_stranger,
                  "account": configure_account}


@pytest.fixture(scope="module")
def refusal_proxy(tmp_path_factory, origin_server):
    """Starts, on first use, the proxy of one configuration (a name of
    CONFIGURATIONS) with both access logs and every log category; returns
    (proxy, port, logs). Every proxy is stopped at the end of the module and
    its output must hold no sanitizer report."""
    launched = []
    started = {}

    def get(name):
        if name not in started:
            started[name] = launch_proxy(
                tmp_path_factory.mktemp(name), launched,
                general={"ctimeout": CLIENT_TIMEOUT_SECS},
                edit=lambda path: CONFIGURATIONS[name](path, origin_server.port))
        return started[name]

    yield get
    stop_clean(launched)


@dataclass
class Refusal:
    id: str
    proxy: str          # the configuration that serves it
    request: str        # {port}: the proxy's, {origin}: the origin's, {dead}: a closed port
    template: str       # the page's X-Template; None: nothing is sent
    status: int         # of the access-log record, and so of the status line
    filter: str         # the extended record's filter name and reason
    reason: str
    half_close: bool = False    # the client closes its side after the request
    forwarded: bool = False     # the origin, taken for an upstream proxy, sees a CONNECT


def proxy_get(url, host):
    return f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n"


CONNECT_443 = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"

REFUSALS = [
    Refusal("access-refused", "stranger",
            proxy_get("http://127.0.0.1:{origin}/hello", "127.0.0.1:{origin}"),
            "noaccess", 403, "access-section", "access policy restrictions"),
    Refusal("authentication-required", "account",
            proxy_get("http://127.0.0.1:{origin}/hello", "127.0.0.1:{origin}"),
            "badauth", 407, "access-restrictions", "Proxy Authentication Required"),
    Refusal("connect-refused", "bare", CONNECT_443, "noaccess", 403, "security",
            "CONNECT Method"),
    Refusal("transparent-refused", "bare", proxy_get("/kind", "127.0.0.1:1"), "noaccess", 403,
            "security", "Transparent"),
    Refusal("proxy-refused", "bare", proxy_get("http://127.0.0.1:1/kind", "127.0.0.1:1"),
            "noaccess", 403, "security", "Proxy"),
    Refusal("connect-port-refused", "open",
            "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n", "noaccess", 403,
            "security-restrictions", "CONNECT:8443"),
    Refusal("connect-refused-upstream", "upstream", CONNECT_443, "noconnect", 503, "-", "-",
            forwarded=True),
    Refusal("url-filter", "open",
            proxy_get("http://127.0.0.1:{origin}/blocked/file.exe", "127.0.0.1:{origin}"),
            "blocked", 403, "url-filter", "-"),
    Refusal("malformed", "open", "GET /missing-host HTTP/1.0\r\n\r\n", "nofile", 403, "security",
            "malformatted request"),
    Refusal("proxy-itself", "open", proxy_get("/loop", "localhost:{port}"), "nofile", 405,
            "security-restrictions", "request to {port}"),
    Refusal("web-interface", "no-interface",
            proxy_get("http://pelmora.proxy/config", "pelmora.proxy"), "noaccess", 403,
            "security", "web interface"),
    Refusal("connection-failed", "open",
            proxy_get("http://127.0.0.1:{dead}/nowhere", "127.0.0.1:{dead}"), "noconnect", 503,
            "-", "-"),
    Refusal("bad-protocol", "open",
            proxy_get("gopher://127.0.0.1:{origin}/menu", "127.0.0.1:{origin}"), "badprotocol",
            403, "security", "bad protocol"),
    Refusal("header-timeout", "open", "", None, 408, "security-restrictions",
            "keepalive timeout"),
    # Malformed requests are answered before the close, with the status the
    # fault calls for.
    Refusal("invalid-header", "open",
            "GET http://127.0.0.1/ HTTP/1.1\r\nNo colon in this line\r\nHost: 127.0.0.1\r\n\r\n",
            "badrequest", 400, "security-restrictions", "invalid headers"),
    Refusal("negative-length", "open",
            "POST http://127.0.0.1:{origin}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            "Content-Length: -5\r\n\r\n", "badrequest", 400, "security-restrictions",
            "invalid headers"),
    Refusal("two-host-lines", "open",
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\nHost: 127.0.0.2\r\n\r\n",
            "badrequest", 400, "security-restrictions", "invalid headers"),
    Refusal("target-too-long", "open",
            proxy_get("http://127.0.0.1:{origin}/" + "u" * 2100, "127.0.0.1:{origin}"),
            "badrequest", 414, "security-restrictions", "invalid headers"),
    Refusal("header-line-too-long", "open",
            "GET http://127.0.0.1:{origin}/ HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            "X-Big: " + "b" * 70000 + "\r\n\r\n", "badrequest", 431, "security-restrictions",
            "invalid headers"),
    Refusal("header-too-large", "open",
            "GET http://127.0.0.1:{origin}/ HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            + "".join(f"X-Line-{n}: " + "l" * 1000 + "\r\n" for n in range(100)) + "\r\n",
            "badrequest", 431, "security-restrictions", "invalid headers"),
    Refusal("unknown-transfer-coding", "open",
            "POST http://127.0.0.1:{origin}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            "Transfer-Encoding: gzip, chunked\r\n\r\n", "badrequest", 501,
            "security-restrictions", "invalid headers"),
    Refusal("chunked-not-last", "open",
            "POST http://127.0.0.1:{origin}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            "Transfer-Encoding: gzip\r\n\r\n", "badrequest", 400, "security-restrictions",
            "invalid headers"),
    Refusal("incomplete-body", "open",
            "POST http://127.0.0.1:{origin}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
            "Content-Length: 10\r\n\r\nabc", None, 400, "security-restrictions",
            "incomplete request body", half_close=True),
]


def closed_port():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        return unused.getsockname()[1]


@pytest.mark.parametrize("case", REFUSALS, ids=[case.id for case in REFUSALS])
def test_refusal_answers_with_the_status_of_its_record(refusal_proxy, origin, case):
    proxy, port, logs = refusal_proxy(case.proxy)
    values = {"port": port, "origin": origin.port, "dead": closed_port()}
    before = len(logs.native())
    started = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT_SECS + 30) as sock:
        sock.sendall(case.request.format(**values).encode())
        if case.half_close:
            sock.shutdown(socket.SHUT_WR)
        response = read_response(SocketReader(sock))

    native, extended = logs.wait(before + 1)
    assert (len(native), len(extended)) == (before + 1, before + 1), (
        read_text(logs.native_path), proxy.log_text()[-4000:])
    native, extended = native[-1], extended[-1]
    assert native["status"] == extended["status"] == str(case.status), (native, extended)
    assert (extended["filter"], extended["reason"]) == (case.filter, case.reason.format(**values))
    assert float(native["start"]) >= started - 1
    assert [seen.method for seen in origin.requests()] == (["CONNECT"] if case.forwarded
                                                           else []), origin.requests()

    if case.template is None:
        assert response is None, response.raw_head
        return
    assert response is not None, proxy.log_text()[-4000:]
    assert not 200 <= response.status < 300, response.raw_head
    assert response.status == case.status, response.raw_head
    assert response.header("X-Template") == case.template, response.raw_head
    assert response.header("Cache-Control") == "no-cache", response.raw_head


MISSPELT = [
    # (a text of the shipped configuration, the misspelt element put after it
    # (or before it, for the end of the root), what the log names)
    ("<cports>443</cports>", "<cprts>443</cprts>", True,
     "unknown element <cprts> in a <general> item of section general"),
    ("<allow_first>true</allow_first>", "<alow_first>true</alow_first>", True,
     "unknown element <alow_first> in the global options of section access"),
    ("</pelmora>", "<netwrk><listen/></netwrk>", False, "unknown section <netwrk>"),
]


def test_misspelt_configuration_elements_stop_start_up(tmp_path):
    """A misspelt name would leave its setting at the default (a misspelt
    cports lets CONNECT reach every port): the proxy does not start, and
    names every one of them with its line."""
    port = free_port()
    path = proxy_config(tmp_path, port)
    for anchor, text, is_after, _ in MISSPELT:
        edit(path, re.escape(anchor), lambda match, text=text, is_after=is_after: (
            match.group(0) + "\n" + text if is_after else text + "\n" + match.group(0)))
    lines = read_text(path).split("\n")
    log_path = tmp_path / "misspelt.log"
    result = run(["-f", "-c", path, "-s", SECTION_FILE, "-l", str(log_path)], timeout=60)
    assert result.returncode == 1
    log = read_text(str(log_path))
    for _, text, _, name in MISSPELT:
        line_number = next(number for number, line in enumerate(lines, 1) if text in line)
        assert f"configuration line {line_number}: {name}\n" in log, log[-4000:]
    assert f"not loaded: {len(MISSPELT)} unknown elements" in log
    assert f"listening on 127.0.0.1:{port}" not in log
