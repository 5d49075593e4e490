"""CONNECT tunnels filtered by the TLS server name through the real binary:
curl -p tunnels to a local TLS server whose name (the SNI, differing from
the CONNECT host) a URL-filter rule or a URL-blacklist category blocks are
closed after the 200 without the server ever seeing the ClientHello, with
the block in the system log and in both access logs; an allowed name works
end to end; a hello split over two records, or padded past 16 KiB, is read
whole, and one too large to read within 64 KiB is refused; plain bytes and
a server that speaks first still go through the tunnel at once."""
import os
import socket
import ssl
import threading
import time

import pytest

from peers import (HELLO_BODY, SocketReader, check_records, curl, one_record, read_response,
                   tls_origin)
from scripted_server import ScriptedServer
from test_filters import filter_section, replace_sections
from test_urlbl import blacklist, urlbl_section

GREETING = b"220 greeter ready\r\n"


class NamedTlsServer:
    """The scripted TLS origin, recording the server name of every
    ClientHello it reads."""

    def __init__(self, directory):
        self.server, self.ca = tls_origin(directory)
        self.lock = threading.Lock()
        self.names = []
        self.server.tls_context.sni_callback = self._hello

    def _hello(self, _sock, name, _context):
        with self.lock:
            self.names.append(name)

    def seen(self):
        with self.lock:
            return list(self.names)

    def reset(self):
        self.server.reset()
        with self.lock:
            self.names = []


@pytest.fixture(scope="module")
def named_tls(tmp_path_factory):
    server = NamedTlsServer(str(tmp_path_factory.mktemp("sni-tls")))
    yield server
    server.server.stop()


@pytest.fixture(scope="module")
def greeter():
    """A server that greets each client first and then waits for it: it
    holds every connection open, reading nothing, until it stops."""
    def greet(sock, _number):
        sock.sendall(GREETING)
        server.stopping.wait()

    with ScriptedServer(greet, backlog=8) as server:
        yield server.port


@pytest.fixture
def sni_proxy(forward_proxy, named_tls, origin, greeter, tmp_path):
    """A proxy whose URL filter denies blocked.test and whose URL blacklist
    denies the "ads" category (shop.test), with CONNECT allowed to the TLS
    server, the plain origin and the greeter."""
    named_tls.reset()
    cports = f"443,{named_tls.server.port},{origin.port},{greeter}"
    directory = blacklist(str(tmp_path / "blacklist"))
    sections = {
        "url-filtering": filter_section(False, deny=[("no blocked", r"^blocked\.test$", "")]),
        "urlblacklist": urlbl_section(directory, deny=[("no ads", "ads")]),
    }
    proxy, port, logs = forward_proxy(general={"cports": cports},
                                      edit=replace_sections(sections))
    assert proxy.wait_log("loaded 2 categories"), proxy.log_text()[-4000:]
    return proxy, port, logs


def tunnel_curl(tmp_path, named_tls, name, port):
    """curl through a CONNECT tunnel to 127.0.0.1 with <name> as the TLS
    server name (and the name the certificate is checked against)."""
    tls_port = named_tls.server.port
    return curl(str(tmp_path), f"https://{name}:{tls_port}/hello", port,
                ["-p", "--cacert", named_tls.ca,
                 "--connect-to", f"{name}:{tls_port}:127.0.0.1:{tls_port}"], timeout=60)


# (name, filter, reason, the filter's own system-log line)
BLOCKED = [
    ("blocked.test", "url-filter", "-", "[IP:127.0.0.1] blocked: blocked.test/"),
    ("www.shop.test", "urlbl", "ads", "blocked www.shop.test/"),
]


@pytest.mark.parametrize("name, filter_name, reason, filter_line", BLOCKED,
                         ids=[case[1] for case in BLOCKED])
