"""Slow and hostile clients against the real binary:

- 2,000 clients that trickle their request headers a byte a second and 500
  that read a large answer a few dozen bytes at a time through a tiny
  receive buffer (all driven by hostile_clients.py in a process of its own),
  while normal clients are served: their p99 latency, measured before and
  during the attack, stays within twice the undisturbed figure (see
  P99_FLOOR_MS); threads and memory stay within the bounds stated below
  during the attack and fall back once the slow clients are gone; every
  trickling client is cut at the header deadline, counted from its first
  byte, however steadily it sends;
- a header without end, a header line of a megabyte, a request line without
  end and a chunk-size line without end are cut at their size limits: no
  answer, the connection closed, one record, and the proxy takes in no more
  than its limits and the kernel's buffers hold;
- a chunked upload far larger than any buffer is streamed to the origin in
  bounded memory;
- a client that pipelines requests and reads none of the answers is let go
  at its time-out once the proxy's pages to it stall.

The figures are printed (pytest -s shows them)."""
import hashlib
import json
import math
import os
import queue
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import descriptor_limit, wait_for
from peers import Answer, OriginServer, SocketReader, proxy_request, read_response
from test_connections import proc_status, refusing_port

N_TRICKLE = 2000
N_READERS = 500
BIG_BODY = bytes(range(256)) * (32 * 1024)                 # 8 MiB, never read whole
NORMAL_BODY = b"a normal answer\n"
HEADER_SECS = 45        # the client-side time-out: the whole header must come within it
CUT_MARGIN_SECS = 10    # scheduling slack past the header deadline, 2,000 clients at once
N_NORMAL = 1000         # requests per measurement
NORMAL_THREADS = 2      # a stall of the machine delays this many at once: well under 1 %
NORMAL_TIMEOUT_SECS = 30
# The rule: p99 during the attack <= max(2 x p99 before it, P99_FLOOR_MS).
# The floor keeps a 3 ms p99 on an idle machine from turning scheduling noise
# on a runner shared with other jobs (stalls of tens of milliseconds) into a
# failure; a proxy whose normal clients queue behind the slow ones takes
# seconds, far beyond either.
P99_FLOOR_MS = 100.0
# Threads: one per client connection and nothing more; the slack covers
# threads that linger their second after a normal request.
THREAD_SLACK = 16
# Memory, as VmRSS of the sanitizer build (whose runtime adds about 150 kB
# to every thread and keeps up to a megabyte of each thread's freed blocks
# aside): a trickling client holds a thread with its stack and header area,
# and the read of each byte must not cost a block; a slow reader holds the
# bytes queued towards it (256 KiB at most), a block and its thread.
TRICKLE_RSS_KB = 256
READER_RSS_KB = 2048
RSS_FIXED_KB = 32 * 1024
TRICKLED_SECS = 3       # the trickling clients' bytes before their memory is measured
# Once they are gone: threads back to the undisturbed count within
# SETTLE_SECS, and at least half of what VmRSS grew by given back.
SETTLE_SECS = 20
SAMPLE_SECS = 0.1

ATTACKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_clients.py")


class SlowOrigin(OriginServer):
    """The origin with two answers that no cache keeps: /normal, small, and
    /big, BIG_BODY. It writes a header and its body with two sends, so Nagle
    is off: a body held back for the header's acknowledgement would add the
    receiver's delayed acknowledgement (40 ms) to every answer."""

    def handle(self, sock, number):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().handle(sock, number)

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        headers = [("Content-Type", "application/octet-stream"), ("Cache-Control", "no-store")]
        if path == "/normal":
            return Answer(headers=headers, body=NORMAL_BODY)
        if path == "/big":
            return Answer(headers=headers, body=BIG_BODY)
        return super()._route(request)


@pytest.fixture
def slow_origin():
    server = SlowOrigin()
    yield server
    server.stop()


@pytest.fixture
def descriptors_for_attack():
    """This process holds the origin's side of every slow reader's upstream
    connection and the normal clients; the proxy, which inherits the limit,
    one descriptor per client and per upstream connection."""
    with descriptor_limit(N_TRICKLE + 2 * N_READERS + 1000):
        yield


