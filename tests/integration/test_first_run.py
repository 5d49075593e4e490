"""First runs and hard limits, checked with the real binary: a start-up that
cannot listen fails where it was started (also as a daemon), a daemon started
with relative paths finds its files, the console line of the foreground, a
full descriptor table that neither floods the log nor spins, and clients past
the thread limit that get a page instead of an empty reply."""
import os
import re
import resource
import shutil
import signal
import socket
import time

import pytest

from conftest import SECTION_FILE, make_config, free_port, read_text, run, wait_for
from peers import SocketReader, proxy_config, proxy_request, read_response

CLK_TCK = os.sysconf("SC_CLK_TCK")


def with_listeners(path, listeners):
    """Rewrites the configuration at <path> to listen on each (address, port)
    of <listeners>, in order."""
    entries = "".join(
        "    <listen>\n      <enabled>true</enabled>\n      <comment>test</comment>\n"
        f"      <port>{port}</port>\n      <address>{address}</address>\n    </listen>\n"
        for address, port in listeners)
    text, count = re.subn(r"<network>.*?</network>",
                          lambda _: f"<network>\n{entries}  </network>", read_text(path),
                          count=1, flags=re.S)
    assert count == 1, "network section not found"
    with open(path, "w") as handle:
        handle.write(text)
    return path


def taken_port():
    """A socket listening on a loopback port, so the proxy cannot bind it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    return sock


def is_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().split(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def get_through(port, origin, target, timeout=30):
    """One request for <target> on the origin through the proxy on <port>."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(proxy_request("GET", origin.url(target), f"127.0.0.1:{origin.port}"))
        return read_response(SocketReader(sock))


def is_served(port, origin, target):
    try:
        response = get_through(port, origin, target, timeout=10)
    except OSError:
        return False
    return response is not None and response.status == 200


# --------------------------------------------------------------------------
# Listeners at start-up

@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
@pytest.mark.parametrize("cause", ["port in use", "address that does not parse"])
def test_start_up_without_any_listener_fails_with_status_one(tmp_path, daemon, cause):
    blocker = taken_port()
    try:
        port = blocker.getsockname()[1] if cause == "port in use" else free_port()
        address = "127.0.0.1" if cause == "port in use" else "localhost"
        config = make_config(tmp_path, port, address=address)
        log = tmp_path / "pelmora.log"
        pidfile = tmp_path / "pelmora.pid"
        args = ["-c", config, "-s", SECTION_FILE, "-l", str(log), "-p", str(pidfile)]
        result = run(args if daemon else ["-f"] + args, timeout=60)
        if daemon and result.returncode == 0:
            wait_for(lambda: read_text(str(pidfile)).strip() != "", timeout=10)
        stray = read_text(str(pidfile)).strip()
    finally:
        blocker.close()
    try:
        assert result.returncode == 1, (result.stderr, read_text(str(log))[-2000:])
        assert "no listener could be opened" in result.stderr
        assert "no listener could be opened" in read_text(str(log))
        assert not stray, "the stop removes the pid file it wrote"
    finally:
        # A daemon that ran on without a listener is stopped here.
        if stray.isdigit() and is_running(int(stray)):
            os.kill(int(stray), signal.SIGKILL)


def test_daemon_started_with_relative_paths_finds_its_files(tmp_path, origin):
    # A directory name that does not exist under "/": a daemon that resolved
    # its paths from there could not write anything.
    base = f"first-run-{os.getpid()}"
    work = tmp_path / base
    (work / "etc").mkdir(parents=True)
    (work / "var").mkdir()
    port = free_port()
    shutil.copy(make_config(tmp_path, port), work / "etc" / "pelmora.xml")
    shutil.copy(SECTION_FILE, work / "etc" / "section.xml")
    result = run(["-c", f"{base}/etc/pelmora.xml", "-s", f"./{base}/etc/section.xml",
                  "-l", f"{base}/var/pelmora.log", "-a", f"{base}/var/access.log",
                  "-e", f"{base}/var/extended.log", "-p", f"{base}/var/pelmora.pid"],
                 cwd=str(tmp_path), timeout=60)
    assert result.returncode == 0, result.stderr
    pidfile = work / "var" / "pelmora.pid"
    assert wait_for(lambda: pidfile.exists() and pidfile.read_text().strip() != "", timeout=10)
    pid = int(pidfile.read_text())
    try:
        # The command came back only once the daemon accepts clients.
        response = get_through(port, origin, "/echo?first-run")
        assert response is not None and response.status == 200
        assert f"listening on 127.0.0.1:{port}" in read_text(str(work / "var" / "pelmora.log"))
        assert wait_for(lambda: "/echo?first-run" in read_text(str(work / "var" / "access.log"))
                        and "/echo?first-run" in read_text(str(work / "var" / "extended.log")))
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not pidfile.exists() and not is_running(pid), timeout=15)
    finally:
        if is_running(pid):
            os.kill(pid, signal.SIGKILL)


