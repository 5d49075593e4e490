"""The object cache between raw-socket clients and a scripted origin on
127.0.0.1: a hit after a miss reaches the origin once, a stale copy is
revalidated with If-Modified-Since (a 304 keeps it, a changed answer replaces
it), answers that must not be shared are never served from the cache, and a
second client reading an object that is still downloading gets all of it."""
import calendar
import re
import socket
import threading
import time
from urllib.parse import urlencode

import pytest

from conftest import free_port, read_text, sanitizer_report
from peers import (Answer, OriginServer, SocketReader, proxy_config, proxy_request, read_response,
                   records_for)
from test_interface import Browser, iface_proxy  # noqa: F401  (iface_proxy is a fixture)
from test_urlcommand import ALL_COMMANDS, ask, command_proxy  # noqa: F401  (a fixture)

OLD_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"
NEW_DATE = "Tue, 02 Jan 2024 00:00:00 GMT"
BODY = b"cached body " * 100
SLOW_BODY = bytes(range(256)) * 2000          # 512 kB, paused half-way
HELD_BODY = b"h" * 60000
TEXT_SLOW_BODY = b"".join(b"line %06d of a slow text\n" % i for i in range(20000))


class CacheOrigin(OriginServer):
    """Routes whose caching headers the tests choose; /changing answers 304
    to an If-Modified-Since that matches its current version."""

    def __init__(self):
        self.version = 1
        super().__init__()

    def _answer(self, conn, request):
        if request.target != "/trickle-text":
            return super()._answer(conn, request)
        # Text in ten pieces over eight seconds.
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=600\r\n"
                f"Content-Length: {len(TEXT_SLOW_BODY)}\r\n\r\n")
        conn.sendall(head.encode())
        piece = len(TEXT_SLOW_BODY) // 10 + 1
        for offset in range(0, len(TEXT_SLOW_BODY), piece):
            conn.sendall(TEXT_SLOW_BODY[offset:offset + piece])
            if self.stopping.wait(0.8):
                return False
        return True

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        plain = [("Content-Type", "text/plain")]
        fresh = plain + [("Cache-Control", "max-age=600")]
        if path == "/fresh":
            return Answer(headers=fresh, body=BODY)
        if path == "/stale":       # always revalidated, never changes
            if request.header("If-Modified-Since") == OLD_DATE:
                return Answer(status=304, reason="Not Modified", headers=[])
            return Answer(headers=plain + [("Cache-Control", "max-age=0, must-revalidate"),
                                           ("Last-Modified", OLD_DATE)], body=BODY)
        if path == "/changing":
            date = OLD_DATE if self.version == 1 else NEW_DATE
            if request.header("If-Modified-Since") == date:
                return Answer(status=304, reason="Not Modified", headers=[])
            return Answer(headers=plain + [("Cache-Control", "max-age=0, must-revalidate"),
                                           ("Last-Modified", date)],
                          body=b"version %d\n" % self.version)
        if path == "/slow":
            return Answer(headers=fresh, body=SLOW_BODY, pause_after=len(SLOW_BODY) // 2,
                          pause_secs=2.0)
        if path == "/held":        # the largest answers from memory that may wait to be sent
            return Answer(headers=fresh, body=HELD_BODY)
        if path == "/own":         # a body of its own for each query
            return Answer(headers=fresh, body=own_body(request.target))
        if path == "/tagged":      # lines of its own that a hit must carry as stored
            return Answer(headers=fresh + TAGGED, body=BODY)
        if path == "/public":
            return Answer(headers=plain + [("Cache-Control", "public, max-age=600")], body=BODY)
        extra = NOT_SHARED.get(path)
        if extra is not None:
            headers, framing = extra
            return Answer(headers=plain + headers, body=BODY if framing != "empty" else b"",
                          framing="length" if framing == "empty" else framing,
                          chunks=[(BODY, "")], trailers=[])
        return Answer(status=404, reason="Not Found", headers=plain, body=b"no such page\n")


def own_body(target):
    return (target.encode() + b"\n") * 40


TAGGED = [("Last-Modified", OLD_DATE), ("ETag", '"v1-tag"'), ("X-Origin-Tag", "blue; green"),
          ("Content-Language", "en")]

