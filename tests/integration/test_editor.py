"""The configuration editor in the running proxy, driven as a browser drives
it: every section's page and every add form, escaped; a URL-filter deny rule
added through the form blocks the next proxied request, while the same form
without the session's token or from a foreign page changes nothing; edit,
clone, moves and delete through the editor's own links; the global options;
the search; "/save" and a restart from the saved file; "/load" of a file with
a bad value, which leaves the running configuration and the process as they
were."""
import html
import os
import re
from html.parser import HTMLParser
from urllib.parse import parse_qsl, urlencode, urlsplit

import pytest

from conftest import Proxy, SECTION_FILE, read_text, sanitizer_report, wait_for
from peers import HELLO_BODY
from test_interface import Browser, exchange, iface_proxy  # noqa: F401 (a fixture)

SECTIONS = 25
RULE_FILE = "^/blocked/"
MARKUP = "<b>no downloads</b>"


class Forms(HTMLParser):
    """The forms of a page, each as a browser submits it unchanged: text,
    hidden and password inputs, checked radio buttons and checkboxes, the
    selected option of a drop-down (the first when none is) and text areas."""

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.select = None
        self.textarea = None
        self.feed(page.decode("utf-8", "replace"))
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "fields": []})
            return
        if not self.forms:
            return
        fields = self.forms[-1]["fields"]
        if tag == "input":
            kind = a.get("type", "text")
            is_choice = kind in ("radio", "checkbox")
            if kind == "submit" or (is_choice and "checked" not in a):
                return
            fields.append([a.get("name"), a.get("value", "on" if is_choice else "")])
        elif tag == "select":
            self.select = [a.get("name"), None, None]
        elif tag == "option" and self.select is not None:
            if self.select[2] is None:
                self.select[2] = a.get("value")
            if "selected" in a and self.select[1] is None:
                self.select[1] = a.get("value")
        elif tag == "textarea":
            self.textarea = [a.get("name"), ""]

    def handle_endtag(self, tag):
        if tag == "select" and self.select is not None:
            name, chosen, first = self.select
            self.forms[-1]["fields"].append([name, chosen if chosen is not None else first])
            self.select = None
        elif tag == "textarea" and self.textarea is not None:
            self.forms[-1]["fields"].append(self.textarea)
            self.textarea = None

    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea[1] += data

    def post(self, action="config"):
        """The fields of the first form posted to <action> (for "config", the
        first that changes something: it carries "action"), as a dict."""
        for form in self.forms:
            fields = dict(form["fields"])
            if form["action"] == action and (action != "config" or "action" in fields):
                return fields
        raise AssertionError(f"no form posted to {action}")


def field_name(page, label):
    """The form name of the text input labelled <label> on an editor page."""
    found = re.search(rb">" + re.escape(label.encode()) + rb'</td><td>[^\n]*?name="(F\d+)"', page)
    assert found, f"no field labelled {label}"
    return found.group(1).decode()


def links(page, label):
    """The targets of the links labelled <label>, in page order."""
    return [html.unescape(target.decode()) for target in
            re.findall(rb'<a href="([^"]*)"[^>]*>' + re.escape(label.encode()) + rb"</a>", page)]


def query(link):
    return dict(parse_qsl(urlsplit(link).query, keep_blank_values=True))


def fetch(port, url):
    """A proxied GET of <url>."""
    host = urlsplit(url).netloc
    return exchange(port, f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())


def is_blocked(port, origin):
    response = fetch(port, origin.url("/blocked/file.exe"))
    if response.status == 403:
        assert response.header("X-Template") == "blocked"
        return True
    return False


def deny_rules(page):
    """The ids of the deny rules a section page lists, in order."""
    return [int(query(link)["id"]) for link in links(page, "Edit")
            if query(link).get("subsection") == "deny"]


@pytest.fixture
def editor(iface_proxy, origin):  # noqa: F811 (the fixture imported above)
    """A proxy with the URL filter on and no rules, and a browser that has
    opened the editor once (so it holds the session cookie)."""
    proxy, port, logs, _ = iface_proxy(url_filtering=(
        "    <enabled>true</enabled>\n    <allow_first>false</allow_first>\n"
        "    <template></template>\n"))
    browser = Browser(port)
    first = browser.get("/config", referer=None)
    assert first.status == 200
    assert not is_blocked(port, origin)
    return proxy, port, browser


