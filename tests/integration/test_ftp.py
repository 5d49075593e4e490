"""The FTP gateway against real FTP servers (pyftpdlib) and a scripted one:
downloads in passive and active mode with the section's and the URL's
logins, directory listings with their redirect, sorting, pattern filter and
file operations, reuse of a logged-in control connection, caching of
anonymous downloads only, and the server's word never trusted: a PASV
address elsewhere, an active data connection from another address, a file
longer or shorter than its listing says, and commands too long to send."""
import os
import re
import socket
import subprocess

import pytest

from conftest import free_port, read_text, wait_for
from test_filters import replace_section, rewrite_rule
from peers import SocketReader, curl, read_response, stop_process, wait_port
from scripted_server import ScriptedServer

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftp_server.py")
PY = "/usr/bin/python3"
BIG = bytes(range(256)) * 1024 + b"tail"  # 262148 bytes


class FtpServer:
    """ftp_server.py in its own process on a free port."""

    def __init__(self, root, log_path, user=None, password=None, masquerade=None, idle=None):
        self.port = free_port()
        low = free_port()
        self.root = root
        self.log_path = log_path
        args = [PY, SERVER_SCRIPT, root, str(self.port), str(low), str(low)]
        if user is not None:
            args += ["--user", user, password]
        if masquerade is not None:
            args += ["--masquerade", masquerade]
        if idle is not None:
            args += ["--idle", str(idle)]
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        assert self.process.stdout.readline().strip() == b"ready"
        assert wait_port(self.port, timeout=10)

    def log_text(self):
        return read_text(self.log_path)

    def count(self, pattern):
        return len(re.findall(pattern, self.log_text()))

    def url(self, path, credentials=""):
        return f"ftp://{credentials}127.0.0.1:{self.port}{path}"

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()
        self.log.close()


def make_tree(root):
    os.makedirs(os.path.join(root, "pub", "Sub Dir"))
    files = {
        "pub/a.txt": b"alpha\n",
        "pub/Another.txt": b"A" * 300,
        "pub/big.bin": BIG,
        "pub/zeta.txt": b"z" * 20,
        "pub/a<b>&c.txt": b"odd name\n",
        "pub/Sub Dir/inner.txt": b"inner\n",
    }
    for name, body in files.items():
        with open(os.path.join(root, name), "wb") as handle:
            handle.write(body)


