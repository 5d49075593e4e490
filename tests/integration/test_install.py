"""`cmake --install` of the build under test into a scratch DESTDIR, and what
it puts there, checked with the programs that read each file: the unit with
systemd-analyze, the account file with systemd-sysusers, the manual page with
man, the rotation file with logrotate, and the installed configuration by
starting the installed binary exactly as the unit starts it. Also the sample
configuration itself: a line on every option; and neither configuration nor
the manual page calls a feature missing."""
import contextlib
import gzip
import os
import re
import shlex
import signal
import socket
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import (BINARY, CONFIG_FILE, SECTION_FILE, SOURCE_DIR, free_port, make_config,
                      read_text, wait_for)
from peers import (ACCESS_LEGEND, EXTENDED_LEGEND, AccessLogs, proxy_request, read_response,
                   SocketReader, stop_process)

SAMPLE_FILE = os.path.join(SOURCE_DIR, "etc", "pelmora.sample.xml")
LOG_DIR = "/var/log/pelmora/"       # the unit's LogsDirectory


class Installed:
    """The files one `cmake --install` put under <root>, found by name and
    through the paths the unit names."""

    def __init__(self, root):
        self.root = str(root)
        self.unit_path = self.find("pelmora.service", "systemd/system")
        self.unit = read_text(self.unit_path)
        self.command = shlex.split(self.setting("ExecStart"))
        self.binary = self.inside(self.command[0])
        self.config = self.inside(self.option("-c"))
        self.section = self.inside(self.option("-s"))
        self.manual = self.find("pelmora.8", "man8")
        self.sysusers = self.find("pelmora.conf", "sysusers.d")
        self.logrotate = self.find("pelmora", "logrotate.d")

    def find(self, name, parent):
        found = [os.path.join(directory, name) for directory, _, files in os.walk(self.root)
                 if name in files and directory.endswith("/" + parent)]
        assert len(found) == 1, f"{name} under */{parent}: {found}"
        return found[0]

    def inside(self, path):
        assert path.startswith("/"), path
        return self.root + path

    def setting(self, key):
        values = re.findall(rf"^{key}=(.*)$", self.unit, re.M)
        assert len(values) == 1, f"{key}= in the unit: {values}"
        return values[0]

    def option(self, name):
        return self.command[self.command.index(name) + 1]


def cmake_install(root):
    build_dir = os.path.dirname(os.path.abspath(BINARY))
    result = subprocess.run(["cmake", "--install", build_dir], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, DESTDIR=str(root)))
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    cmake_install(root)
    return Installed(root)


def test_install_puts_binary_configuration_and_section_file_where_the_unit_looks(installed):
    assert os.access(installed.binary, os.X_OK), installed.binary
    sample = read_text(SAMPLE_FILE)
    assert read_text(installed.config) == sample
    assert read_text(installed.config + ".sample") == sample
    assert read_text(installed.section) == read_text(SECTION_FILE)
    # The configuration may hold passwords: not for every account to read.
    assert os.stat(installed.config).st_mode & 0o777 == 0o640


def test_install_keeps_an_administrators_configuration(tmp_path):
    cmake_install(tmp_path)
    first = Installed(tmp_path)
    edited = read_text(first.config).replace("<hostname>localhost</hostname>",
                                             "<hostname>proxy.example.org</hostname>")
    with open(first.config, "w") as handle:
        handle.write(edited)
    with open(first.config + ".sample", "w") as handle:
        handle.write("stale")
    cmake_install(tmp_path)
    assert read_text(first.config) == edited
    assert read_text(first.config + ".sample") == read_text(SAMPLE_FILE)


# ---------------------------------------------------------------------------
# The unit. systemd-analyze checks that ExecStart names an executable, so it
# reads a copy whose binary path points into DESTDIR; the man page that
# Documentation= names is looked up there too. Any line it prints is a fault.

def analyze(installed, unit_text, directory):
    path = os.path.join(str(directory), "pelmora.service")
    with open(path, "w") as handle:
        handle.write(unit_text)
    manpath = os.path.dirname(os.path.dirname(installed.manual))
    return subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, MANPATH=manpath))


def unit_in_destdir(installed):
    binary = installed.command[0]
    text = installed.unit.replace(f"ExecStart={binary} ", f"ExecStart={installed.binary} ")
    assert text != installed.unit
    return text


