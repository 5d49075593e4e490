#!/usr/bin/python3
"""proxybench.py - Pelmora side by side with Traffic Server, Squid, e2guardian and tinyproxy on 127.0.0.1.

For each proxy it measures requests per second and p50/p99 latency (wrk,
absolute-form request lines, 50 connections) for 1 KiB, 64 KiB and 1 MiB
objects, with keep-alive clients and with a new connection per request, and
the CPU time the proxy process spent per request (user and system time from
/proc, the proxy's own process tree, over the run), and its resident memory
idle, under load and while it holds 2,000 idle keep-alive client connections.
It prints one table with the ratio of Pelmora to the best peer and to Traffic
Server for each figure and writes the table and every single run as TSV files.

The peers: Apache Traffic Server with its cache off (the relay to beat) and
answering from its RAM cache (ats-hit), Squid without a cache (it relays every
request, as Pelmora does with its cache off), Squid answering from its memory
cache (the hit case), e2guardian standalone (it fetches from the origin
itself; no content scanning, no phrase filtering), tinyproxy, and wrk straight
to the origin (the ceiling of the machine; round 1 only, 3 s runs). Pelmora runs three times: with its cache off, as a relay;
the same with "-b 0:0", which leaves the socket buffer sizes to the kernel
instead of the 8 KiB it asks for by default; and with its cache on
(pelmora-hit), answering from memory, compared with squid-hit.

The scanning cost: one more Pelmora (pelmora-clamav), its cache off, hands
every 64 KiB and 1 MiB body to clamd (a private database of one test
signature, over TCP) before it relays it; its keep-alive figures are measured
beside the plain relay's (pelmora) in interleaved rounds. The added time and
CPU (Pelmora's and clamd's) per response are printed and written as a TSV
file of their own.

Tunables (environment): BENCH_SECONDS (5) per wrk run, BENCH_ROUNDS (2),
BENCH_CONNECTIONS (50), BENCH_IDLE (2000) idle clients.

DESIGN: every daemon (nginx as the origin, the proxies) runs in the
foreground from a private configuration in one temporary directory, on a
free port. Every process started is kept in STARTED and stopped (TERM, then
KILL) in a finally block; SIGTERM, SIGINT and SIGHUP raise an exception so
the same block runs on any failure or interruption. The wrk runs of the
proxies are interleaved (round 1: A B C D for each figure, round 2: the same)
so a change in the machine's load meets every proxy alike; the round with
the most requests per second is kept for each figure, with its latencies.
"""
import argparse
import contextlib
import datetime
import hashlib
import http.client
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
LUA_SCRIPT = os.path.join(HERE, "absolute.lua")
SECTION_FILE = os.path.join(SOURCE_DIR, "etc", "section.xml")
CONFIG_FILE = os.path.join(SOURCE_DIR, "etc", "pelmora.xml")

SIZES = [("1 KiB", "1k.bin", 1024), ("64 KiB", "64k.bin", 65536),
         ("1 MiB", "1m.bin", 1048576)]
MODES = [("keep-alive", False), ("new conn", True)]
NOFILE = 20000                  # descriptors for every daemon and for the idle clients

# Column order of the table; "relays" are the peers Pelmora is compared with.
# pelmora-b0 is Pelmora with "-b 0:0": the kernel sizes the socket buffers
# instead of the 8 KiB that Pelmora asks for by default.
PROXIES = ["pelmora", "pelmora-b0", "ats", "squid", "e2guardian", "tinyproxy",
           "pelmora-hit", "ats-hit", "squid-hit"]
PELMORA_ARGS = {"pelmora": [], "pelmora-b0": ["-b", "0:0"], "pelmora-hit": []}
# The Pelmora columns that answer from the cache; the others run with it off.
PELMORA_CACHED = {"pelmora-hit"}
HITS = ["pelmora-hit", "ats-hit", "squid-hit"]
RELAYS = ["ats", "squid", "e2guardian", "tinyproxy"]
# The peer each Pelmora column is also compared with on its own.
ATS, ATS_HIT = "ats", "ats-hit"
DIRECT = "direct"
# The ratio columns: key in a table row, title, width; and their TSV names.
RATIOS = [("ratio", "pel/best", 10), ("ratio_b0", "b0/best", 9), ("ratio_ats", "pel/ats", 9),
          ("ratio_hit_ats", "hit/ats", 9), ("ratio_hit", "hit/sq", 8)]
RATIO_TSV = ["pelmora_over_best", "pelmora_b0_over_best", "pelmora_over_ats",
             "pelmora_hit_over_ats_hit", "pelmora_hit_over_squid_hit"]

STARTED = []                    # every Popen this script started, stopped at exit

# The scanning cost: Pelmora with clamd on beside the plain relay.
SCANNED = "pelmora-clamav"
SCAN_SIZES = [s for s in SIZES if s[1] in ("64k.bin", "1m.bin")]
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


class BenchError(Exception):
    """A peer did not start or did not relay: the run stops, nothing is measured."""


def env_int(name, default):
    return int(os.environ.get(name, default))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_port(port, process, timeout=20.0):
    """True once something accepts on 127.0.0.1:<port>; False when <process>
    ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def raise_nofile():
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))


def start(name, args, workdir):
    """Starts <args> in the foreground with its output in <workdir>/<name>.out."""
    out = open(os.path.join(workdir, name + ".out"), "w")
    process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, cwd=workdir,
                               preexec_fn=raise_nofile)
    out.close()
    STARTED.append(process)
    return process


def stop_all():
    for process in reversed(STARTED):
        if process.poll() is None:
            process.terminate()
    for process in reversed(STARTED):
        try:
            process.wait(timeout=getattr(process, "stop_seconds", 10))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    STARTED.clear()


def on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def tail(path, n=2000):
    try:
        with open(path, errors="replace") as handle:
            return handle.read()[-n:]
    except OSError:
        return ""


# ------------------------------------------------------------ memory ---
def tree_pids(pid):
    """<pid> and its descendants (squid's logging daemon, nginx's worker)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        todo.extend(children.get(current, []))
    return pids


