"""Single sign-on end to end: NTLM handshakes relayed step by step to an
authentication service of the test's own (it speaks the service's HTTP wire
format and judges tokens by their NTLM message type), and its failures - a
refusal, a service that is down, one that never answers, a client that
leaves after the challenge - each ending in the ordinary challenge; then
Kerberos through Negotiate with a real KDC, a key table and curl holding
alice's ticket, and the tokens Kerberos cannot take. Every test starts its
own proxy; raw sockets play the browser where the handshake must stay on
one client connection."""
import base64
import os
import shutil
import socket
import subprocess

import pytest

from conftest import free_port
from peers import (HELLO_BODY, SocketReader, parse_head, read_response, records_for,
                   stop_process, wait_port)
from scripted_server import ScriptedServer
from test_access import access_xml

PEER_SECS = 30          # longest wait on any peer in these tests


def ntlm_token(message_type, rest=b""):
    """A base64 NTLM message of <message_type> with <rest> after its header."""
    return base64.b64encode(b"NTLMSSP\0" + bytes([message_type, 0, 0, 0]) + rest).decode()


NEGOTIATE_TOKEN = ntlm_token(1, b"\x07\x82\x08\xa2" + bytes(16))
CHALLENGE_TOKEN = ntlm_token(2, bytes(24) + b"challenge-of-the-service")
AUTHENTICATE_TOKEN = ntlm_token(3, bytes(40) + b"alice-response")


