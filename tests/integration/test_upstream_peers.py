"""Requests chained through upstream peers by the forwarding rules: squid as
an upstream HTTP proxy (open, and with Basic authentication answered with the
rule's or the client's credentials), squid reached through a CONNECT tunnel,
a SOCKS4 server and microsocks as a SOCKS5 server (with and without a
password), for plain HTTP and for CONNECT to a TLS server, each with its
access-log records checked field by field. First, each peer on its own, so
that a failure further down is the proxy's."""
import base64
import os
import pwd
import re
import time

import pytest

from peers import (CHUNKED_BODY, HELLO_BODY, ForwardRule, check_records, curl,
                   one_record)

def test_peers_answer_on_their_own(origin, tls_origin, squid, socks5_open, socks5_auth,
                                   socks4_server, tmp_path):
    tls, ca = tls_origin
    directory = str(tmp_path)
    cases = [
        # (what, url, curl arguments, status, body)
        ("origin", origin.url("/hello"), [], 200, HELLO_BODY),
        ("origin chunked", origin.url("/chunked"), [], 200, CHUNKED_BODY),
        ("TLS origin", tls.url("/hello"), ["--cacert", ca], 200, HELLO_BODY),
        ("squid open", origin.url("/hello"), ["-x", f"127.0.0.1:{squid.open_port}"], 200,
         HELLO_BODY),
        ("squid Basic", origin.url("/hello"),
         ["-x", f"127.0.0.1:{squid.auth_port}", "-U", "alice:alice-pw"], 200, HELLO_BODY),
        ("squid Basic, no credentials", origin.url("/hello"),
         ["-x", f"127.0.0.1:{squid.auth_port}"], 407, None),
        ("squid CONNECT", tls.url("/hello"),
         ["-x", f"127.0.0.1:{squid.open_port}", "--cacert", ca], 200, HELLO_BODY),
        ("microsocks", origin.url("/hello"), ["--socks5", f"127.0.0.1:{socks5_open.port}"], 200,
         HELLO_BODY),
        ("microsocks with password", origin.url("/hello"),
         ["-x", f"socks5://sockuser:sockpw@127.0.0.1:{socks5_auth.port}"], 200, HELLO_BODY),
        ("own SOCKS4", origin.url("/hello"), ["--socks4", f"127.0.0.1:{socks4_server.port}"],
         200, HELLO_BODY),
        ("own SOCKS4a", origin.url("/hello").replace("127.0.0.1", "localhost"),
         ["--socks4a", f"127.0.0.1:{socks4_server.port}"], 200, HELLO_BODY),
    ]
    for what, url, args, status, body in cases:
        result = curl(directory, url, args=args, timeout=30)
        assert result.status == status, (what, result.status, result.stderr)
        if body is not None:
            assert result.body == body, what
    assert squid.wait_log(re.escape(f"GET {origin.url('/hello')}")), "squid logged nothing"
    assert socks4_server.received()[-1][1:] == ("localhost", origin.port)


# Rules name their peer "localhost", so that the log's peer host tells it from
# the origin's 127.0.0.1; the proxy's own name must then be another, since a
# rule for the proxy's own name is never used.
OWN_NAME = "proxy.test"


def squid_rule(squid, port_name, kind="http", username="", password=""):
    return ForwardRule("localhost", getattr(squid, port_name), kind, username, password)


# (id, squid port, rule type, rule user, rule password, client's own
#  credentials, status the client gets, user squid logs)
HTTP_PROXY_CASES = [
    ("open", "open_port", "http", "", "", None, 200, "-"),
    ("basic-rule-credentials", "auth_port", "http", "alice", "alice-pw", None, 200, "alice"),
    ("basic-client-credentials", "auth_port", "http", "", "", "bob:bob-pw", 200, "bob"),
    ("basic-no-credentials", "auth_port", "http", "", "", None, 407, None),
    ("basic-wrong-password", "auth_port", "http", "alice", "wrong-pw", None, 407, None),
    ("tunnel-open", "open_port", "connect", "", "", None, 200, "-"),
    ("tunnel-basic-rule-credentials", "auth_port", "connect", "alice", "alice-pw", None, 200,
     "alice"),
]


@pytest.mark.parametrize("port_name, kind, user, password, client_auth, status, squid_user",
                         [case[1:] for case in HTTP_PROXY_CASES],
                         ids=[case[0] for case in HTTP_PROXY_CASES])
