"""The "/metrics" page of the running proxy, scraped as a monitoring system
does: real traffic through the proxy (a cache miss, a hit of the same object,
a copy revalidated with its server, a request the URL filter blocks) moves
exactly the counters it should, the page passes `promtool check metrics` and
a strict reader of the exposition format before and after, no counter goes
back, the page needs no interface login, and a client whose access rule does
not grant the interface (another loopback address) gets the refusal page
instead."""
import math
import re
import shutil
import socket
import subprocess
from xml.sax.saxutils import escape as xml_escape

import pytest

from peers import SocketReader, read_response
from test_cache import BODY, cache_origin, corigin, fetch  # noqa: F401 (fixtures)
from test_filters import filter_section, replace_sections

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
GRANTED = "127.0.0.1"
NOT_GRANTED = "127.0.0.2"
INTERFACE_USER, INTERFACE_PASSWORD = "admin", "secret-pw"

METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")


def allow_rule(ip_range, privileges, user="", password=""):
    values = [("enabled", "true"), ("comment", f"clients at {ip_range}"), ("log", "false"),
              ("ldap_profiles", ""), ("interfaces", ""), ("ip_ranges", ip_range),
              ("authenticate", "false"), ("username", ""), ("password", ""),
              ("privileges", privileges), ("bypass", ""), ("interface_username", user),
              ("interface_password", password), ("assign_profiles", "")]
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <allow>\n{inner}    </allow>\n"


@pytest.fixture
def metrics_proxy(forward_proxy):
    """A proxy whose access rules grant 127.0.0.1 proxy requests and the web
    interface (behind a login) and 127.0.0.2 proxy requests only, with the
    URL filter refusing files under /blocked/. Returns (proxy, port, logs);
    its output must hold no sanitizer report."""
    access = ("<access>\n    <allow_first>true</allow_first>\n    <ntlm>false</ntlm>\n"
              "    <trusted_forwarders></trusted_forwarders>\n"
              "    <auth_service>pelmora-auth:8080</auth_service>\n"
              + allow_rule(GRANTED, "interface,proxy,connect", INTERFACE_USER,
                           INTERFACE_PASSWORD)
              + allow_rule(NOT_GRANTED, "proxy,connect") + "  </access>")
    blocked = filter_section(False, deny=[("downloads", "", "^/blocked/")])
    return forward_proxy(access=access, edit=replace_sections({"url-filtering": blocked}))


def interface_get(port, path, source=GRANTED):
    """GET of an interface page as a proxy request from <source>, closed after."""
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as sock:
        sock.sendall((f"GET http://pelmora.proxy{path} HTTP/1.1\r\nHost: pelmora.proxy\r\n"
                      "Connection: close\r\n\r\n").encode())
        response = read_response(SocketReader(sock))
    assert response is not None, path
    return response


# ---------------------------------------------------------------------------
# Reading the page

def unescape(text, quote):
    """The text of an escaped HELP text or (with <quote>) label value;
    ValueError on an escape the format does not have."""
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
            continue
        pair = text[i:i + 2]
        if pair == "\\\\":
            out.append("\\")
        elif pair == "\\n":
            out.append("\n")
        elif quote and pair == '\\"':
            out.append('"')
        else:
            raise ValueError(f"bad escape in {text!r}")
        i += 2
    return "".join(out)


def parse_labels(text):
    """{name: value} of a label list without its braces."""
    labels, i = {}, 0
    while i < len(text):
        match = LABEL_NAME.match(text, i)
        assert match and not match.group().startswith("__"), text
        name = match.group()
        assert name not in labels, f"label {name} twice: {text}"
        i = match.end()
        assert text[i:i + 2] == '="', text
        i += 2
        end = i
        while text[end] != '"':
            end += 2 if text[end] == "\\" else 1
        labels[name] = unescape(text[i:end], quote=True)
        i = end + 1
        if i < len(text):
            assert text[i] == ",", text
            i += 1
    return labels


def parse_page(body):
    """The page as {family: (type, help, {label items: value})}, read
    strictly: UTF-8 text ending in a line feed; per family one HELP, then one
    TYPE, then its samples, every family once; valid names; no series twice;
    every value a number of the format."""
    text = body.decode("utf-8")      # UnicodeDecodeError: not UTF-8
    assert text.endswith("\n")
    families, current, state = {}, None, None
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            assert METRIC_NAME.fullmatch(name) and name not in families, line
            families[name] = [None, unescape(help_text, quote=False), {}]
            current, state = name, "help"
            continue
        if line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert name == current and state == "help", line
            assert kind in ("counter", "gauge", "untyped"), line
            families[name][0], state = kind, "type"
            continue
        assert not line.startswith("#"), f"unexpected comment: {line}"
        assert state in ("type", "samples"), f"sample outside its family: {line}"
        match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)", line)
        assert match and match.group(1) == current, line
        labels = tuple(sorted(parse_labels(match.group(2) or "").items()))
        assert labels not in families[current][2], f"series twice: {line}"
        value = match.group(3)
        assert value in ("NaN", "+Inf", "-Inf") or re.fullmatch(
            r"-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?", value), line
        families[current][2][labels] = float(value)
        state = "samples"
    return {name: tuple(family) for name, family in families.items()}


def promtool_check(body):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.fail("promtool is not installed: run scripts/install-deps test")
    result = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                            timeout=60)
    assert result.returncode == 0, (result.stdout + result.stderr).decode(errors="replace")
    assert result.stdout.strip() == b"" and result.stderr.strip() == b"", result