class AuthService(ScriptedServer):
    """The NTLM authentication service: for each GET /authenticate it reads
    the Proxy-Authorization token; a type 1 message is answered with 407 and
    CHALLENGE_TOKEN, a type 3 message with 200 naming "alice" (or, with
    <refuse>, with 403); with <silent> nothing is ever answered. Records
    every request head it received."""

    def __init__(self, refuse=False, silent=False):
        self.refuse = refuse
        self.silent = silent
        self.heads = []
        super().__init__(join_secs=PEER_SECS)

    def requests(self):
        with self.lock:
            return [parse_head(head) for head in self.heads]

    def handle(self, conn, number):
        conn.settimeout(0.2)
        reader = SocketReader(conn)
        with conn:
            while not self.stopping.is_set():
                try:
                    head = reader.read_until(b"\r\n\r\n", 65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if head is None:
                    return
                with self.lock:
                    self.heads.append(head)
                if self.silent:
                    continue
                _, headers = parse_head(head)
                token = dict((k.lower(), v) for k, v in headers).get("proxy-authorization", "")
                kind = base64.b64decode(token.split(" ", 1)[1])[8] if " " in token else 0
                if kind == 1:
                    answer = ("HTTP/1.1 407 Proxy Authentication Required\r\n"
                              f"Proxy-Authenticate: NTLM {CHALLENGE_TOKEN}\r\n"
                              "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n")
                elif kind == 3 and not self.refuse:
                    answer = ("HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\n"
                              "Location: cn=alice,dc=test;staff\r\nContent-Length: 0\r\n\r\n")
                else:
                    answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                conn.sendall(answer.encode())


# What an authenticating rule lets through: proxied requests, or intercepted
# ones too.
PROXIED = "proxy,connect"
INTERCEPTED = "proxy,connect,transparent,transparent_host"


def start_sso_proxy(forward_proxy, service, timeout=60, privileges=PROXIED):
    """A proxy with single sign-on on and the authentication service at
    <service>, one authenticating rule for local clients granting
    <privileges>, and the general rule's time-outs <timeout>. Returns
    (proxy, port, logs)."""
    access = access_xml(allow=[dict(authenticate="true", ip_ranges="127.0.0.1",
                                    privileges=privileges)],
                        ntlm=True, auth_service=service)
    return forward_proxy(access=access, general={"ctimeout": timeout, "timeout": timeout})


@pytest.fixture
def auth_service():
    services = []

    def start(**modes):
        service = AuthService(**modes)
        services.append(service)
        return service

    yield start
    for service in services:
        service.stop()


class Browser:
    """One client connection to the proxy."""

    credentials_line = "Proxy-Authorization"

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PEER_SECS)
        self.reader = SocketReader(self.sock)

    def request_lines(self, method, url, connection):
        """The request line, Host and the connection's wish."""
        return [f"{method} {url} HTTP/1.1", "Host: " + url.split("/")[2],
                f"Proxy-Connection: {connection}"]

    def ask(self, url, credentials=None, method="GET", body=b"", connection="keep-alive"):
        lines = self.request_lines(method, url, connection)
        if credentials is not None:
            lines.append(f"{self.credentials_line}: {credentials}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return read_response(self.reader)

    def close(self):
        self.sock.close()


class InterceptedBrowser(Browser):
    """A client whose connection to the origin was intercepted: it believes
    it talks to the origin, so it sends path-only request lines with the
    origin in Host, and its credentials in <credentials_line>."""

    def __init__(self, port, credentials_line):
        super().__init__(port)
        self.credentials_line = credentials_line

    def request_lines(self, method, url, connection):
        _, _, host, path = url.split("/", 3)
        return [f"{method} /{path} HTTP/1.1", f"Host: {host}", f"Connection: {connection}"]


def challenges(response, name="Proxy-Authenticate"):
    return [value for key, value in response.headers if key.lower() == name.lower()]


def sign_on(browser, proxy, origin, status, method="GET", bodies=(b"", b""),
            first_connection="keep-alive"):
    """The three legs of an NTLM handshake on <browser>, /echo?leg=1 and
    /echo?leg=3 with <method> and <bodies>, then /hello?after without
    credentials. The challenge must come with <status>: in Proxy-Authenticate
    for 407, in WWW-Authenticate for 401, never in both. Returns the body
    the last leg was served."""
    first = browser.ask(origin.url("/echo?leg=1"), f"NTLM {NEGOTIATE_TOKEN}", method, bodies[0],
                        connection=first_connection)
    assert first.status == status, (first, proxy.log_text()[-3000:])
    line, other = (("Proxy-Authenticate", "WWW-Authenticate") if status == 407
                   else ("WWW-Authenticate", "Proxy-Authenticate"))
    assert challenges(first, line) == [f"NTLM {CHALLENGE_TOKEN}"]
    assert challenges(first, other) == []
    assert first.header("Proxy-support") == "Session-Based-Authentication"
    assert first.body == b""
    last = browser.ask(origin.url("/echo?leg=3"), f"NTLM {AUTHENTICATE_TOKEN}", method,
                       bodies[1])
    assert last.status == 200, (last, proxy.log_text()[-3000:])
    # Signed on: the next request needs no credentials and no service.
    again = browser.ask(origin.url("/hello?after"))
    assert (again.status, again.body) == (200, HELLO_BODY)
    return last.body


def assert_handshake_relayed(service, origin, logs):
    """After a handshake of /echo?leg=1 and /echo?leg=3 followed by
    /hello?after: the service was told both of the client's tokens, the origin
    saw the last leg and the request after it, and both were alice's."""
    told = service.requests()
    assert [first_line for first_line, _ in told] == [
        f"GET http://127.0.0.1/authenticate HTTP/1.1"] * 2
    for (_, headers), token in zip(told, (NEGOTIATE_TOKEN, AUTHENTICATE_TOKEN)):
        values = dict((k.lower(), v) for k, v in headers)
        assert values["proxy-authorization"] == f"NTLM {token}"
        assert values["x-forwarded-for"] == "127.0.0.1"
        assert values["host"] == "127.0.0.1"
        assert values["connection"].lower() == "keep-alive"
    assert [url for url in (r.target for r in origin.requests())] == ["/echo?leg=3", "/hello?after"]
    for url in (origin.url("/echo?leg=3"), origin.url("/hello?after")):
        _, extended = records_for(logs, url)
        assert [fields["user"] for fields in extended] == ["alice@127.0.0.1"], url


def assert_ordinary_challenge(response):
    """The challenge access control gives when single sign-on did not
    complete: every scheme offered, the service's token in none."""
    assert response.status == 407, response
    assert challenges(response) == ["Negotiate", "NTLM", 'Basic realm="localhost"'], response


# A first leg that asks to close still gets its handshake: the challenge
# keeps the connection open for the next leg.
@pytest.mark.parametrize("first_connection", ["keep-alive", "close"])
def test_three_leg_ntlm_handshake_signs_the_connection_on(forward_proxy, auth_service, origin,
                                                          first_connection):
    service = auth_service()
    proxy, port, logs = start_sso_proxy(forward_proxy, f"127.0.0.1:{service.port}")
    browser = Browser(port)
    try:
        # The first leg carries a body: it is read before the challenge, so
        # the connection can carry the next leg; the last leg is the request
        # that is served, with its own body.
        served = sign_on(browser, proxy, origin, 407, "POST",
                         (b"first-leg-body", b"the-body-to-serve"), first_connection)
        assert b"method=POST target=/echo?leg=3 length=17" in served, served
    finally:
        browser.close()

    assert_handshake_relayed(service, origin, logs)
    text = proxy.log_text()
    assert "[IP:127.0.0.1] kerberos: not setup" in text
    assert "WILL attempt alternative authentication to 127.0.0.1" in text
    # Tokens are masked wherever a header is logged.
    assert AUTHENTICATE_TOKEN not in text and "Proxy-Authorization: NTLM ***" in text


# An intercepted client takes the proxy for the origin: it is challenged with
# 401 and WWW-Authenticate, and its tokens may come in either line.
@pytest.mark.parametrize("credentials_line", ["Authorization", "Proxy-Authorization"])
def test_intercepted_client_completes_the_ntlm_handshake(forward_proxy, auth_service, origin,
                                                         credentials_line):
    service = auth_service()
    proxy, port, logs = start_sso_proxy(forward_proxy, f"127.0.0.1:{service.port}",
                                        privileges=INTERCEPTED)
    browser = InterceptedBrowser(port, credentials_line)
    try:
        served = sign_on(browser, proxy, origin, 401)
        assert b"method=GET target=/echo?leg=3 length=0" in served, served
    finally:
        browser.close()

    assert_handshake_relayed(service, origin, logs)
    assert "WILL attempt alternative authentication to 127.0.0.1" in proxy.log_text()


@pytest.mark.parametrize("case", ["refused", "down", "silent", "client leaves"])
def test_failed_handshake_ends_in_the_ordinary_challenge(forward_proxy, auth_service, origin,
                                                        case):
    if case == "down":
        # A port nobody listens on.
        service_port = free_port()
    else:
        service = auth_service(refuse=case == "refused", silent=case == "silent")
        service_port = service.port
    # A short read time-out bounds the wait on a silent service.
    proxy, port, logs = start_sso_proxy(forward_proxy, f"127.0.0.1:{service_port}", timeout=3)
    browser = Browser(port)
    try:
        url = origin.url(f"/hello?{case.replace(' ', '-')}")
        if case == "refused":
            first = browser.ask(url, f"NTLM {NEGOTIATE_TOKEN}")
            assert challenges(first) == [f"NTLM {CHALLENGE_TOKEN}"]
            final = browser.ask(url, f"NTLM {AUTHENTICATE_TOKEN}")
            line = "code:403 challenge: "
        elif case == "client leaves":
            first = browser.ask(url, f"NTLM {NEGOTIATE_TOKEN}")
            assert challenges(first) == [f"NTLM {CHALLENGE_TOKEN}"]
            browser.sock.shutdown(socket.SHUT_WR)
            final = read_response(browser.reader)
            line = "[IP:127.0.0.1] no response from client"
        else:
            final = browser.ask(url, f"NTLM {NEGOTIATE_TOKEN}")
            line = ("connection failed to 127.0.0.1:%d" % service_port if case == "down"
                    else "socket read failed")
        # The client is refused with the ordinary challenge (a client that
        # left is sent nothing more) and the connection is not kept for
        # another leg.
        if case == "client leaves":
            assert final is None
        else:
            assert_ordinary_challenge(final)
            assert browser.reader.read_to_end() == b""
    finally:
        browser.close()
    assert origin.requests() == []
    assert line in proxy.log_text(), proxy.log_text()[-3000:]
    _, extended = records_for(logs, url)
    assert [(f["status"], f["reason"]) for f in extended] == [("403", "Invalid SSO Auth")]


# --------------------------------------------------------------------------
# Kerberos through Negotiate: an MIT KDC on loopback, the service's keys in a
# key table, alice's ticket from kinit, curl --proxy-negotiate as the client.

KDC_TOOLS = ["krb5kdc", "kdb5_util", "kadmin.local", "kinit"]


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    """A realm TEST.LOCAL with the principals alice (password "alice-pw")
    and HTTP/localhost (keys in http.keytab), its KDC running, and alice's
    ticket in a credentials cache. Yields the environment that names them."""
    missing = [tool for tool in KDC_TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"{missing} not installed (scripts/install-deps test)")
    directory = tmp_path_factory.mktemp("kdc")
    port = free_port()
    (directory / "krb5.conf").write_text(
        "[libdefaults]\n  default_realm = TEST.LOCAL\n  dns_canonicalize_hostname = false\n"
        "  rdns = false\n[realms]\n  TEST.LOCAL = {\n"
        f"    kdc = 127.0.0.1:{port}\n  }}\n[domain_realm]\n  localhost = TEST.LOCAL\n")
    (directory / "kdc.conf").write_text(
        f"[kdcdefaults]\n  kdc_listen = 127.0.0.1:{port}\n  kdc_tcp_listen = 127.0.0.1:{port}\n"
        f"[realms]\n  TEST.LOCAL = {{\n    database_name = {directory}/principal\n"
        f"    key_stash_file = {directory}/stash\n  }}\n"
        f"[logging]\n  kdc = FILE:{directory}/kdc.log\n")
    env = dict(os.environ, KRB5_CONFIG=f"{directory}/krb5.conf",
               KRB5_KDC_PROFILE=f"{directory}/kdc.conf", KRB5CCNAME=f"FILE:{directory}/ccache",
               KRB5_KTNAME=f"FILE:{directory}/http.keytab", KRB5RCACHEDIR=str(directory))

    def run(*command, stdin=None):
        subprocess.run(command, env=env, input=stdin, capture_output=True, check=True,
                       timeout=PEER_SECS, cwd=directory)

    run("kdb5_util", "create", "-s", "-r", "TEST.LOCAL", "-P", "master-pw")
    run("kadmin.local", "-q", "addprinc -pw alice-pw alice")
    run("kadmin.local", "-q", "addprinc -randkey HTTP/localhost")
    run("kadmin.local", "-q", f"ktadd -k {directory}/http.keytab HTTP/localhost")
    server = subprocess.Popen(["krb5kdc", "-n", "-P", f"{directory}/kdc.pid"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_port(port), "the KDC does not listen"
        run("kinit", "alice", stdin=b"alice-pw\n")
        yield env
    finally:
        stop_process(server)


@pytest.fixture
def kerberos_env(kdc, monkeypatch):
    """The proxy started in this test finds the realm and its key table."""
    for name in ("KRB5_CONFIG", "KRB5_KTNAME", "KRB5RCACHEDIR"):
        monkeypatch.setenv(name, kdc[name])
    return kdc


def curl_negotiate(env, port, url, cache=None):
    """curl --proxy-negotiate through the proxy named "localhost" (the name
    that makes curl ask for HTTP/localhost); (status, body, stderr)."""
    client_env = {name: value for name, value in env.items() if not name.lower().endswith("_proxy")}
    if cache is not None:
        client_env["KRB5CCNAME"] = cache
    result = subprocess.run(["curl", "-sS", "--max-time", str(PEER_SECS), "--proxy-negotiate",
                             "-U", ":", "-x", f"http://localhost:{port}", "-w", "\n%{http_code}",
                             url], env=client_env, capture_output=True, timeout=PEER_SECS + 10)
    body, _, status = result.stdout.rpartition(b"\n")
    return int(status or b"0"), body, result.stderr.decode(errors="replace")


@pytest.mark.parametrize("principal", ["HTTP/localhost@TEST.LOCAL", "GSS_C_NO_NAME"])
def test_negotiate_with_a_real_ticket_signs_alice_on(forward_proxy, kerberos_env, origin,
                                                     principal):
    access = access_xml(allow=[dict(authenticate="true", ip_ranges="127.0.0.1")], ntlm=True,
                        auth_service=f"127.0.0.1:{free_port()}")
    proxy, port, logs = forward_proxy(access=access, extra=["-K", principal])
    url = origin.url(f"/hello?negotiate={principal[:4]}")
    status, body, stderr = curl_negotiate(kerberos_env, port, url)
    assert (status, body) == (200, HELLO_BODY), (stderr, proxy.log_text()[-4000:])
    _, extended = records_for(logs, url)
    assert [fields["user"] for fields in extended] == ["alice@TEST.LOCAL@127.0.0.1"]
    text = proxy.log_text()
    assert "User alice@TEST.LOCAL authenticated" in text
    assert "Proxy-Authorization: Negotiate ***" in text
    assert "GSS_API: Acquire Credentials failed" not in text


def test_negotiate_failures_end_in_the_ordinary_challenge(forward_proxy, kerberos_env,
                                                          auth_service, origin):
    service = auth_service(refuse=True)
    access = access_xml(allow=[dict(authenticate="true", ip_ranges="127.0.0.1")], ntlm=True,
                        auth_service=f"127.0.0.1:{service.port}")
    proxy, port, logs = forward_proxy(access=access, extra=["-K", "HTTP/localhost@TEST.LOCAL"])
    cases = [
        # (credentials, a line the proxy logs)
        (f"Negotiate {base64.b64encode(b'not a kerberos token').decode()}",
         "could not validate: Negotiate ***"),
        # An NTLM message under Negotiate is for the authentication service,
        # which answers with its challenge.
        (f"Negotiate {NEGOTIATE_TOKEN}", "received type 1 NTLM token"),
    ]
    for n, (credentials, line) in enumerate(cases):
        browser = Browser(port)
        try:
            answer = browser.ask(origin.url(f"/hello?bad={n}"), credentials)
        finally:
            browser.close()
        if n == 0:
            assert_ordinary_challenge(answer)
        else:
            assert challenges(answer) == [f"NTLM {CHALLENGE_TOKEN}"]
        assert line in proxy.log_text(), proxy.log_text()[-3000:]
    told = [dict((k.lower(), v) for k, v in headers) for _, headers in service.requests()]
    assert [values["proxy-authorization"] for values in told] == [
        cases[0][0], f"Negotiate {NEGOTIATE_TOKEN}"]
    # Without a ticket curl cannot answer the challenge.
    status, _, _ = curl_negotiate(kerberos_env, port, origin.url("/hello?noticket"),
                                  cache="FILE:/nonexistent")
    assert status == 407
    assert origin.requests() == []