# Answers that are never kept: (headers, framing).
NOT_SHARED = {
    "/private": ([("Cache-Control", "max-age=600, private")], "length"),
    "/no-store": ([("Cache-Control", "max-age=600,no-store")], "length"),
    "/no-store-blank": ([("Cache-Control", "max-age=600 ,  no-store ")], "length"),
    "/cookie": ([("Cache-Control", "max-age=600"), ("Set-Cookie", "id=1")], "length"),
    "/vary-star": ([("Cache-Control", "max-age=600"), ("Vary", "Accept, *")], "length"),
    "/chunked-fresh": ([("Cache-Control", "max-age=600")], "chunked"),
    "/no-length": ([("Cache-Control", "max-age=600")], "close"),
    "/empty": ([("Cache-Control", "max-age=600")], "empty"),
}


@pytest.fixture(scope="module")
def cache_origin():
    server = CacheOrigin()
    yield server
    server.stop()


@pytest.fixture
def corigin(cache_origin):
    cache_origin.reset()
    cache_origin.version = 1
    return cache_origin


def fetch(port, origin, path, headers=(), method="GET"):
    """One request on a new connection, read to its end and closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request(method, origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=list(headers) + ["Connection: close"]))
        response = read_response(SocketReader(sock), head_request=method == "HEAD")
        # The proxy closes once the request is finished (and its object with it).
        sock.settimeout(30)
        while sock.recv(65536):
            pass
    return response


def cache_codes(logs, url, count):
    native, _ = records_for(logs, url, count=count)
    return [record["cachecode"] for record in native]


def test_hit_after_miss_reaches_the_origin_once(forward_proxy, corigin):
    proxy, port, logs = forward_proxy()
    first = fetch(port, corigin, "/fresh")
    second = fetch(port, corigin, "/fresh")
    assert (first.status, first.body) == (200, BODY), proxy.log_text()[-3000:]
    assert (second.status, second.body) == (200, BODY), proxy.log_text()[-3000:]
    assert len(corigin.requests()) == 1
    assert "MISS" in first.header("X-Cache") and "HIT" in second.header("X-Cache")
    assert second.header("Content-Length") == str(len(BODY))
    assert int(second.header("Age")) >= 0
    assert cache_codes(logs, corigin.url("/fresh"), 2) == ["TCP_MISS", "TCP_HIT"]


def test_busy_kept_alive_clients_each_get_their_own_hits_in_order(forward_proxy, corigin):
    """Many kept-alive clients asking at once for objects of their own, each
    held in memory: every answer reaches its own client, whole and in order,
    and none is left waiting (answers from memory may wait in their buffers
    while the proxy serves the next client, and must all go out)."""
    proxy, port, _logs = forward_proxy()
    n_clients, n_requests = 12, 40
    paths = [f"/own?client={i}" for i in range(n_clients)]
    for path in paths:
        assert fetch(port, corigin, path).body == own_body(path), proxy.log_text()[-3000:]
    errors = []

    def client(path):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
                reader = SocketReader(sock)
                for n in range(n_requests):
                    sock.sendall(proxy_request("GET", corigin.url(path),
                                               f"127.0.0.1:{corigin.port}"))
                    answer = read_response(reader)
                    if answer is None or (answer.status, answer.body) != (200, own_body(path)):
                        errors.append((path, n, answer and answer.status))
                        return
                    if "HIT" not in (answer.header("X-Cache") or ""):
                        errors.append((path, n, "not a hit"))
                        return
        except OSError as err:
            errors.append((path, str(err)))

    threads = [threading.Thread(target=client, args=(path,)) for path in paths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "a client waited for its answer"
    assert errors == [], proxy.log_text()[-3000:]
    assert len(corigin.requests()) == n_clients


def stall_on_held_answers(port, corigin, n_requests=200):
    """A kept-alive client that reads its first answer from memory (so it
    comes back through the quick set), then asks for <n_requests> more, one
    every 5 ms, with a 2 KiB receive buffer, and reads none: far more than
    every buffer between it and the proxy holds. Its socket is returned open
    (closed, it would be a client that left, not one that stalled)."""
    request = proxy_request("GET", corigin.url("/held"), f"127.0.0.1:{corigin.port}")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    sock.settimeout(1.0)
    sock.connect(("127.0.0.1", port))
    sock.sendall(request)
    assert read_response(SocketReader(sock)).body == HELD_BODY
    try:
        for _ in range(n_requests):
            sock.sendall(request)
            time.sleep(0.005)
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass                        # the proxy stopped reading, or let us go already
    return sock


def test_a_client_that_reads_none_of_its_hits_is_let_go_at_its_time_out(forward_proxy, corigin):
    """Answers from memory may wait in the client's buffer and go out at the
    end of the request: a kept-alive client that keeps asking for them and
    reads none must still be let go at its time-out, not hold a thread for
    ever, and the proxy must go on answering others."""
    timeout_secs = 3
    proxy, port, _logs = forward_proxy(debug=False, general={"ctimeout": timeout_secs})
    assert fetch(port, corigin, "/held").body == HELD_BODY
    sent_at = time.monotonic()
    with stall_on_held_answers(port, corigin):
        let_go = proxy.wait_log("not taken in %d seconds" % timeout_secs,
                                timeout=timeout_secs + 15)
        assert let_go, "a client that reads nothing holds its thread\n" + proxy.log_text()[-3000:]
        assert time.monotonic() - sent_at <= timeout_secs + 15
    assert fetch(port, corigin, "/fresh").body == BODY
    assert proxy.process.poll() is None


def stalled_readers(proxy, port, corigin, timeout_secs, stalled):
    """Four clients that stop reading their answers from memory, left open
    in <stalled>, until the first is let go at its time-out."""
    threads = [threading.Thread(target=lambda: stalled.append(
        stall_on_held_answers(port, corigin, 60))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    return proxy.wait_log("not taken in %d seconds" % timeout_secs, timeout=timeout_secs + 15)


def slow_misses(_proxy, port, corigin, _timeout_secs, _stalled):
    """A kept-alive client (it comes back through the quick set) asking for
    three misses, one after the other, whose origin pauses 2 s half-way."""
    host = f"127.0.0.1:{corigin.port}"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        reader = SocketReader(sock)
        for path in ["/fresh"] + [f"/slow?n={n}" for n in range(3)]:
            sock.sendall(proxy_request("GET", corigin.url(path), host))
            if read_response(reader).body != (BODY if path == "/fresh" else SLOW_BODY):
                return False
    return True


@pytest.mark.parametrize("other", [stalled_readers, slow_misses], ids=lambda f: f.__name__)
def test_an_answer_from_memory_waits_for_no_other_client(forward_proxy, corigin, other):
    """Answers from memory may wait in their buffers while the thread serves
    the next client that spoke, and then go out together: they must not wait
    for that client's origin, nor, when one of them has stopped reading, for
    its time-out."""
    timeout_secs = 5
    proxy, port, _logs = forward_proxy(debug=False, general={"ctimeout": timeout_secs})
    assert fetch(port, corigin, "/held").body == HELD_BODY
    assert fetch(port, corigin, "/fresh").body == BODY
    stop = threading.Event()
    waits, errors, stalled = [], [], []

    def keep_asking():
        request = proxy_request("GET", corigin.url("/fresh"), f"127.0.0.1:{corigin.port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout_secs * 3) as sock:
                reader = SocketReader(sock)
                while not stop.is_set():
                    asked_at = time.monotonic()
                    sock.sendall(request)
                    answer = read_response(reader)
                    waits.append(time.monotonic() - asked_at)
                    if answer is None or answer.body != BODY:
                        errors.append(answer and answer.status)
                        return
        except OSError as err:
            errors.append(str(err))

    # Busy clients, so that answers wait together and the other client's
    # requests land among them now and then.
    askers = [threading.Thread(target=keep_asking) for _ in range(6)]
    for thread in askers:
        thread.start()
    try:
        assert other(proxy, port, corigin, timeout_secs, stalled), proxy.log_text()[-3000:]
    finally:
        stop.set()
        for thread in askers:
            thread.join(timeout_secs * 3 + 5)
        for sock in stalled:
            sock.close()
    assert not any(thread.is_alive() for thread in askers)
    assert errors == [], errors
    assert len(waits) > 100
    # Under the sanitizers a busy answer takes a few milliseconds; one that
    # waited for the other client took 2 s (its origin's pause) or 5 s (its
    # time-out), and one whose client no thread watched, up to a second.
    assert max(waits) < 0.5, sorted(waits)[-5:]
    assert proxy.process.poll() is None


def test_every_hit_carries_the_stored_header_once(forward_proxy, corigin):
    """Each hit answers with the stored header lines of the first answer, one
    X-Cache line saying HIT and the stored length; what one hit adds to its
    answer (X-Cache, Age) never reaches the stored copy or the next hit. Each
    hit is logged TCP_HIT with the miss's status, size and type."""
    proxy, port, logs = forward_proxy()
    miss = fetch(port, corigin, "/tagged")
    hits = [fetch(port, corigin, "/tagged") for _ in range(3)]
    assert len(corigin.requests()) == 1, proxy.log_text()[-3000:]
    for answer in [miss] + hits:
        assert (answer.status, answer.body) == (200, BODY), proxy.log_text()[-3000:]
        for name, value in [("Content-Type", "text/plain"),
                            ("Cache-Control", "max-age=600")] + TAGGED:
            assert [v for k, v in answer.headers if k.lower() == name.lower()] == [value], name
        assert answer.header("Content-Length") == str(len(BODY))
    for hit in hits:
        x_cache = [v for k, v in hit.headers if k.lower() == "x-cache"]
        assert len(x_cache) == 1 and "HIT" in x_cache[0] and "MISS" not in x_cache[0], x_cache
        assert len([k for k, _ in hit.headers if k.lower() == "age"]) == 1
        assert 0 <= int(hit.header("Age")) < 60
    native, _ = records_for(logs, corigin.url("/tagged"), count=4)
    assert [(r["cachecode"], r["status"], r["size"], r["mime"]) for r in native] == (
        [("TCP_MISS", "200", str(len(BODY)), "text/plain")]
        + [("TCP_HIT", "200", str(len(BODY)), "text/plain")] * 3)