def cpu_ticks(pid):
    """User plus system time of <pid> and its descendants, in clock ticks,
    threads that have ended included (they are summed into their process)."""
    total = 0
    for one in tree_pids(pid):
        try:
            with open(f"/proc/{one}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    """Resident memory of <pid> and its descendants, in KiB."""
    total = 0
    for one in tree_pids(pid):
        try:
            with open(f"/proc/{one}/status") as handle:
                for line in handle:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# ------------------------------------------------------------- peers ---
def start_origin(workdir, port, types="application/octet-stream bin;"):
    """nginx serving the three objects under /cache/ with an hour of freshness,
    so that the caches may keep them, and its request counter at /requests
    (a hit is an answer the origin did not see). <types> is its table of
    content types by file extension; files put into <workdir>/html/cache/
    later are served too."""
    html = os.path.join(workdir, "html")
    os.makedirs(os.path.join(html, "cache"))
    os.makedirs(os.path.join(workdir, "nginx-tmp"))
    digests = {}
    for _label, name, size in SIZES:
        data = os.urandom(size)
        digests[name] = hashlib.sha256(data).hexdigest()
        with open(os.path.join(html, "cache", name), "wb") as handle:
            handle.write(data)
    # The test virus, which the scanning Pelmora must refuse.
    with open(os.path.join(html, "cache", "eicar.bin"), "wb") as handle:
        handle.write(EICAR)
    tmp = os.path.join(workdir, "nginx-tmp")
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as handle:
        handle.write(f"""daemon off;
user root;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  types {{ {types} }}
  sendfile on;
  keepalive_requests 1000000; keepalive_timeout 120s;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {html};
    location /cache/ {{ expires 1h; }}
    location = /requests {{ stub_status; }}
  }}
}}
""")
    process = start("nginx", ["nginx", "-p", workdir, "-c", conf], workdir)
    if not wait_port(port, process):
        raise BenchError("nginx did not start: " + tail(os.path.join(workdir, "nginx.out")))
    return process, digests


def start_pelmora(binary, workdir, name, port, extra, cache, clamd_port=None, config=None):
    """Pelmora with the repository's configuration (or the file <config> of
    the same shape), on <port>, logging as `make run` does (system log,
    access log, extended log), with the command-line options <extra>, its
    cache on or off as <cache> says, and every body scanned by the clamd on
    <clamd_port> when that is given."""
    workdir = os.path.join(workdir, name)
    os.makedirs(workdir)
    with open(config or CONFIG_FILE) as handle:
        text = handle.read()
    text, n_port = re.subn(r"<port>\d+</port>", f"<port>{port}</port>", text, count=1)
    text, n_addr = re.subn(r"(<listen>.*?<address>)[^<]*(</address>)", r"\g<1>127.0.0.1\g<2>",
                           text, count=1, flags=re.S)
    text, n_cache = re.subn(r"(<cache>\s*<enabled>)[^<]*(</enabled>)",
                            rf"\g<1>{'true' if cache else 'false'}\g<2>", text, count=1)
    n_clamav = 1
    if clamd_port is not None:
        section = ("<clamav>\n    <enabled>true</enabled>\n"
                   "    <server_address>127.0.0.1</server_address>\n"
                   f"    <server_port>{clamd_port}</server_port>\n    <template></template>\n"
                   "    <max_scan_size>268435456</max_scan_size>\n"
                   "    <pass_unscanned>false</pass_unscanned>\n"
                   "    <clamav>\n      <enabled>true</enabled>\n      <comment>all</comment>\n"
                   "      <ldap_profiles></ldap_profiles>\n      <profiles></profiles>\n"
                   "      <template></template>\n    </clamav>\n  </clamav>")
        text, n_clamav = re.subn(r"<clamav>.*?</clamav>", lambda _: section, text, count=1,
                                 flags=re.S)
    if n_clamav != 1:
        raise BenchError("etc/pelmora.xml changed shape: no clamav section")
    if (n_port, n_addr, n_cache) != (1, 1, 1):
        raise BenchError("etc/pelmora.xml changed shape: no <listen> port and address, "
                         "or no cache switch")
    conf = os.path.join(workdir, "pelmora.xml")
    with open(conf, "w") as handle:
        handle.write(text)
    process = start(name, [binary] + extra + ["-f", "-c", conf, "-s", SECTION_FILE,
                                "-l", os.path.join(workdir, "pelmora.log"),
                                "-a", os.path.join(workdir, "access.log"),
                                "-e", os.path.join(workdir, "extended.log"),
                                "-r", os.path.join(workdir, "performance.log")], workdir)
    if not wait_port(port, process):
        raise BenchError(f"{name} did not start: " + tail(os.path.join(workdir, name + ".out"))
                         + tail(os.path.join(workdir, "pelmora.log")))
    return process


def start_squid(workdir, name, port, cache):
    """Squid in one process (-N), its access log through its logging daemon
    as Debian's default does. Without <cache> it stores nothing; with it,
    objects up to 2 MB stay in a 64 MB memory cache. Squid drops to the
    user proxy, so its directory belongs to proxy."""
    sdir = os.path.join(workdir, name)
    os.makedirs(sdir)
    lines = [f"http_port 127.0.0.1:{port}", "visible_hostname bench",
             f"pid_filename {sdir}/squid.pid", f"cache_log {sdir}/cache.log",
             f"access_log daemon:{sdir}/access.log squid", f"coredump_dir {sdir}",
             "netdb_filename none", "pinger_enable off", "dns_nameservers 127.0.0.1",
             "shutdown_lifetime 1 seconds", f"max_filedescriptors {NOFILE}",
             "http_access allow localhost", "http_access deny all"]
    if cache:
        lines += ["cache_mem 64 MB", "maximum_object_size_in_memory 2 MB",
                  "memory_cache_shared off"]
    else:
        lines += ["cache deny all"]
    conf = os.path.join(sdir, "squid.conf")
    with open(conf, "w") as handle:
        handle.write("\n".join(lines) + "\n")
    shutil.chown(sdir, "proxy", "proxy")
    process = start(name, ["squid", "-N", "-f", conf], sdir)
    if not wait_port(port, process):
        raise BenchError(f"{name} did not start: " + tail(os.path.join(sdir, "cache.log")))
    return process


def start_tinyproxy(workdir, port):
    """tinyproxy with Debian's settings except the paths, the port, MaxClients,
    which must admit the 2,000 idle clients, and the log level: at Debian's
    Info it writes and fsync()s five lines per request, which caps it near
    150 requests per second on this machine and says nothing of its relay;
    Notice keeps its start and stop lines."""
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as handle:
        handle.write(f"""Port {port}
