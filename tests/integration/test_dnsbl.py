"""The DNS blacklist in the running proxy, resolving through dnsmasq: a site
whose domain is listed under the zone gets the block page without reaching
the origin, and both access logs name the filter and the listing address; a
site that is not listed, or whose answer lies outside the listed addresses,
is fetched."""
import time

import pytest

from conftest import sanitizer_report
from dns_peer import DnsServer, start_proxy
from peers import HELLO_BODY, check_records, curl, one_record

ZONE = "bl.test"
RECORDS = [
    "host-record=www.listed.test,127.0.0.1",
    "host-record=www.clean.test,127.0.0.1",
    "host-record=www.outside.test,127.0.0.1",
    f"host-record=listed.test.{ZONE},127.0.0.2",
    f"host-record=outside.test.{ZONE},127.0.0.1",   # an answer that does not mean a listing
]


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    server = DnsServer(str(tmp_path_factory.mktemp("dnsbl-dns")), RECORDS)
    yield server
    server.stop()


def dnsbl_section(zone=ZONE, template=""):
    return ("    <enabled>true</enabled>\n"
            f"    <template>{template}</template>\n"
            f"    <zone>{zone}</zone>\n"
            "    <listed_addresses>127.0.0.2-127.0.0.255</listed_addresses>\n")


def test_listed_domain_is_blocked_and_logged(forward_proxy, dns, origin, tmp_path):
    proxy, port, logs = start_proxy(forward_proxy, {"dnsbl": dnsbl_section()}, dns)
    started = time.time()
    url = f"http://www.listed.test:{origin.port}/hello"
    result = curl(str(tmp_path), url, port)
    assert result.code == 0 and result.status == 403, (result.stderr, proxy.log_text()[-4000:])
    assert result.header("X-Template") == "blocked"
    assert f"{url} is blocked".encode() in result.body
    assert origin.requests() == [], "a blocked request reached the origin"
    assert ("A", f"listed.test.{ZONE}") in dns.queries()

    native, extended = one_record(logs, url, proxy)
    check_records(native, extended, port, started, method="GET", url=url, status=403,
                  size=lambda size: size in (0, len(result.body)), user=native["user"],
                  mime=native["mime"], cachecode="TCP_DENIED", peercode="DIRECT",
                  peer="pelmora", filter="DNSBL", reason="127.0.0.2")
    assert "domain www.listed.test is blacklisted" in proxy.log_text()
    proxy.stop()
    assert not sanitizer_report(proxy)


# (host, the name the zone is asked)
PASSING = [
    ("www.clean.test", f"clean.test.{ZONE}"),       # NXDOMAIN: not listed
    ("www.outside.test", f"outside.test.{ZONE}"),   # answered outside the listed addresses
]


def test_unlisted_domains_are_fetched(forward_proxy, dns, origin, tmp_path):
    proxy, port, logs = start_proxy(forward_proxy, {"dnsbl": dnsbl_section()}, dns)
    for host, asked in PASSING:
        origin.reset()
        url = f"http://{host}:{origin.port}/hello"
        result = curl(str(tmp_path), url, port)
        assert (result.status, result.body) == (200, HELLO_BODY), (host, result.stderr,
                                                                    proxy.log_text()[-4000:])
        assert len(origin.requests()) == 1, host
        assert ("A", asked) in dns.queries(), (host, dns.queries())
        native, extended = one_record(logs, url, proxy)
        assert (native["status"], extended["filter"]) == ("200", "-"), (host, extended)
    assert "is blacklisted" not in proxy.log_text()
    proxy.stop()
    assert not sanitizer_report(proxy)


def test_empty_zone_asks_nothing(forward_proxy, dns, origin, tmp_path):
    proxy, port, logs = start_proxy(forward_proxy, {"dnsbl": dnsbl_section(zone="")}, dns)
    before = len(dns.queries())
    url = f"http://www.listed.test:{origin.port}/hello"
    result = curl(str(tmp_path), url, port)
    assert (result.status, result.body) == (200, HELLO_BODY), result.stderr
    asked = dns.queries()[before:]
    assert ("A", "www.listed.test") in asked, asked       # the origin's own name
    assert not [name for _, name in asked if name.endswith(ZONE)], asked
    proxy.stop()
    assert not sanitizer_report(proxy)