def test_stale_copy_is_revalidated_and_kept_on_304(forward_proxy, corigin):
    proxy, port, logs = forward_proxy()
    first = fetch(port, corigin, "/stale")
    second = fetch(port, corigin, "/stale")
    assert (first.body, second.body) == (BODY, BODY), proxy.log_text()[-3000:]
    requests = corigin.requests()
    assert len(requests) == 2
    assert requests[0].header("If-Modified-Since") is None
    assert requests[1].header("If-Modified-Since") is not None
    assert second.status == 200 and "HIT" in second.header("X-Cache")
    assert cache_codes(logs, corigin.url("/stale"), 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]


def test_changed_object_is_replaced(forward_proxy, corigin):
    proxy, port, logs = forward_proxy()
    assert fetch(port, corigin, "/changing").body == b"version 1\n"
    corigin.version = 2
    changed = fetch(port, corigin, "/changing")
    again = fetch(port, corigin, "/changing")
    assert changed.body == b"version 2\n", proxy.log_text()[-3000:]
    assert again.body == b"version 2\n", proxy.log_text()[-3000:]
    # The third request was answered by a 304 from the replaced copy.
    assert [r.header("If-Modified-Since") is not None for r in corigin.requests()] == \
        [False, True, True]
    assert cache_codes(logs, corigin.url("/changing"), 3) == \
        ["TCP_MISS", "TCP_REFRESH_MISS", "TCP_REFRESH_HIT"]


