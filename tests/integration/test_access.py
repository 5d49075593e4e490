"""Access control end to end: Basic authentication through curl's
--proxy-user against accounts in the rules (clear and crypt(3) passwords)
and against a real PAM service (pam_pwdfile), the 407 challenge with its
realm and the "badauth" page, the password cache in front of PAM, the
"noaccess" page for a refused client, and X-Forwarded-For believed only from
trusted forwarders. Every test starts its own proxy."""
import glob
import os
import re
import subprocess
import time
import uuid
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import read_text
from peers import HELLO_BODY, curl, records_for

# Defaults of one access rule; a test names only what differs.
RULE_DEFAULTS = {
    "enabled": "true", "comment": "", "log": "false", "ldap_profiles": "", "interfaces": "",
    "ip_ranges": "", "authenticate": "false", "username": "", "password": "",
    "privileges": "proxy,connect", "bypass": "", "interface_username": "",
    "interface_password": "", "assign_profiles": "",
}
RULE_ORDER = list(RULE_DEFAULTS)


def access_xml(allow=(), deny=(), allow_first=True, trusted="", ntlm=False, auth_service=None):
    """The <access> element with rules given as dicts of changed fields,
    single sign-on on with <ntlm>, and the authentication service's
    "host:port" when <auth_service> is given."""
    def rule(tag, changes):
        values = dict(RULE_DEFAULTS, **changes)
        inner = "".join(f"      <{name}>{xml_escape(values[name])}</{name}>\n"
                        for name in RULE_ORDER)
        return f"    <{tag}>\n{inner}    </{tag}>\n"
    return ("<access>\n"
            f"    <allow_first>{'true' if allow_first else 'false'}</allow_first>\n"
            f"    <ntlm>{'true' if ntlm else 'false'}</ntlm>\n"
            f"    <trusted_forwarders>{trusted}</trusted_forwarders>\n"
            + (f"    <auth_service>{auth_service}</auth_service>\n" if auth_service else "")
            + "".join(rule("allow", r) for r in allow)
            + "".join(rule("deny", r) for r in deny)
            + "  </access>")


def crypt_hash(password):
    """A SHA-512 crypt(3) hash of <password>, as an administrator makes one."""
    return subprocess.run(["openssl", "passwd", "-6", password], capture_output=True,
                          text=True, check=True).stdout.strip()


def replace_elements(elements):
    """An edit for launch_proxy(): each whole element named in <elements>
    (name -> its text; None keeps it) replaces the configuration's one
    element of that name, in that order."""
    def edit(path):
        text = read_text(path)
        for name, element in elements.items():
            if element is None:
                continue
            text, count = re.subn(rf"<{name}>.*?</{name}>", lambda _: element, text, count=1,
                                  flags=re.S)
            assert count == 1, f"the shipped configuration has one {name} element"
        with open(path, "w") as handle:
            handle.write(text)
    return edit


@pytest.fixture
def access_proxy(forward_proxy):
    """Starts a proxy on the shipped configuration with its <access> element
    replaced by <access> (None keeps it), the other whole elements in
    <elements> (name -> text) replaced too, and the extra command-line
    arguments <extra>; both access logs go to the test's directory. Returns
    (proxy, port, logs). Every proxy's output must hold no sanitizer report."""
    def start(access, extra=(), elements=None):
        # make_config()'s keep-alive time-out, which these tests always had.
        return forward_proxy(keepalive=60, extra=extra,
                             edit=replace_elements(dict(elements or {}, access=access)))
    return start


def record(logs, url):
    """The extended access-log record of <url> (there must be one)."""
    native, extended = records_for(logs, url)
    assert len(extended) == 1, f"records for {url}: {read_text(logs.extended_path)}"
    return extended[0]


def assert_no_secret(proxy, logs, secrets):
    """No password reaches the system log or either access log."""
    texts = [proxy.log_text(), read_text(logs.native_path), read_text(logs.extended_path)]
    for secret in secrets:
        for text in texts:
            assert secret not in text, f"{secret!r} was logged"


def test_accounts_in_rules_admit_the_right_password_only(access_proxy, origin, tmp_path):
    rules = [dict(username="bob", password="bob-clear-pw", comment="clear"),
             dict(username="carol", password=crypt_hash("carol-hashed-pw"), comment="hashed")]
    proxy, port, logs = access_proxy(access_xml(allow=rules))
    cases = [
        # (credentials, status, user in the record)
        ("bob:bob-clear-pw", 200, "bob@127.0.0.1"),
        ("carol:carol-hashed-pw", 200, "carol@127.0.0.1"),
        ("bob:wrong-pw", 407, "-"),
        ("carol:bob-clear-pw", 407, "-"),
        (None, 407, "-"),
    ]
    for n, (credentials, status, user) in enumerate(cases):
        url = origin.url(f"/hello?case={n}")
        args = ["--proxy-user", credentials] if credentials else []
        result = curl(str(tmp_path), url, port, args)
        assert result.status == status, (credentials, result)
        fields = record(logs, url)
        assert (fields["status"], fields["user"]) == (str(status), user), (credentials, fields)
        if status == 200:
            assert result.body == HELLO_BODY
            continue
        # The challenge: Basic with the proxy's host name as realm, and the
        # "badauth" page for a browser whose user cancels the dialog.
        assert result.header("Proxy-Authenticate") == 'Basic realm="localhost"', result.headers
        assert b"requires Authentication" in result.body
        assert (fields["filter"], fields["reason"]) == ("access-restrictions",
                                                        "Proxy Authentication Required")
    log = proxy.log_text()
    assert "[IP:127.0.0.1] authentication succeeded for bob" in log
    assert "[IP:127.0.0.1] authentication failed for bob@127.0.0.1" in log
    assert_no_secret(proxy, logs, ["bob-clear-pw", "carol-hashed-pw", "wrong-pw"])


