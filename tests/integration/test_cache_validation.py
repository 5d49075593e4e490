"""Validation, conditional requests and ranges through the cache, one table
per RFC section: the proxy revalidates a stored answer with its own
validators and refreshes it from a 304 (RFC 9111 4.3), answers a client's
own If-None-Match and If-Modified-Since from a fresh stored answer (RFC 9110
13, RFC 9111 4.3.2), and answers a byte range of a complete stored answer
itself (RFC 9110 14)."""
import time

import pytest

from http_caching import Step, http_date, run_steps, script_origin  # noqa: F401
from peers import Answer, records_for

OLD_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"
NEW_DATE = "Tue, 02 Jan 2024 00:00:00 GMT"
OLD_DATE_850 = "Monday, 01-Jan-24 00:00:00 GMT"
OLD_DATE_ASCTIME = "Mon Jan  1 00:00:00 2024"
BODY = bytes(range(48, 58)) * 10            # "0123456789" ten times: 100 bytes
CHANGED = b"the origin's other answer\n"
TYPE = [("Content-Type", "application/octet-stream")]
STALE = TYPE + [("Cache-Control", "max-age=0, must-revalidate")]
FRESH = TYPE + [("Cache-Control", "max-age=86400")]


def ok(headers, body=BODY):
    return Answer(headers=headers, body=body)


def not_modified(headers=()):
    return Answer(status=304, reason="Not Modified", headers=list(headers))


def play(proxy, port, origin, path, steps):
    """run_steps() with a pause after the first step: the request that
    stored the answer closes its object just after its client has it all."""
    try:
        run_steps(port, origin, path, steps[:1])
        time.sleep(0.3)
        run_steps(port, origin, path, steps[1:])
    except AssertionError as failure:
        raise AssertionError(f"{failure}\n{proxy.log_text()[-3000:]}") from None


def first_then(first, later):
    """A script: <first> answers the first request, <later>(request) the others."""
    return lambda request, n: first if n == 1 else later(request)


def header_is(name, value):
    return (f"{name}: {value}", lambda r: r.header(name) == value)


def header_absent(name):
    return (f"no {name}", lambda r: r.header(name) is None)


def hit():
    return ("a hit", lambda r: "HIT" in (r.header("X-Cache") or ""))


def when(condition, then, otherwise):
    """An answer chosen by what the origin received."""
    return lambda request: then if condition(request) else otherwise


def asks(name, value):
    return lambda request: request.header(name) == value


def asks_nothing(request):
    return all(request.header(name) is None
               for name in ("If-None-Match", "If-Modified-Since", "Range", "If-Range"))


# --------------------------------------------------------------------------
# RFC 9111 4.3: the proxy's own validation of a stored answer.

ETAGGED_STALE = STALE + [("ETag", '"v1"')]
DATED_STALE = STALE + [("Last-Modified", OLD_DATE)]