# (path, request headers, method): each is asked twice and must reach the
# origin twice, the second answer never coming from the cache.
NEVER_SERVED = [(path, (), "GET") for path in NOT_SHARED] + [
    ("/fresh", ("Authorization: Basic dXNlcjpwYXNz",), "GET"),
    ("/fresh", (), "POST"),
]


@pytest.mark.parametrize("path, headers, method", NEVER_SERVED,
                         ids=[f"{m}{p}{'+' + h[0].split(':')[0] if h else ''}"
                              for p, h, m in NEVER_SERVED])
def test_answers_that_must_not_be_shared_are_never_served(forward_proxy, corigin, path,
                                                          headers, method):
    proxy, port, _ = forward_proxy()
    extra = list(headers) + (["Content-Length: 0"] if method == "POST" else [])
    for _ in range(2):
        response = fetch(port, corigin, path, headers=extra, method=method)
        assert response.status in (200, 206), proxy.log_text()[-3000:]
        assert "HIT" not in (response.header("X-Cache") or ""), proxy.log_text()[-3000:]
    assert len(corigin.requests()) == 2


def test_a_range_of_a_stored_object_is_served_from_it(forward_proxy, corigin):
    """A range request is answered from the complete stored object, not by
    the origin; it stores nothing itself, so alone it reaches the origin."""
    proxy, port, _ = forward_proxy()
    first = fetch(port, corigin, "/fresh", headers=["Range: bytes=0-9"])
    assert first.status in (200, 206), proxy.log_text()[-3000:]
    assert fetch(port, corigin, "/fresh").body == BODY
    time.sleep(0.3)         # the object is closed just after its client has it
    part = fetch(port, corigin, "/fresh", headers=["Range: bytes=0-9"])
    assert (part.status, part.body) == (206, BODY[:10]), proxy.log_text()[-3000:]
    assert part.header("Content-Range") == f"bytes 0-9/{len(BODY)}"
    assert "HIT" in part.header("X-Cache")
    assert len(corigin.requests()) == 2


