"""Freshness, age, directives and what the cache may keep, as the proxy
serves them between a raw-socket client and a scripted origin: one table
per concern. A case is (name, answer script, steps); each step says whether
the origin was asked (False: answered from the cache) and what the client
got."""
import time

import pytest

from http_caching import Step, http_date, run_steps, script_origin  # noqa: F401 (a fixture)
from peers import Answer

BODY = b"freshness body\n" * 20
OLD_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"


def answer(headers, status=200, reason="OK", body=BODY):
    """A script that answers the same every time; a header value may be a
    function, called for each answer (dates are written as it is sent)."""
    def script(request, n):
        lines = [(name, value() if callable(value) else value) for name, value in headers]
        return Answer(status=status, reason=reason,
                      headers=[("Content-Type", "text/plain")] + lines, body=body)
    return script


def imf_date(offset_secs):
    return lambda: http_date(offset_secs)


def rfc850_date(offset_secs):
    """The old two-digit-year form of now plus <offset_secs>."""
    return lambda: time.strftime("%A, %d-%b-%y %H:%M:%S GMT",
                                 time.gmtime(time.time() + offset_secs))


def asctime_date(offset_secs):
    """The C library's form of now plus <offset_secs>."""
    return lambda: time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(time.time() + offset_secs))


def all_values(response, name):
    return [value for key, value in response.headers if key.lower() == name.lower()]


def one_age(at_least):
    """A hit carries exactly one Age line: its own age, at least <at_least>."""
    def check(response):
        ages = all_values(response, "Age")
        return len(ages) == 1 and ages[0].isdigit() and int(ages[0]) >= at_least
    return ("exactly one Age of at least %d" % at_least, check)


def directives_relayed(*names):
    """Every directive of every Cache-Control line reaches the client."""
    def check(response):
        said = ",".join(all_values(response, "Cache-Control")).replace(" ", "").split(",")
        return all(name in said for name in names)
    return ("Cache-Control carries " + ", ".join(names), check)


MISS = Step()
HIT = Step(origin_asked=False)
ASKED_AGAIN = Step()


# --- age and freshness: the age an answer came with counts, and it is
# stale once its age reaches its lifetime -----------------------------------
AGE_FRESHNESS = [
    ("Age beyond max-age", answer([("Cache-Control", "max-age=3600"), ("Age", "7200")]),
     [MISS, ASKED_AGAIN]),
    ("Date an hour before max-age ends", answer([("Cache-Control", "max-age=3600"),
                                                 ("Date", imf_date(-7200))]),
     [MISS, ASKED_AGAIN]),
    ("hit tells one Age, its own", answer([("Cache-Control", "max-age=600"), ("Age", "30")]),
     [MISS, Step(origin_asked=False, checks=[one_age(30)])]),
    ("Age within max-age still fresh",
     answer([("Cache-Control", "max-age=600"), ("Age", "500")]),
     [MISS, Step(origin_asked=False, checks=[one_age(500)])]),
]

# --- Age: the first member of a list, a number or nothing -------------------
AGE_VALUES = [
    ("Age as a list", answer([("Cache-Control", "max-age=3600"), ("Age", "7200, 5")]),
     [MISS, ASKED_AGAIN]),
    ("Age on two lines", answer([("Cache-Control", "max-age=3600"), ("Age", "7200"),
                                 ("Age", "5")]),
     [MISS, ASKED_AGAIN]),
    ("Age past what a number holds",
     answer([("Cache-Control", "max-age=3600"), ("Age", "99999999999999999999")]),
     [MISS, ASKED_AGAIN]),
    ("Age not a number is ignored", answer([("Cache-Control", "max-age=600"), ("Age", "soon")]),
     [MISS, Step(origin_asked=False, checks=[one_age(0)])]),
]

# --- Expires: against Date, in every date form, and "already expired" when
# it is no date ---------------------------------------------------------------
EXPIRES = [
    ("Expires equal to Date", answer([("Date", imf_date(60)), ("Expires", imf_date(60))]),
     [MISS, ASKED_AGAIN]),
    ("Expires before Date", answer([("Date", imf_date(120)), ("Expires", imf_date(60))]),
     [MISS, ASKED_AGAIN]),
    ("Expires not a date", answer([("Last-Modified", OLD_DATE), ("Expires", "0")]),
     [MISS, ASKED_AGAIN]),
    ("Expires in the old form", answer([("Expires", rfc850_date(600))]), [MISS, HIT]),
    ("Expires in the C library's form", answer([("Expires", asctime_date(600))]),
     [MISS, HIT]),
    ("Last-Modified in the old form", answer([("Last-Modified", rfc850_date(-30 * 86400))]),
     [MISS, HIT]),
]

