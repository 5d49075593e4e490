"""The URL blacklist in the running proxy: a blacklist directory written by
the test is loaded at start-up, a site listed in a denied category gets the
"blacklisted" page naming the category without reaching the origin, and both
access logs name the filter and the category; a urls line blocks only its
directory; with allow_first a site in no allowed category is blocked by the
policy. The interface's search page lists what was loaded."""
import os
import time
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import read_text, sanitizer_report
from dns_peer import DnsServer, start_proxy
from peers import HELLO_BODY, check_records, curl, one_record

SITES = ["www.shop.test", "ads.shop.test", "news.test", "www.news.test", "badshop.test"]


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    """Every site of the tests resolves to the origin's address."""
    server = DnsServer(str(tmp_path_factory.mktemp("urlbl-dns")),
                       [f"host-record={site},127.0.0.1" for site in SITES])
    yield server
    server.stop()


def blacklist(directory):
    files = {"ads/domains": "shop.test\n", "ads/urls": "shop.test/ignored/\n",
             "adult/urls": "news.test/Adult/\r\n", "adult/domains": ""}
    for name, text in files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as handle:
            handle.write(text)
    return directory


def rule(element, comment, categories, template=""):
    values = [("enabled", "true"), ("comment", comment), ("ldap_profiles", ""),
              ("profiles", ""), ("categories", categories), ("template", template)]
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <{element}>\n{inner}    </{element}>\n"


def urlbl_section(directory, allow_first=False, allow=(), deny=()):
    return ("    <enabled>true</enabled>\n"
            f"    <allow_first>{'true' if allow_first else 'false'}</allow_first>\n"
            f"    <directory>{xml_escape(directory)}</directory>\n"
            "    <template></template>\n"
            + "".join(rule("allow", *r) for r in allow)
            + "".join(rule("deny", *r) for r in deny))


# (host, path, blocking category or "" when the request passes)
DENY_CASES = [
    ("www.shop.test", "/hello", "ads"),            # below a listed domain
    ("ads.shop.test", "/hello", "ads"),
    ("badshop.test", "/hello", ""),                # ends in the same letters only
    ("news.test", "/adult/hello", "adult"),        # a urls line, another letter case
    ("www.news.test", "/ADULT/x", "adult"),
    ("news.test", "/hello", ""),                   # the rest of the domain
]