def test_credentials_are_answered_from_the_cache_only_when_public(forward_proxy, corigin):
    proxy, port, _ = forward_proxy()
    auth = ["Authorization: Basic dXNlcjpwYXNz"]
    # Stored by a request without credentials: not for one that has them.
    fetch(port, corigin, "/fresh")
    assert "HIT" not in fetch(port, corigin, "/fresh", headers=auth).header("X-Cache")
    # A public answer may go to anyone.
    fetch(port, corigin, "/public", headers=auth)
    public = fetch(port, corigin, "/public", headers=auth)
    assert (public.body, "HIT" in public.header("X-Cache")) == (BODY, True), \
        proxy.log_text()[-3000:]
    assert [r.target for r in corigin.requests()] == ["/fresh", "/fresh", "/public"]


def test_an_answer_to_credentials_that_is_not_kept_leaves_the_stored_copy(forward_proxy,
                                                                          corigin):
    proxy, port, logs = forward_proxy()
    auth = ["Authorization: Basic dXNlcjpwYXNz"]
    fetch(port, corigin, "/fresh")
    assert "HIT" in fetch(port, corigin, "/fresh").header("X-Cache")
    # The origin is asked for the client with credentials; its answer says
    # only max-age, so it is not kept - and must not cost the stored copy.
    private = fetch(port, corigin, "/fresh", headers=auth)
    assert (private.status, private.body) == (200, BODY)
    assert "HIT" not in private.header("X-Cache")
    last = fetch(port, corigin, "/fresh")
    assert (last.body, "HIT" in last.header("X-Cache")) == (BODY, True), \
        proxy.log_text()[-3000:]
    assert [r.target for r in corigin.requests()] == ["/fresh", "/fresh"]
    assert cache_codes(logs, corigin.url("/fresh"), 4) == \
        ["TCP_MISS", "TCP_HIT", "TCP_MISS", "TCP_HIT"]
    assert "recreating file" not in proxy.log_text()


def test_second_client_reads_an_object_while_it_downloads(forward_proxy, corigin):
    proxy, port, logs = forward_proxy()
    results = {}

    def client(name):
        results[name] = fetch(port, corigin, "/slow")

    first = threading.Thread(target=client, args=("first",))
    first.start()
    # The second asks once the first has its object open and half filled.
    assert proxy.wait_log("cache header offset", timeout=20), proxy.log_text()[-3000:]
    time.sleep(0.3)
    second = threading.Thread(target=client, args=("second",))
    second.start()
    first.join(30)
    second.join(30)
    assert not first.is_alive() and not second.is_alive()
    assert results["first"].body == SLOW_BODY
    assert results["second"].body == SLOW_BODY, proxy.log_text()[-3000:]
    assert len(corigin.requests()) == 1
    assert sorted(cache_codes(logs, corigin.url("/slow"), 2)) == ["TCP_HIT", "TCP_MISS"]


