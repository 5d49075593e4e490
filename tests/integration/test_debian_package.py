"""The Debian package that `make deb` builds: installed with dpkg -i, the
installed binary started with the unit's own command line as the unit's
account, a page fetched through it, then purged, after which none of its
files is left.

It installs into the machine itself, so it runs only as root, and only where
no Pelmora is installed already (a package, or the directories the package
owns); whatever happens, the package is purged at the end, a policy-rc.d of
its own keeps the maintainer scripts from starting the service while the
package is installed, and an account the package made is removed."""
import contextlib
import glob
import grp
import os
import pwd
import re
import shlex
import signal
import socket
import subprocess

import pytest

from conftest import SOURCE_DIR, free_port, read_text, wait_for
from peers import SocketReader, proxy_request, read_response, stop_process

PACKAGE = "pelmora"
UNIT = "/lib/systemd/system/pelmora.service"
CONFIG = "/etc/pelmora/pelmora.xml"
POLICY = "/usr/sbin/policy-rc.d"
# What the package or its service writes outside the files dpkg lists.
OWN_DIRECTORIES = ["/etc/pelmora", "/var/log/pelmora", "/var/cache/pelmora", "/var/lib/pelmora",
                   "/usr/share/pelmora"]
# Every file the package must install, by where the unit and the manual say.
EXPECTED_FILES = ["/usr/sbin/pelmora", "/usr/share/pelmora/section.xml", CONFIG,
                  "/etc/pelmora/pelmora.xml.sample", "/usr/share/man/man8/pelmora.8.gz", UNIT,
                  "/usr/lib/sysusers.d/pelmora.conf", "/etc/logrotate.d/pelmora"]


def package_is_installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE],
                            capture_output=True, text=True)
    return status.returncode == 0 and status.stdout.strip() not in ("", "not-installed")


def account_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def built_package():
    """build-deb/pelmora_<version>_<arch>.deb, built by `make deb` when
    missing (its lintian check included)."""
    pattern = os.path.join(SOURCE_DIR, "build-deb", "pelmora_*.deb")
    if not glob.glob(pattern):
        result = subprocess.run(["make", "-C", SOURCE_DIR, "deb"], capture_output=True,
                                text=True, timeout=3600)
        assert result.returncode == 0, (result.stdout[-4000:], result.stderr[-4000:])
    [deb] = glob.glob(pattern)
    version = subprocess.run(["dpkg-parsechangelog", "-l",
                              os.path.join(SOURCE_DIR, "debian", "changelog"), "-S", "Version"],
                             capture_output=True, text=True, check=True).stdout.strip()
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert os.path.basename(deb) == f"pelmora_{version}_{arch}.deb"
    return deb


@contextlib.contextmanager
def no_service_starts():
    """A policy-rc.d that refuses every start while the package is in, unless
    the machine has a policy of its own (which then decides)."""
    if os.path.exists(POLICY):
        yield
        return
    with open(POLICY, "w") as handle:
        handle.write("#!/bin/sh\n# written by the package test while it runs\nexit 101\n")
    os.chmod(POLICY, 0o755)
    try:
        yield
    finally:
        os.unlink(POLICY)


def unit_setting(unit, key):
    values = re.findall(rf"^{key}=(.*)$", unit, re.M)
    assert len(values) == 1, f"{key}= in the unit: {values}"
    return values[0]


def as_account(name):
    """A preexec_fn that becomes <name>, as the unit's User= and Group= do."""
    account = pwd.getpwnam(name)
    group = grp.getgrnam(name)

    def switch():
        os.setgroups([group.gr_gid])
        os.setgid(group.gr_gid)
        os.setuid(account.pw_uid)
    return switch


def fetch(origin, port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request("GET", origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=["Connection: close"]))
        response = read_response(SocketReader(sock))
    assert response is not None, "no answer"
    return response


def run_as_the_unit(origin):
    """Starts the installed unit's ExecStart line as its account in its
    working directory, with the directories systemd would make for it, on a
    free port set in the installed configuration; fetches one page; stops it
    with SIGTERM as systemctl stop does."""
    unit = read_text(UNIT)
    user = unit_setting(unit, "User")
    assert unit_setting(unit, "Group") == user
    for key, root in (("LogsDirectory", "/var/log"), ("CacheDirectory", "/var/cache"),
                      ("StateDirectory", "/var/lib")):
        directory = os.path.join(root, unit_setting(unit, key))
        os.makedirs(directory, exist_ok=True)
        os.chown(directory, pwd.getpwnam(user).pw_uid, grp.getgrnam(user).gr_gid)
    port = free_port()
    text = read_text(CONFIG)
    text, count = re.subn(r"<port>8080</port>", f"<port>{port}</port>", text, count=1)
    assert count == 1, "the installed configuration listens on 8080"
    with open(CONFIG, "w") as handle:
        handle.write(text)
    command = shlex.split(unit_setting(unit, "ExecStart"))
    log = command[command.index("-l") + 1]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               cwd=unit_setting(unit, "WorkingDirectory"),
                               preexec_fn=as_account(user))
    try:
        assert wait_for(lambda: f"listening on 127.0.0.1:{port}" in read_text(log)
                        or process.poll() is not None, 30), read_text(log)
        assert process.poll() is None, (read_text(log), process.stderr.read())
        response = fetch(origin, port, "/hello")
        assert response.status == 200, read_text(log)[-3000:]
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=15) == 0
    finally:
        stop_process(process)
    access_log = command[command.index("-a") + 1]
    assert origin.url("/hello") in read_text(access_log)


@pytest.mark.skipif(os.geteuid() != 0, reason="installs a package into the machine: root only")
def test_package_installs_runs_as_its_unit_and_purges_cleanly(origin):
    if package_is_installed():
        pytest.skip("a pelmora package is installed on this machine: left alone")
    taken = [path for path in OWN_DIRECTORIES if os.path.exists(path)]
    if taken:
        pytest.skip(f"{taken} exist on this machine: not the test's to remove")
    deb = built_package()
    had_account = account_exists(PACKAGE)
    files = []
    try:
        with no_service_starts():
            subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True, check=True)
            listed = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True,
                                    check=True).stdout.split("\n")
            files = [path for path in listed if path and os.path.isfile(path)]
            for path in EXPECTED_FILES:
                assert path in files, (path, files)
            conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE],
                                       capture_output=True, text=True, check=True).stdout
            for path in (CONFIG, "/etc/logrotate.d/pelmora"):
                assert f" {path} " in conffiles, conffiles
            # The configuration may hold passwords: root and the service's group.
            assert account_exists(PACKAGE)
            status = os.stat(CONFIG)
            assert (status.st_mode & 0o777, status.st_gid) == (
                0o640, grp.getgrnam(PACKAGE).gr_gid)
            run_as_the_unit(origin)
    finally:
        purge = subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True, text=True)
        if not had_account and account_exists(PACKAGE):
            subprocess.run(["userdel", PACKAGE], capture_output=True)
            subprocess.run(["groupdel", PACKAGE], capture_output=True)
    assert purge.returncode == 0, purge.stderr
    assert not package_is_installed()
    left = [path for path in files + OWN_DIRECTORIES if os.path.lexists(path)]
    assert left == [], left
