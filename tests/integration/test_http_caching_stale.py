"""Stale answers the origin allows, one table per rule: a copy within its
stale-while-revalidate window goes out at once and is revalidated behind
its answer (RFC 5861 3); a copy within a stale-if-error window stands in
for an origin that fails (RFC 5861 4); a HEAD answer freshens or drops the
stored GET answer (RFC 9111 4.3.5). A case is (name, answer script, steps);
besides the Steps of http_caching (a Step whose origin_asked is None does
not count the origin) a case may hold Settle(n), a wait until
the origin has had n requests for the path (what a revalidation behind an
answer asks comes after the client has its answer), and Act(fn), something
done to the origin between two steps."""
import os
import time
from dataclasses import dataclass

import pytest

from conftest import sanitizer_report, wait_for
from http_caching import Step, ask_proxy, run_steps, script_origin  # noqa: F401 (a fixture)
from peers import Answer
from test_cache_store import get, journal_records, new_store, object_file, restart, start
from test_interface import Browser, iface_proxy  # noqa: F401 (a fixture)
from test_urlcommand import ask, command_proxy  # noqa: F401 (a fixture)

BODY = b"the stored answer\n" * 8
CHANGED = b"the origin's newer answer\n"
TYPE = [("Content-Type", "text/plain")]
QUICK_SECS = 1.5      # an answer that did not wait for the origin comes within this
ORIGIN_SLOW_SECS = 3  # how long a slow origin takes over a revalidation


@dataclass
class Settle:
    """Waits until the origin has had <asked> requests for the path, then
    <after_secs> longer (while its answer comes), and checks it had no more."""
    asked: int
    after_secs: float = 0.5
    within_secs: float = 10


@dataclass
class Act:
    """Calls <fn>(origin) between two steps."""
    fn: object


def play(proxy, port, origin, path, actions):
    """Plays a case: its Steps as run_steps() does, its Settles and Acts in
    between."""
    try:
        for number, action in enumerate(actions, 1):
            if isinstance(action, Settle):
                deadline = time.time() + action.within_secs
                while len(origin.asked(path)) < action.asked and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(action.after_secs)
                asked = len(origin.asked(path))
                assert asked == action.asked, f"action {number}: origin asked {asked} times"
            elif isinstance(action, Act):
                action.fn(origin)
            else:
                run_steps(port, origin, path, [action])
            if number == 1:
                time.sleep(0.3)   # the object closes just after its client has it
    except AssertionError as failure:
        raise AssertionError(f"{failure}\n{proxy.log_text()[-3000:]}") from None


def run_case(forward_proxy, script_origin, name, script, actions):
    """One case of a table on a proxy of its own, at the path of its name."""
    proxy, port, _logs = forward_proxy()
    path = f"/{name}"
    script_origin.script[path] = script
    play(proxy, port, script_origin, path, actions)


def ok(headers, body=BODY):
    return Answer(headers=TYPE + headers, body=body)


def not_modified(headers):
    return Answer(status=304, reason="Not Modified", headers=headers)


def error(status):
    return Answer(status=status, reason="Error", headers=TYPE, body=b"origin error\n")


def first_then(first, later, delay_secs=0):
    """A script: <first> answers the first request, <later> (an Answer, or a
    function of the request) the others, each after <delay_secs>."""
    def script(request, n):
        if n == 1:
            return first
        if delay_secs:
            time.sleep(delay_secs)
        return later(request) if callable(later) else later
    return script


def asks_for(etag, then, otherwise):
    return lambda request: then if request.header("If-None-Match") == etag else otherwise


def hit():
    return ("a hit", lambda r: "HIT" in (r.header("X-Cache") or ""))


def quick():
    return (f"answered within {QUICK_SECS} s", lambda r: r.elapsed < QUICK_SECS)


def slow():
    return ("waited for the origin", lambda r: r.elapsed >= ORIGIN_SLOW_SECS - 0.5)


def no_warning():
    return ("no Warning", lambda r: r.header("Warning") is None)


def stale_warning():
    return ("Warning 110", lambda r: (r.header("Warning") or "").startswith("110"))


def age_at_least(seconds):
    return (f"Age of at least {seconds}",
            lambda r: (r.header("Age") or "").isdigit() and int(r.header("Age")) >= seconds)


def stop_origin(origin):
    origin.stop()


# --------------------------------------------------------------------------
# RFC 5861 3: stale-while-revalidate.