def add_deny_rule(browser, file=RULE_FILE, comment=MARKUP, token=True, referer="own"):
    """Opens the add form of the deny list and posts it with <file> and
    <comment>; without <token> the form goes without its token."""
    dialog = browser.get("/config?section=url-filtering&subsection=deny&dialog=show")
    form = Forms(dialog.body).post()
    assert form["action"] == "add" and form["subsection"] == "deny"
    form[field_name(dialog.body, "Comment")] = comment
    form[field_name(dialog.body, "File")] = file
    if not token:
        del form["token"]
    return browser.post("/config", form, referer=referer)


def test_every_section_and_add_form_renders(editor):
    proxy, port, browser = editor
    page = browser.get("/config").body
    sections = re.findall(rb'<option value="([^"]+)"', page)
    assert len(sections) == SECTIONS, page[:3000]
    n_forms = 0
    for name in sections:
        name = name.decode()
        view = browser.get(f"/config?section={name}")
        assert view.status == 200
        assert f"<b>{name} section</b>".encode() in view.body
        for add in links(view.body, "Add"):
            assert query(add)["section"] == name
            dialog = browser.get("/" + add)
            assert dialog.status == 200
            form = Forms(dialog.body).post()
            assert form["action"] == "add" and form["token"], add
            n_forms += 1
    assert n_forms > 0
    assert proxy.process.poll() is None


def test_deny_rule_blocks_the_next_request(editor, origin):
    proxy, port, browser = editor
    # Without the token, or from another site's page, nothing changes.
    refused = add_deny_rule(browser, token=False)
    assert b"nothing was changed" in refused.body
    assert not is_blocked(port, origin)
    add_deny_rule(browser, referer="http://evil.example/page")
    assert not is_blocked(port, origin)
    assert deny_rules(browser.get("/config?section=url-filtering").body) == []

    added = add_deny_rule(browser)
    assert added.status == 200
    # The rule's text is shown escaped.
    assert b"&lt;b&gt;no downloads&lt;/b&gt;" in added.body and MARKUP.encode() not in added.body
    assert len(deny_rules(added.body)) == 1
    assert is_blocked(port, origin)
    response = fetch(port, origin.url("/hello"))
    assert response.status == 200 and response.body == HELLO_BODY


def test_edit_clone_move_and_delete(editor, origin):
    proxy, port, browser = editor
    add_deny_rule(browser, file="^/first/", comment="first")
    page = add_deny_rule(browser, file=RULE_FILE, comment="second").body
    first, second = deny_rules(page)

    # A move link without its token changes nothing.
    top = [link for link in links(page, "Top") if query(link)["id"] == str(second)][0]
    assert top.endswith("&token=" + query(top)["token"])
    page = browser.get("/" + top.rsplit("&token=", 1)[0]).body
    assert b"nothing was changed" in page
    assert deny_rules(browser.get("/config?section=url-filtering").body) == [first, second]

    # "top" moves the second rule first, under a new id.
    page = browser.get("/" + top).body
    moved, kept = deny_rules(page)
    assert kept == first and moved > second

    # Clone puts a copy (new id) just before the rule; "down" on the last
    # rule changes nothing.
    clone = [link for link in links(page, "Clone") if query(link)["id"] == str(kept)][0]
    page = browser.get("/" + clone).body
    assert deny_rules(page)[0] == moved and deny_rules(page)[2] == kept
    copy = deny_rules(page)[1]
    assert copy > moved
    down = [link for link in links(page, "Down") if query(link)["id"] == str(kept)][0]
    assert deny_rules(browser.get("/" + down).body) == [moved, copy, kept]

    # Edit the blocking rule so that it no longer matches.
    edit = [link for link in links(page, "Edit") if query(link)["id"] == str(moved)][0]
    dialog = browser.get("/" + edit).body
    form = Forms(dialog).post()
    assert form["action"] == "edit" and form["id"] == str(moved)
    file_field = [name for name, value in form.items() if value == RULE_FILE]
    assert len(file_field) == 1
    form[file_field[0]] = "^/elsewhere/"
    page = browser.post("/config", form).body
    assert deny_rules(page) == [moved, copy, kept]
    assert not is_blocked(port, origin)

    # Delete removes the rule; the same link again says the entry is gone.
    delete = [link for link in links(page, "Delete") if query(link)["id"] == str(copy)][0]
    assert deny_rules(browser.get("/" + delete).body) == [moved, kept]
    assert b"Entry ID doesn&#39;t exist" in browser.get("/" + delete).body
    assert deny_rules(browser.get("/config?section=url-filtering").body) == [moved, kept]