VALIDATION = [
    # If-None-Match carries the stored ETag; the 304 keeps the stored body.
    ("if-none-match-is-the-stored-etag",
     first_then(ok(ETAGGED_STALE),
                when(asks("If-None-Match", '"v1"'), not_modified([("ETag", '"v1"')]),
                     ok(STALE, CHANGED))),
     [Step(), Step(body=BODY, checks=[hit()])]),
    # If-Modified-Since is the stored Last-Modified, not when it was stored.
    ("if-modified-since-is-the-stored-last-modified",
     first_then(ok(DATED_STALE),
                when(asks("If-Modified-Since", OLD_DATE), not_modified(),
                     ok(STALE + [("Last-Modified", NEW_DATE)], CHANGED))),
     [Step(), Step(body=BODY), Step(body=BODY)]),
    # Without a validator the revalidation is a plain request.
    ("no-validator-no-condition",
     first_then(ok(STALE),
                when(asks_nothing, ok(STALE, CHANGED), not_modified())),
     [Step(), Step(body=CHANGED), Step(body=CHANGED)]),
    # The 304's fields replace the stored ones: a new max-age makes it fresh.
    ("304-refreshes-stored-fields",
     first_then(ok(ETAGGED_STALE + [("X-Version", "1")]),
                when(asks("If-None-Match", '"v1"'),
                     not_modified([("ETag", '"v1"'), ("Cache-Control", "max-age=600"),
                                   ("X-Version", "2")]),
                     ok(STALE, CHANGED))),
     [Step(checks=[header_is("X-Version", "1")]),
      Step(body=BODY, checks=[header_is("X-Version", "2"),
                              header_is("Cache-Control", "max-age=600")]),
      Step(origin_asked=False, body=BODY, checks=[header_is("X-Version", "2"), hit()])]),
    # The stored framing stays: a 304's Content-Length says nothing of the body.
    ("304-keeps-stored-length",
     first_then(ok(ETAGGED_STALE),
                when(asks("If-None-Match", '"v1"'),
                     not_modified([("ETag", '"v1"'), ("Content-Length", "0")]),
                     ok(STALE, CHANGED))),
     [Step(), Step(body=BODY, checks=[header_is("Content-Length", str(len(BODY)))]),
      Step(body=BODY)]),
    # A full answer to a revalidation is the answer, whatever its date says.
    ("full-answer-replaces-stored",
     first_then(ok(DATED_STALE),
                when(lambda r: r.header("If-None-Match") is None, ok(DATED_STALE, CHANGED),
                     not_modified())),
     [Step(), Step(body=CHANGED), Step(body=CHANGED)]),
    # The client's own condition holds for the confirmed copy: 304.
    ("client-condition-after-revalidation",
     first_then(ok(ETAGGED_STALE),
                when(asks("If-None-Match", '"v1"'), not_modified([("ETag", '"v1"')]),
                     ok(STALE, CHANGED))),
     [Step(), Step(headers=('If-None-Match: "v0", "v1"',), status=304, body=b"",
                   checks=[header_is("ETag", '"v1"')])]),
    # The client's tag is not the server's question; the confirmed copy whole.
    ("client-other-tag-after-revalidation",
     first_then(ok(ETAGGED_STALE),
                when(asks("If-None-Match", '"v1"'), not_modified([("ETag", '"v1"')]),
                     ok(STALE, CHANGED))),
     [Step(), Step(headers=('If-None-Match: "v0"',), status=200, body=BODY)]),
    ("client-date-after-revalidation",
     first_then(ok(DATED_STALE),
                when(asks("If-Modified-Since", OLD_DATE), not_modified(), ok(STALE, CHANGED))),
     [Step(), Step(headers=(f"If-Modified-Since: {OLD_DATE}",), status=304, body=b"")]),
]


@pytest.mark.parametrize("name, script, steps", VALIDATION, ids=[c[0] for c in VALIDATION])
def test_validation(forward_proxy, script_origin, name, script, steps):
    proxy, port, _logs = forward_proxy()
    path = f"/{name}"
    script_origin.script[path] = script
    play(proxy, port, script_origin, path, steps)


# --------------------------------------------------------------------------
# RFC 9110 13.1, 13.2; RFC 9111 4.3.2: a client's conditions over a fresh
# stored answer.

STORED = FRESH + [("ETag", '"v1"'), ("Last-Modified", OLD_DATE)]
WEAK_STORED = FRESH + [("ETag", 'W/"v1"')]


def not_modified_step(*headers):
    return Step(headers=headers, origin_asked=False, status=304, body=b"",
                checks=[header_absent("Content-Type"), header_absent("Content-Length"), hit()])


def whole_step(*headers):
    return Step(headers=headers, origin_asked=False, status=200, body=BODY, checks=[hit()])


