"""Faults of the HTTP exchange found by probing the real binary, each driven
against it with raw sockets, curl and scripted origins on 127.0.0.1:

- a large upload with "Expect: 100-continue" to an HTTP/1.0 origin that
  never sends 100 goes through at once, the expectation is not passed on
  where it cannot be answered, and a final answer that comes instead of the
  100 reaches the client;
- a client that shuts its sending side after a complete request (GET, a
  POST with a declared or a chunked body) still gets the answer, and a
  CONNECT tunnel passes such a half-close on to the server, whose answer
  still reaches the client;
- a request or response header that trickles in a byte at a time must come
  whole within the time-out counted from its first byte, and a response that
  began is never asked for again;
- a request framed both by Content-Length and chunked coding is answered and
  then its connection closes: what follows is not read as a request;
- an origin that sends interim answers without end, or a status outside
  100-599, gets the client a 502 in bounded time."""
import http.server
import os
import socket
import threading
import time

import pytest

from peers import (HELLO_BODY, OriginServer, SocketReader, closed_by_peer, curl, one_record,
                   proxy_request, read_response, sha256)
from scripted_server import ScriptedServer

SHORT_SECS = 2          # the time-outs of the tests that wait for one
TRICKLE_SECS = 0.3      # between two bytes of a trickled header
MARGIN_SECS = 2.5       # scheduling slack on top of a time-out


def connect(port, timeout=30):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return sock, SocketReader(sock)


class Replay:
    """Stands in for a socket that already gave all it had: <data>."""

    def __init__(self, data):
        self.data = data

    def recv(self, size):
        out, self.data = self.data[:size], self.data[size:]
        return out


def read_all(sock, timeout=30):
    """Everything until the peer ends its stream (or resets it)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


# --------------------------------------------------------------------------
# Scripted peers

class Http10Origin:
    """Python's http.server speaking HTTP/1.0, as a plain site runs it: it
    never sends 100 Continue and reads a POST body as soon as the header is
    in. Answers a POST with the length and digest of the body it read and
    records the header lines of every request."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with origin.lock:
                    origin.requests.append((self.command, self.path, dict(self.headers.items()),
                                            len(body)))
                text = ("length=%d sha256=%s\n" % (len(body), sha256(body))).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.1,),
                                       daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class ScriptedOrigin(OriginServer):
    """The origin's listener and connection threads with answers of the
    test's own: each request header is handed to <answer>(sock, reader,
    head, stopping), which reads what else it wants, writes whatever it
    likes and returns True to keep reading requests on that connection.
    Records (connection number, request line, header block) of every
    request."""

    def __init__(self, answer):
        self.answer = answer
        super().__init__()

    def seen(self):
        with self.lock:
            return list(self.received)

    def handle(self, sock, number):
        reader = SocketReader(sock)
        try:
            sock.settimeout(30)
            while not self.stopping.is_set():
                head = reader.read_until(b"\r\n\r\n", 65536)
                if head is None:
                    return
                line = head.split(b"\r\n", 1)[0].decode("latin-1")
                with self.lock:
                    self.received.append((number, line, head))
                if not self.answer(sock, reader, head, self.stopping):
                    return
        except (OSError, ValueError):
            return


@pytest.fixture
def http10_origin():
    origin = Http10Origin()
    yield origin
    origin.stop()


@pytest.fixture
def scripted_origins():
    """Starts ScriptedOrigins on demand; stops each at the end."""
    started = []

    def start(answer):
        origin = ScriptedOrigin(answer)
        started.append(origin)
        return origin

    yield start
    for origin in started:
        origin.stop()


# --------------------------------------------------------------------------
# Expect: 100-continue

UPLOAD = bytes(range(256)) * (3 * 4096)       # 3 MB: over the 1 MB upload buffer, streamed


