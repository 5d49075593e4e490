"""Every kind of peer failing at every stage, as one table: origins and
upstream HTTP proxies that reset in the middle of a body, stall before their
header or in the middle of the body, answer garbage instead of a status line
or close before it; SOCKS4 and SOCKS5 servers that stall, reset or answer
garbage; a resolver that says NXDOMAIN or SERVFAIL or never answers; a
scanner and an ICAP server that stall or die in the middle of their answer;
a directory server that accepts and never answers.

Each row names what the client must get (a page with its status and
template, the origin's answer unchanged, or a truncated body on a closed
connection) and how long that may take; after each row the "/connections"
page must show no request still in progress but its own, so that no thread
is left waiting on the failed peer. The proxies run with two-second
time-outs, one proxy per route kept for the module, so that the whole table
stays short.

Single cases elsewhere, not repeated here:
- a response header that trickles in byte by byte, and an origin that
  refuses the connection: test_exchange_faults.py, test_connections.py;
- a SOCKS server that refuses or wants other credentials, an upstream proxy
  asking for credentials: test_upstream_peers.py;
- a scanner daemon that is silent, closes before answering, answers an error
  or is not there: test_scanners.py::test_daemon_fault_lets_the_body_through_unmarked,
  test_scanners.py::test_silent_file_scanner_frees_the_thread;
- an ICAP server that closes or stays silent before its answer, or is not
  there: test_icap.py::test_unanswered_request_is_sent_once_more_then_the_response_passes,
  test_icap.py::test_no_icap_server_leaves_the_response_alone."""
import os
import random
import re
import socket
import struct
import threading
import time
from dataclasses import dataclass

import pytest

from conftest import Proxy, free_port, read_text, sanitizer_report, wait_for
from dns_peer import DnsServer
from peers import HELLO_BODY, ForwardRule, proxy_config
from scanners import ScriptedDaemon
from test_access import access_xml
from test_exchange_faults import ScriptedOrigin
from test_filters import replace_section
from test_ldap import ldap_xml

SHORT_SECS = 2          # every time-out of the proxies here
MARGIN_SECS = 4         # scheduling slack on a loaded machine, under the sanitizers
STALL_SECS = 20         # a stalling peer keeps quiet this long (or until the test ends)
LDAP_WAIT_SECS = 10     # the directory client's own deadline for a call
SCANNER_WAIT_SECS = 10  # the scanner client's own deadline for a reply
DECLARED = 100000       # the length a failing body declares
SENT = 30000            # the part of it that is sent


def reset(sock):
    """Closes <sock> with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def stall(stopping):
    stopping.wait(STALL_SECS)


# --------------------------------------------------------------------------
# An HTTP peer: the fault is the last segment of the path it is asked for, so
# that it serves as an origin and as an upstream proxy alike.

BODY_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
             b"Content-Length: %d\r\n\r\n" % DECLARED)
BODY_PART = bytes(range(256)) * (SENT // 256) + bytes(SENT % 256)


def http_fault(sock, reader, head, stopping):
    target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
    fault = target.split("?", 1)[0].rsplit("/", 1)[-1]
    if fault == "close-before-header":
        return False
    if fault == "reset-before-header":
        reset(sock)
        return False
    if fault == "stall-before-header":
        stall(stopping)
        return False
    if fault == "garbage-status":
        # Looks like a status line, is none; and no more comes.
        sock.sendall(b"HTTP/1.1 2x0 \x00\x01\x02garbage\r\n\x7f\xff: \r\n\r\n")
        stall(stopping)
        return False
    sock.sendall(BODY_HEAD + BODY_PART)
    if fault == "reset-mid-body":
        time.sleep(0.2)
        reset(sock)
        return False
    if fault == "stall-mid-body":
        stall(stopping)
        return False
    raise ValueError("no such fault: " + fault)


# --------------------------------------------------------------------------
# Peers whose fault is switched per row: SOCKS, ICAP, clamd, LDAP.

class Switch:
    """The fault the module's switched peers act out next."""
    fault = ""


def act_out(conversation, step, garbage):
    """Plays the switched fault when it falls on <step> ("greeting",
    "request"): a stall, a reset, or <garbage> for the answer. True when it
    did."""
    fault = Switch.fault
    if fault == "stall-" + step:
        conversation.read_until_close()
    elif fault == "reset-" + step:
        reset(conversation.sock)
    elif fault == "garbage-" + step:
        conversation.send(garbage)
        conversation.read_until_close()
    else:
        return False
    return True


