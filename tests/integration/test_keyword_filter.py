"""The keyword filter in the running proxy, between curl or a raw socket and
the scripted origin: an HTML page whose keywords reach the threshold gets
the block page (403) and both access logs name the filter and the score; a
page below it, another type and a keyword that stands after a NUL byte pass
whole; the "score" URL command shows the page's total; the bypass command
lets a blocked page through."""
import time

from content_peers import (HTML_PAGE, NUL_PAGE, content_origin, options_xml,  # noqa: F401
                           page_origin, rule_xml)
from peers import HELLO_BODY, check_records, curl, one_record
from test_urlcommand import ask, command_proxy  # noqa: F401


def keyword_rule(keyword, score, mime_type="^text/html"):
    return rule_xml("keyword", [("enabled", "true"), ("comment", f"{keyword} {score}"),
                                ("ldap_profiles", ""), ("profiles", ""),
                                ("mime_type", mime_type), ("keyword", keyword),
                                ("score", score)])


def keyword_section(threshold, rules, template=""):
    return (options_xml([("enabled", "true"), ("threshold", threshold), ("template", template)])
            + "".join(keyword_rule(*rule) for rule in rules))


# The page holds casino, poker (twice) and roulette: 5 + 5 - 3 = 7.
RULES = [("casino", 5), ("poker", 5), ("roulette", -3), ("blackjack", 50),
         ("origin", 100, "^text/plain$")]


def test_page_at_the_threshold_is_blocked_and_logged(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(sections={"keywords-filtering": keyword_section(7, RULES)})
    url = page_origin.url("/page.html")
    started = time.time()
    result = curl(str(tmp_path), url, port)
    assert result.code == 0 and result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "blocked"
    assert b"Poker tonight" not in result.body
    assert [r.target for r in page_origin.requests()] == ["/page.html"]
    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="GET", url=url, status=403,
                  size=lambda size: size >= 0, mime=native["mime"], cachecode="TCP_DENIED",
                  peercode="DIRECT", peer="pelmora", filter="keyword-filter", reason="7")
    assert "blocked: [IP: 127.0.0.1] score:7 threshold:7" in proxy.log_text()


# path, the body that must come back whole under a threshold of 8
PASS_CASES = [
    ("/page.html", HTML_PAGE),      # 7 is below 8
    ("/hello", HELLO_BODY),         # text/plain: the words are for HTML only
    ("/nul.html", NUL_PAGE),        # poker and casino (10) only after the NUL byte
]


def test_pages_below_the_threshold_pass_whole(command_proxy, page_origin, tmp_path):
    port, logs, proxy = command_proxy(
        sections={"keywords-filtering": keyword_section(8, RULES[:4])})
    for path, body in PASS_CASES:
        result = curl(str(tmp_path), page_origin.url(path), port)
        assert (result.status, result.body) == (200, body), (path, proxy.log_text()[-3000:])
        _, extended = one_record(logs, page_origin.url(path), proxy)
        assert extended["filter"] == "-", path


def test_a_rule_for_another_type_scores_there(command_proxy, page_origin, tmp_path):
    # "origin" is in /hello's text/plain body and scores 100 on that type only.
    port, logs, proxy = command_proxy(sections={"keywords-filtering": keyword_section(100, RULES)})
    result = curl(str(tmp_path), page_origin.url("/hello"), port)
    assert result.status == 403, proxy.log_text()[-3000:]
    _, extended = one_record(logs, page_origin.url("/hello"), proxy)
    assert (extended["filter"], extended["reason"]) == ("keyword-filter", "100")


def test_score_command_shows_the_total(command_proxy, page_origin):
    port, logs, proxy = command_proxy(sections={"keywords-filtering": keyword_section(7, RULES)})
    host = f"xx--score.127.0.0.1:{page_origin.port}"
    response = ask(port, f"http://{host}/page.html", host)
    page = response.body.decode("utf-8", "replace")
    assert response.status == 200, page
    assert "Keyword score for 127.0.0.1/page.html" in page
    assert '<td align="center">7</td>' in page, page


def test_bypass_command_lets_a_blocked_page_through(command_proxy, page_origin):
    port, logs, proxy = command_proxy(sections={"keywords-filtering": keyword_section(7, RULES)})
    for prefix, status in (("xx--bypass[+k].", 200), ("xx--bypass[+m].", 403)):
        host = f"{prefix}127.0.0.1:{page_origin.port}"
        response = ask(port, f"http://{host}/page.html", host)
        assert response.status == status, (prefix, proxy.log_text()[-3000:])
        if status == 200:
            assert response.body == HTML_PAGE