def test_large_upload_to_an_http10_origin_does_not_wait_for_100(forward_proxy, http10_origin,
                                                                 tmp_path):
    # A client time-out long enough to tell a wait for the 100 from a quick pass.
    proxy, port, _ = forward_proxy(general={"ctimeout": 12})
    path = tmp_path / "upload.bin"
    path.write_bytes(UPLOAD)
    started = time.monotonic()
    result = curl(str(tmp_path), http10_origin.url("/upload"), port,
                  ["--data-binary", f"@{path}", "-H", "Content-Type: application/octet-stream",
                   "-H", "Expect: 100-continue"], timeout=60)
    took = time.monotonic() - started
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-3000:])
    assert result.body == b"length=%d sha256=%s\n" % (len(UPLOAD), sha256(UPLOAD).encode())
    # curl waits one second for a 100 and the proxy as long for the origin's.
    assert took < 6, f"the upload took {took:.1f} s"
    assert len(http10_origin.seen()) == 1


# (request version, whether the origin sees the Expect line)
EXPECT_CASES = [
    ("HTTP/1.0", False),   # the expectation means nothing in HTTP/1.0: dropped
    ("HTTP/1.1", True),    # passed on; the 100 is waited for one second only
]


@pytest.mark.parametrize("version, passed", EXPECT_CASES, ids=[case[0] for case in EXPECT_CASES])
def test_expectation_towards_an_origin_that_never_answers_it(forward_proxy, http10_origin,
                                                             version, passed):
    proxy, port, _ = forward_proxy(general={"ctimeout": 12})
    body = b"x" * 5000
    sock, reader = connect(port)
    with sock:
        started = time.monotonic()
        sock.sendall(proxy_request("POST", http10_origin.url("/form"),
                                   f"127.0.0.1:{http10_origin.port}", version=version,
                                   headers=["Expect: 100-continue",
                                            f"Content-Length: {len(body)}"]))
        # Like curl: the body follows after a second without a 100.
        sock.settimeout(1)
        try:
            reader.data += sock.recv(65536)
        except socket.timeout:
            pass
        sock.settimeout(30)
        sock.sendall(body)
        response = read_response(reader)
        took = time.monotonic() - started
    assert response is not None and response.status == 200, proxy.log_text()[-3000:]
    assert response.body == b"length=%d sha256=%s\n" % (len(body), sha256(body).encode())
    assert took < 6, f"{version}: answered after {took:.1f} s"
    seen = http10_origin.seen()
    assert len(seen) == 1
    has_expect = any(name.lower() == "expect" for name in seen[0][2])
    assert has_expect == passed, seen[0][2]


def test_final_answer_instead_of_100_reaches_the_client(forward_proxy, scripted_origins):
    """The origin refuses the upload outright: its 413 goes to the client,
    no body is sent to it, and neither connection is kept."""
    def answer(sock, reader, head, stopping):
        sock.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n")
        return True

    origin = scripted_origins(answer)
    proxy, port, _ = forward_proxy()
    sock, reader = connect(port)
    with sock:
        sock.sendall(proxy_request("POST", origin.url("/upload"), f"127.0.0.1:{origin.port}",
                                   headers=["Expect: 100-continue",
                                            f"Content-Length: {len(UPLOAD)}"]))
        # Read by hand: an interim 100 asking for the body would be a fault.
        head = reader.read_until(b"\r\n\r\n", 65536)
        assert head is not None and head.startswith(b"HTTP/1.1 413 "), head
        assert reader.read_exactly(8) == b"too big\n"
        assert closed_by_peer(sock, 10)
    assert len(origin.seen()) == 1


# --------------------------------------------------------------------------
# A client that shuts its sending side after asking

def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


# (what, method, path, extra header lines, body bytes as sent, content the origin gets)
HALF_CLOSE_CASES = [
    ("GET", "GET", "/hello", [], b"", None),
    ("POST with a length", "POST", "/echo", ["Content-Length: 11"], b"hello world",
     b"hello world"),
    ("POST chunked", "POST", "/echo", ["Transfer-Encoding: chunked"], chunked(b"hello world"),
     b"hello world"),
]


@pytest.mark.parametrize("what, method, path, lines, sent, content", HALF_CLOSE_CASES,
                         ids=[case[0] for case in HALF_CLOSE_CASES])