Listen 127.0.0.1
Timeout 600
LogFile "{workdir}/tinyproxy.log"
LogLevel Notice
PidFile "{workdir}/tinyproxy.pid"
MaxClients {NOFILE // 4}
Allow 127.0.0.1
ViaProxyName "tinyproxy"
""")
    process = start("tinyproxy", ["tinyproxy", "-d", "-c", conf], workdir)
    if not wait_port(port, process):
        raise BenchError("tinyproxy did not start: " + tail(os.path.join(workdir, "tinyproxy.out")))
    return process


def start_trafficserver(workdir, name, port, cache):
    """Traffic Server as a plain forward proxy in the foreground, without its
    manager: a run-root file points every directory it writes into its own
    directory and the programs at the package; two worker threads (one per
    core), one accept thread, no logging, a resolver file naming 127.0.0.1.
    Without <cache> it stores nothing; with it, a 256 MB store and as large a
    RAM cache, from which the bench's objects are answered. It drops to the
    user trafficserver, so its directory belongs to that user."""
    tdir = os.path.join(workdir, name)
    etc = os.path.join(tdir, "etc")
    for sub in ("etc", "log", "run", "cache", "data"):
        os.makedirs(os.path.join(tdir, sub))
    for config in os.listdir("/etc/trafficserver"):
        if config.endswith(".config") or config.endswith(".yaml"):
            shutil.copy(os.path.join("/etc/trafficserver", config), etc)
    with open(os.path.join(tdir, "resolv.conf"), "w") as handle:
        handle.write("nameserver 127.0.0.1\n")
    records = {
        "proxy.config.http.server_ports": f"STRING {port}:ip-in=127.0.0.1",
        "proxy.config.url_remap.remap_required": "INT 0",
        "proxy.config.reverse_proxy.enabled": "INT 0",
        "proxy.config.exec_thread.autoconfig": "INT 0",
        "proxy.config.exec_thread.limit": "INT 2",
        "proxy.config.accept_threads": "INT 1",
        "proxy.config.log.logging_enabled": "INT 0",
        "proxy.config.dns.resolv_conf": f"STRING {tdir}/resolv.conf",
        "proxy.config.body_factory.template_sets_dir": "STRING /etc/trafficserver/body_factory",
        "proxy.config.http.cache.http": "INT 1" if cache else "INT 0",
        "proxy.config.cache.ram_cache.size": "INT 268435456" if cache else "INT 0",
        "proxy.config.net.connections_throttle": f"INT {NOFILE}",
        "proxy.config.admin.user_id": "STRING trafficserver",
    }
    with open(os.path.join(etc, "records.config"), "w") as handle:
        handle.writelines(f"CONFIG {key} {value}\n" for key, value in records.items())
    with open(os.path.join(etc, "storage.config"), "w") as handle:
        handle.write(f"{tdir}/cache 256M\n")
    runroot = os.path.join(tdir, "runroot.yaml")
    with open(runroot, "w") as handle:
        handle.write(f"""prefix: {tdir}
exec_prefix: {tdir}
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: {etc}
datadir: {tdir}/data
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: {tdir}
runtimedir: {tdir}/run
logdir: {tdir}/log
cachedir: {tdir}/cache
""")
    for root, dirs, files in os.walk(tdir):
        for entry in dirs + files:
            shutil.chown(os.path.join(root, entry), "trafficserver", "trafficserver")
    shutil.chown(tdir, "trafficserver", "trafficserver")
    process = start(name, ["traffic_server", f"--run-root={runroot}"], tdir)
    if not wait_port(port, process, timeout=60.0):
        raise BenchError(f"{name} did not start: " + tail(os.path.join(tdir, name + ".out"))
                         + tail(os.path.join(tdir, "log", "diags.log")))
    return process


def start_e2guardian(workdir, port, workers, settings=None, group_settings=None, lists=None):
    """e2guardian standalone: it fetches from the origin itself. A copy of the
    packaged configuration with every path moved into its directory, no
    logging, no phrase filtering, no content scanning, the extension .bin
    not banned, <workers> worker
    threads (it keeps a thread per client connection, idle ones included),
    and no loop check (it would take the 127.0.0.1 origin for itself).
    <settings> and <group_settings> (name -> value) override lines of the
    main and of the filter group's configuration; <lists> (file name under
    lists/ -> text) replaces list files."""
    edir = os.path.join(workdir, "e2guardian")
    shutil.copytree("/etc/e2guardian", edir)
    overrides = settings or {}
    settings = {"filterip": "127.0.0.1", "filterports": str(port), "nodaemon": "on",
                "pidfilename": f"'{edir}/e2guardian.pid'", "loglevel": "0", "nologger": "on",
                "weightedphrasemode": "0", "httpworkers": str(workers)}
    settings.update(overrides)
    for root, _dirs, files in os.walk(edir):
        for file_name in files:
            path = os.path.join(root, file_name)
            try:
                with open(path) as handle:
                    text = handle.read()
            except (UnicodeDecodeError, OSError):
                continue
            if "/etc/e2guardian" in text:
                with open(path, "w") as handle:
                    handle.write(text.replace("/etc/e2guardian", edir))
    conf = os.path.join(edir, "e2guardian.conf")
    with open(conf) as handle:
        lines = handle.read().split("\n")
    kept = []
    for line in lines:
        key = line.split("=", 1)[0].strip().lstrip("#").strip()
        if "=" in line and (key in settings or key in ("checkip", "transparenthttpsport")):
            continue
        kept.append(line)
    kept += [f"{key} = {value}" for key, value in settings.items()]
    with open(conf, "w") as handle:
        handle.write("\n".join(kept) + "\n")
    # Its list of banned extensions names .bin, the bench's objects.
    banned = os.path.join(edir, "lists", "bannedextensionlist")
    with open(banned) as handle:
        kept = [line for line in handle if not line.strip().startswith(".bin")]
    with open(banned, "w") as handle:
        handle.writelines(kept)
    group_conf = os.path.join(edir, "e2guardianf1.conf")
    with open(group_conf) as handle:
        text = handle.read()
    text = re.sub(r"^disablecontentscan\s*=.*$", "disablecontentscan = on", text, flags=re.M)
    for key, value in (group_settings or {}).items():
        text, count = re.subn(rf"^#?{key}\s*=.*$", f"{key} = {value}", text, count=1, flags=re.M)
        if count == 0:
            text += f"\n{key} = {value}\n"
    with open(group_conf, "w") as handle:
        handle.write(text)
    for file_name, content in (lists or {}).items():
        with open(os.path.join(edir, "lists", file_name), "w") as handle:
            handle.write(content)
    process = start("e2guardian", ["e2guardian", "-N", "-c", conf], edir)
    process.stop_seconds = 2        # it does not end on SIGTERM: killed after this
    if not wait_port(port, process, timeout=60.0):
        raise BenchError("e2guardian did not start: " + tail(os.path.join(edir, "e2guardian.out")))
    return process


# ------------------------------------------------------------ checks ---
def origin_requests(origin):
    """The number of requests nginx has served so far, this one included."""
    conn = http.client.HTTPConnection("127.0.0.1", origin, timeout=10)
    try:
        conn.request("GET", "/requests")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    match = re.search(r"^\s*\d+\s+\d+\s+(\d+)\s*$", text, re.M)
    if not match:
        raise BenchError(f"nginx gave no request count: {text!r}")
    return int(match.group(1))


def start_clamd(workdir, port):
    """clamd on 127.0.0.1:<port> with a database of one signature of our own
    (the EICAR test string), so nothing is downloaded."""
    directory = os.path.join(workdir, "clamd")
    os.makedirs(os.path.join(directory, "db"))
    marker = b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE".hex()
    with open(os.path.join(directory, "db", "bench.ndb"), "w") as handle:
        handle.write(f"Pelmora.Bench.EICAR:0:*:{marker}\n")
    conf = os.path.join(directory, "clamd.conf")
    with open(conf, "w") as handle:
        handle.write("\n".join(["Foreground yes", f"DatabaseDirectory {directory}/db",
                                f"TCPSocket {port}", "TCPAddr 127.0.0.1",
                                f"PidFile {directory}/clamd.pid",
                                f"LogFile {directory}/clamd.log", "StreamMaxLength 20M",
                                "MaxThreads 20"]) + "\n")
    process = start("clamd", ["clamd", f"--config-file={conf}"], workdir)
    if not wait_port(port, process, timeout=60):
        raise BenchError("clamd did not start: " + tail(os.path.join(workdir, "clamd.out")))
    return process


def check_scans(port, origin):
    """The scanning Pelmora refuses the test virus with the virus page."""
    url = f"http://127.0.0.1:{origin}/cache/eicar.bin"
    try:
        status, _resp, body = fetch(port, url)
    except (OSError, http.client.HTTPException) as error:
        raise BenchError(f"{SCANNED} did not answer for the test virus: {error!r}") from error
    if status != 403 or b"ClamAV" not in body:
        raise BenchError(f"{SCANNED} let the test virus through: status {status}")


def fetch(port, url, connection=None):
    """One absolute-form GET through 127.0.0.1:<port>: (status, headers, body)."""
    conn = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", url)
    resp = conn.getresponse()
    body = resp.read()
    return resp.status, resp, body


def check_relays(name, port, origin, digests, want_hit):
    """Every object twice on one connection: status 200, the full length and
    the origin's bytes. For the cache, the second answer must be a hit.
    A hit is an answer the origin did not see: its request counter moves by
    the one request that reads it. Returns False when the proxy closed the
    connection after an answer that did not say so (tinyproxy serves one
    request per connection)."""
    keeps_alive = True
    for label, file_name, size in SIZES:
        url = f"http://127.0.0.1:{origin}/cache/{file_name}"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            for attempt in (1, 2):
                seen = origin_requests(origin) if want_hit and attempt == 2 else None
                try:
                    status, resp, body = fetch(port, url, conn)
                except (http.client.RemoteDisconnected, ConnectionResetError):
                    if attempt == 1:
                        raise
                    keeps_alive = False
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    status, resp, body = fetch(port, url, conn)
                if status != 200 or len(body) != size \
                        or hashlib.sha256(body).hexdigest() != digests[file_name]:
                    raise BenchError(f"{name} does not relay {label}: status {status}, "
                                     f"{len(body)} of {size} bytes")
                if seen is not None and origin_requests(origin) != seen + 1:
                    raise BenchError(f"{name} did not answer {label} from its cache: "
                                     "the origin saw the repeated request")
                if resp.will_close:
                    keeps_alive = False
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        except (OSError, http.client.HTTPException) as error:
            raise BenchError(f"{name} does not relay {label}: {error!r}") from error
        finally:
            conn.close()
    return keeps_alive


# --------------------------------------------------------------- wrk ---
def run_wrk(port, url, host, close, seconds, connections, pid=None):
    """One wrk run; returns a dict of its figures and, when <pid> is given,
    the largest resident memory of that process tree seen during the run."""
    env = dict(os.environ, BENCH_URL=url, BENCH_HOST=host, BENCH_CLOSE="1" if close else "0")
    args = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
            "-s", LUA_SCRIPT, f"http://127.0.0.1:{port}/"]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, text=True, preexec_fn=raise_nofile)
    STARTED.append(process)
    peak = 0
    samples = []

    def sample():
        while process.poll() is None:
            samples.append(rss_kib(pid))
            time.sleep(0.25)

    sampler = None
    cpu_before = cpu_ticks(pid) if pid is not None else 0
    if pid is not None:
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
    try:
        output, _ = process.communicate(timeout=seconds + 60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        STARTED.remove(process)
    cpu_after = cpu_ticks(pid) if pid is not None else 0
    if sampler:
        sampler.join()
        peak = max(samples, default=0)
    match = re.search(r"^BENCH (.*)$", output, re.M)
    if not match:
        raise BenchError(f"wrk gave no figures for {url} through port {port}:\n{output}")
    figures = {key: int(value) for key, value in
               (item.split("=") for item in match.group(1).split())}
    figures["rps"] = figures["requests"] * 1e6 / max(figures["duration_us"], 1)
    figures["rss_peak_kib"] = peak
    # The proxy's CPU time over the run (ticks of 10 ms: a 5 s run of a
    # busy proxy spans hundreds of them) divided by the answers wrk counted.
    figures["cpu_us"] = None
    if pid is not None and figures["requests"]:
        figures["cpu_us"] = (cpu_after - cpu_before) * 1e6 / CLOCK_TICKS / figures["requests"]
    return figures


# ------------------------------------------------------ idle clients ---
def hold_idle(port, url, host, count):
    """Opens <count> client connections, sends one keep-alive request on each
    and reads its answer, then leaves them idle. Returns (sockets, answered):
    the caller measures memory and then calls count_open() and closes them."""
    request = (f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n").encode()
    sockets, answered = [], 0
    batch = 200
    for first in range(0, count, batch):
        group = []
        for _ in range(min(batch, count - first)):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(request)
                group.append(sock)
            except OSError:
                break
        for sock in group:
            if read_answer(sock):
                answered += 1
        sockets.extend(group)
        if len(group) < min(batch, count - first):
            break
    return sockets, answered


def read_answer(sock):
    """Reads one answer with a Content-Length from <sock>; True when complete."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0] \
                or not match:
            return False
        want = int(match.group(1))
        while len(body) < want:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            body += chunk
        return len(body) == want
    except OSError:
        return False


