"""Statistics and the performance log through the real binary: known sets
of requests through the scripted origin and the figures "/stats" and
"/userstats" then show (requests, hosts, users, content types, DNS cache,
upstream connections and pool, escaped host names), and those of the
performance log (several connections, keep-alive and not, a refused upstream
connection): its legend, a record every 2 seconds, request, connection,
upstream and byte counts matching what was sent, the changes between
records adding up, and the rotation on SIGUSR1."""
import os
import re
import signal
import socket
import time

import base64
import html

import pytest

from conftest import free_port, read_text, wait_for
from peers import TEXT_BODY, SocketReader, proxy_request, read_response
from test_access import access_proxy, access_xml  # noqa: F401 (a fixture)

# The legend as the file writes it: 63 names, blanks around the commas
# except after the 52nd to the 59th name.
NAMES = [
    "Time Stamp (YYYYMMDDhhmmss)", "Elapsed Time", "Client Connections Handled",
    "Client Connections Closed", "Client Transactions Handled", "Client Connections in Pool",
    "Spare Client Threads", "Client Threads in Use", "Client Threads in Waiting",
    "Threads Starting up", "Threads Reserved for Prefetching", "Threading Errors",
    "Outbound Connections created", "Outbound Connections Failed",
    "Outbound Connection Pool Reused", "Outbound Connections in Pool", "Bytes in (KBytes)",
    "Bytes Out (KBytes)", "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory", "DNS Queries Reused", "New DNS Queries",
    "DNS Query failures", "Total System Memory (KBytes)", "Free System Memory (KBytes)",
    "Pelmora Virtual Memory (KBytes)", "Pelmora Resident Memory (KBytes)",
    "Pelmora Shared Memory (KBytes)", "Pelmora Code Memory (KBytes)",
    "Pelmora Data Memory (KBytes)", "Pelmora Library Memory (KBytes)",
    "Connections Handled Delta", "Connections Closed Delta", "Transactions Handled Delta",
    "Client Pool Delta", "Spare Threads Delta", "Active Threads Delta", "Threads Waiting Delta",
    "Threads Starting up Delta", "Threads Prefetching Delta", "Threading Errors Delta",
    "Outbound Connections created Delta", "Outbound Connections Failed Delta",
    "Outbound Connection Pool Reused Delta", "Outbound Connections in Pool Delta",
    "Bytes in (KBytes) Delta", "Bytes Out (KBytes) Delta",
    "Caching Objects Created in Memory Delta", "Caching Objects Removed from Memory Delta",
    "DNS Queries Reused Delta", "New DNS Queries Delta", "DNS Query failures Delta",
    "load avg.(1 min)", "load avg.(5 min)", "load avg.(15 min)", "Running Processes",
    "Waiting Processes", "User Time", "System Time", "Total (user + system) Time",
    "User Time Delta", "System Time Delta", "Total Time Delta",
]
LEGEND = ",".join((" " if i > 0 else "") + name + (" " if i < 51 or 59 <= i <= 61 else "")
                  for i, name in enumerate(NAMES)) + "\n"

# Each counter's change column.
DELTA_OF = {
    "Client Connections Handled": "Connections Handled Delta",
    "Client Connections Closed": "Connections Closed Delta",
    "Client Transactions Handled": "Transactions Handled Delta",
    "Outbound Connections created": "Outbound Connections created Delta",
    "Outbound Connections Failed": "Outbound Connections Failed Delta",
    "Bytes in (KBytes)": "Bytes in (KBytes) Delta",
    "Bytes Out (KBytes)": "Bytes Out (KBytes) Delta",
}
INTERVAL_SECS = 2


def records(path):
    """The records of a performance log, each a dict by column name; checks
    the legend and the shape of the file on the way."""
    text = read_text(path)
    if text == "":
        return []
    assert text.startswith(LEGEND), text[:600]
    body = text[len(LEGEND):]
    assert body.startswith("\n"), "an empty line follows the legend"
    assert not body.endswith("\n"), "the last record has no line feed"
    found = []
    for line in body[1:].split("\n"):
        fields = line.split(",")
        assert len(fields) == 63, line
        assert re.fullmatch(r"\d{14}", fields[0]), line
        found.append({name: fields[i] for i, name in enumerate(NAMES)})
    return found