# (case, change to the unit, whether systemd-analyze must pass it)
UNIT_CASES = [
    ("installed", lambda text: text, True),
    ("misspelled key", lambda text: text.replace("NoNewPrivileges=", "NoNewPrivilege="), False),
    ("bad value", lambda text: text.replace("ProtectSystem=strict", "ProtectSystem=always"),
     False),
    ("missing binary", lambda text: text.replace("/sbin/pelmora ", "/sbin/pelmora-gone "),
     False),
    ("missing man page", lambda text: text.replace("man:pelmora(8)", "man:pelmora-gone(8)"),
     False),
]


@pytest.mark.parametrize("case, change, is_clean", UNIT_CASES,
                         ids=[case[0] for case in UNIT_CASES])
def test_systemd_analyze_verifies_the_unit(installed, tmp_path, case, change, is_clean):
    text = change(unit_in_destdir(installed))
    assert case == "installed" or text != unit_in_destdir(installed), "the change did nothing"
    result = analyze(installed, text, tmp_path)
    output = (result.stdout + result.stderr).strip()
    assert (result.returncode == 0 and output == "") == is_clean, output


def test_sysusers_file_creates_the_account_the_unit_runs_as(installed, tmp_path):
    (tmp_path / "etc").mkdir()
    result = subprocess.run(["systemd-sysusers", f"--root={tmp_path}", installed.sysusers],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    users = [line.split(":") for line in read_text(tmp_path / "etc" / "passwd").splitlines()]
    groups = [line.split(":") for line in read_text(tmp_path / "etc" / "group").splitlines()]
    [user] = [entry for entry in users if entry[0] == installed.setting("User")]
    [group] = [entry for entry in groups if entry[0] == installed.setting("Group")]
    assert user[3] == group[2], "the account's primary group is the unit's group"
    assert int(user[2]) < 1000, "a system account"


# ---------------------------------------------------------------------------
# The manual page.

def render(page):
    result = subprocess.run(["man", "-l", "--warnings", page], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, MANWIDTH="80"))
    return result


def usage_options():
    """The options `pelmora -h` lists, as "-c", "-s", ..."""
    result = subprocess.run([BINARY, "-h"], capture_output=True, text=True, timeout=30)
    options = re.findall(r"^ (-[A-Za-z])\b", result.stderr, re.M)
    assert len(options) > 20, result.stderr
    return options


def test_manual_page_renders_without_warnings(installed, tmp_path):
    result = render(installed.manual)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # The same check on a page with an unknown macro: it must complain.
    broken = tmp_path / "pelmora.8"
    broken.write_text(read_text(installed.manual).replace(".SH SIGNALS", ".SX SIGNALS"))
    assert "warning" in render(str(broken)).stderr


def test_manual_page_documents_every_option_signal_file_and_log_format(installed):
    text = render(installed.manual).stdout
    headings = set(re.findall(r"^ {7}(-[A-Za-z])\b", text, re.M))
    missing = [option for option in usage_options() if option not in headings]
    assert missing == [], f"options without an entry: {missing}"
    for signal_name in ("SIGTERM", "SIGINT", "SIGUSR1", "SIGHUP", "SIGUSR2"):
        assert signal_name in text, signal_name
    flat = " ".join(text.split())
    for path in (installed.command[0], installed.option("-c"), installed.option("-s"),
                 installed.option("-l"), installed.option("-a"), installed.option("-e")):
        assert path in flat, path
    for legend in (ACCESS_LEGEND, EXTENDED_LEGEND):
        assert " ".join(legend.split()) in flat, legend


# ---------------------------------------------------------------------------
# The installed binary with the installed configuration, started as the unit
# starts it: its paths inside DESTDIR, its logs in a scratch directory, the
# configuration on a free port.

def service_command(installed, workdir, port):
    config = make_config(workdir, port, source=installed.config)
    command = [installed.binary]
    for arg in installed.command[1:]:
        if arg == installed.option("-c"):
            command.append(config)
        elif arg.startswith(LOG_DIR):
            command.append(os.path.join(str(workdir), arg[len(LOG_DIR):]))
        elif arg.startswith("/"):
            command.append(installed.inside(arg))
        else:
            command.append(arg)
    return command


