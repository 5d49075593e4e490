"""Client connections through the real binary: the answers the proxy makes
itself (a server that refuses connections, a header it cannot read), keep-alive
and pipelining, thousands of idle keep-alive clients held by the one poll
thread and closed after their keep-alive time-out, a thousand new clients that
send nothing held by it too until they speak or their header time-out is over,
refused listen addresses, and SIGHUP closing the listeners."""
import os
import re
import resource
import selectors
import signal
import socket
import time

import pytest

from conftest import binary_is_thread_sanitized, free_port, make_config, read_text, wait_for

# Expiry works in whole seconds: a pooled client is closed between
# KEEPALIVE_SECS - 1 and KEEPALIVE_SECS + 1 seconds after it was pooled. The
# checks below leave a further second for the test's own delays, and the
# time-out is long enough that the burst of 2,000 requests (slow under the
# sanitizers on a busy machine) ends well before the first client expires.
KEEPALIVE_SECS = 12
N_CLIENTS = 2000
# VmRSS the proxy may add for N_CLIENTS idle clients (about 17 kB each
# measured with the sanitizers, whose quarantine is kept small for the test).
RSS_GROWTH_MAX_KB = 96 * 1024
# ThreadSanitizer's shadow memory and the state it keeps per descriptor and
# lock multiply that (about 68 kB each measured in its build).
RSS_GROWTH_TSAN_FACTOR = 4


def refusing_port():
    """A loopback port on which nothing listens: requests for it are answered
    by the proxy itself (503, "noconnect"), quickly and without DNS."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_proxy(proxies, tmp_path, **config):
    port = free_port()
    config.setdefault("keepalive", KEEPALIVE_SECS)
    proxy = proxies(config=make_config(tmp_path, port, **config))
    listening = config.get("address", "127.0.0.1")
    assert proxy.wait_log(f"listening on {listening}:{port}", timeout=30), proxy.log_text()
    return proxy, port


def proc_status(pid):
    fields = {}
    for line in read_text(f"/proc/{pid}/status").splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])     # kB


class Responses:
    """Reads responses with a Content-Length body off one socket, keeping
    what arrives beyond the current one for the next."""

    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.data = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        self.data += chunk
        return chunk != b""

    def next(self, head_request=False):
        """The next response (no body for a HEAD request); b"" when the peer
        closed first."""
        while b"\r\n\r\n" not in self.data:
            if not self._fill():
                return b""
        head, _, _ = self.data.partition(b"\r\n\r\n")
        length = 0 if head_request else int(re.search(rb"Content-Length: (\d+)", head).group(1))
        size = len(head) + 4 + length
        while len(self.data) < size:
            if not self._fill():
                break
        answer, self.data = self.data[:size], self.data[size:]
        return answer


def read_response(sock, timeout=10.0):
    return Responses(sock, timeout).next()


def is_closed_by_peer(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (socket.timeout, BlockingIOError):
        return False
    except ConnectionResetError:
        return True


@pytest.fixture
def many_descriptors():
    """Raises this process's descriptor limit for N_CLIENTS sockets, below the
    hard limit when possible so that the proxy (which inherits it) has a limit
    of its own to raise."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = N_CLIENTS + 500
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"descriptor hard limit {hard} is below {want}")
    new_soft = want if hard == resource.RLIM_INFINITY or hard > want else hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (new_soft, hard))
    yield new_soft, hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_answers_and_connection_decisions(proxies, tmp_path):
    proxy, port = start_proxy(proxies, tmp_path)
    dead = refusing_port()
    url = f"http://127.0.0.1:{dead}/".encode()
    cases = [
        (b"GET " + url + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         b"HTTP/1.1 503 Connection Failed\r\n", b"keep-alive"),
        (b"GET " + url + b" HTTP/1.0\r\n\r\n", b"HTTP/1.1 503 ", b"close"),
        # A header that cannot be read is answered, then the connection closes.
        (b"NOT A REQUEST\r\n\r\n", b"HTTP/1.1 400 ", b"close"),
        (b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 414 ", b"close"),
    ]
    for request, status, connection in cases:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(request)
            answer = read_response(sock)
            if status:
                assert answer.startswith(status), (request[:40], answer)
                assert b"\r\nProxy-Connection: " + connection + b"\r\n" in answer
            else:
                assert answer == b"", (request[:40], answer)
            if connection == b"close":
                assert is_closed_by_peer(sock, 5), request[:40]
            else:
                assert not is_closed_by_peer(sock, 0.3)


def test_pipelined_requests_are_answered_in_order(proxies, tmp_path):
    proxy, port = start_proxy(proxies, tmp_path)
    server = f"http://127.0.0.1:{refusing_port()}".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET " + server + b"/1 HTTP/1.1\r\n\r\n"
                     b"HEAD " + server + b"/2 HTTP/1.1\r\n\r\n"
                     b"GET " + server + b"/3 HTTP/1.1\r\nConnection: close\r\n\r\n")
        responses = Responses(sock)
        answers = [responses.next(), responses.next(head_request=True), responses.next()]
        assert [a.split(b"\r\n")[0] for a in answers] == [b"HTTP/1.1 503 Connection Failed"] * 3
        assert answers[0].endswith(b"</html>\n")
        assert answers[1].endswith(b"\r\n\r\n"), "no body for HEAD"
        assert b"Proxy-Connection: close" in answers[2]
        assert is_closed_by_peer(sock, 5)
    assert wait_for(lambda: "127.0.0.1 disconnected after making 3 requests" in proxy.log_text())