def socks5_script(conversation, record):
    conversation.read_exactly(3)                    # the greeting, no credentials
    if act_out(conversation, "greeting", b"HTTP/1.0 400 Bad Request\r\n\r\n"):
        return
    conversation.send(b"\x05\x00")
    head = conversation.read_exactly(5)             # version, command, 0, type 3, length
    conversation.read_exactly(head[4] + 2)
    if act_out(conversation, "request", b"\x05\x00\x00\x09" + b"\xff" * 12):
        return
    if Switch.fault == "trickle-reply":
        # Every byte in time, the whole reply (a bound name of 255
        # bytes) not: two minutes at this pace.
        for byte in b"\x05\x00\x00\x03\xff" + b"b" * 255 + b"\x00\x50":
            time.sleep(SHORT_SECS / 4)
            conversation.send(bytes([byte]))


def socks4_script(conversation, record):
    conversation.read_exactly(8)
    while conversation.read_exactly(1) != b"\0":    # the user id
        pass
    act_out(conversation, "request", b"\x05\x5a\x00\x00garbage")


ICAP_OPTIONS = b"ICAP/1.0 200 OK\r\nPreview: 0\r\nEncapsulated: null-body=0\r\n\r\n"
ICAP_PARTIAL = (b"ICAP/1.0 200 OK\r\nISTag: \"failing\"\r\n"
                b"Encapsulated: res-hdr=0, res-body=64\r\n\r\nHTTP/1.1 403 Forb")


def icap_script(conversation, record):
    """Answers OPTIONS; then reads one RESPMOD request to the end of its
    preview and fails as the row says."""
    while True:
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += conversation.read_exactly(1)
        if head.startswith(b"OPTIONS "):
            conversation.send(ICAP_OPTIONS)
            continue
        if b"null-body" not in head:
            data = b""
            while not re.search(rb"(^|\r\n)0(; ieof)?\r\n\r\n$", data):
                data += conversation.read_exactly(1)
        record["request"] = head
        fault = Switch.fault
        if fault == "stall-before-answer":
            conversation.read_until_close()
            return
        conversation.send(ICAP_PARTIAL)
        if fault == "reset-mid-answer":
            reset(conversation.sock)
        else:
            conversation.read_until_close()
        return


def clamd_script(conversation, record):
    conversation.read_line()                         # nIDSESSION
    assert conversation.read_line() == b"nINSTREAM\n"
    while True:
        (size,) = struct.unpack(">I", conversation.read_exactly(4))
        if size == 0:
            break
        conversation.read_exactly(size)
    record["scanned"] = True
    conversation.send(b"1: stre")
    if Switch.fault == "reset-mid-reply":
        reset(conversation.sock)
    else:
        conversation.read_until_close()


def silent_script(conversation, record):
    conversation.read_until_close()


# --------------------------------------------------------------------------
# A resolver that answers by the first label of the name: "nxdomain",
# "servfail", anything else never.

class FailingResolver(DnsServer):
    """A UDP server on port 53 of a loopback address of its own, named in a
    resolv.conf that resolver_preexec() mounts for the proxy."""

    RCODES = {b"nxdomain": 3, b"servfail": 2}

    def __init__(self, directory):
        self.directory = directory
        self.resolv_conf = os.path.join(directory, "resolv.conf")
        self.sock = None
        for _ in range(20):
            self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((self.address, 53))
            except OSError:
                sock.close()
                continue
            self.sock = sock
            break
        assert self.sock is not None, "no loopback address free for the resolver"
        self.sock.settimeout(0.2)
        self.asked = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        with open(self.resolv_conf, "w") as handle:
            handle.write(f"nameserver {self.address}\noptions timeout:1 attempts:1\n")

    def _serve(self):
        while not self.stopping.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(query) < 13:
                continue
            label = query[13:13 + query[12]]
            self.asked.append(label)
            rcode = self.RCODES.get(label)
            if rcode is None:
                continue
            # The question echoed, no answers.
            flags = 0x8180 | rcode
            answer = query[:2] + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + query[12:]
            try:
                self.sock.sendto(answer, peer)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.sock.close()


# --------------------------------------------------------------------------
# The proxies, one per route, kept for the module

OWN_NAME = "proxy.test"


class Route:
    """A started proxy, the peer its configuration points at, and the port
    on which its status pages are open to the test without credentials."""

    def __init__(self, name, proxy, port, peer, page_port):
        self.name, self.proxy, self.port, self.peer = name, proxy, port, peer
        self.page_port = page_port


@pytest.fixture(scope="module")
def http_peer():
    peer = ScriptedOrigin(http_fault)
    yield peer
    peer.stop()