def exchange(sock, reader, url, host, close=False):
    headers = ["Connection: close"] if close else []
    sock.sendall(proxy_request("GET", url, host, headers=headers))
    response = read_response(reader)
    assert response is not None, url
    return response


def send_known_requests(origin, port, dead_port):
    """Three connections: five requests kept alive on the first, one closing
    request on the second, one on the third to a port where nothing listens.
    Returns (requests, client connections, upstream connections made,
    upstream connections failed, bytes of response bodies)."""
    body_bytes = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        reader = SocketReader(sock)
        for path in ("/hello", "/text", "/text", "/echo", "/nothing-here"):
            response = exchange(sock, reader, origin.url(path), f"127.0.0.1:{origin.port}")
            assert response.status in (200, 404), path
            body_bytes += len(response.body)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        response = exchange(sock, SocketReader(sock), origin.url("/text"),
                            f"127.0.0.1:{origin.port}", close=True)
        assert response.body == TEXT_BODY
        body_bytes += len(response.body)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        response = exchange(sock, SocketReader(sock), f"http://127.0.0.1:{dead_port}/",
                            f"127.0.0.1:{dead_port}", close=True)
        assert response.status == 503
    return 7, 3, origin.connections(), 1, body_bytes


def test_performance_log_counts_what_was_sent(forward_proxy, origin):
    proxy, port, logs = forward_proxy(debug=False)
    path = proxy.performance_log
    # The first record comes at start-up, before any request.
    assert wait_for(lambda: len(records(path)) >= 1, 10), read_text(path)
    first = records(path)[0]
    assert first["Elapsed Time"] == "0"       # the file opened after it was built
    for name, delta in DELTA_OF.items():
        assert first[delta] == first[name], name

    dead_port = free_port()
    n_requests, n_clients, n_made, n_failed, body_bytes = send_known_requests(
        origin, port, dead_port)
    logs.wait(n_requests)

    def settled():
        found = records(path)
        last = found[-1]
        return (int(last["Client Transactions Handled"]) == n_requests
                and int(last["Client Connections Closed"]) == n_clients)
    assert wait_for(settled, 3 * INTERVAL_SECS + 5), read_text(path)[-2000:]
    found = records(path)
    last = found[-1]
    assert int(last["Client Connections Handled"]) == n_clients
    assert int(last["Outbound Connections created"]) == n_made
    assert int(last["Outbound Connections Failed"]) == n_failed
    # Sockets report their bytes when they are destroyed: every client
    # connection is closed, so what went out to the clients is in (three
    # 45 kB bodies and the rest), and not twice that.
    sent_kb = int(last["Bytes Out (KBytes)"])
    assert body_bytes // 1024 <= sent_kb <= 2 * body_bytes // 1024 + 10, (sent_kb, body_bytes)

    # Each change is the difference to the record before, so they add up.
    for name, delta in DELTA_OF.items():
        assert sum(int(record[delta]) for record in found) == int(last[name]), name
    # Some thread served the clients; none is reserved for prefetching.
    assert all(record["Threads Reserved for Prefetching"] == "0" for record in found)
    assert int(last["Pelmora Resident Memory (KBytes)"]) > 0
    assert float(last["Total (user + system) Time"]) > 0