def test_listed_sites_get_the_blacklisted_page(forward_proxy, dns, origin, tmp_path):
    directory = blacklist(str(tmp_path / "blacklist"))
    proxy, port, logs = start_proxy(forward_proxy, {"urlblacklist": urlbl_section(
        directory, deny=[("no ads", "ads,adult")])}, dns)
    assert proxy.wait_log("loaded 2 categories"), proxy.log_text()[-4000:]
    for host, path, category in DENY_CASES:
        origin.reset()
        started = time.time()
        url = f"http://{host}:{origin.port}{path}"
        result = curl(str(tmp_path), url, port)
        native, extended = one_record(logs, url, proxy)
        if not category:
            assert result.status in (200, 404) and len(origin.requests()) == 1, (url, result)
            assert extended["filter"] == "-", (url, extended)
            continue
        assert result.status == 403, (url, result.stderr, proxy.log_text()[-4000:])
        assert result.header("X-Template") == "blacklisted", url
        assert f"{url} is in the blacklisted {category} category".encode() in result.body, url
        assert origin.requests() == [], f"{url} reached the origin"
        check_records(native, extended, port, started, method="GET", url=url, status=403,
                      size=lambda size: size in (0, len(result.body)), user=native["user"],
                      mime=native["mime"], cachecode="TCP_DENIED", peercode="DIRECT",
                      peer="pelmora", filter="urlbl", reason=category)
        assert f"blocked {host}{path}" in proxy.log_text(), url
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_allow_first_blocks_sites_of_no_allowed_category(forward_proxy, dns, origin, tmp_path):
    directory = blacklist(str(tmp_path / "blacklist"))
    proxy, port, logs = start_proxy(forward_proxy, {"urlblacklist": urlbl_section(
        directory, allow_first=True, allow=[("ads are fine", "ads")])}, dns)
    assert proxy.wait_log("loaded 2 categories"), proxy.log_text()[-4000:]
    allowed = f"http://www.shop.test:{origin.port}/hello"
    result = curl(str(tmp_path), allowed, port)
    assert (result.status, result.body) == (200, HELLO_BODY), (result.stderr,
                                                                proxy.log_text()[-4000:])
    refused = f"http://news.test:{origin.port}/hello"
    result = curl(str(tmp_path), refused, port)
    assert result.status == 403 and result.header("X-Template") == "blacklisted"
    native, extended = one_record(logs, refused, proxy)
    assert (native["status"], extended["filter"], extended["reason"]) == ("403", "urlbl", "-")
    assert len(origin.requests()) == 1
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_missing_directory_is_logged_and_nothing_is_blocked(forward_proxy, dns, origin, tmp_path):
    missing = str(tmp_path / "nowhere")
    proxy, port, logs = start_proxy(forward_proxy, {"urlblacklist": urlbl_section(
        missing, deny=[("no ads", "ads")])}, dns)
    assert proxy.wait_log(f"failed to load URL blacklist from {missing}"), proxy.log_text()
    result = curl(str(tmp_path), f"http://www.shop.test:{origin.port}/hello", port)
    assert (result.status, result.body) == (200, HELLO_BODY), result.stderr
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_search_page_lists_loaded_entries(forward_proxy, dns, tmp_path):
    directory = blacklist(str(tmp_path / "blacklist"))
    proxy, port, logs = start_proxy(forward_proxy, {"urlblacklist": urlbl_section(
        directory)}, dns)
    assert proxy.wait_log("loaded 2 categories"), proxy.log_text()[-4000:]
    # The interface reads a form only with its own page as the referer.
    result = curl(str(tmp_path), "http://pelmora.proxy/urlbl?adult=on&show=true&domain=news",
                  port, args=["-e", "http://pelmora.proxy/urlbl"])
    assert result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert b"Search URL blacklist" in result.body
    assert b"<td>adult</td><td>news.test</td><td>/Adult/</td>" in result.body, result.body
    assert b"<td>shop.test</td>" not in result.body
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_load_of_the_configuration_reads_the_blacklist_again(forward_proxy, origin, tmp_path):
    from test_editor import Forms
    from test_interface import Browser
    first = str(tmp_path / "first")
    os.makedirs(os.path.join(first, "ads"))
    with open(os.path.join(first, "ads", "domains"), "w") as handle:
        handle.write("127.0.0.1\n")             # the origin's own address, as a name
    second = str(tmp_path / "second")
    os.makedirs(os.path.join(second, "ads"))
    with open(os.path.join(second, "ads", "domains"), "w") as handle:
        handle.write("other.test\n")
    proxy, port, logs = start_proxy(forward_proxy, {"urlblacklist": urlbl_section(
        first, deny=[("no ads", "ads")])})
    url = origin.url("/hello")
    assert curl(str(tmp_path), url, port).status == 403, proxy.log_text()[-4000:]

    browser = Browser(port)
    assert browser.get("/config", referer=None).status == 200
    form = Forms(browser.get("/save").body).post("save")
    form["filename"] = str(tmp_path / "saved.xml")
    assert b"File saved" in browser.post("/save", form).body
    text = read_text(str(tmp_path / "saved.xml"))
    assert first in text
    (tmp_path / "second.xml").write_text(text.replace(first, second))
    form = Forms(browser.get("/load").body).post("load")
    form["filename"] = str(tmp_path / "second.xml")
    assert b"File loaded" in browser.post("/load", form).body
    assert proxy.log_text().count("loaded 1 categories") == 2, proxy.log_text()[-4000:]
    result = curl(str(tmp_path), url, port)
    assert (result.status, result.body) == (200, HELLO_BODY), proxy.log_text()[-4000:]
    proxy.stop()
    assert not sanitizer_report(proxy)
