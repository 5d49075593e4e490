"""Real peers for the forward-proxy tests, all on 127.0.0.1 and on free ports:

- OriginServer: a scripted HTTP origin in threads (plain, or TLS with a
  certificate signed by a CA made at test time with the openssl command). It
  answers with a declared length, chunked coding (with extensions and
  trailers), an open-ended body that ends at close (also with a pause longer
  than a second in the middle), an HTTP/0.9 answer, 204, a gzip-able text, an
  echo of the request body, a 50 MB body and a 302 to a given target, and
  records every request it got.
- Squid: squid from Debian as an upstream HTTP proxy, one port open and one
  demanding Basic authentication (basic_ncsa_auth with a password file made
  here), with its own access log.
- Microsocks: microsocks from Debian as a SOCKS5 server, with or without a
  user name and password.
- Socks4Server: a small SOCKS4/4a server of our own, which records what it
  was asked and can be told to refuse.
- Slapd: slapd from Debian as a directory of users and groups.

Every peer waits until it answers when started and is stopped by its own
handle; threads and processes are bounded by time-outs. The two of our own
stand on scripted_server.ScriptedServer, which accepts, runs a thread per
connection and ends them all at a stop. Also here: the
configuration generator for a proxy that routes through these peers, and the
readers of HTTP responses and of both access-log formats."""
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import urllib.parse
from dataclasses import dataclass, field
from xml.sax.saxutils import escape as xml_escape

from conftest import free_port, make_config, read_text, wait_for
from scripted_server import ScriptedServer

PEER_TIMEOUT_SECS = 60          # any silent socket of a peer gives up after this
HEAD_MAX_BYTES = 65536
BODY_MAX_BYTES = 64 * 1024 * 1024


def wait_port(port, timeout=30.0):
    """True once something accepts connections on 127.0.0.1:<port>."""
    def accepts():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    return wait_for(accepts, timeout, interval=0.1)


