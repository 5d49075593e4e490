#!/usr/bin/env python3
"""interface_screenshots.py - drives the web interface in headless Chromium
through a running proxy and keeps screenshots of it under docs/.

    python3 scripts/interface_screenshots.py [--binary build/pelmora] [--out docs]

Starts the built proxy on free ports of 127.0.0.1 with the shipped
configuration (a copy, in a temporary directory), points a headless Chromium
(Debian's "chromium") at it as its proxy over the DevTools protocol, and
takes these pictures:
  interface-login.png        the login form (interface credentials set)
  interface-connections.png  "Active connections"
  interface-log.png          "View log entries" with a pattern
  interface-blocked.png      the page a blocked URL gets
  interface-editor.png       the configuration editor on the URL filter, after
                             a deny rule was added through its form
  interface-editor-dialog.png  the editor's form of that rule
and checks on the way that the rule added in the editor blocks the next
request, and still does after "Save settings" and a restart of the proxy
from the saved file.
Every process it starts is stopped at the end, also after a failure. Run by
hand; the tests in `make test` talk raw HTTP and need no browser.
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT_SECS = 30
WIDTH, HEIGHT = 1100, 760


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(predicate, what, timeout=WAIT_SECS):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def stop_process(process):
    """SIGTERM, then SIGKILL when it does not end in time; always reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


# ------------------------------------------------------------- the proxy

def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def write_config(directory, port, user="", password="", deny_file=""):
    """The shipped configuration on 127.0.0.1:<port>, with interface
    credentials and, when <deny_file> is given, one URL-filter deny rule."""
    with open(os.path.join(SOURCE_DIR, "etc", "pelmora.xml"), encoding="utf-8") as handle:
        text = handle.read()
    text = re.sub(r"<port>\d+</port>", f"<port>{port}</port>", text, count=1)
    text = re.sub(r"<interface_username>[^<]*</interface_username>",
                  f"<interface_username>{xml_escape(user)}</interface_username>", text, count=1)
    text = re.sub(r"<interface_password>[^<]*</interface_password>",
                  f"<interface_password>{xml_escape(password)}</interface_password>", text,
                  count=1)
    if deny_file:
        rule = ("<url-filtering>\n    <enabled>true</enabled>\n"
                "    <allow_first>false</allow_first>\n    <template></template>\n"
                "    <deny>\n      <enabled>true</enabled>\n"
                "      <comment>No program downloads</comment>\n"
                "      <ldap_profiles></ldap_profiles>\n      <profiles></profiles>\n"
                "      <host></host>\n"
                f"      <file>{xml_escape(deny_file)}</file>\n"
                "      <ip_ranges></ip_ranges>\n      <template></template>\n"
                "    </deny>\n  </url-filtering>")
        text = re.sub(r"<url-filtering>.*?</url-filtering>", lambda _: rule, text, count=1,
                      flags=re.S)
    path = os.path.join(directory, f"pelmora-{port}.xml")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


class Proxy:
    def __init__(self, binary, directory, config, port):
        self.log = os.path.join(directory, f"pelmora-{port}.log")
        self.output = open(os.path.join(directory, f"stdout-{port}.txt"), "w")
        self.process = subprocess.Popen(
            [binary, "-f", "-c", config, "-s", os.path.join(SOURCE_DIR, "etc", "section.xml"),
             "-l", self.log], stdout=self.output, stderr=subprocess.STDOUT, cwd=directory)
        wait_for(lambda: self.listening(port), f"the proxy on port {port}")

    def listening(self, port):
        if self.process.poll() is not None:
            raise RuntimeError("the proxy stopped: see " + self.log)
        try:
            with open(self.log, encoding="utf-8", errors="replace") as handle:
                return f"listening on 127.0.0.1:{port}" in handle.read()
        except FileNotFoundError:
            return False

    def stop(self):
        stop_process(self.process)
        self.output.close()


# ------------------------------------------- the DevTools protocol, minimal