def test_thousands_of_idle_clients_are_held_by_one_poll_thread(proxies, tmp_path,
                                                               many_descriptors, monkeypatch):
    soft, hard = many_descriptors
    # AddressSanitizer keeps freed memory aside (256 MB by default) to catch
    # late uses; keep that small so VmRSS shows what the proxy itself holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=8")
    proxy, port = start_proxy(proxies, tmp_path)
    pid = proxy.process.pid
    if hard != resource.RLIM_INFINITY and soft < hard:
        assert f"open files limit raised from {soft} to {hard}" in proxy.log_text()
    _, rss_before = proc_status(pid)

    server = f"http://127.0.0.1:{refusing_port()}"
    sockets = []
    answered_at = {}
    try:
        for i in range(N_CLIENTS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(f"GET {server}/{i} HTTP/1.1\r\n\r\n".encode())
            sockets.append(sock)
            # Read the answers as we go so that the server never waits on us.
            if i % 50 == 49 or i == N_CLIENTS - 1:
                for j in range(i - i % 50, i + 1):
                    answer = read_response(sockets[j], timeout=30)
                    assert answer.startswith(b"HTTP/1.1 503 "), answer
                    assert b"Proxy-Connection: keep-alive" in answer
                    answered_at[j] = time.monotonic()
        last_answer = time.monotonic()

        # Idle connection threads linger one second; the pool keeps the clients.
        time.sleep(1.5)
        threads, rss = proc_status(pid)
        recent = [j for j, t in answered_at.items() if t > time.monotonic() - KEEPALIVE_SECS + 2]
        assert len(recent) > N_CLIENTS // 2, "the burst took too long to test the pool"
        assert threads < 50, f"{threads} threads for {N_CLIENTS} idle clients"
        rss_max = RSS_GROWTH_MAX_KB * (RSS_GROWTH_TSAN_FACTOR if binary_is_thread_sanitized()
                                       else 1)
        assert rss - rss_before < rss_max, f"VmRSS grew by {rss - rss_before} kB"
        still_open = sum(1 for j in recent if not is_closed_by_peer(sockets[j], 0))
        assert still_open == len(recent), "clients closed before their keep-alive time-out"

        # The server closes each client after its keep-alive time-out.
        selector = selectors.DefaultSelector()
        for j, sock in enumerate(sockets):
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ, j)
        closed_at = {}
        deadline = time.monotonic() + KEEPALIVE_SECS + 15
        while len(closed_at) < N_CLIENTS and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.5):
                j = key.data
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                assert data == b"", f"client {j} got unexpected bytes {data[:40]!r}"
                closed_at[j] = time.monotonic()
                selector.unregister(key.fileobj)
        selector.close()
        assert len(closed_at) == N_CLIENTS, f"{N_CLIENTS - len(closed_at)} clients never closed"
        early = [j for j in closed_at if closed_at[j] - answered_at[j] < KEEPALIVE_SECS - 2]
        assert early == [], f"{len(early)} clients closed before their keep-alive time-out"
        assert all(j in closed_at for j in recent)
        assert closed_at and max(closed_at.values()) - last_answer < KEEPALIVE_SECS + 8
    finally:
        for sock in sockets:
            sock.close()

    assert wait_for(lambda: proxy.log_text().count("disconnected after making 1 requests")
                    >= N_CLIENTS, timeout=20)
    # Closing thousands of expired clients takes no thread per client.
    threads, _ = proc_status(pid)
    assert threads < 50, f"{threads} threads after closing {N_CLIENTS} clients"
    proxy.signal(signal.SIGTERM)
    assert proxy.wait(timeout=30) == 0, read_text(proxy.stdout_path)[-3000:]


# New clients that send nothing: how many, and the general rule's ctimeout
# they may stay silent for (long enough for the burst of connections, under
# the sanitizers on a busy machine, to end well before the first expires).
N_SILENT = 1000
SILENT_TIMEOUT_SECS = 10
N_SPEAKING = 10   # of them later send a request
N_LEAVING = 10    # of them later close without one


