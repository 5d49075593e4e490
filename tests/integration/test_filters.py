"""The URL filter and the rewrite rules in the running proxy, between curl
and the scripted origin: a blocked URL gets the "blocked" page (or the rule's
template) without reaching the origin, and both access logs name the filter;
allow_first lets only allowed URLs through; rewrite rules change a request
header line on its way to the origin, and a response header line and an HTML
body on their way to the client."""
import re
import time
from xml.sax.saxutils import escape as xml_escape

import pytest

from peers import HELLO_BODY, check_records, curl, one_record
from conftest import read_text


def url_rule(element, comment, host="", file="", template=""):
    values = [("enabled", "true"), ("comment", comment), ("ldap_profiles", ""),
              ("profiles", ""), ("host", host), ("file", file), ("ip_ranges", ""),
              ("template", template)]
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <{element}>\n{inner}    </{element}>\n"


def rewrite_rule(pattern, replacement, applies_to, mime_type="", profiles=""):
    values = [("enabled", "true"), ("comment", "test rule"), ("profiles", profiles),
              ("mime_type", mime_type), ("pattern", pattern), ("replacement", replacement),
              ("applies_to", applies_to)]
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <rewrite>\n{inner}    </rewrite>\n"


def profile_rule(add, file="", host="", url_commands=""):
    """One rule of the "profiles" section: adds <add> when the request's file
    and host match the patterns and it carries one of <url_commands>."""
    values = [("enabled", "true"), ("comment", "test rule"), ("log", "false"),
              ("ldap_profiles", ""), ("profiles", ""), ("protocol", ""), ("host", host),
              ("file", file), ("mime", ""), ("ports", ""), ("url_commands", url_commands),
              ("proxy_host", ""), ("request_header", ""), ("response_header", ""),
              ("months", ""), ("days", ""), ("weekdays", ""), ("hours", ""), ("minutes", ""),
              ("recurring", "false"), ("add_profiles", add), ("remove_profiles", "")]
    ranges = ("months", "days", "weekdays", "hours", "minutes")  # optional: left inactive
    inner = "".join(f'      <{name} active="false"></{name}>\n' if name in ranges else
                    f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <profile>\n{inner}    </profile>\n"


def profile_section(*rules):
    """The whole "profiles" section element holding <rules>."""
    return "  <profiles>\n" + "".join(rules) + "  </profiles>"


def set_profiles(path, section):
    """Puts <section> (from profile_section()) in place of the shipped
    configuration's empty "profiles" section; rules of other sections have
    "profiles" fields too, so the section is found by its place."""
    text, count = re.subn(r"\n  <profiles>\s*</profiles>\n", lambda _: "\n" + section + "\n",
                          read_text(path), count=1)
    assert count == 1, "no empty profiles section"
    with open(path, "w") as handle:
        handle.write(text)


def replace_section(path, name, body):
    text = read_text(path)
    text, count = re.subn(rf"<{name}>.*?</{name}>", lambda _: f"<{name}>\n{body}  </{name}>",
                          text, count=1, flags=re.S)
    assert count == 1, f"section {name} not found"
    with open(path, "w") as handle:
        handle.write(text)


def replace_sections(sections):
    """An edit for launch_proxy(): each section named in <sections> (name ->
    the XML inside the section element; None keeps it) gets that text, in
    that order."""
    def edit(path):
        for name, body in sections.items():
            if body is not None:
                replace_section(path, name, body)
    return edit


@pytest.fixture
def filtering_proxy(forward_proxy):
    """Starts a proxy whose "url-filtering" and "rewrite" sections hold the
    given XML (the text inside the section element), with both access logs
    and every log category. Returns (proxy, port, logs)."""
    def start(url_filtering=None, rewrite=None):
        return forward_proxy(edit=replace_sections({"url-filtering": url_filtering,
                                                    "rewrite": rewrite}))
    return start


def filter_section(allow_first, allow=(), deny=(), template=""):
    return ("    <enabled>true</enabled>\n"
            f"    <allow_first>{'true' if allow_first else 'false'}</allow_first>\n"
            f"    <template>{xml_escape(template)}</template>\n"
            + "".join(url_rule("allow", *rule) for rule in allow)
            + "".join(url_rule("deny", *rule) for rule in deny))


def test_blocked_url_gets_blocked_page_and_is_logged(filtering_proxy, origin, tmp_path):
    proxy, port, logs = filtering_proxy(
        url_filtering=filter_section(False, deny=[("no downloads", "", "^/blocked/")]))
    started = time.time()
    url = origin.url("/blocked/file.exe")
    result = curl(str(tmp_path), url, port)
    assert result.code == 0 and result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "blocked"
    assert b"Page Blocked" in result.body
    assert f"{url} is blocked".encode() in result.body
    assert origin.requests() == [], "a blocked request reached the origin"

    native, extended = one_record(logs, url, proxy)
    # The user name and the page's size and type are access control's and
    # the template sender's to record.
    assert native["user"] in ("-", "anonymous@127.0.0.1")
    assert native["mime"] in ("-", "text/html")
    check_records(native, extended, port, started, method="GET", url=url, status=403,
                  size=lambda size: size in (0, len(result.body)), user=native["user"],
                  mime=native["mime"], cachecode="TCP_DENIED", peercode="DIRECT",
                  peer="pelmora", filter="url-filter", reason="-")
    assert f"[IP:127.0.0.1] blocked: 127.0.0.1/blocked/file.exe" in proxy.log_text()

    # A URL no rule names goes through.
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert (result.status, result.body) == (200, HELLO_BODY), result.stderr
    assert [r.target for r in origin.requests()] == ["/hello"]


# (path, expected: "pass" or the X-Template of the block page)
ALLOW_FIRST_CASES = [
    ("/hello", "pass"),                     # allowed, no deny rule matches
    ("/hello?secret=1", "noaccess"),        # allowed, then the deny rule with its template
    ("/echo", "nofile"),                    # not allowed: the section's template
]


def test_allow_first_admits_only_allowed_urls(filtering_proxy, origin, tmp_path):
    proxy, port, logs = filtering_proxy(url_filtering=filter_section(
        True, allow=[("origin hello", r"^127\.0\.0\.1$", "^/hello")],
        deny=[("secrets", "", "secret", "noaccess")], template="nofile"))
    for path, expected in ALLOW_FIRST_CASES:
        origin.reset()
        result = curl(str(tmp_path), origin.url(path), port)
        assert result.status == (200 if expected == "pass" else 403), \
            (path, result.stderr, proxy.log_text()[-4000:])
        if expected == "pass":
            assert result.body == HELLO_BODY, path
            assert len(origin.requests()) == 1, path
        else:
            assert result.header("X-Template") == expected, (path, result.headers)
            assert origin.requests() == [], path
        native, extended = one_record(logs, origin.url(path), proxy)
        assert native["status"] == ("200" if expected == "pass" else "403"), (path, native)
        assert extended["filter"] == ("-" if expected == "pass" else "url-filter"), path


def test_rewrite_rules_change_headers_and_body(filtering_proxy, origin, tmp_path):
    rules = (rewrite_rule(r"^User-Agent:[^\r\n]*", "User-Agent: rewritten-agent",
                          "client_header")
             + rewrite_rule(r"^Content-Type:\ ([^\r\n]*)", r"Content-Type: $1\r\nX-Rewritten: yes",
                            "server_header")
             + rewrite_rule(r"from\ (origin)", "from pelmora (was $1)", "body", "^text/plain"))
    proxy, port, logs = filtering_proxy(rewrite="    <enabled>true</enabled>\n" + rules)
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    [request] = origin.requests()
    assert request.header("User-Agent") == "rewritten-agent"
    assert result.header("X-Rewritten") == "yes", result.headers
    assert result.body == b"hello from pelmora (was origin)\n"
    assert result.header("Content-Length") in (None, str(len(result.body)))
    log = proxy.log_text()
    assert "matched 1 times in client header" in log
    assert "matched 1 times in server header" in log
    assert "matched 1 times in body" in log


@pytest.mark.parametrize("profile_host,probe", [("^127\\.0\\.0\\.1$", "yes"),
                                                ("^elsewhere$", "none")])
def test_client_header_rewrite_sees_the_sites_profiles(forward_proxy, origin, tmp_path,
                                                         profile_host, probe):
    """A rewrite rule on the client header that needs a profile given by the
    request's host rewrites only when the host gives it."""
    rule = rewrite_rule(r"^X-Probe:\ none", "X-Probe: yes", "client_header", profiles="p1")

    def edit(path):
        replace_section(path, "rewrite", "    <enabled>true</enabled>\n" + rule)
        set_profiles(path, profile_section(profile_rule("p1", host=profile_host)))
    proxy, port, logs = forward_proxy(edit=edit)
    result = curl(str(tmp_path), origin.url("/hello"), port, args=["-H", "X-Probe: none"])
    assert result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    [request] = origin.requests()
    assert request.header("X-Probe") == probe
    native, extended = one_record(logs, origin.url("/hello"), proxy)
    assert extended["profiles"] == ("p1" if probe == "yes" else ""), extended


def test_rewrite_rule_for_another_content_type_leaves_body(filtering_proxy, origin, tmp_path):
    rules = rewrite_rule("origin", "pelmora", "body", "^text/html")
    proxy, port, logs = filtering_proxy(rewrite="    <enabled>true</enabled>\n" + rules)
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                proxy.log_text()[-4000:])
