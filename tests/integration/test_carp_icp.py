"""Several proxies on loopback addresses: three caching members behind a
front that routes by CARP, and the same three behind haproxy hashing the
whole URI consistently (each URL reaches the origin once through the farm,
and a stopped member's URLs move to the others), a proxy asking another by ICP
(a sibling's hit is fetched from it, a miss goes direct), and the ICP
listener answering raw queries."""
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import free_port, launch_proxy, stop_clean, wait_for
from peers import Answer, ForwardRule, OriginServer, curl, stop_process, wait_port

MEMBER_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
N_URLS = 40
QUERY_TIMEOUT_SECS = 5.0


class FarmOrigin(OriginServer):
    """Every /obj/<name> is a fresh answer that names its path."""

    def _route(self, request):
        if request.target.startswith("/obj/"):
            return Answer(headers=[("Content-Type", "text/plain"),
                                   ("Cache-Control", "max-age=600")],
                          body=b"object " + request.target.encode() + b"\n")
        return Answer(status=404, reason="Not Found", headers=[], body=b"no such page\n")

    def count(self, path):
        return sum(1 for request in self.requests() if request.target == path)


@pytest.fixture
def farm_origin():
    server = FarmOrigin()
    yield server
    server.stop()


class Node:
    """One proxy of its own directory, listening on <address>; it joins
    <started>, whose owner stops it."""

    def __init__(self, directory, address, started, **config):
        directory.mkdir()
        self.address = address
        self.proxy, self.port, self.logs = launch_proxy(directory, started, address=address,
                                                        **config)

    def urls(self):
        return [record["url"] for record in self.logs.native()]


@pytest.fixture
def nodes(tmp_path):
    """Starts proxies on demand; stops them all and checks their sanitizer
    reports at the end."""
    started = []

    def start(name, address="127.0.0.1", **config):
        return Node(tmp_path / name, address, started, **config)

    yield start
    stop_clean(started)


def fetch(tmp_path, url, node):
    result = curl(str(tmp_path), url, args=["-x", f"http://{node.address}:{node.port}"],
                  timeout=30)
    return result.status, result.body