def test_silent_new_clients_wait_in_the_pool_not_on_threads(proxies, tmp_path, many_descriptors,
                                                            monkeypatch):
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=8")
    port = free_port()
    config = make_config(tmp_path, port, keepalive=60)
    text, n = re.subn(r"<ctimeout>\d+</ctimeout>", f"<ctimeout>{SILENT_TIMEOUT_SECS}</ctimeout>",
                      read_text(config), count=1)
    assert n == 1
    with open(config, "w") as handle:
        handle.write(text)
    proxy = proxies(config=config)
    assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=30), proxy.log_text()
    pid = proxy.process.pid
    threads_before, rss_before = proc_status(pid)

    sockets = []
    connected_at = []
    try:
        for _ in range(N_SILENT):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            connected_at.append(time.monotonic())
        time.sleep(1.5)
        threads, rss = proc_status(pid)
        print(f"{N_SILENT} silent clients: threads {threads_before} -> {threads}, "
              f"VmRSS +{rss - rss_before} kB ({(rss - rss_before) / N_SILENT:.1f} kB each)")
        assert threads < threads_before + 10, f"{threads} threads for {N_SILENT} silent clients"
        assert rss - rss_before < RSS_GROWTH_MAX_KB * N_SILENT // N_CLIENTS, \
            f"VmRSS grew by {rss - rss_before} kB"
        assert time.monotonic() - connected_at[0] < SILENT_TIMEOUT_SECS - 3, \
            "the burst took too long to test the time-out"

        # A client that speaks gets a thread and its answer at once.
        server = f"http://127.0.0.1:{refusing_port()}"
        for i in range(N_SPEAKING):
            sockets[i].sendall(f"GET {server}/{i} HTTP/1.1\r\n\r\n".encode())
        for i in range(N_SPEAKING):
            answer = read_response(sockets[i], timeout=10)
            assert answer.startswith(b"HTTP/1.1 503 "), answer
        for i in range(N_SPEAKING, N_SPEAKING + N_LEAVING):
            sockets[i].close()

        # The silent rest are closed once their header time-out is over.
        silent = range(N_SPEAKING + N_LEAVING, N_SILENT)
        selector = selectors.DefaultSelector()
        for j in silent:
            sockets[j].setblocking(False)
            selector.register(sockets[j], selectors.EVENT_READ, j)
        closed_at = {}
        deadline = time.monotonic() + SILENT_TIMEOUT_SECS + 20
        while len(closed_at) < len(silent) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                assert data == b"", f"client {key.data} got {data[:40]!r}"
                closed_at[key.data] = time.monotonic()
                selector.unregister(key.fileobj)
        selector.close()
        assert len(closed_at) == len(silent), f"{len(silent) - len(closed_at)} never closed"
        early = [j for j in silent if closed_at[j] - connected_at[j] < SILENT_TIMEOUT_SECS - 0.5]
        assert early == [], f"{len(early)} closed before their header time-out"
        # Ending them took no thread each.
        threads, _ = proc_status(pid)
        assert threads < threads_before + 10, f"{threads} threads after the time-outs"
    finally:
        for sock in sockets:
            sock.close()

    assert wait_for(lambda: proxy.log_text().count(
        "timeout waiting for request #1 header from 127.0.0.1") == len(silent), timeout=20), \
        proxy.log_text().count("timeout waiting for request #1 header")
    proxy.signal(signal.SIGTERM)
    assert proxy.wait(timeout=30) == 0, read_text(proxy.stdout_path)[-3000:]


def test_listen_address_that_does_not_parse_is_refused(proxies, tmp_path):
    port, good_port = free_port(), free_port()
    config = make_config(tmp_path, good_port)
    typo = ("    <listen>\n      <enabled>true</enabled>\n      <comment>typo</comment>\n"
            f"      <port>{port}</port>\n      <address>localhost</address>\n    </listen>\n")
    text = read_text(config).replace("  </network>", typo + "  </network>", 1)
    with open(config, "w") as handle:
        handle.write(text)
    proxy = proxies(config=config)
    assert proxy.wait_log(f"refusing to listen on localhost:{port}", timeout=30), \
        proxy.log_text()
    assert proxy.wait_log("proxy hostname: ")
    assert proxy.wait_log(f"listening on 127.0.0.1:{good_port}")
    assert proxy.process.poll() is None, "a refused listener does not stop the others"
    socket.create_connection(("127.0.0.1", good_port), timeout=5).close()
    for address in ("127.0.0.1", "127.0.0.2"):
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((address, port), timeout=5).close()


def test_sighup_closes_listeners_and_sheds_pooled_clients(proxies, tmp_path):
    proxy, port = start_proxy(proxies, tmp_path, keepalive=60)
    pooled = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        pooled.sendall(f"GET http://127.0.0.1:{refusing_port()}/ HTTP/1.1\r\n\r\n".encode())
        assert read_response(pooled).startswith(b"HTTP/1.1 503 ")
        assert not is_closed_by_peer(pooled, 1.5)      # parked in the pool
        proxy.signal(signal.SIGHUP)
        assert proxy.wait_log("Received HUP Signal for cleaning cache and closing all FDs")
        assert is_closed_by_peer(pooled, 10), "a pooled client survived SIGHUP"
    finally:
        pooled.close()
    assert wait_for(lambda: _refused(port), timeout=10), "still accepting after SIGHUP"
    assert proxy.process.poll() is None, "SIGHUP does not stop the process"


def _refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
