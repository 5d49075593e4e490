#!/usr/bin/python3
"""soak.py - Pelmora under mixed traffic for a long time, watched for growth.

One proxy runs with its memory cache on (a small one, so that it fills and
evicts during the warm-up), the URL, keyword and MIME filters on and every
body scanned by clamd (a private database of one signature of our own). Its
peers are all on 127.0.0.1: an HTTP origin of this script's own (objects of
512 bytes to 1 MiB, cacheable and uncacheable, clean and blocked pages, a
video and the test virus), a TLS server reached through CONNECT tunnels, and
clamd. Client threads drive it the whole time:

- keep-alive clients: a connection for 1 to 40 requests, then a new one;
- new-connection clients: one request per connection ("Connection: close");
- tunnel clients: CONNECT to the TLS server, a verified handshake, 1 to 5
  requests inside the tunnel.

The clients keep a steady pace together, RATE requests a second (120), so
that the figures compare like with like: the memory the cache and the
allocator hold between two cleanings of the cache grows with the request
rate, and an unpaced run on a machine whose load changes would see that as
growth. Every request has a kind with the answer it must get: "hit" (a fixed
set of cacheable objects), "churn" (new cacheable objects, kept and evicted),
"miss" and "large" (objects the origin marks no-store, up to 1 MiB), "page"
(a clean HTML page) answer 200 with the origin's exact body; "url" (a path
the URL filter denies), "keyword" (a page over the keyword threshold),
"mime" (a video) and "virus" (the test virus) answer 403 without the
origin's body (a refusal is never a 2xx); "connect" answers 200 and the
tunnel carries the TLS server's exact bodies.

Every INTERVAL seconds (10) it samples the proxy's resident memory
(/proc/<pid>/status), threads (task/) and open descriptors (fd/) and writes
them to a TSV file. At the end it checks:

1. every request got its answer (counted per kind), none of them wrong;
2. every answer has its record: the access log's and the extended log's
   records, counted by status, equal the answers the clients got;
3. no growth: the level at the end (the median of the last three samples
   under traffic) stays within a margin of the warm-up level (the highest
   sample of the second half of the warm-up, WARMUP seconds, 120). Memory
   climbs and drops in the cycle of the cache's cleaning (every 30 seconds
   in the repository's configuration): three samples span one cycle, and
   their median is its middle. The margins:
     memory       +25 % and at least 32 MiB: the memory cache is full by
                  then, but the allocator's per-thread arenas still grow
                  when more large bodies (buffered for scanning, up to
                  1 MiB each, one per client at most) meet than before;
     threads      +8: one thread per client connection and tunnel, and an
                  idle one lingers a second; the clients are fewer than 8
                  apart from the busiest moment of the warm-up;
     descriptors  +25 % and at least 16: client, server and tunnel sockets,
                  pooled server and clamd connections;
   and once the clients have stopped, threads fall back to at most 4 more
   than before the traffic within 60 seconds;
4. the proxy is still running and its output holds no sanitizer report.

It prints a summary and exits 1 when a check fails (2 when a peer does not
start). Every process it starts is stopped on the way out, also on Ctrl-C
and SIGTERM.

DESIGN: it reuses proxybench's process handling (foreground daemons from
private configurations in one temporary directory, each started one kept
and stopped in a finally block, signals raising KeyboardInterrupt), its
clamd and its Pelmora start-up, and filterbench's section editing. The
origin and the TLS server are threads of this script (the standard
library's threading HTTP server); the clients are threads too, so the
script needs nothing outside Python's standard library and Debian's clamd
and openssl. The figures of a loaded machine are valid for growth (the
checks compare the proxy with itself), not as speed.
"""
import argparse
import collections
import datetime
import hashlib
import http.client
import http.server
import os
import random
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import filterbench as fb
import proxybench as pb

CLIENT_TIMEOUT_SECS = 60        # any single wait of a client on the proxy
RATE = 120                      # requests a second from all clients together
SOURCE_DIR = pb.SOURCE_DIR

