"""The ICAP client in the running proxy, between curl, the scripted origin
and an ICAP server: c-icap with its echo service (RESPMOD hands the body
back, REQMOD answers 204), and a scripted ICAP server of our own for the
exact exchange and the faults (a server that closes before answering, one
that keeps silent, one that replaces the response). Whatever the ICAP
server does wrong, the client gets the origin's answer unchanged."""
import os
import re
import subprocess
import time
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import free_port, read_text
from scanners import EICAR, SIGNATURE, Clamd
from peers import (HELLO_BODY, OriginServer, SocketReader, curl, sha256, stop_process,
                   wait_port)
from scripted_server import ScriptedServer

CICAP = "/usr/bin/c-icap"
CICAP_MODULES = "/usr/lib/x86_64-linux-gnu/c_icap"
BINARY_BODY = bytes(range(256)) * 1024 + b"\r\n0\r\n\r\n" + bytes(range(255, -1, -1)) * 64
WAIT_SECS = 30


def icap_rule(port, service, modes, host="127.0.0.1"):
    values = [("enabled", "true"), ("comment", "test server"), ("profiles", ""),
              ("server_host", host), ("service", service), ("server_port", str(port)),
              ("modes", modes)]
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
    return f"    <icap>\n{inner}    </icap>\n"


def icap_on(rules):
    """An edit for launch_proxy(): the "icap" section on, with <rules>."""
    def edit(path):
        text, count = re.subn(r"<icap>.*?</icap>",
                              lambda _: "<icap>\n    <enabled>true</enabled>\n" + rules
                              + "  </icap>", read_text(path), count=1, flags=re.S)
        assert count == 1, "icap section not found"
        with open(path, "w") as handle:
            handle.write(text)
    return edit


@pytest.fixture
def icap_proxy(forward_proxy):
    """Starts a proxy whose "icap" section is on with the given rules (XML
    from icap_rule()), with both access logs and every log category;
    <general> as for proxy_config(). Returns (proxy, port, logs)."""
    def start(rules, general=None):
        return forward_proxy(general=general, edit=icap_on(rules))
    return start