def test_performance_records_come_every_two_seconds(forward_proxy):
    proxy, _, _ = forward_proxy(debug=False)
    path = proxy.performance_log
    assert wait_for(lambda: len(records(path)) >= 4, 4 * INTERVAL_SECS + 10), read_text(path)
    found = records(path)
    elapsed = [int(record["Elapsed Time"]) for record in found]
    stamps = [time.mktime(time.strptime(record["Time Stamp (YYYYMMDDhhmmss)"], "%Y%m%d%H%M%S"))
              for record in found]
    assert elapsed[0] == 0
    # Whole seconds: a record built just after a second begins may read one
    # more than its neighbours, never drifting.
    for before, after in zip(elapsed[1:], elapsed[2:]):
        assert INTERVAL_SECS - 1 <= after - before <= INTERVAL_SECS + 1, elapsed
    assert abs(elapsed[-1] - elapsed[1] - INTERVAL_SECS * (len(elapsed) - 2)) <= 1, elapsed
    for before, after in zip(stamps, stamps[1:]):
        assert INTERVAL_SECS - 1 <= after - before <= INTERVAL_SECS + 1, stamps
    assert abs(stamps[-1] - time.time()) < INTERVAL_SECS + 2
    # The CPU time only grows, and its changes follow it.
    totals = [float(record["Total (user + system) Time"]) for record in found]
    assert totals == sorted(totals)
    for before, after in zip(found, found[1:]):
        change = float(after["Total Time Delta"])
        assert abs(float(after["Total (user + system) Time"]) -
                   float(before["Total (user + system) Time"]) - change) < 0.00001


def test_sigusr1_moves_the_performance_log_and_starts_a_new_one(forward_proxy, origin, tmp_path):
    proxy, port, logs = forward_proxy(debug=False)
    path = proxy.performance_log
    assert wait_for(lambda: len(records(path)) >= 2, 3 * INTERVAL_SECS + 5), read_text(path)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        exchange(sock, SocketReader(sock), origin.url("/hello"), f"127.0.0.1:{origin.port}",
                 close=True)
    assert wait_for(lambda: records(path)[-1]["Client Transactions Handled"] == "1",
                    2 * INTERVAL_SECS + 5)

    proxy.signal(signal.SIGUSR1)

    def moved():
        return [name for name in os.listdir(tmp_path)
                if re.fullmatch(r"\d{14}-performance\.log", name)]
    assert wait_for(lambda: len(moved()) == 1, 10), os.listdir(tmp_path)
    old = records(os.path.join(tmp_path, moved()[0]))
    assert old and old[-1]["Client Transactions Handled"] == "1"

    # The next record starts a new file: legend first, the time back at 0,
    # the counters going on where they were.
    assert wait_for(lambda: len(records(path)) >= 2, 3 * INTERVAL_SECS + 5), read_text(path)
    new = records(path)
    assert new[0]["Elapsed Time"] == "0"
    assert int(new[1]["Elapsed Time"]) > 0
    assert new[0]["Client Transactions Handled"] == "1"
    assert new[0]["Transactions Handled Delta"] == "0"
    for failure in ("failed to open", "failed to write into", "failed to rotate"):
        assert failure not in proxy.log_text()


# ---------------------------------------------------------------------------
# The statistics pages

INTERFACE = "http://pelmora.proxy"
# The third user's name is markup, as a client may choose it.
EVE = '<i>eve</i>&"'
ACCOUNTS = {"bob": "bob-stats-pw", "carol": "carol-stats-pw", EVE: "eve-stats-pw"}


def stats_tables(body):
    """The tables of a statistics page: group name -> {counter: shown value},
    the names and values unescaped."""
    text = body.decode()
    tables = {}
    for table in re.findall(r'<table class="smalldialog">\n(.*?)</table>', text, re.S):
        head = re.match(r'<tr class="listhead"><td colspan="2">([^<]*)</td></tr>\n', table)
        assert head, table
        rows = re.findall(r'<tr class="list(even|odd)"><td>([^<]*)</td><td>([^<]*)</td></tr>',
                          table)
        # Rows alternate, the first even.
        assert [kind for kind, _, _ in rows] == ["even", "odd"] * (len(rows) // 2) + (
            ["even"] if len(rows) % 2 else []), table
        tables[html.unescape(head.group(1))] = {html.unescape(name): html.unescape(value)
                                                for _, name, value in rows}
    return tables


def as_user(user):
    token = base64.b64encode(f"{user}:{ACCOUNTS[user]}".encode()).decode()
    return [f"Proxy-Authorization: Basic {token}"]


def fetch(port, url, host, user, close=True):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        headers = as_user(user) + (["Connection: close"] if close else [])
        sock.sendall(proxy_request("GET", url, host, headers=headers))
        response = read_response(SocketReader(sock))
    assert response is not None, url
    return response