def test_foreground_says_where_it_listens_and_logs(proxies, tmp_path, origin):
    blocker = taken_port()
    try:
        busy = blocker.getsockname()[1]
        first, second = free_port(), free_port()
        (tmp_path / "access").mkdir()
        cases = [
            # (listeners, extra options, the line it prints)
            ([first], [], f"listening on 127.0.0.1:{first}; logs in {tmp_path}/"),
            ([first, second], ["-a", str(tmp_path / "access" / "access.log")],
             f"listening on 127.0.0.1:{first}, 127.0.0.1:{second}; logs in "
             f"{tmp_path}/pelmora.log, {tmp_path}/access/access.log"),
            # A listener that fails does not stop the others.
            ([busy, second], ["-e", str(tmp_path / "extended.log")],
             f"listening on 127.0.0.1:{second}; logs in {tmp_path}/"),
        ]
        for n, (ports, extra, line) in enumerate(cases):
            config = with_listeners(make_config(tmp_path, ports[0]),
                                    [("127.0.0.1", port) for port in ports])
            proxy = proxies(config=config, extra=extra)
            assert wait_for(lambda: line in read_text(proxy.stdout_path).splitlines()
                            or proxy.process.poll() is not None, timeout=30)
            stdout = read_text(proxy.stdout_path)
            assert line in stdout.splitlines(), f"case {n}: " + stdout[-3000:]
            response = get_through(ports[-1], origin, f"/echo?case={n}")
            assert response is not None and response.status == 200, f"case {n}"
            if busy in ports:
                assert f"failed to bind to 127.0.0.1:{busy}" in proxy.log_text()
            proxy.stop()
            os.unlink(proxy.log)
    finally:
        blocker.close()


# --------------------------------------------------------------------------
# Descriptor exhaustion

N_IDLE_CLIENTS = 300
DESCRIPTOR_LIMIT = 128
QUIET_SECS = 3.0
MAX_CPU_SECS = 0.5                      # in QUIET_SECS; a spinning accept loop takes them all


def test_full_descriptor_table_neither_floods_the_log_nor_spins(proxies, tmp_path, origin):
    port = free_port()
    proxy = proxies(config=proxy_config(tmp_path, port), preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT)))
    assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=60), proxy.log_text()
    pid = proxy.process.pid
    clients = []
    try:
        for _ in range(N_IDLE_CLIENTS):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        assert proxy.wait_log("Too many open files", timeout=30), proxy.log_text()[-3000:]
        time.sleep(1.0)                 # the accepted clients have settled in their threads
        lines_before = proxy.log_text().count("\n")
        cpu_before = cpu_seconds(pid)
        time.sleep(QUIET_SECS)
        lines = proxy.log_text().count("\n") - lines_before
        cpu = cpu_seconds(pid) - cpu_before
        # A few lines a second say the table is full and how often it was.
        assert lines <= 5 * QUIET_SECS, proxy.log_text()[-3000:]
        assert cpu < MAX_CPU_SECS, f"{cpu:.2f} s of CPU in {QUIET_SECS} s while full"
        assert "more since the last report)" in proxy.log_text()
        assert proxy.process.poll() is None
    finally:
        for client in clients:
            client.close()
    # Once the idle clients are gone, everyone queued behind them is served.
    response = get_through(port, origin, "/echo?after-exhaustion", timeout=60)
    assert response is not None and response.status == 200, proxy.log_text()[-3000:]


# --------------------------------------------------------------------------
# The thread limit

THREAD_LIMIT = 64
N_SLOW_CLIENTS = 70                     # more than the threads left for clients
N_REFUSED = 10


def test_clients_past_the_thread_limit_get_a_page_and_one_line_a_second(proxies, tmp_path,
                                                                         origin):
    port = free_port()
    proxy = proxies(config=proxy_config(tmp_path, port), extra=["-t", str(THREAD_LIMIT)])
    assert proxy.wait_log(f"listening on 127.0.0.1:{port}", timeout=60), proxy.log_text()
    slow = []
    try:
        # Each holds a thread while it takes its time over the request header.
        for _ in range(N_SLOW_CLIENTS):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(f"GET {origin.url('/echo')} HTTP/1.1\r\n".encode())
            slow.append(sock)
        assert proxy.wait_log(f"thread limit {THREAD_LIMIT} reached", timeout=30), \
            proxy.log_text()[-3000:]
        started = time.monotonic()
        for n in range(N_REFUSED):
            response = get_through(port, origin, f"/echo?refused={n}", timeout=10)
            assert response is not None, f"client {n} got no answer"
            assert response.status == 503
            assert response.header("X-Template") == "noconnect"
            assert f"Connection to 127.0.0.1:{port} failed".encode() in response.body
        seconds = time.monotonic() - started
        refusals = proxy.log_text().count(f"thread limit {THREAD_LIMIT} reached")
        assert refusals <= seconds + 2, f"{refusals} lines in {seconds:.1f} s"
        assert not origin.requests(), "a refused request reached the origin"
    finally:
        for sock in slow:
            sock.close()
    # With the slow clients gone there are threads again.
    assert wait_for(lambda: is_served(port, origin, "/echo?after-limit"), timeout=30), \
        proxy.log_text()[-3000:]