def test_get_through_upstream_http_proxy(forward_proxy, origin, squid, tmp_path, port_name, kind,
                                         user, password, client_auth, status, squid_user):
    proxy, port, logs = forward_proxy(forward=[squid_rule(squid, port_name, kind, user,
                                                          password)],
                                      general={"hostname": OWN_NAME})
    started = time.time()
    squid_mark = len(squid.log_lines())
    target = origin.url(f"/chunked?case={port_name}-{kind}-{user}-{bool(client_auth)}")
    args = ["--proxy-user", client_auth] if client_auth else []
    result = curl(str(tmp_path), target, port, args)
    assert result.status == status, (result.stderr, proxy.log_text()[-4000:])
    native, extended = one_record(logs, target, proxy)
    if status == 200:
        assert result.body == CHUNKED_BODY
        [request] = origin.requests()
        if kind == "http":          # squid carried the request and says so
            assert "upstream-test" in (request.header("Via") or ""), request.headers
            granted = squid.wait_log(f"/200 \\d+ GET {re.escape(target)} ", squid_mark)
        else:                       # squid only opened the tunnel, which ends with the proxy
            assert request.header("Via") is None, request.headers
            proxy.stop()
            granted = squid.wait_log(f"/200 \\d+ CONNECT 127.0.0.1:{origin.port} ", squid_mark)
        assert len(granted) == 1 and granted[0].split()[7] == squid_user, (
            granted, squid.log_lines()[squid_mark:])
    else:
        assert origin.requests() == []
        assert "Basic" in (result.header("Proxy-Authenticate") or ""), result.headers
    check_records(native, extended, port, started, method="GET", url=target, status=status,
                  size=len(result.body), mime=result.header("Content-Type").replace(" ", "%20"),
                  peercode="DEFAULT_PARENT", peer="localhost")


def socks_rule(server, kind, username="", password=""):
    return ForwardRule("localhost", server.port, kind, username, password)


# (id, peer fixture, rule type, user, password, status, peer code, peer host)
# A SOCKS5 route logs the origin as peer (the SOCKS server only relays); a
# SOCKS4 route the SOCKS server.
SOCKS_CASES = [
    ("socks4", "socks4_server", "socks4", "", "", 200, "DEFAULT_PARENT", "localhost"),
    ("socks5", "socks5_open", "socks5", "", "", 200, "DIRECT", "127.0.0.1"),
    ("socks5-password", "socks5_auth", "socks5", "sockuser", "sockpw", 200, "DIRECT",
     "127.0.0.1"),
    ("socks5-wrong-password", "socks5_auth", "socks5", "sockuser", "bad-pw", 503, "DIRECT",
     "pelmora"),
    ("socks5-no-password", "socks5_auth", "socks5", "", "", 503, "DIRECT", "pelmora"),
    ("socks4-refused", "socks4_refusing", "socks4", "", "", 503, "DIRECT", "pelmora"),
]


@pytest.mark.parametrize("peer_fixture, kind, user, password, status, peercode, peer",
                         [case[1:] for case in SOCKS_CASES], ids=[case[0] for case in SOCKS_CASES])
def test_get_through_socks_server(request, forward_proxy, origin, tmp_path, peer_fixture, kind,
                                  user, password, status, peercode, peer):
    server = request.getfixturevalue(peer_fixture)
    # SOCKS4 sends the account the proxy was told to run as for its user id.
    account = pwd.getpwuid(os.geteuid()).pw_name
    proxy, port, logs = forward_proxy(forward=[socks_rule(server, kind, user, password)],
                                      general={"hostname": OWN_NAME}, extra=["-u", account])
    started = time.time()
    target = origin.url(f"/hello?case={peer_fixture}-{user}-{len(password)}")
    result = curl(str(tmp_path), target, port)
    assert result.status == status, (result.stderr, proxy.log_text()[-4000:])
    native, extended = one_record(logs, target, proxy)
    if status == 200:
        assert result.body == HELLO_BODY
        [request_seen] = origin.requests()
        assert request_seen.target == target.split(str(origin.port), 1)[1]
        if kind == "socks4":
            assert (account, "127.0.0.1", origin.port) in server.received()
        check_records(native, extended, port, started, method="GET", url=target, status=200,
                      size=len(HELLO_BODY), mime="text/plain", peercode=peercode, peer=peer)
    else:
        assert origin.requests() == []
        assert b"<html" in result.body.lower(), result.body[:200]
        check_records(native, extended, port, started, method="GET", url=target, status=503,
                      size=0, mime="-", cachecode="TCP_CONNECTION_FAILED", peercode=peercode,
                      peer=peer)
    assert "sockpw" not in proxy.log_text() and "bad-pw" not in proxy.log_text()