def stop_process(process, timeout=30):
    """SIGTERM, then SIGKILL when it does not end in time; always reaped."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=timeout)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# --------------------------------------------------------------------------
# Origin server

# Bodies the origin answers with; tests compare what reached the client.
HELLO_BODY = b"hello from origin\n"
CHUNKS = [b"first chunk\n", b"x" * 5000 + b"\n", b"y" * 70000 + b"\n", b"last chunk\n"]
CHUNKED_BODY = b"".join(CHUNKS)
OPEN_ENDED_BODY = bytes(range(256)) * 1200                # 300 kB, every byte value
HTTP09_BODY = b"<html><body>an answer without a status line\n</body></html>\n"
TEXT_BODY = b"".join(b"line %05d of a text that compresses well\n" % i for i in range(1000))
BIG_SIZE = 50 * 1024 * 1024
SLOW_PAUSE_SECS = 2.5         # longer than one second, well below the time-out
STALL_SECS = 8                # longer than the time-out of the failed-transfer tests


@dataclass
class Received:
    """One request as the origin read it."""
    connection: int             # the origin's number for the TCP connection
    method: str
    target: str
    version: str
    headers: list               # [(name, value)] in arrival order
    body: bytes

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class Answer:
    """What a route sends: status, headers, body and how the body is framed:
    "length" (Content-Length), "chunked", "close" (no length, ends at
    close) or "http09" (no status line at all)."""
    status: int = 200
    reason: str = "OK"
    headers: list = field(default_factory=list)
    body: bytes = b""
    framing: str = "length"
    chunks: list = None         # for "chunked": [(data, extension)]
    trailers: list = None       # for "chunked": [(name, value)]
    pause_after: int = -1       # "close": pause <pause_secs> after this many bytes
    pause_secs: float = SLOW_PAUSE_SECS
    interim: list = None        # interim answers sent first: [(status, reason, [(name, value)])]


class OriginServer(ScriptedServer):
    """A scripted HTTP/1.1 origin: one thread per connection, keep-alive as
    the request asks, Expect: 100-continue honoured, request bodies by length
    or chunked. <tls_context> makes it an HTTPS server; <host> is the address
    it listens on (an IPv6 one, "::1", makes an IPv6 listener)."""

    def __init__(self, tls_context=None, big_body=None, host="127.0.0.1"):
        self.tls_context = tls_context
        self.big_body = big_body
        self.received = []
        self.handshake_errors = []
        super().__init__(host=host, backlog=512)

    def url(self, path):
        scheme = "https" if self.tls_context else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}{path}"

    def reset(self):
        with self.lock:
            self.received = []
            self.n_connections = 0

    def requests(self):
        with self.lock:
            return list(self.received)

    def connections(self):
        with self.lock:
            return self.n_connections

    def handle(self, sock, number):
        conn = sock
        try:
            sock.settimeout(PEER_TIMEOUT_SECS)
            if self.tls_context is not None:
                try:
                    conn = self.tls_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    with self.lock:
                        self.handshake_errors.append(str(error))
                    return
            reader = SocketReader(conn)
            while not self.stopping.is_set():
                request = read_request(reader, conn, number)
                if request is None:
                    return
                with self.lock:
                    self.received.append(request)
                if not self._answer(conn, request):
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        text = [("Content-Type", "text/plain")]
        octets = [("Content-Type", "application/octet-stream")]
        if path == "/hello":
            return Answer(headers=text, body=HELLO_BODY)
        if path == "/echo":
            body = ("method=%s target=%s length=%d sha256=%s\n" % (
                request.method, request.target, len(request.body),
                sha256(request.body))).encode()
            return Answer(headers=text, body=body)
        if path in ("/chunked", "/chunked-trailer"):
            chunks = [(CHUNKS[0], ""), (CHUNKS[1], ";name=value"), (CHUNKS[2], ""),
                      (CHUNKS[3], ";last")]
            trailers = [("X-Checksum", sha256(CHUNKED_BODY)[:16])] \
                if path == "/chunked-trailer" else []
            return Answer(headers=text, body=CHUNKED_BODY, framing="chunked",
                          chunks=chunks, trailers=trailers)
        if path == "/close":
            return Answer(headers=octets, body=OPEN_ENDED_BODY, framing="close")
        if path == "/close-slow":
            return Answer(headers=octets, body=OPEN_ENDED_BODY, framing="close",
                          pause_after=len(OPEN_ENDED_BODY) // 3)
        if path == "/close-stall":
            return Answer(headers=octets, body=OPEN_ENDED_BODY, framing="close",
                          pause_after=len(OPEN_ENDED_BODY) // 3, pause_secs=STALL_SECS)
        if path == "/chunked-bad":          # the second size line is not hexadecimal
            return Answer(headers=text, body=CHUNKED_BODY, framing="chunked",
                          chunks=[(CHUNKS[0], ""), (CHUNKS[1], "zz")], trailers=[])
        if path == "/http09":
            return Answer(body=HTTP09_BODY, framing="http09")
        if path == "/nocontent":
            return Answer(status=204, reason="No Content", headers=[])
        if path == "/text":
            return Answer(headers=text, body=TEXT_BODY)
        if path.endswith("/redirect"):      # "?to=<target>", percent-encoded
            query = request.target.split("?", 1)[1] if "?" in request.target else ""
            target = urllib.parse.unquote(query[3:]) if query.startswith("to=") else "/"
            return Answer(status=302, reason="Found", headers=text + [("Location", target)],
                          body=b"moved\n")
        if path == "/big" and self.big_body is not None:
            return Answer(headers=octets, body=self.big_body)
        return Answer(status=404, reason="Not Found", headers=text, body=b"no such page\n")

    def _answer(self, conn, request):
        """Sends the answer for <request>; True when the connection stays open."""
        answer = self._route(request)
        if answer.framing == "http09":
            conn.sendall(answer.body)
            return False
        connection = (request.header("Connection") or "").lower()
        keep = (answer.framing != "close"
                and "close" not in connection
                and (request.version == "HTTP/1.1" or "keep-alive" in connection))
        is_head = request.method == "HEAD"
        bodiless = is_head or answer.status in (204, 304) or 100 <= answer.status < 200
        for status, reason, headers in answer.interim or ():
            block = [f"HTTP/1.1 {status} {reason}"] + [f"{n}: {v}" for n, v in headers]
            conn.sendall(("\r\n".join(block) + "\r\n\r\n").encode())
        lines = [f"HTTP/1.1 {answer.status} {answer.reason}"]
        lines += [f"{name}: {value}" for name, value in answer.headers]
        if answer.framing == "length" and answer.status not in (204, 304):
            lines.append(f"Content-Length: {len(answer.body)}")
        elif answer.framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        lines.append("Connection: " + ("keep-alive" if keep else "close"))
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        if bodiless:
            return keep and answer.framing != "close"
        if answer.framing == "chunked":
            for data, extension in answer.chunks:
                if extension == "zz":
                    conn.sendall(b"zz\r\n" + data + b"\r\n")
                    return False
                conn.sendall(b"%x%s\r\n" % (len(data), extension.encode()) + data + b"\r\n")
            trailer = "".join(f"{name}: {value}\r\n" for name, value in answer.trailers)
            conn.sendall(b"0\r\n" + trailer.encode() + b"\r\n")
        elif answer.pause_after >= 0:
            conn.sendall(answer.body[:answer.pause_after])
            self.stopping.wait(answer.pause_secs)
            conn.sendall(answer.body[answer.pause_after:])
        else:
            view = memoryview(answer.body)
            for offset in range(0, len(view), 256 * 1024):
                conn.sendall(view[offset:offset + 256 * 1024])
        return keep


class SocketReader:
    """Buffered reads from one socket (plain or TLS)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()         # grows in place: large bodies stay linear

    def fill(self):
        chunk = self.sock.recv(262144)
        self.data += chunk
        return chunk != b""

    def read_until(self, marker, limit):
        """Bytes up to and including <marker>; None at end of stream."""
        while marker not in self.data:
            if len(self.data) > limit:
                raise ValueError("line or header too long")
            if not self.fill():
                return None
        end = self.data.index(marker) + len(marker)
        out = bytes(self.data[:end])
        del self.data[:end]
        return out

    def read_exactly(self, size):
        while len(self.data) < size:
            if not self.fill():
                raise ValueError("stream ended %d bytes early" % (size - len(self.data)))
        out = bytes(self.data[:size])
        del self.data[:size]
        return out

    def read_to_end(self, limit=BODY_MAX_BYTES):
        while len(self.data) <= limit and self.fill():
            pass
        out = bytes(self.data)
        self.data = bytearray()
        return out


