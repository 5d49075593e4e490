"""LDAP end to end against a real slapd: Basic passwords checked by binding
as the user, the user's groups feeding the access rules' LDAP profile
conditions, hostile and unusual user names in the search filter, the DN
cache and the password cache expiring, the protected bind password made on
the "password" page and used from its key file, and the DN cache pages.
Every test starts its own proxy; slapd is shared by the module."""
import os
import re
import stat
from xml.sax.saxutils import escape as xml_escape

import pytest

from conftest import read_text, wait_for
from peers import (LDAP_GROUPS, LDAP_READER, LDAP_READER_PASSWORD, LDAP_SUFFIX, Slapd, curl,
                   records_for)
from test_access import access_proxy, access_xml, assert_no_secret  # noqa: F401 (fixture)
from test_interface import Browser

# uid -> password. "star*(x)" holds every character a search filter gives a
# meaning to; carol is in no group.
USERS = {"alice": "alice-pw", "bob": "bob-pw", "carol": "carol-pw", "star*(x)": "star-pw"}
GROUPS = {"webusers": ["alice", "star*(x)"], "staff": ["bob"]}

# Two authenticating rules told apart by the user's groups.
LDAP_RULES = [
    dict(comment="web users", authenticate="true", ldap_profiles="cn=webusers",
         assign_profiles="web"),
    dict(comment="staff", authenticate="true", ldap_profiles="cn=staff", assign_profiles="staff"),
]

ENTRY_DEFAULTS = {
    "enabled": "true", "comment": "test directory", "proxy_host": "", "host": "127.0.0.1",
    "port": "0", "ssl": "0", "reserved": "0", "maxrecords": "1024",
    "userfilter": "(objectClass=inetOrgPerson)", "groupfilter": "(objectClass=groupOfNames)",
    "binddn": "", "bindpassword": "", "basedn": LDAP_SUFFIX, "domain": "test.local",
    "loginattributes": "uid", "groupattributes": "member",
}


def ldap_xml(port, keyfile="ldap.key", enabled=True, **changes):
    values = dict(ENTRY_DEFAULTS, port=str(port), **changes)
    inner = "".join(f"      <{name}>{xml_escape(value)}</{name}>\n"
                    for name, value in values.items())
    return ("<ldap>\n"
            f"    <enabled>{'true' if enabled else 'false'}</enabled>\n"
            f"    <keyfile>{xml_escape(keyfile)}</keyfile>\n"
            f"    <ldap>\n{inner}    </ldap>\n"
            "  </ldap>")


@pytest.fixture(scope="module")
def slapd(tmp_path_factory):
    server = Slapd(str(tmp_path_factory.mktemp("slapd")), USERS, GROUPS)
    yield server
    server.stop()


@pytest.fixture
def ldap_proxy(access_proxy):
    """access_proxy() with the <ldap> element <ldap> (None keeps the shipped
    one, which has LDAP off)."""
    def start(access=None, ldap=None, extra=()):
        return access_proxy(access, extra=extra, elements={"ldap": ldap})
    return start


def fetch(tmp_path, origin, port, user, password, tag):
    """One request through the proxy with Basic credentials; returns the
    status and the extended access-log record."""
    url = origin.url(f"/hello?{tag}")
    result = curl(str(tmp_path), url, port, ["--proxy-user", f"{user}:{password}"])
    return result.status, url


def refused_in_time(tmp_path, origin, port, user, password, timeout):
    """Whether <user> with <password> is refused (407) within <timeout>
    seconds, asking every half second."""
    tags = iter(range(1000000))
    return wait_for(lambda: fetch(tmp_path, origin, port, user, password,
                                  f"{user}-{next(tags)}")[0] == 407,
                    timeout=timeout, interval=0.5)


def extended_record(logs, url):
    native, extended = records_for(logs, url)
    assert len(extended) == 1, read_text(logs.extended_path)
    return extended[0]


def count_lines(proxy, text):
    return proxy.log_text().count(text)