@pytest.fixture
def accounts_proxy(access_proxy):
    """A proxy whose only rules are the accounts of ACCOUNTS, each allowed
    proxy requests and the web interface."""
    rules = [dict(username=user, password=password, comment=user,
                  privileges="interface,proxy") for user, password in ACCOUNTS.items()]
    return access_proxy(access_xml(allow=rules))


def test_stats_pages_show_what_was_sent(accounts_proxy, origin):
    proxy, port, logs = accounts_proxy
    by_ip = f"127.0.0.1:{origin.port}"
    by_name = f"localhost:{origin.port}"
    sent = [
        # (user, host, path, status)
        ("bob", by_ip, "/hello", 200),
        ("bob", by_ip, "/hello", 200),
        ("bob", by_name, "/close", 200),
        ("carol", by_name, "/hello", 200),
        ("carol", by_ip, "/nothing-here", 404),
        (EVE, by_ip, "/hello", 200),
    ]
    for user, host, path, status in sent:
        response = fetch(port, f"http://{host}{path}", host, user)
        assert response.status == status, (user, host, path)
    # Asked for credentials before anything else is counted: no user, no host.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request("GET", f"http://{by_ip}/hello", by_ip,
                                   headers=["Connection: close"]))
        assert read_response(SocketReader(sock)).status == 407
    logs.wait(len(sent) + 1)

    page = fetch(port, f"{INTERFACE}/stats", "pelmora.proxy", "carol")
    assert page.status == 200
    assert b"<i>eve" not in page.body
    tables = stats_tables(page.body)
    assert list(tables) == ["system", "requests", "network", "DNS cache", "cache",
                            "cache refresh", "connection pool", "hosts", "mimes", "users",
                            "ip addresses"]
    assert tables["requests"] == {"HTTP requests": "6", "FTP requests": "0",
                                  "CONNECT requests": "0"}
    assert tables["hosts"] == {"127.0.0.1": "4 (66%)", "localhost": "2 (33%)"}
    assert tables["mimes"] == {"text/plain": "5 (83%)", "application/octet-stream": "1 (16%)"}
    # Every request that got past access control, this page included.
    assert tables["users"] == {"bob@127.0.0.1": "3 (42%)", "carol@127.0.0.1": "3 (42%)",
                               f"{EVE}@127.0.0.1": "1 (14%)"}
    # Counted when a rule takes a client without credentials: the one asked
    # for them.
    assert tables["ip addresses"] == {"127.0.0.1": "1 (100%)"}
    assert tables["DNS cache"] == {"hit": "1 (50%)", "miss": "1 (50%)"}
    made = origin.connections()
    assert tables["network"]["successful connections"] == str(made)
    assert tables["network"]["failed connections"] == "0"
    assert tables["network"]["DNS failures"] == "0"
    pool = tables["connection pool"]
    hits, misses = (int(pool[name].split()[0]) for name in ("hit", "miss"))
    assert misses == made and hits + misses == len(sent), pool
    assert tables["system"]["memory resident"].endswith(("KB", "MB", "GB"))
    assert re.fullmatch(r"\d+\.\d{6} s", tables["system"]["user time"])

    # Each user sees the statistics of the rule that admitted the request.
    for user, want_requests, want_hosts, want_mimes in [
            ("bob", "3", {"127.0.0.1": "2 (66%)", "localhost": "1 (33%)"},
             {"text/plain": "2 (66%)", "application/octet-stream": "1 (33%)"}),
            ("carol", "2", {"localhost": "1 (50%)", "127.0.0.1": "1 (50%)"},
             {"text/plain": "2 (100%)"}),
            (EVE, "1", {"127.0.0.1": "1 (100%)"}, {"text/plain": "1 (100%)"})]:
        page = fetch(port, f"{INTERFACE}/userstats", "pelmora.proxy", user)
        assert page.status == 200, user
        tables = stats_tables(page.body)
        assert list(tables) == ["requests", "cache", "cache refresh", "hosts", "mimes"], user
        assert tables["requests"]["HTTP requests"] == want_requests, user
        assert tables["hosts"] == want_hosts, user
        assert tables["mimes"] == want_mimes, user
