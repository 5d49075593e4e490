"""Virus scanners in the running proxy, between raw-socket clients and a
scripted origin: the real clamd (TCP and Unix socket) replaces an EICAR body
with the "virus" page and lets clean bodies through byte for byte; a cached
copy scanned clean is not scanned again, while one whose scan failed is;
a daemon that is silent, closes early, answers an error or cannot be reached
lets the response through unscanned within the time-out; and the scripted
file-scanning daemons (F-Prot over HTTP, Kaspersky and Sophie) see the
temporary file, whose verdict decides the response."""
import functools
import os
import re
import socket
import struct
import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import free_port, read_text
from peers import (Answer, OriginServer, SocketReader, curl, proxy_request, read_response,
                   records_for)
from scanners import EICAR, SIGNATURE, Clamd, ScriptedDaemon
from test_filters import replace_section
from test_ftp import FtpServer

CLEAN_BODY = bytes(range(256)) * 300                     # 75 kB, every byte value
EICAR_HTML = b"<html><body>" + EICAR + b"</body></html>\n"
BIG_LIMIT = 65536                                        # the download buffer of one test
BIG_EICAR = EICAR + b"\n" + b"z" * (2 * BIG_LIMIT)
SCAN_TIMEOUT_SECS = 10                                   # the proxy's wait for a daemon


class ScanOrigin(OriginServer):
    """Bodies with and without the test virus, cacheable ones under /cached/."""

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        octets = [("Content-Type", "application/octet-stream")]
        if path.startswith("/cached/"):
            octets = octets + [("Cache-Control", "max-age=600")]
            path = path[len("/cached"):]
        if path.startswith("/eicar"):
            return Answer(headers=octets, body=EICAR)
        if path.startswith("/html-eicar"):
            return Answer(headers=[("Content-Type", "text/html")], body=EICAR_HTML)
        if path.startswith("/clean"):
            return Answer(headers=octets, body=CLEAN_BODY)
        if path.startswith("/big-eicar"):
            return Answer(headers=octets, body=BIG_EICAR)
        return super()._route(request)


@pytest.fixture(scope="module")
def scan_origin():
    server = ScanOrigin()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def clamd():
    daemon = Clamd()
    yield daemon
    daemon.stop()


def section_xml(options, rule_element, rules):
    """The inside of a scanner section: its options in order, then one rule
    element per dict of rule fields."""
    text = "".join(f"    <{name}>{xml_escape(str(value))}</{name}>\n" for name, value in options)
    for rule in rules:
        inner = "".join(f"      <{name}>{xml_escape(str(value))}</{name}>\n"
                        for name, value in rule)
        text += f"    <{rule_element}>\n{inner}    </{rule_element}>\n"
    return text


def clamav_section(address, port=0, template="", max_scan_size=268435456,
                   pass_unscanned=False):
    rule = [("enabled", "true"), ("comment", "scan everything"), ("ldap_profiles", ""),
            ("profiles", ""), ("template", "")]
    return section_xml([("enabled", "true"), ("server_address", address),
                        ("server_port", port), ("template", template),
                        ("max_scan_size", max_scan_size),
                        ("pass_unscanned", "true" if pass_unscanned else "false")],
                       "clamav", [rule])


def scan_edit(tmpdir, privileges, sections):
    """An edit for launch_proxy(): the temporary files in <tmpdir> and the
    access rule's <privileges> when given, then the sections named in
    <sections> replaced (name -> inside text)."""
    def edit(path):
        text = read_text(path)
        for name, value in (("tmpdir", tmpdir), ("privileges", privileges)):
            if value is not None:
                text, count = re.subn(rf"<{name}>[^<]*</{name}>", f"<{name}>{value}</{name}>",
                                      text, count=1)
                assert count == 1, name
        with open(path, "w") as handle:
            handle.write(text)
        for name, body in sections.items():
            replace_section(path, name, body)
    return edit


@pytest.fixture
def scan_proxy(forward_proxy):
    """Starts a proxy with the given sections replaced (name -> inside text),
    the general rule's fields in <general>, the temporary files in <tmpdir>
    and the access rule's <privileges> when given, both access logs and every
    log category. Returns (proxy, port, logs)."""
    def start(general=None, tmpdir=None, privileges=None, **sections):
        return forward_proxy(general=general, edit=scan_edit(tmpdir, privileges, sections))
    return start