def count_open(sockets):
    """Connections the proxy still keeps open (not readable, or readable
    with data rather than end of stream)."""
    still = 0
    for sock in sockets:
        poller = select.poll()          # select() stops at descriptor 1023
        poller.register(sock, select.POLLIN)
        if not poller.poll(0):
            still += 1
            continue
        try:
            if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                still += 1
        except OSError:
            pass
    return still


# ------------------------------------------------------------ report ---
def fmt(value, kind):
    if value is None:
        return "-"
    if kind == "rps":
        return f"{value:,.0f}"
    if kind == "ms":
        return f"{value:.2f}"
    if kind == "cpu":
        return f"{value:.0f}"
    return f"{value:.1f}"


def best_peer(candidates, higher_is_better):
    """(value, name) of the best of <candidates> (name -> value), or Nones."""
    values = [(value, name) for name, value in candidates.items()]
    if not values:
        return None, None
    return max(values) if higher_is_better else min(values)


def build_rows(best, memory, held, idle_count):
    """The table: one row per figure, one column per proxy, the ratios of
    both relaying Pelmora columns to the best relaying peer and of each
    Pelmora column to Traffic Server's (relay and hits) and Squid's hits."""
    rows = []
    for label, file_name, _size in SIZES:
        for mode, _close in MODES:
            key = (file_name, mode)
            for kind, unit, field, higher in (("rps", "req/s", "rps", True),
                                              ("ms", "p50 ms", "p50_us", False),
                                              ("ms", "p99 ms", "p99_us", False),
                                              ("cpu", "CPU us/req", "cpu_us", False)):
                row = {"figure": f"{label} {mode}", "unit": unit, "kind": kind,
                       "higher": higher}
                for name in PROXIES + [DIRECT]:
                    run = best.get((name, key))
                    if run is None:
                        row[name] = None
                    elif kind in ("rps", "cpu"):
                        row[name] = run[field]
                    else:
                        row[name] = run[field] / 1000.0
                rows.append(row)
    for unit, field in (("idle", "idle"), ("under load", "load"),
                        (f"{idle_count:,} idle clients", "held")):
        row = {"figure": "RSS MiB", "unit": unit, "kind": "mib", "higher": False}
        for name in PROXIES:
            value = memory.get((name, field))
            # A proxy that closed some of the idle clients did not hold them:
            # its figure is shown but it cannot be the best peer.
            if field == "held" and held.get(name, 0) < idle_count:
                row[name + "_partial"] = held.get(name, 0)
            row[name] = None if value is None else value / 1024.0
        row[DIRECT] = None
        rows.append(row)
    for row in rows:
        candidates = {name: row[name] for name in RELAYS
                      if row.get(name) is not None and name + "_partial" not in row}
        value, name = best_peer(candidates, row["higher"])
        row["best"] = name
        for column, ratio_key in (("pelmora", "ratio"), ("pelmora-b0", "ratio_b0")):
            own = row.get(column)
            row[ratio_key] = own / value if value and own is not None else None
        for column, peer, ratio_key in (("pelmora", ATS, "ratio_ats"),
                                        ("pelmora-hit", ATS_HIT, "ratio_hit_ats"),
                                        ("pelmora-hit", "squid-hit", "ratio_hit")):
            own, theirs = row.get(column), row.get(peer)
            row[ratio_key] = own / theirs if own is not None and theirs else None
    return rows


