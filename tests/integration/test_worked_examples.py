"""The worked examples of docs/manual-examples.md, each loaded exactly as the
page shows it and checked for the result the page promises. The XML (and
the PAM service's text) is read from the page itself, so the page and these
tests cannot drift apart.

The examples name the service's own paths (/var/lib/pelmora,
/var/cache/pelmora, /etc/pam.d/pelmora). The proxy sees them in a mount
namespace of its own, where each is a directory of the test: the machine's
real directories are never written."""
import glob
import os
import re
import socket
import xml.etree.ElementTree as ET

import pytest

from conftest import SOURCE_DIR, read_text
from http_caching import ask_proxy, script_origin  # noqa: F401  (script_origin is a fixture)
from mount_namespace import private_paths_preexec
from peers import HELLO_BODY, Answer, curl, records_for
from test_access import crypt_hash
from test_interface import Browser, is_connections_page

PAGE = os.path.join(SOURCE_DIR, "docs", "manual-examples.md")
EXAMPLE_RE = re.compile(r"<!-- example: ([\w-]+) -->\n```(\w+)\n(.*?)```", re.S)


def examples():
    """name -> text of every example block of the page."""
    found = {name: text for name, _, text in EXAMPLE_RE.findall(read_text(PAGE))}
    assert found, f"{PAGE} has no example blocks"
    return found


def test_every_example_of_the_page_is_checked_here():
    checked = {"block-site", "block-category", "password-local", "pam-service", "password-pam",
               "cache-disk", "connect-ports", "interface-password"}
    assert set(examples()) == checked


def with_examples(*names):
    """An edit for launch_proxy(): each named example's element takes the
    place of the configuration's element of the same name."""
    def edit(path):
        tree = ET.parse(path)
        root = tree.getroot()
        for name in names:
            element = ET.fromstring(examples()[name])
            [old] = [child for child in root if child.tag == element.tag]
            root[list(root).index(old)] = element
        tree.write(path, encoding="UTF-8", xml_declaration=True)
    return edit


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace needs root")


# --------------------------------------------------------------------------
# The examples

def test_block_a_site(forward_proxy, origin, tmp_path):
    proxy, port, logs = forward_proxy(edit=with_examples("block-site"))
    for url in ("http://www.games.example/", "http://games.example/", "http://GAMES.example/x"):
        result = curl(str(tmp_path), url, port)
        assert result.status == 403, (url, result.stderr)
        assert b"Page Blocked" in result.body, url
    assert b"http://www.games.example:80/ is blocked" in \
        curl(str(tmp_path), "http://www.games.example/", port).body
    [native], [extended] = records_for(logs, "http://games.example:80/")
    assert (native["cachecode"], extended["filter"]) == ("TCP_DENIED", "url-filter")
    allowed = curl(str(tmp_path), origin.url("/hello"), port)
    assert (allowed.status, allowed.body) == (200, HELLO_BODY)


@needs_root
def test_block_a_category(forward_proxy, origin, tmp_path):
    lib = tmp_path / "var-lib-pelmora"
    (lib / "blacklists" / "games").mkdir(parents=True)
    (lib / "blacklists" / "games" / "domains").write_text("games.example\n")
    (lib / "blacklists" / "games" / "urls").write_text("")
    proxy, port, logs = forward_proxy(edit=with_examples("block-category"),
                                      preexec_fn=private_paths_preexec({"/var/lib/pelmora": lib}))
    assert proxy.wait_log("loaded 1 categories"), proxy.log_text()[-3000:]
    for url in ("http://games.example/", "http://www.games.example/"):
        result = curl(str(tmp_path), url, port)
        assert result.status == 403, (url, result.stderr)
        assert result.header("X-Template") == "blacklisted"
        shown = url.replace(".example/", ".example:80/")
        assert f"{shown} is in the blacklisted games category".encode() in result.body
    allowed = curl(str(tmp_path), origin.url("/hello"), port)
    assert (allowed.status, allowed.body) == (200, HELLO_BODY)


def test_require_a_password_from_a_local_list(forward_proxy, origin, tmp_path):
    proxy, port, logs = forward_proxy(edit=with_examples("password-local"))
    cases = [(None, 407), ("alice:wrong", 407), ("alice:wonderland", 200), ("bob:builder", 200),
             ("bob:wonderland", 407)]
    for n, (credentials, status) in enumerate(cases):
        args = ["--proxy-user", credentials] if credentials else []
        result = curl(str(tmp_path), origin.url(f"/hello?local={n}"), port, args)
        assert result.status == status, (credentials, result.stderr)
        if status == 407:
            assert result.header("Proxy-Authenticate") == 'Basic realm="localhost"'
        else:
            assert result.body == HELLO_BODY
    _, [extended] = records_for(logs, origin.url("/hello?local=2"))
    assert extended["user"] == "alice@127.0.0.1"