SWR = [("Cache-Control", "max-age=1, stale-while-revalidate=30"), ("ETag", '"v1"')]
SWR_SHORT = [("Cache-Control", "max-age=1, stale-while-revalidate=3"), ("ETag", '"v1"')]
CONFIRMED = [("ETag", '"v1"'), ("Cache-Control", "max-age=600"), ("X-Version", "2")]

WHILE_REVALIDATE = [
    # Stale within the window: the copy at once, the 304 behind it makes it
    # fresh, and the next request is a hit without the origin.
    ("stale-copy-at-once-then-fresh",
     first_then(ok(SWR), asks_for('"v1"', not_modified(CONFIRMED), ok(SWR, CHANGED)),
                delay_secs=ORIGIN_SLOW_SECS),
     [Step(),
      Step(wait_secs=2.2, origin_asked=None, body=BODY,
           checks=[quick(), hit(), no_warning(), age_at_least(2)]),
      Settle(asked=2, after_secs=ORIGIN_SLOW_SECS + 0.5),
      Step(origin_asked=False, body=BODY,
           checks=[hit(), ("refreshed", lambda r: r.header("X-Version") == "2")])]),
    # While one revalidation is under way, other clients get the stale copy
    # and the origin is not asked again.
    ("one-revalidation-at-a-time",
     first_then(ok(SWR), asks_for('"v1"', not_modified(CONFIRMED), ok(SWR, CHANGED)),
                delay_secs=ORIGIN_SLOW_SECS),
     [Step(),
      Step(wait_secs=2.2, origin_asked=None, body=BODY, checks=[quick()]),
      Step(origin_asked=None, body=BODY, checks=[quick(), hit()]),
      Step(origin_asked=None, body=BODY, checks=[quick(), hit()]),
      Settle(asked=2, after_secs=ORIGIN_SLOW_SECS + 0.5),
      Step(origin_asked=False, body=BODY, checks=[hit()])]),
    # A new answer behind the copy replaces it for the next request.
    ("new-answer-behind-the-copy",
     first_then(ok(SWR), ok([("Cache-Control", "max-age=600")], CHANGED)),
     [Step(),
      Step(wait_secs=2.2, origin_asked=None, body=BODY, checks=[hit()]),
      Settle(asked=2),
      Step(body=CHANGED),
      Step(origin_asked=False, body=CHANGED, checks=[hit()])]),
    # Past the window the copy is revalidated before it goes out.
    ("window-bounds-the-staleness",
     first_then(ok(SWR_SHORT), asks_for('"v1"', not_modified(SWR_SHORT), ok(SWR, CHANGED)),
                delay_secs=ORIGIN_SLOW_SECS),
     [Step(),
      Step(wait_secs=2.2, origin_asked=None, body=BODY, checks=[quick()]),
      Settle(asked=2, after_secs=ORIGIN_SLOW_SECS + 0.5),
      Step(wait_secs=6, origin_asked=True, body=BODY, checks=[slow()])]),
]




def waits_for_the_origin(name, headers, request_headers=()):
    """A guard case: a copy stale within a window that <headers> give, which
    must still be revalidated before it goes out to <request_headers>."""
    return (name,
            first_then(ok(headers), asks_for('"v1"', not_modified(headers), ok(headers, CHANGED)),
                       delay_secs=ORIGIN_SLOW_SECS),
            [Step(), Step(wait_secs=2.2, headers=request_headers, body=BODY, checks=[slow()])])


# The rules that still bind a stale copy with a stale-while-revalidate
# window: these pass with or without the window being honoured, and guard
# that it never overrides them.
WHILE_REVALIDATE_BOUND = [
    waits_for_the_origin("must-revalidate-waits",
                         [("Cache-Control", "max-age=1, stale-while-revalidate=30, "
                                            "must-revalidate"), ("ETag", '"v1"')]),
    waits_for_the_origin("request-no-cache-waits", SWR, ("Cache-Control: no-cache",)),
    waits_for_the_origin("request-max-age-waits", SWR, ("Cache-Control: max-age=1",)),
]


@pytest.mark.parametrize("name, script, actions", WHILE_REVALIDATE + WHILE_REVALIDATE_BOUND,
                         ids=[c[0] for c in WHILE_REVALIDATE + WHILE_REVALIDATE_BOUND])
def test_stale_while_revalidate(forward_proxy, script_origin, name, script, actions):
    run_case(forward_proxy, script_origin, name, script, actions)


# --------------------------------------------------------------------------
# RFC 5861 4: stale-if-error.

SIE = [("Cache-Control", "max-age=1, stale-if-error=60")]
SIE_SHORT = [("Cache-Control", "max-age=1, stale-if-error=2")]
PLAIN_STALE = [("Cache-Control", "max-age=1")]