class HAProxy:
    """haproxy in the foreground spreading requests over <members> by their
    whole URI on a consistent hash; a member that stops answering its health
    checks is taken out within a second."""

    def __init__(self, directory, members):
        if shutil.which("haproxy") is None:
            raise RuntimeError("haproxy is not installed: run scripts/install-deps test")
        self.address, self.port = "127.0.0.1", free_port()
        self.socket_path = str(directory / "haproxy.sock")
        lines = ["global", f"    stats socket {self.socket_path} level admin", "defaults",
                 "    mode http", "    timeout connect 2s", "    timeout client 30s",
                 "    timeout server 30s", "    retries 3", "    option redispatch",
                 "frontend farm", f"    bind 127.0.0.1:{self.port}",
                 "    default_backend members", "backend members",
                 "    balance uri whole", "    hash-type consistent"]
        lines += [f"    server m{i} {m.address}:{m.port} check inter 200 fall 1 rise 1"
                  for i, m in enumerate(members)]
        conf = directory / "haproxy.cfg"
        conf.write_text("\n".join(lines) + "\n")
        self.output = open(directory / "haproxy.out", "w")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", str(conf)], stdout=self.output,
                                        stderr=subprocess.STDOUT, cwd=str(directory))
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("haproxy did not start")

    def server_states(self):
        """{server address: operational state} (0 down, 2 up)."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(QUERY_TIMEOUT_SECS)
            sock.connect(self.socket_path)
            sock.sendall(b"show servers state members\n")
            text = b""
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                text += data
        states = {}
        for line in text.decode().splitlines():
            fields = line.split()
            if len(fields) > 5 and fields[0].isdigit():
                states[fields[4]] = int(fields[5])
        return states

    def stop(self):
        stop_process(self.process)
        self.output.close()


@pytest.fixture
def haproxy_front(tmp_path):
    started = []

    def start(members):
        directory = tmp_path / "haproxy"
        directory.mkdir()
        front = HAProxy(directory, members)
        started.append(front)
        return front

    yield start
    for front in started:
        front.stop()


def path_of(url):
    return url[url.index("/obj/"):]


@pytest.mark.parametrize("front_kind", ["carp", "haproxy"])
def test_farm_fetches_each_url_once_and_moves_a_stopped_members_urls(
        nodes, haproxy_front, farm_origin, tmp_path, front_kind):
    members = [nodes(f"member{i}", address) for i, address in enumerate(MEMBER_ADDRESSES)]
    if front_kind == "carp":
        rules = [ForwardRule(m.address, m.port, protocols="http") for m in members]
        front = nodes("front", forward=rules, carp=True)
    else:
        front = haproxy_front(members)
        assert wait_for(lambda: set(front.server_states().values()) == {2}), \
            front.server_states()

    paths = [f"/obj/{i}" for i in range(N_URLS)]
    for _ in range(2):
        for path in paths:
            status, body = fetch(tmp_path, farm_origin.url(path), front)
            assert (status, body) == (200, b"object " + path.encode() + b"\n"), path
    # Every URL reached the origin once: the member that owns it kept it.
    assert [farm_origin.count(path) for path in paths] == [1] * N_URLS

    owner = {}
    for member in members:
        wait_for(lambda: len(member.urls()) > 0, timeout=5)
        for url in member.urls():
            assert owner.setdefault(path_of(url), member) is member, f"{url} on two members"
    # Each member owns some URLs; under CARP what no member owns the front
    # hashed to its own name and fetched itself.
    assert all(any(o is m for o in owner.values()) for m in members), owner
    if front_kind == "haproxy":
        assert len(owner) == N_URLS

    # The member owning most URLs stops: its URLs go to the other two, once.
    lost = max(members, key=lambda m: sum(1 for o in owner.values() if o is m))
    lost_paths = [path for path, o in owner.items() if o is lost]
    lost.proxy.stop()
    if front_kind == "haproxy":
        assert wait_for(lambda: front.server_states().get(lost.address) == 0), \
            front.server_states()
    for _ in range(2):
        for path in paths:
            status, body = fetch(tmp_path, farm_origin.url(path), front)
            assert (status, body) == (200, b"object " + path.encode() + b"\n"), path
    assert [farm_origin.count(path) for path in paths] == \
        [2 if path in lost_paths else 1 for path in paths]
    others = [member for member in members if member is not lost]
    moved = {path_of(url) for member in others for url in member.urls()}
    assert set(lost_paths) & moved
    if front_kind == "haproxy":
        assert set(lost_paths) <= moved
        return
    # A URL the front now hashes highest on its own name is fetched by it.
    direct = {path_of(record["url"])
              for record in front.logs.native() if record["peercode"] == "DIRECT"}
    assert set(lost_paths) <= moved | direct
    assert front.proxy.wait_log(f"CARP member {lost.address}:{lost.port} cannot be reached")


def icp_query(address, port, url, number, opcode=1):
    """Sends one ICP query to the listener on <address>:<port>; returns the
    answer's (opcode, length, number, payload). The answer must come from
    where the query went."""
    payload = b"\0\0\0\0" + url + b"\0"
    packet = struct.pack("!BBHIIII", opcode, 2, 20 + len(payload), number, 0, 0,
                         0x7F000001) + payload
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(QUERY_TIMEOUT_SECS)
        sock.sendto(packet, (address, port))
        answer, sender = sock.recvfrom(70000)
    assert sender == (address, port)
    opcode, _, length, number = struct.unpack("!BBHI", answer[:8])
    assert len(answer) == length
    return opcode, length, number, answer[20:]


def test_icp_sibling_hit_is_fetched_from_it_and_a_miss_goes_direct(
        nodes, farm_origin, tmp_path):
    # The sibling listens on an address of its own: its answers must leave
    # from it, or the front would not take them for the sibling's.
    icp_port = free_port()
    sibling = nodes("sibling", "127.0.0.2", icp_port=icp_port)
    assert sibling.proxy.wait_log(f"listening on port *:{icp_port}")
    rule = ForwardRule("127.0.0.2", sibling.port, protocols="http", icp="sibling",
                       icp_port=icp_port)
    front = nodes("front", forward=[rule])

    hot, cold = farm_origin.url("/obj/hot"), farm_origin.url("/obj/cold")
    assert fetch(tmp_path, hot, sibling)[0] == 200
    assert fetch(tmp_path, hot, front)[0] == 200
    assert fetch(tmp_path, cold, front)[0] == 200
    # The sibling served the object it held; the one it lacked came direct.
    assert (farm_origin.count("/obj/hot"), farm_origin.count("/obj/cold")) == (1, 1)
    records = {record["url"]: record for record in front.logs.wait(2)[0]}
    assert records[hot]["peercode"] == "SIBLING_HIT"
    assert records[cold]["peercode"] == "DIRECT"
    assert sibling.proxy.wait_log(f"hit: {hot}")
    assert sibling.proxy.wait_log(f"miss: {cold}")

    # Raw queries: a held URL is a HIT with the same number and the URL right
    # after the header; a URL that does not parse is INVALID, header only.
    sent = hot.encode()
    for address in ("127.0.0.2", "127.0.0.1"):
        assert icp_query(address, icp_port, sent, 4242) == \
            (2, 20 + len(sent) + 1, 4242, sent + b"\0")
    assert icp_query("127.0.0.2", icp_port, b"http://127.0.0.1:1/obj/none", 7)[0] == 3
    assert icp_query("127.0.0.2", icp_port, b"not a url", 99) == (0, 20, 99, b"")
    assert icp_query("127.0.0.2", icp_port, sent, 5, opcode=2) == (0, 20, 5, b"")
    assert sibling.proxy.wait_log("received invalid URL in query")
