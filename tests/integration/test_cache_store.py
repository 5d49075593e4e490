"""The cache's disk stores with the real binary: the journal read back at
start-up (only complete objects stay, the other files are deleted), objects
that outlive SIGTERM and kill -9 while nothing half-written is ever served,
a small store cleaned as it fills, and a full disk that loses objects, never
the process."""
import contextlib
import errno
import hashlib
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import Proxy, free_port, read_text, sanitizer_report, wait_for
from peers import (AccessLogs, Answer, OriginServer, proxy_config, read_response, SocketReader,
                   sha256)

CACHE_DISK = 0x80
CACHE_WRITING = 0x1
CACHE_INVALID = 0x2
CACHE_MEM = 0x100
SLOW_BODY = bytes(range(256)) * 2048          # 512 KiB
SLOW_PAUSE_SECS = 3.0


def hash_key(n, key):
    """The bucket of <key> among <n>, as the proxy computes it."""
    total = 0
    for byte in key.encode():
        c = byte - 256 if byte > 127 else byte
        total = (total + c * 20 + 8111 + (c >> 2) + (c >> 4)) & 0xFFFFFFFF
    return total % n if n else 0


def object_file(store, key):
    return os.path.join(store, "%.2x" % hash_key(256, key), hashlib.md5(key.encode()).hexdigest())


def journal_records(store, field=0):
    """{key: flags} from the last record of each key in the store's journal
    (<field> 2: {key: size})."""
    records = {}
    for line in read_text(os.path.join(store, "journal")).split("\n"):
        fields = line.split("\t")
        if len(fields) >= 5:
            records[fields[1]] = int(fields[field])
    return records