class DevTools:
    """One page of a headless Chromium, driven over the DevTools websocket
    (text frames only, which is all the protocol uses)."""

    def __init__(self, directory, proxy_port):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=directory)
        command = ["chromium", "--headless=new", "--disable-gpu", "--no-first-run",
                   "--no-default-browser-check", "--hide-scrollbars",
                   f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
                   f"--proxy-server=http://127.0.0.1:{proxy_port}",
                   # Loopback is bypassed unless told otherwise.
                   "--proxy-bypass-list=<-loopback>",
                   f"--window-size={WIDTH},{HEIGHT}", "about:blank"]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        self.stderr_path = os.path.join(directory, "chromium-stderr.txt")
        self.stderr = open(self.stderr_path, "w+")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.sock = None
        self.next_id = 0
        self.events = []
        port = self._devtools_port()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
            targets = json.load(answer)
        page = next(t for t in targets if t.get("type") == "page")
        self._connect(page["webSocketDebuggerUrl"])
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  width=WIDTH, height=HEIGHT, deviceScaleFactor=1, mobile=False)

    def _devtools_port(self):
        found = []

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("chromium stopped: see " + self.stderr_path)
            self.stderr.seek(0)
            match = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", self.stderr.read())
            if match:
                found.append(int(match.group(1)))
            return bool(found)

        wait_for(listening, "chromium's DevTools port")
        return found[0]

    def _connect(self, url):
        match = re.fullmatch(r"ws://([^/:]+):(\d+)(/.*)", url)
        host, port, path = match.group(1), int(match.group(2)), match.group(3)
        self.sock = socket.create_connection((host, port), timeout=WAIT_SECS)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.sock.recv(1)
            if not piece:
                raise RuntimeError("DevTools closed the websocket handshake")
            head += piece
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("DevTools refused the websocket: " + head.decode(errors="replace"))

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        if len(data) < 126:
            header = struct.pack("!BB", 0x81, 0x80 | len(data))
        elif len(data) < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, len(data))
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, len(data))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _read_exactly(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise RuntimeError("DevTools closed the websocket")
            data += piece
        return data

    def _receive(self):
        message = b""
        while True:
            first, second = self._read_exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read_exactly(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read_exactly(8))[0]
            payload = self._read_exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise RuntimeError("DevTools closed the websocket")
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        number = self.next_id
        self._send(json.dumps({"id": number, "method": method, "params": params}))
        while True:
            message = self._receive()
            if message.get("id") == number:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_event(self, method):
        deadline = time.monotonic() + WAIT_SECS
        while time.monotonic() < deadline:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[i]
                    return event
            self.events.append(self._receive())
        raise RuntimeError(f"timed out waiting for {method}")

    def navigate(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def submit(self, expression):
        """Runs <expression>, which submits a form, and waits for the page it loads."""
        self.events.clear()
        self.evaluate(expression)
        self.wait_event("Page.loadEventFired")

    def screenshot(self, path, full_page=False):
        """Writes a picture of the window, or with <full_page> of the whole
        page however long it is."""
        params = {"format": "png"}
        if full_page:
            height = self.evaluate("document.documentElement.scrollHeight")
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": WIDTH, "height": height, "scale": 1})
        data = self.call("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as handle:
            handle.write(base64.b64decode(data))
        print("wrote", os.path.relpath(path, SOURCE_DIR))

    def close(self):
        if self.sock is not None:
            self.sock.close()
        stop_process(self.process)
        self.stderr.close()


# ---------------------------------------------------------------- the run

def page_text(browser):
    return browser.evaluate("document.body ? document.body.innerText : ''") or ""


def run(binary, out, directory):
    started = []
    browsers = []
    try:
        # With interface credentials: the login form, then the pages.
        port = free_port()
        config = write_config(directory, port, user="admin", password="pelmora-demo",
                              deny_file="\\.(exe|msi)$")
        started.append(Proxy(binary, directory, config, port))
        browser = DevTools(directory, port)
        browsers.append(browser)

        browser.navigate("http://pelmora.proxy/connections")
        if "Web interface login" not in page_text(browser):
            raise RuntimeError("no login form: " + page_text(browser)[:500])
        browser.evaluate("document.getElementById('username').value = 'admin'")
        browser.screenshot(os.path.join(out, "interface-login.png"))
        browser.submit("document.getElementById('password').value = 'pelmora-demo';"
                       "document.forms[0].submit()")
        if "Total Active Connections" not in page_text(browser):
            raise RuntimeError("the login did not work: " + page_text(browser)[:500])

        # Some traffic for the pages to show: a blocked download.
        browser.navigate("http://downloads.example/setup.exe")
        if "is blocked" not in page_text(browser):
            raise RuntimeError("the URL filter did not block: " + page_text(browser)[:500])
        browser.screenshot(os.path.join(out, "interface-blocked.png"))

        browser.navigate("http://pelmora.proxy/connections")
        browser.screenshot(os.path.join(out, "interface-connections.png"))

        browser.navigate("http://pelmora.proxy/log")
        browser.submit("document.getElementsByName('pattern')[0].value = 'web interface|blocked';"
                       "document.forms[0].submit()")
        if "blocked" not in page_text(browser):
            raise RuntimeError("the log page shows no match: " + page_text(browser)[:500])
        browser.screenshot(os.path.join(out, "interface-log.png"))

        editor_run(binary, out, directory, browser, started, port)
    finally:
        for browser in browsers:
            browser.close()
        for proxy in started:
            proxy.stop()


def field_input(label):
    """JavaScript for the input of the editor's form row labelled <label>."""
    return ("Array.from(document.querySelectorAll('tr')).find(row => row.cells.length == 2 && "
            f"row.cells[0].innerText.trim() == '{label}').querySelector('input')")


def editor_run(binary, out, directory, browser, started, port):
    """In the editor: add a deny rule through the URL filter's form, see the
    next request blocked, save the configuration and restart the proxy from
    the saved file with the rule still in force."""
    blocked_url = "http://images.example/holiday.jpg"
    browser.navigate(blocked_url)
    if "is blocked" in page_text(browser):
        raise RuntimeError("blocked before the rule was added")
    # A page typed in the address bar has no Referer, so it takes no
    # parameters: choose the section in the editor's own list.
    browser.navigate("http://pelmora.proxy/config")
    browser.submit("document.getElementsByName('section')[0].value = 'url-filtering';"
                   "document.getElementsByName('section')[0].form.submit()")
    browser.submit("document.querySelector('a[href*=\"subsection=deny\"]').click()")
    browser.evaluate(field_input("Comment") + ".value = 'No <b>images</b> today'")
    browser.evaluate(field_input("File") + ".value = '\\\\.(jpe?g|png)$'")
    browser.submit("document.querySelector('input[name=action][value=add]').form.submit()")
    if "No <b>images</b> today" not in page_text(browser):
        raise RuntimeError("the rule was not added: " + page_text(browser)[:800])
    browser.screenshot(os.path.join(out, "interface-editor.png"), full_page=True)
    browser.submit("Array.from(document.querySelectorAll('a')).filter("
                   "a => a.innerText == 'Edit' && a.href.includes('subsection=deny')).pop().click()")
    browser.screenshot(os.path.join(out, "interface-editor-dialog.png"))

    browser.navigate(blocked_url)
    if "is blocked" not in page_text(browser):
        raise RuntimeError("the new rule did not block: " + page_text(browser)[:500])

    saved = os.path.join(directory, "saved.xml")
    browser.navigate("http://pelmora.proxy/save")
    browser.submit(f"document.getElementsByName('filename')[0].value = {json.dumps(saved)};"
                   "document.getElementsByName('filename')[0].form.submit()")
    if "File saved" not in page_text(browser):
        raise RuntimeError("not saved: " + page_text(browser)[:500])
    started.pop().stop()
    restarted = os.path.join(directory, "restarted")
    os.makedirs(restarted)
    started.append(Proxy(binary, restarted, saved, port))
    browser.navigate(blocked_url)
    if "is blocked" not in page_text(browser):
        raise RuntimeError("the rule is gone after the restart: " + page_text(browser)[:500])
    print("the rule added in the editor blocks, also after a restart from the saved file")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(SOURCE_DIR, "build", "pelmora"))
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "docs"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    if shutil.which("chromium") is None:
        sys.exit("chromium is not installed (apt-get install chromium)")
    os.makedirs(args.out, exist_ok=True)
    directory = tempfile.mkdtemp(prefix="pelmora-screenshots-")
    try:
        run(os.path.abspath(args.binary), os.path.abspath(args.out), directory)
    finally:
        if args.keep:
            print("kept", directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