def test_basic_passwords_and_groups_come_from_the_directory(ldap_proxy, slapd, origin, tmp_path):
    proxy, port, logs = ldap_proxy(access=access_xml(allow=LDAP_RULES), ldap=ldap_xml(slapd.port))
    assert proxy.wait_log("LDAP: directories read: ", timeout=60), proxy.log_text()
    cases = [
        # (user, password, status, profiles the admitting rule gave)
        ("alice", "alice-pw", 200, "web"),
        ("alice", "wrong-pw", 407, None),
        ("bob", "bob-pw", 200, "staff"),          # another group, another rule
        ("carol", "carol-pw", 407, None),         # right password, no group a rule asks for
        ("star*(x)", "star-pw", 200, "web"),      # filter characters taken literally
        ("*", "alice-pw", 407, None),             # a wildcard is no user
        ("alice)(uid=*", "alice-pw", 407, None),  # nor is a filter fragment
        ("star*", "star-pw", 407, None),
    ]
    for n, (user, password, status, profiles) in enumerate(cases):
        got, url = fetch(tmp_path, origin, port, user, password, f"case={n}")
        assert got == status, (user, password, proxy.log_text()[-3000:])
        fields = extended_record(logs, url)
        if status == 200:
            assert fields["user"] == f"{user}@127.0.0.1", fields
            assert fields["profiles"] == profiles, fields
    log = proxy.log_text()
    assert "[IP:127.0.0.1] LDAP: authentication successful for alice" in log
    assert "LDAP: authentication failed: user[uid=alice,ou=people,dc=test,dc=local]" in log
    # The hostile names reached the directory escaped, as plain characters.
    assert r"(uid=\2A)" in log and r"(uid=alice\29\28uid=\2A)" in log, log
    assert_no_secret(proxy, logs, ["alice-pw", "wrong-pw", "bob-pw", "star-pw", "carol-pw"])


def test_a_user_added_later_is_looked_up_on_first_use(ldap_proxy, slapd, origin, tmp_path):
    proxy, port, logs = ldap_proxy(access=access_xml(allow=LDAP_RULES), ldap=ldap_xml(slapd.port))
    assert proxy.wait_log("LDAP: directories read:", timeout=60), proxy.log_text()
    slapd.modify("ldapadd", slapd.user_ldif("dave", "dave-pw"))
    slapd.modify("ldapmodify", f"dn: cn=staff,{LDAP_GROUPS}\nchangetype: modify\n"
                               f"add: member\nmember: {slapd.user_dn('dave')}\n")
    status, url = fetch(tmp_path, origin, port, "dave", "dave-pw", "dave")
    assert status == 200, proxy.log_text()[-3000:]
    assert extended_record(logs, url)["profiles"] == "staff"


def test_the_dn_cache_and_the_password_cache_expire(ldap_proxy, slapd, origin, tmp_path):
    expiry = 6
    slapd.modify("ldapadd", slapd.user_ldif("erin", "erin-pw") + "\n"
                 + slapd.user_ldif("frank", "frank-pw"))
    slapd.modify("ldapmodify", f"dn: cn=staff,{LDAP_GROUPS}\nchangetype: modify\nadd: member\n"
                               f"member: {slapd.user_dn('erin')}\n"
                               f"member: {slapd.user_dn('frank')}\n")
    proxy, port, logs = ldap_proxy(access=access_xml(allow=LDAP_RULES), ldap=ldap_xml(slapd.port),
                                   extra=["-P", f"8111:{expiry}"])
    reads = "LDAP: directories read:"
    assert proxy.wait_log(reads, timeout=60), proxy.log_text()

    # The password cache: a good pair stays good for at least the expiry
    # period after it was checked, even once the directory says otherwise.
    assert fetch(tmp_path, origin, port, "frank", "frank-pw", "p0")[0] == 200
    slapd.modify("ldapmodify", f"dn: {slapd.user_dn('frank')}\nchangetype: modify\n"
                               "replace: userPassword\nuserPassword: frank-new-pw\n")
    assert fetch(tmp_path, origin, port, "frank", "frank-pw", "p1")[0] == 200
    assert fetch(tmp_path, origin, port, "frank", "frank-new-pw", "p2")[0] == 200
    assert refused_in_time(tmp_path, origin, port, "frank", "frank-pw", 4 * expiry), \
        proxy.log_text()

    # The DN cache: right after a directory read, erin leaves the staff
    # group; her cached groups still admit her until the entry expires.
    before = count_lines(proxy, reads)
    assert wait_for(lambda: count_lines(proxy, reads) > before, timeout=4 * expiry), \
        proxy.log_text()
    slapd.modify("ldapmodify", f"dn: cn=staff,{LDAP_GROUPS}\nchangetype: modify\n"
                               f"delete: member\nmember: {slapd.user_dn('erin')}\n")
    assert fetch(tmp_path, origin, port, "erin", "erin-pw", "d0")[0] == 200
    assert refused_in_time(tmp_path, origin, port, "erin", "erin-pw", 4 * expiry), \
        proxy.log_text()
    assert "DN cache entries expired" in proxy.log_text()


