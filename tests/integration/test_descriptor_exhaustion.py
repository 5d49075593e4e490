"""More clients than descriptors, against the real binary started with a
descriptor limit of DESCRIPTOR_LIMIT, while a few clients keep making
requests all along:

- keep-alive clients parked in the client pool hold descriptors the proxy
  needs: when the table is full the pools are flushed and the call tried
  once more, so every new client is still answered and the idle ones are
  shed;
- silent clients, each holding a thread and a descriptor, fill the table
  with nothing to flush: the proxy neither stops nor floods its log, and
  once they close a normal request is answered within RECOVER_SECS.

The figures (clients shed, exhaustion lines, time to recover) are printed
(pytest -s shows them)."""
import os
import resource
import socket
import threading
import time

import pytest

from conftest import descriptor_limit, free_port, sanitizer_report, wait_for
from peers import (AccessLogs, Answer, OriginServer, SocketReader, proxy_config, proxy_request,
                   read_response)

DESCRIPTOR_LIMIT = 256
N_KEEPALIVE = 400       # answered, then idle in the pool: more than the table holds
N_SILENT = 300          # connect and say nothing: more than the table holds
FULL_SECS = 3.0         # the table stays full of silent clients this long
SETTLE_SECS = 1.0       # for the threads of the silent clients that got in to start
RECOVER_SECS = 10.0     # from their close to a normal request answered
# Lines about the full table (failed accepts, sockets and flushes) are
# written at most once a second each, with the number they stand for.
EXHAUSTION_MARKERS = ("Too many open files", "attempting to free resources")
EXHAUSTION_LINES_PER_SEC = 4
# Nothing else repeats while the table is full: the clients wait.
LINES_PER_SEC_FULL = 10
CLIENT_TIMEOUT_SECS = 60
NORMAL_BODY = b"a normal answer\n"


class NormalOrigin(OriginServer):
    def _route(self, request):
        if request.target.split("?", 1)[0] == "/normal":
            return Answer(headers=[("Content-Type", "text/plain"),
                                   ("Cache-Control", "no-store")], body=NORMAL_BODY)
        return super()._route(request)


def exhaustion_lines(proxy):
    return [line for line in proxy.log_text().splitlines()
            if any(marker in line for marker in EXHAUSTION_MARKERS)]


class Load:
    """LOAD_CLIENTS clients, each making requests for /normal one after the
    other on new connections, until stopped. Every answer is recorded."""

    LOAD_CLIENTS = 3

    def __init__(self, port, origin):
        self.port = port
        self.origin = origin
        self.statuses = []              # status per request; None: no answer
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(k,), daemon=True)
                        for k in range(self.LOAD_CLIENTS)]
        for thread in self.threads:
            thread.start()

    def _run(self, k):
        n = 0
        while not self.stopping.is_set():
            status = request_status(self.port, self.origin, f"/normal?load={k}-{n}")
            with self.lock:
                self.statuses.append(status)
            n += 1

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(CLIENT_TIMEOUT_SECS + 10)
        return list(self.statuses)


def open_descriptors(proxy):
    return len(os.listdir(f"/proc/{proxy.process.pid}/fd"))


def is_shed(sock):
    """True when the proxy has closed the idle client <sock>."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def request_status(port, origin, target):
    """The status of one request for <target> on a new connection; None when
    the proxy closed it without an answer or did not answer in time."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT_SECS) as sock:
            sock.sendall(proxy_request("GET", origin.url(target), f"127.0.0.1:{origin.port}"))
            response = read_response(SocketReader(sock))
    except (OSError, ValueError):
        return None
    if response is None:
        return None
    if response.status == 200 and response.body != NORMAL_BODY:
        return -200                     # a success with the wrong body
    return response.status


@pytest.fixture
def client_descriptors():
    """This process holds every kept and silent client at once."""
    with descriptor_limit(N_KEEPALIVE + N_SILENT + 500):
        yield