@pytest.fixture(scope="module")
def routes(tmp_path_factory, http_peer, origin_server):
    """Starts each route's proxy (and its peer) when a row first needs it;
    stops them all at the end, whose output must hold no sanitizer report."""
    started = {}
    stoppers = []

    def peer_of(script):
        daemon = ScriptedDaemon(script)
        stoppers.append(daemon.stop)
        return daemon

    def build(name):
        directory = tmp_path_factory.mktemp(name)
        port = free_port()
        general = {"ctimeout": SHORT_SECS, "timeout": SHORT_SECS, "hostname": OWN_NAME}
        forward, sections, preexec, peer = (), {}, None, http_peer
        if name == "upstream":
            forward = [ForwardRule("localhost", http_peer.port, "http")]
        elif name in ("socks5", "socks4"):
            peer = peer_of(socks5_script if name == "socks5" else socks4_script)
            forward = [ForwardRule("localhost", peer.port, name)]
        elif name == "dns":
            peer = FailingResolver(str(directory))
            stoppers.append(peer.stop)
            preexec = peer.resolver_preexec()
        elif name == "icap":
            peer = peer_of(icap_script)
            rule = "".join(f"      <{k}>{v}</{k}>\n" for k, v in (
                ("enabled", "true"), ("comment", "failing"), ("profiles", ""),
                ("server_host", "127.0.0.1"), ("service", "/svc"),
                ("server_port", peer.port), ("modes", "respmod")))
            sections["icap"] = f"    <enabled>true</enabled>\n    <icap>\n{rule}    </icap>\n"
        elif name == "clamav":
            peer = peer_of(clamd_script)
            rule = "".join(f"      <{k}>{v}</{k}>\n" for k, v in (
                ("enabled", "true"), ("comment", "scan"), ("ldap_profiles", ""),
                ("profiles", ""), ("template", "")))
            sections["clamav"] = (
                "    <enabled>true</enabled>\n    <server_address>127.0.0.1</server_address>\n"
                f"    <server_port>{peer.port}</server_port>\n    <template></template>\n"
                "    <max_scan_size>268435456</max_scan_size>\n"
                "    <pass_unscanned>false</pass_unscanned>\n"
                f"    <clamav>\n{rule}    </clamav>\n")
        elif name == "ldap":
            peer = peer_of(silent_script)
        path = proxy_config(directory, port, general=general, forward=forward)
        for section, body in sections.items():
            replace_section(path, section, body)
        page_port = port
        if name == "ldap":
            # Proxy requests must authenticate; the status pages are open on
            # a listener of their own.
            page_port = free_port()
            text = read_text(path).replace(
                "  </network>", "    <listen>\n      <enabled>true</enabled>\n"
                "      <comment>pages</comment>\n      <port>%d</port>\n"
                "      <address>127.0.0.1</address>\n    </listen>\n  </network>" % page_port,
                1)
            rules = [dict(comment="status pages", interfaces=f"127.0.0.1:{page_port}",
                          privileges="interface"),
                     dict(comment="directory users", interfaces=f"127.0.0.1:{port}",
                          authenticate="true", ldap_profiles="cn=webusers")]
            for element, value in (("access", access_xml(allow=rules)),
                                   ("ldap", ldap_xml(peer.port))):
                text, count = re.subn(rf"<{element}>.*?</{element}>", lambda _: value, text,
                                      count=1, flags=re.S)
                assert count == 1, element
            with open(path, "w") as handle:
                handle.write(text)
        proxy = Proxy(str(directory), config=path, extra=["-d", "268435455"],
                      preexec_fn=preexec)
        stoppers.insert(0, proxy.stop)
        # The directory read at start-up waits for the silent server first.
        assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=90), proxy.log_text()
        return Route(name, proxy, port, peer, page_port)

    def get(name):
        if name not in started:
            started[name] = build(name)
        return started[name]

    yield get
    for stop in stoppers:
        stop()
    reports = [line for route in started.values() for line in sanitizer_report(route.proxy)]
    assert not reports, "\n".join(reports)


# --------------------------------------------------------------------------
# The client

@dataclass
class Got:
    status: int                 # 0: no status line at all
    template: str               # the X-Template of a page of the proxy's own, or ""
    declared: int               # Content-Length, -1 without one
    body: bytes
    closed: bool                # the proxy ended the connection
    seconds: float


