"""What start-up says when it cannot go on, or goes on without something:
the path or port, and the system's reason, on one line. Run through the real
binary as root, which drops to "nobody" with -u where a test needs a file it
cannot reach."""
import os
import pathlib
import re
import shutil
import signal
import socket
import tempfile

import pytest

from conftest import CONFIG_FILE, SECTION_FILE, Proxy, free_port, make_config, read_text, run

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="drops to the user nobody")


@pytest.fixture
def open_dir():
    """A directory everyone may use (pytest's own tmp_path is root's alone),
    holding "locked": root's, mode 0700, which nobody can enter."""
    directory = tempfile.mkdtemp(prefix="pelmora-reasons-")
    os.chmod(directory, 0o777)
    os.mkdir(os.path.join(directory, "locked"), 0o700)
    try:
        yield directory
    finally:
        pid_path = os.path.join(directory, "pelmora.pid")
        if os.path.exists(pid_path):
            # A daemon that should not have started.
            try:
                os.kill(int(read_text(pid_path).strip()), signal.SIGTERM)
            except (ValueError, ProcessLookupError):
                pass
        shutil.rmtree(directory, ignore_errors=True)


def readable_config(directory, port):
    """The shipped configuration on <port>, where nobody can read it."""
    path = make_config(pathlib.Path(directory), port)
    os.chmod(path, 0o644)
    return path


LOG_OPTIONS = [("-l", "the log file"), ("-a", "the access log"), ("-e", "the extended log"),
               ("-r", "the performance log")]


@pytest.mark.parametrize("daemon", [True, False], ids=["daemon", "foreground"])
@pytest.mark.parametrize("option, what", LOG_OPTIONS, ids=[o for o, _ in LOG_OPTIONS])
def test_log_that_cannot_be_opened_stops_start_up_with_path_and_reason(open_dir, option, what,
                                                                       daemon):
    port = free_port()
    config = readable_config(open_dir, port)
    unreachable = os.path.join(open_dir, "locked", "pelmora.log")
    args = ["-u", "nobody", "-c", config, "-s", SECTION_FILE, option, unreachable,
            "-p", os.path.join(open_dir, "pelmora.pid")]
    if option != "-l":
        args += ["-l", os.path.join(open_dir, "system.log")]
    if not daemon:
        args = ["-f"] + args
    result = run(args, timeout=60)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert f"cannot open {what} {unreachable}: Permission denied" in result.stderr, result.stderr
    # Nothing points at a file that cannot exist, and nothing was left running.
    assert f"see {unreachable}" not in result.stderr
    assert not os.path.exists(os.path.join(open_dir, "pelmora.pid"))
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0, "the proxy listens after all"


def test_pid_file_that_cannot_be_written_names_the_reason(open_dir):
    config = readable_config(open_dir, free_port())
    pid_path = os.path.join(open_dir, "locked", "pelmora.pid")
    log = os.path.join(open_dir, "pelmora.log")
    result = run(["-u", "nobody", "-c", config, "-s", SECTION_FILE, "-l", log, "-p", pid_path],
                 timeout=60)
    assert result.returncode == 1
    assert f"couldn't write the pid file {pid_path}: Permission denied" in result.stderr, \
        result.stderr


def test_unreadable_configuration_names_the_reason_in_one_line(open_dir):
    config = os.path.join(open_dir, "locked", "pelmora.xml")
    shutil.copy(CONFIG_FILE, config)
    log = os.path.join(open_dir, "pelmora.log")
    result = run(["-f", "-u", "nobody", "-c", config, "-s", SECTION_FILE, "-l", log], timeout=60)
    assert result.returncode == 1
    assert f"configuration {config} not loaded: Permission denied; the proxy stops" \
        in result.stderr, result.stderr
    text = read_text(log)
    assert f"unable to load the configuration from {config}: Permission denied" in text, text
    assert "System Unstable" not in text and "ASSERTION" not in text


def test_value_out_of_range_stops_with_one_plain_line(tmp_path):
    config = tmp_path / "pelmora.xml"
    config.write_text(read_text(CONFIG_FILE).replace("<port>8080</port>", "<port>70000</port>"))
    log = tmp_path / "pelmora.log"
    result = run(["-f", "-c", str(config), "-s", SECTION_FILE, "-l", str(log)], timeout=60)
    assert result.returncode == 1
    reason = ('bad value "70000" for field port in a <listen> item of section network; '
              "port must be an integer between 1 and 65535 inclusive")
    assert reason in result.stderr, result.stderr
    text = read_text(str(log))
    assert "System Unstable" not in text and "ASSERTION" not in text, text[-2000:]
    assert len([line for line in text.splitlines() if reason in line]) == 1, text[-2000:]


def test_port_that_cannot_be_bound_is_named_with_its_reason(tmp_path):
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        log = tmp_path / "pelmora.log"
        result = run(["-f", "-c", make_config(tmp_path, port), "-s", SECTION_FILE,
                      "-l", str(log)], timeout=60)
    assert result.returncode == 1
    assert (f"no listener could be opened (127.0.0.1:{port}: Address already in use); "
            "the proxy stops") in result.stderr, result.stderr
    assert f"failed to bind to 127.0.0.1:{port}: Address already in use" in read_text(str(log))


def test_without_kerberos_principal_start_says_one_line_about_it(proxies, tmp_path, monkeypatch):
    monkeypatch.setenv("KRB5_KTNAME", str(tmp_path / "no-such.keytab"))
    proxy = proxies(config=make_config(tmp_path, free_port()))
    assert proxy.wait_log("proxy hostname: ", timeout=30), proxy.log_text()
    lines = [line for line in proxy.log_text().splitlines()
             if re.search("GSS|Kerberos|kerberos", line)]
    assert len(lines) == 1, lines
    assert "GSS_API: Acquire Credentials failed: " in lines[0]
    assert "no -K given" in lines[0]


def test_missing_store_directory_is_named(proxies, tmp_path):
    missing = tmp_path / "no-such-store"
    text = read_text(make_config(tmp_path, free_port()))
    text = text.replace("<enabled>false</enabled>\n      <comment>Disk store",
                        "<enabled>true</enabled>\n      <comment>Disk store", 1)
    text = text.replace("<directory>var/cache</directory>", f"<directory>{missing}</directory>", 1)
    config = tmp_path / "store.xml"
    config.write_text(text)
    proxy = proxies(config=str(config))
    assert proxy.wait_log("journal missing", timeout=30), proxy.log_text()
    assert (f"store: {missing}: the directory is missing (No such file or directory)"
            in proxy.log_text())


def test_served_configuration_with_a_bad_value_stops_start_up(tmp_path):
    """Only a server that cannot be reached leaves the defaults: a body it
    serves that does not load stops the start, as a file would."""
    import functools
    import http.server
    import threading

    served = tmp_path / "served"
    served.mkdir()
    (served / "pelmora.xml").write_text(
        read_text(CONFIG_FILE).replace("<port>8080</port>", "<port>70000</port>"))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(served))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/pelmora.xml"
        log = tmp_path / "pelmora.log"
        result = run(["-f", "-c", url, "-s", SECTION_FILE, "-l", str(log)], timeout=60)
    finally:
        server.shutdown()
        server.server_close()
    assert result.returncode == 1, read_text(str(log))[-2000:]
    assert 'bad value "70000" for field port' in result.stderr, result.stderr
    assert "every section keeps its defaults" not in read_text(str(log))