def test_blocked_server_name_closes_the_tunnel(sni_proxy, named_tls, tmp_path, name,
                                               filter_name, reason, filter_line):
    proxy, port, logs = sni_proxy
    tls_port = named_tls.server.port
    started = time.time()
    result = tunnel_curl(tmp_path, named_tls, name, port)
    assert result.code != 0 and result.body == b"", (result, proxy.log_text()[-4000:])
    # The proxy opened the tunnel to the CONNECT host, not to the name.
    assert f"CONNECT [IP:127.0.0.1] 127.0.0.1:{tls_port}" in proxy.log_text()
    url = f"https://{name}:{tls_port}/"
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="CONNECT", url=url, status=403,
                  size=0, mime="-", referer="-", cachecode="TCP_DENIED", peercode="DIRECT",
                  peer="pelmora", filter=filter_name, reason=reason, user=native["user"])
    assert native["user"] in ("-", "anonymous@127.0.0.1")
    log = proxy.log_text()
    assert filter_line in log, log[-4000:]
    assert (f"[IP:127.0.0.1] CONNECT 127.0.0.1:{tls_port} closed: server name {name} "
            f"blocked by {filter_name}") in log, log[-4000:]
    # The server's connection was closed before any hello reached it.
    assert named_tls.seen() == [] and named_tls.server.requests() == []


def test_allowed_server_name_works_end_to_end(sni_proxy, named_tls, tmp_path):
    proxy, port, logs = sni_proxy
    tls_port = named_tls.server.port
    started = time.time()
    result = tunnel_curl(tmp_path, named_tls, "localhost", port)
    assert result.code == 0 and (result.status, result.body) == (200, HELLO_BODY), (
        result.stderr, proxy.log_text()[-4000:])
    assert named_tls.seen() == ["localhost"]
    assert [r.target for r in named_tls.server.requests()] == ["/hello"]
    url = f"connect://127.0.0.1:{tls_port}/"
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="CONNECT", url=url, status=200,
                  size=lambda n: n > len(HELLO_BODY), mime="-", referer="-",
                  user=native["user"])
    assert "closed: server name" not in proxy.log_text()