def test_more_clients_than_descriptors(proxies, tmp_path, client_descriptors):
    origin = NormalOrigin()
    port = free_port()
    logs = AccessLogs(str(tmp_path))
    proxy = proxies(config=proxy_config(tmp_path, port, keepalive=60), extra=logs.args(),
                    preexec_fn=lambda: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT)))
    kept, silent = [], []
    load = None
    try:
        assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=60), proxy.log_text()
        load = Load(port, origin)

        # Pooled keep-alive clients are shed for new ones.
        started = time.monotonic()
        host = f"127.0.0.1:{origin.port}"
        for n in range(N_KEEPALIVE):
            sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT_SECS)
            kept.append(sock)
            sock.sendall(proxy_request("GET", origin.url(f"/normal?kept={n}"), host))
            response = read_response(SocketReader(sock))
            assert response is not None and (response.status, response.body) == (
                200, NORMAL_BODY), f"keep-alive client {n}: {response}\n" \
                + proxy.log_text()[-3000:]
        shedding_secs = time.monotonic() - started
        shed = sum(1 for sock in kept if is_shed(sock))
        assert any("failure opening file descriptor, attempting to free resources" in line
                   for line in exhaustion_lines(proxy)), proxy.log_text()[-3000:]
        assert N_KEEPALIVE - shed < DESCRIPTOR_LIMIT, f"only {shed} idle clients shed"
        lines_shedding = len(exhaustion_lines(proxy))

        # Silent clients fill the table with nothing to flush.
        for _ in range(N_SILENT):
            silent.append(socket.create_connection(("127.0.0.1", port),
                                                   timeout=CLIENT_TIMEOUT_SECS))
        # Full: every descriptor taken, the last silent clients in.
        assert wait_for(lambda: open_descriptors(proxy) >= DESCRIPTOR_LIMIT - 1, timeout=30), \
            proxy.log_text()[-3000:]
        time.sleep(SETTLE_SECS)
        full_from = time.monotonic()
        lines_before = len(exhaustion_lines(proxy))
        all_before = proxy.log_text().count("\n")
        time.sleep(FULL_SECS)
        lines_full = len(exhaustion_lines(proxy)) - lines_before
        all_full = proxy.log_text().count("\n") - all_before
        full_secs = time.monotonic() - full_from
        assert proxy.process.poll() is None, "the proxy stopped with its table full"
        assert lines_full <= EXHAUSTION_LINES_PER_SEC * (full_secs + 1), \
            "\n".join(exhaustion_lines(proxy)[-40:])
        assert all_full <= LINES_PER_SEC_FULL * (full_secs + 1), proxy.log_text()[-3000:]
        assert lines_shedding <= EXHAUSTION_LINES_PER_SEC * (shedding_secs + 1), \
            f"{lines_shedding} lines in {shedding_secs:.1f} s"

        closed_at = time.monotonic()
        for sock in silent + kept:
            sock.close()
        silent, kept = [], []
        recovered = wait_for(lambda: request_status(port, origin, "/normal?recover") == 200,
                             timeout=RECOVER_SECS, interval=0.1)
        recover_secs = time.monotonic() - closed_at
        assert recovered and recover_secs <= RECOVER_SECS, \
            f"not served {RECOVER_SECS} s after the clients closed\n" + proxy.log_text()[-3000:]
        statuses = load.stop()
        load = None
    finally:
        for sock in silent + kept:
            sock.close()
        if load is not None:
            load.stop()
        origin.stop()

    print(f"\n{N_KEEPALIVE} keep-alive clients answered in {shedding_secs:.1f} s, {shed} shed; "
          f"{lines_shedding} exhaustion lines then, {lines_full} ({all_full} in all) in "
          f"{full_secs:.1f} s full; "
          f"recovered {recover_secs:.2f} s after the silent clients closed; load: "
          f"{statuses.count(200)} answered, {statuses.count(503)} refused (503) of "
          f"{len(statuses)}")
    # The load was served around the full table: answered, or refused with
    # the page for a server that cannot be reached when no socket was left
    # for it; never dropped, never a wrong body.
    assert statuses.count(200) > 0
    assert set(statuses) <= {200, 503}, statuses
    assert proxy.process.poll() is None
    native, _ = logs.wait(N_KEEPALIVE + len(statuses) + 1, timeout=30)
    assert sum(1 for r in native if "kept=" in r["url"] and r["status"] == "200") == N_KEEPALIVE
    proxy.stop()
    assert not sanitizer_report(proxy), "\n".join(sanitizer_report(proxy))
