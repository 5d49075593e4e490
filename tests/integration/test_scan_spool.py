"""Bodies past the download buffer and the virus scanners, in the running
proxy with the real clamd: such a body is spooled to a private temporary
file and streamed to clamd as it arrives, and reaches the client only after
a clean verdict. An EICAR string inside 300 MiB is refused; a clean large
body arrives byte for byte (by digest), whether the origin declared its
length or sent it chunked; the spool lives in the temporary directory only
while the body comes and is gone afterwards (also when the client leaves
half way); over the scanning size limit the body is refused or passed
unscanned, as configured; a second client asking meanwhile never gets the
unscanned copy being stored; and a blocked response that was being stored
in the cache is not served from it later.

The large bodies are made by the origin as it sends them, never kept whole
in memory or on disk by the test."""
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import wait_for
from peers import SocketReader, parse_head, proxy_request, read_chunked
from scanners import EICAR, SIGNATURE, Clamd
from scripted_server import ScriptedServer
from test_scanners import assert_virus_page, clamav_section, scan_proxy  # noqa: F401

MIB = 1024 * 1024
HUGE = 300 * MIB                   # the body that hides EICAR deep inside
LARGE = 24 * MIB                   # clean bodies and the size-limit cases
SMALL_BUFFER = 65536               # the download buffer of the tests
SMALL_LIMIT = 4 * MIB              # the scanning limit of the size-limit tests
HTTP_CEILING = 256 * MIB           # the default scanning limit
CACHEABLE = 8 * MIB                # a body the cache may keep (its max_size is 16M)
HUGE_LIMIT = 400 * MIB             # the scanning limit of the 300 MiB test (clamd's too)
BLOCK = MIB                        # bytes the origin writes at once
READ_SECS = 240                    # the client's wait for a whole 300 MiB answer
PAUSE_SECS = 30                    # the most the pausing origin holds its body back


def body_block(number, size, eicar_at):
    """Block <number> of a generated body of <size> bytes: "z" lines, with
    EICAR (between line feeds) starting at byte <eicar_at> when not None."""
    start = number * BLOCK
    data = bytearray(b"z" * min(BLOCK, size - start))
    if eicar_at is not None and start <= eicar_at < start + len(data):
        piece = b"\n" + EICAR + b"\n"
        offset = eicar_at - start
        data[offset:offset + len(piece)] = piece[:len(data) - offset]
    return bytes(data)