def fetch(port, origin, path, timeout=60):
    """One request on a new connection, read to its end; (response, seconds)."""
    started = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=["Connection: close"]))
        response = read_response(SocketReader(sock))
    return response, time.time() - started


def assert_virus_page(response, scanner, virus, proxy):
    text = response.body.decode(errors="replace")
    # A refusal, never a 2xx.
    assert response.status == 403, proxy.log_text()[-3000:]
    assert f"{scanner} detected:" in text, text
    assert virus in text, text
    assert EICAR.decode() not in text


def count(text, needle):
    return text.count(needle)


# --------------------------------------------------------------------------
# ClamAV against clamd

CLAMD_CASES = [
    # path, what comes back: None for the origin's own body, else the signature
    ("/eicar", SIGNATURE + ".UNOFFICIAL"),
    ("/html-eicar", SIGNATURE + ".lc.UNOFFICIAL"),
    ("/clean", None),
]


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_clamd_blocks_eicar_and_passes_clean_bodies(scan_proxy, scan_origin, clamd, transport):
    address = (clamd.socket_path, 0) if transport == "unix" else ("127.0.0.1", clamd.port)
    proxy, port, logs = scan_proxy(clamav=clamav_section(*address))
    for number, (path, virus) in enumerate(CLAMD_CASES):
        response, _ = fetch(port, scan_origin, f"{path}-{transport}")
        url = scan_origin.url(f"{path}-{transport}")
        native, extended = records_for(logs, url)
        assert len(native) == 1 and len(extended) == 1, proxy.log_text()[-3000:]
        if virus is None:
            assert response.status == 200
            assert response.body == CLEAN_BODY
            assert (native[0]["cachecode"], native[0]["status"]) == ("TCP_MISS", "200")
            assert extended[0]["filter"] == "-"
            continue
        assert_virus_page(response, "ClamAV", virus + " FOUND", proxy)
        assert (native[0]["cachecode"], native[0]["status"]) == ("TCP_DENIED", "403")
        assert native[0]["peer"] == "pelmora"
        assert (extended[0]["filter"], extended[0]["reason"]) == ("ClamAV", virus + " FOUND")
    log = proxy.log_text()
    # One session for all three bodies: the connection went back to the pool.
    assert count(log, "Created new clam connection") == 1, log[-4000:]
    assert count(log, "Idle clam connection found in pool") == 2
    assert "error: ClamAV" not in log


def test_clean_cached_copy_is_not_scanned_again(scan_proxy, scan_origin, clamd):
    proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", clamd.port))
    first, _ = fetch(port, scan_origin, "/cached/clean-again")
    second, _ = fetch(port, scan_origin, "/cached/clean-again")
    assert (first.body, second.body) == (CLEAN_BODY, CLEAN_BODY)
    assert "HIT" in second.header("X-Cache"), proxy.log_text()[-3000:]
    log = proxy.log_text()
    assert count(log, "ClamAV: no viruses found") == 1, log[-4000:]
    assert "ClamAV: cached file already checked for viruses" in log


def test_infected_cached_copy_is_blocked_again(scan_proxy, scan_origin, clamd):
    proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", clamd.port))
    for _ in range(2):
        response, _ = fetch(port, scan_origin, "/cached/eicar-again")
        assert_virus_page(response, "ClamAV", SIGNATURE, proxy)
    assert count(proxy.log_text(), "ClamAV: detected") == 2


def test_body_past_the_download_buffer_is_scanned_too(scan_proxy, scan_origin, clamd, tmp_path):
    spool_dir = tmp_path / "spool"
    spool_dir.mkdir()
    proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", clamd.port),
                                   general={"maxdbuffer": str(BIG_LIMIT)}, tmpdir=str(spool_dir))
    for _ in range(2):
        response, _ = fetch(port, scan_origin, "/cached/big-eicar")
        # Spooled past the buffer and scanned whole; the refused copy is not
        # kept, so the second request is scanned (and refused) again.
        assert_virus_page(response, "ClamAV", SIGNATURE, proxy)
    log = proxy.log_text()
    assert count(log, "ClamAV: detected") == 2, log[-4000:]
    assert "already checked for viruses" not in log
    assert os.listdir(spool_dir) == []


@pytest.mark.parametrize("prefix,scanned", [("xx--bypass[a].", False),
                                             ("xx--bypass[k].", True)],
                         ids=["virus-scanners", "keyword-filter"])
