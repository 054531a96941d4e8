"""The preferences view against the development service in the real window: signing in by magic
link and by pasted session and signing out, editing and saving the topic rows, the switches
round-tripping through config.json and the account, and the About box of a hostile profile."""
import json
import os
import signal
import subprocess
import ssl
import urllib.error
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from clicks import click_when_ready
from conftest import STEP, Session, Watch, _session, wait_for
from test_inbox_views import API_PORT, DevService, read_config, write_config
from test_prefs import open_prefs

EMAIL = "reader@example.com"


class AccountSession(Session):
    """An app following one public topic of a running development service, signed out, with an
    account on the service for EMAIL whose settings have do-not-disturb and grouping on."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir, self.services_start)
        self.procs.append(self.service.proc)
        self.account = self.service.admin("POST", "/admin/accounts", {"email": EMAIL})["account_id"]
        self.service.admin("PUT", "/admin/accounts/%s/profile" % self.account, {"display_name": "Rea <b>der</b>"})
        self.service.admin("PUT", "/admin/accounts/%s/settings" % self.account, {"dnd": True, "group_by_run": True})
        self.topics = [self.service.topic("ops")]
        write_config(self.config_dir, self.topics)
        self.env["SSL_CERT_FILE"] = self.service.ca


class SignedInSession(AccountSession):
    """The same, already signed in with a session of the account (kept in config.json, as no
    keyring runs)."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.session = self.service.admin("POST", "/admin/sessions", {"account_id": self.account})["token"]
        write_config(self.config_dir, self.topics, session=self.session)


class UnnamedSession(SignedInSession):
    """The same, while the service cannot say whose the session is: every request under /v1/me
    answers 503, from the start-up on."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service.admin("POST", "/admin/faults/replies",
                           {"count": 1000, "path_prefix": "/v1/me", "status": 503,
                            "body": "{\"error\":\"unavailable\"}"})


@pytest.fixture
def account(request, tmp_path):
    yield from _session(request, tmp_path, AccountSession)


@pytest.fixture
def signed_in(request, tmp_path):
    yield from _session(request, tmp_path, SignedInSession)


@pytest.fixture
def unnamed(request, tmp_path):
    yield from _session(request, tmp_path, UnnamedSession)


# ---- helpers ----

def service_get(app, path, session):
    """GET on the service's public API with a session; answers (status, JSON body)."""
    req = urllib.request.Request("https://localhost:%d%s" % (API_PORT, path),
                                 headers={"Authorization": "Bearer " + session, "Accept": "application/json"})
    try:
        with urllib.request.urlopen(req, context=app.service.ctx, timeout=10) as r:
            return r.status, json.loads(r.read().decode() or "null")
    except urllib.error.HTTPError as e:
        return e.code, None


def account_pending(app):
    with open(os.path.join(app.config_dir, "account_pending.json"), encoding="utf-8") as f:
        return json.load(f)


def restart_app(app):
    """Ends the app alone (the services keep running) and starts it again."""
    try:
        app.driver.quit()
    except Exception:  # noqa: BLE001 - the session may be gone already
        pass
    app.driver = None
    os.killpg(app.app.pid, signal.SIGTERM)
    app.app.wait(timeout=STEP)
    app._start_app()
    app._attach_driver()


def clipboard_text(app):
    """The X clipboard's text as another client on the display reads it."""
    script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
              "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
    out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=20,
                         env=app.env)
    return out.stdout


def copy_from(app, button_css, want, what="the Copy button"):
    """Clicks a Copy button (a CSS selector) and waits until the X clipboard holds `want` and the
    button said "Copied". The clipboard keeps its text: it is the outcome waited on. The button
    says "Copied" for 1.2 s only, less than a few WebDriver round trips on a loaded machine, so
    that is read from the page's record of what the button showed since the click."""
    button = Watch(app, button_css, what)
    click_when_ready(app, (By.CSS_SELECTOR, button_css))
    held = {}

    def holds():
        try:
            held["text"] = clipboard_text(app)
        except subprocess.TimeoutExpired:  # the app answered no one for a while: ask again
            return False
        return held["text"] == want
    try:
        wait_for("the clipboard to hold %r" % want, holds)
    except AssertionError as e:
        shown = [s and s[0] for s in button.seen()]
        raise AssertionError("%s; it held %r, the button showed %r" % (e, held.get("text"), shown)) from None
    button.wait("Copied")


