"""The request pipeline's refusals, driven with raw sockets and curl against
the real binary: header time-outs on new and kept connections, an invalid
header, CONNECT without its privilege and to a refused port, transparent and
proxy requests without theirs, a transparent request without a usable Host
line, one completed from its Host line, one for the proxy's own port, a
server that cannot be reached, a scheme without a protocol handler and a
request for the web interface. Each answers (or stays silent) as documented
and leaves one record in each access log, checked field by field."""
import re
import socket
import time

import pytest

from conftest import read_text
from peers import (HELLO_BODY, SocketReader, check_records, closed_by_peer, curl, one_record,
                   proxy_request, read_response)

CLIENT_TIMEOUT_SECS = 2    # the general rule's ctimeout in these tests
# The shipped access rule's privileges, plus both kinds of transparent request.
PRIVILEGES = "interface,proxy,connect,transparent,transparent_host"

# The user the access rule (it asks for no authentication) names the client.
ANONYMOUS = "anonymous@127.0.0.1"


def grant(privileges):
    """An edit for launch_proxy(): the one access rule's privileges become
    <privileges>."""
    def edit(path):
        text, count = re.subn(r"<privileges>[^<]*</privileges>",
                              f"<privileges>{privileges}</privileges>", read_text(path))
        assert count == 1, "the shipped configuration has one access rule"
        with open(path, "w") as handle:
            handle.write(text)
    return edit


@pytest.fixture
def pipeline_proxy(forward_proxy):
    """Starts a proxy on the shipped configuration with a short client
    time-out and the access rule's privileges set to <privileges>, both
    access logs in the test's directory; waits until it listens. Returns
    (proxy, port, logs). Every proxy's output must hold no sanitizer report."""
    def start(privileges=PRIVILEGES):
        return forward_proxy(general={"ctimeout": CLIENT_TIMEOUT_SECS}, edit=grant(privileges))
    return start


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    return sock, SocketReader(sock)


def ask(port, data):
    """Sends <data> on a new connection; (response or None, whether the proxy
    closed the connection afterwards)."""
    sock, reader = connect(port)
    with sock:
        sock.sendall(data)
        response = read_response(reader)
        closed = response is None or closed_by_peer(sock, 5)
    return response, closed


def refusal_records(logs, url, proxy, port, started, **want):
    """Checks the only record of <url>: a refusal made by the proxy itself.
    A refusal before the request is known has no profile list: "-"."""
    native, extended = one_record(logs, url, proxy)
    fields = dict(cachecode="TCP_DENIED", peercode="DIRECT", peer="pelmora", size=0, mime="-")
    fields.update(want)
    check_records(native, extended, port, started, url=url, **fields)


def page_of(response):
    """(status, X-Template, keep-alive line) of a page the proxy sent."""
    keep = response.header("Proxy-Connection") or response.header("Connection")
    return response.status, response.header("X-Template"), keep


def test_new_connection_that_sends_nothing_times_out(pipeline_proxy):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    sock, reader = connect(port)
    with sock:
        assert closed_by_peer(sock, CLIENT_TIMEOUT_SECS + 10)
        assert reader.data == b""
        assert time.time() - started >= CLIENT_TIMEOUT_SECS - 0.5
    # Nothing was read: no user is known.
    refusal_records(logs, "-", proxy, port, started, method="-", status=408, agent="-",
                    referer="-", filter="security-restrictions", reason="keepalive timeout",
                    user="-", profiles="-")
    assert "timeout waiting for request #1 header from 127.0.0.1" in proxy.log_text()


def test_kept_connection_that_stops_inside_a_header_times_out(pipeline_proxy):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    sock, reader = connect(port)
    with sock:
        # A refusal that keeps the connection: the request for the proxy's
        # own port. Then half a request line.
        sock.sendall(proxy_request("GET", "/first", f"127.0.0.1:{port}"))
        response = read_response(reader)
        assert response is not None and page_of(response) == (405, "nofile", "keep-alive")
        sock.sendall(b"GET http://127.0.0.1/second HT")
        assert closed_by_peer(sock, CLIENT_TIMEOUT_SECS + 10)
    # Refused before its URL was completed: the record shows the path.
    refusal_records(logs, "/first", proxy, port, started, method="GET", status=405,
                    filter="security-restrictions", reason=f"request to {port}", user=ANONYMOUS)
    # The user belongs to the connection: the second record keeps it.
    refusal_records(logs, "-", proxy, port, started, method="-", status=408, agent="-",
                    referer="-", filter="security-restrictions", reason="header timeout",
                    user=ANONYMOUS, profiles="-")
    assert "timeout waiting for request #2 header from 127.0.0.1" in proxy.log_text()


