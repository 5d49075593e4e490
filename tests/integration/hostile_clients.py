"""Hostile clients, all in this one process and one selectors loop, for
test_slow_clients.py; run as

    python3 hostile_clients.py PORT N_TRICKLE N_READERS TRICKLE_URL BIG_URL HOST

- trickling clients send a proxy request header for TRICKLE_URL a byte every
  TRICKLE_SECS and never its end;
- slow readers ask for BIG_URL with a tiny receive buffer and take READ_BYTES
  every READ_SECS.

The trickling clients connect at once, the readers when told to; both to the
proxy on 127.0.0.1:PORT, in batches so that the listen queue never
overflows. Commands come on standard input, one a line; every answer is one
JSON object on a line of standard output:

    status        counts of both kinds (see Attack.status())
    start-readers the slow readers connect, then the status
    drop-readers  closes every slow reader, then the status
    quit          closes everything and exits (also at the end of the input)

Once every trickling client is connected (or CONNECT_SECS have passed) the
first line {"event": "connected", ...status} comes by itself. The loop never waits
longer than TICK_SECS, and the whole process ends after LIFE_SECS at most."""
import errno
import heapq
import json
import os
import resource
import selectors
import socket
import sys
import time

TRICKLE_SECS = 1.0              # between two bytes of one trickling client
READ_SECS = 0.5                 # between two reads of one slow reader
READ_BYTES = 64                 # taken by each read: about a hundred bytes a second
READER_RCVBUF = 2048            # bytes; the kernel makes it a little larger
BATCH = 100                     # connections started at once
BATCH_SECS = 0.05               # between two batches
CONNECT_SECS = 60.0             # for all of them
TICK_SECS = 0.05
LIFE_SECS = 240.0               # a runaway attacker ends by itself


class Client:
    def __init__(self, kind, number, sock, request):
        self.kind = kind                # "trickle" or "reader"
        self.number = number
        self.sock = sock
        self.request = request
        self.sent = 0                   # bytes of <request> sent
        self.connected = False
        self.connect_failed = False
        self.first_byte_at = None       # monotonic time of the first byte sent
        self.received = bytearray()     # a reader's first bytes (up to the status line)
        self.n_received = 0
        self.closed_at = None           # when the proxy closed it
        self.closed_by_us = False