def click(app, element_id):
    click_when_ready(app, (By.ID, element_id))


def type_into(app, element_id, value):
    field = app.driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(value)


def wait_msg(app, want):
    """Waits for the message line to have said `want` since the line the last wait took; answers
    the class it had then. Ok messages fade after a few seconds: what the line said is read from
    the page's record of it, not from the line."""
    return app.message_line.wait(want)[1]


def shown(app, element_id):
    return app.driver.execute_script("return !document.getElementById(arguments[0]).hidden", element_id)


def account_state(app):
    d = app.driver
    return {
        "status": d.execute_script("return document.getElementById('account-status').textContent"),
        "summary": d.execute_script("return document.getElementById('account-summary').textContent"),
        "shown": sorted(i for i in ("google-signin", "magic-block", "google-signout", "copy-session", "sync-now",
                                    "profile-row") if shown(app, i)),
    }


SIGNED_OUT = {
    "status": "Not signed in. Sign in with Google or email yourself a link to use your account session "
              "(no Google token is stored).",
    "summary": "Not signed in",
    "shown": ["google-signin", "magic-block"],
}


def signed_in_as(name):
    return {"status": "Signed in as " + name + ".", "summary": "Signed in as " + name,
            "shown": ["copy-session", "google-signout", "profile-row", "sync-now"]}


def checked(app, element_id):
    return app.driver.execute_script("return document.getElementById(arguments[0]).checked", element_id)


def session_of(app):
    ok, value = app.invoke("peek_session")
    return value if ok == "ok" else None


# ---- sign-in and sign-out ----

def test_magic_link_sign_in_and_sign_out(account):
    app = account
    open_prefs(app)
    assert account_state(app) == SIGNED_OUT
    assert not checked(app, "dnd") and not checked(app, "group_by_run")

    type_into(app, "magic-email", "  " + EMAIL + " ")
    click(app, "magic-request")
    assert wait_msg(app, "If that address has an account, a sign-in link is on its way. "
                         "It expires in 15 minutes.") == "hint ok"
    links = app.service.admin("GET", "/admin/auth/magic-links")["links"]
    assert [l["email"] for l in links] == [EMAIL]
    link = links[0]["link"]

    type_into(app, "magic-paste", link)
    click(app, "magic-complete")
    assert wait_msg(app, "Signed in.") == "hint ok"
    # The account's profile and settings were pulled: the name (shown as text) and the two
    # switches the account holds.
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))
    assert app.driver.find_element(By.ID, "magic-paste").get_attribute("value") == ""
    assert checked(app, "dnd") and checked(app, "group_by_run")
    cfg = read_config(app)
    assert (cfg["dnd"], cfg["group_by_run"]) == (True, True)
    session = session_of(app)
    assert session and session.startswith("vyr_sess_")
    assert service_get(app, "/v1/me", session)[0] == 200
    assert session not in app.app_log() and links[0]["token"] not in app.app_log()

    click(app, "google-signout")
    assert wait_msg(app, "Signed out.") == "hint ok"
    assert account_state(app) == SIGNED_OUT
    assert not app.driver.find_element(By.ID, "google-signin").get_attribute("disabled")
    assert session_of(app) is None
    assert service_get(app, "/v1/me", session)[0] == 401, "sign-out must end the session on the service"
    assert "session" not in read_config(app)

    # A link works once: the second try is refused and the view stays signed out.
    type_into(app, "magic-paste", link)
    click(app, "magic-complete")
    assert wait_msg(app, "invalid_or_used_link") == "hint err"
    assert account_state(app) == SIGNED_OUT
    assert app.driver.find_element(By.ID, "magic-paste").get_attribute("value") == link