@pytest.fixture
def ftp_servers(tmp_path):
    """Starts FTP servers on demand; all are stopped at the end."""
    started = []

    def start(tree=True, **kwargs):
        root = tmp_path / f"ftp{len(started)}"
        root.mkdir()
        if tree:
            make_tree(str(root))
        server = FtpServer(str(root), str(tmp_path / f"ftp{len(started)}.log"), **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def gateway_edit(rewrite, privileges, ftp):
    """An edit for launch_proxy(): the "rewrite" section holds <rewrite>
    (XML inside it) and the access rule has <privileges> when given; the
    "ftp" section's fields in <ftp> (name -> text) are set."""
    def edit(path):
        if rewrite is not None:
            replace_section(path, "rewrite", rewrite)
        text = read_text(path)
        if privileges is not None:
            text, count = re.subn(r"<privileges>[^<]*</privileges>",
                                  f"<privileges>{privileges}</privileges>", text, count=1)
            assert count == 1
        start_at = text.index("<ftp>")
        end_at = text.index("</ftp>", start_at)
        block = text[start_at:end_at]
        for name, value in ftp.items():
            block, count = re.subn(rf"<{name}>[^<]*</{name}>", f"<{name}>{value}</{name}>",
                                   block)
            assert count == 1, name
        with open(path, "w") as handle:
            handle.write(text[:start_at] + block + text[end_at:])
    return edit


@pytest.fixture
def gateway(forward_proxy):
    """A proxy whose "ftp" section has the given fields (name -> text), whose
    "rewrite" section holds <rewrite> (XML inside it) and whose access rule
    has <privileges> when given.
    Returns (port, logs), the proxy itself as logs.proxy; its output must
    hold no sanitizer report."""
    def start(rewrite=None, privileges=None, **ftp):
        proxy, port, logs = forward_proxy(edit=gateway_edit(rewrite, privileges, ftp))
        logs.proxy = proxy
        return port, logs
    return start


def get(tmp_path, url, port, args=()):
    return curl(str(tmp_path), url, proxy_port=port, args=list(args), timeout=60)


# --------------------------------------------------------------------------
# Downloads

@pytest.mark.parametrize("passive", ["true", "false"], ids=["passive", "active"])
@pytest.mark.parametrize("account", ["section", "url"])
def test_download(tmp_path, ftp_servers, gateway, passive, account):
    if account == "section":
        server = ftp_servers()
        port, _ = gateway(passive=passive)
        url = server.url("/pub/big.bin")
    else:
        server = ftp_servers(user="ftpuser", password="ftp pw")
        port, _ = gateway(passive=passive)
        url = server.url("/pub/big.bin", "ftpuser:ftp%20pw@")
    result = get(tmp_path, url, port)
    assert result.status == 200, result.stderr
    assert result.body == BIG
    assert result.header("Content-Length") == str(len(BIG))
    assert result.header("Last-Modified").endswith(" GMT")
    command = "PASV" if passive == "true" else "PORT"
    assert server.count(rf"<- {command}\b") >= 1, server.log_text()
    user = "anonymous" if account == "section" else "ftpuser"
    assert server.count(rf"USER '{user}' logged in") == 1, server.log_text()


def test_downloads_pass_the_response_stages(tmp_path, ftp_servers, gateway):
    """A body rewrite rule changes a downloaded file as it changes HTTP
    bodies; the length sent is the rewritten body's."""
    server = ftp_servers()
    rules = "    <enabled>true</enabled>\n" + rewrite_rule("alpha", "rewritten-alpha", "body")
    port, _ = gateway(rewrite=rules)
    result = get(tmp_path, server.url("/pub/a.txt"), port)
    assert result.status == 200, result.stderr
    assert result.body == b"rewritten-alpha\n"
    assert result.header("Content-Length") == str(len(b"rewritten-alpha\n"))
    untouched = get(tmp_path, server.url("/pub/big.bin"), port)
    assert untouched.body == BIG


def test_raw_command_shows_listing_and_file_as_they_came(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway(privileges="interface,proxy,connect,bypass,urlcommands")
    base = f"ftp://xx--raw.127.0.0.1:{server.port}"
    listing = get(tmp_path, base + "/pub/", port)
    assert listing.status == 200, listing.stderr
    page = listing.body.decode()
    assert "Raw contents of" in page
    assert re.search(r"-rw\S* +\d+ +\S+ +\S+ +300 .*Another\.txt", page), page
    assert "<form action" not in page
    assert "a&lt;b&gt;&amp;c.txt" in page and "a<b>" not in page
    file = get(tmp_path, base + "/pub/a.txt", port)
    assert file.status == 200, file.stderr
    assert "Raw contents of" in file.body.decode()
    assert "alpha" in file.body.decode()


def test_head_and_missing_file(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway()
    head = get(tmp_path, server.url("/pub/big.bin"), port, ["-I"])
    assert head.status == 200, head.stderr
    assert head.header("Content-Length") == str(len(BIG))
    assert server.count(r"<- RETR") == 0
    missing = get(tmp_path, server.url("/pub/none.txt"), port)
    assert missing.status == 404, missing.stderr
    gone = get(tmp_path, server.url("/nodir/none.txt"), port)
    assert gone.status == 404, gone.stderr
    for method in ("DELETE", "PUT", "POST"):
        refused = get(tmp_path, server.url("/pub/a.txt"), port, ["-X", method, "-d", "x"])
        assert refused.status == 405, (method, refused.stderr)
        assert b"alpha" not in refused.body


def test_bad_password_is_refused(tmp_path, ftp_servers, gateway):
    server = ftp_servers(user="ftpuser", password="right")
    port, logs = gateway()
    result = get(tmp_path, server.url("/pub/a.txt", "ftpuser:wrong@"), port)
    assert result.status == 530, result.stderr
    assert b"alpha" not in result.body
    native, _ = logs.wait(1)
    assert native[-1]["status"] == "530"


def test_logged_in_control_connection_is_reused(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway()
    for path in ("/pub/a.txt", "/pub/zeta.txt", "/pub/"):
        result = get(tmp_path, server.url(path), port)
        assert result.status == 200, result.stderr
    assert server.count(r"USER 'anonymous' logged in") == 1, server.log_text()
    assert server.count(r"<- PASS") == 1


def test_control_connection_closed_while_pooled_is_replaced(tmp_path, ftp_servers, gateway):
    """The server drops idle logins after a second: the next request logs in
    afresh instead of failing over the dead connection."""
    server = ftp_servers(idle=1)
    port, _ = gateway()
    first = get(tmp_path, server.url("/pub/a.txt"), port)
    assert first.status == 200, first.stderr
    assert wait_for(lambda: server.count(r"421 Control connection timed out") == 1, timeout=10), \
        server.log_text()
    second = get(tmp_path, server.url("/pub/zeta.txt"), port)
    assert second.status == 200, second.stderr
    assert second.body == b"z" * 20
    assert server.count(r"USER 'anonymous' logged in") == 2, server.log_text()


def test_only_anonymous_downloads_are_cached(tmp_path, ftp_servers, gateway):
    anonymous = ftp_servers()
    private = ftp_servers(user="ftpuser", password="pw")
    port, _ = gateway()
    for server, credentials in ((anonymous, ""), (private, "ftpuser:pw@")):
        for _ in range(2):
            result = get(tmp_path, server.url("/pub/Another.txt", credentials), port)
            assert result.status == 200, result.stderr
            assert result.body == b"A" * 300
    assert anonymous.count(r"<- RETR") == 1, anonymous.log_text()
    assert private.count(r"<- RETR") == 2, private.log_text()


def test_pasv_address_is_not_followed(tmp_path, ftp_servers, gateway):
    """The server names 127.0.0.2, where nothing listens: the data must still
    come from the control connection's peer."""
    server = ftp_servers(masquerade="127.0.0.2")
    port, _ = gateway()
    result = get(tmp_path, server.url("/pub/a.txt"), port)
    assert result.status == 200, result.stderr
    assert result.body == b"alpha\n"
    assert server.count(r"227 Entering passive mode \(127,0,0,2,") >= 1, server.log_text()


# --------------------------------------------------------------------------
# Listings

ROW = re.compile(r'<td><a href="[^"]*">([^<]*)</a></td>')


def listed(body):
    return [name.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
            for name in ROW.findall(body.decode())]


def test_directory_without_slash_is_redirected(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway()
    result = get(tmp_path, server.url("/pub"), port)
    assert result.status == 302, result.stderr
    assert result.header("Location") == "/pub/"
    assert result.header("Content-Length") == "0"


def test_listing_page_escapes_names(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway()
    result = get(tmp_path, server.url("/pub/"), port)
    assert result.status == 200, result.stderr
    page = result.body.decode()
    assert result.header("Content-Type").startswith("text/html")
    assert "<b>" not in page
    assert '<a href="a%3Cb%3E%26c.txt">a&lt;b&gt;&amp;c.txt</a>' in page
    assert '<a href="Sub%20Dir/">Sub Dir/</a>' in page
    assert f"Directory listing for ftp://127.0.0.1:{server.port}/pub/" in page
    # the name link of a file fetches it through the gateway
    inner = get(tmp_path, server.url("/pub/Sub%20Dir/inner.txt"), port)
    assert inner.body == b"inner\n"


SORT_CASES = [
    # (query, names in page order); the section sorts by name, ascending
    ("", ["a.txt", "a<b>&c.txt", "Another.txt", "big.bin", "Sub Dir/", "zeta.txt"]),
    ("?order=descending&field=name",
     ["zeta.txt", "Sub Dir/", "big.bin", "Another.txt", "a<b>&c.txt", "a.txt"]),
    ("?order=ascending&field=size",
     ["Sub Dir/", "a.txt", "a<b>&c.txt", "zeta.txt", "Another.txt", "big.bin"]),
    ("?order=descending&field=size",
     ["big.bin", "Another.txt", "zeta.txt", "a<b>&c.txt", "a.txt", "Sub Dir/"]),
    ("?action=rematch&argument=%5Ea", ["big.bin", "Sub Dir/", "zeta.txt"]),
    ("?action=rematch&argument=%5Ea&order=descending&field=name",
     ["zeta.txt", "Sub Dir/", "big.bin"]),
]


def test_listing_sort_and_filter(tmp_path, ftp_servers, gateway):
    server = ftp_servers()
    port, _ = gateway()
    for query, names in SORT_CASES:
        result = get(tmp_path, server.url("/pub/" + query), port)
        assert result.status == 200, (query, result.stderr)
        assert listed(result.body) == names, query


def page_request(port, method, url, headers=(), body=b""):
    """One raw request for <url> through the proxy on <port>, as a browser
    sends it (a form body is url-encoded); the response."""
    host = url.split("/")[2].split("@")[-1]
    lines = [f"{method} {url} HTTP/1.1", f"Host: {host}", "Connection: close"] + list(headers)
    if method == "POST":
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  f"Content-Length: {len(body)}"]
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return read_response(SocketReader(sock))


def listing_session(port, url):
    """The listing at <url> fetched by a browser without cookies: the
    browser-session cookie it is given and the token of its operations form."""
    response = page_request(port, "GET", url)
    assert response is not None and response.status == 200
    cookie = response.header("Set-Cookie")
    assert cookie is not None and cookie.startswith("session="), response.headers
    page = response.body.decode()
    assert '<form action="/pub/" method="POST">' in page, page
    token = re.search(r'<input type="hidden" name="token" value="([0-9a-f]+)">', page)
    assert token is not None, page
    return cookie.split(";")[0], token.group(1)


def post_operation(port, url, query, cookie, token, referer):
    """The listing's operations form sent as a browser sends it."""
    headers = [f"Cookie: {cookie}"] if cookie else []
    if referer:
        headers.append(f"Referer: {referer}")
    body = query + (f"&token={token}" if token else "")
    return page_request(port, "POST", url, headers, body.encode())


def test_listing_file_operations(tmp_path, ftp_servers, gateway):
    """Each operation of the listing's form, sent as its POST with the
    browser's cookie and token from the listing itself."""
    server = ftp_servers(user="ftpuser", password="pw")
    port, _ = gateway()
    pub = os.path.join(server.root, "pub")
    url = server.url("/pub/", "ftpuser:pw@")
    cookie, token = listing_session(port, url)
    referer = server.url("/pub/")
    cases = [
        # (form fields, check on the server's disk afterwards)
        ("action=delete&filename=zeta.txt", lambda: not os.path.exists(f"{pub}/zeta.txt")),
        ("action=mkdir&argument=new%20dir", lambda: os.path.isdir(f"{pub}/new dir")),
        ("action=rename&filename=a.txt&argument=renamed.txt",
         lambda: os.path.exists(f"{pub}/renamed.txt") and not os.path.exists(f"{pub}/a.txt")),
        ("action=rmdir&filename=new%20dir", lambda: not os.path.exists(f"{pub}/new dir")),
        ("action=raw&argument=MKD%20raw", lambda: os.path.isdir(f"{pub}/raw")),
    ]
    for query, check in cases:
        result = post_operation(port, url, query, cookie, token, referer)
        assert result is not None and result.status == 200, query
        assert check(), query
        assert b"Nothing was done" not in result.body, query
    names = listed(result.body)
    assert "renamed.txt" in names and "raw/" in names and "zeta.txt" not in names


FORGED_OPERATIONS = [
    # (form fields, what must still hold on the server's disk)
    ("action=delete&filename=victim.txt", lambda pub: os.path.exists(f"{pub}/victim.txt")),
    ("action=rename&filename=victim.txt&argument=moved.txt",
     lambda pub: os.path.exists(f"{pub}/victim.txt") and not os.path.exists(f"{pub}/moved.txt")),
    ("action=mkdir&argument=planted", lambda pub: not os.path.exists(f"{pub}/planted")),
    ("action=rmdir&filename=keep", lambda pub: os.path.isdir(f"{pub}/keep")),
    ("action=raw&argument=DELE%20victim.txt", lambda pub: os.path.exists(f"{pub}/victim.txt")),
]


def test_listing_operations_are_refused_unless_from_the_form(ftp_servers, gateway):
    """With the section's FTP account configured, a plain GET carrying an
    operation (a link, an image on another site) only lists; so does a POST
    without the browser's cookie and token, or sent from another site's
    page. Nothing on the server changes, and the page says so."""
    server = ftp_servers(user="ftpuser", password="pw")
    port, logs = gateway(user="ftpuser", password="pw")
    pub = os.path.join(server.root, "pub")
    with open(os.path.join(pub, "victim.txt"), "wb") as handle:
        handle.write(b"precious\n")
    os.mkdir(os.path.join(pub, "keep"))
    url = server.url("/pub/")
    own_page = server.url("/pub/")
    foreign = "http://attacker.test/page.html"
    for query, intact in FORGED_OPERATIONS:
        # The probe as it was found: a GET from anywhere, no cookie.
        result = page_request(port, "GET", f"{url}?{query}", [f"Referer: {foreign}"])
        assert result is not None and result.status == 200, query
        assert intact(pub), query
        assert b"Nothing was done" in result.body, query
    cookie, token = listing_session(port, url)
    for query, intact in FORGED_OPERATIONS:
        attempts = {
            "GET with cookie and token": page_request(
                port, "GET", f"{url}?{query}&token={token}",
                [f"Cookie: {cookie}", f"Referer: {own_page}"]),
            "POST without cookie or token": post_operation(port, url, query, None, None,
                                                           foreign),
            "POST from another site": post_operation(port, url, query, cookie, token, foreign),
            "POST without a referer": post_operation(port, url, query, cookie, token, None),
            "POST with another token": post_operation(port, url, query, cookie, "0" * 32,
                                                      own_page),
            "POST without the cookie": post_operation(port, url, query, None, token, own_page),
        }
        for what, result in attempts.items():
            assert result is not None and result.status == 200, (query, what)
            assert intact(pub), (query, what)
            assert b"Nothing was done" in result.body, (query, what)
            assert "victim.txt" in listed(result.body), (query, what)
    assert server.count(r"<- (DELE|RNFR|RNTO|MKD|RMD)\b") == 0, server.log_text()
    assert "refused for" in logs.proxy.log_text()


# --------------------------------------------------------------------------
# A scripted server: what a real one would not do

class ScriptedFtp(ScriptedServer):
    """One-file FTP server on 127.0.0.1: /files/ holds <name>, listed with
    <listed_size> bytes (under <listed_name> when given) and sent as
    <content>. In active mode it can first connect from 127.0.0.2 (<rogue>)
    and send b"EVIL" there. Every command line it receives is kept in
    <lines>."""

    def __init__(self, name, listed_size, content, rogue=False, listed_name=None):
        self.name, self.listed_size, self.content, self.rogue = name, listed_size, content, rogue
        self.listed_name = listed_name or name
        self.lines = []
        # The backlog socket.create_server() gives.
        super().__init__(backlog=128)

    def url(self, path):
        return f"ftp://127.0.0.1:{self.port}{path}"

    def handle(self, conn, number):
        conn.settimeout(10)
        reader = conn.makefile("rb")
        data_to = None      # (host, port) named by PORT
        passive = None      # listening socket after PASV

        def say(text):
            conn.sendall(text.encode() + b"\r\n")

        def open_data():
            if passive is not None:
                passive.settimeout(10)
                return passive.accept()[0]
            if self.rogue:
                evil = socket.socket()
                evil.bind(("127.0.0.2", 0))
                evil.connect(data_to)
                evil.sendall(b"EVIL")
                evil.close()
            return socket.create_connection(data_to, timeout=10)

        def send_data(payload):
            nonlocal passive
            say("150 opening")
            data = open_data()
            data.sendall(payload)
            data.close()
            if passive is not None:
                passive.close()
                passive = None
            say("226 done")

        say("220 scripted")
        try:
            while not self.stopping.is_set():
                raw = reader.readline(65536)
                if not raw:
                    break
                line = raw.decode("latin-1").rstrip("\r\n")
                self.lines.append(line)
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                if verb == "USER":
                    say("331 password")
                elif verb in ("PASS", "TYPE"):
                    say("230 in" if verb == "PASS" else "200 binary")
                elif verb == "CWD":
                    say("250 ok" if arg in ("/", "/files/") else "550 not a directory")
                elif verb == "PASV":
                    passive = socket.create_server(("127.0.0.1", 0))
                    port = passive.getsockname()[1]
                    say(f"227 passive (127,0,0,1,{port >> 8},{port & 255})")
                elif verb == "PORT":
                    numbers = [int(n) for n in arg.split(",")]
                    data_to = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
                    say("200 port")
                elif verb == "LIST":
                    send_data(f"-rw-r--r-- 1 u g {self.listed_size} Jan 02 2020 "
                              f"{self.listed_name}\r\n".encode())
                elif verb == "RETR" and arg == f"/files/{self.name}":
                    send_data(self.content)
                elif verb == "QUIT":
                    say("221 bye")
                    break
                else:
                    say("550 no")
        except OSError:
            pass
        finally:
            reader.close()
            conn.close()


@pytest.fixture
def scripted():
    started = []

    def start(*args, **kwargs):
        server = ScriptedFtp(*args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def test_active_data_only_from_the_server(tmp_path, scripted, gateway):
    server = scripted("f.bin", 11, b"the-content", rogue=True)
    port, logs = gateway(passive="false")
    result = get(tmp_path, server.url("/files/f.bin"), port)
    assert result.status == 200, result.stderr
    assert result.body == b"the-content"
    assert any(line.startswith("PORT ") for line in server.lines), server.lines
    assert logs.proxy.wait_log("data connection from 127.0.0.2 refused: not the server")


SIZE_CASES = [
    # (listed size, content, body the client gets, whether the client
    #  connection is closed after it)
    (11, b"the-content", b"the-content", False),
    (20, b"the-content", None, True),           # shorter: the client sees it cut
    (3, b"the-content", b"the", True),          # longer: never more than declared
]


@pytest.mark.parametrize("listed, content, body, closed", SIZE_CASES)
def test_declared_length_matches_what_is_relayed(scripted, gateway, listed, content, body,
                                                 closed):
    """A raw keep-alive client: after the declared bytes nothing else may
    arrive on the connection, and a body cut short ends it."""
    server = scripted("f.bin", listed, content)
    port, _ = gateway()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(f"GET {server.url('/files/f.bin')} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1:{server.port}\r\n\r\n".encode())
        reader = SocketReader(sock)
        if body is None:
            with pytest.raises(ValueError, match="ended 9 bytes early"):
                read_response(reader)
            return
        response = read_response(reader)
        assert response.status == 200
        assert response.header("Content-Length") == str(listed)
        assert response.body == body
        sock.settimeout(3 if closed else 0.5)
        try:
            extra = sock.recv(100)
        except socket.timeout:
            extra = None            # still open, nothing more: kept alive
        assert extra == (b"" if closed else None)


def test_file_missing_from_its_listing_is_still_fetched(scripted, gateway):
    """No length and no date to give: the body runs until the client
    connection closes."""
    server = scripted("f.bin", 11, b"the-content", listed_name="other.bin")
    port, _ = gateway()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(f"GET {server.url('/files/f.bin')} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1:{server.port}\r\n\r\n".encode())
        response = read_response(SocketReader(sock))
    assert response.status == 200
    assert response.header("Content-Length") is None
    assert response.header("Last-Modified") is None
    assert response.body == b"the-content"
    assert "RETR /files/f.bin" in server.lines


def test_sizes_past_four_gigabytes(tmp_path, scripted, gateway):
    server = scripted("huge.iso", 6000000000, b"")
    port, _ = gateway()
    result = get(tmp_path, server.url("/files/huge.iso"), port, ["-I"])
    assert result.status == 200, result.stderr
    assert result.header("Content-Length") == "6000000000"


def test_commands_are_refused_not_cut(tmp_path, scripted, gateway):
    server = scripted("f.bin", 11, b"the-content")
    port, _ = gateway()
    long_name = "n" * 1100
    result = get(tmp_path, server.url(f"/files/{long_name}"), port)
    assert result.status == 414, result.stderr
    broken = get(tmp_path, server.url("/files/a%0d%0aDELE%20f.bin"), port)
    assert broken.status in (400, 403), broken.stderr
    assert all(len(line) + 2 <= 1024 for line in server.lines), [len(x) for x in server.lines]
    assert not any(line.startswith("DELE") for line in server.lines), server.lines
    # the control connection is still in step afterwards
    result = get(tmp_path, server.url("/files/f.bin"), port)
    assert result.body == b"the-content"


def test_stale_copy_is_checked_against_the_listing(tmp_path, ftp_servers, gateway):
    """A client that asks for revalidation gets the stored copy while the
    listing shows the same date, and a fresh download once the file changed."""
    server = ftp_servers()
    port, _ = gateway()
    path = os.path.join(server.root, "pub", "zeta.txt")
    revalidate = ["-H", "Cache-Control: no-cache"]
    first = get(tmp_path, server.url("/pub/zeta.txt"), port)
    assert first.body == b"z" * 20
    again = get(tmp_path, server.url("/pub/zeta.txt"), port, revalidate)
    assert again.status == 200, again.stderr
    assert again.body == b"z" * 20
    assert server.count(r"<- RETR") == 1, server.log_text()
    with open(path, "wb") as handle:
        handle.write(b"changed")
    stat = os.stat(path)
    os.utime(path, (stat.st_atime, stat.st_mtime - 86400 * 3))
    changed = get(tmp_path, server.url("/pub/zeta.txt"), port, revalidate)
    assert changed.status == 200, changed.stderr
    assert changed.body == b"changed"
    assert server.count(r"<- RETR") == 2, server.log_text()