def test_connect_without_the_connect_privilege_is_refused(pipeline_proxy):
    proxy, port, logs = pipeline_proxy(privileges="proxy,transparent,transparent_host")
    started = time.time()
    response, closed = ask(port, b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
                                 b"User-Agent: pelmora-test/1.0\r\n"
                                 b"Referer: http://referer.test/page\r\n\r\n")
    assert page_of(response) == (403, "noaccess", "close") and closed
    refusal_records(logs, "connect://127.0.0.1:443/", proxy, port, started, method="CONNECT",
                    status=403, filter="security", reason="CONNECT Method", user=ANONYMOUS)
    assert "Blocked Security Breach: 127.0.0.1 attempted a CONNECT request" in proxy.log_text()


@pytest.mark.parametrize("privileges, request_text, url, kind", [
    ("proxy,connect", b"GET /kind HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "/kind",
     "Transparent"),
    ("transparent,transparent_host,connect",
     b"GET http://127.0.0.1:1/kind HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
     "http://127.0.0.1:1/kind", "Proxy"),
], ids=["transparent", "proxy"])
def test_request_kind_without_its_privilege_is_refused(pipeline_proxy, privileges, request_text,
                                                       url, kind):
    proxy, port, logs = pipeline_proxy(privileges=privileges)
    started = time.time()
    response, closed = ask(port, request_text)
    assert page_of(response) == (403, "noaccess", "close") and closed
    refusal_records(logs, url, proxy, port, started, method="GET", status=403, agent="-",
                    referer="-", filter="security", reason=kind, user=ANONYMOUS)
    assert "Blocked: Security Breach: 127.0.0.1 attempted an unacceptable protocol" \
        in proxy.log_text()


def test_invalid_header_is_answered_400_and_the_connection_closes(pipeline_proxy):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    response, closed = ask(port, b"GET http://127.0.0.1/ HTTP/1.1\r\nNo colon in this line\r\n"
                                 b"Host: 127.0.0.1\r\n\r\n")
    assert page_of(response) == (400, "badrequest", "close") and closed
    refusal_records(logs, "-", proxy, port, started, method="-", status=400, agent="-",
                    referer="-", filter="security-restrictions", reason="invalid headers",
                    user="-", profiles="-")
    assert "invalid header recieved from 127.0.0.1" in proxy.log_text()


def test_connect_to_a_port_outside_cports_is_refused(pipeline_proxy):
    # The shipped rule lets CONNECT reach port 443 only.
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    response, closed = ask(port, b"CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"
                                 b"User-Agent: pelmora-test/1.0\r\n"
                                 b"Referer: http://referer.test/page\r\n\r\n")
    assert page_of(response) == (403, "noaccess", "close") and closed
    assert b"Access denied" in response.body
    refusal_records(logs, "connect://127.0.0.1:8443/", proxy, port, started, method="CONNECT",
                    status=403, filter="security-restrictions", reason="CONNECT:8443",
                    user=ANONYMOUS)
    assert "[IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8443" \
        in proxy.log_text()


# An IPv6 address in the Host line is usable: test_ipv6.py takes a
# transparent request to the server it names.
@pytest.mark.parametrize("request_text, blocked", [
    (b"GET /missing-host HTTP/1.0\r\n\r\n", "/missing-host"),
], ids=["no-host-line"])
def test_transparent_request_without_a_usable_host_is_malformed(pipeline_proxy, request_text,
                                                                  blocked):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    response, closed = ask(port, request_text)
    assert page_of(response) == (403, "nofile", "close") and closed
    assert b"/missing-host not found" in response.body
    refusal_records(logs, "/missing-host", proxy, port, started, method="GET", status=403,
                    agent="-", referer="-", filter="security", reason="malformatted request",
                    user=ANONYMOUS)
    assert "[IP:127.0.0.1] Breach: malformatted request header" in proxy.log_text()
    assert f"[IP:127.0.0.1] blocked: {blocked}" in proxy.log_text()