def print_table(rows, held, idle_count):
    names = PROXIES + [DIRECT]
    header = f"{'figure':<18}{'':<12}" + "".join(f"{n:>12}" for n in names) \
        + "".join(f"{title:>{width}}" for _key, title, width in RATIOS) + "  best peer"
    print(header)
    print("-" * len(header))
    for row in rows:
        cells = ""
        for name in names:
            text = fmt(row.get(name), row["kind"])
            if name + "_partial" in row:
                text = f"({held.get(name, 0)}){text}"
            cells += f"{text:>12}"
        ratios = "".join(f"{'-' if row[k] is None else format(row[k], '.2f'):>{w}}"
                         for k, _title, w in RATIOS)
        print(f"{row['figure']:<18}{row['unit']:<12}{cells}{ratios}  {row['best'] or '-'}")
    print(f"""
pelmora: cache off, a relay; pelmora-b0: the same with -b 0:0 (kernel-sized
  socket buffers); pelmora-hit: cache on, answering from memory.
ats: Traffic Server, cache off; ats-hit: the same answering from its RAM cache.
pel/best, b0/best: the relaying Pelmora column over the best of ats, squid,
  e2guardian and tinyproxy; pel/ats: pelmora over ats; hit/ats, hit/sq:
  pelmora-hit over ats-hit and squid-hit (all three answer from memory);
  above 1 is better for req/s, below 1 for latency, CPU and memory.
CPU us/req: user and system time of the proxy's processes over the run,
  divided by the answers (10 ms ticks: a rough figure for short runs).
direct (wrk to nginx) is the machine's ceiling, not a peer.
(n): kept only n of the {idle_count:,} idle clients open.""")