def ask(port, url, host, headers=(), limit=60.0):
    """One GET through the proxy on a new connection, read until the proxy
    closes it (or <limit> seconds pass)."""
    lines = [f"GET {url} HTTP/1.1", f"Host: {host}", "Proxy-Connection: close"] + list(headers)
    started = time.monotonic()
    data, closed = b"", False
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while time.monotonic() - started < limit:
            sock.settimeout(max(0.1, limit - (time.monotonic() - started)))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
    seconds = time.monotonic() - started
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", head)
    template = re.search(rb"\r\nX-Template: ([^\r]*)", head)
    declared = re.search(rb"\r\nContent-Length: (\d+)", head)
    return Got(int(match.group(1)) if match else 0,
               template.group(1).decode() if template else "",
               int(declared.group(1)) if declared else -1, body, closed, seconds)


def busy_requests(port):
    """How many requests the "/connections" page lists as in progress,
    itself included."""
    got = ask(port, "http://pelmora.proxy/connections", "pelmora.proxy", limit=20)
    found = re.search(rb"Total Active Connections: (\d+)", got.body)
    assert got.status == 200 and found, got
    return int(found.group(1))


def consulted(route):
    """How often the route's failing peer has been asked so far: requests
    of the HTTP peer, scans of the scanner, RESPMOD requests of the ICAP
    server, connections of the others, queries of the resolver."""
    peer = route.peer
    if route.name in ("direct", "upstream"):
        return len(peer.seen())
    if route.name == "dns":
        return len(peer.asked)
    mark = {"clamav": "scanned", "icap": "request"}.get(route.name)
    return sum(1 for record in peer.connections() if mark is None or mark in record)


# --------------------------------------------------------------------------
# The table

