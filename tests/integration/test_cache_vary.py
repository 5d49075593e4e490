"""Secondary keys: an answer that names request header fields in Vary is
served only to a request that sends the same values of them (blanks and
line splits aside; an absent field differs from an empty one), several
variants of a URL are kept side by side up to a bound, a coded answer is
kept under its Accept-Encoding, and the cache command shows a URL's
variants and validators."""
import gzip

import pytest

from http_caching import Step, run_steps, script_origin  # noqa: F401  (a fixture)
from peers import Answer
from test_urlcommand import ask, command_proxy  # noqa: F401  (a fixture)


def varying(*fields, extra=()):
    """An answer kept ten minutes that varies on <fields>; its body names the
    origin's count, so a hit shows which answer it is."""
    def answer(request, n):
        headers = [("Cache-Control", "max-age=600"), ("Vary", ", ".join(fields))] + list(extra)
        return Answer(headers=headers, body=b"answer %d\n" % n)
    return answer


def got(n, *headers):
    """A step served by the origin as its <n>-th answer."""
    return Step(headers=headers, body=b"answer %d\n" % n)


def hit(n, *headers):
    """A step served from the cache with the origin's <n>-th answer."""
    return Step(headers=headers, origin_asked=False, body=b"answer %d\n" % n)


EN, FR = "Accept-Language: en", "Accept-Language: fr"

# name, the fields the answer varies on, the steps
VARY = [
    ("one field, two variants side by side", ("Accept-Language",),
     [got(1, EN), hit(1, EN), got(2, FR), hit(2, FR), hit(1, EN)]),
    ("a page that varies on Cookie goes to its own user only", ("Cookie",),
     [got(1, "Cookie: id=alice"), got(2), got(3, "Cookie: id=bob"), hit(1, "Cookie: id=alice"),
      hit(2)]),
    ("blanks and line splits do not make another variant", ("Accept-Language",),
     [got(1, "Accept-Language: en, fr"), hit(1, "Accept-Language: en,fr"),
      hit(1, "Accept-Language: en", "Accept-Language: fr"), got(2, "Accept-Language: fr, en")]),
    # (A line with nothing at all after its colon is dropped as if absent.)
    ("an absent field differs from an empty one", ("X-Flavour",),
     [got(1), hit(1), got(2, "X-Flavour: "), hit(2, "X-Flavour: "), hit(1)]),
    ("field names in any case and order", ("accept-language", "ACCEPT"),
     [got(1, EN, "Accept: text/html"), hit(1, "Accept: text/html", EN),
      got(2, FR, "Accept: text/html")]),
    ("a request field that is not named changes nothing", ("Accept-Language",),
     [got(1, EN, "X-Other: 1"), hit(1, EN, "X-Other: 2")]),
]


@pytest.mark.parametrize("name,fields,steps", VARY, ids=[case[0] for case in VARY])
def test_vary_picks_the_stored_answer(forward_proxy, script_origin, name, fields, steps):
    proxy, port, _ = forward_proxy()
    script_origin.script["/page"] = varying(*fields)
    run_steps(port, script_origin, "/page", steps)


def test_variants_of_a_url_are_bounded_oldest_first(forward_proxy, script_origin):
    proxy, port, _ = forward_proxy()
    script_origin.script["/page"] = varying("X-Flavour")
    flavours = [f"X-Flavour: {n}" for n in range(1, 10)]
    # Nine variants, one more than are kept: the first goes.
    run_steps(port, script_origin, "/page",
              [got(n, flavour) for n, flavour in enumerate(flavours, 1)]
              + [hit(9, flavours[8]), hit(2, flavours[1]), got(10, flavours[0])])


def test_an_answer_that_stops_varying_replaces_every_variant(forward_proxy, script_origin):
    proxy, port, _ = forward_proxy()

    def answer(request, n):
        vary = [("Vary", "Accept-Language")] if n <= 2 else []
        return Answer(headers=[("Cache-Control", "max-age=600")] + vary,
                      body=b"answer %d\n" % n)
    script_origin.script["/page"] = answer
    run_steps(port, script_origin, "/page",
              [got(1, EN), got(2, FR), Step(headers=(EN, "Cache-Control: no-cache"),
                                            body=b"answer 3\n"),
               hit(3, FR), hit(3)])


def test_unsafe_method_drops_every_variant(forward_proxy, script_origin):
    proxy, port, _ = forward_proxy()
    get = varying("Accept-Language")
    script_origin.script["/page"] = lambda request, n: (
        get(request, n) if request.method == "GET" else Answer(body=b"done\n"))
    run_steps(port, script_origin, "/page",
              [got(1, EN), got(2, FR), Step(method="POST", body=b"done\n"), got(4, EN),
               got(5, FR)])


def test_coded_answer_is_kept_under_its_accept_encoding(forward_proxy, script_origin):
    # Coded answers pass to clients that take them only when the proxy
    # leaves the coding to the origin.
    proxy, port, _ = forward_proxy(general={"compressin": "true"})
    plain = b"a text that the origin sends compressed\n" * 50

    def answer(request, n):
        coded = "gzip" in (request.header("Accept-Encoding") or "")
        headers = [("Cache-Control", "max-age=600"), ("Vary", "Accept-Encoding"),
                   ("Content-Type", "text/plain")]
        if coded:
            return Answer(headers=headers + [("Content-Encoding", "gzip")],
                          body=gzip.compress(plain + b"%d" % n))
        return Answer(headers=headers, body=plain + b"%d" % n)
    script_origin.script["/text"] = answer
    gz = ("Accept-Encoding: gzip",)
    # A client that takes no coding is not given the stored gzip answer: the
    # proxy fetches one for it (and decodes it, which is not kept).
    first, second, third = run_steps(
        port, script_origin, "/text",
        [Step(headers=gz), Step(headers=gz, origin_asked=False), Step()])
    assert gzip.decompress(first.body) == gzip.decompress(second.body) == plain + b"1"
    assert second.header("Content-Encoding") == "gzip"
    assert third.body == plain + b"2" and third.header("Content-Encoding") is None


def test_cache_command_shows_the_variant_and_its_validators(command_proxy, script_origin):
    port, logs, proxy = command_proxy()
    script_origin.script["/page"] = varying(
        "Accept-Language", extra=[("ETag", '"v-en"'), ("Last-Modified",
                                                         "Mon, 01 Jan 2024 00:00:00 GMT")])
    run_steps(port, script_origin, "/page", [got(1, EN), got(2, FR)])
    host = f"127.0.0.1:{script_origin.port}"
    page = ask(port, f"http://xx--cache.{host}/page", f"xx--cache.{host}",
               headers=[EN]).body.decode()
    assert "Varies on</td><td>accept-language" in page, page
    assert "Variants</td><td>2" in page, page
    assert "Entity tag</td><td>&quot;v-en&quot;" in page, page
    assert "Last modified</td><td>Mon, 01 Jan 2024 00:00:00 GMT" in page, page