def body_digest(size, eicar_at=None):
    digest = hashlib.sha256()
    for number in range((size + BLOCK - 1) // BLOCK):
        digest.update(body_block(number, size, eicar_at))
    return digest.hexdigest()


class MakingOrigin(ScriptedServer):
    """An origin that makes its bodies while it sends them. The path
    /<size>/<framing>[/eicar][/pause] names the body: <size> bytes,
    "length" (Content-Length) or "chunked", EICAR in its middle, and a stop
    half way until release() (at most PAUSE_SECS). A path under /cached/
    may be kept for ten minutes. Every path asked is recorded."""

    def __init__(self):
        self.asked = []
        self.halfway = threading.Event()
        self.go_on = threading.Event()
        super().__init__()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def release(self):
        self.go_on.set()

    def handle(self, sock, number):
        sock.settimeout(READ_SECS)
        reader = SocketReader(sock)
        head = reader.read_until(b"\r\n\r\n", 65536)
        path = head.split(b" ", 2)[1].decode()
        path = path.split("://", 1)[-1]
        path = path[path.find("/"):]
        with self.lock:
            self.asked.append(path)
        parts = [part for part in path.split("/") if part]
        headers = ["Content-Type: application/octet-stream", "Connection: close"]
        if parts[0] == "cached":
            headers.append("Cache-Control: max-age=600")
            parts = parts[1:]
        size, framing = int(parts[0]), parts[1]
        eicar_at = size // 2 if "eicar" in parts else None
        pause = "pause" in parts
        if framing == "length":
            headers.append(f"Content-Length: {size}")
        else:
            headers.append("Transfer-Encoding: chunked")
        sock.sendall(("HTTP/1.1 200 OK\r\n" + "\r\n".join(headers) + "\r\n\r\n").encode())
        blocks = (size + BLOCK - 1) // BLOCK
        for block_number in range(blocks):
            if pause and block_number == blocks // 2:
                self.halfway.set()
                self.go_on.wait(PAUSE_SECS)
            data = body_block(block_number, size, eicar_at)
            if framing == "chunked":
                data = b"%x\r\n" % len(data) + data + b"\r\n"
            sock.sendall(data)
        if framing == "chunked":
            sock.sendall(b"0\r\n\r\n")


@pytest.fixture(scope="module")
def making_origin():
    server = MakingOrigin()
    yield server
    server.release()
    server.stop()


@pytest.fixture(scope="module")
def big_clamd():
    """clamd that takes streams and scans files of the huge body's size."""
    daemon = Clamd(max_size="400M")
    yield daemon
    daemon.stop()


def scanning_section(clamd, limit=HTTP_CEILING, pass_unscanned=False):
    """The clamav section on <clamd>, with the scanning limit and its choice
    (the defaults unless given)."""
    return clamav_section("127.0.0.1", clamd.port, max_scan_size=limit,
                          pass_unscanned=pass_unscanned)


def start(scan_proxy, clamd, tmp_path, **section):  # noqa: F811
    spool_dir = tmp_path / "spool"
    spool_dir.mkdir(exist_ok=True)
    proxy, port, logs = scan_proxy(clamav=scanning_section(clamd, **section),
                                   general={"maxdbuffer": str(SMALL_BUFFER)},
                                   tmpdir=str(spool_dir))
    return proxy, port, spool_dir


def fetch_streamed(port, origin, path):
    """One request; the answer's status and header, its body's size and
    digest, and the body's first MiB. A body with a length or until the
    close is read as it comes, never held whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=READ_SECS) as sock:
        sock.sendall(proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=["Connection: close"]))
        reader = SocketReader(sock)
        first_line, headers = parse_head(reader.read_until(b"\r\n\r\n", 65536))
        status = int(first_line.split()[1])
        names = {name.lower(): value for name, value in headers}
        if "chunked" in names.get("transfer-encoding", ""):
            # Only bodies that passed unscanned come chunked; they are not huge.
            body, _ = read_chunked(reader)
            return status, names, len(body), hashlib.sha256(body).hexdigest(), body[:MIB]
        digest = hashlib.sha256()
        size = 0
        small = b""
        deadline = time.time() + READ_SECS
        if reader.data:
            data, reader.data = bytes(reader.data), bytearray()
            digest.update(data)
            size += len(data)
            small += data[:MIB]
        while time.time() < deadline:
            data = sock.recv(BLOCK)
            if not data:
                break
            digest.update(data)
            size += len(data)
            if len(small) < MIB:
                small += data[:MIB]
        return status, names, size, digest.hexdigest(), small


def spool_descriptors(proxy, spool_dir):
    """The proxy's open descriptors on files in <spool_dir> (an unnamed file
    shows there as "<dir>/#<inode> (deleted)")."""
    found = []
    fd_dir = f"/proc/{proxy.process.pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith(str(spool_dir) + "/"):
            found.append(target)
    return found


def assert_no_spool_left(proxy, spool_dir):
    assert wait_for(lambda: not spool_descriptors(proxy, spool_dir), timeout=15), \
        spool_descriptors(proxy, spool_dir)
    assert os.listdir(spool_dir) == []


def test_eicar_deep_inside_300_mib_is_refused(scan_proxy, big_clamd, making_origin,  # noqa: F811
                                              tmp_path):
    # A limit above the default, so that the whole body is scanned.
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path, limit=HUGE_LIMIT)
    status, headers, size, _, body = fetch_streamed(port, making_origin, f"/{HUGE}/length/eicar")
    # Before, everything past the download buffer went out unscanned: a 200
    # with the whole body.
    assert status == 403, proxy.log_text()[-3000:]
    text = body.decode(errors="replace")
    assert "ClamAV detected:" in text and SIGNATURE in text, text
    assert EICAR.decode() not in text
    assert size < MIB
    log = proxy.log_text()
    assert "ClamAV: detected" in log
    assert_no_spool_left(proxy, spool_dir)


@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("infected", [False, True], ids=["clean", "infected"])
def test_large_body_goes_out_only_after_the_verdict(scan_proxy, big_clamd,  # noqa: F811
                                                    making_origin, tmp_path, framing, infected):
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path)
    path = f"/{LARGE}/{framing}" + ("/eicar" if infected else "")
    status, headers, size, digest, body = fetch_streamed(port, making_origin, path)
    log = proxy.log_text()
    if infected:
        assert status == 403, log[-3000:]
        assert SIGNATURE in body.decode(errors="replace")
        assert "ClamAV: detected" in log
    else:
        assert status == 200, log[-3000:]
        assert (size, digest) == (LARGE, body_digest(LARGE))
        # It went out from the spool, after the verdict, with its length.
        assert headers.get("content-length") == str(LARGE)
        assert "ClamAV: no viruses found" in log
    assert "passed unscanned" not in log
    assert_no_spool_left(proxy, spool_dir)


def test_spool_lives_in_the_temporary_directory_only_while_the_body_comes(
        scan_proxy, big_clamd, making_origin, tmp_path):  # noqa: F811
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path)
    making_origin.halfway.clear()
    making_origin.go_on.clear()
    result = {}
    client = threading.Thread(target=lambda: result.update(
        answer=fetch_streamed(port, making_origin, f"/{LARGE}/length/pause")))
    client.start()
    try:
        assert making_origin.halfway.wait(60)
        assert wait_for(lambda: spool_descriptors(proxy, spool_dir), timeout=15)
        # Private: nothing in the directory has a name another process could open.
        assert os.listdir(spool_dir) == []
    finally:
        making_origin.release()
        client.join(READ_SECS)
    status, _, size, digest, _ = result["answer"]
    assert (status, size, digest) == (200, LARGE, body_digest(LARGE))
    assert_no_spool_left(proxy, spool_dir)


def test_client_leaving_half_way_leaves_no_spool(scan_proxy, big_clamd, making_origin,  # noqa: F811
                                                 tmp_path):
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path)
    making_origin.halfway.clear()
    making_origin.go_on.clear()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            path = f"/{LARGE}/chunked/pause"
            sock.sendall(proxy_request("GET", making_origin.url(path),
                                       f"127.0.0.1:{making_origin.port}",
                                       headers=["Connection: close"]))
            assert making_origin.halfway.wait(60)
            assert wait_for(lambda: spool_descriptors(proxy, spool_dir), timeout=15)
    finally:
        making_origin.release()
    assert_no_spool_left(proxy, spool_dir)


@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("pass_unscanned", [False, True], ids=["refused", "passed"])
def test_over_the_scanning_limit_as_configured(scan_proxy, big_clamd, making_origin,  # noqa: F811
                                               tmp_path, framing, pass_unscanned):
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path, limit=SMALL_LIMIT,
                                   pass_unscanned=pass_unscanned)
    status, _, size, digest, body = fetch_streamed(port, making_origin,
                                                   f"/{LARGE}/{framing}/eicar")
    log = proxy.log_text()
    if pass_unscanned:
        # Passed as configured, infected or not, and said so in the log.
        assert status == 200, log[-3000:]
        assert (size, digest) == (LARGE, body_digest(LARGE, LARGE // 2))
        assert "passed unscanned: larger than the scanning limit" in log
    else:
        assert status == 403, log[-3000:]
        assert "not scanned" in body.decode(errors="replace")
        assert size < MIB
        assert f"larger than the scanning limit of {SMALL_LIMIT} bytes" in log
    assert "ClamAV: detected" not in log
    assert_no_spool_left(proxy, spool_dir)


def test_blocked_response_being_stored_is_not_served_from_the_cache(
        scan_proxy, big_clamd, making_origin, tmp_path):  # noqa: F811
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path)
    path = "/cached/4096/length/eicar"
    for _ in range(2):
        status, _, _, _, body = fetch_streamed(port, making_origin, path)
        assert status == 403, proxy.log_text()[-3000:]
        assert SIGNATURE in body.decode(errors="replace")
    # Each request went to the origin: the refused copy was never kept.
    assert making_origin.asked.count(path) == 2, making_origin.asked


def test_second_client_meanwhile_never_gets_the_unscanned_copy(
        scan_proxy, big_clamd, making_origin, tmp_path):  # noqa: F811
    proxy, port, spool_dir = start(scan_proxy, big_clamd, tmp_path)
    making_origin.halfway.clear()
    making_origin.go_on.clear()
    path = f"/cached/{CACHEABLE}/length/eicar/pause"
    result = {}
    first = threading.Thread(target=lambda: result.update(
        answer=fetch_streamed(port, making_origin, path)))
    first.start()
    try:
        assert making_origin.halfway.wait(60)
        assert wait_for(lambda: spool_descriptors(proxy, spool_dir), timeout=15)
        # The copy being stored is not scanned yet: the second client is
        # shown how far the download got, not its bytes.
        status, _, size, _, body = fetch_streamed(port, making_origin, path)
        assert size < MIB, (status, body[:300])
        assert b"zzzz" not in body
    finally:
        making_origin.release()
        first.join(READ_SECS)
    assert result["answer"][0] == 403
    assert_no_spool_left(proxy, spool_dir)