def test_bypass_command_skips_the_scanners(scan_proxy, scan_origin, clamd, prefix, scanned):
    proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", clamd.port),
                                   privileges="interface,proxy,connect,bypass,urlcommands")
    url = f"http://{prefix}127.0.0.1:{scan_origin.port}/eicar-bypass"
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(proxy_request("GET", url, f"127.0.0.1:{scan_origin.port}",
                                   headers=["Connection: close"]))
        response = read_response(SocketReader(sock))
    if scanned:
        assert_virus_page(response, "ClamAV", SIGNATURE, proxy)
    else:
        assert (response.status, response.body) == (200, EICAR), proxy.log_text()[-3000:]
        assert "ClamAV response" not in proxy.log_text()


# --------------------------------------------------------------------------
# ClamAV against a scripted daemon: the faults

def clamd_session(reply):
    """A scripted clamd: reads the session start, then INSTREAM requests one
    after another, recording each body in record["bodies"]; reply(n) is what
    the n-th request gets: bytes to send, None to stay silent until the
    client closes, or "close" to close at once."""
    def script(conversation, record):
        record["session"] = conversation.read_line()
        record["bodies"] = []
        while True:
            command = conversation.read_line()
            assert command == b"nINSTREAM\n", command
            chunks = []
            while True:
                (size,) = struct.unpack(">I", conversation.read_exactly(4))
                if size == 0:
                    break
                chunks.append(conversation.read_exactly(size))
            record["bodies"].append(b"".join(chunks))
            answer = reply(len(record["bodies"]))
            if answer == "close":
                return
            if answer is None:
                conversation.read_until_close()
                return
            conversation.send(answer)
    return script


FAULTS = [
    # reply of the scripted daemon (None: nothing listens), the log line that
    # names the failure, the bodies each connection got
    (lambda n: None, "ClamAV response: \n", [[EICAR], [EICAR]]),
    (lambda n: "close", "ClamAV: Please Verify the Socket Read Permissions", [[EICAR], [EICAR]]),
    (lambda n: b"%d: INSTREAM size limit exceeded. ERROR\n" % n,
     "ClamAV response: 1: INSTREAM size limit exceeded. ERROR", [[EICAR], [EICAR]]),
    # A reply without a verdict is well formed: its connection is kept.
    (lambda n: b"%d: stream:\n" % n, "ClamAV response: 1: stream:", [[EICAR, EICAR]]),
    (None, "ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:", []),
]


@pytest.mark.parametrize("reply,logged,sessions", FAULTS,
                         ids=["silent", "early-close", "error-reply", "no-verdict",
                              "unreachable"])
def test_daemon_fault_lets_the_body_through_unmarked(scan_proxy, scan_origin, reply, logged,
                                                      sessions):
    daemon = ScriptedDaemon(clamd_session(reply)) if reply is not None else None
    try:
        daemon_port = daemon.port if daemon is not None else free_port()
        proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", daemon_port))
        for attempt in range(2):
            response, seconds = fetch(port, scan_origin, "/cached/eicar-fault")
            # The Part's failure answer: the response goes on as it came.
            assert (response.status, response.body) == (200, EICAR), proxy.log_text()[-3000:]
            assert seconds < SCAN_TIMEOUT_SECS + 20
        log = proxy.log_text()
        assert logged in log, log[-4000:]
        assert count(log, "error: ClamAV: failed to check file for viruses") == 2
        # A failed scan never marks the copy clean: the hit was scanned again.
        assert "already checked for viruses" not in log
        if daemon is not None:
            records = daemon.connections()
            assert [record.get("bodies") for record in records] == sessions, records
            assert all(record["session"] == b"nIDSESSION\n" for record in records)
    finally:
        if daemon is not None:
            daemon.stop()


def test_clean_verdict_from_the_pool_marks_the_copy(scan_proxy, scan_origin):
    """The scripted daemon's OK is a verdict: the stored copy is marked and
    the hit is not sent again, while the connection stays in the pool."""
    daemon = ScriptedDaemon(clamd_session(lambda n: b"%d: stream: OK\n" % n))
    try:
        proxy, port, logs = scan_proxy(clamav=clamav_section("127.0.0.1", daemon.port))
        first, _ = fetch(port, scan_origin, "/cached/eicar-trusted")
        second, _ = fetch(port, scan_origin, "/cached/eicar-trusted")
        assert (first.body, second.body) == (EICAR, EICAR)
        assert len(daemon.connections()) == 1
        assert "ClamAV: cached file already checked for viruses" in proxy.log_text()
    finally:
        daemon.stop()



