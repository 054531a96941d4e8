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

from conftest import Session, _session, wait_for
from test_inbox_views import API_PORT, DevService, read_config, write_config
from test_prefs import open_prefs

EMAIL = "reader@example.com"


class AccountSession(Session):
    """An app following one public topic of a running development service, signed out, with an
    account on the service for EMAIL whose settings have do-not-disturb and grouping on."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir)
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


@pytest.fixture
def account(request, tmp_path):
    yield from _session(request, tmp_path, AccountSession)


@pytest.fixture
def signed_in(request, tmp_path):
    yield from _session(request, tmp_path, SignedInSession)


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


def restart_app(app):
    """Ends the app alone (the services keep running) and starts it again."""
    try:
        app.driver.quit()
    except Exception:  # noqa: BLE001 - the session may be gone already
        pass
    app.driver = None
    os.killpg(app.app.pid, signal.SIGTERM)
    app.app.wait(timeout=10)
    app._start_app()
    app._attach_driver()


def clipboard_text(app):
    """The X clipboard's text as another client on the display reads it."""
    script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
              "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
    out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=20,
                         env=app.env)
    return out.stdout


def click(app, element_id):
    app.driver.find_element(By.ID, element_id).click()


def type_into(app, element_id, value):
    field = app.driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(value)


def wait_msg(app, want):
    """Waits for the message line to read `want`; answers its class."""
    wait_for("the message " + repr(want), lambda: app.driver.execute_script(
        "return document.getElementById('msg').textContent") == want)
    return app.driver.find_element(By.ID, "msg").get_attribute("class")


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
    click(app, "copy-session")

    wait_for("Copied", lambda: app.driver.find_element(By.ID, "copy-session").text == "Copied")
    assert clipboard_text(app) == good
    wait_for("the label back", lambda: app.driver.find_element(By.ID, "copy-session").text == "Copy session")

    # Signed in, the view survives a restart as signed in.
    restart_app(app)
    open_prefs(app)
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))
