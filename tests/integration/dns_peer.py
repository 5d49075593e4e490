"""A DNS peer for the proxy: dnsmasq from Debian answering A, MX and TXT
records of its own on a loopback address, and the way to point one proxy's
resolver at it. The proxy runs in a mount namespace of its own where its
/etc/resolv.conf is a bind-mounted file naming that server; the rest of the
machine keeps its resolver.

Names under the "test" domain that dnsmasq was not given are NXDOMAIN, and
nothing is ever forwarded."""
import os
import random
import shutil
import socket
import struct
import subprocess

from conftest import wait_for
from mount_namespace import private_paths_preexec

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"

class DnsServer:
    """dnsmasq on port 53 of a loopback address of its own (127.53.x.y), so
    that sessions running side by side never share a server. <records> are
    dnsmasq option lines (host-record=..., mx-host=..., txt-record=...)."""

    def __init__(self, directory, records):
        self.directory = directory
        self.conf = os.path.join(directory, "dnsmasq.conf")
        self.log = os.path.join(directory, "dnsmasq.log")
        self.resolv_conf = os.path.join(directory, "resolv.conf")
        lines = ["no-resolv", "no-hosts", "bind-interfaces", "local=/test/", "local-ttl=1",
                 "log-queries"] + list(records)
        with open(self.conf, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        self.process = None
        for _ in range(20):
            self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            self.process = subprocess.Popen(
                [DNSMASQ, "-k", "-C", self.conf, f"--listen-address={self.address}",
                 "--port=53", "--user=root", "--pid-file=", f"--log-facility={self.log}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if wait_for(lambda: self.answers() or self.process.poll() is not None, timeout=10):
                if self.process.poll() is None:
                    break
            self.process.stderr.close()
            self.stop()
            self.process = None
        assert self.process is not None, "dnsmasq did not start on any loopback address"
        with open(self.resolv_conf, "w") as handle:
            handle.write(f"nameserver {self.address}\noptions timeout:1 attempts:2\n")

    def answers(self):
        """Whether the server answers a query (any answer: a probe name)."""
        query = struct.pack(">HHHHHH", 0x5045, 0x0100, 1, 0, 0, 0)
        query += b"".join(bytes([len(p)]) + p for p in (b"probe", b"test")) + b"\0"
        query += struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.3)
            try:
                sock.sendto(query, (self.address, 53))
                return sock.recv(512)[:2] == query[:2]
            except OSError:
                return False

    def queries(self):
        """The names asked so far, in order, with their type ("A", "MX", ...)."""
        asked = []
        try:
            with open(self.log, encoding="utf-8", errors="replace") as handle:
                for line in handle:
                    if "query[" in line:
                        kind = line.split("query[", 1)[1].split("]", 1)[0]
                        name = line.split("] ", 1)[1].split(" from ", 1)[0]
                        asked.append((kind, name))
        except FileNotFoundError:
            pass
        return asked

    def resolver_preexec(self):
        """A preexec_fn that gives the child a mount namespace whose
        /etc/resolv.conf names this server."""
        return private_paths_preexec({"/etc/resolv.conf": self.resolv_conf})

    def stop(self):
        if self.process is None:
            return
        from peers import stop_process
        stop_process(self.process, timeout=10)
        if self.process.stderr is not None and not self.process.stderr.closed:
            self.process.stderr.close()


def start_proxy(forward_proxy, sections, dns=None, extra=()):
    """Starts a proxy through the forward_proxy fixture from the repository's
    configuration with the sections named in <sections> (name -> the XML
    inside the section element) replaced, both access logs and every log
    category, resolving through <dns> when given, with the command-line
    arguments <extra> last. Returns (proxy, port, logs) once it listens."""
    from test_filters import replace_sections
    return forward_proxy(edit=replace_sections(sections), extra=extra,
                         preexec_fn=dns.resolver_preexec() if dns is not None else None)