# --------------------------------------------------------------------------
# F-Prot, Kaspersky and Sophie against scripted daemons

FPROT_PORT = 10200              # the first of the five ports the proxy tries
VIRUS_NAME = "EICAR-Test-File"


def file_seen(path, record):
    """Records what the daemon finds at <path>: its mode and contents."""
    try:
        record["mode"] = os.stat(path).st_mode & 0o777
        with open(path, "rb") as handle:
            record["content"] = handle.read()
    except OSError as error:
        record["content"] = repr(error)
    record["path"] = path


def fprot_daemon(conversation, record):
    request = conversation.read_line().decode()
    record["request"] = request
    target = request.split(" ")[1]
    file_seen(urllib.parse.unquote(target.split("?", 1)[0]), record)
    verdict = ("<summary>infected</summary><detected><name>%s</name></detected>" % VIRUS_NAME
               if EICAR in record["content"] else "<summary>clean</summary>")
    xml = ('<?xml version="1.0"?>\n<!DOCTYPE fprot-results [ <!ELEMENT x ANY> ]>\n'
           f"<fprot-results>{verdict}</fprot-results>\n")
    conversation.send(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml.encode())


def kaspersky_daemon(conversation, record):
    line = conversation.read_line().decode()
    record["request"] = line
    file_seen(line[len("SCAN xmQPRSTUWabcdefghi "):].rstrip("\r\n"), record)
    if EICAR in record["content"]:
        conversation.send(b"201 scanning\r\n322 %s %s\r\n230 infected\r\n"
                          % (VIRUS_NAME.encode(), record["path"].encode()))
    else:
        conversation.send(b"201 scanning\r\n220 clean\r\n")
    record["quit"] = conversation.read_line()


def sophie_unix_daemon(conversation, record):
    file_seen(conversation.read_line().decode().rstrip("\n"), record)
    conversation.send(b"1:%s\n" % VIRUS_NAME.encode() if EICAR in record["content"] else b"0\n")


def sophie_tcp_daemon(conversation, record, directory):
    """Only the name and the contents travel; the file itself is looked at
    in the proxy's temporary directory <directory>."""
    line = conversation.read_line().decode()
    record["request"] = line
    name, size = line.rstrip("\n").rsplit("/", 1)
    file_seen(os.path.join(directory, name), record)
    conversation.send(b"OK\n")
    streamed = conversation.read_exactly(int(size))
    if streamed != record["content"]:
        record["content"] = b"sent: " + streamed
    conversation.send(b"1:%s\n" % VIRUS_NAME.encode() if EICAR in streamed else b"0\n")


def hold_silent(conversation, record):
    record["request"] = conversation.read_line()
    conversation.read_until_close()


def rule_fields(extra=()):
    return [("enabled", "true"), ("comment", "scan everything"), ("profiles", ""),
            ("template", "")] + list(extra)


def fprot_section():
    rule = rule_fields([("archive_depth", "5"), ("scan_options", "archive,ai")])
    return section_xml([("enabled", "true"), ("template", "")], "fprot", [rule])


def kaspersky_section(path):
    return section_xml([("enabled", "true"), ("template", ""), ("socket_path", path)],
                       "kaspersky", [rule_fields()])


def sophie_section(path="", host="", port=0):
    return section_xml([("enabled", "true"), ("socket_path", path), ("server_host", host),
                        ("server_port", port), ("template", "")], "sophie", [rule_fields()])


@pytest.fixture
def scratch(tmp_path):
    """A temporary-file directory of its own, and a Unix socket path."""
    directory = tmp_path / "scan-tmp"
    directory.mkdir()
    return str(directory), str(tmp_path / "daemon.sock")


def start_daemon(kind, script, socket_path, directory):
    """The scripted daemon of <kind> and the proxy section that points at it;
    <directory> holds the proxy's temporary files."""
    if script is sophie_tcp_daemon:
        script = functools.partial(sophie_tcp_daemon, directory=directory)
    if kind == "fprot":
        # The walk over the five ports: nothing on the first two.
        daemon = ScriptedDaemon(script, port=FPROT_PORT + 2)
        return daemon, fprot_section()
    if kind == "kaspersky":
        return ScriptedDaemon(script, unix_path=socket_path), kaspersky_section(socket_path)
    if kind == "sophie-unix":
        return ScriptedDaemon(script, unix_path=socket_path), sophie_section(path=socket_path)
    daemon = ScriptedDaemon(script)
    return daemon, sophie_section(host="127.0.0.1", port=daemon.port)