def write_tsv(path, rows, meta):
    names = PROXIES + [DIRECT]
    with open(path, "w") as handle:
        for key, value in meta.items():
            handle.write(f"# {key}: {value}\n")
        handle.write("\t".join(["figure", "unit"] + names
                                + [tsv for tsv in RATIO_TSV] + ["best_peer"]) + "\n")
        for row in rows:
            values = ["" if row.get(n) is None else f"{row[n]:.3f}" for n in names]
            ratios = ["" if row[k] is None else f"{row[k]:.3f}" for k, _t, _w in RATIOS]
            handle.write("\t".join([row["figure"], row["unit"]] + values + ratios
                                    + [row["best"] or ""]) + "\n")


def run_scan_rounds(ports, procs, clamd_pid, host, seconds, connections, rounds, runs_log):
    """The plain relay and the scanning Pelmora, keep-alive, for each object
    of SCAN_SIZES, interleaved over <rounds>; the best run of each, the
    scanning one with clamd's CPU per request as "clamd_cpu_us"."""
    best = {}
    for round_no in range(1, rounds + 1):
        for _label, file_name, size in SCAN_SIZES:
            for name in ("pelmora", SCANNED):
                clamd_before = cpu_ticks(clamd_pid)
                figures = run_wrk(ports[name], f"http://{host}/cache/{file_name}", host, False,
                                  seconds, connections, procs[name].pid)
                clamd_ticks = cpu_ticks(clamd_pid) - clamd_before
                figures["clamd_cpu_us"] = (clamd_ticks * 1e6 / CLOCK_TICKS / figures["requests"]
                                           if figures["requests"] else None)
                if figures["requests"] and figures["bytes"] < figures["requests"] * size:
                    raise BenchError(f"{name}: {figures['bytes']} bytes for "
                                     f"{figures['requests']} answers of {size} bytes")
                runs_log.append((round_no, name, file_name, "keep-alive", figures))
                key = (name, file_name)
                if key not in best or figures["rps"] > best[key]["rps"]:
                    best[key] = figures
                print(f"proxybench: scan round {round_no} {name:<15} {file_name:<8} "
                      f"{figures['rps']:>9,.0f} req/s  p50 {figures['p50_us'] / 1000:.2f} ms",
                      flush=True)
    return best


