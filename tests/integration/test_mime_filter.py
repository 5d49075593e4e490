"""The MIME filter in the running proxy, between curl or a raw socket and
the scripted origin: a response of a denied content type gets the block page
(403) instead of its body, both access logs name the filter and the type;
other types pass; allow_first blocks a response without a type; the "mime"
URL command shows the deciding rule; the bypass command lets a blocked type
through."""
import time

from content_peers import (PNG_BODY, HTML_PAGE, content_origin,  # noqa: F401
                           options_xml, page_origin, rule_xml)
from peers import check_records, curl, one_record
from test_urlcommand import ask, command_proxy  # noqa: F401


def mime_rule(element, comment, mime_type, host="", file="", template=""):
    return rule_xml(element, [("enabled", "true"), ("comment", comment), ("ldap_profiles", ""),
                              ("profiles", ""), ("host", host), ("file", file),
                              ("mime_type", mime_type), ("template", template)])


def mime_section(allow_first, allow=(), deny=(), template=""):
    return (options_xml([("enabled", "true"),
                         ("allow_first", "true" if allow_first else "false"),
                         ("template", template)])
            + "".join(mime_rule("allow", *rule) for rule in allow)
            + "".join(mime_rule("deny", *rule) for rule in deny))


def test_denied_type_gets_block_page_and_is_logged(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(
        sections={"mime-filtering": mime_section(False, deny=[("no pictures", "^image/")])})
    url = page_origin.url("/image.png")
    started = time.time()
    result = curl(str(tmp_path), url, port)
    assert result.code == 0 and result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "blocked"
    assert PNG_BODY not in result.body
    assert b"Page Blocked" in result.body
    # The origin was asked: only its answer tells the type.
    assert [r.target for r in page_origin.requests()] == ["/image.png"]

    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="GET", url=url, status=403,
                  size=lambda size: size >= 0, mime="image/png", cachecode="TCP_DENIED",
                  peercode="DIRECT", peer="pelmora", filter="mime-filter", reason="image/png")
    log = proxy.log_text()
    assert f"blocked: mime-type image/png from 127.0.0.1/image.png" in log
    assert "blocked: [IP: 127.0.0.1] image/png" in log

    # Another type goes through whole.
    result = curl(str(tmp_path), page_origin.url("/page.html"), port)
    assert (result.status, result.body) == (200, HTML_PAGE), result.stderr


# path, the page's fate under allow_first with one allow rule for text types
ALLOW_FIRST_CASES = [
    ("/page.html", 200),    # text/html is allowed
    ("/image.png", 403),    # no allow rule: the global policy
    ("/untyped", 403),      # no type: the allow rule that wants one never matches
]


def test_allow_first_blocks_what_no_rule_allows(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(sections={
        "mime-filtering": mime_section(True, allow=[("text", "^text/")], template="nofile")})
    for path, status in ALLOW_FIRST_CASES:
        result = curl(str(tmp_path), page_origin.url(path), port)
        assert result.status == status, (path, result.stderr, proxy.log_text()[-3000:])
        if status == 403:
            assert result.header("X-Template") == "nofile", (path, result.headers)
        _, extended = one_record(logs, page_origin.url(path), proxy)
        assert extended["filter"] == ("mime-filter" if status == 403 else "-"), path
    _, extended = one_record(logs, page_origin.url("/untyped"), proxy)
    assert extended["reason"] == "(none)"


def test_mime_command_shows_the_deciding_rule(command_proxy, page_origin):
    port, logs, proxy = command_proxy(
        sections={"mime-filtering": mime_section(False, deny=[("no pictures", "^image/")])})
    host = f"xx--mime.127.0.0.1:{page_origin.port}"
    response = ask(port, f"http://{host}/image.png", host)
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200, page
    assert f"MIME filter match for 127.0.0.1/image.png" in page
    assert "no pictures" in page and "^image/" in page
    response = ask(port, f"http://{host}/page.html", host)
    assert ">None<" in response.body.decode("utf-8", "replace")


def test_bypass_command_lets_a_denied_type_through(command_proxy, page_origin):
    port, logs, proxy = command_proxy(
        sections={"mime-filtering": mime_section(False, deny=[("no pictures", "^image/")])})
    for prefix, status in (("xx--bypass[+m].", 200), ("xx--bypass[+f].", 403)):
        host = f"{prefix}127.0.0.1:{page_origin.port}"
        response = ask(port, f"http://{host}/image.png", host)
        assert response.status == status, (prefix, proxy.log_text()[-3000:])
        if status == 200:
            assert response.body == PNG_BODY