CONDITIONALS = [
    ("if-none-match-same-tag",
     [not_modified_step('If-None-Match: "v1"'), whole_step('If-None-Match: "v2"')], STORED),
    ("if-none-match-weak-comparison",
     [not_modified_step('If-None-Match: W/"v1"'), whole_step('If-None-Match: W/"v"')], STORED),
    ("if-none-match-weak-stored-tag",
     [not_modified_step('If-None-Match: "v1"')], WEAK_STORED),
    ("if-none-match-list",
     [not_modified_step('If-None-Match: "a", "v1"'), whole_step('If-None-Match: "a", "b"'),
      not_modified_step('If-None-Match: "a"', 'If-None-Match: "v1"')], STORED),
    ("if-none-match-star", [not_modified_step("If-None-Match: *")], STORED),
    ("validator-fields",
     [Step(headers=('If-None-Match: "v1"',), origin_asked=False, status=304, body=b"",
           checks=[header_is("ETag", '"v1"'), header_is("Last-Modified", OLD_DATE),
                   header_is("Cache-Control", "max-age=86400"),
                   header_absent("Content-Type"), header_absent("Content-Length")])], STORED),
    ("if-modified-since-last-modified",
     [not_modified_step(f"If-Modified-Since: {OLD_DATE}"),
      not_modified_step(f"If-Modified-Since: {NEW_DATE}"),
      whole_step("If-Modified-Since: Sun, 31 Dec 2023 23:59:59 GMT")], STORED),
    ("if-modified-since-other-date-forms",
     [not_modified_step(f"If-Modified-Since: {OLD_DATE_850}"),
      not_modified_step(f"If-Modified-Since: {OLD_DATE_ASCTIME}"),
      whole_step("If-Modified-Since: yesterday")], STORED),
    # (The stored Date is recent: an old one would make the copy stale.)
    ("if-modified-since-stored-date",
     [not_modified_step(f"If-Modified-Since: {http_date(5)}"),
      whole_step(f"If-Modified-Since: {http_date(-3600)}")],
     FRESH + [("Date", http_date(-10))]),
    # If-Modified-Since counts only without If-None-Match.
    ("if-none-match-before-if-modified-since",
     [not_modified_step('If-None-Match: "v1"', "If-Modified-Since: Sun, 31 Dec 2023 00:00:00 GMT"),
      whole_step('If-None-Match: "v2"', f"If-Modified-Since: {NEW_DATE}")], STORED),
]


@pytest.mark.parametrize("name, steps, headers", CONDITIONALS, ids=[c[0] for c in CONDITIONALS])
def test_conditional_requests(forward_proxy, script_origin, name, steps, headers):
    proxy, port, _logs = forward_proxy()
    path = f"/{name}"
    script_origin.script[path] = lambda request, n: ok(headers)
    play(proxy, port, script_origin, path, [Step(body=BODY)] + steps)


def test_not_modified_from_the_cache_is_logged_as_a_hit(forward_proxy, script_origin):
    proxy, port, logs = forward_proxy()
    script_origin.script["/logged"] = lambda request, n: ok(STORED)
    play(proxy, port, script_origin, "/logged",
         [Step(body=BODY), not_modified_step('If-None-Match: "v1"')])
    native, _ = records_for(logs, script_origin.url("/logged"), count=2)
    assert [(r["cachecode"], r["status"]) for r in native] == \
        [("TCP_MISS", "200"), ("TCP_HIT", "304")], proxy.log_text()[-3000:]


# --------------------------------------------------------------------------
# RFC 9110 14: ranges of a complete stored answer.

RANGED = FRESH + [("ETag", '"r1"'), ("Last-Modified", OLD_DATE)]


def part_step(first, last, *headers, wait_secs=0):
    return Step(headers=headers, origin_asked=False, status=206, body=BODY[first:last + 1],
                wait_secs=wait_secs,
                checks=[header_is("Content-Range", f"bytes {first}-{last}/{len(BODY)}"),
                        header_is("Content-Length", str(last - first + 1)), hit()])