@pytest.fixture
def pam_service(tmp_path):
    """A PAM service of its own (pam_pwdfile over a password file holding
    pamuser with password "pam-good-pw"), removed from /etc/pam.d afterwards.
    Yields the service name."""
    if os.geteuid() != 0:
        pytest.skip("writing a PAM service needs root")
    if not glob.glob("/lib/*/security/pam_pwdfile.so") + glob.glob(
            "/usr/lib/*/security/pam_pwdfile.so"):
        pytest.skip("pam_pwdfile is not installed (scripts/install-deps)")
    name = f"pelmora-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    passwd = tmp_path / "pam.passwd"
    passwd.write_text(f"pamuser:{crypt_hash('pam-good-pw')}\n")
    service = f"/etc/pam.d/{name}"
    with open(service, "w") as handle:
        handle.write(f"auth     required pam_pwdfile.so pwdfile={passwd} nodelay\n"
                     "account  required pam_permit.so\n")
    try:
        yield name
    finally:
        os.unlink(service)


def test_pam_admits_the_right_password_and_refuses_a_wrong_one(access_proxy, origin, tmp_path,
                                                               pam_service):
    proxy, port, logs = access_proxy(access_xml(allow=[dict(authenticate="true")]),
                                     extra=["-x", pam_service])
    cases = [
        # (credentials, status, user in the record, a line the proxy logs)
        ("pamuser:pam-good-pw", 200, "pamuser@127.0.0.1",
         "[IP:127.0.0.1] PAM: authentication succeeded for pamuser"),
        ("pamuser:pam-bad-pw", 407, "-", "[pam: 7: PAM_AUTH_ERR] Authentication failure"),
        # Both answers are now cached: PAM is not asked again.
        ("pamuser:pam-good-pw", 200, "pamuser@127.0.0.1", None),
        ("pamuser:pam-bad-pw", 407, "-",
         "[IP:127.0.0.1] password cache: authentication failed for pamuser"),
        ("nosuchuser:pam-good-pw", 407, "-", "[pam: 10: PAM_USER_UNKNOWN]"),
    ]
    for n, (credentials, status, user, line) in enumerate(cases):
        url = origin.url(f"/hello?pam={n}")
        result = curl(str(tmp_path), url, port, ["--proxy-user", credentials])
        assert result.status == status, (credentials, result)
        fields = record(logs, url)
        assert (fields["status"], fields["user"]) == (str(status), user), (credentials, fields)
        if status == 200:
            assert result.body == HELLO_BODY
        if line is not None:
            assert line in proxy.log_text(), (credentials, proxy.log_text()[-3000:])
    log = proxy.log_text()
    assert log.count("PAM: authentication succeeded for pamuser") == 1
    assert log.count("PAM_AUTH_ERR") == 1
    assert_no_secret(proxy, logs, ["pam-good-pw", "pam-bad-pw"])


def test_refused_client_gets_the_noaccess_page(access_proxy, origin, tmp_path):
    proxy, port, logs = access_proxy(access_xml(allow=[dict(ip_ranges="10.0.0.1")]))
    url = origin.url("/hello?refused")
    result = curl(str(tmp_path), url, port)
    assert result.status == 403
    assert b"Access denied" in result.body
    fields = record(logs, url)
    assert (fields["status"], fields["filter"], fields["reason"]) == (
        "403", "access-section", "access policy restrictions")
    assert origin.requests() == []
    assert "[IP:127.0.0.1] Access Denied by Access Restrictions" in proxy.log_text()


@pytest.mark.parametrize("trusted, admitted", [
    ("", False),                    # nobody trusted: the header is the client's word
    ("192.0.2.1", False),           # another forwarder trusted
    ("127.0.0.1", True),            # the connecting proxy is trusted
])
def test_forwarded_for_is_believed_only_from_trusted_forwarders(access_proxy, origin, tmp_path,
                                                                trusted, admitted):
    proxy, port, logs = access_proxy(access_xml(allow=[dict(ip_ranges="10.0.0.5")],
                                                trusted=trusted))
    url = origin.url("/hello?forwarded")
    # A spoofed entry first, then what the forwarder itself appended.
    result = curl(str(tmp_path), url, port, ["-H", "X-Forwarded-For: 10.9.9.9, 10.0.0.5"])
    fields = record(logs, url)
    if admitted:
        assert result.status == 200 and result.body == HELLO_BODY
        assert (fields["client"], fields["user"]) == ("10.0.0.5", "anonymous@10.0.0.5")
    else:
        assert result.status == 403 and b"Access denied" in result.body
        assert (fields["client"], fields["status"]) == ("127.0.0.1", "403")


def test_default_rule_admits_anonymously(access_proxy, origin, tmp_path):
    """Without allow_first and without rules every client gets the built-in
    rule: proxy requests work and carry no identity. (Its privilege bits are
    checked by access_test; the interface that reads bit 1 is not built.)"""
    proxy, port, logs = access_proxy(access_xml(allow_first=False))
    url = origin.url("/hello?default")
    result = curl(str(tmp_path), url, port)
    assert result.status == 200 and result.body == HELLO_BODY
    assert record(logs, url)["user"] == "anonymous@127.0.0.1"