def print_scan_table(best, connections):
    """The scanning cost per response, and the rows of its TSV file. With
    <connections> clients always waiting, a response takes connections /
    req/s on average, so the added time is the difference of those."""
    print(f"Scanning cost with clamd (keep-alive, {connections} connections)")
    header = (f"{'object':<10}{'relay req/s':>13}{'clamd req/s':>13}{'relay p50':>11}"
              f"{'clamd p50':>11}{'added ms/resp':>15}{'relay CPU':>11}{'scan CPU':>10}"
              f"{'clamd CPU':>11}")
    print(header)
    print("-" * len(header))
    rows = []
    for label, file_name, _size in SCAN_SIZES:
        relay, scanned = best.get(("pelmora", file_name)), best.get((SCANNED, file_name))
        if not relay or not scanned or not relay["rps"] or not scanned["rps"]:
            continue
        added = 1000.0 * connections * (1 / scanned["rps"] - 1 / relay["rps"])
        cpu = [None if value is None else round(value, 1)
               for value in (relay["cpu_us"], scanned["cpu_us"], scanned["clamd_cpu_us"])]
        rows.append((label, round(relay["rps"], 1), round(scanned["rps"], 1),
                     relay["p50_us"] / 1000.0, scanned["p50_us"] / 1000.0, round(added, 3))
                    + tuple(cpu))
        print(f"{label:<10}{relay['rps']:>13,.0f}{scanned['rps']:>13,.0f}"
              f"{relay['p50_us'] / 1000:>11.2f}{scanned['p50_us'] / 1000:>11.2f}{added:>15.2f}"
              + "".join(f"{'-' if value is None else format(value, '.0f'):>{width}}"
                        for value, width in zip(cpu, (11, 10, 11))))
    print(f"""
relay: pelmora (cache off); clamd: {SCANNED}, the same with every body sent to
  clamd (INSTREAM over pooled sessions) before it goes out whole. CPU columns:
  microseconds per request of the relay, of the scanning Pelmora and of clamd.""")
    return rows


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as handle:
        for line in handle:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    debian = ""
    try:
        with open("/etc/debian_version") as handle:
            debian = "Debian " + handle.read().strip()
    except OSError:
        pass
    return f"{os.cpu_count()} cores ({model}), {debian}, Linux {platform.release()}, loopback"


def loadavg():
    with open("/proc/loadavg") as handle:
        return " ".join(handle.read().split()[:3])


# -------------------------------------------------------------- main ---
def main():
    opts = bench_options(__doc__, ("nginx", "wrk", "squid", "tinyproxy", "traffic_server",
                                   "e2guardian", "clamd"))
    seconds = env_int("BENCH_SECONDS", 5)
    rounds = env_int("BENCH_ROUNDS", 2)
    connections = env_int("BENCH_CONNECTIONS", 50)
    idle_count = env_int("BENCH_IDLE", 2000)
    binary = opts.pelmora

    raise_nofile()
    started_at = datetime.datetime.now()
    meta = {"date": started_at.strftime("%Y-%m-%d %H:%M"), "machine": machine(),
            "load average at start": loadavg(),
            "runs": f"wrk -t2 -c{connections} -d{seconds}s, best of {rounds} interleaved rounds"}
    print(f"proxybench: {meta['machine']}; load average {meta['load average at start']}")

    runs_log = []
    with bench_workdir("proxybench", "pelmora-bench-") as workdir:
        origin = free_port()
        _nginx, digests = start_origin(workdir, origin)
        ports = {name: free_port() for name in PROXIES}
        procs = {name: start_pelmora(binary, workdir, name, ports[name], args,
                                     cache=name in PELMORA_CACHED)
                 for name, args in PELMORA_ARGS.items()}
        procs.update({"squid": start_squid(workdir, "squid", ports["squid"], cache=False),
                 "squid-hit": start_squid(workdir, "squid-hit", ports["squid-hit"], cache=True),
                 "tinyproxy": start_tinyproxy(workdir, ports["tinyproxy"]),
                 "ats": start_trafficserver(workdir, "ats", ports["ats"], cache=False),
                 "ats-hit": start_trafficserver(workdir, "ats-hit", ports["ats-hit"], cache=True),
                 # e2guardian keeps a thread per client: the idle ones, the
                 # load's and some to spare.
                 "e2guardian": start_e2guardian(workdir, ports["e2guardian"],
                                                idle_count + connections + 100)})
        host = f"127.0.0.1:{origin}"
        keeps_alive = {}
        for name in PROXIES:
            keeps_alive[name] = check_relays(name, ports[name], origin, digests,
                                             want_hit=name in HITS)
        clamd_port = free_port()
        clamd = start_clamd(workdir, clamd_port)
        ports[SCANNED] = free_port()
        procs[SCANNED] = start_pelmora(binary, workdir, SCANNED, ports[SCANNED], [],
                                       cache=False, clamd_port=clamd_port)
        check_relays(SCANNED, ports[SCANNED], origin, digests, want_hit=False)
        check_scans(ports[SCANNED], origin)
        print("proxybench: every proxy relays 1 KiB, 64 KiB and 1 MiB (status 200, "
              "length and bytes checked); " + ", ".join(HITS) + " answer from their caches; "
              f"{SCANNED} refuses the test virus")
        closers = [name for name in PROXIES if not keeps_alive[name]]
        for name in closers:
            print(f"proxybench: {name} closes the client connection after each answer: its "
                  "keep-alive figures are new-connection figures (wrk counts each close)")

        memory, held = {}, {}
        time.sleep(1)
        for name in PROXIES:
            memory[(name, "idle")] = rss_kib(procs[name].pid)

        # Idle clients before the load, so the figure is not the allocator's
        # memory left over from the load.
        url_1k = f"http://{host}/cache/1k.bin"
        for name in PROXIES:
            sockets, answered = hold_idle(ports[name], url_1k, host, idle_count)
            try:
                time.sleep(2)
                memory[(name, "held")] = rss_kib(procs[name].pid)
                held[name] = min(answered, count_open(sockets))
            finally:
                for sock in sockets:
                    sock.close()
            print(f"proxybench: {name}: {answered} of {idle_count} idle clients answered, "
                  f"{held[name]} kept open, {memory[(name, 'held')] / 1024:.1f} MiB")
        time.sleep(2)               # let the proxies notice the closed clients

        best = {}
        plan = [(f, s, m, c) for (_l, f, s) in SIZES for (m, c) in MODES]
        for round_no in range(1, rounds + 1):
            for file_name, size, mode, close in plan:
                targets = PROXIES + ([DIRECT] if round_no == 1 else [])
                for name in targets:
                    url = f"http://{host}/cache/{file_name}"
                    port = origin if name == DIRECT else ports[name]
                    pid = None if name == DIRECT else procs[name].pid
                    if name == DIRECT:
                        url = f"/cache/{file_name}"    # nginx takes the origin form here
                    figures = run_wrk(port, url, host, close,
                                      min(seconds, 3) if name == DIRECT else seconds,
                                      connections, pid)
                    if figures["requests"] and figures["bytes"] < figures["requests"] * size:
                        raise BenchError(f"{name}: {figures['bytes']} bytes for "
                                         f"{figures['requests']} answers of {size} bytes")
                    runs_log.append((round_no, name, file_name, mode, figures))
                    if pid is not None:
                        memory[(name, "load")] = max(memory.get((name, "load"), 0),
                                                     figures["rss_peak_kib"])
                    key = (name, (file_name, mode))
                    if key not in best or figures["rps"] > best[key]["rps"]:
                        best[key] = figures
                    errors = figures["status_errors"] \
                        + (0 if name in closers else figures["io_errors"])
                    print(f"proxybench: round {round_no} {name:<10} {file_name:<8} {mode:<10} "
                          f"{figures['rps']:>9,.0f} req/s  p50 {figures['p50_us'] / 1000:.2f} ms  "
                          f"p99 {figures['p99_us'] / 1000:.2f} ms"
                          + ("" if figures["cpu_us"] is None
                             else f"  CPU {figures['cpu_us']:.0f} us/req")
                          + (f"  ERRORS {errors}" if errors else ""), flush=True)
        scan_best = run_scan_rounds(ports, procs, clamd.pid, host, seconds, connections,
                                    rounds, runs_log)
        for name in PROXIES + [SCANNED]:
            if procs[name].poll() is not None:
                raise BenchError(f"{name} stopped during the run")

        meta["load average at end"] = loadavg()
        meta["duration"] = f"{(datetime.datetime.now() - started_at).seconds} s"
        rows = build_rows(best, memory, held, idle_count)
        print()
        print(f"Pelmora and its peers, {meta['date']}, {meta['machine']}")
        print(f"{meta['runs']}; load average {meta['load average at start']} -> "
              f"{meta['load average at end']}")
        print()
        print_table(rows, held, idle_count)
        print()
        scan_rows = print_scan_table(scan_best, connections)

        os.makedirs(opts.results, exist_ok=True)
        stamp = started_at.strftime("%Y%m%d-%H%M%S")
        table_path = os.path.join(opts.results, f"bench-{stamp}.tsv")
        write_tsv(table_path, rows, meta)
        runs_path = os.path.join(opts.results, f"runs-{stamp}.tsv")
        with open(runs_path, "w") as handle:
            handle.write("round\tproxy\tobject\tmode\treq_per_s\tp50_us\tp99_us\trequests"
                         "\tbytes\tstatus_errors\tio_errors\trss_peak_kib\tcpu_us_per_req\n")
            for round_no, name, file_name, mode, f in runs_log:
                handle.write(f"{round_no}\t{name}\t{file_name}\t{mode}\t{f['rps']:.1f}\t"
                             f"{f['p50_us']}\t{f['p99_us']}\t{f['requests']}\t{f['bytes']}\t"
                             f"{f['status_errors']}\t{f['io_errors']}\t{f['rss_peak_kib']}\t"
                             f"{'' if f['cpu_us'] is None else format(f['cpu_us'], '.1f')}\n")
        shutil.copyfile(table_path, os.path.join(opts.results, "latest.tsv"))
        scan_path = os.path.join(opts.results, f"scan-{stamp}.tsv")
        with open(scan_path, "w") as handle:
            for key, value in meta.items():
                handle.write(f"# {key}: {value}\n")
            handle.write("object\trelay_req_per_s\tclamd_req_per_s\trelay_p50_ms\t"
                         "clamd_p50_ms\tadded_ms_per_response\trelay_cpu_us_per_req\t"
                         "scan_cpu_us_per_req\tclamd_cpu_us_per_req\n")
            for row in scan_rows:
                handle.write("\t".join("" if value is None else str(value) for value in row)
                             + "\n")
        print(f"\nproxybench: wrote {table_path}, {scan_path} and {runs_path}")