def test_pasted_session_sign_in(account):
    app = account
    open_prefs(app)
    revoked = app.service.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]
    app.service.admin("POST", "/admin/sessions/revoke", {"token": revoked})
    good = app.service.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]
    for pasted, want in (("vyr_sk_" + "a" * 40, "that is not an vyr_sess_ session"),
                         ("not a session", "that is not an vyr_sess_ session"),
                         (revoked, "unauthorized")):
        type_into(app, "session-paste", pasted)
        click(app, "session-signin")
        assert wait_msg(app, want) == "hint err", pasted
        assert account_state(app) == SIGNED_OUT
        # A refused session is kept nowhere.
        assert session_of(app) is None and "session" not in read_config(app)

    type_into(app, "session-paste", "  " + good + "\n")
    click(app, "session-signin")
    assert wait_msg(app, "Signed in.") == "hint ok"
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))
    assert app.driver.find_element(By.ID, "session-paste").get_attribute("value") == ""
    assert session_of(app) == good
    assert good not in app.app_log()

    # Copy session reads the session back and flashes the button.
    copy_from(app, "#copy-session", good)
    wait_for("the label back", lambda: app.driver.find_element(By.ID, "copy-session").text == "Copy session")

    # Signed in, the view survives a restart as signed in.
    restart_app(app)
    open_prefs(app)
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))


# ---- topic rows ----

def row(app, index):
    return app.driver.find_elements(By.CSS_SELECTOR, "#subs .sub")[index]


def open_row(app, index):
    r = row(app, index)
    if r.find_element(By.CSS_SELECTOR, ".sub-edit").get_attribute("hidden") is not None:
        click_when_ready(app, r.find_element(By.CSS_SELECTOR, ".sub-head"))
    return r


def edit_row(app, r, topic_id=None, alias=None, token=None, muted=None, hidden=None, loudness=None, digest=None):
    """Edits one open row as a user would: typing, ticking, moving the slider, choosing."""
    d = app.driver
    for cls, value in (("topic-id", topic_id), ("local-alias", alias), ("token", token)):
        if value is not None:
            f = r.find_element(By.CSS_SELECTOR, "input." + cls)
            f.clear()
            f.send_keys(value)
    for cls, value in (("muted", muted), ("hidden-box", hidden)):
        box = r.find_element(By.CSS_SELECTOR, "input." + cls)
        if value is not None and box.is_selected() != value:
            click_when_ready(app, box)
    if loudness is not None:
        slider = r.find_element(By.CSS_SELECTOR, "input.loudness")
        d.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'));",
                         slider, loudness)
        assert r.find_element(By.CSS_SELECTOR, ".loud-value").text == str(loudness)
    if digest is not None:
        from selenium.webdriver.support.ui import Select
        Select(r.find_element(By.CSS_SELECTOR, "select.digest")).select_by_value(digest)


def heads(app):
    return app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#subs .sub-head')).map(h => "
        "[h.querySelector('.name').textContent, h.querySelector('.level').textContent])")


def subs_of(cfg):
    return [(s["topic_id"], s["local_alias"], s["muted"], s["hidden"], s["loudness"], s["digest"])
            for s in cfg["subscriptions"]]


def follows_of(app):
    text = app.service.admin("GET", "/admin/accounts/%s/subscriptions" % app.account)
    return {f["topic_id"]: f for f in text}