def test_cache_page_lists_and_deletes_objects(iface_proxy, corigin):
    proxy, port, _, _ = iface_proxy()
    for path in ("/fresh", "/public"):
        fetch(port, corigin, path)
    browser = Browser(port)
    token = browser.token(browser.get("/cache", referer=None))
    page = browser.get("/cache?" + urlencode({"show": "1", "allsizes": "on",
                                              "pattern": "fre.h$"}))
    assert page.status == 200
    assert corigin.url("/fresh").encode() in page.body, page.body[:3000]
    assert corigin.url("/public").encode() not in page.body
    # Each URL asks the cache command about its object.
    assert f'href="http://xx--cache.127.0.0.1:{corigin.port}/fresh"'.encode() in page.body
    assert b"listed 1 files" in page.body
    assert b"Memory cache" in page.body

    form = {"show": "1", "allsizes": "on", "pattern": "fre.h$", "delete": "on"}
    # Without the session's token nothing is deleted.
    browser.post("/cache", form)
    assert "HIT" in fetch(port, corigin, "/fresh").header("X-Cache")
    deleted = browser.post("/cache", dict(form, token=token))
    assert b"deleted 1 files" in deleted.body, deleted.body[:3000]
    assert "MISS" in fetch(port, corigin, "/fresh").header("X-Cache")
    assert "HIT" in fetch(port, corigin, "/public").header("X-Cache")
    assert [r.target for r in corigin.requests()] == ["/fresh", "/public", "/fresh"]


def test_download_goes_on_for_a_second_client_when_the_first_leaves(forward_proxy, corigin):
    proxy, port, logs = forward_proxy()
    url = corigin.url("/slow")
    first = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        first.sendall(proxy_request("GET", url, f"127.0.0.1:{corigin.port}"))
        assert first.recv(4096), "no answer for the first client"
        results = {}
        second = threading.Thread(target=lambda: results.update(second=fetch(port, corigin,
                                                                             "/slow")))
        second.start()
        assert proxy.wait_log(f"hit: {url}", timeout=20), proxy.log_text()[-3000:]
    finally:
        # Gone with bytes unread: the proxy's next write to it fails.
        first.close()
    second.join(30)
    assert not second.is_alive()
    assert results["second"].body == SLOW_BODY, proxy.log_text()[-3000:]
    assert "allowing transfer with no client to continue" in proxy.log_text()
    assert "HIT" in fetch(port, corigin, "/slow").header("X-Cache")
    assert len(corigin.requests()) == 1


def test_download_past_the_buffer_wait_goes_on_in_the_background(forward_proxy, corigin):
    # Compressing text for the client buffers the body; one second into it
    # the client gets the "downloading" page and the download goes on.
    proxy, port, logs = forward_proxy(general={"bufferwait": "1", "compressout": "true"})
    page = fetch(port, corigin, "/trickle-text", headers=["Accept-Encoding: gzip"])
    assert (page.status, page.header("X-Template")) == (200, "downloading"), \
        proxy.log_text()[-3000:]
    assert proxy.wait_log("buffer time-out: the download goes on without the client",
                          timeout=10)
    # Asked again meanwhile: the same page, not a wait for the whole body.
    during = fetch(port, corigin, "/trickle-text")
    assert during.header("X-Template") == "downloading", proxy.log_text()[-3000:]
    # Once complete it is served from the cache.
    deadline = time.monotonic() + 20
    again = during
    while again.header("X-Template") == "downloading" and time.monotonic() < deadline:
        time.sleep(0.2)
        again = fetch(port, corigin, "/trickle-text")
    assert again.status == 200 and again.body == TEXT_SLOW_BODY, proxy.log_text()[-3000:]
    assert "HIT" in again.header("X-Cache")
    assert len(corigin.requests()) == 1


def utc_fields(prefix, seconds):
    """The date fields of the cache page's search form for <seconds> (UTC)."""
    t = time.gmtime(seconds)
    return {prefix + "month": str(t.tm_mon), prefix + "day": str(t.tm_mday),
            prefix + "year": str(t.tm_year), prefix + "hour": str(t.tm_hour),
            prefix + "minute": str(t.tm_min)}


def test_cache_page_searches_by_date(iface_proxy, corigin):
    proxy, port, _, _ = iface_proxy()
    fetch(port, corigin, "/fresh")
    browser = Browser(port)
    token = browser.token(browser.get("/cache", referer=None))
    day = 86400
    now = time.time()
    # (what the dates say, how many objects match)
    cases = [
        ({**utc_fields("ma", now - day), "mbcurtime": "on"}, 1),
        (utc_fields("mb", now - day), 0),
        (utc_fields("aa", now + day), 0),
        ({**utc_fields("ab", now + day), "aaepoch": "on"}, 1),
        ({**utc_fields("ma", now - day), **utc_fields("ab", now - day)}, 0),
    ]
    for dates, count in cases:
        form = {"show": "1", "allsizes": "on", "pattern": "/fresh$", **dates}
        page = browser.get("/cache?" + urlencode(form))
        assert f"listed {count} files".encode() in page.body, (dates, page.body[-2000:])
    # A date that is not one deletes nothing.
    form = {"show": "1", "allsizes": "on", "pattern": "/fresh$", "delete": "on",
            "token": token, **utc_fields("mb", now + day)}
    form["mbday"] = "32"
    page = browser.post("/cache", form)
    assert b"A date is not valid." in page.body, page.body[-2000:]
    assert "HIT" in fetch(port, corigin, "/fresh").header("X-Cache")
    # The same form with a real date does.
    form["mbday"] = str(time.gmtime(now + day).tm_mday)
    assert b"deleted 1 files" in browser.post("/cache", form).body
    assert "MISS" in fetch(port, corigin, "/fresh").header("X-Cache")


