"""The forward proxy between curl or raw sockets and a real origin on
127.0.0.1: every way a response body can be framed, HEAD and bodiless
answers, POST bodies buffered, streamed and chunked, keep-alive on both
sides, pipelining, a 50 MB body relayed byte for byte, gzip towards a client
that accepts it and CONNECT to a TLS server; each with its access-log records
checked field by field."""
import gzip
import os
import socket
import ssl
import time

import pytest

from scripted_server import ScriptedServer

from peers import (BIG_SIZE, CHUNKED_BODY, CHUNKS, HELLO_BODY, HTTP09_BODY, OPEN_ENDED_BODY,
                   STALL_SECS, TEXT_BODY, SocketReader, check_records, closed_by_peer, curl, one_record, proxy_request,
                   read_response, records_for, sha256)

def connect(port, timeout=60):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return sock, SocketReader(sock)


def get(origin, path, **kwargs):
    return proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}", **kwargs)


# (path, body the client must get, content type in the log)
FRAMINGS = [
    ("/hello", HELLO_BODY, "text/plain"),                          # Content-Length
    ("/chunked", CHUNKED_BODY, "text/plain"),                      # chunked, with extensions
    ("/chunked-trailer", CHUNKED_BODY, "text/plain"),              # chunked, with a trailer
    ("/close", OPEN_ENDED_BODY, "application/octet-stream"),       # no length: ends at close
    ("/close-slow", OPEN_ENDED_BODY, "application/octet-stream"),  # the same, 2.5 s silence inside
    ("/http09", HTTP09_BODY, "-"),                                 # no status line at all
]


@pytest.mark.parametrize("path, body, mime", FRAMINGS, ids=[case[0][1:] for case in FRAMINGS])
def test_get_relays_every_framing(forward_proxy, origin, tmp_path, path, body, mime):
    proxy, port, logs = forward_proxy()
    started = time.time()
    result = curl(str(tmp_path), origin.url(path), port)
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert (len(result.body), sha256(result.body)) == (len(body), sha256(body))
    [request] = origin.requests()
    assert (request.method, request.target) == ("GET", path)     # origin form towards the origin
    assert request.header("Host") == f"127.0.0.1:{origin.port}"
    native, extended = one_record(logs, origin.url(path), proxy)
    check_records(native, extended, port, started, method="GET", url=origin.url(path),
                  status=200, size=len(body), mime=mime)


def test_head_and_bodiless_answers_carry_no_body(forward_proxy, origin):
    proxy, port, logs = forward_proxy()
    started = time.time()
    # (method, path, status, body); one keep-alive connection, so a body sent
    # where none belongs would show up as garbage before the next answer.
    steps = [("HEAD", "/hello", 200, b""), ("GET", "/nocontent", 204, b""),
             ("HEAD", "/chunked", 200, b""), ("GET", "/hello", 200, HELLO_BODY)]
    sock, reader = connect(port)
    with sock:
        for method, path, status, body in steps:
            sock.sendall(proxy_request(method, origin.url(path), f"127.0.0.1:{origin.port}"))
            response = read_response(reader, head_request=method == "HEAD")
            assert response is not None, (method, path, proxy.log_text()[-4000:])
            assert (response.status, response.body) == (status, body), (method, path)
        assert reader.data == b"", reader.data[:200]
    assert [(r.method, r.target) for r in origin.requests()] == [(m, p) for m, p, _, _ in steps]
    for method, path, status, body in steps:
        native, extended = records_for(logs, origin.url(path), count=1 + (path == "/hello"))
        index = 0 if method == "HEAD" or path != "/hello" else 1
        check_records(native[index], extended[index], port, started, method=method,
                      url=origin.url(path), status=status, size=len(body),
                      mime="-" if status == 204 else "text/plain")


# (id, body size, extra request lines, chunked): maxubuffer is 1M in the
# configuration, so 8 MB is streamed to the origin while 1000 bytes are read
# whole first.
POSTS = [
    ("buffered", 1000, [], False),
    ("streamed", 8 * 1024 * 1024, [], False),
    ("expect-continue", 200 * 1024, ["Expect: 100-continue"], False),
    ("chunked", 300 * 1024, [], True),
]


@pytest.mark.parametrize("size, lines, chunked", [case[1:] for case in POSTS],
                         ids=[case[0] for case in POSTS])
