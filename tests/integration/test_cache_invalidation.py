"""What a stored answer must not outlive, and what never goes into the
cache (and a cut download's second reader recorded with what it got): a successful request with a method that may change its URL drops
the stored answers of that URL and of the Location and Content-Location it
was answered with on the same host (never another host's); interim (1xx)
answers reach an HTTP/1.1 client before the final one, with their own
lines, and are never stored."""
import socket

import pytest

from http_caching import Step, run_steps, script_origin  # noqa: F401  (a fixture)
from peers import Answer, SocketReader, read_response, records_for

BODY = b"stored body\n"


def fresh(request, n):
    """A GET answer kept ten minutes, numbered by the origin's count."""
    return Answer(headers=[("Cache-Control", "max-age=600")], body=BODY + b"%d" % n)


def stored_then(method, status=200, extra=(), after=True):
    """Steps: the answer stored, a hit, <method> (reaching the origin, which
    answers <status>), then a GET that the origin sees exactly when <after>."""
    return [Step(body=BODY + b"1"), Step(origin_asked=False, body=BODY + b"1"),
            Step(method=method, status=status, headers=tuple(extra)),
            Step(origin_asked=after)]


# method, the status the unsafe request gets, whether the next GET is a miss
UNSAFE = [
    ("POST", 200, True),
    ("PUT", 201, True),
    ("DELETE", 204, True),
    ("PATCH", 200, True),
    ("PURGEX", 200, True),        # a method the proxy does not know
    ("POST", 303, True),          # a redirect is a success too
    ("POST", 500, False),         # an error changes nothing
    ("POST", 404, False),
    ("OPTIONS", 200, False),      # safe
]


@pytest.mark.parametrize("method,status,after", UNSAFE, ids=[f"{m}-{s}" for m, s, _ in UNSAFE])
def test_unsafe_method_drops_the_stored_answer(forward_proxy, script_origin, method, status,
                                               after):
    proxy, port, _ = forward_proxy()

    def answer(request, n):
        if request.method == "GET":
            return fresh(request, n)
        return Answer(status=status, reason="Whatever", headers=[], body=b"done\n")
    script_origin.script["/item"] = answer
    run_steps(port, script_origin, "/item", stored_then(method, status, after=after))
    if after:
        assert "stored answers of its URL dropped" in proxy.log_text()


# the Location or Content-Location a POST is answered with (relative to
# /forms/post), the path whose stored answer it names, and whether that
# answer is dropped
NAMED = [
    ("Location", "/other", "/other", True),
    ("Content-Location", "sibling", "/forms/sibling", True),
    ("Location", "http://127.0.0.1:{port}/third", "/third", True),
    ("Location", "http://localhost:{port}/other", "/other", False),   # another host
]


@pytest.mark.parametrize("name,target,path,dropped", NAMED, ids=[f"{n}-{t}" for n, t, *_ in NAMED])
def test_answer_names_other_urls_of_its_host(forward_proxy, script_origin, name, target, path,
                                             dropped):
    proxy, port, _ = forward_proxy()
    target = target.format(port=script_origin.port)
    script_origin.script[path] = fresh
    script_origin.script["/forms/post"] = lambda request, n: Answer(
        status=201, reason="Created", headers=[(name, target)], body=b"made\n")
    run_steps(port, script_origin, path, [Step(), Step(origin_asked=False)])
    run_steps(port, script_origin, "/forms/post", [Step(method="POST", status=201)])
    run_steps(port, script_origin, path, [Step(origin_asked=dropped)])


EARLY_HINTS = ("Link", "</style.css>; rel=preload; as=style")


# interim answers the origin sends, the client's extra lines, and the
# interim statuses the client must see
INTERIM = [
    ([(103, "Early Hints", [EARLY_HINTS])], (), [103]),
    ([(102, "Processing", []), (103, "Early Hints", [EARLY_HINTS])], (), [102, 103]),
    ([(100, "Continue", [])], (), []),             # a 100 nobody asked for
]


@pytest.mark.parametrize("interim,extra,seen", INTERIM, ids=["103", "102-103", "100-unasked"])
def test_interim_answers_reach_the_client_and_are_not_stored(forward_proxy, script_origin,
                                                              interim, extra, seen):
    proxy, port, _ = forward_proxy()
    script_origin.script["/hints"] = lambda request, n: Answer(
        headers=[("Cache-Control", "max-age=600")], body=b"final\n", interim=interim)
    first, second = run_steps(port, script_origin, "/hints",
                              [Step(headers=extra, body=b"final\n"),
                               Step(origin_asked=False, body=b"final\n")])
    assert [status for status, _ in first.interim] == seen, proxy.log_text()[-3000:]
    for status, headers in first.interim:
        if status == 103:
            assert ("Link", EARLY_HINTS[1]) in headers, headers
    # The hit is the final answer alone.
    assert second.interim == []


def test_interim_answers_are_not_sent_to_an_http10_client(forward_proxy, script_origin):
    proxy, port, _ = forward_proxy()
    script_origin.script["/hints"] = lambda request, n: Answer(
        headers=[], body=b"final\n", interim=[(103, "Early Hints", [EARLY_HINTS])])
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET {script_origin.url('/hints')} HTTP/1.0\r\n\r\n".encode())
        response = read_response(SocketReader(sock))
    assert (response.status, response.body, response.interim) == (200, b"final\n", [])


def test_second_reader_of_a_cut_download_is_recorded_with_what_it_got(forward_proxy,
                                                                       script_origin):
    """Two clients read one download that the origin cuts half-way: the one
    that follows the first through the cache gets the half, and its record
    says so (not 0)."""
    proxy, port, logs = forward_proxy()
    half = b"h" * 40000
    script_origin.script["/cut"] = lambda request, n: Answer(
        headers=[("Cache-Control", "max-age=600"), ("Content-Length", "80000")], body=half,
        framing="close", pause_after=len(half) // 2, pause_secs=1.5)
    url = script_origin.url("/cut")

    def read_all(sock):
        data = b""
        sock.settimeout(30)
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        return data

    first = socket.create_connection(("127.0.0.1", port), timeout=30)
    second = socket.create_connection(("127.0.0.1", port), timeout=30)
    with first, second:
        request = f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{script_origin.port}\r\n\r\n".encode()
        first.sendall(request)
        first_head = first.recv(100)          # the download has begun
        second.sendall(request)
        got_first, got_second = first_head + read_all(first), read_all(second)
    assert len(script_origin.asked("/cut")) == 1
    bodies = [got.split(b"\r\n\r\n", 1)[1] for got in (got_first, got_second)]
    assert [len(body) for body in bodies] == [len(half), len(half)], [len(b) for b in bodies]
    native, _ = records_for(logs, url, count=2)
    assert sorted(int(record["size"]) for record in native) == [len(half), len(half)], native