def test_client_that_half_closes_after_its_request_gets_the_answer(forward_proxy, origin, what,
                                                                   method, path, lines, sent,
                                                                   content):
    proxy, port, logs = forward_proxy()
    sock, _ = connect(port)
    with sock:
        sock.sendall(proxy_request(method, origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=lines, body=sent))
        sock.shutdown(socket.SHUT_WR)
        raw = read_all(sock)
    response = read_response(SocketReader(Replay(raw)))
    assert response is not None, f"{what}: no answer\n" + proxy.log_text()[-3000:]
    assert response.status == 200
    if content is None:
        assert response.body == HELLO_BODY
    else:
        assert response.body == b"method=POST target=/echo length=%d sha256=%s\n" % (
            len(content), sha256(content).encode())
    # Nothing more can be asked: the answer says so.
    assert (response.header("Proxy-Connection") or "").lower() == "close"
    native, _ = one_record(logs, origin.url(path), proxy)
    assert native["status"] == "200" and native["cachecode"] == "TCP_MISS"


def test_tunnel_passes_a_half_close_on(forward_proxy):
    """A server that answers once it has the client's whole stream: the
    client's half-close must reach it, and its answer the client."""
    got = []

    def answer_at_end(conn, _number):
        conn.settimeout(30)
        data = read_all(conn)
        got.append(data)
        conn.sendall(b"read %d bytes, sha256 %s\n" % (len(data), sha256(data).encode()))

    # Leaving the block waits for the server's thread.
    with ScriptedServer(answer_at_end, backlog=1, join_secs=30) as server:
        proxy, port, _ = forward_proxy(general={"cports": f"443,{server.port}"})
        payload = os.urandom(200000)
        sock, reader = connect(port)
        with sock:
            sock.sendall(f"CONNECT 127.0.0.1:{server.port} HTTP/1.1\r\n"
                         f"Host: 127.0.0.1:{server.port}\r\n\r\n".encode())
            head = reader.read_until(b"\r\n\r\n", 65536)
            assert head is not None and head.startswith(b"HTTP/1.1 200 "), head
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
            answer = bytes(reader.data) + read_all(sock)
    assert got == [payload]
    assert answer == b"read %d bytes, sha256 %s\n" % (len(payload), sha256(payload).encode())


# --------------------------------------------------------------------------
# Headers that trickle in

def test_trickled_request_header_times_out_from_its_first_byte(forward_proxy, origin):
    proxy, port, logs = forward_proxy(general={"ctimeout": SHORT_SECS})
    request = proxy_request("GET", origin.url("/hello"), f"127.0.0.1:{origin.port}")
    sock, _ = connect(port)
    with sock:
        started = time.monotonic()
        closed = False
        # Never the whole header, and no longer than the time-out allows.
        for byte in request[:-1]:
            if time.monotonic() - started > SHORT_SECS + MARGIN_SECS:
                break
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                closed = True
                break
            if closed_by_peer(sock, TRICKLE_SECS):
                closed = True
                break
        took = time.monotonic() - started
    assert closed, "the proxy waited for the whole trickled header"
    assert took < SHORT_SECS + MARGIN_SECS, f"closed after {took:.1f} s"
    assert origin.requests() == []
    native, extended = logs.wait(1)
    assert [(r["status"], r["cachecode"]) for r in native] == [("408", "TCP_DENIED")], native
    assert extended[0]["reason"] == "keepalive timeout"
    assert "timeout waiting for request #1 header from 127.0.0.1" in proxy.log_text()


def trickle_answer(sock, reader, head, stopping):
    """/ok answers at once and keeps the connection; /trickle sends a status
    line and header a byte at a time, then gives up and closes."""
    if b" /ok " in head.split(b"\r\n", 1)[0]:
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True
    text = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Filler: " + b"f" * 200
    deadline = time.monotonic() + 3 * SHORT_SECS
    for byte in text:
        if stopping.wait(TRICKLE_SECS) or time.monotonic() > deadline:
            break
        sock.sendall(bytes([byte]))
    return False