class CIcap:
    """c-icap on a free port of 127.0.0.1 with the echo service and, given a
    clamd, the virus-scan service "avscan" that asks it."""

    def __init__(self, directory, clamd=None):
        self.port = free_port()
        os.makedirs(os.path.join(directory, "tmp"), exist_ok=True)
        self.access_log = os.path.join(directory, "access.log")
        self.server_log = os.path.join(directory, "server.log")
        config = os.path.join(directory, "c-icap.conf")
        lines = [f"PidFile {directory}/c-icap.pid", f"CommandsSocket {directory}/c-icap.ctl",
                 f"Port 127.0.0.1:{self.port}", "StartServers 1", "MaxServers 1",
                 f"TmpDir {directory}/tmp", f"ServerLog {self.server_log}",
                 f"AccessLog {self.access_log}", f"ServicesDir {CICAP_MODULES}",
                 "Service echo srv_echo.so"]
        if clamd is not None:
            lines += [f"ModulesDir {CICAP_MODULES}", "TemplateDir /usr/share/c_icap/templates/",
                      "Module common clamd_mod.so", "clamd_mod.ClamdHost 127.0.0.1",
                      f"clamd_mod.ClamdPort {clamd.port}",
                      "Service antivirus_module virus_scan.so",
                      "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple",
                      "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE",
                      "virus_scan.DefaultEngine clamd"]
        with open(config, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        self.process = subprocess.Popen([CICAP, "-N", "-f", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        assert wait_port(self.port), "c-icap did not start"

    def methods_logged(self):
        return re.findall(r"\b(OPTIONS|REQMOD|RESPMOD)\b", read_text(self.access_log))

    def stop(self):
        stop_process(self.process)


@pytest.fixture
def cicap(tmp_path):
    directory = tmp_path / "c-icap"
    directory.mkdir()
    server = CIcap(str(directory))
    yield server
    server.stop()


@pytest.fixture
def cicap_clamd(tmp_path):
    """c-icap whose "avscan" service scans with a clamd of the test's own."""
    directory = tmp_path / "clamd"
    directory.mkdir()
    clamd = Clamd(str(directory))
    try:
        server = CIcap(str(tmp_path / "c-icap-av"), clamd)
    except BaseException:
        clamd.stop()
        raise
    yield server
    server.stop()
    clamd.stop()


@pytest.fixture
def eicar_origin():
    """An origin whose "/big" is the EICAR test file."""
    server = OriginServer(big_body=EICAR)
    yield server
    server.stop()


@pytest.fixture
def binary_origin():
    """An origin whose "/big" is a binary body with bytes of every value."""
    server = OriginServer(big_body=BINARY_BODY)
    yield server
    server.stop()


class ScriptedIcap(ScriptedServer):
    """An ICAP server of our own. OPTIONS gets <options>; every other request
    is read whole (header, encapsulated headers, chunked body, through a 100
    Continue when the preview is not the whole body) and gets the next action
    of <actions> (the last one repeats): "close" closes at once, "silent"
    keeps the connection open and says nothing, any bytes are sent as the
    answer."""

    def __init__(self, actions, options=b"ICAP/1.0 200 OK\r\nPreview: 16\r\n"
                 b"Encapsulated: null-body=0\r\n\r\n"):
        self.actions = list(actions)
        self.options = options
        self.requests = []      # (connection number, ICAP header, encapsulated bytes)
        super().__init__(join_secs=5)

    @staticmethod
    def _read_chunks(reader):
        """The chunked bytes up to the last chunk, framing included."""
        out = b""
        while True:
            line = reader.read_until(b"\r\n", 1024)
            if line is None:
                raise ValueError("stream ended inside the body")
            size = int(line.split(b";")[0], 16)
            out += line + reader.read_exactly(size + 2)
            if size == 0:
                return out

    def handle(self, sock, number):
        sock.settimeout(WAIT_SECS)
        reader = SocketReader(sock)
        try:
            while True:
                head = reader.read_until(b"\r\n\r\n", 65536)
                if head is None:
                    return
                if head.startswith(b"OPTIONS "):
                    sock.sendall(self.options)
                    continue
                encapsulated = re.search(rb"\r\nEncapsulated: ([^\r]*)", head).group(1)
                body_at = int(re.search(rb"(?:req|res|null)-body=(\d+)", encapsulated).group(1))
                parts = reader.read_exactly(body_at)
                if b"null-body" not in encapsulated:
                    parts += self._read_chunks(reader)
                    if b"ieof" not in parts:
                        sock.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
                        parts += self._read_chunks(reader)
                with self.lock:
                    index = len(self.requests)
                    self.requests.append((number, head, parts))
                action = self.actions[min(index, len(self.actions) - 1)]
                if action == "close":
                    return
                if action == "silent":
                    self.stopping.wait(WAIT_SECS)
                    return
                sock.sendall(action)
        except (OSError, AttributeError, ValueError):
            return


@pytest.fixture
def scripted_icap():
    started = []

    def start(actions, **kwargs):
        server = ScriptedIcap(actions, **kwargs)
        started.append(server)
        return server
    yield start
    for server in started:
        server.stop()


def icap_page(body):
    """A 200 that replaces the response with a 403 page holding <body>."""
    http = b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
    return (b"ICAP/1.0 200 OK\r\nISTag: \"scripted 1\"\r\nX-Virus-ID: Test \"Virus\"\r\n"
            b"Encapsulated: res-hdr=0, res-body=%d\r\n\r\n" % len(http)
            + http + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


def test_respmod_through_cicap_echo_keeps_bodies_byte_identical(
        icap_proxy, cicap, binary_origin, origin, tmp_path):
    proxy, port, _ = icap_proxy(icap_rule(cicap.port, "/echo", "respmod"))
    assert proxy.wait_log("preview size set to", timeout=WAIT_SECS), proxy.log_text()
    for url, want in ((binary_origin.url("/big"), BINARY_BODY),
                      (origin.url("/hello"), HELLO_BODY)):
        result = curl(str(tmp_path), url, port)
        assert result.status == 200, result.stderr
        assert result.body == want, url
    log = proxy.log_text()
    assert "RESPMOD: response modified" in log, log
    # The echo service saw both responses; REQMOD was not asked for.
    assert cicap.methods_logged().count("RESPMOD") == 2, read_text(cicap.access_log)
    assert "REQMOD" not in cicap.methods_logged()


def test_eicar_is_replaced_by_the_virus_scan_page(icap_proxy, cicap_clamd, eicar_origin,
                                                  binary_origin, tmp_path):
    proxy, port, logs = icap_proxy(icap_rule(cicap_clamd.port, "/avscan", "respmod"))
    result = curl(str(tmp_path), eicar_origin.url("/big"), port)
    assert result.status == 403, (result.status, result.body[:200])
    assert EICAR not in result.body
    assert SIGNATURE.encode() in result.body, result.body[:400]
    assert "RESPMOD: response modified" in proxy.log_text()
    # A clean body is not changed: the service answers 204.
    result = curl(str(tmp_path), binary_origin.url("/big"), port)
    assert result.status == 200 and result.body == BINARY_BODY
    assert "RESPMOD: 204 no modification needed" in proxy.log_text()


def test_reqmod_through_cicap_echo_keeps_the_request(icap_proxy, cicap, origin, tmp_path):
    proxy, port, _ = icap_proxy(icap_rule(cicap.port, "/echo", "reqmod"))
    # Without a body the echo service has nothing to change: 204.
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert result.status == 200 and result.body == HELLO_BODY, result.stderr
    assert "REQMOD: 204 no modification needed" in proxy.log_text()
    # With one it sends the request back, and that one goes to the origin.
    posted = bytes(range(256)) * 40
    body_path = tmp_path / "posted"
    body_path.write_bytes(posted)
    result = curl(str(tmp_path), origin.url("/echo"), port,
                  args=["--data-binary", f"@{body_path}"])
    assert result.status == 200, result.stderr
    assert result.body.startswith(b"method=POST target=/echo length=%d sha256=%s" % (
        len(posted), sha256(posted).encode())), result.body
    assert "REQMOD: request ok but uselessly modified" in proxy.log_text()
    assert cicap.methods_logged().count("REQMOD") == 2, read_text(cicap.access_log)


def test_icap_page_replaces_the_response_and_names_the_filter(
        icap_proxy, scripted_icap, origin, tmp_path):
    server = scripted_icap([icap_page(b"<p>infected</p>")])
    proxy, port, logs = icap_proxy(icap_rule(server.port, "/av", "respmod"))
    result = curl(str(tmp_path), origin.url("/text"), port)
    assert result.status == 403, result.stderr
    assert result.body == b"<p>infected</p>"
    number, head, parts = server.requests[0]
    assert head.startswith(b"RESPMOD icap://127.0.0.1:%d/av ICAP/1.0\r\n" % server.port)
    assert b"\r\nAllow: 204\r\n" in head and b"\r\nPreview: 16\r\n" in head
    assert b"\r\nX-Client-IP: 127.0.0.1\r\n" in head
    # A body longer than the preview: 16 bytes first, the rest after 100.
    assert re.search(rb"\r\n\r\n10\r\n.{16}\r\n0\r\n\r\n[0-9a-f]+\r\n", parts, re.S), parts[-300:]
    _, extended = logs.wait(1)
    assert extended, read_text(logs.extended_path)
    assert extended[-1]["filter"] == "ICAP/'scripted_1'/RESPMOD", extended[-1]
    assert extended[-1]["reason"] == "Test_'Virus'", extended[-1]


def test_reqmod_answer_goes_to_the_client_and_the_origin_is_not_asked(
        icap_proxy, scripted_icap, origin, tmp_path):
    server = scripted_icap([icap_page(b"<p>not for you</p>")])
    proxy, port, logs = icap_proxy(icap_rule(server.port, "/req", "reqmod"))
    result = curl(str(tmp_path), origin.url("/echo"), port, args=["--data-binary", "secret"])
    assert result.status == 403 and result.body == b"<p>not for you</p>", result.body
    assert origin.requests() == []
    number, head, parts = server.requests[0]
    assert head.startswith(b"REQMOD icap://127.0.0.1:%d/req ICAP/1.0\r\n" % server.port)
    assert parts.startswith(b"POST /echo HTTP/1.1\r\n"), parts
    assert parts.endswith(b"\r\n\r\n6\r\nsecret\r\n0; ieof\r\n\r\n"), parts
    assert "REQMOD: request modified" in proxy.log_text()
    native, extended = logs.wait(1)
    assert (native[-1]["cachecode"], native[-1]["status"], native[-1]["size"],
            native[-1]["mime"]) == ("TCP_DENIED", "403", "18", "text/html"), native[-1]
    assert extended[-1]["filter"] == "ICAP/'scripted_1'/REQMOD", extended[-1]


@pytest.mark.parametrize("first", ["close", "silent"])
def test_unanswered_request_is_sent_once_more_then_the_response_passes(
        icap_proxy, scripted_icap, origin, tmp_path, first):
    server = scripted_icap([first])
    proxy, port, _ = icap_proxy(icap_rule(server.port, "/svc", "respmod"),
                                general={"ctimeout": 2})
    assert proxy.wait_log("preview size set to", timeout=WAIT_SECS), proxy.log_text()
    started = time.time()
    result = curl(str(tmp_path), origin.url("/hello"), port)
    took = time.time() - started
    assert result.status == 200 and result.body == HELLO_BODY, (result.status, result.stderr)
    # Twice, the second time on a connection of its own; then no more.
    assert len(server.requests) == 2, server.requests
    assert server.requests[0][0] != server.requests[1][0]
    assert took < 20, took
    log = proxy.log_text()
    assert "RESPMOD: looping!" in log and "message left as it was" in log, log


def test_second_sending_gets_the_answer(icap_proxy, scripted_icap, origin, tmp_path):
    server = scripted_icap(["close", icap_page(b"second try")])
    proxy, port, _ = icap_proxy(icap_rule(server.port, "/svc", "respmod"))
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert result.status == 403 and result.body == b"second try", result.body
    assert len(server.requests) == 2


def test_no_icap_server_leaves_the_response_alone(icap_proxy, origin, tmp_path):
    dead = free_port()
    proxy, port, _ = icap_proxy(icap_rule(dead, "/svc", "reqmod,respmod"))
    result = curl(str(tmp_path), origin.url("/hello"), port)
    assert result.status == 200 and result.body == HELLO_BODY, result.stderr
    assert f"failed: connection to 127.0.0.1:{dead}" in proxy.log_text()


LARGE_EICAR = b"z" * (2 * 1024 * 1024) + b"\n" + EICAR + b"\n" + b"z" * (2 * 1024 * 1024)
SMALL_BUFFER = 65536        # a download buffer the large bodies are well past


@pytest.fixture
def large_eicar_origin():
    """An origin whose "/big" hides EICAR in the middle of 4 MiB."""
    server = OriginServer(big_body=LARGE_EICAR)
    yield server
    server.stop()


def test_respmod_sees_bodies_past_the_download_buffer(icap_proxy, cicap_clamd, large_eicar_origin,
                                                       tmp_path):
    # Before, a body past the download buffer skipped RESPMOD and went out
    # as it came.
    proxy, port, _ = icap_proxy(icap_rule(cicap_clamd.port, "/avscan", "respmod"),
                                general={"maxdbuffer": str(SMALL_BUFFER)})
    result = curl(str(tmp_path), large_eicar_origin.url("/big"), port)
    assert result.status == 403, (result.status, result.body[:200])
    assert EICAR not in result.body
    assert SIGNATURE.encode() in result.body, result.body[:400]
    assert "RESPMOD: response modified" in proxy.log_text()


def test_respmod_echo_keeps_a_spooled_body_byte_identical(icap_proxy, cicap, tmp_path):
    body = BINARY_BODY * 16                                 # 4 MiB and more
    with OriginServer(big_body=body) as origin:
        proxy, port, _ = icap_proxy(icap_rule(cicap.port, "/echo", "respmod"),
                                    general={"maxdbuffer": str(SMALL_BUFFER)})
        result = curl(str(tmp_path), origin.url("/big"), port)
    assert result.status == 200, result.stderr
    assert sha256(result.body) == sha256(body)
    assert cicap.methods_logged().count("RESPMOD") == 1, read_text(cicap.access_log)