def test_post_body_reaches_origin_intact(forward_proxy, origin, size, lines, chunked):
    proxy, port, logs = forward_proxy()
    started = time.time()
    body = os.urandom(size)
    url = origin.url(f"/echo?size={size}")
    if chunked:
        framing = ["Transfer-Encoding: chunked"]
        payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 65536]), body[i:i + 65536])
                           for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
    else:
        framing = [f"Content-Length: {size}"]
        payload = body
    head = proxy_request("POST", url, f"127.0.0.1:{origin.port}",
                         headers=["Content-Type: application/octet-stream"] + framing + lines)
    sock, reader = connect(port, timeout=120)
    with sock:
        sock.sendall(head)
        if lines:       # like curl: wait a little for "100 Continue", then send anyway
            sock.settimeout(2)
            try:
                reader.fill()
            except socket.timeout:
                pass
            sock.settimeout(120)
        sock.sendall(payload)
        response = read_response(reader)
    assert response is not None and response.status == 200, proxy.log_text()[-4000:]
    target = url.split(str(origin.port), 1)[1]
    assert response.body == b"method=POST target=%s length=%d sha256=%s\n" % (
        target.encode(), size, sha256(body).encode())
    [request] = origin.requests()
    assert (request.method, len(request.body), sha256(request.body)) == ("POST", size,
                                                                        sha256(body))
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="POST", url=url, status=200,
                  size=len(response.body), mime="text/plain")


# (id, request version, extra line, connection kept open by the proxy)
KEEPALIVE_CASES = [
    ("http11", "HTTP/1.1", None, True),
    ("http11-close", "HTTP/1.1", "Proxy-Connection: close", False),
    ("http10", "HTTP/1.0", None, False),
    ("http10-keepalive", "HTTP/1.0", "Proxy-Connection: keep-alive", True),
]


# Answers that break off: a chunk size that is not hexadecimal, and a silence
# longer than the time-out (3 s here) inside an open-ended body. Either must
# fail the transfer: the client sees the answer end short, without a closing
# chunk, and the connection closed; nothing is kept alive.
BROKEN_ANSWERS = [
    pytest.param("/chunked-bad", {}, id="bad-chunk-size"),
    pytest.param("/close-stall", {"timeout": "3", "ctimeout": "3"}, id="silence-past-timeout"),
]


@pytest.mark.parametrize("path, general", BROKEN_ANSWERS)
def test_broken_answer_fails_the_transfer(forward_proxy, origin, path, general):
    proxy, port, logs = forward_proxy(general=general)
    started = time.time()
    sock, reader = connect(port, timeout=STALL_SECS + 20)
    with sock:
        sock.sendall(get(origin, path))
        head = reader.read_until(b"\r\n\r\n", 65536)
        assert head is not None and head.startswith(b"HTTP/1.1 200 "), head
        try:
            rest = reader.read_to_end()
        except socket.timeout:
            pytest.fail("the proxy kept the client connection after a broken answer\n"
                        + proxy.log_text()[-4000:])
    elapsed = time.time() - started
    if path == "/chunked-bad":
        assert b"chunked" in head.lower(), head
        assert rest.startswith(b"%x\r\n%s\r\n" % (len(CHUNKS[0]), CHUNKS[0])), rest[:100]
        assert not rest.endswith(b"0\r\n\r\n"), "the broken answer was closed as complete"
    else:
        assert len(rest) < len(OPEN_ENDED_BODY)
        assert elapsed < STALL_SECS, f"the client waited {elapsed:.1f} s, past the time-out"
    assert proxy.wait_log("process: transfer failed"), proxy.log_text()[-4000:]
    native, extended = one_record(logs, origin.url(path), proxy)
    assert native["status"] == "200" and int(native["size"]) < len(OPEN_ENDED_BODY), native


@pytest.mark.parametrize("version, line, kept", [case[1:] for case in KEEPALIVE_CASES],
                         ids=[case[0] for case in KEEPALIVE_CASES])
def test_client_keepalive_follows_the_request(forward_proxy, origin, version, line, kept):
    proxy, port, logs = forward_proxy()
    sock, reader = connect(port)
    with sock:
        for n in range(3 if kept else 1):
            sock.sendall(get(origin, f"/hello?n={n}", version=version,
                             headers=[line] if line else []))
            response = read_response(reader)
            assert response is not None and response.status == 200, proxy.log_text()[-4000:]
            assert response.body == HELLO_BODY
            assert response.header("Proxy-Connection") == ("keep-alive" if kept else "close")
        assert closed_by_peer(sock, 5) is not kept
    if kept:
        # The origin connection went back to the pool and served every request.
        assert origin.connections() == 1, [r.connection for r in origin.requests()]
    native, extended = logs.wait(3 if kept else 1)
    assert [r["status"] for r in native] == ["200"] * (3 if kept else 1)