def protected_password(browser, password, confirm=None):
    """The "password" page's answer to <password> (and its confirmation)."""
    browser.get("/password")
    response = browser.post("/password", {"scode": password,
                                          "scode1": password if confirm is None else confirm})
    assert response.status == 200, response
    return response.body.decode(errors="replace")


def test_the_bind_password_is_kept_encrypted_under_the_key_file(ldap_proxy, slapd, tmp_path):
    # A proxy with LDAP off makes the protected form, and the key file.
    keyfile = str(tmp_path / "ldap.key")
    proxy, port, _ = ldap_proxy(ldap=ldap_xml(slapd.port, keyfile=keyfile, enabled=False))
    browser = Browser(port)
    assert "do not match or, are empty." in protected_password(browser, "one", "two")
    assert "Please use only <font><B>Alphanumeric Characters.</b></font>" in \
        protected_password(browser, "reader-pw")
    assert not os.path.exists(keyfile)
    page = protected_password(browser, LDAP_READER_PASSWORD)
    found = re.search(r'<tt id="protected">(gcm:[A-Za-z0-9+/=]+)</tt>', page)
    assert found, page
    assert stat.S_IMODE(os.stat(keyfile).st_mode) == 0o600
    assert os.path.getsize(keyfile) == 32
    protected = found.group(1)
    assert LDAP_READER_PASSWORD not in protected
    # One character of the ciphertext changed: authenticated encryption
    # refuses it rather than binding with a garbled password.
    at = len("gcm:") + 20
    altered = protected[:at] + ("A" if protected[at] != "A" else "B") + protected[at + 1:]

    for text, is_readable in [(protected, True), (altered, False)]:
        # Every proxy of the test appends to the same log file.
        start = len(read_text(str(tmp_path / "pelmora.log")))
        proxy, port, logs = ldap_proxy(
            access=access_xml(allow=LDAP_RULES),
            ldap=ldap_xml(slapd.port, keyfile=keyfile, binddn=LDAP_READER, bindpassword=text))
        assert wait_for(lambda: "LDAP: directories read: " in proxy.log_text()[start:],
                        timeout=60), proxy.log_text()
        log = proxy.log_text()[start:]
        users = int(re.search(r"LDAP: directories read: (\d+) users", log).group(1))
        assert (users > 0) == is_readable, log
        assert ("cannot be recovered with the key file" not in log) == is_readable, log
        assert LDAP_READER_PASSWORD not in log
        if is_readable:
            assert f"[LDAP:49:" not in log and f"bind as [{LDAP_READER}] on" not in log, log
        proxy.stop()


def test_dn_cache_pages_list_users_and_their_profiles(ldap_proxy, slapd, tmp_path):
    proxy, port, _ = ldap_proxy(ldap=ldap_xml(slapd.port))
    assert proxy.wait_log("LDAP: directories read: ", timeout=60), proxy.log_text()
    browser = Browser(port)
    browser.get("/ldap")
    page = browser.post("/ldap", {"upn": "alice, nobody"}).body.decode(errors="replace")
    rows = re.findall(r"<tr class=\"list(?:even|odd)\"><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td>",
                      page)
    assert rows == [("alice", "test.local", "<b>uid=alice</b><br><b>ou=people</b><br>"
                     "<b>dc=test</b><br><b>dc=local</b><br><b>cn=webusers</b><br>"
                     "<b>ou=groups</b><br>"),
                    ("nobody", "No matching Domain", "No matching groups")], page
    export = browser.get("/ldapcache").body.decode()
    lines = dict(line.split("\t", 1) for line in export.splitlines())
    assert lines["alice"] == (f"{Slapd.user_dn('alice')}\tuid=alice,ou=people,dc=test,"
                              "dc=local,cn=webusers,ou=groups"), export
    assert lines["carol"] == f"{Slapd.user_dn('carol')}\tuid=carol,ou=people,dc=test,dc=local"