class Attack:
    def __init__(self, port, n_trickle, n_readers, trickle_url, big_url, host):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.clients = []
        self.pending = []               # (kind, request) not yet connected
        trickle_request = (f"GET {trickle_url} HTTP/1.1\r\nHost: {host}\r\n"
                           "User-Agent: trickle\r\nX-Trickle: ").encode() + b"t" * 100000
        big_request = (f"GET {big_url} HTTP/1.1\r\nHost: {host}\r\n"
                       "User-Agent: slow-reader\r\n\r\n").encode()
        self.pending += [("trickle", trickle_request)] * n_trickle
        self.readers = [("reader", big_request)] * n_readers
        self.due = []                   # heap of (time, client number): bytes and reads
        self.started = time.monotonic()
        self.connected_reported = False

    # -- connections ------------------------------------------------------

    def start_batch(self):
        batch, self.pending = self.pending[:BATCH], self.pending[BATCH:]
        for kind, request in batch:
            sock = socket.socket()
            if kind == "reader":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READER_RCVBUF)
            sock.setblocking(False)
            client = Client(kind, len(self.clients), sock, request)
            self.clients.append(client)
            code = sock.connect_ex(("127.0.0.1", self.port))
            if code not in (0, errno.EINPROGRESS):
                client.connect_failed = True
                sock.close()
                continue
            self.selector.register(sock, selectors.EVENT_WRITE, client)

    def on_writable(self, client):
        if not client.connected:
            code = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code != 0:
                client.connect_failed = True
                self.forget(client)
                return
            client.connected = True
        now = time.monotonic()
        if client.kind == "trickle":
            # Only the proxy closing it makes it readable.
            self.send(client, 1, now)
            if client.closed_at is not None:
                return
            self.selector.modify(client.sock, selectors.EVENT_READ, client)
            self.schedule(client, now + TRICKLE_SECS)
        else:
            self.send(client, len(client.request) - client.sent, now)
            if client.closed_at is None and client.sent == len(client.request):
                # Read on its own schedule only, so the kernel buffer stays
                # full between two reads.
                self.selector.unregister(client.sock)
                self.schedule(client, now)

    def schedule(self, client, at):
        heapq.heappush(self.due, (at, client.number))

    def send(self, client, size, now):
        try:
            n = client.sock.send(client.request[client.sent:client.sent + size])
        except BlockingIOError:
            return
        except OSError:
            self.peer_closed(client, now)
            return
        if n > 0 and client.first_byte_at is None:
            client.first_byte_at = now
        client.sent += n

    def receive(self, client, now):
        """Reads what a client was sent: a reader READ_BYTES at most, a
        trickling client anything (it should hear nothing but the close).
        The end of the stream or a reset is the proxy closing it."""
        try:
            data = client.sock.recv(READ_BYTES if client.kind == "reader" else 65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.peer_closed(client, now)
            return
        client.n_received += len(data)
        if len(client.received) < 64:
            client.received += data[:64 - len(client.received)]

    def peer_closed(self, client, now):
        if client.closed_at is None and not client.closed_by_us:
            client.closed_at = now
        self.forget(client)

    def forget(self, client):
        try:
            self.selector.unregister(client.sock)
        except (KeyError, ValueError):
            pass
        client.sock.close()

    def drop(self, kind):
        for client in self.clients:
            if client.kind == kind and client.closed_at is None and not client.closed_by_us:
                client.closed_by_us = True
                self.forget(client)

    # -- the loop ---------------------------------------------------------

    def tick(self, now):
        """The trickled bytes and the reads that are due."""
        while self.due and self.due[0][0] <= now:
            _, number = heapq.heappop(self.due)
            client = self.clients[number]
            if client.closed_at is not None or client.closed_by_us:
                continue
            if client.kind == "trickle":
                self.send(client, 1, now)
                self.schedule(client, now + TRICKLE_SECS)
            else:
                self.receive(client, now)
                self.schedule(client, now + READ_SECS)

    def all_connected(self):
        return not self.pending and all(
            c.connected or c.connect_failed for c in self.clients)

    def status(self):
        def of(kind):
            return [c for c in self.clients if c.kind == kind]
        now = time.monotonic()
        trickle, readers = of("trickle"), of("reader")
        lived = [c.closed_at - c.first_byte_at for c in trickle
                 if c.closed_at is not None and c.first_byte_at is not None]
        return {
            "trickle_connected": sum(c.connected for c in trickle),
            "trickle_open": sum(c.connected and c.closed_at is None for c in trickle),
            "trickle_closed": len(lived),
            "trickle_lived_min": min(lived) if lived else None,
            "trickle_lived_max": max(lived) if lived else None,
            "trickle_answered": sum(c.n_received > 0 for c in trickle),
            "trickle_oldest": max((now - c.first_byte_at for c in trickle
                                   if c.first_byte_at is not None and c.closed_at is None),
                                  default=0.0),
            "readers_connected": sum(c.connected for c in readers),
            "readers_answered": sum(c.received.startswith(b"HTTP/1.1 200 ") for c in readers),
            "readers_closed_by_proxy": sum(c.closed_at is not None for c in readers),
            "readers_bytes": sum(c.n_received for c in readers),
            "connect_failed": sum(c.connect_failed for c in self.clients),
        }

    def answer(self, line):
        print(json.dumps(line), flush=True)

    def run(self):
        stdin = sys.stdin.fileno()
        os.set_blocking(stdin, False)
        self.selector.register(stdin, selectors.EVENT_READ, None)
        commands = b""
        next_batch = 0.0
        while time.monotonic() - self.started < LIFE_SECS:
            now = time.monotonic()
            if self.pending and now >= next_batch:
                self.start_batch()
                next_batch = now + BATCH_SECS
            for key, events in self.selector.select(timeout=TICK_SECS):
                now = time.monotonic()
                if key.data is None:
                    try:
                        data = os.read(stdin, 4096)
                    except BlockingIOError:
                        continue
                    if not data:
                        return
                    commands += data
                    continue
                if events & selectors.EVENT_WRITE:
                    self.on_writable(key.data)
                elif events & selectors.EVENT_READ:
                    self.receive(key.data, now)
            self.tick(time.monotonic())
            if not self.connected_reported and (
                    self.all_connected() or time.monotonic() - self.started > CONNECT_SECS):
                self.connected_reported = True
                self.answer(dict(event="connected", **self.status()))
            while b"\n" in commands:
                line, commands = commands.split(b"\n", 1)
                command = line.decode().strip()
                if command == "quit":
                    return
                if command == "start-readers":
                    self.pending += self.readers
                if command == "drop-readers":
                    self.drop("reader")
                self.answer(dict(event=command, **self.status()))

    def close(self):
        for client in self.clients:
            client.closed_by_us = True
            self.forget(client)
        self.selector.close()


def main():
    port, n_trickle, n_readers = (int(arg) for arg in sys.argv[1:4])
    trickle_url, big_url, host = sys.argv[4:7]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n_trickle + n_readers + 64
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    attack = Attack(port, n_trickle, n_readers, trickle_url, big_url, host)
    try:
        attack.run()
    finally:
        attack.close()


if __name__ == "__main__":
    main()
