"""The header filter in the running proxy, between curl and the origin:
deny entries remove a request line before the origin sees it and response
lines (Set-Cookie among them) before the client does, entries to add put
their lines into the message of their direction, default deny keeps only
allowed lines and the ones the proxy writes itself, each removal is logged,
and the bypass command leaves the lines alone."""
from content_peers import (content_origin, options_xml, page_origin,  # noqa: F401
                           rule_xml)
from peers import curl
from test_urlcommand import ask, command_proxy  # noqa: F401


def header_entry(element, name, value="", direction="request,response"):
    return rule_xml(element, [("enabled", "true"), ("comment", "test entry"),
                              ("ldap_profiles", ""), ("profiles", ""), ("name", name),
                              ("value", value), ("direction", direction)])


def header_section(default_deny=False, allow=(), deny=(), add=()):
    return (options_xml([("enabled", "true"),
                         ("default_deny", "true" if default_deny else "false")])
            + "".join(header_entry("allow", *entry) for entry in allow)
            + "".join(header_entry("deny", *entry) for entry in deny)
            + "".join(header_entry("add", *entry) for entry in add))


RULES = header_section(
    deny=[("^x-tracking$", "", "request"), ("^x-secret$", "", "response"),
          ("cookie", "", "response")],
    add=[("X-Filtered", "by-pelmora", "response"), ("X-Forwarded-Note", "seen", "request")])


def test_lines_removed_and_added_both_ways(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"header-filtering": RULES})
    result = curl(str(tmp_path), page_origin.url("/headers"), port,
                  args=["-H", "X-Tracking: id-42", "-H", "X-Other: stays",
                        "-H", "Cookie: session=1"])
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert result.body == b"headers\n"
    [request] = page_origin.requests()
    assert request.header("X-Tracking") is None
    assert request.header("X-Other") == "stays"
    assert request.header("Cookie") == "session=1"     # the cookie entry is for responses
    assert request.header("X-Forwarded-Note") == "seen"
    assert request.header("X-Filtered") is None        # that one is for responses
    assert result.header("X-Secret") is None
    assert result.header("Set-Cookie") is None
    assert result.header("X-Kept") == "kept"
    assert result.header("X-Filtered") == "by-pelmora"
    assert result.header("X-Forwarded-Note") is None
    assert result.header("Content-Type") == "text/plain"
    log = proxy.log_text()
    assert log.count("removed: from client: X-Tracking: id-42") == 1, log[-4000:]
    assert log.count("removed: from server: X-Secret: s3cr3t") == 1
    assert log.count("removed: from server: Set-Cookie: id=1; Path=/") == 1
    assert "added: to server: X-Filtered: by-pelmora" in log
    assert "added: to client: X-Forwarded-Note: seen" in log


def test_default_deny_keeps_allowed_and_own_lines(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(
        sections={"header-filtering": header_section(True, allow=[("^x-kept$",)])})
    result = curl(str(tmp_path), page_origin.url("/headers"), port,
                  args=["-H", "X-Kept: from-client", "-H", "X-Other: goes"])
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    [request] = page_origin.requests()
    assert request.header("X-Kept") == "from-client"
    assert request.header("X-Other") is None
    # The lines the proxy writes itself are still there.
    assert request.header("Host") == f"127.0.0.1:{page_origin.port}"
    assert request.header("User-Agent") is not None
    assert result.header("X-Kept") == "kept"
    assert result.header("X-Secret") is None and result.header("Set-Cookie") is None
    assert result.header("Content-Type") == "text/plain"
    assert result.header("Content-Length") == str(len(b"headers\n"))


def test_bypass_command_leaves_the_lines(command_proxy, page_origin):
    port, logs, proxy = command_proxy(sections={"header-filtering": RULES})
    for prefix, secret in (("xx--bypass[+h].", "s3cr3t"), ("xx--bypass[+c].", None)):
        host = f"{prefix}127.0.0.1:{page_origin.port}"
        response = ask(port, f"http://{host}/headers", host)
        assert response.status == 200, proxy.log_text()[-3000:]
        assert response.header("X-Secret") == secret, (prefix, response.headers)
