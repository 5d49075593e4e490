"""Command line, file checks, daemon mode, pid file and signals, checked by
running the real binary."""
import os
import signal
import subprocess
import time

import pytest

from conftest import (CONFIG_FILE, SECTION_FILE, Proxy, free_port, make_config, read_text, run,
                      wait_for)


def test_no_arguments_prints_usage_and_exits_zero():
    result = run([])
    assert result.returncode == 0
    assert "Usage: " in result.stderr
    assert " -c <file>            : location of config file (required)" in result.stderr
    assert " 134217728 = debug" in result.stderr


def test_version_line():
    result = run(["-v"])
    assert result.returncode == 0
    assert " - VERSION - " in result.stdout and " - BUILD - " in result.stdout


@pytest.mark.parametrize("args, message", [
    (["-c", CONFIG_FILE], "section file option missing"),
    (["-s", SECTION_FILE], "config file option missing"),
    (["-c", "/nonexistent/pelmora.xml", "-s", SECTION_FILE], "couldn't stat /nonexistent/pelmora.xml"),
    (["-c", CONFIG_FILE, "-s", "/nonexistent/section.xml"], "couldn't stat /nonexistent/section.xml"),
    (["-c", CONFIG_FILE, "-s", SECTION_FILE, "-l", "x" * 300], "value longer than 255 bytes"),
])
def test_file_checks_stop_with_status_one(args, message):
    result = run(args)
    assert result.returncode == 1
    assert message in result.stderr


def test_password_cache_option_without_colon_prints_usage_and_fails():
    result = run(["-P", "100", "-c", CONFIG_FILE, "-s", SECTION_FILE])
    assert result.returncode == 1
    assert "Usage: " in result.stderr


def test_foreground_loads_configuration_and_stops_on_sigterm(proxies, tmp_path):
    pidfile = tmp_path / "pelmora.pid"
    proxy = proxies(config=make_config(tmp_path, free_port()), extra=["-p", str(pidfile)])
    assert proxy.wait_log("proxy hostname: ", timeout=20), proxy.log_text()
    time.sleep(0.3)
    assert proxy.process.poll() is None, read_text(proxy.stdout_path)
    assert not pidfile.exists(), "no pid file is written in the foreground"
    proxy.signal(signal.SIGTERM)
    assert proxy.wait() == 0
    assert "Received TERM Signal to EXIT" in proxy.log_text()


def test_daemon_writes_pid_file_rotates_on_sigusr1_and_stops_on_sigterm(tmp_path):
    pidfile = tmp_path / "pelmora.pid"
    log = tmp_path / "pelmora.log"
    config = make_config(tmp_path, free_port())
    result = run(["-c", config, "-s", SECTION_FILE, "-l", str(log), "-p", str(pidfile),
                  "-j", "2"])
    assert result.returncode == 0
    assert wait_for(lambda: pidfile.exists() and pidfile.read_text().strip() != "")
    pid = int(pidfile.read_text())
    try:
        assert wait_for(lambda: "proxy hostname: " in read_text(str(log)))
        os.kill(pid, signal.SIGUSR1)

        def rotated():
            return [name for name in os.listdir(tmp_path)
                    if name.endswith("-pelmora.log")]
        assert wait_for(lambda: rotated() != [])
        assert "Recieved Signal for Log Rotation" in read_text(str(tmp_path / rotated()[0]))
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not pidfile.exists())
        assert wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    finally:
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, signal.SIGKILL)


def test_pid_file_naming_live_process_stops_daemon(tmp_path):
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        pidfile = tmp_path / "pelmora.pid"
        pidfile.write_text(f"{sleeper.pid}\n")
        log = tmp_path / "pelmora.log"
        run(["-c", make_config(tmp_path, free_port()), "-s", SECTION_FILE, "-l", str(log),
             "-p", str(pidfile)])
        time.sleep(1.0)
        assert pidfile.read_text() == f"{sleeper.pid}\n"
        assert "proxy hostname" not in read_text(str(log))
    finally:
        sleeper.kill()
        sleeper.wait()


def test_stale_pid_file_is_rewritten(tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    pidfile = tmp_path / "pelmora.pid"
    pidfile.write_text(f"{dead.pid}\n")
    log = tmp_path / "pelmora.log"
    run(["-c", make_config(tmp_path, free_port()), "-s", SECTION_FILE, "-l", str(log),
         "-p", str(pidfile)])
    assert wait_for(lambda: pidfile.read_text().strip() not in ("", str(dead.pid)))
    pid = int(pidfile.read_text())
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not os.path.exists(f"/proc/{pid}"))