def test_rows_edit_and_save_reach_config_account_and_live_delivery(signed_in):
    app = signed_in
    ops = app.topics[0]
    builds = app.service.topic("builds")
    made = app.service.admin("POST", "/admin/topics", {"alias": "vault", "label": "vault", "private": True})
    vault, vault_token = made["topic_id"], made["token"]
    wait_for("the account settings pulled at start", lambda: read_config(app)["dnd"] is True)
    open_prefs(app)
    wait_for("the publisher alias", lambda: row(app, 0).find_element(By.CSS_SELECTOR, ".pub-alias")
             .get_attribute("textContent") == "ops")
    assert heads(app) == [["ops", "loudness 3"]]

    edit_row(app, open_row(app, 0), alias="Ops team", loudness=5, digest="hourly", muted=True)
    for topic_id, fields in ((builds, dict(hidden=True, digest="daily", loudness=1)),
                             (vault, dict(token=vault_token, alias="Vault <i>"))):
        click(app, "add")
        edit_row(app, row(app, -1), topic_id=topic_id, **fields)
    # A placeholder token refuses the whole save: nothing of the list changes.
    click(app, "add")
    edit_row(app, row(app, -1), topic_id=app.service.topic("spare"), token="vyr_pk_live_")
    before = read_config(app)
    click(app, "save-all")
    assert wait_msg(app, "token looks like a placeholder. Paste the full vyr_pk_live_\u2026 key.") == "hint err"
    assert subs_of(read_config(app)) == subs_of(before)
    assert len(app.driver.find_elements(By.CSS_SELECTOR, "#subs .sub")) == 4, "a refused save keeps the rows"
    click_when_ready(app, row(app, -1).find_element(By.CSS_SELECTOR, "button.remove"))

    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=notify]"))
    if checked(app, "dnd"):
        click(app, "dnd")
    click(app, "save-all")
    assert wait_msg(app, "Saved 3 topic(s). Reconnecting\u2026") == "hint ok"
    # A row without a local alias is named by its topic's publisher alias once that arrives.
    want = [["Ops team", "muted"], ["builds", "loudness 1 \u00b7 daily"], ["Vault <i>", "loudness 3"]]
    wait_for("the row heads " + repr(want), lambda: heads(app) == want)
    assert app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#subs input.token')).map(t => t.value)") == ["", "", ""]
    placeholder = row(app, 2).find_element(By.CSS_SELECTOR, "input.token").get_attribute("placeholder")
    assert placeholder.startswith("token ") and vault_token not in placeholder
    assert app.driver.find_element(By.ID, "topics-summary").text == "3 topics"

    cfg = read_config(app)
    assert subs_of(cfg) == [(ops, "Ops team", True, False, 5, "hourly"), (builds, "", False, True, 1, "daily"),
                            (vault, "Vault <i>", False, False, 3, "off")]
    assert cfg["dnd"] is False
    follows = follows_of(app)
    assert set(follows) == {ops, builds, vault}
    assert follows[ops]["muted"] is True and follows[builds]["hidden"] is True
    assert service_get(app, "/v1/me/settings", app.session)[1]["dnd"] is False
    # Live delivery restarted on the new list, the private topic with its token.
    for topic in (builds, vault):
        wait_for("a connection for " + topic, lambda: app.service.connections(topic) > 0)
    assert vault_token not in app.app_log()

    # Removing a row and saving unfollows it everywhere.
    click_when_ready(app, row(app, 1).find_element(By.CSS_SELECTOR, ".sub-head"))
    click_when_ready(app, row(app, 1).find_element(By.CSS_SELECTOR, "button.remove"))
    click(app, "save-all")
    assert wait_msg(app, "Saved 2 topic(s). Reconnecting\u2026") == "hint ok"
    assert [s[0] for s in subs_of(read_config(app))] == [ops, vault]
    assert set(follows_of(app)) == {ops, vault}
    wait_for("the removed topic's connection to close", lambda: app.service.connections(builds) == 0)

    # The rows come back from config.json after a restart.
    restart_app(app)
    open_prefs(app)
    assert heads(app) == [["Ops team", "muted"], ["Vault <i>", "loudness 3"]]


# ---- switches ----

