"""IPv6 end to end: the proxy listening on "::" (IPv6 and, through mapped
addresses, IPv4 clients), curl -6 through it to an origin that listens on ::1
only, the Host line and the access logs with IPv6 addresses, an access rule
whose IPv6 range admits ::1 and refuses an IPv4 client (and the other way
round), and a CONNECT tunnel to [::1]:port. Skipped with its reason when the
machine has no IPv6 loopback."""
import socket
import time

import pytest

from peers import HELLO_BODY, OriginServer, SocketReader, curl, read_response, records_for
from test_access import access_xml


def ipv6_loopback():
    """True when ::1 can be listened on here."""
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not ipv6_loopback(),
                                reason="this machine has no IPv6 loopback (::1)")


@pytest.fixture(scope="module")
def origin6_server():
    server = OriginServer(host="::1")
    yield server
    server.stop()


@pytest.fixture
def origin6(origin6_server):
    origin6_server.reset()
    return origin6_server


# The local clients of both families.
LOCAL_CLIENTS = access_xml(allow=[dict(comment="local", ip_ranges="127.0.0.1,::1")])


@pytest.fixture
def proxy6(forward_proxy):
    """forward_proxy() listening on "::": IPv6 clients and, through mapped
    addresses, IPv4 ones; by default one access rule admits 127.0.0.1 and
    ::1."""
    return lambda **config: forward_proxy(address="::", **dict({"access": LOCAL_CLIENTS},
                                                                **config))


def curl_via(tmp_path, url, proxy_url, args=()):
    """curl <url> through the proxy at <proxy_url> ("http://[::1]:port")."""
    return curl(str(tmp_path), url, args=["-x", proxy_url] + list(args))


def test_curl6_through_the_proxy_to_an_ipv6_origin(proxy6, origin6, tmp_path):
    proxy, port, logs = proxy6(general={"xforwardedfor": "true", "via": "true"})
    url = origin6.url("/hello")
    assert url.startswith("http://[::1]:")
    started = time.time()
    result = curl_via(tmp_path, url, f"http://[::1]:{port}", ["-6"])
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    assert result.body == HELLO_BODY
    [request] = origin6.requests()
    assert request.target == "/hello"
    assert request.header("Host") == f"[::1]:{origin6.port}"
    assert request.header("X-Forwarded-For") == "::1", request.headers
    assert request.header("Via").startswith(f"[::1]:{port} "), request.headers

    native, extended = records_for(logs, url)
    assert len(native) == 1 and len(extended) == 1, proxy.log_text()[-4000:]
    assert native[0]["client"] == "::1"
    assert native[0]["status"] == "200"
    assert float(native[0]["start"]) >= started - 1
    assert extended[0]["client"] == "::1"
    assert extended[0]["interface"] == "[::1]" and extended[0]["port"] == str(port)
    assert extended[0]["id_interface"] == "::1"


def test_ipv4_client_on_the_ipv6_listener_is_known_by_its_ipv4_address(proxy6, origin6,
                                                                       tmp_path):
    proxy, port, logs = proxy6()
    url = origin6.url("/hello")
    result = curl_via(tmp_path, url, f"http://127.0.0.1:{port}")
    assert result.code == 0 and result.status == 200, (result.stderr, proxy.log_text()[-4000:])
    native, extended = records_for(logs, url)
    assert [r["client"] for r in native] == ["127.0.0.1"]
    assert extended[0]["interface"] == "127.0.0.1" and extended[0]["port"] == str(port)
    assert "::ffff:" not in proxy.log_text()


@pytest.mark.parametrize("ranges, admitted, refused", [
    ("::1", "http://[::1]:{port}", "http://127.0.0.1:{port}"),
    ("127.0.0.0-127.255.255.255", "http://127.0.0.1:{port}", "http://[::1]:{port}"),
    ("fe80::/10,::1-::2", "http://[::1]:{port}", "http://127.0.0.1:{port}"),
], ids=["ipv6-address", "ipv4-range-mapped-client", "ipv6-prefix-and-range"])
def test_access_rule_ranges_tell_ipv6_and_ipv4_clients_apart(proxy6, origin6, tmp_path, ranges,
                                                             admitted, refused):
    access = access_xml(allow=[dict(comment="v6", ip_ranges=ranges)])
    proxy, port, logs = proxy6(access=access)
    url = origin6.url("/hello")
    good = curl_via(tmp_path, url, admitted.format(port=port))
    assert good.code == 0 and good.status == 200, (good.stderr, proxy.log_text()[-4000:])
    assert good.body == HELLO_BODY
    bad = curl_via(tmp_path, url, refused.format(port=port))
    assert bad.status == 403, (bad.status, bad.stderr, proxy.log_text()[-4000:])
    assert len(origin6.requests()) == 1, "the refused client reached the origin"
    refused_ip = "::1" if "[::1]" in refused else "127.0.0.1"
    assert proxy.wait_log(f"[IP:{refused_ip}] access policy has refused connection"), \
        proxy.log_text()[-4000:]


def test_connect_tunnel_to_an_ipv6_address(proxy6, origin6):
    proxy, port, logs = proxy6(general={"cports": f"443,{origin6.port}"})
    target = f"[::1]:{origin6.port}"
    with socket.create_connection(("::1", port), timeout=60) as sock:
        reader = SocketReader(sock)
        sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        head = reader.read_until(b"\r\n\r\n", 65536)
        assert head is not None and head.startswith(
            b"HTTP/1.1 200 Connection Established\r\n"), (head, proxy.log_text()[-4000:])
        sock.sendall(f"GET /hello HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        response = read_response(reader)
        assert response is not None and response.status == 200
        assert response.body == HELLO_BODY
    [request] = origin6.requests()
    assert request.target == "/hello"
    native, extended = records_for(logs, f"connect://{target}/")
    assert len(native) == 1 and native[0]["client"] == "::1", proxy.log_text()[-4000:]


def test_transparent_request_takes_an_ipv6_server_from_the_host_line(proxy6, origin6):
    access = access_xml(allow=[dict(privileges="proxy,transparent,transparent_host")])
    proxy, port, logs = proxy6(access=access)
    target = f"[::1]:{origin6.port}"
    with socket.create_connection(("::1", port), timeout=60) as sock:
        reader = SocketReader(sock)
        sock.sendall(f"GET /hello?via=host-line HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        response = read_response(reader)
        assert response is not None, proxy.log_text()[-4000:]
        assert (response.status, response.body) == (200, HELLO_BODY)
    [seen] = origin6.requests()
    assert seen.target == "/hello?via=host-line"
    assert seen.header("Host") == target
    native, extended = records_for(logs, f"http://{target}/hello?via=host-line")
    assert len(native) == 1 and native[0]["client"] == "::1", proxy.log_text()[-4000:]