@contextlib.contextmanager
def service(installed, workdir):
    port = free_port()
    with open(os.path.join(str(workdir), "stdout.txt"), "w") as output:
        process = subprocess.Popen(service_command(installed, workdir, port), stdout=output,
                                   stderr=subprocess.STDOUT, cwd=str(workdir))
        try:
            log = os.path.join(str(workdir), "pelmora.log")
            assert wait_for(lambda: f"listening on 127.0.0.1:{port}" in read_text(log)
                            or process.poll() is not None, 30), read_text(log)
            assert process.poll() is None, read_text(log)
            yield process, port
        finally:
            stop_process(process)


def get(origin, port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=["Connection: close"]))
        response = read_response(SocketReader(sock))
        return response.status if response is not None else 0


def holds_open(process, paths):
    """Whether the process has any of <paths> open."""
    fd_dir = f"/proc/{process.pid}/fd"
    targets = set()
    for name in os.listdir(fd_dir):
        with contextlib.suppress(OSError):
            targets.add(os.readlink(os.path.join(fd_dir, name)))
    return any(path in targets for path in paths)


def test_installed_configuration_starts_the_installed_binary_cleanly(installed, origin,
                                                                      tmp_path):
    logs = AccessLogs(str(tmp_path))
    with service(installed, tmp_path) as (process, port):
        assert get(origin, port, "/hello") == 200
        native, extended = logs.wait(1)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=15) == 0
    assert [record["url"] for record in native] == [origin.url("/hello")]
    assert [record["status"] for record in extended] == ["200"]
    system_log = read_text(tmp_path / "pelmora.log")
    faults = [line for line in system_log.splitlines() if " error: " in line or " warn: " in line]
    assert faults == [], system_log


def test_rotation_on_sigusr1_keeps_and_compresses_every_log(installed, origin, tmp_path):
    logs = AccessLogs(str(tmp_path))
    with service(installed, tmp_path) as (process, port):
        assert get(origin, port, "/hello") == 200
        logs.wait(1)
        process.send_signal(signal.SIGUSR1)
        names = ("pelmora.log", "access.log", "extended.log")

        def compressed():
            return {name: [entry for entry in os.listdir(tmp_path)
                           if re.fullmatch(rf"\d{{14}}-{re.escape(name)}\.gz", entry)]
                    for name in names}

        def plain():
            return [entry for entry in os.listdir(tmp_path) if re.fullmatch(r"\d{14}-.*\.log",
                                                                            entry)]
        # A compressed copy is complete once its plain file is gone.
        assert wait_for(lambda: all(compressed().values()) and plain() == [], 30), (
            os.listdir(tmp_path))
        assert get(origin, port, "/chunked") == 200
        native, _ = logs.wait(1)
    kept = {name: gzip.decompress((tmp_path / found[0]).read_bytes()).decode()
            for name, found in compressed().items()}
    assert origin.url("/hello") in kept["access.log"]
    assert origin.url("/hello") in kept["extended.log"]
    assert "Recieved Signal for Log Rotation" in kept["pelmora.log"]
    assert [record["url"] for record in native] == [origin.url("/chunked")]


def test_logrotate_moves_the_logs_aside_and_the_proxy_starts_new_ones(installed, origin,
                                                                     tmp_path):
    logs = AccessLogs(str(tmp_path))
    with service(installed, tmp_path) as (process, port):
        assert get(origin, port, "/hello") == 200
        logs.wait(1)
        # The installed file with the log directory moved and the service's
        # signal sent to this process instead of through systemd.
        text, n_signals = re.subn(r"^\s*systemctl kill .*SIGUSR1 pelmora\.service.*$",
                                  f"        kill -USR1 {process.pid}",
                                  read_text(installed.logrotate), flags=re.M)
        assert n_signals == 1, read_text(installed.logrotate)
        config = tmp_path / "logrotate.conf"
        config.write_text(text.replace(LOG_DIR, f"{tmp_path}/"))
        result = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "logrotate.state"),
                                 str(config)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        names = ("pelmora.log", "access.log", "extended.log")

        def moved():
            return {name: [entry for entry in os.listdir(tmp_path)
                           if re.fullmatch(rf"{re.escape(name)}-\d{{8}}-\d{{6}}", entry)]
                    for name in names}
        assert all(len(found) == 1 for found in moved().values()), os.listdir(tmp_path)
        moved_paths = [str(tmp_path / found[0]) for found in moved().values()]
        assert wait_for(lambda: not holds_open(process, moved_paths), 15)
        assert get(origin, port, "/chunked") == 200
        native, extended = logs.wait(1)
    old = {name: read_text(tmp_path / found[0]) for name, found in moved().items()}
    assert origin.url("/hello") in old["access.log"] and origin.url("/chunked") not in old[
        "access.log"]
    assert origin.url("/hello") in old["extended.log"]
    assert [record["url"] for record in native] == [origin.url("/chunked")]
    assert [record["status"] for record in extended] == ["200"]
    # The proxy found nothing left to move itself: no time-stamped copies.
    assert [entry for entry in os.listdir(tmp_path) if re.match(r"\d{14}-", entry)] == []