def parse_head(head):
    """(first line, [(name, value)]) of a header block."""
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    return lines[0], headers


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def read_chunked(reader):
    """A chunked body, strictly framed; the trailer lines are returned too."""
    body = bytearray()                  # grows in place: large bodies stay linear
    while True:
        line = reader.read_until(b"\r\n", 1024)
        if line is None:
            raise ValueError("stream ended inside chunked body")
        size_text = line[:-2].split(b";", 1)[0].strip()
        if not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
            raise ValueError("bad chunk size line %r" % line)
        size = int(size_text, 16)
        if size == 0:
            break
        body += reader.read_exactly(size)
        if reader.read_exactly(2) != b"\r\n":
            raise ValueError("chunk not followed by CRLF")
        if len(body) > BODY_MAX_BYTES:
            raise ValueError("chunked body too large")
    trailers = []
    while True:
        line = reader.read_until(b"\r\n", 8192)
        if line is None:
            raise ValueError("stream ended inside trailers")
        if line == b"\r\n":
            return bytes(body), trailers
        name, _, value = line[:-2].decode("latin-1").partition(":")
        trailers.append((name.strip(), value.strip()))


def read_request(reader, conn, number):
    """The next request from a client connection, its body read; None when
    the client closed between requests."""
    head = reader.read_until(b"\r\n\r\n", HEAD_MAX_BYTES)
    if head is None:
        return None
    first, headers = parse_head(head)
    method, target, version = first.split(" ", 2)
    if (header_value(headers, "Expect") or "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = b""
    if "chunked" in (header_value(headers, "Transfer-Encoding") or "").lower():
        body, _ = read_chunked(reader)
    elif header_value(headers, "Content-Length") is not None:
        body = reader.read_exactly(int(header_value(headers, "Content-Length")))
    return Received(number, method, target, version, headers, body)


@dataclass
class Response:
    status: int
    headers: list
    body: bytes
    trailers: list
    raw_head: bytes
    interim: list = field(default_factory=list)  # [(status, headers)] of the 1xx before it

    def header(self, name):
        return header_value(self.headers, name)


def read_response(reader, head_request=False):
    """The next response on a client connection, body unframed; interim 1xx
    answers are kept aside in its <interim>; None when the peer closed before
    a status line."""
    interim = []
    while True:
        head = reader.read_until(b"\r\n\r\n", HEAD_MAX_BYTES)
        if head is None:
            return None
        first, headers = parse_head(head)
        status = int(first.split(" ")[1])
        if not 100 <= status < 200:
            break
        interim.append((status, headers))
    trailers = []
    if head_request or status in (204, 304):
        body = b""
    elif "chunked" in (header_value(headers, "Transfer-Encoding") or "").lower():
        body, trailers = read_chunked(reader)
    elif header_value(headers, "Content-Length") is not None:
        body = reader.read_exactly(int(header_value(headers, "Content-Length")))
    else:
        body = reader.read_to_end()
    return Response(status, headers, body, trailers, head, interim)


def make_certificates(directory):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it,
    made with the openssl command in <directory>. Returns the paths (ca, cert,
    key)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(ext, "w") as handle:
        handle.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    commands = [
        ["openssl", "req", "-x509"] + curve + ["-days", "2", "-subj", "/CN=Pelmora Test CA",
                                             "-addext", "basicConstraints=critical,CA:TRUE",
                                             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                             "-keyout", ca_key, "-out", ca],
        ["openssl", "req", "-new"] + curve + ["-subj", "/CN=localhost", "-keyout", key,
                                             "-out", csr],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert],
    ]
    for command in commands:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, (command, result.stderr)
    return ca, cert, key