def test_every_switch_round_trips_through_config_and_account(signed_in):
    app = signed_in
    # The start-up chain pulled the account's settings (both on) into config.json.
    wait_for("the account settings pulled at start",
             lambda: (read_config(app)["dnd"], read_config(app)["group_by_run"]) == (True, True))
    open_prefs(app)
    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=notify]"))
    assert checked(app, "dnd") and checked(app, "group_by_run") and checked(app, "diagnostics")
    assert not checked(app, "preview_on_lock") and not checked(app, "keep_unfollowed")

    def account_settings():
        return service_get(app, "/v1/me/settings", app.session)[1]

    # (box, config key, message when ticked, message when cleared, pushed to the account)
    cases = (("group_by_run", "group_by_run", "Grouping updated.", "Grouping updated.", True),
             ("preview_on_lock", "preview_on_lock", "Lock-screen preview updated.", "Lock-screen preview updated.",
              False),
             ("keep_unfollowed", "keep_unfollowed", "Unfollowed topics keep their messages.",
              "Unfollowed topics are scrubbed from this computer.", False),
             ("diagnostics", "diagnostics", "Diagnostics on. Anonymous health and performance data only.",
              "Diagnostics off. Nothing is collected or sent.", False))
    for box, key, on_text, off_text, pushed in cases:
        start = checked(app, box)
        for want in (not start, start):
            click(app, box)
            assert wait_msg(app, on_text if want else off_text) == "hint ok", box
            wait_for(box + " in config.json", lambda: read_config(app).get(key) is want)
            if pushed:
                wait_for(box + " on the account", lambda: account_settings()[key] is want)

    # Do-not-disturb has no command of its own: a tick left unsaved changes nothing...
    click(app, "dnd")
    assert not checked(app, "dnd")
    app.driver.execute_script("showDestination('inbox');")
    open_prefs(app)
    assert checked(app, "dnd")
    assert read_config(app)["dnd"] is True and account_settings()["dnd"] is True
    # ...and the save sends it to config.json and the account.
    click(app, "dnd")
    click(app, "save-all")
    assert wait_msg(app, "Saved 1 topic(s). Reconnecting\u2026") == "hint ok"
    assert read_config(app)["dnd"] is False and account_settings()["dnd"] is False
    assert app.driver.find_element(By.ID, "notify-summary").text == "banners on"

    # Leave every box in the other state than at start, then restart: the view paints from config.json.
    for box in ("group_by_run", "preview_on_lock", "keep_unfollowed", "diagnostics"):
        before = checked(app, box)
        click(app, box)
        wait_for(box + " saved", lambda: read_config(app).get(box) is (not before))
    want = {b: checked(app, b) for b in ("dnd", "group_by_run", "preview_on_lock", "keep_unfollowed", "diagnostics")}
    assert want == {"dnd": False, "group_by_run": False, "preview_on_lock": True, "keep_unfollowed": True,
                    "diagnostics": False}
    restart_app(app)
    open_prefs(app)
    # The start-up pull takes the account's settings again: they match what was pushed.
    wait_for("the boxes", lambda: {b: checked(app, b) for b in want} == want)


def test_sign_out_says_a_switch_change_it_could_not_keep_was_dropped(unnamed):
    # The service never named the account: a grouping change it refused can wait for no account,
    # and the sign-out says it is lost, not only the log.
    app = unnamed
    open_prefs(app)
    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=notify]"))
    assert not checked(app, "group_by_run")
    click(app, "group_by_run")

    def text():
        return app.driver.execute_script("return document.getElementById('msg').textContent")
    wait_for("the refused change", lambda: text().startswith("account settings not saved on the service"))
    assert account_pending(app)["accounts"][0]["settings"] == {"dnd": False, "group_by_run": True}

    click(app, "google-signout")
    assert wait_msg(app, "Signed out. 1 change to your account settings was not sent and was dropped.") == \
        "hint err"
    assert account_state(app) == SIGNED_OUT
    assert account_pending(app)["accounts"] == []


# ---- the About box ----

HOSTILE_DESCRIPTION = (
    "Hello **world** ~~old~~\n\n"
    "<script>window.__pwned = 'script'</script>\n\n"
    "<img src=x onerror=\"window.__pwned = 'img'\">\n\n"
    "[js](javascript:window.__pwned='link') [plain](http://example.com/plain) "
    "[safe](https://example.com/safe)\n\n"
    "<a href=\"https://example.com/x\" onclick=\"window.__pwned='click'\">attr</a> "
    "<iframe src=\"https://example.com/frame\"></iframe><form action=\"https://example.com/f\">"
    "<button>go</button></form>\n")