def range_whole_step(*headers):
    return Step(headers=headers, origin_asked=False, status=200, body=BODY,
                checks=[header_absent("Content-Range"), hit()])


RANGES = [
    ("first-last", [part_step(10, 19, "Range: bytes=10-19"), part_step(0, 0, "Range: bytes=0-0")]),
    ("first-to-end", [part_step(90, 99, "Range: bytes=90-")]),
    ("suffix", [part_step(95, 99, "Range: bytes=-5"), part_step(0, 99, "Range: bytes=-500")]),
    ("last-past-the-end", [part_step(95, 99, "Range: bytes=95-200")]),
    ("unsatisfiable",
     [Step(headers=("Range: bytes=100-",), origin_asked=False, status=416, body=b"",
           checks=[header_is("Content-Range", f"bytes */{len(BODY)}")]),
      Step(headers=("Range: bytes=-0",), origin_asked=False, status=416, body=b"")]),
    ("several-ranges-whole",
     [part_step(0, 1, "Range: bytes=0-1, 200-300"), range_whole_step("Range: bytes=0-1,5-6")]),
    ("not-a-byte-range",
     [part_step(0, 1, "Range: bytes=0-1"), range_whole_step("Range: items=0-1"),
      range_whole_step("Range: bytes=9-1")]),
    ("if-range-entity-tag",
     [part_step(0, 9, "Range: bytes=0-9", 'If-Range: "r1"'),
      range_whole_step("Range: bytes=0-9", 'If-Range: "r0"'),
      range_whole_step("Range: bytes=0-9", 'If-Range: W/"r1"')]),
    ("if-range-date",
     [part_step(0, 9, "Range: bytes=0-9", f"If-Range: {OLD_DATE}"),
      range_whole_step("Range: bytes=0-9", f"If-Range: {NEW_DATE}")]),
]


@pytest.mark.parametrize("name, steps", RANGES, ids=[c[0] for c in RANGES])
def test_ranges_of_a_stored_answer(forward_proxy, script_origin, name, steps):
    proxy, port, _logs = forward_proxy()
    path = f"/{name}"
    script_origin.script[path] = lambda request, n: ok(RANGED)
    play(proxy, port, script_origin, path, [Step(body=BODY)] + steps)


def partial_or_whole(request):
    if request.header("Range") == "bytes=0-9":
        return Answer(status=206, reason="Partial Content",
                      headers=RANGED + [("Content-Range", f"bytes 0-9/{len(BODY)}")],
                      body=BODY[:10])
    return ok(RANGED)


RANGES_FROM_THE_ORIGIN = [
    # Nothing stored: the origin answers the range, and its part is not kept;
    # the whole answer that follows is, and serves the next range.
    ("range-without-stored-answer", lambda request, n: partial_or_whole(request),
     [Step(headers=("Range: bytes=0-9",), status=206, body=BODY[:10]),
      Step(body=BODY), part_step(0, 9, "Range: bytes=0-9", wait_secs=0.3)]),
    # A stale answer is revalidated without the range; the 304 lets the
    # stored copy serve it.
    ("range-of-a-revalidated-answer",
     first_then(ok(ETAGGED_STALE),
                when(lambda r: asks("If-None-Match", '"v1"')(r) and r.header("Range") is None,
                     not_modified([("ETag", '"v1"')]), ok(STALE, CHANGED))),
     [Step(body=BODY),
      Step(headers=("Range: bytes=0-9",), status=206, body=BODY[:10],
           checks=[header_is("Content-Range", f"bytes 0-9/{len(BODY)}")])]),
]


@pytest.mark.parametrize("name, script, steps", RANGES_FROM_THE_ORIGIN,
                         ids=[c[0] for c in RANGES_FROM_THE_ORIGIN])
def test_ranges_and_the_origin(forward_proxy, script_origin, name, script, steps):
    proxy, port, _logs = forward_proxy()
    path = f"/{name}"
    script_origin.script[path] = script
    play(proxy, port, script_origin, path, steps)