def tls_origin(directory):
    """An OriginServer speaking TLS with a fresh certificate; returns
    (server, path of the CA certificate)."""
    ca, cert, key = make_certificates(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return OriginServer(tls_context=context), ca


# --------------------------------------------------------------------------
# squid

SQUID_USERS = {"alice": "alice-pw", "bob": "bob-pw"}


class Squid:
    """squid in the foreground with a private directory: <open_port> admits
    local clients, <auth_port> demands Basic credentials from SQUID_USERS.
    Nothing is cached, so every request reaches the origin."""

    def __init__(self):
        if shutil.which("squid") is None:
            raise RuntimeError("squid is not installed: run scripts/install-deps")
        # squid started as root works as user proxy, which cannot enter a
        # private 0700 directory of root's: this one is its own.
        self.dir = tempfile.mkdtemp(prefix="pelmora-squid-")
        os.chmod(self.dir, 0o755)
        self.open_port, self.auth_port = free_port(), free_port()
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as handle:
            for user, password in SQUID_USERS.items():
                hashed = subprocess.run(["openssl", "passwd", "-apr1", password],
                                        capture_output=True, text=True, check=True,
                                        timeout=30).stdout.strip()
                handle.write(f"{user}:{hashed}\n")
        self.access_log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "squid.conf")
        lines = [
            f"http_port 127.0.0.1:{self.open_port}",
            f"http_port 127.0.0.1:{self.auth_port}",
            "visible_hostname upstream-test",
            f"pid_filename {self.dir}/squid.pid",
            f"cache_log {self.dir}/cache.log",
            f"access_log stdio:{self.access_log}",
            f"coredump_dir {self.dir}",
            "netdb_filename none", "pinger_enable off", "dns_nameservers 127.0.0.1",
            "shutdown_lifetime 1 seconds", "cache_mem 8 MB", "cache deny all",
            "strip_query_terms off",
            "logfile_rotate 0", "buffered_logs off",
            f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwd}",
            "auth_param basic children 2 startup=1",
            "auth_param basic realm upstream-test",
            f"acl authport localport {self.auth_port}",
            "acl authed proxy_auth REQUIRED",
            "http_access deny authport !authed",
            "http_access allow localhost",
            "http_access deny all",
        ]
        with open(conf, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "proxy:proxy", self.dir], check=True, timeout=30)
        self.output = open(os.path.join(self.dir, "squid.out"), "w")
        self.process = subprocess.Popen(["squid", "-N", "-f", conf], stdout=self.output,
                                        stderr=subprocess.STDOUT, cwd=self.dir)
        if not (wait_port(self.open_port) and wait_port(self.auth_port)):
            details = self.details()
            self.stop()
            raise RuntimeError("squid did not start: " + details)

    def details(self):
        return read_text(os.path.join(self.dir, "squid.out")) + read_text(
            os.path.join(self.dir, "cache.log"))[-3000:]

    def log_lines(self):
        return [line for line in read_text(self.access_log).splitlines() if line]

    def wait_log(self, pattern, since=0, timeout=15.0):
        """squid's access-log lines after the first <since> in which the
        regular expression <pattern> is found, once there is one. squid writes
        a line when a transaction ends: for a CONNECT tunnel, when the tunnel
        closes."""
        def found():
            return [line for line in self.log_lines()[since:] if re.search(pattern, line)]
        wait_for(found, timeout)
        return found()

    def stop(self):
        stop_process(self.process)
        self.output.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------------
# SOCKS servers