def test_cache_command_shows_the_stored_object(command_proxy, corigin):
    port, logs, proxy = command_proxy()
    fetch(port, corigin, "/fresh")
    host = f"xx--cache.127.0.0.1:{corigin.port}"
    response = ask(port, f"http://{host}/fresh", host)
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200, page
    assert response.header("Content-Type").startswith("text/html")
    assert f"Cache information for http://127.0.0.1:{corigin.port}/fresh" in page, page
    rows = dict(re.findall(r"<td>([^<]+)</td><td>([^<]*)</td>", page))
    assert rows["Size"] == f"{len(BODY)} bytes", rows
    assert rows["Flags"] == "CACHE_MEM", rows
    retrieved = calendar.timegm(time.strptime(rows["Retrieved"], "%a, %d %b %Y %H:%M:%S GMT"))
    fresh_until = calendar.timegm(time.strptime(rows["Fresh until"],
                                                "%a, %d %b %Y %H:%M:%S GMT"))
    assert fresh_until - retrieved == 600       # Cache-Control: max-age=600
    assert "Cache-Control: max-age=600" in page  # the stored header block
    # The page comes from the proxy: the origin was asked for the object once.
    assert [r.target for r in corigin.requests()] == ["/fresh"]
    assert "HIT" in fetch(port, corigin, "/fresh").header("X-Cache")


# (setting of the cache section, value): each would refuse to keep /fresh.
REFUSING = [("cacheable", "false"), ("max_size", "100")]


@pytest.mark.parametrize("setting, value", REFUSING, ids=[s for s, _ in REFUSING])
def test_buffered_download_is_kept_where_the_rules_refuse(proxies, tmp_path, corigin,
                                                          setting, value):
    port = free_port()
    path = proxy_config(tmp_path, port, general={"compressout": "true"})
    text, count = re.subn(rf"<{setting}>[^<]*</{setting}>", f"<{setting}>{value}</{setting}>",
                          read_text(path), count=1)
    assert count == 1
    text, count = re.subn(r"<privileges>[^<]*</privileges>",
                          f"<privileges>{ALL_COMMANDS}</privileges>", text, count=1)
    assert count == 1
    with open(path, "w") as handle:
        handle.write(text)
    proxy = proxies(config=path, extra=["-d", "268435455"])
    assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=60), proxy.log_text()
    # Compressed for the client, the text is buffered: it is kept all the same.
    gzip = ["Accept-Encoding: gzip"]
    first = fetch(port, corigin, "/fresh", headers=gzip)
    second = fetch(port, corigin, "/fresh", headers=gzip)
    assert first.header("Content-Encoding") == "gzip", proxy.log_text()[-3000:]
    assert ("MISS" in first.header("X-Cache"), "HIT" in second.header("X-Cache")) == \
        (True, True), proxy.log_text()[-3000:]
    host = f"xx--cache.127.0.0.1:{corigin.port}"
    page = ask(port, f"http://{host}/fresh", host).body.decode("utf-8", "replace")
    flags = dict(re.findall(r"<td>([^<]+)</td><td>([^<]*)</td>", page)).get("Flags", "")
    assert {"CACHE_DISCARD", "CACHE_FORCE"} <= set(flags.split(", ")), page
    # Streamed as it comes, the same kind of answer is not kept.
    for _ in range(2):
        assert "HIT" not in fetch(port, corigin, "/public").header("X-Cache")
    assert [r.target for r in corigin.requests()] == ["/fresh", "/public", "/public"]
    proxy.stop()
    assert not sanitizer_report(proxy)