def error_case(status):
    return (f"server-error-{status}-stale-copy-instead",
            first_then(ok(SIE), error(status)),
            [Step(),
             Step(wait_secs=2.2, body=BODY, checks=[stale_warning()]),
             Step(body=BODY)])


IF_ERROR = [error_case(status) for status in (500, 502, 503, 504)] + [
    # The request may ask for it too.
    ("request-stale-if-error",
     first_then(ok(PLAIN_STALE), error(503)),
     [Step(),
      Step(wait_secs=2.2, headers=("Cache-Control: stale-if-error=60",), body=BODY),
      Step(status=503)]),
    # Past the window the server's error stands.
    ("server-error-past-the-window",
     first_then(ok(SIE_SHORT), error(500)),
     [Step(),
      Step(wait_secs=1.2, body=BODY),
      Step(wait_secs=5, status=500)]),
    # An origin that cannot be reached: past the window the client is told
    # so instead of getting a copy that old.
    ("unreachable-past-the-window",
     first_then(ok(SIE_SHORT), ok(SIE_SHORT)),
     [Step(),
      Act(stop_origin),
      Step(wait_secs=1.2, origin_asked=False, body=BODY),
      Step(wait_secs=5, origin_asked=False, status=503)]),
]


def error_stands(name, headers, request_headers=(), status=500):
    """A guard case: the origin's error <status> reaches the client although
    the copy is stale within its stale-if-error window."""
    return (name, first_then(ok(headers), error(status)),
            [Step(), Step(wait_secs=2.2, headers=request_headers, status=status)])


# What stale-if-error never overrides (they pass with or without it being
# honoured): must-revalidate and the request's no-cache ask for the server's
# word; 501 is not a passing failure of the server.
IF_ERROR_BOUND = [
    error_stands("must-revalidate-error-stands",
                 [("Cache-Control", "max-age=1, stale-if-error=60, must-revalidate")]),
    error_stands("request-no-cache-error-stands", SIE, ("Cache-Control: no-cache",)),
    error_stands("not-implemented-stands", SIE, status=501),
]


@pytest.mark.parametrize("name, script, actions", IF_ERROR + IF_ERROR_BOUND,
                         ids=[c[0] for c in IF_ERROR + IF_ERROR_BOUND])
def test_stale_if_error(forward_proxy, script_origin, name, script, actions):
    run_case(forward_proxy, script_origin, name, script, actions)


# --------------------------------------------------------------------------
# RFC 9111 4.3.5: freshening a stored GET answer from a HEAD answer.

STALE_TAGGED = [("Cache-Control", "max-age=1"), ("ETag", '"v1"')]
LONG_LIFE = [("Cache-Control", "max-age=600")]


def head_then(get_answer, head_answer, later):
    """A script: <get_answer> to the first GET, <head_answer> to every HEAD,
    <later> to the GETs after."""
    def script(request, n):
        if request.method == "HEAD":
            return head_answer
        return get_answer if n == 1 else later
    return script


def head_answer(headers, length=len(BODY)):
    """A HEAD answer that declares <length> bytes (the origin sends no body
    to a HEAD)."""
    return Answer(headers=TYPE + headers, body=b"x" * length)


HEAD = [
    # Matching validators: the HEAD answer's fields refresh the stored
    # answer, which is fresh again without a GET going out.
    ("head-matching-etag-refreshes",
     head_then(ok(STALE_TAGGED), head_answer([("ETag", '"v1"'), ("X-Version", "2")] + LONG_LIFE),
               ok(STALE_TAGGED, CHANGED)),
     [Step(),
      Step(wait_secs=2.2, method="HEAD", body=b""),
      Step(origin_asked=False, body=BODY,
           checks=[hit(), ("refreshed", lambda r: r.header("X-Version") == "2")])]),
    # Another entity tag: the stored answer is stale and is not served again.
    ("head-other-etag-drops",
     head_then(ok([("Cache-Control", "max-age=600"), ("ETag", '"v1"')]),
               head_answer([("ETag", '"v2"')] + LONG_LIFE), ok(LONG_LIFE, CHANGED)),
     [Step(),
      Step(origin_asked=False, body=BODY),
      Step(method="HEAD", body=b""),
      Step(body=CHANGED)]),
    # Another length: the same.
    ("head-other-length-drops",
     head_then(ok([("Cache-Control", "max-age=600"), ("ETag", '"v1"')]),
               head_answer([("ETag", '"v1"')] + LONG_LIFE, length=len(BODY) + 1),
               ok(LONG_LIFE, CHANGED)),
     [Step(),
      Step(origin_asked=False, body=BODY),
      Step(method="HEAD", body=b""),
      Step(body=CHANGED)]),
]