def test_pipelined_requests_are_answered_in_order(forward_proxy, origin):
    proxy, port, logs = forward_proxy()
    # (method, path, body)
    steps = [("GET", "/hello", HELLO_BODY), ("GET", "/chunked", CHUNKED_BODY),
             ("HEAD", "/text", b""), ("GET", "/text", TEXT_BODY), ("GET", "/echo?last", None)]
    sock, reader = connect(port)
    with sock:
        sock.sendall(b"".join(proxy_request(m, origin.url(p), f"127.0.0.1:{origin.port}")
                              for m, p, _ in steps))
        for method, path, body in steps:
            response = read_response(reader, head_request=method == "HEAD")
            assert response is not None and response.status == 200, (path,
                                                                      proxy.log_text()[-4000:])
            if body is not None:
                assert response.body == body, path
            else:
                assert response.body.startswith(b"method=GET target=/echo?last "), response.body
    assert [(r.method, r.target) for r in origin.requests()] == [(m, p) for m, p, _ in steps]
    native, extended = logs.wait(len(steps))
    assert [(r["method"], r["url"]) for r in native] == [(m, origin.url(p)) for m, p, _ in steps]


@pytest.fixture(scope="module")
def big_body():
    return os.urandom(BIG_SIZE)


def test_50mb_body_arrives_byte_for_byte(forward_proxy, origin, big_body, tmp_path):
    origin.big_body = big_body
    proxy, port, logs = forward_proxy(debug=False)
    started = time.time()
    result = curl(str(tmp_path), origin.url("/big"), port, timeout=600)
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert len(result.body) == BIG_SIZE
    assert sha256(result.body) == sha256(big_body)
    native, extended = one_record(logs, origin.url("/big"), proxy)
    check_records(native, extended, port, started, method="GET", url=origin.url("/big"),
                  status=200, size=BIG_SIZE, mime="application/octet-stream")


# (client's Accept-Encoding, compression towards the server, gzip expected,
# Accept-Encoding the origin gets). The origin never encodes: what the client
# gets compressed, the proxy compressed.
GZIP_CASES = [
    pytest.param("gzip", False, True, None, id="gzip"),
    pytest.param("deflate, gzip", False, True, None, id="deflate-and-gzip"),
    pytest.param(None, False, False, None, id="identity"),
    pytest.param("gzip", True, True, "gzip", id="gzip-compressin"),
    pytest.param(None, True, False, "gzip, deflate", id="identity-compressin"),
]


@pytest.mark.parametrize("accept, compressin, compressed, origin_accept", GZIP_CASES)
def test_text_is_compressed_for_clients_that_accept_it(request, forward_proxy, origin, accept,
                                                       compressin, compressed, origin_accept):
    proxy, port, logs = forward_proxy(general={"compressout": "true",
                                               "compressin": str(compressin).lower()})
    started = time.time()
    url = origin.url(f"/text?case={request.node.callspec.id}")
    sock, reader = connect(port)
    with sock:
        sock.sendall(proxy_request("GET", url, f"127.0.0.1:{origin.port}",
                                   headers=[f"Accept-Encoding: {accept}"] if accept else []))
        response = read_response(reader)
    assert response is not None and response.status == 200, proxy.log_text()[-4000:]
    if compressed:
        assert response.header("Content-Encoding") == "gzip", response.headers
        assert len(response.body) < len(TEXT_BODY) // 4
        assert gzip.decompress(response.body) == TEXT_BODY
    else:
        assert response.header("Content-Encoding") is None, response.headers
        assert response.body == TEXT_BODY
    [request] = origin.requests()
    assert request.header("Accept-Encoding") == origin_accept, request.headers
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="GET", url=url, status=200,
                  size=len(TEXT_BODY), mime="text/plain")