# (id, peer fixture, rule: type, user, password, port attribute; peer code, peer host)
CONNECT_CASES = [
    ("squid-open", "squid", "http", "", "", "open_port", "DEFAULT_PARENT", "localhost"),
    ("squid-basic", "squid", "http", "alice", "alice-pw", "auth_port", "DEFAULT_PARENT",
     "localhost"),
    ("squid-tunnel-rule", "squid", "connect", "alice", "alice-pw", "auth_port",
     "DEFAULT_PARENT", "localhost"),
    ("socks4", "socks4_server", "socks4", "", "", "port", "DEFAULT_PARENT", "localhost"),
    ("socks5", "socks5_open", "socks5", "", "", "port", "DIRECT", "127.0.0.1"),
    ("socks5-password", "socks5_auth", "socks5", "sockuser", "sockpw", "port", "DIRECT",
     "127.0.0.1"),
]


@pytest.mark.parametrize("peer_fixture, kind, user, password, port_name, peercode, peer",
                         [case[1:] for case in CONNECT_CASES],
                         ids=[case[0] for case in CONNECT_CASES])
def test_connect_through_upstream(request, forward_proxy, tls_origin, tmp_path, peer_fixture, kind,
                                  user, password, port_name, peercode, peer):
    server = request.getfixturevalue(peer_fixture)
    tls, ca = tls_origin
    rule = ForwardRule("localhost", getattr(server, port_name), kind, user, password)
    proxy, port, logs = forward_proxy(forward=[rule], general={"cports": str(tls.port),
                                                               "hostname": OWN_NAME})
    started = time.time()
    squid_mark = len(server.log_lines()) if peer_fixture == "squid" else 0
    result = curl(str(tmp_path), tls.url("/chunked"), port, ["--cacert", ca])
    assert result.code == 0 and result.status == 200, (result.stderr,
                                                       proxy.log_text()[-4000:])
    assert result.body == CHUNKED_BODY
    assert [r.target for r in tls.requests()] == ["/chunked"]
    url = f"connect://127.0.0.1:{tls.port}/"
    native, extended = one_record(logs, url, proxy)
    if peer_fixture == "squid":
        proxy.stop()                # squid logs a tunnel once it is closed
        granted = server.wait_log(f"/200 \\d+ CONNECT 127.0.0.1:{tls.port} ", squid_mark)
        assert len(granted) == 1 and granted[0].split()[7] == (user or "-"), (
            granted, server.log_lines()[squid_mark:])
    check_records(native, extended, port, started, method="CONNECT", url=url, status=200,
                  size=lambda n: n > len(CHUNKED_BODY), mime="-", peercode=peercode, peer=peer,
                  referer="-")


def basic(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


# (route, rule user and password, client's curl arguments, secrets that must
# not appear: passwords and the Basic tokens that carry them)
CREDENTIAL_CASES = [
    pytest.param("squid-basic", "alice", "alice-pw", [], ["alice-pw", basic("alice", "alice-pw")],
                 id="rule-credentials-to-proxy"),
    pytest.param("squid-basic", "", "", ["--proxy-user", "bob:bob-pw"],
                 ["bob-pw", basic("bob", "bob-pw")], id="client-credentials-to-proxy"),
    pytest.param("squid-tunnel", "alice", "alice-pw", [],
                 ["alice-pw", basic("alice", "alice-pw")], id="rule-credentials-to-tunnel"),
    pytest.param("socks5", "sockuser", "sockpw", [], ["sockpw"], id="socks5-password"),
    pytest.param("direct", "", "", ["-u", "carol:carol-pw"],
                 ["carol-pw", basic("carol", "carol-pw")], id="client-credentials-to-origin"),
]


@pytest.mark.parametrize("route, user, password, args, secrets", CREDENTIAL_CASES)
def test_no_password_reaches_any_log(request, forward_proxy, origin, tmp_path, route, user,
                                     password, args, secrets):
    rules = {
        "squid-basic": lambda: [squid_rule(request.getfixturevalue("squid"), "auth_port", "http",
                                           user, password)],
        "squid-tunnel": lambda: [squid_rule(request.getfixturevalue("squid"), "auth_port",
                                            "connect", user, password)],
        "socks5": lambda: [socks_rule(request.getfixturevalue("socks5_auth"), "socks5", user,
                                      password)],
        "direct": lambda: [],
    }[route]()
    proxy, port, logs = forward_proxy(forward=rules, general={"hostname": OWN_NAME})
    url = origin.url(f"/hello?credentials={route}")
    result = curl(str(tmp_path), url, port, args)
    assert result.status == 200 and result.body == HELLO_BODY, (result.stderr,
                                                                proxy.log_text()[-4000:])
    one_record(logs, url, proxy)
    proxy.stop()
    for name, text in (("system log (debug level)", proxy.log_text()),
                       ("access log", open(logs.native_path).read()),
                       ("extended log", open(logs.extended_path).read())):
        for secret in secrets:
            lines = [line for line in text.splitlines() if secret in line]
            assert not lines, f"{secret!r} in the {name}: {lines[:3]}"