# What the client must get:
#   ("page", status, template): a page of the proxy's own, whole;
#   ("origin", 200, None): the origin's answer unchanged;
#   ("truncated", 200, None): the origin's status and declared length, less
#     body than declared, and the connection closed (a body already begun
#     cannot be taken back; the length tells the client it is short).
FAULT_ROWS = [
    # (id, route, fault, what the client gets, the longest it may take)
    ("origin-close-before-header", "direct", "close-before-header", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("origin-reset-before-header", "direct", "reset-before-header", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("origin-stall-before-header", "direct", "stall-before-header", ("page", 503, "noconnect"),
     SHORT_SECS + MARGIN_SECS),
    ("origin-garbage-status", "direct", "garbage-status", ("page", 502, "badresponse"),
     SHORT_SECS + MARGIN_SECS),
    ("origin-reset-mid-body", "direct", "reset-mid-body", ("truncated", 200, None),
     MARGIN_SECS),
    ("origin-stall-mid-body", "direct", "stall-mid-body", ("truncated", 200, None),
     SHORT_SECS + MARGIN_SECS),
    ("upstream-close-before-header", "upstream", "close-before-header",
     ("page", 503, "noconnect"), MARGIN_SECS),
    ("upstream-reset-before-header", "upstream", "reset-before-header",
     ("page", 503, "noconnect"), MARGIN_SECS),
    ("upstream-stall-before-header", "upstream", "stall-before-header",
     ("page", 503, "noconnect"), SHORT_SECS + MARGIN_SECS),
    ("upstream-garbage-status", "upstream", "garbage-status", ("page", 502, "badresponse"),
     SHORT_SECS + MARGIN_SECS),
    ("upstream-reset-mid-body", "upstream", "reset-mid-body", ("truncated", 200, None),
     MARGIN_SECS),
    ("upstream-stall-mid-body", "upstream", "stall-mid-body", ("truncated", 200, None),
     SHORT_SECS + MARGIN_SECS),
    ("socks5-stall-greeting", "socks5", "stall-greeting", ("page", 503, "noconnect"),
     SHORT_SECS + MARGIN_SECS),
    ("socks5-reset-greeting", "socks5", "reset-greeting", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("socks5-garbage-greeting", "socks5", "garbage-greeting", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("socks5-stall-request", "socks5", "stall-request", ("page", 503, "noconnect"),
     SHORT_SECS + MARGIN_SECS),
    ("socks5-reset-request", "socks5", "reset-request", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("socks5-garbage-request", "socks5", "garbage-request", ("page", 503, "noconnect"),
     MARGIN_SECS),
    # The socket waits in whole seconds: the end of the exchange may come a
    # second after its time-out.
    ("socks5-trickle-reply", "socks5", "trickle-reply", ("page", 503, "noconnect"),
     SHORT_SECS + 1 + MARGIN_SECS),
    ("socks4-stall-request", "socks4", "stall-request", ("page", 503, "noconnect"),
     SHORT_SECS + MARGIN_SECS),
    ("socks4-reset-request", "socks4", "reset-request", ("page", 503, "noconnect"),
     MARGIN_SECS),
    ("socks4-garbage-request", "socks4", "garbage-request", ("page", 503, "noconnect"),
     MARGIN_SECS),
    # The resolver waits one second for an answer (resolv.conf), then gives up.
    ("dns-nxdomain", "dns", "nxdomain", ("page", 503, "nodns"), MARGIN_SECS),
    ("dns-servfail", "dns", "servfail", ("page", 503, "nodns"), MARGIN_SECS),
    ("dns-stall", "dns", "stall", ("page", 503, "nodns"), SHORT_SECS + MARGIN_SECS),
    # A failed exchange leaves the response as it was; an unanswered request
    # is sent once more.
    ("icap-stall-before-answer", "icap", "stall-before-answer", ("origin", 200, None),
     2 * SHORT_SECS + MARGIN_SECS),
    ("icap-reset-mid-answer", "icap", "reset-mid-answer", ("origin", 200, None),
     2 * SHORT_SECS + MARGIN_SECS),
    ("icap-stall-mid-answer", "icap", "stall-mid-answer", ("origin", 200, None),
     2 * SHORT_SECS + MARGIN_SECS),
    # A scan that fails lets the body through as it came; the scanner's
    # own deadline for a reply is ten seconds.
    ("clamd-reset-mid-reply", "clamav", "reset-mid-reply", ("origin", 200, None),
     MARGIN_SECS),
    ("clamd-stall-mid-reply", "clamav", "stall-mid-reply", ("origin", 200, None),
     SCANNER_WAIT_SECS + MARGIN_SECS),
    # A user the directory cannot be asked about is not admitted.
    ("ldap-silent", "ldap", "silent", ("page", 407, "badauth"),
     2 * LDAP_WAIT_SECS + MARGIN_SECS),
]


def request_for(route, fault, http_peer, origin_server):
    """(url, host, extra header lines) of a row's request."""
    if route in ("direct", "upstream"):
        return (f"http://127.0.0.1:{http_peer.port}/fault/{fault}",
                f"127.0.0.1:{http_peer.port}", [])
    if route == "dns":
        name = f"{fault}.failing.test"
        return f"http://{name}:{origin_server.port}/hello", name, []
    if route == "ldap":
        token = "YWxpY2U6YWxpY2UtcHc="              # alice:alice-pw
        return (origin_server.url("/hello?ldap"), f"127.0.0.1:{origin_server.port}",
                [f"Proxy-Authorization: Basic {token}"])
    return (origin_server.url(f"/hello?{route}-{fault}"), f"127.0.0.1:{origin_server.port}", [])


@pytest.mark.parametrize("route, fault, want, within", [row[1:] for row in FAULT_ROWS],
                         ids=[row[0] for row in FAULT_ROWS])
def test_failing_peer_gets_its_answer_in_time(routes, http_peer, origin_server, route, fault,
                                              want, within):
    Switch.fault = fault
    chosen = routes(route)
    url, host, headers = request_for(route, fault, http_peer, origin_server)
    asked_before = consulted(chosen)
    got = ask(chosen.port, url, host, headers, limit=within + 30)
    kind, status, template = want
    context = f"{got}\n" + chosen.proxy.log_text()[-3000:]
    threads = len(os.listdir(f"/proc/{chosen.proxy.process.pid}/task"))
    print(f"\n{route}/{fault}: {got.status} {got.template or '-'} {len(got.body)} bytes, "
          f"{'closed' if got.closed else 'open'}, {got.seconds:.1f} s, {threads} threads")
    assert got.seconds < within, f"answered after {got.seconds:.1f} s\n{context}"
    assert got.status == status, context
    assert got.closed, context
    if kind == "page":
        assert got.template == template, context
        assert got.declared == len(got.body), context
    elif kind == "origin":
        assert got.template == "" and got.body == HELLO_BODY, context
    else:
        assert got.declared == DECLARED, context
        assert got.body == BODY_PART[:len(got.body)] and len(got.body) < DECLARED, context
    # The failing peer was asked: the answer is not one that passed it by.
    assert consulted(chosen) > asked_before, context
    if route == "ldap":
        assert got.seconds >= LDAP_WAIT_SECS - 1, "the directory was not waited for"
    # The thread that served the row is free again: only the page's own
    # request is in progress, soon after the answer.
    assert wait_for(lambda: busy_requests(chosen.page_port) == 1, timeout=2 * SHORT_SECS), (
        "a request is still in progress\n" + chosen.proxy.log_text()[-3000:])
    assert chosen.proxy.process.poll() is None