FILE_SCANNERS = [
    # kind, script, scanner name on the page, access-log filter
    ("fprot", fprot_daemon, "F-Prot", "f-prot"),
    ("kaspersky", kaspersky_daemon, "Kaspersky", "Kaspersky"),
    ("sophie-unix", sophie_unix_daemon, "Sophie", "Sophie"),
    ("sophie-tcp", sophie_tcp_daemon, "Sophie", "Sophie"),
]


@pytest.mark.parametrize("kind,script,scanner,log_filter", FILE_SCANNERS,
                         ids=[case[0] for case in FILE_SCANNERS])
def test_file_scanner_blocks_eicar_and_passes_clean_bodies(scan_proxy, scan_origin, scratch,
                                                           kind, script, scanner, log_filter):
    directory, socket_path = scratch
    daemon, section = start_daemon(kind, script, socket_path, directory)
    try:
        proxy, port, logs = scan_proxy(tmpdir=directory, **{kind.split("-")[0]: section})
        infected, _ = fetch(port, scan_origin, f"/eicar-{kind}")
        clean, _ = fetch(port, scan_origin, f"/clean-{kind}")
        assert_virus_page(infected, scanner, VIRUS_NAME, proxy)
        assert (clean.status, clean.body) == (200, CLEAN_BODY), proxy.log_text()[-3000:]
        native, extended = records_for(logs, scan_origin.url(f"/eicar-{kind}"))
        assert (native[0]["cachecode"], native[0]["status"]) == ("TCP_DENIED", "403")
        assert (extended[0]["filter"], extended[0]["reason"]) == (log_filter, VIRUS_NAME)
        records = daemon.connections()
        assert [record.get("content") for record in records] == [EICAR, CLEAN_BODY], records
        # Private while the daemon looked, gone once the response went out.
        assert all(record.get("mode") == 0o600 for record in records), records
        assert os.listdir(directory) == []
        if kind == "kaspersky":
            assert all(record.get("quit") == b"QUIT\r\n" for record in records), records
        if kind == "fprot":
            assert records[0]["request"].split(" ")[1].endswith(
                "?-archive=5%20-ai%20-remote-dtd%20")
    finally:
        daemon.stop()


@pytest.mark.parametrize("kind", ["fprot", "kaspersky", "sophie-unix", "sophie-tcp"])
def test_silent_file_scanner_frees_the_thread(scan_proxy, scan_origin, scratch, kind):
    directory, socket_path = scratch
    daemon, section = start_daemon(kind, hold_silent, socket_path, directory)
    try:
        proxy, port, logs = scan_proxy(tmpdir=directory, **{kind.split("-")[0]: section})
        response, seconds = fetch(port, scan_origin, f"/cached/eicar-silent-{kind}")
        assert (response.status, response.body) == (200, EICAR), proxy.log_text()[-3000:]
        # F-Prot waits on its one answering port, then finds the rest closed.
        assert SCAN_TIMEOUT_SECS - 1 <= seconds < SCAN_TIMEOUT_SECS + 20
        assert os.listdir(directory) == []
        second, _ = fetch(port, scan_origin, f"/cached/eicar-silent-{kind}")
        assert second.body == EICAR
        assert "already checked for viruses" not in proxy.log_text()
        assert len(daemon.connections()) == 2
    finally:
        daemon.stop()


def test_ftp_download_is_scanned_too(scan_proxy, clamd, tmp_path):
    """The FTP gateway's downloads go through the same scan as HTTP bodies."""
    root = tmp_path / "ftp-root"
    root.mkdir()
    (root / "eicar.com").write_bytes(EICAR)
    (root / "clean.bin").write_bytes(CLEAN_BODY)
    server = FtpServer(str(root), str(tmp_path / "ftp.log"))
    try:
        proxy, port, logs = scan_proxy(clamav=clamav_section(clamd.socket_path))
        infected = curl(str(tmp_path), server.url("/eicar.com"), proxy_port=port)
        clean = curl(str(tmp_path), server.url("/clean.bin"), proxy_port=port)
        assert infected.status == 403, proxy.log_text()[-3000:]
        assert b"ClamAV detected:" in infected.body and SIGNATURE.encode() in infected.body
        assert (clean.status, clean.body) == (200, CLEAN_BODY), proxy.log_text()[-3000:]
    finally:
        server.stop()