def test_trickled_response_header_times_out_and_is_not_asked_again(forward_proxy,
                                                                   scripted_origins):
    origin = scripted_origins(trickle_answer)
    proxy, port, logs = forward_proxy(general={"timeout": SHORT_SECS})
    host = f"127.0.0.1:{origin.port}"
    sock, reader = connect(port)
    with sock:
        # The first answer leaves a pooled connection, which the second
        # request then takes.
        sock.sendall(proxy_request("GET", origin.url("/ok"), host))
        first = read_response(reader)
        assert first is not None and (first.status, first.body) == (200, b"ok")
        started = time.monotonic()
        sock.sendall(proxy_request("GET", origin.url("/trickle"), host))
        second = read_response(reader)
        took = time.monotonic() - started
    assert second is not None and second.status == 503, proxy.log_text()[-3000:]
    assert second.header("X-Template") == "noconnect"
    assert took < SHORT_SECS + MARGIN_SECS, f"answered after {took:.1f} s"
    seen = [(number, line) for number, line, _ in origin.seen()]
    assert seen == [(1, "GET /ok HTTP/1.1"), (1, "GET /trickle HTTP/1.1")], seen
    native, _ = one_record(logs, origin.url("/trickle"), proxy)
    assert (native["cachecode"], native["status"]) == ("TCP_CONNECTION_FAILED", "503")


# --------------------------------------------------------------------------
# Answers that never become one

def endless_interim(sock, reader, head, stopping):
    """A "100 Continue" every 100 ms for 3 * SHORT_SECS (/flood: 150 interim
    answers at once), then the final answer."""
    path = head.split(b" ")[1]
    if path.endswith(b"/flood"):
        sock.sendall(b"HTTP/1.1 102 Processing\r\n\r\n" * 150)
    else:
        deadline = time.monotonic() + 3 * SHORT_SECS
        while time.monotonic() < deadline and not stopping.wait(0.1):
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    return False


def odd_status(sock, reader, head, stopping):
    sock.sendall(b"HTTP/1.1 999 Whatever\r\nContent-Length: 2\r\n\r\nok")
    return False


# path, answer, the longest the client may wait
NEVER_FINAL = [
    ("/trickle-100", endless_interim, "noconnect", 503, SHORT_SECS + MARGIN_SECS),
    ("/flood", endless_interim, "badresponse", 502, MARGIN_SECS),
    ("/odd", odd_status, "badresponse", 502, MARGIN_SECS),
]


@pytest.mark.parametrize("path, answer, page, status, longest", NEVER_FINAL,
                         ids=[case[0] for case in NEVER_FINAL])
def test_origin_that_never_gives_a_final_answer(forward_proxy, scripted_origins, path, answer,
                                                page, status, longest):
    origin = scripted_origins(answer)
    proxy, port, logs = forward_proxy(general={"timeout": SHORT_SECS})
    sock, reader = connect(port)
    with sock:
        started = time.monotonic()
        sock.sendall(proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}"))
        response = read_response(reader)
        took = time.monotonic() - started
    assert response is not None and response.status == status, proxy.log_text()[-3000:]
    assert response.header("X-Template") == page
    assert took < longest, f"answered after {took:.1f} s"
    assert len(response.interim) <= 100
    native, _ = one_record(logs, origin.url(path), proxy)
    assert native["status"] == str(status)


# --------------------------------------------------------------------------
# A request framed two ways

def test_request_with_length_and_chunking_closes_after_its_answer(forward_proxy, origin):
    proxy, port, logs = forward_proxy()
    host = f"127.0.0.1:{origin.port}"
    smuggled = proxy_request("GET", origin.url("/hello"), host)
    first = proxy_request("POST", origin.url("/echo"), host,
                          headers=[f"Content-Length: {len(chunked(b'hello'))}",
                                   "Transfer-Encoding: chunked"],
                          body=chunked(b"hello"))
    sock, reader = connect(port)
    with sock:
        sock.sendall(first + smuggled)
        response = read_response(reader)
        assert response is not None and response.status == 200
        # Framed by its chunks: the origin got "hello".
        assert response.body == b"method=POST target=/echo length=5 sha256=%s\n" % (
            sha256(b"hello").encode())
        assert (response.header("Proxy-Connection") or "").lower() == "close"
        rest = bytes(reader.data) + read_all(sock, timeout=10)
    assert rest == b"", "more than one answer: %r" % rest[:200]
    assert [r.target for r in origin.requests()] == ["/echo"]
