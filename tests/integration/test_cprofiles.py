"""Category profiles in the running proxy, with dnsmasq as the category
service: the MX answers for a site give its scores, a rule turns a score
range into a profile, and the URL filter's profile condition then blocks the
site; the access log shows the profile. The site cache is saved to the hints
directory when the proxy stops and read back at the next start, so the
service is not asked again. The interface page shows a site's scores. At
start-up the hosts of the access log's earlier records become the feed file
that the service is asked about."""
import os
import time
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import read_text, sanitizer_report
from dns_peer import DnsServer, start_proxy
from peers import ACCESS_LEGEND, HELLO_BODY, curl, one_record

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


# Access-log records of an earlier run, as the proxy writes them: the legend,
# then each record after a line feed. The URL is the seventh field; a
# CONNECT's has no scheme and gives no host.
EARLIER_RECORDS = [
    "1765000000.120 4 127.0.0.1 TCP_MISS/200 12 GET http://www.news.test:8080/a - DIRECT/www.news.test text/html",
    "1765000001.200 9 127.0.0.1 TCP_MISS/200 0 CONNECT www.secure.test:443 - DIRECT/www.secure.test -",
    "1765000002.310 2 127.0.0.1 TCP_DENIED/403 512 GET http://www.adult.test/x?y=1 - DIRECT/pelmora text/html",
    "1765000003.400 7 127.0.0.1 TCP_MISS/200 99 GET ftp://files.feed.test/pub/ - DIRECT/files.feed.test text/html",
]
EARLIER_HOSTS = ["www.news.test", "www.adult.test", "files.feed.test"]


def write_earlier_access_log(directory):
    path = directory / "access.log"
    path.write_text(ACCESS_LEGEND + "".join("\n" + record for record in EARLIER_RECORDS))
    return path


def feed_options(directory):
    # "-l" once more after "-a": the feed file follows the access log's name.
    return ["-l", str(directory / "pelmora.log")]


def test_start_up_feeds_the_access_logs_hosts_to_the_service(forward_proxy, dns, tmp_path):
    access = write_earlier_access_log(tmp_path)
    feed = f"{access}.cpfeed"
    before = len(dns.queries())
    proxy, port, logs = start_proxy(forward_proxy, {"cProfiles": cprofiles_section()}, dns,
                                    extra=feed_options(tmp_path))
    assert proxy.wait_log(f"cProfiles: read from cpfeed:{feed}, records: {len(EARLIER_HOSTS)}"), \
        proxy.log_text()[-4000:]
    log = proxy.log_text()
    assert f"cProfiles: category feed {feed}: {len(EARLIER_HOSTS)} host(s) from {access}" in log
    assert "failed to open cpfeed" not in log
    # The file held exactly these hosts, in the log's order: the service was
    # asked about each of them, in that order, and about nothing else.
    asked = [name for kind, name in dns.queries()[before:]
             if kind == "MX" and name.endswith("." + ZONE)]
    assert asked == [f"{host}.{ZONE}" for host in EARLIER_HOSTS], dns.queries()[before:]
    assert "cprofiles: cache[1]: Added :www.news.test" in log
    assert not os.path.exists(feed)
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_start_up_writes_the_feed_file_while_category_profiles_are_off(forward_proxy, tmp_path):
    access = write_earlier_access_log(tmp_path)
    off = "    <enabled>false</enabled>\n    <hints_directory></hints_directory>\n"
    proxy, port, logs = start_proxy(forward_proxy, {"cProfiles": off},
                                    extra=feed_options(tmp_path))
    # Nobody reads it until the section is enabled.
    assert read_text(f"{access}.cpfeed") == "".join("\n" + host for host in EARLIER_HOSTS)
    assert "failed to open cpfeed" not in proxy.log_text()
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_start_up_without_an_access_log_builds_no_feed(forward_proxy, dns, tmp_path):
    access = tmp_path / "access.log"
    proxy, port, logs = start_proxy(forward_proxy, {"cProfiles": cprofiles_section()}, dns,
                                    extra=feed_options(tmp_path))
    assert proxy.wait_log("failed to open cpfeed"), proxy.log_text()[-4000:]
    assert (f"No such file or directory], in cprofiles_feed_build, no category feed: "
            f"cannot read the access log {access}") in proxy.log_text()
    assert not os.path.exists(f"{access}.cpfeed")
    # The proxy serves all the same.
    result = curl(str(tmp_path), "http://pelmora.proxy/cprofile", port,
                  args=["-e", "http://pelmora.proxy/cprofile"])
    assert result.status == 200, result.stderr
    proxy.stop()
    assert not sanitizer_report(proxy)