@pytest.fixture
def small_quarantine(monkeypatch):
    """AddressSanitizer keeps freed memory aside (256 MB by default); keep
    that small so that VmRSS shows what the proxy itself holds."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=8")


class Sampler:
    """Samples a process's threads and VmRSS every SAMPLE_SECS in a thread
    of its own, until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(SAMPLE_SECS):
            try:
                self.samples.append(proc_status(self.pid))
            except (OSError, KeyError, ValueError):
                return

    def stop(self):
        """(peak threads, peak VmRSS in kB), a last sample included."""
        self.stopping.set()
        self.thread.join(5)
        self.samples.append(proc_status(self.pid))
        return max(t for t, _ in self.samples), max(r for _, r in self.samples)


class Attacker:
    """hostile_clients.py in a process of its own (its loop must not share
    this process's interpreter with the clients whose latency is measured)."""

    def __init__(self, port, origin):
        host = f"127.0.0.1:{origin.port}"
        self.process = subprocess.Popen(
            [sys.executable, ATTACKER, str(port), str(N_TRICKLE), str(N_READERS),
             origin.url("/normal?trickle"), origin.url("/big"), host],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the attacker said nothing in {timeout} s") from None

    def ask(self, command, timeout=30):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.next(timeout)

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=15)


def normal_latencies(port, origin, label):
    """N_NORMAL requests for /normal, each on a new connection, from
    NORMAL_THREADS clients at once. Returns (sorted latencies in ms,
    failures)."""
    latencies, failures = [], []
    lock = threading.Lock()
    host = f"127.0.0.1:{origin.port}"

    def client(first):
        for n in range(first, N_NORMAL, NORMAL_THREADS):
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port),
                                              timeout=NORMAL_TIMEOUT_SECS) as sock:
                    sock.sendall(proxy_request("GET", origin.url(f"/normal?{label}={n}"), host))
                    response = read_response(SocketReader(sock))
                problem = None if response is not None and (
                    response.status, response.body) == (200, NORMAL_BODY) else repr(response)
            except (OSError, ValueError) as error:
                problem = f"{type(error).__name__}: {error}"
            took_ms = (time.monotonic() - started) * 1000
            with lock:
                latencies.append(took_ms)
                if problem is not None:
                    failures.append((n, problem))

    threads = [threading.Thread(target=client, args=(k,), daemon=True)
               for k in range(NORMAL_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(N_NORMAL * NORMAL_TIMEOUT_SECS)
    return sorted(latencies), failures


def p99(values):
    return values[math.ceil(0.99 * len(values)) - 1]


def test_trickling_and_slow_reading_clients_leave_normal_clients_served(
        forward_proxy, slow_origin, descriptors_for_attack, small_quarantine):
    proxy, port, logs = forward_proxy(debug=False, general={"ctimeout": HEADER_SECS})
    pid = proxy.process.pid
    _, failures = normal_latencies(port, slow_origin, "warm")
    assert not failures, failures[:5]
    before, failures = normal_latencies(port, slow_origin, "before")
    assert not failures, failures[:5]
    # Idle connection threads linger a second after their client.
    time.sleep(2.0)
    threads_before, rss_before = proc_status(pid)

    sampler = Sampler(pid)
    attack_from = time.monotonic()
    attacker = Attacker(port, slow_origin)
    try:
        connected = attacker.next(timeout=120)
        connected_secs = time.monotonic() - attack_from
        assert connected["event"] == "connected", connected
        assert connected["trickle_connected"] == N_TRICKLE, connected
        # Every trickling client has a thread and has sent a few bytes.
        assert wait_for(lambda: proc_status(pid)[0] >= threads_before + N_TRICKLE, timeout=60,
                        interval=0.5), proc_status(pid)
        time.sleep(TRICKLED_SECS)
        _, rss_trickle = proc_status(pid)
        attacker.ask("start-readers")
        # Every slow reader is being answered and every client has a thread.
        in_force = wait_for(lambda: attacker.ask("status")["readers_answered"] == N_READERS
                            and proc_status(pid)[0] >= threads_before + N_TRICKLE + N_READERS,
                            timeout=60, interval=0.5)
        in_force_status = attacker.ask("status")
        assert in_force, (in_force_status, proc_status(pid))
        attack_started = time.monotonic()
        in_force_secs = attack_started - attack_from
        during, failures = normal_latencies(port, slow_origin, "during")
        measured_secs = time.monotonic() - attack_started
        assert not failures, failures[:5]
        status = attacker.ask("status")
        # The measurement ran while the whole attack was in force.
        assert status["trickle_open"] == N_TRICKLE, (
            f"trickling clients cut before the measurement ended ({measured_secs:.1f} s): "
            f"{status}")
        assert status["readers_closed_by_proxy"] == 0, status
        # The slow readers were being served throughout.
        assert status["readers_bytes"] > in_force_status["readers_bytes"], (in_force_status,
                                                                              status)
        attacker.ask("drop-readers")
        # The trickling clients keep sending; the header deadline cuts them.
        assert wait_for(lambda: attacker.ask("status")["trickle_closed"] == N_TRICKLE,
                        timeout=HEADER_SECS + CUT_MARGIN_SECS + 30, interval=1.0), \
            attacker.ask("status")
        cut = attacker.ask("status")
    finally:
        attacker.stop()
    peak_threads, peak_rss = sampler.stop()
    gone_at = time.monotonic()

    limit_ms = max(2 * p99(before), P99_FLOOR_MS)
    settled = wait_for(lambda: proc_status(pid)[0] <= threads_before, timeout=SETTLE_SECS,
                       interval=0.2)
    settle_secs = time.monotonic() - gone_at
    # Freed memory goes back to the system a few seconds later.
    rss_settled = rss_before + (peak_rss - rss_before) // 2
    wait_for(lambda: proc_status(pid)[1] <= rss_settled, timeout=SETTLE_SECS, interval=0.5)
    threads_after, rss_after = proc_status(pid)
    print(f"\nattack: connected after {connected_secs:.1f} s, in force after "
          f"{in_force_secs:.1f} s, measured for {measured_secs:.1f} s\n"
          f"normal p99: {p99(before):.1f} ms before, {p99(during):.1f} ms during "
          f"(limit {limit_ms:.1f} ms); median {before[len(before) // 2]:.1f} / "
          f"{during[len(during) // 2]:.1f} ms\n"
          f"threads: {threads_before} before, peak {peak_threads}, {threads_after} after "
          f"{settle_secs:.1f} s\n"
          f"VmRSS: {rss_before} kB before, +{rss_trickle - rss_before} kB with the "
          f"trickling clients, peak +{peak_rss - rss_before} kB, "
          f"+{rss_after - rss_before} kB after\n"
          f"trickling clients cut {cut['trickle_lived_min']:.1f} to "
          f"{cut['trickle_lived_max']:.1f} s after their first byte")

    assert p99(during) <= limit_ms, (
        f"normal p99 {p99(during):.1f} ms during the attack, {p99(before):.1f} ms before")
    assert peak_threads <= threads_before + N_TRICKLE + N_READERS + NORMAL_THREADS \
        + THREAD_SLACK, f"{peak_threads} threads for {N_TRICKLE + N_READERS} slow clients"
    trickle_bound = N_TRICKLE * TRICKLE_RSS_KB + RSS_FIXED_KB
    assert rss_trickle - rss_before <= trickle_bound, (
        f"VmRSS grew by {rss_trickle - rss_before} kB for {N_TRICKLE} trickling clients "
        f"(bound {trickle_bound} kB)")
    rss_bound = trickle_bound + N_READERS * READER_RSS_KB
    assert peak_rss - rss_before <= rss_bound, (
        f"VmRSS grew by {peak_rss - rss_before} kB during the attack (bound {rss_bound} kB)")
    assert settled, f"{threads_after} threads {SETTLE_SECS} s after the slow clients went"
    assert rss_after <= rss_settled, (
        f"VmRSS still {rss_after - rss_before} kB above the undisturbed figure, "
        f"of {peak_rss - rss_before} kB at the peak")

    # Cut at the deadline counted from the first byte, never before it (the
    # proxy's clock may end it a few milliseconds early), and told nothing.
    assert cut["trickle_lived_min"] >= HEADER_SECS - 1, cut
    assert cut["trickle_lived_max"] <= HEADER_SECS + CUT_MARGIN_SECS, cut
    assert cut["trickle_answered"] == 0, cut
    native, _ = logs.wait(3 * N_NORMAL + N_TRICKLE + N_READERS, timeout=60)
    timeouts = [r for r in native if r["status"] == "408"]
    assert len(timeouts) == N_TRICKLE, f"{len(timeouts)} header time-outs logged"
    assert {r["cachecode"] for r in timeouts} == {"TCP_DENIED"}

    again, failures = normal_latencies(port, slow_origin, "after")
    assert not failures, failures[:5]
    assert proxy.process.poll() is None, "the proxy stopped"


# --------------------------------------------------------------------------
# Input without end

ENDLESS_BYTES = 8 * 1024 * 1024     # offered by each case, far past every limit
PIECE_BYTES = 65536
CLIENT_SNDBUF = 16384
# What the proxy may take in before it closes: its largest limit on a header
# (80 KiB) and both kernel buffers, which the small send buffer keeps small.
TAKEN_MAX = 512 * 1024
CLOSE_SECS = 15


def header_lines_without_end(n):
    return b"X-Filler-%d: %s\r\n" % (n, b"f" * 100)


ENDLESS_CASES = [
    # (name, what comes first, the n-th piece after it, reason logged, the
    # status line of the answer; b"": none)
    ("header without end", b"GET {url} HTTP/1.1\r\nHost: {host}\r\n",
     lambda n: b"".join(header_lines_without_end(n * 512 + k) for k in range(512)),
     "invalid headers", b"HTTP/1.1 431 "),
    ("header line of a megabyte", b"GET {url} HTTP/1.1\r\nHost: {host}\r\nX-Long: ",
     lambda n: b"l" * PIECE_BYTES, "invalid headers", b"HTTP/1.1 431 "),
    ("request line without end", b"GET {url}?", lambda n: b"q" * PIECE_BYTES, "invalid headers",
     b"HTTP/1.1 414 "),
    ("chunk-size line without end",
     b"POST {url} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
     lambda n: b"1" * PIECE_BYTES, "incomplete request body", b""),
]


def offer_without_end(port, first, piece):
    """Sends <first>, then pieces without end until the proxy stops taking
    them (ENDLESS_BYTES at most). Returns (bytes taken, what the proxy sent,
    whether it closed the connection)."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CLIENT_SNDBUF)
    sock.settimeout(CLOSE_SECS)
    sock.connect(("127.0.0.1", port))
    with sock:
        taken = 0
        n = 0
        try:
            sock.sendall(first)
            taken = len(first)
            while taken < ENDLESS_BYTES:
                data = piece(n)
                sock.sendall(data)
                taken += len(data)
                n += 1
        except OSError:
            pass                        # reset, broken pipe, or it stopped reading
        answer = b""
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    return taken, answer, True
                answer += data
        except ConnectionResetError:
            return taken, answer, True
        except OSError:
            return taken, answer, False


@pytest.mark.parametrize("name,first,piece,reason,status_line", ENDLESS_CASES,
                         ids=[case[0] for case in ENDLESS_CASES])
def test_input_without_end_is_cut_at_its_limit(forward_proxy, slow_origin, name, first, piece,
                                               reason, status_line):
    proxy, port, logs = forward_proxy(debug=False)
    url = slow_origin.url("/echo")
    first = first.replace(b"{url}", url.encode()).replace(
        b"{host}", f"127.0.0.1:{slow_origin.port}".encode())
    taken, answer, closed = offer_without_end(port, first, piece)
    assert closed, f"{name}: still open after {taken} bytes"
    assert answer[:len(status_line)] == status_line, f"{name}: answered {answer[:200]!r}"
    if not status_line:
        assert answer == b"", f"{name}: answered {answer[:200]!r}"
    assert taken <= TAKEN_MAX, f"{name}: the proxy took {taken} bytes"
    assert slow_origin.requests() == [], f"{name}: passed on"
    native, extended = logs.wait(1)
    status = status_line.split(b" ")[1].decode() if status_line else "400"
    assert [(r["cachecode"], r["status"]) for r in native] == [("TCP_DENIED", status)], native
    assert [(r["filter"], r["reason"]) for r in extended] == [
        ("security-restrictions", reason)], extended
    assert proxy.process.poll() is None


STREAMED_BYTES = 48 * 1024 * 1024   # a chunked upload; the upload buffer holds 1 MiB
STREAM_CHUNK = 65536
STREAM_RSS_KB = 16 * 1024           # VmRSS the proxy may add while it streams


def test_chunked_upload_larger_than_any_buffer_is_streamed_in_bounded_memory(
        forward_proxy, slow_origin, small_quarantine):
    proxy, port, logs = forward_proxy(debug=False)
    pid = proxy.process.pid
    _, rss_before = proc_status(pid)
    sampler = Sampler(pid)
    digest = hashlib.sha256()
    chunk = bytes(range(256)) * (STREAM_CHUNK // 256)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(proxy_request("POST", slow_origin.url("/echo"),
                                   f"127.0.0.1:{slow_origin.port}",
                                   headers=["Transfer-Encoding: chunked"]))
        for n in range(STREAMED_BYTES // STREAM_CHUNK):
            data = chunk[n % 256:] + chunk[:n % 256]
            digest.update(data)
            sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
        sock.sendall(b"0\r\n\r\n")
        response = read_response(SocketReader(sock))
    _, peak_rss = sampler.stop()
    print(f"\nstreamed {STREAMED_BYTES} bytes; VmRSS {rss_before} kB before, "
          f"peak +{peak_rss - rss_before} kB")
    assert response is not None and response.status == 200, response
    assert response.body == b"method=POST target=/echo length=%d sha256=%s\n" % (
        STREAMED_BYTES, digest.hexdigest().encode())
    assert peak_rss - rss_before <= STREAM_RSS_KB, (
        f"VmRSS grew by {peak_rss - rss_before} kB for a {STREAMED_BYTES}-byte upload")


# --------------------------------------------------------------------------
# A client that takes nothing

SHORT_SECS = 3
PIPELINE_BATCH = 50
FILL_SECS = 60          # to fill both directions' buffers at the most
LET_GO_MARGIN_SECS = 10


def test_client_that_reads_none_of_its_answers_is_let_go_at_its_time_out(forward_proxy):
    proxy, port, logs = forward_proxy(debug=False, general={"ctimeout": SHORT_SECS})
    dead = refusing_port()
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    sock.settimeout(1.0)
    sock.connect(("127.0.0.1", port))
    with sock:
        # Requests for pages, none of them read, until the proxy takes no
        # more: its pages fill every buffer towards us, and then ours.
        batch = b"".join(proxy_request("GET", f"http://127.0.0.1:{dead}/{n}",
                                       f"127.0.0.1:{dead}") for n in range(PIPELINE_BATCH))
        deadline = time.monotonic() + FILL_SECS
        n_batches = 0
        try:
            while time.monotonic() < deadline:
                sock.sendall(batch)
                n_batches += 1
        except socket.timeout:
            pass
        stalled = time.monotonic()
        assert stalled < deadline, f"the proxy still takes requests after {n_batches} batches"
        let_go = proxy.wait_log("127.0.0.1 disconnected after making",
                                timeout=SHORT_SECS + LET_GO_MARGIN_SECS)
        took = time.monotonic() - stalled
        assert let_go, "the proxy still writes to a client that reads nothing\n" \
            + proxy.log_text()[-3000:]
    print(f"\nlet go {took:.1f} s after {n_batches} batches of {PIPELINE_BATCH} requests "
          "stalled")
    assert took <= SHORT_SECS + LET_GO_MARGIN_SECS
    assert f"not taken in {SHORT_SECS} seconds" in proxy.log_text(), "not let go for its time-out"
    assert proxy.process.poll() is None
