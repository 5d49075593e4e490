"""Virus scanner daemons for the scanning tests, all on loopback:

- Clamd: the real clamd from Debian with a private database of two tiny
  signatures of our own (no download): the EICAR test file, upper case as
  it is and lower case as clamd sees it inside HTML. It listens on a free
  TCP port and on a Unix socket in its own directory.
- ScriptedDaemon: a small TCP or Unix-socket server of our own that runs a
  script for each connection in a thread and records what the script read.
  The tests use it for the daemons Debian does not package and for the
  faults no real daemon shows on demand (silence, an early close, an
  error reply). It is a scripted_server.ScriptedServer.

Every daemon waits until it answers when started and is stopped by its own
handle; every socket read has a time-out."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile

from conftest import free_port, wait_for
from peers import stop_process
from scripted_server import ScriptedServer

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SIGNATURE = "Pelmora.Test.EICAR"
DAEMON_TIMEOUT_SECS = 30        # any silent socket of a daemon gives up after this


def _hex(text):
    return text.encode().hex()


class Clamd:
    """clamd with the two test signatures, on 127.0.0.1:<port> and the Unix
    socket <socket_path>, its files in <directory> (None: a temporary one,
    removed when it stops), taking streams of at most <max_size>."""

    def __init__(self, directory=None, max_size="20M"):
        self.owns_directory = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="pelmora-clamd-")
        db = os.path.join(self.directory, "db")
        os.mkdir(db)
        with open(os.path.join(db, "test.ndb"), "w") as handle:
            handle.write(f"{SIGNATURE}:0:*:{_hex('EICAR-STANDARD-ANTIVIRUS-TEST-FILE')}\n")
            handle.write(f"{SIGNATURE}.lc:0:*:{_hex('eicar-standard-antivirus-test-file')}\n")
        self.port = free_port()
        self.socket_path = os.path.join(self.directory, "clamd.sock")
        self.log_path = os.path.join(self.directory, "clamd.log")
        config = os.path.join(self.directory, "clamd.conf")
        lines = ["Foreground yes", f"DatabaseDirectory {db}", f"TCPSocket {self.port}",
                 "TCPAddr 127.0.0.1", f"LocalSocket {self.socket_path}",
                 f"PidFile {self.directory}/clamd.pid", f"LogFile {self.log_path}",
                 f"StreamMaxLength {max_size}"]
        if max_size != "20M":
            # Streams and files that large are scanned whole, not skipped.
            lines += [f"MaxFileSize {max_size}", f"MaxScanSize {max_size}"]
        with open(config, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        self.output = open(os.path.join(self.directory, "output.txt"), "w")
        self.process = subprocess.Popen(["clamd", f"--config-file={config}"],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_for(self.answers, timeout=60, interval=0.2):
            details = self.details()
            self.stop()
            raise RuntimeError("clamd did not start:\n" + details)

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as sock:
                sock.sendall(b"zPING\0")
                return sock.recv(16).rstrip(b"\0") == b"PONG"
        except OSError:
            return False

    def instream(self, data):
        """clamd's own verdict on <data>, asked directly."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=DAEMON_TIMEOUT_SECS) as sock:
            sock.sendall(b"zINSTREAM\0" + struct.pack(">I", len(data)) + data
                         + struct.pack(">I", 0))
            return sock.recv(4096).rstrip(b"\0").decode()

    def details(self):
        parts = []
        for name in ("output.txt", "clamd.log"):
            try:
                with open(os.path.join(self.directory, name), errors="replace") as handle:
                    parts.append(handle.read()[-3000:])
            except OSError:
                pass
        return "\n".join(parts)

    def stop(self):
        stop_process(self.process)
        self.output.close()
        if self.owns_directory:
            shutil.rmtree(self.directory, ignore_errors=True)


class Conversation:
    """One connection of a ScriptedDaemon, as its script sees it."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(DAEMON_TIMEOUT_SECS)
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the client closed")
        self.buffer += data

    def read_line(self):
        while b"\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def read_exactly(self, size):
        while len(self.buffer) < size:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_until_close(self):
        try:
            while True:
                self._fill()
        except (EOFError, OSError):
            pass
        data, self.buffer = self.buffer, b""
        return data

    def send(self, data):
        self.sock.sendall(data)


class ScriptedDaemon(ScriptedServer):
    """Accepts on a Unix socket path (<unix_path>) or on 127.0.0.1 (<port>,
    0: a free one) and runs script(conversation, record) for each connection
    in a thread; <record> is a dict the script fills and that lands in
    <records> as soon as the connection is accepted. stop() closes
    everything and joins the threads."""

    def __init__(self, script, unix_path=None, port=0):
        self.script = script
        self.records = []
        super().__init__(port=port, unix_path=unix_path, backlog=64)

    def connections(self):
        with self.lock:
            return list(self.records)

    def accepted(self, sock, number):
        # In accept order: connection <number> has records[number - 1].
        with self.lock:
            self.records.append({})

    def handle(self, sock, number):
        with self.lock:
            record = self.records[number - 1]
        try:
            self.script(Conversation(sock), record)
        except (EOFError, OSError) as error:
            record.setdefault("error", repr(error))