# The margins of the growth checks (see the module's text for why).
RSS_MARGIN = (0.25, 32 * 1024)  # (fraction, at least KiB)
THREAD_MARGIN = (0.0, 8)
FD_MARGIN = (0.25, 16)
QUIET_THREADS = 4               # threads above the pre-traffic count once idle
QUIET_SECS = 60

HIT_SET = 40                    # cacheable objects asked for again and again
HIT_SIZES = [512, 4096, 65536, 262144]
MISS_SIZES = [512, 8192, 65536]
CHURN_SIZES = [2048, 32768, 131072]
LARGE_SIZE = 1024 * 1024
KEYWORDS = [("casino", 5), ("poker", 5)]
THRESHOLD = 10
BAD_PAGE_WORDS = "Casino night: poker, poker and more poker."
SIGNATURE = "Pelmora.Bench.EICAR"        # proxybench's clamd database

# kind -> weight among the requests of the HTTP clients
WEIGHTS = {"hit": 30, "churn": 10, "miss": 15, "large": 2, "page": 10,
           "url": 5, "keyword": 5, "mime": 5, "virus": 4}
REFUSED = {"url", "keyword", "mime", "virus"}


class SoakError(Exception):
    """A peer did not start: nothing was measured."""


# ------------------------------------------------------------ bodies ---
def body_of(tag, size):
    """The origin's body for <tag>: <size> bytes that differ for every tag."""
    seed = hashlib.sha256(tag.encode()).hexdigest().encode()
    return (seed * (size // len(seed) + 1))[:size]


def page_of(tag, bad):
    words = BAD_PAGE_WORDS if bad else "An ordinary page about gardening."
    return (f"<html><head><title>{tag}</title></head><body><p>{words}</p>"
            f"<p>{tag}</p></body></html>\n").encode()


# ------------------------------------------------------------ origin ---
class OriginHandler(http.server.BaseHTTPRequestHandler):
    """The origin's routes: /obj/<size>/<tag> (cacheable for an hour),
    /fresh/<size>/<tag> (no-store), /page/<tag>.html and /bad/<tag>.html,
    /media/<tag> (video/mp4), /eicar/<tag> (the test virus), and /tls/<tag>
    on the TLS server. Every request is counted by its first path segment."""
    protocol_version = "HTTP/1.1"
    timeout = CLIENT_TIMEOUT_SECS

    def log_message(self, *_args):
        pass

    def do_GET(self):
        parts = self.path.split("/")
        route = parts[1] if len(parts) > 1 else ""
        self.server.count(route)
        headers = [("Content-Type", "application/octet-stream")]
        try:
            if route in ("obj", "fresh") and len(parts) == 4:
                body = body_of(parts[3], int(parts[2]))
                headers.append(("Cache-Control",
                                "max-age=3600" if route == "obj" else "no-store"))
            elif route in ("page", "bad"):
                body = page_of(parts[2], route == "bad")
                headers = [("Content-Type", "text/html"), ("Cache-Control", "no-store")]
            elif route == "media":
                body = body_of(parts[2], 4096)
                headers = [("Content-Type", "video/mp4"), ("Cache-Control", "no-store")]
            elif route == "eicar":
                body = pb.EICAR
                headers.append(("Cache-Control", "no-store"))
            elif route == "tls":
                body = body_of("tls-" + parts[2], 16384)
            else:
                self.send_error(404)
                return
        except (ValueError, IndexError):
            self.send_error(400)
            return
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Origin(http.server.ThreadingHTTPServer):
    """The origin on a free port of 127.0.0.1; with <tls_context> every
    connection speaks TLS (the handshake in the connection's thread)."""
    daemon_threads = True
    request_queue_size = 256

    def __init__(self, tls_context=None):
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        super().__init__(("127.0.0.1", 0), OriginHandler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                       daemon=True)
        self.thread.start()

    def count(self, route):
        with self.lock:
            self.counts[route] += 1

    def finish_request(self, request, client_address):
        request.settimeout(CLIENT_TIMEOUT_SECS)
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with tls:
            super().finish_request(tls, client_address)

    def handle_error(self, request, client_address):
        """A connection the proxy reset or left is its own business: the
        clients judge what reached them."""
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(10)


def make_certificate(workdir):
    """A self-signed certificate for 127.0.0.1 (the clients trust it alone):
    the paths (certificate, key)."""
    cert, key = os.path.join(workdir, "tls.pem"), os.path.join(workdir, "tls.key")
    result = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise SoakError("openssl could not make a certificate: " + result.stderr)
    return cert, key


# ------------------------------------------------------------- proxy ---
def soak_config(path, tls_port):
    """The repository's configuration with a small memory cache, CONNECT to
    <tls_port> allowed, idle server connections kept 10 seconds, and the URL,
    keyword and MIME filters on; written to <path>. (Port, address, the
    cache switch and clamd are set by proxybench's start_pelmora.)"""
    with open(pb.CONFIG_FILE) as handle:
        text = handle.read()
    edits = [(r"<memory_size>[^<]*</memory_size>", "<memory_size>16M</memory_size>"),
             (r"<memory_extra>[^<]*</memory_extra>", "<memory_extra>4M</memory_extra>"),
             (r"<max_size>[^<]*</max_size>", "<max_size>2M</max_size>"),
             (r"<cports>[^<]*</cports>", f"<cports>443,{tls_port}</cports>"),
             (r"<pooltimeout>[^<]*</pooltimeout>", "<pooltimeout>10</pooltimeout>")]
    for pattern, replacement in edits:
        text, count = re.subn(pattern, replacement, text, count=1)
        if count != 1:
            raise SoakError(f"etc/pelmora.xml changed shape: no {pattern}")
    text = fb.replace_section(text, "url-filtering", "    <enabled>true</enabled>\n"
                              "    <allow_first>false</allow_first>\n    <template></template>\n"
                              + fb.xml_rule("deny", [
                                  ("enabled", "true"), ("comment", "soak"), ("ldap_profiles", ""),
                                  ("profiles", ""), ("host", ""), ("file", "^/blocked/"),
                                  ("ip_ranges", ""), ("template", "")]))
    text = fb.replace_section(text, "keywords-filtering", "    <enabled>true</enabled>\n"
                              f"    <threshold>{THRESHOLD}</threshold>\n"
                              "    <template></template>\n"
                              + "".join(fb.xml_rule("keyword", [
                                  ("enabled", "true"), ("comment", ""), ("ldap_profiles", ""),
                                  ("profiles", ""), ("mime_type", "^text/html"),
                                  ("keyword", word), ("score", score)])
                                  for word, score in KEYWORDS))
    text = fb.replace_section(text, "mime-filtering", "    <enabled>true</enabled>\n"
                              "    <allow_first>false</allow_first>\n    <template></template>\n"
                              + fb.xml_rule("deny", [
                                  ("enabled", "true"), ("comment", ""), ("ldap_profiles", ""),
                                  ("profiles", ""), ("host", ""), ("file", ""),
                                  ("mime_type", "^video/"), ("template", "")]))
    with open(path, "w") as handle:
        handle.write(text)


def proc_sample(pid):
    """(resident KiB, threads, open descriptors) of <pid>; None when gone."""
    try:
        rss = 0
        with open(f"/proc/{pid}/status") as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return rss, len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None


def log_records(path):
    """The records of an access log (its legend line left out), one per line."""
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return [line for line in handle.read().split("\n")[1:] if line]
    except FileNotFoundError:
        return []


NATIVE_STATUS = re.compile(r"^\S+ \d+ \S+ (\S+)/(\d+) ")
EXTENDED_STATUS = re.compile(r'^"[^"]*" \d+ \S+ "(?:[^"\\]|\\.)*" "\d+" \[[^\]]*\] '
                             r'"(?:[^"\\]|\\.)*" (\d+) ')


def statuses(records, pattern, group):
    """Counter of the statuses of <records>; unreadable records count as "?"."""
    counts = collections.Counter()
    for record in records:
        match = pattern.match(record)
        counts[match.group(group) if match else "?"] += 1
    return counts


# ----------------------------------------------------------- clients ---
class Tally:
    """What the clients saw, shared by their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = collections.Counter()          # kind -> requests sent
        self.answered = collections.Counter()      # kind -> answers with a status line
        self.right = collections.Counter()         # kind -> answers as they must be
        self.statuses = collections.Counter()      # status -> answers (the proxy's own)
        self.stale = 0                             # reused connections the proxy had closed
        self.inner = 0                             # requests inside tunnels, answered right
        self.problems = []                         # the first wrong answers, for the report

    def add(self, kind, status, problem):
        with self.lock:
            if status is not None:
                self.answered[kind] += 1
                self.statuses[str(status)] += 1
            if problem is None:
                self.right[kind] += 1
            elif len(self.problems) < 20:
                self.problems.append(f"{kind}: {problem}")

    def send(self, kind):
        with self.lock:
            self.sent[kind] += 1

    def total(self):
        with self.lock:
            return sum(self.answered.values())


def judge(kind, tag, path, status, body):
    """None when the answer to the request <kind> is the one it must get,
    else what is wrong with it."""
    if kind in REFUSED:
        if status != 403:
            return f"{path}: status {status}, not the refusal (403)"
        if kind == "virus" and pb.EICAR in body:
            return f"{path}: the virus came through"
        if kind == "keyword" and BAD_PAGE_WORDS.encode() in body:
            return f"{path}: the page came through"
        return None
    want = expected_body(kind, tag, path)
    if status != 200:
        return f"{path}: status {status}"
    if body != want:
        return f"{path}: {len(body)} bytes, not the origin's {len(want)}"
    return None


def expected_body(kind, tag, path):
    if kind == "page":
        return page_of(tag, False)
    parts = path.split("/")
    return body_of(parts[3], int(parts[2]))


class Traffic:
    """The client threads and what they ask for."""

    def __init__(self, proxy_port, origin_port, tls_port, cafile, rate, seed=17):
        self.proxy_port = proxy_port
        self.origin = f"127.0.0.1:{origin_port}"
        self.tls_port = tls_port
        self.tls_context = ssl.create_default_context(cafile=cafile)
        self.tally = Tally()
        self.stopping = threading.Event()
        self.counter = 0
        self.counter_lock = threading.Lock()
        self.rate = rate
        self.next_turn = time.monotonic()
        self.seed = seed
        self.threads = []
        self.kinds = list(WEIGHTS)
        self.weights = [WEIGHTS[kind] for kind in self.kinds]

    def unique(self):
        with self.counter_lock:
            self.counter += 1
            return self.counter

    def pick(self, rng):
        """(kind, tag, path) of the next request."""
        kind = rng.choices(self.kinds, self.weights)[0]
        if kind == "hit":
            number = rng.randrange(HIT_SET)
            tag = f"h{number}"
            return kind, tag, f"/obj/{HIT_SIZES[number % len(HIT_SIZES)]}/{tag}"
        tag = f"{kind[0]}{self.unique()}"
        paths = {"churn": f"/obj/{rng.choice(CHURN_SIZES)}/{tag}",
                 "miss": f"/fresh/{rng.choice(MISS_SIZES)}/{tag}",
                 "large": f"/fresh/{LARGE_SIZE}/{tag}",
                 "page": f"/page/{tag}", "keyword": f"/bad/{tag}",
                 "url": f"/blocked/{tag}", "mime": f"/media/{tag}", "virus": f"/eicar/{tag}"}
        return kind, tag, paths[kind]

    def start(self, keepalive, fresh, tunnels):
        plan = ([self.keepalive_client] * keepalive + [self.fresh_client] * fresh
                + [self.tunnel_client] * tunnels)
        for number, target in enumerate(plan):
            thread = threading.Thread(target=self.guard, args=(target, number), daemon=True)
            self.threads.append(thread)
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(CLIENT_TIMEOUT_SECS * 3)
        return [thread for thread in self.threads if thread.is_alive()]

    def guard(self, target, number):
        try:
            target(random.Random(self.seed * 1000 + number))
        except Exception as error:  # a fault of this script: reported, never hidden
            with self.tally.lock:
                self.tally.problems.append(f"client {number} stopped: {error!r}")

    def exchange(self, conn, kind, tag, path, close):
        """One request on <conn>: the status (None without an answer)."""
        headers = {"Host": self.origin, "User-Agent": "pelmora-soak/1.0"}
        if close:
            headers["Connection"] = "close"
        conn.request("GET", f"http://{self.origin}{path}", headers=headers)
        response = conn.getresponse()
        body = response.read()
        self.tally.add(kind, response.status, judge(kind, tag, path, response.status, body))
        return response

    def keepalive_client(self, rng):
        while not self.stopping.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", self.proxy_port,
                                              timeout=CLIENT_TIMEOUT_SECS)
            try:
                for _ in range(rng.randint(1, 40)):
                    if self.stopping.is_set():
                        break
                    kind, tag, path = self.pick(rng)
                    self.tally.send(kind)
                    reused = conn.sock is not None
                    try:
                        response = self.exchange(conn, kind, tag, path, close=False)
                    except (http.client.RemoteDisconnected, BrokenPipeError,
                            ConnectionResetError) as error:
                        conn.close()
                        if not reused:
                            self.tally.add(kind, None, f"{path}: no answer: {error!r}")
                            break
                        # The proxy closed the kept connection as the request
                        # left: asked again on a new one, as any client does.
                        with self.tally.lock:
                            self.tally.stale += 1
                        response = self.exchange(conn, kind, tag, path, close=False)
                    if response.will_close:
                        conn.close()
                    self.pause(rng)
            except (OSError, http.client.HTTPException) as error:
                self.tally.add(kind, None, f"{path}: no answer: {error!r}")
            finally:
                conn.close()

    def fresh_client(self, rng):
        while not self.stopping.is_set():
            kind, tag, path = self.pick(rng)
            self.tally.send(kind)
            conn = http.client.HTTPConnection("127.0.0.1", self.proxy_port,
                                              timeout=CLIENT_TIMEOUT_SECS)
            try:
                self.exchange(conn, kind, tag, path, close=True)
            except (OSError, http.client.HTTPException) as error:
                self.tally.add(kind, None, f"{path}: no answer: {error!r}")
            finally:
                conn.close()
            self.pause(rng)

    def tunnel_client(self, rng):
        while not self.stopping.is_set():
            self.tally.send("connect")
            try:
                self.tunnel(rng)
            except (OSError, ValueError, IndexError, ssl.SSLError,
                    http.client.HTTPException) as error:
                self.tally.add("connect", None, f"tunnel: {error!r}")
            self.pause(rng)

    def tunnel(self, rng):
        """One CONNECT to the TLS server and 1 to 5 requests inside."""
        target = f"127.0.0.1:{self.tls_port}"
        with socket.create_connection(("127.0.0.1", self.proxy_port),
                                      timeout=CLIENT_TIMEOUT_SECS) as sock:
            sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
                         "User-Agent: pelmora-soak/1.0\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = sock.recv(1)          # byte by byte: nothing of the tunnel is taken
                if not data:
                    break
                head += data
            if not head:
                self.tally.add("connect", None, "CONNECT: no answer")
                return
            status = int(head.split(b" ", 2)[1])
            if status != 200:
                self.tally.add("connect", status, f"CONNECT answered {head[:80]!r}")
                return
            with self.tls_context.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
                conn = http.client.HTTPConnection("127.0.0.1", self.tls_port,
                                                  timeout=CLIENT_TIMEOUT_SECS)
                conn.sock = tls
                problem = None
                for _ in range(rng.randint(1, 5)):
                    tag = str(self.unique())
                    conn.request("GET", f"/tls/{tag}", headers={"Host": target})
                    response = conn.getresponse()
                    body = response.read()
                    if response.status != 200 or body != body_of("tls-" + tag, 16384):
                        problem = f"in the tunnel: status {response.status}, {len(body)} bytes"
                        break
                    with self.tally.lock:
                        self.tally.inner += 1
                self.tally.add("connect", 200, problem)

    def pause(self, _rng):
        """Waits for the next request's turn: <rate> requests a second from
        all clients together at the most (0: no limit). A turn missed is not
        made up for: a slow proxy is not met with a burst."""
        if self.rate <= 0:
            return
        with self.counter_lock:
            turn = max(time.monotonic(), self.next_turn)
            self.next_turn = turn + 1.0 / self.rate
        self.stopping.wait(max(0.0, turn - time.monotonic()))


# ------------------------------------------------------------ checks ---
def level_at_warmup(samples, warmup):
    """The warm-up level: the highest sample of the second half of the
    warm-up, per figure (rss, threads, fds)."""
    window = [s for s in samples if warmup / 2 <= s["t"] <= warmup] or samples[:1]
    return {key: max(s[key] for s in window) for key in ("rss", "threads", "fds")}


def level_at_end(samples):
    """The level at the end: the median of the last three samples."""
    last = samples[-3:]
    return {key: statistics.median_low(s[key] for s in last) for key in ("rss", "threads", "fds")}


def growth_checks(samples, warmup, margins=None):
    """[(figure, warm-up level, end level, bound, ok)] for the samples taken
    under traffic (dicts with t, rss, threads, fds)."""
    margins = margins or {"rss": RSS_MARGIN, "threads": THREAD_MARGIN, "fds": FD_MARGIN}
    start, end = level_at_warmup(samples, warmup), level_at_end(samples)
    checks = []
    for key, (fraction, least) in margins.items():
        bound = start[key] + max(least, int(start[key] * fraction))
        checks.append((key, start[key], end[key], bound, end[key] <= bound))
    return checks


# -------------------------------------------------------------- main ---
def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pelmora", required=True, help="the proxy's binary")
    parser.add_argument("--seconds", type=int, default=30 * 60, help="traffic time")
    parser.add_argument("--warmup", type=int, default=120, help="warm-up seconds")
    parser.add_argument("--interval", type=int, default=10, help="seconds between samples")
    parser.add_argument("--keepalive-clients", type=int, default=6)
    parser.add_argument("--new-clients", type=int, default=4)
    parser.add_argument("--tunnel-clients", type=int, default=2)
    parser.add_argument("--rate", type=float, default=RATE,
                        help="requests a second from all clients together (0: no limit)")
    parser.add_argument("--results", default=os.path.join(SOURCE_DIR, "var", "soak"),
                        help="directory of the TSV file")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    opts = parser.parse_args(argv)
    if opts.seconds < 3 * opts.interval or not 0 < opts.warmup < opts.seconds:
        parser.error("the run needs three samples and a warm-up shorter than the run")
    return opts


def fmt_kib(kib):
    return f"{kib / 1024:.1f} MiB"


def run(opts):
    binary = os.path.abspath(opts.pelmora)
    if not os.access(binary, os.X_OK):
        raise SoakError(f"no binary at {binary}: build it first")
    for tool in ("clamd", "openssl"):
        if shutil.which(tool) is None:
            raise SoakError(f"{tool} is missing: run scripts/install-deps soak")
    os.makedirs(opts.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    tsv_path = os.path.join(opts.results, f"soak-{stamp}.tsv")
    workdir = tempfile.mkdtemp(prefix="pelmora-soak-")
    os.chmod(workdir, 0o755)
    servers, traffic, failed = [], None, True
    try:
        cert, key = make_certificate(workdir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        origin, tls = Origin(), Origin(tls_context=context)
        servers += [origin, tls]
        clamd_port, proxy_port = pb.free_port(), pb.free_port()
        pb.start_clamd(workdir, clamd_port)
        config = os.path.join(workdir, "soak.xml")
        soak_config(config, tls.port)
        # Logs never rotate during the run: every record stays countable.
        proxy = pb.start_pelmora(binary, workdir, "pelmora", proxy_port, ["-J", "4000000000"],
                                 cache=True, clamd_port=clamd_port, config=config)
        proxy_dir = os.path.join(workdir, "pelmora")
        before = proc_sample(proxy.pid)
        print(f"soak: {pb.machine()}; load average {pb.loadavg()}; nice {os.nice(0)}; "
              f"proxy pid {proxy.pid}; pace {opts.rate:g} requests a second; "
              f"{opts.seconds} s of traffic, warm-up {opts.warmup} s, a sample every "
              f"{opts.interval} s to {tsv_path}", flush=True)

        traffic = Traffic(proxy_port, origin.port, tls.port, cert, opts.rate)
        started = time.monotonic()
        traffic.start(opts.keepalive_clients, opts.new_clients, opts.tunnel_clients)
        samples = []
        with open(tsv_path, "w") as tsv:
            tsv.write("seconds\trss_kib\tthreads\tfds\tanswers\tload_average\n")
            deadline = started + opts.seconds
            next_sample = started + opts.interval
            while time.monotonic() < deadline and proxy.poll() is None:
                time.sleep(max(0.0, min(next_sample, deadline) - time.monotonic()))
                if time.monotonic() + 0.01 < next_sample:
                    continue
                next_sample += opts.interval
                figures = proc_sample(proxy.pid)
                if figures is None:
                    break
                sample = {"t": round(time.monotonic() - started), "rss": figures[0],
                          "threads": figures[1], "fds": figures[2],
                          "answers": traffic.tally.total(), "load": pb.loadavg()}
                samples.append(sample)
                tsv.write("\t".join(str(sample[k]) for k in
                                    ("t", "rss", "threads", "fds", "answers", "load")) + "\n")
                tsv.flush()
                print(f"soak: {sample['t']:>5} s  rss {fmt_kib(sample['rss'])}  threads "
                      f"{sample['threads']}  fds {sample['fds']}  answers {sample['answers']}"
                      f"  load {sample['load']}", flush=True)
        stuck = traffic.stop()
        elapsed = time.monotonic() - started

        # Idle again: threads fall back.
        quiet = None
        quiet_deadline = time.monotonic() + QUIET_SECS
        while proxy.poll() is None and time.monotonic() < quiet_deadline:
            quiet = proc_sample(proxy.pid)
            if quiet is not None and quiet[1] <= before[1] + QUIET_THREADS:
                break
            time.sleep(1)
        quiet_secs = QUIET_SECS - max(0.0, quiet_deadline - time.monotonic())

        tally = traffic.tally
        answered = sum(tally.answered.values())
        native_path = os.path.join(proxy_dir, "access.log")
        extended_path = os.path.join(proxy_dir, "extended.log")
        pb_deadline = time.monotonic() + 30
        while time.monotonic() < pb_deadline and (
                len(log_records(native_path)) < answered
                or len(log_records(extended_path)) < answered):
            time.sleep(0.5)
        native = statuses(log_records(native_path), NATIVE_STATUS, 2)
        extended = statuses(log_records(extended_path), EXTENDED_STATUS, 1)
        hits = sum(1 for match in map(NATIVE_STATUS.match, log_records(native_path))
                   if match and match.group(1).endswith("HIT"))
        running = proxy.poll() is None
        output = pb.tail(os.path.join(proxy_dir, "pelmora.out"), 1000000)
        reports = [line for line in output.splitlines()
                   if any(marker in line for marker in
                          ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "System Unstable"))]

        # ---- the verdicts
        checks = []
        for kind in sorted(set(tally.sent) | set(tally.answered)):
            sent, got, right = tally.sent[kind], tally.answered[kind], tally.right[kind]
            checks.append((f"{kind}: {sent} sent, {got} answered, {right} right",
                           sent > 0 and sent == got == right))
        checks.append((f"requests inside tunnels answered right: {tally.inner}", tally.inner > 0))
        checks.append((f"denied URLs that reached the origin: {origin.counts['blocked']}",
                       origin.counts["blocked"] == 0))
        refusal_2xx = sum(tally.answered[k] - tally.right[k] for k in REFUSED)
        checks.append((f"refusals answered otherwise than 403: {refusal_2xx}", refusal_2xx == 0))
        checks.append((f"access log records by status {dict(sorted(native.items()))}, "
                       f"answers {dict(sorted(tally.statuses.items()))}",
                       native == tally.statuses))
        checks.append((f"extended log records by status {dict(sorted(extended.items()))}",
                       extended == tally.statuses))
        if len(samples) >= 3:
            for key, start, end, bound, ok in growth_checks(samples, opts.warmup):
                show = fmt_kib if key == "rss" else str
                checks.append((f"{key}: warm-up {show(start)}, end {show(end)}, bound {show(bound)}",
                               ok))
        else:
            checks.append((f"only {len(samples)} samples", False))
        if quiet is not None:
            checks.append((f"threads idle: {before[1]} before, {quiet[1]} after {quiet_secs:.0f} s "
                           f"(bound {before[1] + QUIET_THREADS}); descriptors {before[2]} before, "
                           f"{quiet[2]} after", quiet[1] <= before[1] + QUIET_THREADS))
        checks.append(("the proxy still runs" if running else "the proxy stopped", running))
        checks.append((f"sanitizer or assertion reports: {len(reports)}", not reports))
        checks.append((f"client threads that did not stop: {len(stuck)}", not stuck))

        rate = answered / elapsed if elapsed else 0
        print()
        print(f"soak summary: {elapsed:.0f} s, {answered} answers ({rate:.0f}/s), "
              f"{hits} cache hits, {tally.inner} requests in tunnels, "
              f"{tally.stale} kept connections closed by the proxy and asked again; "
              f"load average at end {pb.loadavg()} ({os.cpu_count()} cores, shared)")
        if samples:
            for key in ("rss", "threads", "fds"):
                values = [s[key] for s in samples]
                show = fmt_kib if key == "rss" else str
                print(f"  {key:<8} first {show(values[0])}  min {show(min(values))}  "
                      f"max {show(max(values))}  last {show(values[-1])}")
            after_warmup = [s for s in samples if s["t"] > opts.warmup]
            if after_warmup and samples[-1]["answers"] > after_warmup[0]["answers"]:
                grown = (samples[-1]["rss"] - after_warmup[0]["rss"]) * 1024
                count = samples[-1]["answers"] - after_warmup[0]["answers"]
                print(f"  memory change after the warm-up: {grown / count:+.0f} bytes per answer "
                      f"over {count} answers")
        for text, ok in checks:
            print(f"  {'ok  ' if ok else 'FAIL'} {text}")
        for problem in tally.problems:
            print(f"  wrong: {problem}")
        if reports:
            print("\n".join(reports[:20]))
        failed = not all(ok for _, ok in checks)
        print(f"soak: {'FAILED' if failed else 'passed'}; samples in {tsv_path}")
        if failed:
            print(f"soak: logs kept in {workdir}")
        return 1 if failed else 0
    finally:
        if traffic is not None:
            traffic.stop()
        for server in servers:
            server.stop()
        pb.stop_all()
        if not failed and not opts.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def main(argv=None):
    opts = parse_args(argv)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, pb.on_signal)
    pb.raise_nofile()
    try:
        return run(opts)
    except (SoakError, pb.BenchError) as error:
        print(f"soak: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("soak: interrupted; every process stopped", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