@needs_root
def test_require_a_password_through_pam(forward_proxy, origin, tmp_path):
    if not glob.glob("/lib/*/security/pam_pwdfile.so") + glob.glob(
            "/usr/lib/*/security/pam_pwdfile.so"):
        pytest.skip("pam_pwdfile is not installed (scripts/install-deps)")
    pam_d = tmp_path / "pam.d"
    pam_d.mkdir()
    (pam_d / "pelmora").write_text(examples()["pam-service"])
    lib = tmp_path / "var-lib-pelmora"
    lib.mkdir()
    (lib / "passwd").write_text(f"carol:{crypt_hash('carol-pw')}\n")
    proxy, port, logs = forward_proxy(
        edit=with_examples("password-pam"),
        preexec_fn=private_paths_preexec({"/etc/pam.d": pam_d, "/var/lib/pelmora": lib}))
    cases = [(None, 407), ("carol:carol-pw", 200), ("carol:wrong", 407), ("carol:carol-pw", 200)]
    for n, (credentials, status) in enumerate(cases):
        args = ["--proxy-user", credentials] if credentials else []
        result = curl(str(tmp_path), origin.url(f"/hello?pam={n}"), port, args)
        assert result.status == status, (credentials, result.stderr, proxy.log_text()[-3000:])
    log = proxy.log_text()
    assert log.count("PAM: authentication succeeded for carol") == 1, log[-3000:]
    assert "[pam: 7: PAM_AUTH_ERR]" in log


@needs_root
def test_put_the_cache_on_disk(forward_proxy, script_origin, tmp_path):  # noqa: F811
    store = tmp_path / "var-cache-pelmora"
    store.mkdir()
    proxy, port, logs = forward_proxy(
        edit=with_examples("cache-disk"),
        preexec_fn=private_paths_preexec({"/var/cache/pelmora": store}))
    script_origin.script["/page"] = lambda request, n: Answer(
        headers=[("Content-Type", "text/plain"), ("Cache-Control", "max-age=600")],
        body=b"kept on disk\n")
    first = ask_proxy(port, script_origin, "/page")
    second = ask_proxy(port, script_origin, "/page")
    assert (first.status, first.body) == (200, b"kept on disk\n")
    assert (second.status, second.body) == (200, b"kept on disk\n")
    assert "MISS" in first.header("X-Cache") and "HIT" in second.header("X-Cache")
    assert second.header("Age") is not None
    assert len(script_origin.asked("/page")) == 1
    assert "journal missing, all cached objects have been lost" in proxy.log_text()
    files = [os.path.join(top, name) for top, _, names in os.walk(store) for name in names]
    assert os.path.join(str(store), "journal") in files, files
    assert any(b"kept on disk" in open(path, "rb").read() for path in files), files


def test_allow_https_on_another_port(forward_proxy, tmp_path):
    proxy, port, logs = forward_proxy(edit=with_examples("connect-ports"))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind(("127.0.0.1", 8443))
        server.listen(1)
        ours = True
    except OSError:
        ours = False                    # something else listens there: the tunnel reaches it
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
            client.sendall(b"CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n")
            head = client.recv(4096)
            assert head.startswith(b"HTTP/1.1 200 "), head
            if ours:
                server.settimeout(30)
                conn, _ = server.accept()
                with conn:
                    client.sendall(b"through the tunnel")
                    assert conn.recv(100) == b"through the tunnel"
    finally:
        server.close()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        client.sendall(b"CONNECT 127.0.0.1:8444 HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n\r\n")
        head = client.recv(4096)
    assert head.startswith(b"HTTP/1.1 403 "), head
    assert "Breach: general section: denied: method: CONNECT:8444" in proxy.log_text()


def test_set_the_interface_password(forward_proxy, origin, tmp_path):
    proxy, port, logs = forward_proxy(edit=with_examples("interface-password"))
    browser = Browser(port)
    first = browser.get("/connections", referer=None)
    assert first.status == 200 and b"Web interface login" in first.body
    assert not is_connections_page(first)
    token = browser.token(first)
    refused = browser.post("/connections",
                           {"username": "admin", "password": "wrong", "token": token})
    assert b"Web interface login" in refused.body and not is_connections_page(refused)
    browser.page = "http://pelmora.proxy/connections"
    logged_in = browser.post("/connections",
                             {"username": "admin", "password": "change-me", "token": token})
    assert is_connections_page(logged_in), logged_in.body[:2000]
    assert "login refused" in proxy.log_text()
    # The proxy itself needs no password in this example.
    allowed = curl(str(tmp_path), origin.url("/hello"), port)
    assert (allowed.status, allowed.body) == (200, HELLO_BODY)