# --- Cache-Control directives ------------------------------------------------
DIRECTIVES = [
    ("must-revalidate binds once stale",
     answer([("Cache-Control", "max-age=600, must-revalidate")]), [MISS, HIT, HIT]),
    ("proxy-revalidate binds once stale",
     answer([("Cache-Control", "max-age=600, proxy-revalidate")]), [MISS, HIT]),
    ("s-maxage with proxy-revalidate", answer([("Cache-Control", "s-maxage=600, proxy-revalidate")]),
     [MISS, HIT]),
    ("request no-store keeps its answer out",
     answer([("Cache-Control", "max-age=600")]),
     [Step(headers=("Cache-Control: no-store",)), ASKED_AGAIN, HIT]),
    ("two Cache-Control lines are one list",
     answer([("Cache-Control", "max-age=600"), ("Cache-Control", "must-revalidate")]),
     [Step(checks=[directives_relayed("max-age=600", "must-revalidate")]),
      Step(origin_asked=False, checks=[directives_relayed("max-age=600", "must-revalidate")])]),
    ("no-store on the first of two lines",
     answer([("Cache-Control", "no-store"), ("Cache-Control", "max-age=600")]),
     [MISS, ASKED_AGAIN]),
]

# --- what may be kept: the statuses kept on a guess, and any final status
# given a freshness ---------------------------------------------------------
def status_answer(status, reason, extra=(), body=BODY):
    headers = [("Last-Modified", OLD_DATE)] + list(extra)
    if status in (301, 308):
        headers.append(("Location", "http://127.0.0.1/elsewhere"))
    return answer(headers, status=status, reason=reason, body=body)


STORABLE = [
    (f"{status} kept on Last-Modified", status_answer(status, reason),
     [Step(status=status), Step(origin_asked=False, status=status, body=BODY)])
    for status, reason in [(203, "Non-Authoritative Information"), (300, "Multiple Choices"),
                           (301, "Moved Permanently"), (308, "Permanent Redirect"),
                           (404, "Not Found"), (405, "Method Not Allowed"), (410, "Gone"),
                           (414, "URI Too Long"), (501, "Not Implemented")]
] + [
    ("204 kept without a body", status_answer(204, "No Content", body=b""),
     [Step(status=204, body=b""), Step(origin_asked=False, status=204, body=b"",
                                       checks=[("no Content-Length",
                                                lambda r: r.header("Content-Length") is None)])]),
    ("302 with max-age", answer([("Cache-Control", "max-age=600"),
                                 ("Location", "http://127.0.0.1/elsewhere")],
                                status=302, reason="Found"),
     [Step(status=302), Step(origin_asked=False, status=302, body=BODY)]),
    ("403 with Expires", answer([("Expires", imf_date(600))], status=403, reason="Forbidden"),
     [Step(status=403), Step(origin_asked=False, status=403, body=BODY)]),
    ("500 with s-maxage", answer([("Cache-Control", "s-maxage=600")], status=500,
                                 reason="Internal Server Error"),
     [Step(status=500), Step(origin_asked=False, status=500, body=BODY)]),
    ("201 public with max-age", answer([("Cache-Control", "public, max-age=600")], status=201,
                                       reason="Created"),
     [Step(status=201), Step(origin_asked=False, status=201, body=BODY)]),
]


# Every table above, by the concern it covers: one test per case.
TABLES = {"age and freshness": AGE_FRESHNESS, "Age": AGE_VALUES, "Expires": EXPIRES,
          "directives": DIRECTIVES, "storable": STORABLE}
CASES = [(f"{table}: {name}", script, steps)
         for table, cases in TABLES.items() for name, script, steps in cases]


@pytest.mark.parametrize("script, steps", [(s, t) for _, s, t in CASES],
                         ids=[name for name, _, _ in CASES])
def test_freshness_table(forward_proxy, script_origin, script, steps):
    _, port, _ = forward_proxy()
    script_origin.script["/x"] = script
    run_steps(port, script_origin, "/x", steps)


# --- a stale copy that must be revalidated is never served when the origin
# cannot be reached: 504 instead ---------------------------------------------
# (name, the answer's Cache-Control, the second request's lines, the status
# it gets); the last is the control: a copy without such a directive still
# goes out stale, marked so.
UNREACHABLE = [
    ("must-revalidate", "max-age=0, must-revalidate", (), 504),
    ("proxy-revalidate", "max-age=0, proxy-revalidate", (), 504),
    ("s-maxage", "s-maxage=0", (), 504),
    ("request no-cache", "max-age=600", ("Cache-Control: no-cache",), 504),
    ("request Pragma no-cache", "max-age=600", ("Pragma: no-cache",), 504),
    ("plain stale copy", "max-age=0", (), 200),
]


@pytest.mark.parametrize("cache_control, request_headers, status",
                         [case[1:] for case in UNREACHABLE], ids=[case[0] for case in UNREACHABLE])
def test_unreachable_origin(forward_proxy, script_origin, cache_control, request_headers, status):
    _, port, _ = forward_proxy()
    script_origin.script["/x"] = answer([("Cache-Control", cache_control),
                                         ("Last-Modified", OLD_DATE)])
    run_steps(port, script_origin, "/x", [MISS])
    script_origin.stop()
    stale_mark = ("stale copies say so",
                  lambda r: status != 200 or "110" in (r.header("Warning") or ""))
    run_steps(port, script_origin, "/x", [Step(headers=request_headers, origin_asked=False,
                                               status=status, checks=[stale_mark])])