def body_of(size, seed):
    return (b"%s:" % seed.encode() + bytes(range(256)) * (size // 256 + 1))[:size]


class StoreOrigin(OriginServer):
    """An origin whose answers may be kept: /obj/NAME?size=N answers N bytes
    fresh for an hour, /slow pauses after the first third of its body."""

    def _route(self, request):
        path, _, query = request.target.partition("?")
        fresh = [("Content-Type", "application/octet-stream"),
                 ("Cache-Control", "max-age=3600")]
        if path.startswith("/obj/"):
            size = int(dict(p.split("=") for p in query.split("&") if p).get("size", "1000"))
            return Answer(headers=fresh, body=body_of(size, path))
        if path == "/slow":
            return Answer(headers=fresh, body=SLOW_BODY, pause_after=len(SLOW_BODY) // 3,
                          pause_secs=SLOW_PAUSE_SECS)
        return super()._route(request)


@pytest.fixture(scope="module")
def store_origin():
    server = StoreOrigin()
    yield server
    server.stop()


@pytest.fixture
def origin(store_origin):
    store_origin.reset()
    return store_origin


def cache_config(tmp_path, port, store, size="1G", free="100M", md5=False, clean_interval=30):
    """The repository's configuration with the cache on and one disk store."""
    path = proxy_config(tmp_path, port)
    text = read_text(path)
    values = {"enabled": "true", "directory": store, "size": size, "free": free,
              "md5": "true" if md5 else "false"}
    start = text.index("<store>")
    end = text.index("</store>", start)
    block = text[start:end]
    for name, value in values.items():
        block, count = re.subn(rf"<{name}>[^<]*</{name}>", f"<{name}>{value}</{name}>", block)
        assert count == 1, name
    text = text[:start] + block + text[end:]
    cache_start = text.index("<cache>")
    head = text[cache_start:start]
    head, count = re.subn(r"<enabled>[^<]*</enabled>", "<enabled>true</enabled>", head, count=1)
    assert count == 1
    head, count = re.subn(r"<clean_interval>[^<]*</clean_interval>",
                          f"<clean_interval>{clean_interval}</clean_interval>", head)
    assert count == 1
    text = text[:cache_start] + head + text[start:]
    with open(path, "w") as handle:
        handle.write(text)
    return path


def new_store(tmp_path, **settings):
    """An empty store directory, a free port and a configuration using both:
    (store, port, configuration path)."""
    store = str(tmp_path / "store")
    os.makedirs(store)
    port = free_port()
    return store, port, cache_config(tmp_path, port, store, **settings)


def get(port, url, timeout=20.0):
    """A GET through the proxy on a new connection: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     .encode())
        response = read_response(SocketReader(sock))
        return response.status, response.body


def start(proxies, config, port):
    proxy = proxies(config=config)
    assert wait_for(lambda: port_open(port)), proxy.log_text()
    return proxy


def restart(proxies, proxy, config, port, stop):
    """Stops <proxy> by <stop> ("SIGTERM": orderly, "SIGKILL": at once) and
    starts another on the same configuration."""
    if stop == "SIGTERM":
        proxy.signal(signal.SIGTERM)
        assert proxy.wait() == 0
    else:
        proxy.process.kill()
        proxy.wait()
    proxy.stop()
    return start(proxies, config, port)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def test_journal_read_at_startup_keeps_only_complete_objects(proxies, tmp_path):
    store = str(tmp_path / "store")
    os.makedirs(store)
    files = {"http://h/complete": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
             "http://h/half": b"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nbo",
             "http://h/invalid": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"}
    for key, data in files.items():
        os.makedirs(os.path.dirname(object_file(store, key)), exist_ok=True)
        with open(object_file(store, key), "wb") as handle:
            handle.write(data)
    now = int(time.time())
    lines = [(CACHE_DISK, "http://h/complete", len(files["http://h/complete"])),
             (CACHE_WRITING | CACHE_DISK, "http://h/half", 0),
             (CACHE_INVALID | CACHE_DISK, "http://h/invalid", len(files["http://h/invalid"]))]
    with open(os.path.join(store, "journal"), "w") as handle:
        for flags, key, size in lines:
            handle.write(f"\n{flags}\t{key}\t{size}\t{now}\t{now}\t0\t604800\t3600\t10\t0")
        handle.write("\n384\thttp://h/cut\t12\t17")          # a record a crash cut short

    port = free_port()
    proxy = start(proxies, cache_config(tmp_path, port, store), port)
    assert proxy.wait_log("writing new journal for " + store), proxy.log_text()
    assert set(journal_records(store)) == {"http://h/complete"}
    assert wait_for(lambda: not os.path.exists(object_file(store, "http://h/half"))
                    and not os.path.exists(object_file(store, "http://h/invalid")), 10)
    assert os.path.exists(object_file(store, "http://h/complete"))

    proxy.signal(signal.SIGTERM)
    assert proxy.wait() == 0
    log = proxy.log_text()
    assert log.index("starting graceful exit") < log.index("graceful exit done")
    assert "journal missing" not in log
    assert not sanitizer_report(proxy)


def requests_for(origin, path):
    return [r for r in origin.requests() if r.target.split("?")[0] == path.split("?")[0]]


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGKILL"])
def test_stored_object_is_served_after_a_restart(proxies, tmp_path, origin, stop):
    store, port, config = new_store(tmp_path, md5=True)
    url = origin.url("/obj/kept?size=70000")
    expected = body_of(70000, "/obj/kept")

    proxy = start(proxies, config, port)
    assert get(port, url) == (200, expected)
    assert get(port, url) == (200, expected)
    assert len(requests_for(origin, "/obj/kept")) == 1
    # The journal says the object is complete before the process goes.
    assert wait_for(lambda: journal_records(store).get(url, 0) & (CACHE_WRITING | CACHE_INVALID)
                    == 0 and journal_records(store).get(url, 0) & CACHE_DISK, 10)
    proxy = restart(proxies, proxy, config, port, stop)
    assert get(port, url) == (200, expected)
    assert len(requests_for(origin, "/obj/kept")) == 1, "served from the store"
    assert not sanitizer_report(proxy)



def test_file_changed_on_disk_at_the_same_size_is_fetched_again(proxies, tmp_path, origin):
    # Without digests the store still notices a file written behind its back.
    store, port, config = new_store(tmp_path, md5=False)
    url = origin.url("/obj/tampered?size=5000")
    expected = body_of(5000, "/obj/tampered")

    proxy = start(proxies, config, port)
    assert get(port, url) == (200, expected)
    # The client may have its body before the object is closed as complete.
    assert wait_for(lambda: journal_records(store).get(url, 0) & (CACHE_WRITING | CACHE_INVALID)
                    == 0 and journal_records(store).get(url, 0) & CACHE_DISK, 10)
    proxy.signal(signal.SIGTERM)
    assert proxy.wait() == 0
    proxy.stop()
    path = object_file(store, url)
    with open(path, "rb") as handle:
        data = handle.read()
    assert data.endswith(expected)
    with open(path, "r+b") as handle:     # same size, other body bytes
        handle.seek(len(data) - 100)
        handle.write(b"X" * 100)

    proxy = start(proxies, config, port)
    assert get(port, url) == (200, expected), proxy.log_text()[-3000:]
    assert len(requests_for(origin, "/obj/tampered")) == 2
    assert "file meta information didn't match journaled data" in proxy.log_text()
    assert not sanitizer_report(proxy)

def test_kill_during_a_write_fetches_the_object_again(proxies, tmp_path, origin):
    store = str(tmp_path / "store")
    os.makedirs(store)
    port = free_port()
    config = cache_config(tmp_path, port, store)
    url = origin.url("/slow")

    proxy = start(proxies, config, port)
    result = {}

    def fetch():
        try:
            result["answer"] = get(port, url, timeout=30)
        except (OSError, ValueError) as error:
            result["error"] = error

    client = threading.Thread(target=fetch, daemon=True)
    client.start()
    # Killed while the origin pauses in the middle of the body.
    assert wait_for(lambda: len(requests_for(origin, "/slow")) == 1, 10)
    time.sleep(SLOW_PAUSE_SECS / 3)
    proxy.process.kill()
    proxy.wait()
    client.join(30)
    proxy.stop()
    assert journal_records(store).get(url, CACHE_WRITING) & CACHE_WRITING

    proxy = start(proxies, config, port)
    assert get(port, url, timeout=30) == (200, SLOW_BODY)
    assert len(requests_for(origin, "/slow")) == 2, "a half-written object is never served"
    assert not sanitizer_report(proxy)


def store_bytes(store):
    total = 0
    for directory, _, names in os.walk(store):
        for name in names:
            if name not in ("journal", "journal.new"):
                total += os.path.getsize(os.path.join(directory, name))
    return total


def test_small_store_is_cleaned_as_it_fills(proxies, tmp_path, origin):
    store = str(tmp_path / "store")
    os.makedirs(store)
    port = free_port()
    limit, free = 400000, 150000
    config = cache_config(tmp_path, port, store, size=str(limit), free=str(free),
                          clean_interval=1)
    proxy = start(proxies, config, port)
    size = 50000
    for i in range(24):
        url = origin.url(f"/obj/fill{i}?size={size}")
        assert get(port, url) == (200, body_of(size, f"/obj/fill{i}"))
        if i % 4 == 3:
            time.sleep(1.1)             # cleaning runs at most once a second here
    assert proxy.wait_log("cleaning triggered")
    # The deletion thread catches up: the store ends near its target.
    assert wait_for(lambda: store_bytes(store) <= limit + size, 10), store_bytes(store)
    assert store_bytes(store) > 0, "cleaned to its target, not emptied"
    last = origin.url(f"/obj/fill23?size={size}")
    assert get(port, last) == (200, body_of(size, "/obj/fill23"))
    assert len(requests_for(origin, "/obj/fill23")) == 1, "the newest object stays"
    assert not sanitizer_report(proxy)


@contextlib.contextmanager
def small_disk(path, size):
    """A tmpfs of <size> mounted at <path> (made here) for the block and
    unmounted after it; the test is skipped where it may not mount."""
    os.makedirs(path)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", path], capture_output=True)


def test_full_disk_loses_objects_never_the_process(proxies, tmp_path, origin):
    with small_disk(str(tmp_path / "tiny"), "256k") as store:
        proxy = None
        try:
            port = free_port()
            proxy = start(proxies, cache_config(tmp_path, port, store, size="1G"), port)
            size = 100000
            for i in range(6):
                url = origin.url(f"/obj/full{i}?size={size}")
                assert get(port, url) == (200, body_of(size, f"/obj/full{i}"))
            assert proxy.wait_log("[system: posix_fallocate:28:"), proxy.log_text()
            # Everything answered again is whole, from the store or the origin.
            for i in range(6):
                url = origin.url(f"/obj/full{i}?size={size}")
                assert get(port, url) == (200, body_of(size, f"/obj/full{i}"))
            assert proxy.process.poll() is None
            proxy.stop()
            assert not sanitizer_report(proxy)
        finally:
            if proxy is not None:
                proxy.stop()


# --------------------------------------------------------------------------
# A disk that fills up under the store and the access logs

def fill_up(directory):
    """Writes <directory>/filler until its file system has no room left;
    returns the filler's path."""
    path = os.path.join(directory, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        block = b"f" * 65536
        while True:
            try:
                if os.write(fd, block) <= 0:
                    break
            except OSError as error:
                assert error.errno == errno.ENOSPC, error
                break
    finally:
        os.close(fd)
    return path


def test_full_disk_keeps_serving_and_both_resume_once_there_is_room(proxies, tmp_path, origin):
    with small_disk(str(tmp_path / "disk"), "2m") as disk:
        proxy = None
        try:
            store = os.path.join(disk, "store")
            os.makedirs(store)
            port = free_port()
            logs = AccessLogs(disk)
            # Failed log writes keep the old file under a time-stamped name
            # (-j 2): deleting it (the default) would give the room back.
            proxy = proxies(config=cache_config(tmp_path, port, store, size="1G"),
                            extra=logs.args() + ["-j", "2"])
            assert wait_for(lambda: port_open(port)), proxy.log_text()
            pad = "x" * 300                       # long access-log lines fill pages sooner
            size = 100000

            def url_of(name):
                return origin.url(f"/obj/{name}?size={size}&pad={pad}")

            def fetch_twice(name):
                for _ in range(2):
                    assert get(port, url_of(name)) == (200, body_of(size, f"/obj/{name}"))
                return len(requests_for(origin, f"/obj/{name}"))

            # Logged before; a 404 is never stored, so that cleaning the full
            # store later has no room to give back.
            before = origin.url(f"/nothing?pad={pad}")
            assert get(port, before)[0] == 404
            assert wait_for(lambda: any(r["url"] == before for r in logs.native()), 10)

            filler = fill_up(disk)
            # Full: every answer whole, from the origin or what memory kept.
            asked = [fetch_twice(f"full{i}") for i in range(20)]
            assert set(asked) <= {1, 2}, asked
            assert proxy.process.poll() is None
            log = proxy.log_text()
            assert log.count("the disk is full, no object is kept there") == 1, log[-4000:]
            assert log.count("failed to resize") <= 1, log[-4000:]
            for path in (logs.native_path, logs.extended_path):
                # One report, whether the open or the write of a file failed first.
                said = re.compile(rf"unable to (write to logfile|open logfile|open file) "
                                  rf"{re.escape(path)}\b")
                assert wait_for(lambda: said.search(proxy.log_text()), 10), log[-4000:]
                assert len(said.findall(proxy.log_text())) == 1, proxy.log_text()[-4000:]

            os.unlink(filler)
            # Room again: objects are kept and the access logs written again.
            assert [fetch_twice(f"after{i}") for i in range(3)] == [1, 1, 1]
            assert proxy.wait_log("the disk has room again, objects are kept"), proxy.log_text()
            assert wait_for(lambda: all(any(r["url"] == url_of(f"after{i}") for r in logs.native())
                                        for i in range(3)), 10), read_text(logs.native_path)
            for path in (logs.native_path, logs.extended_path):
                found = re.search(rf"log file {re.escape(path)} is written again; (\d+) lines",
                                  proxy.log_text())
                assert found, proxy.log_text()[-4000:]
                # Most records of the forty answers while full were lost (a few
                # fill the file's last page first).
                assert int(found.group(1)) >= 20, found.group(0)
            proxy.stop()
            assert not sanitizer_report(proxy)
        finally:
            if proxy is not None:
                proxy.stop()


# --------------------------------------------------------------------------
# kill -9 while many clients fill the store

KILL_SIZES = [1, 700, 4096, 65536, 150000, 400000, 1000000]
KILL_OBJECTS = [(f"/obj/kill{i}", KILL_SIZES[i % len(KILL_SIZES)]) for i in range(28)]
KILL_ROUNDS = 3
KILL_CLIENTS = 8


def test_kill_during_heavy_caching_then_restart_serves_nothing_corrupt(proxies, tmp_path,
                                                                       origin):
    store, port, config = new_store(tmp_path, md5=False)
    objects = [(origin.url(f"{path}?size={size}"), body_of(size, path))
               for path, size in KILL_OBJECTS]
    moments = random.Random(17).sample([x / 10 for x in range(5, 40)], KILL_ROUNDS)
    served = []
    for moment in moments:
        proxy = start(proxies, config, port)
        killing = threading.Event()
        corrupt = []

        def client(seed):
            chooser = random.Random(seed)
            while not killing.is_set():
                url, expected = chooser.choice(objects)
                try:
                    status, body = get(port, url, timeout=30)
                except (OSError, ValueError, AttributeError):
                    continue            # cut by the kill
                if killing.is_set():
                    return              # may have been framed by the close alone
                served.append(url)
                if (status, body) != (200, expected):
                    corrupt.append((url, status, len(body)))

        clients = [threading.Thread(target=client, args=(seed,), daemon=True)
                   for seed in range(KILL_CLIENTS)]
        for thread in clients:
            thread.start()
        time.sleep(moment)
        killing.set()
        proxy.process.kill()
        proxy.wait()
        for thread in clients:
            thread.join(40)
        proxy.stop()
        assert not corrupt, corrupt
        assert not sanitizer_report(proxy)
    assert served, "no client was answered before the kill"

    # What the journal did not record as complete must come from the origin.
    records = journal_records(store)
    unfinished = [url for url, _ in objects
                  if records.get(url, CACHE_WRITING) & (CACHE_WRITING | CACHE_INVALID)
                  or not records.get(url, 0) & CACHE_DISK]
    asked_before = {url: len(requests_for(origin, url.split(str(origin.port), 1)[1]))
                    for url, _ in objects}
    proxy = start(proxies, config, port)
    for url, expected in objects:
        assert get(port, url, timeout=60) == (200, expected), url
    for url in unfinished:
        path = url.split(str(origin.port), 1)[1]
        assert len(requests_for(origin, path)) > asked_before[url], f"{url} not fetched again"
    assert not sanitizer_report(proxy)