def bench_options(doc, tools):
    """The command line every benchmark of the release binary takes (--pelmora,
    made absolute, and --results; <doc>'s first line describes it), checked
    with what the run needs: the programs <tools>, the binary, and root, since
    nginx and squid start as root and drop privileges."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--pelmora", required=True, help="the release binary")
    parser.add_argument("--results", default=os.path.join(SOURCE_DIR, "var", "bench"),
                        help="directory for the TSV files")
    opts = parser.parse_args()
    opts.pelmora = os.path.abspath(opts.pelmora)
    for tool in tools:
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is missing: run scripts/install-deps bench")
    if not os.access(opts.pelmora, os.X_OK):
        raise BenchError(f"no binary at {opts.pelmora}: build the release first")
    if os.geteuid() != 0:
        raise BenchError("run as root: the daemons start as root and drop privileges")
    return opts


@contextlib.contextmanager
def bench_workdir(prog, prefix):
    """A temporary directory for one run's daemons, readable by all (squid runs
    as proxy and must reach its directory). At the end every process started
    is stopped; the directory goes when the run finished, otherwise it stays
    for its logs and <prog> says where."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    os.chmod(workdir, 0o755)
    finished = False
    try:
        yield workdir
        finished = True
    finally:
        stop_all()
        if finished:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"{prog}: the logs of the daemons stay in {workdir}", file=sys.stderr)


def run_main(main_fn, prog):
    """Runs a benchmark's <main_fn>: a signal stops every process it started,
    and a BenchError or an interruption ends it with a line under <prog>."""
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        main_fn()
    except BenchError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt as error:
        print(f"{prog}: interrupted ({error}); every process stopped", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    run_main(main, "proxybench")