@pytest.mark.parametrize("name, script, actions", HEAD, ids=[c[0] for c in HEAD])
def test_head_freshens_stored_get(forward_proxy, script_origin, name, script, actions):
    run_case(forward_proxy, script_origin, name, script, actions)


# --------------------------------------------------------------------------
# A header refreshed by a 304 reaches the disk store's file and journal: a
# restart, orderly or not, finds the copy as fresh as the server last said.

@pytest.mark.parametrize("stop", ["SIGTERM", "SIGKILL"])
def test_refreshed_header_outlives_a_restart(proxies, tmp_path, script_origin, stop):
    store, port, config = new_store(tmp_path, md5=True)
    path = "/refreshed-on-disk"
    url = script_origin.url(path)
    script_origin.script[path] = first_then(
        ok([("Cache-Control", "max-age=1"), ("ETag", '"v1"')]),
        asks_for('"v1"', not_modified(CONFIRMED), ok(LONG_LIFE, CHANGED)))

    proxy = start(proxies, config, port)
    assert get(port, url) == (200, BODY)
    time.sleep(2.2)
    assert get(port, url) == (200, BODY)          # revalidated: a 304
    assert len(script_origin.asked(path)) == 2
    assert wait_for(lambda: b"max-age=600" in read_bytes(object_file(store, url)), 10), \
        proxy.log_text()[-3000:]
    assert wait_for(lambda: journal_records(store, field=2).get(url) ==
                    os.path.getsize(object_file(store, url)), 10)
    proxy = restart(proxies, proxy, config, port, stop)
    response = ask_proxy(port, script_origin, path)
    assert (response.status, response.body) == (200, BODY), proxy.log_text()[-3000:]
    assert response.header("X-Version") == "2"
    assert len(script_origin.asked(path)) == 2, "served from the store, fresh"
    assert not sanitizer_report(proxy)


def read_bytes(name):
    try:
        with open(name, "rb") as handle:
            return handle.read()
    except OSError:
        return b""


# --------------------------------------------------------------------------
# The interface's cache page and the "cache" URL command name each variant
# by the values that picked it, and show its validators.

def varying_answer(request, n):
    """An answer kept ten minutes that varies on Accept-Language, its entity
    tag named after the language asked for."""
    language = request.header("Accept-Language") or "none"
    return Answer(headers=TYPE + [("Cache-Control", "max-age=600"), ("Vary", "Accept-Language"),
                                  ("ETag", f'"v-{language}"'),
                                  ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")],
                  body=b"answer %d\n" % n)


def test_cache_page_shows_variants_and_validators(iface_proxy, script_origin):
    proxy, port, _, _ = iface_proxy()
    path = "/varying-page"
    script_origin.script[path] = varying_answer
    for language in ("en", "fr"):
        ask_proxy(port, script_origin, path, headers=(f"Accept-Language: {language}",))
    time.sleep(0.3)
    browser = Browser(port)
    browser.get("/cache", referer=None)
    page = browser.get("/cache?show=1&allsizes=on&pattern=varying-page").body.decode()
    url = script_origin.url(path)
    rows = [row for row in page.split("<tr") if url in row]
    assert len(rows) == 2, page
    for language in ("en", "fr"):
        row = next((r for r in rows if f"accept-language: {language}<" in r), None)
        assert row is not None, (language, rows)
        assert f"&quot;v-{language}&quot;" in row, row
        assert "Mon, 01 Jan 2024 00:00:00 GMT" in row, row
        # Each row's link asks the "cache" command, not the variant's key.
        assert f'href="http://xx--cache.127.0.0.1:{script_origin.port}{path}"' in row, row


def test_cache_command_names_the_variant(command_proxy, script_origin):
    port, _logs, _proxy = command_proxy()
    path = "/varying-command"
    script_origin.script[path] = varying_answer
    for language in ("en", "fr"):
        ask_proxy(port, script_origin, path, headers=(f"Accept-Language: {language}",))
    time.sleep(0.3)
    host = f"127.0.0.1:{script_origin.port}"
    command = ask(port, f"http://xx--cache.{host}{path}", f"xx--cache.{host}",
                  headers=["Accept-Language: fr"]).body.decode()
    assert "Variant of</td><td>accept-language: fr<" in command, command
    assert "Entity tag</td><td>&quot;v-fr&quot;" in command, command