# ---------------------------------------------------------------------------
# The sample configuration: every section and option the section file
# declares, each element with its own line of comment.

def test_sample_configuration_has_every_option_each_with_a_comment():
    declared = ET.parse(SECTION_FILE).getroot()
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    sample = ET.parse(SAMPLE_FILE, parser=parser).getroot()
    sections = {element.tag: element for element in sample if isinstance(element.tag, str)}
    for section in declared:
        assert section.tag in sections, f"section {section.tag} missing"
        options = [element.tag for element in sections[section.tag]
                   if isinstance(element.tag, str)]
        globals_ = section.find("global")
        for option in (globals_ if globals_ is not None else []):
            assert option.tag in options, f"{section.tag}/{option.tag} missing"

    uncommented = []

    def walk(parent, path):
        previous = None
        for child in parent:
            if child.tag is ET.Comment:
                previous = child
                continue
            where = f"{path}/{child.tag}"
            if previous is None or "\n" in previous.text.strip():
                uncommented.append(where)
            walk(child, where)
            previous = None
    walk(sample, "")
    assert uncommented == [], f"without a one-line comment: {uncommented}"


# ---------------------------------------------------------------------------
# What the shipped files say the proxy has: every section the section file
# declares is built, so no comment of either configuration and no sentence
# of the manual page may call a feature missing or still to come.

MISSING_FEATURE = re.compile(
    r"not (?:yet )?built|not yet|\bno\b[^.]*\byet\b|\byet to\b|\bunimplemented\b"
    r"|(?:is|are) not (?:yet )?(?:implemented|supported|available)", re.I)


def comments_by_section(path):
    """The comments of the configuration at <path>: (section, text) for each,
    the section being the one the comment stands in or before ("" for the
    file's own)."""
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    root = ET.parse(path, parser=parser).getroot()
    found = []
    before = []
    for element in root:
        if element.tag is ET.Comment:
            before.append(element.text)
            continue
        found += [(element.tag, text) for text in before]
        before = []
        found += [(element.tag, inner.text) for inner in element.iter()
                  if inner.tag is ET.Comment]
    with open(path, encoding="utf-8") as handle:
        head = handle.read().split("<pelmora>", 1)[0]
    found += [("", text) for text in re.findall(r"<!--(.*?)-->", head, re.S)]
    return found


def test_configurations_call_no_section_missing():
    declared = [section.tag for section in ET.parse(SECTION_FILE).getroot()]
    assert len(declared) > 20, declared
    for path in (CONFIG_FILE, SAMPLE_FILE):
        comments = comments_by_section(path)
        assert comments, path
        named = {section for section, _ in comments}
        assert "" in named, f"{path}: no comment at the top"
        stale = [(section, " ".join(text.split())) for section, text in comments
                 if MISSING_FEATURE.search(text)]
        assert stale == [], f"{path} calls these missing: {stale}"
    # The check itself catches the words it looks for.
    assert MISSING_FEATURE.search("Disk stores: not built yet.")
    assert MISSING_FEATURE.search("No object is served from a cache yet.")
    assert not MISSING_FEATURE.search("(not used yet)")


def test_manual_page_describes_a_filtering_and_caching_proxy(installed):
    # The page as installed, its lines joined: rendered, words may break.
    text = " ".join(read_text(installed.manual).replace("\\-", "-").split())
    assert "pelmora - multi-threaded filtering and caching HTTP proxy" in text, text[:300]
    description = text.split(".SH DESCRIPTION", 1)[1].split(".SH OPTIONS", 1)[0]
    for feature in ("is a multi-threaded filtering and caching HTTP proxy", "cache",
                    "disk stores", "ftp URLs", "MIME", "keyword", "header", "DNS and URL "
                    "blacklists", "ICP", "CARP", "LDAP", "ICAP"):
        assert feature in description, (feature, description)
    stale = [sentence for sentence in re.split(r"(?<=\.) ", text)
             if MISSING_FEATURE.search(sentence)]
    assert stale == [], stale