def test_global_options_and_search(editor, origin):
    proxy, port, browser = editor
    add_deny_rule(browser)
    assert is_blocked(port, origin)

    # The search finds the rule by its value and hides the options forms.
    found = browser.get("/config?" + urlencode({"matchvalue": "/BLOCKED/$", "section": ""})).body
    assert b"<b>url-filtering section</b>" in found
    assert len(deny_rules(found)) == 1
    assert b'name="action" value="global"' not in found
    assert b"<b>general section</b>" not in found
    nothing = browser.get("/config?matchname=nosuchoption&section=").body
    assert b"No entry matches." in nothing

    # The section's options form: turning the filter off lets the URL pass.
    page = browser.get("/config?section=url-filtering").body
    form = Forms(page).post()
    assert form["action"] == "global"
    enabled = [name for name, value in form.items() if value == "true"]
    form[enabled[0]] = "false"
    browser.post("/config", form)
    assert not is_blocked(port, origin)


def test_save_writes_only_the_configurations_own_directory(editor, tmp_path):
    proxy, port, browser = editor
    form = Forms(browser.get("/save").body).post("save")
    config = form["filename"]
    directory = os.path.dirname(config)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "victim"
    victim.write_text("keep me")
    for name in (str(victim), f"{directory}/../elsewhere/victim", "../victim", ".hidden"):
        form["filename"] = name
        form["token"] = browser.token(browser.get("/save"))
        page = browser.post("/save", form).body
        assert b"Saved failed" in page and b"may be written" in page, (name, page[-1500:])
    assert victim.read_text() == "keep me"

    # Its own file keeps its owner and mode; a bare name goes beside it.
    os.chmod(config, 0o600)
    for name, path in ((config, config), ("copy.xml", os.path.join(directory, "copy.xml"))):
        form["filename"] = name
        form["token"] = browser.token(browser.get("/save"))
        assert b"File saved" in browser.post("/save", form).body
        assert "<pelmora>" in read_text(path)
    assert os.stat(config).st_mode & 0o777 == 0o600
    assert [n for n in os.listdir(directory) if ".xml." in n] == []   # no temporary left


def test_a_change_to_a_section_that_is_off_says_so(editor, origin):
    proxy, port, browser = editor
    # The shipped rewrite section is off; the URL filter is on.
    dialog = browser.get("/config?section=rewrite&subsection=rewrite&dialog=show")
    form = Forms(dialog.body).post()
    assert form["action"] == "add"
    form[field_name(dialog.body, "Comment")] = "a rule that waits"
    page = browser.post("/config", form).body
    assert b"Done: saved, but the section is off" in page, page[-2000:]
    assert b"the change is in effect now" not in page
    assert b"the change is in effect now" in add_deny_rule(browser).body


def test_value_outside_its_range_is_refused_by_the_editor(editor, origin):
    proxy, port, browser = editor
    page = browser.get("/config?section=cache").body
    form = Forms(page).post()
    name = field_name(page, "Cleaning interval")
    assert (form["action"], form[name]) == ("global", "30")
    form[name] = "-5"
    answer = browser.post("/config", form).body
    assert b"Cleaning interval must be an integer of at least 0" in answer, answer[-2000:]
    again = browser.get("/config?section=cache").body
    assert Forms(again).post()[field_name(again, "Cleaning interval")] == "30"


