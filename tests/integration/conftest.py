"""Shared fixtures for the integration tests: the binary, the repository's
configuration files, and a proxy process that is always stopped."""
import contextlib
import os
import re
import resource
import socket
import subprocess
import time

import pytest

SOURCE_DIR = os.environ.get(
    "PELMORA_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.environ.get("PELMORA_BINARY", os.path.join(SOURCE_DIR, "build", "pelmora"))
SECTION_FILE = os.path.join(SOURCE_DIR, "etc", "section.xml")
CONFIG_FILE = os.path.join(SOURCE_DIR, "etc", "pelmora.xml")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def run(args, timeout=30, **kwargs):
    """Runs the binary to completion and returns the CompletedProcess."""
    return subprocess.run([BINARY] + list(args), capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def wait_for(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except FileNotFoundError:
        return ""


@contextlib.contextmanager
def descriptor_limit(want):
    """Raises this process's soft descriptor limit to <want> at least, for
    its own sockets and for the proxies it starts meanwhile (they inherit
    it); skips the test when the hard limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"descriptor hard limit {hard} is below {want}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def make_config(tmp_path, port, address="127.0.0.1", keepalive=60, source=CONFIG_FILE):
    """The repository's configuration (or <source>, of the same shape),
    listening on <address>:<port> with a short keep-alive time-out in the
    general rule."""
    text = read_text(source)
    text, n_port = re.subn(r"<port>\d+</port>", f"<port>{port}</port>", text, count=1)
    text, n_addr = re.subn(r"(<listen>.*?<address>)[^<]*(</address>)",
                           rf"\g<1>{address}\g<2>", text, count=1, flags=re.S)
    text, n_keep = re.subn(r"<keeptimeout>\d+</keeptimeout>",
                           f"<keeptimeout>{keepalive}</keeptimeout>", text, count=1)
    assert (n_port, n_addr, n_keep) == (1, 1, 1), f"{source} changed shape"
    path = tmp_path / "pelmora-test.xml"
    path.write_text(text)
    return str(path)


class Proxy:
    """One foreground proxy process in its own directory."""

    def __init__(self, workdir, config=CONFIG_FILE, section=SECTION_FILE, extra=(),
                 preexec_fn=None):
        self.workdir = workdir
        self.log = os.path.join(workdir, "pelmora.log")
        self.performance_log = os.path.join(workdir, "performance.log")
        args = ["-f", "-c", config, "-s", section, "-l", self.log,
                "-r", self.performance_log] + list(extra)
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stdout = open(self.stdout_path, "w")
        self.process = subprocess.Popen([BINARY] + args, stdout=self.stdout,
                                        stderr=subprocess.STDOUT, cwd=workdir,
                                        preexec_fn=preexec_fn)

    def log_text(self):
        return read_text(self.log)

    def wait_log(self, text, timeout=15.0):
        return wait_for(lambda: text in self.log_text() or self.process.poll() is not None
                        and text in self.log_text(), timeout)

    def signal(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=15.0):
        return self.process.wait(timeout=timeout)

    def stop(self):
        from peers import stop_process
        stop_process(self.process, timeout=10)
        self.stdout.close()


@pytest.fixture
def proxies(tmp_path):
    """Starts proxies on demand and stops every one of them afterwards."""
    started = []

    def start(**kwargs):
        proxy = Proxy(str(tmp_path), **kwargs)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


# --------------------------------------------------------------------------
# Real peers (tests/integration/peers.py). Each is started once per session on
# free loopback ports and stopped at the end, also when a test failed; the
# function-scoped names hand them out with their records cleared.

# Lines the sanitizers print when they find a fault.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def sanitizer_report(proxy):
    """The sanitizer lines in a proxy's standard output and error, if any."""
    return [line for line in read_text(proxy.stdout_path).splitlines()
            if any(marker in line for marker in SANITIZER_MARKERS)]


def binary_is_thread_sanitized():
    """Whether the binary under test is a ThreadSanitizer build (`make tsan`),
    whose shadow memory multiplies what the proxy holds."""
    try:
        with open(BINARY, "rb") as handle:
            return b"__tsan_init" in handle.read()
    except FileNotFoundError:
        return False


def thread_sanitizer_log_path():
    """The file prefix ThreadSanitizer writes its reports to ("<prefix>.<pid>",
    `make tsan` sets it through TSAN_OPTIONS), or None when they go to
    standard error, where sanitizer_report() finds them."""
    match = re.search(r"(?:^|[\s:,])log_path=([^\s:,]+)", os.environ.get("TSAN_OPTIONS", ""))
    if match is None or match.group(1) in ("stdout", "stderr"):
        return None
    return match.group(1)


def thread_sanitizer_files(prefix):
    """{path: size} of the report files under <prefix>."""
    directory, name = os.path.split(prefix)
    try:
        entries = os.listdir(directory or ".")
    except FileNotFoundError:
        return {}
    sizes = {}
    for entry in entries:
        if entry.startswith(name + "."):
            path = os.path.join(directory, entry)
            try:
                sizes[path] = os.path.getsize(path)
            except FileNotFoundError:
                pass
    return sizes


@pytest.fixture(autouse=True)
def no_thread_sanitizer_report():
    """With ThreadSanitizer's reports going to files, a test during which any
    process (a proxy in the foreground, a daemon, a command-line run) wrote
    one fails, with the report. Set up before the test's other fixtures, so it
    looks once they have stopped their proxies."""
    prefix = thread_sanitizer_log_path()
    before = thread_sanitizer_files(prefix) if prefix is not None else {}
    yield
    if prefix is None:
        return
    # A file that grew is new text too (a process id used again).
    reports = [read_text(path)[before.get(path, 0):]
               for path, size in sorted(thread_sanitizer_files(prefix).items())
               if size > before.get(path, 0)]
    reports = [text for text in reports if "WARNING: ThreadSanitizer" in text]
    assert not reports, "\n".join(reports)


@pytest.fixture(scope="session")
def origin_server():
    from peers import OriginServer
    server = OriginServer()
    yield server
    server.stop()


@pytest.fixture
def origin(origin_server):
    origin_server.reset()
    return origin_server


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory):
    """(TLS origin, path of the CA certificate that signed its certificate)."""
    from peers import tls_origin
    server, ca = tls_origin(str(tmp_path_factory.mktemp("tls")))
    yield server, ca
    server.stop()


@pytest.fixture
def tls_origin(tls_server):
    tls_server[0].reset()
    return tls_server


@pytest.fixture(scope="session")
def squid():
    from peers import Squid
    server = Squid()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def socks5_open(tmp_path_factory):
    from peers import Microsocks
    server = Microsocks(str(tmp_path_factory.mktemp("socks5")))
    yield server
    server.stop()


@pytest.fixture(scope="session")
def socks5_auth(tmp_path_factory):
    """microsocks that demands the user "sockuser" with password "sockpw"."""
    from peers import Microsocks
    server = Microsocks(str(tmp_path_factory.mktemp("socks5auth")), "sockuser", "sockpw")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def socks4_server():
    from peers import Socks4Server
    server = Socks4Server()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def socks4_refusing():
    from peers import Socks4Server
    server = Socks4Server(reply=91)
    yield server
    server.stop()


def launch_proxy(directory, started, edit=None, debug=True, extra=(), preexec_fn=None,
                 **config):
    """Starts a proxy in <directory> (a pathlib.Path) on a free port and waits
    until it listens. Its configuration is proxy_config()'s with <config> as
    keyword arguments there; <edit>, when given, is then called with the path
    of the written file to change what those arguments do not reach, before
    the proxy reads it. Both access logs go to <directory>; <debug> turns on
    every log category; <extra> are more command-line arguments. The proxy
    joins <started> before the wait, so that the caller stops it even when
    it never listens. Returns (proxy, port, logs)."""
    from peers import AccessLogs, proxy_config
    port = free_port()
    logs = AccessLogs(str(directory))
    path = proxy_config(directory, port, **config)
    if edit is not None:
        edit(path)
    extra = logs.args() + (["-d", "268435455"] if debug else []) + list(extra)
    proxy = Proxy(str(directory), config=path, extra=extra, preexec_fn=preexec_fn)
    started.append(proxy)
    address = config.get("address", "127.0.0.1")
    shown = f"[{address}]" if ":" in address else address
    assert proxy.wait_log(f"listening on {shown}:{port}", timeout=60), proxy.log_text()
    return proxy, port, logs


def stop_clean(started):
    """Stops every proxy in <started>; then none's output may hold a
    sanitizer report (some are only written at exit)."""
    for proxy in started:
        proxy.stop()
    reports = [line for proxy in started for line in sanitizer_report(proxy)]
    assert not reports, "\n".join(reports)


@pytest.fixture
def forward_proxy(tmp_path):
    """Starts proxies in the test's directory as launch_proxy() does (its
    keyword arguments, <edit> among them), as many as the test asks for.
    Returns (proxy, port, logs) for each. At the end every proxy is stopped
    and its output must hold no sanitizer report."""
    started = []
    yield lambda **options: launch_proxy(tmp_path, started, **options)
    stop_clean(started)