def test_transparent_request_takes_its_server_from_the_host_line(pipeline_proxy, origin):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    sock, reader = connect(port)
    with sock:
        sock.sendall(proxy_request("GET", "/hello?via=host-line", f"127.0.0.1:{origin.port}"))
        response = read_response(reader)
        assert response is not None, proxy.log_text()[-4000:]
        assert (response.status, response.body) == (200, HELLO_BODY)
        # The client spoke to what it took for the server: no proxy lines.
        assert response.header("Proxy-Connection") is None
        assert response.header("Connection") == "keep-alive"
    [seen] = origin.requests()
    assert (seen.method, seen.target) == ("GET", "/hello?via=host-line")
    url = f"http://127.0.0.1:{origin.port}/hello?via=host-line"
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="GET", url=url, status=200,
                  size=len(HELLO_BODY), mime="text/plain", user=ANONYMOUS)


def test_transparent_request_for_the_proxys_own_port_is_refused(pipeline_proxy, origin):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    sock, reader = connect(port)
    with sock:
        sock.sendall(proxy_request("GET", "/loop", f"localhost:{port}"))
        response = read_response(reader)
        assert page_of(response) == (405, "nofile", "keep-alive")
        assert b"/loop not found" in response.body
        # Still open: a second request on the same connection is served.
        sock.sendall(proxy_request("GET", origin.url("/hello"), f"127.0.0.1:{origin.port}"))
        second = read_response(reader)
        assert second is not None and (second.status, second.body) == (200, HELLO_BODY)
    refusal_records(logs, "/loop", proxy, port, started, method="GET",
                    status=405, filter="security-restrictions", reason=f"request to {port}",
                    user=ANONYMOUS)
    assert f"[IP:127.0.0.1] Breach: denied: transparent:{port}" in proxy.log_text()


def test_server_that_cannot_be_reached_gets_the_connection_failed_page(pipeline_proxy, tmp_path):
    proxy, port, logs = pipeline_proxy()
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        dead = unused.getsockname()[1]
    started = time.time()
    url = f"http://127.0.0.1:{dead}/nowhere"
    result = curl(str(tmp_path), url, port)
    assert (result.code, result.status) == (0, 503), result.stderr
    assert result.header("X-Template") == "noconnect"
    assert f"Connection to 127.0.0.1:{dead} failed".encode() in result.body
    refusal_records(logs, url, proxy, port, started, method="GET", status=503,
                    cachecode="TCP_CONNECTION_FAILED", user=ANONYMOUS)
    assert "[IP:127.0.0.1] connection failed host: 127.0.0.1" in proxy.log_text()


def test_scheme_without_a_protocol_handler_is_refused(pipeline_proxy, origin):
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    url = f"gopher://127.0.0.1:{origin.port}/menu"
    response, closed = ask(port, proxy_request("GET", url, f"127.0.0.1:{origin.port}"))
    assert page_of(response) == (403, "badprotocol", "close") and closed
    assert b"Protocol not implemented" in response.body
    assert origin.requests() == []
    refusal_records(logs, url, proxy, port, started, method="GET", status=403,
                    filter="security", reason="bad protocol", user=ANONYMOUS)
    assert "[IP:127.0.0.1] Breach: protocol: gopher" in proxy.log_text()
    assert "[IP:127.0.0.1] blocked: 127.0.0.1/menu" in proxy.log_text()


def test_request_for_the_web_interface_is_answered_not_forwarded(pipeline_proxy):
    """The interface answers its own requests: a page of its own, recorded as
    sent by the proxy, never a request to a host of that name."""
    proxy, port, logs = pipeline_proxy()
    started = time.time()
    url = "http://pelmora.proxy/connections"
    response, _ = ask(port, proxy_request("GET", url, "pelmora.proxy"))
    assert response.status == 200 and response.header("X-Template") is None
    assert response.header("Cache-Control") == "no-cache"
    assert b"Total Active Connections: " in response.body
    native, extended = one_record(logs, "http://pelmora.proxy:80/connections", proxy)
    check_records(native, extended, port, started, method="GET",
                  url="http://pelmora.proxy:80/connections", status=200,
                  size=lambda n: n > len(response.body), mime="text/html",
                  cachecode="TCP_MISS", peer="pelmora", user=ANONYMOUS)
    assert "request for web interface from 127.0.0.1" in proxy.log_text()
