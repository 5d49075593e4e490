"""Category profiles in the running proxy, with dnsmasq as the category
service: the MX answers for a site give its scores, a rule turns a score
range into a profile, and the URL filter's profile condition then blocks the
site; the access log shows the profile. The site cache is saved to the hints
directory when the proxy stops and read back at the next start, so the
service is not asked again. The interface page shows a site's scores."""
import os
import time
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import read_text, sanitizer_report
from dns_peer import DnsServer, start_proxy
from peers import HELLO_BODY, curl, one_record

ZONE = "categories.invalid"     # the zone this build asks
RECORDS = [
    "local=/invalid/",
    "host-record=www.adult.test,127.0.0.1",
    "host-record=www.news.test,127.0.0.1",
    "host-record=www.unknown.test,127.0.0.1",
    f"mx-host=www.adult.test.{ZONE},adult,90",
    f"mx-host=www.adult.test.{ZONE},porn,40",
    f"mx-host=www.adult.test.{ZONE},nosuchcategory,7",
    f"mx-host=www.news.test.{ZONE},news,70",
]


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    server = DnsServer(str(tmp_path_factory.mktemp("cprofiles-dns")), RECORDS)
    yield server
    server.stop()


def element(name, values):
    inner = "".join(f"      <{key}>{xml_escape(value)}</{key}>\n" for key, value in values)
    return f"    <{name}>\n{inner}    </{name}>\n"


def cprofiles_section(hints=""):
    rule = element("cprofile", [
        ("enabled", "true"), ("comment", "grown-up sites"), ("log", "true"),
        ("ldap_profiles", ""), ("profiles", ""), ("categories", "adult,porn"),
        ("score_range", "50-100"), ("add_profiles", "grownup"), ("remove_profiles", "")])
    return ("    <enabled>true</enabled>\n"
            f"    <hints_directory>{xml_escape(hints)}</hints_directory>\n" + rule)


def url_filtering_section():
    rule = element("deny", [
        ("enabled", "true"), ("comment", "no grown-up sites"), ("ldap_profiles", ""),
        ("profiles", "grownup"), ("host", ""), ("file", ""), ("ip_ranges", ""),
        ("template", "")])
    return ("    <enabled>true</enabled>\n    <allow_first>false</allow_first>\n"
            "    <template></template>\n" + rule)


def mx_asked(dns, site):
    return [q for q in dns.queries() if q == ("MX", f"{site}.{ZONE}")]


def test_category_score_gives_profile_that_a_filter_blocks(forward_proxy, dns, origin, tmp_path):
    proxy, port, logs = start_proxy(forward_proxy, {
        "cProfiles": cprofiles_section(), "url-filtering": url_filtering_section()}, dns)
    before = len(mx_asked(dns, "www.adult.test"))
    blocked = f"http://www.adult.test:{origin.port}/hello"
    result = curl(str(tmp_path), blocked, port)
    assert result.status == 403 and result.header("X-Template") == "blocked", (
        result.stderr, proxy.log_text()[-4000:])
    assert origin.requests() == []
    native, extended = one_record(logs, blocked, proxy)
    assert (extended["filter"], extended["profiles"]) == ("url-filter", "grownup"), extended
    assert len(mx_asked(dns, "www.adult.test")) == before + 1, dns.queries()
    assert "cProfiles: host:www.adult.test Added: grownup" in proxy.log_text()

    # Another site scores outside the range: fetched, no profile. A second
    # request for the first site is answered from the site cache.
    passing = f"http://www.news.test:{origin.port}/hello"
    result = curl(str(tmp_path), passing, port)
    assert (result.status, result.body) == (200, HELLO_BODY), result.stderr
    native, extended = one_record(logs, passing, proxy)
    assert (extended["filter"], extended["profiles"]) == ("-", ""), extended
    result = curl(str(tmp_path), blocked + "?again", port)
    assert result.status == 403
    assert len(mx_asked(dns, "www.adult.test")) == before + 1, dns.queries()

    # A site the service does not know: fetched, asked again next time.
    unknown = f"http://www.unknown.test:{origin.port}/hello"
    for _ in range(2):
        result = curl(str(tmp_path), unknown, port)
        assert (result.status, result.body) == (200, HELLO_BODY), result.stderr
    assert len(mx_asked(dns, "www.unknown.test")) == 2, dns.queries()
    assert "cProfiles: failed to lookup site: www.unknown.test" in proxy.log_text()
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_site_cache_survives_a_restart(forward_proxy, dns, origin, tmp_path):
    hints = str(tmp_path / "hints" / "below")
    sections = {"cProfiles": cprofiles_section(hints), "url-filtering": url_filtering_section()}
    proxy, port, logs = start_proxy(forward_proxy, sections, dns)
    assert proxy.wait_log(f"cProfiles: hints directory: {hints}, does not exist"), \
        proxy.log_text()[-4000:]
    result = curl(str(tmp_path), f"http://www.adult.test:{origin.port}/first", port)
    assert result.status == 403, result.stderr
    asked = len(mx_asked(dns, "www.adult.test"))
    proxy.stop()
    assert not sanitizer_report(proxy)
    saved = read_text(os.path.join(hints, "cprofiles.cache"))
    scores = ["0"] * 32
    scores[1], scores[22] = "90", "40"
    assert saved == "\nwww.adult.test\t" + ",".join(scores), saved

    proxy, port, logs = start_proxy(forward_proxy, sections, dns)
    assert proxy.wait_log(f"cProfiles: read from {hints}/cprofiles.cache, records: 1"), \
        proxy.log_text()[-4000:]
    result = curl(str(tmp_path), f"http://www.adult.test:{origin.port}/second", port)
    assert result.status == 403, result.stderr
    assert len(mx_asked(dns, "www.adult.test")) == asked, "the saved scores were not used"
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_interface_page_shows_scores(forward_proxy, dns, tmp_path):
    proxy, port, logs = start_proxy(forward_proxy, {"cProfiles": cprofiles_section()}, dns)
    result = curl(str(tmp_path), "http://pelmora.proxy/cprofile?domain=www.news.test&refresh=yes",
                  port, args=["-e", "http://pelmora.proxy/cprofile"])
    assert result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    body = result.body.decode(errors="replace")
    assert ">www.news.test</td>" in body, body
    news = body.index("<td>News</td>")
    assert "<td>Score</td><td>0</td><td>0</td><td>0</td><td>0</td><td>0</td><td>70</td>" in body[news:], body
    assert mx_asked(dns, "www.news.test"), dns.queries()
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_feed_file_sites_are_asked_at_start(forward_proxy, dns, tmp_path):
    # "-l" comes before "-a" on the test proxy's command line: the feed file
    # is ".cpfeed" in its working directory.
    feed = tmp_path / ".cpfeed"
    feed.write_text("www.news.test\r\nwww.unknown.test\n")
    before = len(mx_asked(dns, "www.news.test"))
    proxy, port, logs = start_proxy(forward_proxy, {"cProfiles": cprofiles_section()}, dns)
    assert proxy.wait_log(f"cProfiles: read from cpfeed:{feed}, records: 2"), \
        proxy.log_text()[-4000:]
    assert not feed.exists()
    assert len(mx_asked(dns, "www.news.test")) == before + 1, dns.queries()
    assert "cprofiles: cache[1]: Added :www.news.test" in proxy.log_text()
    proxy.stop()
    assert not sanitizer_report(proxy)