class HostileSoulSession(AccountSession):
    """Follows a topic whose owner wrote a hostile profile."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        owner = self.service.admin("POST", "/admin/accounts", {"email": "owner@example.com"})["account_id"]
        owner_session = self.service.admin("POST", "/admin/sessions", {"account_id": owner})["token"]
        self.hostile = self.service.admin("POST", "/admin/topics", {
            "alias": "evil", "label": "<img src=x onerror=\"window.__pwned='label'\">", "owner_account": owner,
        })["topic_id"]
        body = json.dumps({
            "description": HOSTILE_DESCRIPTION,
            "homepage": "javascript:window.__pwned='homepage'",
            "socials": [
                {"provider": "<b>x</b>", "handle": "\"><img src=x onerror=\"window.__pwned='handle'\">",
                 "url": "javascript:window.__pwned='social'"},
                {"provider": "data", "handle": "d", "url": "data:text/html,<script>window.__pwned='data'</script>"},
                {"provider": "github", "handle": "ok", "url": "https://example.com/ok"},
            ],
        }).encode()
        req = urllib.request.Request("https://localhost:%d/v1/topics/%s/soul" % (API_PORT, self.hostile),
                                     method="PUT", data=body,
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + owner_session})
        with urllib.request.urlopen(req, context=self.service.ctx, timeout=10) as r:
            assert r.status == 200
        write_config(self.config_dir, [self.hostile])


@pytest.fixture
def hostile_soul(request, tmp_path):
    yield from _session(request, tmp_path, HostileSoulSession)


def test_about_box_of_a_hostile_profile_runs_nothing_and_never_navigates(hostile_soul):
    app = hostile_soul
    d = app.driver
    d.execute_script("window.__sameDocument = true;")
    open_prefs(app)
    r = open_row(app, 0)
    click_when_ready(app, r.find_element(By.CSS_SELECTOR, "button.about-btn"))
    box = r.find_element(By.CSS_SELECTOR, ".about")
    wait_for("the About box", lambda: box.text not in ("", "Loading\u2026"))
    facts = d.execute_script("""
        const box = arguments[0];
        const all = Array.from(box.querySelectorAll('*'));
        return {
          tags: Array.from(new Set(all.map(e => e.tagName.toLowerCase()))).sort(),
          handlers: all.flatMap(e => Array.from(e.attributes).filter(a => /^on/i.test(a.name)).map(a => a.name)),
          hrefs: Array.from(box.querySelectorAll('[href]')).map(e => e.getAttribute('href')),
          srcs: Array.from(box.querySelectorAll('[src]')).map(e => e.getAttribute('src')),
          links: Array.from(box.querySelectorAll('a')).map(a => [a.textContent, a.getAttribute('href')]),
          text: box.textContent,
        };""", box)
    for tag in ("script", "iframe", "form", "object", "embed", "style", "button", "input"):
        assert tag not in facts["tags"], tag
    assert facts["handlers"] == []
    assert facts["srcs"] == [] or all(s.startswith("https://") for s in facts["srcs"])
    assert all(h.startswith("https://") or h.startswith("http://") for h in facts["hrefs"]), facts["hrefs"]
    # The description keeps only its https links; the homepage and the javascript: and data:
    # socials stay text; the one https social is a link.
    assert ["safe", "https://example.com/safe"] in facts["links"]
    assert ["@ok", "https://example.com/ok"] in facts["links"]
    assert not any(text in ("js", "plain") and href for text, href in facts["links"])
    assert "javascript:window.__pwned='homepage'" in facts["text"]
    assert "<b>x</b>" in facts["text"] and "<img src=x onerror=\"window.__pwned='label'\">" in facts["text"]
    # Clicking every link and every text left behind runs nothing and keeps the page.
    for link in box.find_elements(By.CSS_SELECTOR, "a"):
        click_when_ready(app, link)
    d.execute_script("arguments[0].querySelectorAll('p, code, b').forEach(e => e.click());", box)
    assert d.execute_script("return window.__pwned === undefined && window.__sameDocument === true")
    assert d.current_url.startswith("vyr://app/")
    assert d.execute_script("return !!window.vyr && !document.getElementById('view-prefs').hidden")