def scrape(port):
    """The page, checked by promtool and the strict reader."""
    response = interface_get(port, "/metrics")
    assert response.status == 200, response.body[:2000]
    assert response.header("Content-Type") == CONTENT_TYPE
    assert response.header("Cache-Control") == "no-cache"
    promtool_check(response.body)
    return parse_page(response.body)


def value(page, family, **labels):
    series = page[family][2]
    key = tuple(sorted(labels.items()))
    assert key in series, (family, labels, sorted(series))
    return series[key]


# ---------------------------------------------------------------------------

def test_traffic_moves_the_counters_it_should(metrics_proxy, corigin):
    proxy, port, logs = metrics_proxy
    before = scrape(port)
    for name, (kind, help_text, _) in before.items():
        assert help_text, name
        assert name.endswith("_total") == (kind == "counter"), name

    miss = fetch(port, corigin, "/fresh")
    hit = fetch(port, corigin, "/fresh")
    stored = fetch(port, corigin, "/stale")
    revalidated = fetch(port, corigin, "/stale")       # asked again, answered 304
    blocked = fetch(port, corigin, "/blocked/tool.exe")
    assert (miss.status, miss.body) == (200, BODY) and "MISS" in miss.header("X-Cache")
    assert (hit.status, hit.body) == (200, BODY) and "HIT" in hit.header("X-Cache")
    assert (stored.body, revalidated.body) == (BODY, BODY)
    assert blocked.status == 403 and blocked.header("X-Template") == "blocked"
    assert [r.target for r in corigin.requests()] == ["/fresh", "/stale", "/stale"]
    logs.wait(6)                        # the first scrape and the five requests
    after = scrape(port)

    assert sorted(after) == sorted(before)
    for name, (kind, _, series) in before.items():
        if kind != "counter":
            continue
        for labels, was in series.items():
            now = after[name][2].get(labels)
            assert now is not None and now >= was, (name, labels, was, now)

    def moved(family, **labels):
        return value(after, family, **labels) - value(before, family, **labels)

    for family, labels, want in [
            ("pelmora_cache_lookups_total", {"result": "hit"}, 2),
            ("pelmora_cache_lookups_total", {"result": "miss"}, 2),
            ("pelmora_cache_revalidations_total", {"result": "hit"}, 1),
            ("pelmora_cache_revalidations_total", {"result": "miss"}, 0),
            ("pelmora_filter_blocks_total", {"filter": "url"}, 1),
            ("pelmora_filter_blocks_total", {"filter": "mime"}, 0),
            ("pelmora_upstream_connections_total", {"result": "success"},
             corigin.connections()),
            ("pelmora_upstream_connections_total", {"result": "failure"}, 0),
            ("pelmora_requests_total", {"protocol": "connect"}, 0)]:
        assert moved(family, **labels) == want, (family, labels)
    # Hosts are counted before the filters run: the blocked request too.
    hosts_before = before["pelmora_host_requests_total"][2].get((("host", "127.0.0.1"),), 0)
    assert value(after, "pelmora_host_requests_total", host="127.0.0.1") - hosts_before == 5
    # Every exchange, from the server or the cache; not the refused one.
    assert moved("pelmora_requests_total", protocol="http") == 4
    assert moved("pelmora_requests_completed_total") >= 5
    assert moved("pelmora_client_connections_accepted_total") >= 5
    # Bytes are counted when a socket closes: the clients' have.
    assert moved("pelmora_network_received_bytes_total") > 0
    assert moved("pelmora_network_sent_bytes_total") > 0
    assert value(after, "pelmora_cache_objects") >= 1
    assert value(after, "pelmora_cache_memory_bytes") >= len(BODY)
    # The scrape itself is served by a connection thread.
    assert value(after, "pelmora_threads", state="client") >= 1
    assert value(after, "pelmora_threads_limit") >= value(after, "pelmora_threads",
                                                          state="client")
    assert value(after, "process_resident_memory_bytes") > 0
    assert not math.isnan(value(after, "process_cpu_seconds_total"))


def test_page_needs_no_login_but_the_other_pages_do(metrics_proxy):
    proxy, port, logs = metrics_proxy
    page = interface_get(port, "/connections")
    assert page.status == 200 and b"Web interface login" in page.body
    assert b"Total Active Connections" not in page.body
    # The path form reaches the same page.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall((f"GET /pelmora.proxy/metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n").encode())
        response = read_response(SocketReader(sock))
    assert response.status == 200 and response.header("Content-Type") == CONTENT_TYPE
    assert "pelmora_build_info" in parse_page(response.body)


def test_client_not_granted_the_interface_is_refused(metrics_proxy, corigin):
    proxy, port, logs = metrics_proxy
    # That client may use the proxy...
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(NOT_GRANTED, 0)) as sock:
        sock.sendall((f"GET {corigin.url('/fresh')} HTTP/1.1\r\n"
                      f"Host: 127.0.0.1:{corigin.port}\r\nConnection: close\r\n\r\n").encode())
        assert read_response(SocketReader(sock)).status == 200
    # ...but not the page.
    refused = interface_get(port, "/metrics", source=NOT_GRANTED)
    assert refused.status == 403
    assert refused.header("X-Template") == "noaccess"
    assert b"pelmora_" not in refused.body
    assert refused.header("Content-Type") != CONTENT_TYPE
    assert "[IP:127.0.0.2] web interface: not granted to this client" in proxy.log_text()