class Microsocks:
    """microsocks on a free port; with <user> and <password> it demands them
    (SOCKS5 user/password authentication) and offers nothing else."""

    def __init__(self, directory, user=None, password=None):
        if shutil.which("microsocks") is None:
            raise RuntimeError("microsocks is not installed: run scripts/install-deps")
        self.port = free_port()
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if user is not None:
            args += ["-u", user, "-P", password]
        self.output_path = os.path.join(directory, f"microsocks-{self.port}.log")
        self.output = open(self.output_path, "w")
        self.process = subprocess.Popen(args, stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("microsocks did not start: " + read_text(self.output_path))

    def stop(self):
        stop_process(self.process)
        self.output.close()


def relay(first, second, idle_secs=PEER_TIMEOUT_SECS):
    """Copies bytes both ways until either side closes or nothing moves for
    <idle_secs>."""
    sockets = [first, second]
    while True:
        readable, _, _ = select.select(sockets, [], [], idle_secs)
        if not readable:
            return
        for sock in readable:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            other = second if sock is first else first
            try:
                other.sendall(data)
            except OSError:
                return


class Socks4Server(ScriptedServer):
    """A SOCKS4 and SOCKS4a CONNECT server. <reply> is the status it grants
    with (90) or refuses with (91 to 93). Records (user id, host, port) of
    every request. A relay may sit idle up to PEER_TIMEOUT_SECS, so a stop
    waits that long for it."""

    def __init__(self, reply=90):
        self.reply = reply
        self.requests = []
        super().__init__(backlog=128, join_secs=PEER_TIMEOUT_SECS + 5)

    def received(self):
        with self.lock:
            return list(self.requests)

    def handle(self, sock, number):
        with sock:
            sock.settimeout(PEER_TIMEOUT_SECS)
            reader = SocketReader(sock)
            try:
                version, command, port = struct.unpack("!BBH", reader.read_exactly(4))
                address = reader.read_exactly(4)
                user = reader.read_until(b"\0", 512)
                if user is None or version != 4 or command != 1:
                    return
                host = socket.inet_ntoa(address)
                if address[:3] == b"\0\0\0" and address[3] != 0:      # SOCKS4a
                    name = reader.read_until(b"\0", 512)
                    if name is None:
                        return
                    host = name[:-1].decode("latin-1")
                with self.lock:
                    self.requests.append((user[:-1].decode("latin-1"), host, port))
                if self.reply != 90:
                    sock.sendall(struct.pack("!BBH4s", 0, self.reply, 0, b"\0" * 4))
                    return
                try:
                    target = socket.create_connection((host, port), timeout=10)
                except OSError:
                    sock.sendall(struct.pack("!BBH4s", 0, 91, 0, b"\0" * 4))
                    return
                with target:
                    sock.sendall(struct.pack("!BBH4s", 0, 90, port, address))
                    if reader.data:
                        target.sendall(reader.data)
                    relay(sock, target)
            except (OSError, ValueError, struct.error):
                return


# --------------------------------------------------------------------------
# Proxy configuration

@dataclass
class ForwardRule:
    """One rule of the forward section; <kind> is http, socks4, socks5 or
    connect, <protocols> the comma-separated kinds of request it serves."""
    host: str
    port: int
    kind: str = "http"
    username: str = ""
    password: str = ""
    protocols: str = "http,ftp,connect"
    comment: str = "test peer"
    icp: str = "none"           # none, parent or sibling
    icp_port: int = 3130

    def xml(self):
        values = [("enabled", "true"), ("comment", self.comment), ("ldap_profiles", ""),
                  ("profiles", ""), ("host", self.host), ("username", self.username),
                  ("password", self.password), ("domain", ""), ("port", str(self.port)),
                  ("icp", self.icp), ("icp_port", str(self.icp_port)), ("type", self.kind),
                  ("protocols", self.protocols)]
        inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n" for name, value in values)
        return f"    <forward>\n{inner}    </forward>\n"


def proxy_config(tmp_path, port, general=None, forward=(), keepalive=30, carp=False,
                 address="127.0.0.1", icp_port=0, access=None):
    """The repository's configuration on <address>:<port>, with the default
    general rule's fields in <general> replaced (name -> text), the <access>
    element replaced by the text <access> when given, the ICP
    listener on UDP <icp_port> (0: none) and, when <forward> holds
    ForwardRules, forwarding on with those rules in order, chosen by CARP
    when <carp> is true. Returns the path of the written file."""
    path = make_config(tmp_path, port, address=address, keepalive=keepalive)
    text = read_text(path)
    start = text.index("\n  <general>\n")
    end = text.index("\n  </general>\n", start)
    block = text[start:end]
    for name, value in (general or {}).items():
        block, count = re.subn(rf"<{name}>[^<]*</{name}>",
                               f"<{name}>{xml_escape(str(value))}</{name}>", block)
        assert count == 1, f"general rule field {name} not found once"
    text = text[:start] + block + text[end:]
    if forward:
        rules = "".join(rule.xml() for rule in forward)
        replacement = ("<forward>\n    <enabled>true</enabled>\n"
                       f"    <carp>{'true' if carp else 'false'}</carp>\n"
                       "    <carp_modulus>0</carp_modulus>\n" + rules + "  </forward>")
        text, count = re.subn(r"<forward>.*?</forward>", lambda _: replacement, text,
                              count=1, flags=re.S)
        assert count == 1, "forward section not found"
    if access is not None:
        text, count = re.subn(r"<access>.*?</access>", lambda _: access, text, count=1,
                              flags=re.S)
        assert count == 1, "access section not found"
    text, count = re.subn(r"<icp_port>\d+</icp_port>", f"<icp_port>{icp_port}</icp_port>",
                          text, count=1)
    assert count == 1, "cache section's ICP port not found"
    with open(path, "w") as handle:
        handle.write(text)
    return path


# --------------------------------------------------------------------------
# Access logs

ACCESS_LEGEND = ("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status "
                 "size method url username peercode/peer mime")
EXTENDED_LEGEND = ('#"record_id" elapsed_time client "username" "client_id" [date] '
                   '"HTTP_method proto://url" status size "http_referer" "useragent" mime '
                   '"filter_name filtering_reason" "comma_separated_list_of_applied_profiles" '
                   '"interface_ip:interface_port"')

NATIVE_RE = re.compile(
    r"(?P<start>\d+\.\d{3}) (?P<elapsed>\d+) (?P<client>\S+) (?P<cachecode>\S+)/(?P<status>\d+) "
    r"(?P<size>\d+) (?P<method>\S+) (?P<url>\S+) (?P<user>\S+) (?P<peercode>\S+)/(?P<peer>\S+) "
    r"(?P<mime>\S+)")
# Inside quotes a backslash escapes the byte after it (\" \\ \xHH); blanks stay.
QUOTED = r'(?:[^"\\]|\\.)*'
EXTENDED_RE = re.compile(
    r'"(?P<start>\d+\.\d{3})-(?P<id_client>\d+)-(?P<id_interface>[^"]*)-(?P<id_port>\d+)" '
    rf'(?P<elapsed>\d+) (?P<client>\S+) "(?P<user>{QUOTED})" "(?P<client_id>\d+)" '
    rf'\[(?P<date>[^\]]+)\] "(?P<method>\S+) (?P<url>{QUOTED})" (?P<status>\d+) (?P<size>\d+) '
    rf'"(?P<referer>{QUOTED})" "(?P<agent>{QUOTED})" (?P<mime>\S+) '
    rf'"(?P<filter>[^" ]*) (?P<reason>{QUOTED})" "(?P<profiles>{QUOTED})" '
    r'"(?P<interface>\[[^"\]]*\]|[^":]*):(?P<port>\d+)"')


class AccessLogs:
    """The two access logs of one proxy (-a and -e), parsed line by line."""

    def __init__(self, directory):
        self.native_path = os.path.join(directory, "access.log")
        self.extended_path = os.path.join(directory, "extended.log")
        self.started = time.time()

    def args(self):
        return ["-a", self.native_path, "-e", self.extended_path]

    @staticmethod
    def _records(path, legend, pattern):
        lines = read_text(path).split("\n")
        if lines == [""]:
            return []
        assert lines[0] == legend, f"{path} does not start with its legend: {lines[0]!r}"
        records = []
        for line in lines[1:]:
            match = pattern.fullmatch(line)
            assert match, f"{path}: malformed record {line!r}"
            records.append(match.groupdict())
        return records

    def native(self):
        return self._records(self.native_path, ACCESS_LEGEND, NATIVE_RE)

    def extended(self):
        return self._records(self.extended_path, EXTENDED_LEGEND, EXTENDED_RE)

    def wait(self, count, timeout=30.0):
        """Both files' records once each holds at least <count>."""
        wait_for(lambda: len(self.native()) >= count and len(self.extended()) >= count,
                 timeout)
        return self.native(), self.extended()


# --------------------------------------------------------------------------
# Clients

AGENT = "pelmora-test/1.0"
REFERER = "http://referer.test/page"


@dataclass
class CurlResult:
    code: int                   # curl's exit code
    status: int                 # the last HTTP status curl saw (0: none)
    headers: list               # [(name, value)] of the last response
    body: bytes
    stderr: str

    def header(self, name):
        return header_value(self.headers, name)


def curl(directory, url, proxy_port=None, args=(), timeout=120):
    """curl <url> (through the proxy on <proxy_port> when given) with the
    test's user agent and referer; the body goes through a file so that
    binary bodies come back intact."""
    body_path = os.path.join(directory, "curl-body")
    head_path = os.path.join(directory, "curl-head")
    command = ["curl", "-sS", "--max-time", str(timeout), "-A", AGENT, "-e", REFERER,
               "-o", body_path, "-D", head_path, "-w", "%{http_code}"]
    if proxy_port is not None:
        command += ["-x", f"http://127.0.0.1:{proxy_port}"]
    command += list(args) + [url]
    for path in (body_path, head_path):
        if os.path.exists(path):
            os.unlink(path)
    # A proxy named in the environment must not catch the direct requests.
    env = {name: value for name, value in os.environ.items()
           if not name.lower().endswith("_proxy")}
    result = subprocess.run(command, capture_output=True, timeout=timeout + 30, env=env)
    with open(body_path, "a+b") as handle:
        handle.seek(0)
        body = handle.read()
    # -D keeps every header block (a CONNECT answer, interim answers): the
    # last one is the response's.
    with open(head_path, "a+b") as handle:
        handle.seek(0)
        blocks = [block for block in handle.read().split(b"\r\n\r\n") if block.strip()]
    headers = parse_head(blocks[-1])[1] if blocks else []
    status_text = result.stdout.decode().strip()
    return CurlResult(result.returncode, int(status_text) if status_text.isdigit() else 0,
                      headers, body, result.stderr.decode(errors="replace"))


def proxy_request(method, url, host, version="HTTP/1.1", headers=(), body=b""):
    """A proxy request in absolute form, as a browser sends it."""
    lines = [f"{method} {url} {version}", f"Host: {host}", f"User-Agent: {AGENT}",
             f"Referer: {REFERER}"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def closed_by_peer(sock, timeout):
    """True when the peer closes <sock> within <timeout> seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


# --------------------------------------------------------------------------
# Record checks

def check_records(native, extended, proxy_port, started, **want):
    """Checks one request's native and extended access-log records field by
    field. <want> names the expected values: method, url, status, size (an
    int, or a predicate), mime; optional: cachecode ("TCP_MISS"), peercode
    ("DIRECT"), peer ("127.0.0.1"), user ("anonymous@127.0.0.1": the name of a
    client that an access rule admits without authentication), agent, referer,
    filter ("-"), reason ("-"), client ("127.0.0.1"). <started> is a time
    before the request."""
    expect = {"cachecode": "TCP_MISS", "peercode": "DIRECT", "peer": "127.0.0.1",
              "user": "anonymous@127.0.0.1",
              "agent": AGENT, "referer": REFERER, "filter": "-", "reason": "-",
              "client": "127.0.0.1", "profiles": ""}
    expect.update(want)
    expect["status"] = str(expect["status"])
    size = expect.pop("size")
    problems = []

    def compare(record, kind, names):
        for name in names:
            if record[name] != expect[name]:
                problems.append(f"{kind} {name}: {record[name]!r}, expected {expect[name]!r}")
        ok = size(int(record["size"])) if callable(size) else int(record["size"]) == size
        if not ok:
            problems.append(f"{kind} size: {record['size']}, expected {size}")
        start = float(record["start"])
        if not started - 1 <= start <= time.time() + 1:
            problems.append(f"{kind} start time {start} outside the test")
        if int(record["elapsed"]) > (time.time() - started + 1) * 1000:
            problems.append(f"{kind} elapsed {record['elapsed']} ms longer than the test")

    compare(native, "native", ["client", "cachecode", "status", "method", "url", "user",
                               "peercode", "peer", "mime"])
    compare(extended, "extended", ["client", "user", "method", "url", "status", "referer",
                                   "agent", "mime", "filter", "reason", "profiles"])
    if native["start"] != extended["start"]:
        problems.append(f"start differs: {native['start']} / {extended['start']}")
    if (extended["id_client"], extended["id_interface"], extended["id_port"]) != (
            extended["client_id"], "127.0.0.1", str(proxy_port)):
        problems.append("extended record id does not match client id, interface and port")
    if (extended["interface"], extended["port"]) != ("127.0.0.1", str(proxy_port)):
        problems.append(f"extended interface {extended['interface']}:{extended['port']}")
    try:
        date = time.mktime(time.strptime(extended["date"], "%d/%b/%Y:%H:%M:%S"))
        if not started - 2 <= date <= time.time() + 2:
            problems.append(f"extended date {extended['date']} outside the test")
    except ValueError:
        problems.append(f"extended date {extended['date']!r} malformed")
    assert not problems, "\n".join(problems) + f"\nnative: {native}\nextended: {extended}"


def records_for(logs, url, count=1, timeout=30.0):
    """The native and extended records whose URL is <url>, once there are
    <count> of each (fewer when they do not come in time)."""
    def matching():
        return ([r for r in logs.native() if r["url"] == url],
                [r for r in logs.extended() if r["url"] == url])
    wait_for(lambda: all(len(found) >= count for found in matching()), timeout)
    return matching()


def one_record(logs, url, proxy):
    native, extended = records_for(logs, url)
    assert len(native) == 1 and len(extended) == 1, (
        f"records for {url}: {len(native)} native, {len(extended)} extended\n"
        f"access log:\n{read_text(logs.native_path)}\nproxy log tail:\n"
        + proxy.log_text()[-4000:])
    return native[0], extended[0]


# --------------------------------------------------------------------------
# Directory: slapd

LDAP_SUFFIX = "dc=test,dc=local"
LDAP_ADMIN = f"cn=admin,{LDAP_SUFFIX}"
LDAP_ADMIN_PASSWORD = "admin-pw"
LDAP_PEOPLE = f"ou=people,{LDAP_SUFFIX}"
LDAP_GROUPS = f"ou=groups,{LDAP_SUFFIX}"
# A search account outside the people, whose password has letters and digits only.
LDAP_READER = f"cn=reader,{LDAP_SUFFIX}"
LDAP_READER_PASSWORD = "readerpw1"


class Slapd:
    """slapd from Debian with a private configuration and database in
    <directory>, on a free port of 127.0.0.1. <users> maps uid to password;
    <groups> maps a groupOfNames cn to the uids of its members (their DNs are
    the member values). LDAP_READER may bind to search. Everyone may read
    everything except passwords, which only serve binds."""

    def __init__(self, directory, users, groups):
        self.directory = directory
        self.port = free_port()
        self.uri = f"ldap://127.0.0.1:{self.port}/"
        os.makedirs(os.path.join(directory, "db"), exist_ok=True)
        hashed = subprocess.run(["slappasswd", "-s", LDAP_ADMIN_PASSWORD], capture_output=True,
                                text=True, check=True, timeout=30).stdout.strip()
        schemas = [f"include /etc/ldap/schema/{name}.schema"
                   for name in ("core", "cosine", "nis", "inetorgperson")]
        config = schemas + [
            f"pidfile {directory}/slapd.pid", f"argsfile {directory}/slapd.args",
            "modulepath /usr/lib/ldap", "moduleload back_mdb", "database mdb",
            "maxsize 16777216", f'suffix "{LDAP_SUFFIX}"', f'rootdn "{LDAP_ADMIN}"',
            f"rootpw {hashed}", f"directory {directory}/db",
            "index objectClass,uid,member eq",
            "access to attrs=userPassword by self write by anonymous auth by * none",
            "access to * by * read"]
        self.config = os.path.join(directory, "slapd.conf")
        with open(self.config, "w") as handle:
            handle.write("\n".join(config) + "\n")
        self.process = subprocess.Popen(["slapd", "-f", self.config, "-h", self.uri, "-d", "0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, 30):
            self.stop()
            raise RuntimeError("slapd did not start")
        entries = [f"dn: {LDAP_SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\n"
                   "dc: test\no: Test\n"]
        for ou in ("people", "groups"):
            entries.append(f"dn: ou={ou},{LDAP_SUFFIX}\nobjectClass: organizationalUnit\n"
                           f"ou: {ou}\n")
        entries.append(f"dn: {LDAP_READER}\nobjectClass: organizationalRole\n"
                       f"objectClass: simpleSecurityObject\ncn: reader\n"
                       f"userPassword: {LDAP_READER_PASSWORD}\n")
        for uid, password in users.items():
            entries.append(self.user_ldif(uid, password))
        for cn, members in groups.items():
            lines = [f"dn: cn={cn},{LDAP_GROUPS}", "objectClass: groupOfNames", f"cn: {cn}"]
            lines += [f"member: {self.user_dn(uid)}" for uid in members]
            entries.append("\n".join(lines) + "\n")
        self.modify("ldapadd", "\n".join(entries))

    @staticmethod
    def user_dn(uid):
        return f"uid={uid},{LDAP_PEOPLE}"

    def user_ldif(self, uid, password):
        return (f"dn: {self.user_dn(uid)}\nobjectClass: inetOrgPerson\nuid: {uid}\ncn: {uid}\n"
                f"sn: Test\nuserPassword: {password}\n")

    def modify(self, command, ldif):
        """Runs ldapadd or ldapmodify as the administrator with <ldif>."""
        subprocess.run([command, "-x", "-H", self.uri, "-D", LDAP_ADMIN, "-w",
                        LDAP_ADMIN_PASSWORD], input=ldif, capture_output=True, text=True,
                       check=True, timeout=30)

    def stop(self):
        stop_process(self.process, timeout=10)