def test_connect_tunnel_to_tls_server(forward_proxy, tls_origin, tmp_path):
    tls, ca = tls_origin
    proxy, port, logs = forward_proxy(general={"cports": f"443,{tls.port}"})
    url = f"connect://127.0.0.1:{tls.port}/"

    # curl, as a browser would use it.
    started = time.time()
    result = curl(str(tmp_path), tls.url("/chunked"), port, ["--cacert", ca])
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert result.body == CHUNKED_BODY
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="CONNECT", url=url, status=200,
                  size=lambda n: n > len(CHUNKED_BODY), mime="-", referer="-")

    # By hand: the proxy's answer to CONNECT, then two requests in the tunnel.
    sock, reader = connect(port)
    with sock:
        sock.sendall(f"CONNECT 127.0.0.1:{tls.port} HTTP/1.1\r\nHost: 127.0.0.1:{tls.port}\r\n"
                     f"User-Agent: tunnel-test\r\n\r\n".encode())
        head = reader.read_until(b"\r\n\r\n", 65536)
        assert head is not None and head.startswith(
            b"HTTP/1.1 200 Connection Established\r\n"), head
        assert reader.data == b""
        context = ssl.create_default_context(cafile=ca)
        with context.wrap_socket(sock, server_hostname="localhost") as tunnel:
            tunnel_reader = SocketReader(tunnel)
            for path, body in (("/hello", HELLO_BODY), ("/close", OPEN_ENDED_BODY)):
                tunnel.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{tls.port}\r\n\r\n"
                               .encode())
                response = read_response(tunnel_reader)
                assert response is not None and response.body == body, path
    assert [r.target for r in tls.requests()] == ["/chunked", "/hello", "/close"]
    native, extended = records_for(logs, url, count=2)
    assert len(native) == 2 and native[1]["status"] == "200" and int(native[1]["size"]) > len(
        OPEN_ENDED_BODY), native
    assert extended[1]["agent"] == "tunnel-test"


IDLE_SECS = 2   # the tunnel idle limit of the tests below


def silent_peer(sock, _number):
    """Takes what the client sends and never says a word."""
    while sock.recv(4096):
        pass


def echo_peer(sock, _number):
    """Sends back each byte it gets."""
    while True:
        data = sock.recv(4096)
        if not data:
            return
        sock.sendall(data)


def open_tunnel(port, target_port):
    """A raw CONNECT tunnel to <target_port>, past its 200. The first bytes
    sent are no TLS hello, so the tunnel relays at once."""
    sock, reader = connect(port)
    sock.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n"
                 f"Host: 127.0.0.1:{target_port}\r\n\r\n".encode())
    head = reader.read_until(b"\r\n\r\n", 65536)
    assert head is not None and head.startswith(b"HTTP/1.1 200 "), head
    return sock


def test_idle_tunnel_is_closed_after_its_limit(forward_proxy):
    """A tunnel to a server that never answers ends once nothing has moved
    for the idle limit, with a line in the system log; its thread is free."""
    with ScriptedServer(silent_peer) as server:
        proxy, port, _ = forward_proxy(general={"cports": f"443,{server.port}",
                                                "tunnel_idle_timeout": IDLE_SECS})
        sock = open_tunnel(port, server.port)
        with sock:
            sock.sendall(b"ping\n")
            started = time.monotonic()
            assert closed_by_peer(sock, 30), proxy.log_text()[-4000:]
            waited = time.monotonic() - started
        assert IDLE_SECS - 0.5 <= waited <= IDLE_SECS + 10, waited
        assert proxy.wait_log(f"idle tunnel closed: nothing moved for {IDLE_SECS} seconds"), (
            proxy.log_text()[-4000:])


def test_busy_tunnel_outlives_the_idle_limit(forward_proxy):
    """Bytes moving every half second keep a tunnel open well past the
    idle limit."""
    with ScriptedServer(echo_peer) as server:
        proxy, port, _ = forward_proxy(general={"cports": f"443,{server.port}",
                                                "tunnel_idle_timeout": IDLE_SECS})
        sock = open_tunnel(port, server.port)
        with sock:
            sock.settimeout(10)
            reader = SocketReader(sock)
            deadline = time.monotonic() + 3 * IDLE_SECS
            count = 0
            while time.monotonic() < deadline:
                line = f"ping {count}\n".encode()
                sock.sendall(line)
                assert reader.read_until(b"\n", 4096) == line, proxy.log_text()[-4000:]
                count += 1
                time.sleep(0.5)
        assert count >= 10
        assert "idle tunnel closed" not in proxy.log_text()