def test_save_and_restart_from_the_saved_file(editor, origin, tmp_path):
    proxy, port, browser = editor
    add_deny_rule(browser)
    saved = tmp_path / "saved.xml"
    form = Forms(browser.get("/save").body).post("save")
    assert form["filename"].endswith("pelmora-test.xml")
    form["filename"] = str(saved)
    del form["token"]
    assert b"nothing was changed" in browser.post("/save", form).body
    assert not saved.exists()
    form["token"] = browser.token(browser.get("/save"))
    assert b"File saved" in browser.post("/save", form).body
    assert RULE_FILE in read_text(saved)

    proxy.stop()
    workdir = tmp_path / "restarted"
    workdir.mkdir()
    restarted = Proxy(str(workdir), config=str(saved), section=SECTION_FILE,
                      extra=["-d", "268435455"])
    try:
        assert restarted.wait_log(f"listening on 127.0.0.1:{port}", timeout=60), \
            restarted.log_text()
        assert wait_for(lambda: is_blocked(port, origin), timeout=10)
        page = Browser(port).get("/config?section=url-filtering", referer=None)
        assert page.status == 200
    finally:
        restarted.stop()
    assert not sanitizer_report(restarted)


def test_load_of_a_bad_value_keeps_the_running_configuration(editor, origin, tmp_path):
    proxy, port, browser = editor
    add_deny_rule(browser)
    saved = tmp_path / "saved.xml"
    form = Forms(browser.get("/save").body).post("save")
    form["filename"] = str(saved)
    assert b"File saved" in browser.post("/save", form).body
    text = read_text(saved)

    bad = tmp_path / "bad.xml"
    bad_text, count = re.subn(r"<allow_first>false</allow_first>",
                              "<allow_first>sometimes</allow_first>", text, count=1)
    assert count == 1
    bad.write_text(bad_text.replace(RULE_FILE, "^/other/"))
    form = Forms(browser.get("/load").body).post("load")
    assert form["overwrite"] == "yes"
    form["filename"] = str(bad)
    page = browser.post("/load", form).body
    assert b"Load failed" in page
    assert b"bad value &quot;sometimes&quot; for field allow_first" in page
    assert b"allow_first must be true or false" in page
    assert proxy.process.poll() is None
    assert is_blocked(port, origin)
    assert "System Unstable" not in proxy.log_text()

    # A misspelt element is refused with its name and line: left in, it
    # would leave its setting at the default.
    misspelt = tmp_path / "misspelt.xml"
    misspelt.write_text(text.replace("<poolsize>64</poolsize>", "<poolsze>64</poolsze>", 1))
    form["filename"] = str(misspelt)
    page = browser.post("/load", form).body
    assert b"Load failed" in page and b"unknown element &lt;poolsze&gt;" in page, page[-2000:]
    assert is_blocked(port, origin)

    # A setting outside its range is refused, naming the range.
    ranged = tmp_path / "ranged.xml"
    ranged.write_text(text.replace("<poolsize>64</poolsize>", "<poolsize>-1</poolsize>", 1))
    form["filename"] = str(ranged)
    page = browser.post("/load", form).body
    assert b"Load failed" in page and b"poolsize must be an integer of at least 0" in page, \
        page[-2000:]
    assert is_blocked(port, origin)

    # A document nested deep enough to exhaust a parser's stack is refused
    # before it is parsed, and the proxy goes on.
    deep = tmp_path / "deep.xml"
    deep.write_text("<pelmora>" + "<a>" * 5000 + "</a>" * 5000 + "</pelmora>")
    form["filename"] = str(deep)
    page = browser.post("/load", form).body
    assert b"Load failed" in page and b"nested deeper than 256 elements" in page, page[-2000:]
    assert proxy.process.poll() is None
    assert is_blocked(port, origin)

    # A good file loads and replaces the rules.
    good = tmp_path / "good.xml"
    good.write_text(text.replace(RULE_FILE, "^/other/"))
    form["filename"] = str(good)
    assert b"File loaded" in browser.post("/load", form).body
    assert not is_blocked(port, origin)