def test_configuration_from_url_loads_and_unreachable_url_keeps_defaults(proxies, tmp_path):
    import functools
    import http.server
    import threading

    port = free_port()
    config_dir = tmp_path / "served"
    config_dir.mkdir()
    (config_dir / "pelmora.xml").write_text(read_text(make_config(tmp_path, port)))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(config_dir))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/pelmora.xml"
        served = proxies(config=url)
        assert served.wait_log(f"listening on 127.0.0.1:{port}", timeout=30), served.log_text()
    finally:
        server.shutdown()
        server.server_close()

    # Nothing answers there: the proxy starts with every section at its defaults.
    unreachable = f"http://127.0.0.1:{free_port()}/pelmora.xml"
    fallback_dir = tmp_path / "fallback"
    fallback_dir.mkdir()
    fallback = Proxy(str(fallback_dir), config=unreachable)
    try:
        assert fallback.wait_log("every section keeps its defaults", timeout=30), \
            fallback.log_text()
        assert fallback.process.poll() is None
    finally:
        fallback.stop()


def test_configuration_url_that_does_not_parse_stops_start_up(tmp_path):
    log = tmp_path / "pelmora.log"
    result = run(["-f", "-c", "http://bad host/x.xml", "-s", SECTION_FILE, "-l", str(log)])
    assert result.returncode == 1
    text = read_text(str(log))
    assert "unable to parse the configuration URL http://bad host/x.xml" in text, text
    assert "unable to parse the configuration URL http://bad host/x.xml" in result.stderr
    assert "System Unstable" not in text and "ASSERTION" not in text, text


def deep_document(levels):
    """A configuration whose root holds <levels> nested elements."""
    return ("<?xml version=\"1.0\"?>\n<pelmora>" + "<a>" * levels + "</a>" * levels
            + "</pelmora>\n")


@pytest.mark.parametrize("levels", [300, 1000000])
def test_configuration_nested_too_deep_stops_start_up_with_a_reason(tmp_path, levels):
    config = tmp_path / "deep.xml"
    config.write_text(deep_document(levels))
    log = tmp_path / "pelmora.log"
    result = run(["-f", "-c", str(config), "-s", SECTION_FILE, "-l", str(log)], timeout=60)
    # Stopped by the configuration check, not by a signal.
    assert result.returncode > 0, result.returncode
    text = read_text(str(log))
    assert "nested deeper than 256 elements at line 2" in text, text[-2000:]


# (element as shipped, element with a value outside its range, what the log
# says about it)
OUT_OF_RANGE = [
    ("<ctimeout>60</ctimeout>", "<ctimeout>-5</ctimeout>",
     'bad value "-5" for field ctimeout in a <general> item of section general; '
     "ctimeout must be an integer of at least 0"),
    ("<poolsize>64</poolsize>", "<poolsize>-1</poolsize>",
     'bad value "-1" for field poolsize in the global options of section general; '
     "poolsize must be an integer of at least 0"),
    ("<port>8080</port>", "<port>-1</port>",
     'bad value "-1" for field port in a <listen> item of section network; '
     "port must be an integer between 1 and 65535 inclusive"),
    ("<port>8080</port>", "<port>70000</port>",
     'bad value "70000" for field port in a <listen> item of section network; '
     "port must be an integer between 1 and 65535 inclusive"),
]


@pytest.mark.parametrize("shipped, bad, message", OUT_OF_RANGE,
                         ids=[case[1] for case in OUT_OF_RANGE])
def test_setting_outside_its_range_stops_start_up(tmp_path, shipped, bad, message):
    text = read_text(CONFIG_FILE)
    assert shipped in text
    config = tmp_path / "pelmora.xml"
    config.write_text(text.replace(shipped, bad, 1))
    log = tmp_path / "pelmora.log"
    result = run(["-f", "-c", str(config), "-s", SECTION_FILE, "-l", str(log)], timeout=60)
    assert result.returncode == 1
    text = read_text(str(log))
    assert message in text, text[-2000:]
    assert message in result.stderr, result.stderr
    assert "failed to bind" not in text and "listening on" not in text
    assert "System Unstable" not in text and "ASSERTION" not in text, text[-2000:]