def client_hello(name):
    """The ClientHello records Python's TLS client sends for <name>."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=name)
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def split_records(hello, at):
    """<hello> (one handshake record) as two records, cut <at> bytes into
    its fragment."""
    assert hello[0] == 22 and int.from_bytes(hello[3:5], "big") == len(hello) - 5
    head, fragment = hello[:3], hello[5:]
    first, second = fragment[:at], fragment[at:]
    return (head + len(first).to_bytes(2, "big") + first
            + head + len(second).to_bytes(2, "big") + second)


def open_tunnel(port, target_port, with_connect=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n"
                 f"Host: 127.0.0.1:{target_port}\r\n\r\n".encode() + with_connect)
    reader = SocketReader(sock)
    head = reader.read_until(b"\r\n\r\n", 65536)
    assert head is not None and head.startswith(b"HTTP/1.1 200 "), head
    return sock, reader


def closed_within(sock, timeout):
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def test_hello_split_over_two_records_is_read_whole(sni_proxy, named_tls):
    proxy, port, logs = sni_proxy
    hello = split_records(client_hello("blocked.test"), 40)
    sock, _ = open_tunnel(port, named_tls.server.port)
    with sock:
        sock.sendall(hello[:30])
        time.sleep(0.3)
        sock.sendall(hello[30:])
        assert closed_within(sock, 30), proxy.log_text()[-4000:]
    native, _ = one_record(logs, f"https://blocked.test:{named_tls.server.port}/", proxy)
    assert (native["cachecode"], native["status"]) == ("TCP_DENIED", "403")
    assert named_tls.seen() == []


@pytest.mark.parametrize("with_connect", [False, True], ids=["after-200", "with-connect"])
def test_plain_bytes_still_relay(sni_proxy, origin, with_connect):
    proxy, port, _ = sni_proxy
    request = (f"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
               "Connection: close\r\n\r\n").encode()
    sock, reader = open_tunnel(port, origin.port, request if with_connect else b"")
    with sock:
        if not with_connect:
            sock.sendall(request)
        response = read_response(reader)
        assert response is not None and (response.status, response.body) == (
            200, HELLO_BODY), proxy.log_text()[-4000:]
    assert [r.target for r in origin.requests()] == ["/hello"]


def test_server_that_speaks_first_is_not_held_back(sni_proxy, greeter):
    """The proxy waits up to the client time-out (60 s) for a hello, but not
    once the server has spoken."""
    proxy, port, _ = sni_proxy
    started = time.monotonic()
    sock, reader = open_tunnel(port, greeter)
    with sock:
        sock.settimeout(30)
        greeting = reader.read_until(b"\r\n", 4096)
        assert greeting == GREETING, proxy.log_text()[-4000:]
    assert time.monotonic() - started < 20


def padded_hello(name, extra=None):
    """Python's ClientHello for <name> with <extra> more bytes (None: as many
    as its extensions block can hold) in unknown extensions put first, cut
    into records of at most 16 KiB as a client sends a hello that large."""
    record = client_hello(name)
    assert record[0] == 22 and int.from_bytes(record[3:5], "big") == len(record) - 5
    handshake = record[5:]
    body = handshake[4:]
    at = 2 + 32
    at += 1 + body[at]                                       # session id
    at += 2 + int.from_bytes(body[at:at + 2], "big")          # cipher suites
    at += 1 + body[at]                                       # compression methods
    extensions = body[at + 2:]
    if extra is None:
        extra = 65535 - len(extensions)
    padding = b""
    while extra > 0:
        size = min(extra - 4, 60000)
        padding += (0xFFAA).to_bytes(2, "big") + size.to_bytes(2, "big") + b"\0" * size
        extra -= 4 + size
    extensions = padding + extensions
    body = body[:at] + len(extensions).to_bytes(2, "big") + extensions
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    out = b""
    for start in range(0, len(handshake), 16384):
        piece = handshake[start:start + 16384]
        out += record[:3] + len(piece).to_bytes(2, "big") + piece
    return out


def test_hello_over_16_kib_is_still_checked(sni_proxy, named_tls):
    """A ClientHello padded past 16 KiB (two records) is read whole: its
    blocked name closes the tunnel before the server sees it."""
    proxy, port, logs = sni_proxy
    hello = padded_hello("blocked.test", 20000)
    assert 20000 < len(hello) < 65536
    sock, _ = open_tunnel(port, named_tls.server.port)
    with sock:
        sock.sendall(hello)
        assert closed_within(sock, 30), proxy.log_text()[-4000:]
    native, extended = one_record(logs, f"https://blocked.test:{named_tls.server.port}/", proxy)
    assert (native["cachecode"], native["status"], extended["filter"]) == (
        "TCP_DENIED", "403", "url-filter")
    assert named_tls.seen() == []


def test_hello_too_large_to_read_is_refused(sni_proxy, named_tls):
    """A hello that cannot be whole within 64 KiB cannot show its name: the
    filters would be blind to it, so the tunnel closes unused."""
    proxy, port, logs = sni_proxy
    tls_port = named_tls.server.port
    hello = padded_hello("blocked.test")
    assert len(hello) > 65536
    sock, _ = open_tunnel(port, tls_port)
    with sock:
        try:
            sock.sendall(hello)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the proxy may close while the rest is still on its way
        assert closed_within(sock, 30), proxy.log_text()[-4000:]
    native, extended = one_record(logs, f"connect://127.0.0.1:{tls_port}/", proxy)
    assert (native["cachecode"], native["status"], extended["filter"]) == (
        "TCP_DENIED", "403", "sni")
    assert (f"[IP:127.0.0.1] CONNECT 127.0.0.1:{tls_port} closed: server name unreadable"
            in proxy.log_text()), proxy.log_text()[-4000:]
    assert named_tls.seen() == [] and named_tls.server.requests() == []
