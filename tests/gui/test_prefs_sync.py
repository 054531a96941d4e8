"""The preferences view and settings that change outside it, in the real window against the
development service: a sign-in and "Sync now" rebuild the rows, a save built from older settings
is refused, a refused account push shows as a failure, failures stay on the message line while ok
messages fade, a saved topic change reaches the inbox views at once, a topic removed while
signed out stays removed when the account it waited for signs in again, and a topic its owner
deletes while its follow waits for the account stays deleted."""
import json
import os
import socket
import urllib.error
import urllib.parse
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from clicks import click_when_ready
from conftest import _session, wait_for
from test_inbox_views import LiveSession, read_config, rows, write_config
from test_owner import click_in_card, in_card, open_card, open_topics, wait_message
from test_prefs import open_prefs
from test_prefs_account import (AccountSession, account, account_pending, click, edit_row, follows_of,  # noqa: F401
                                open_row, row, service_get, shown, subs_of, type_into, wait_msg)


def follow(topic_id, **prefs):
    f = {"topic_id": topic_id, "muted": False, "hidden": False, "loudness": 3, "digest": "off", "local_alias": ""}
    f.update(prefs)
    return f


class FollowsElsewhereSession(AccountSession):
    """Signed out, following one topic here, with an account that follows two other topics from
    another computer (one of them muted there)."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.elsewhere = [self.service.topic("builds"), self.service.topic("news")]
        self.service.admin("PUT", "/admin/accounts/%s/subscriptions" % self.account,
                           [follow(self.elsewhere[0]), follow(self.elsewhere[1], muted=True)])


@pytest.fixture
def elsewhere(request, tmp_path):
    yield from _session(request, tmp_path, FollowsElsewhereSession)


def row_ids(app):
    return app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#subs input.topic-id')).map(f => f.value)")


def account_follows(app):
    return {t: (f["muted"], f["local_alias"]) for t, f in follows_of(app).items()}


def test_sign_in_and_sync_rebuild_the_rows_and_an_older_page_never_saves(elsewhere):
    app = elsewhere
    builds, news = app.elsewhere
    open_prefs(app)
    assert row_ids(app) == [app.topics[0]]

    session = app.service.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]
    type_into(app, "session-paste", session)
    click(app, "session-signin")
    assert wait_msg(app, "Signed in.") == "hint ok"
    # The rows are the settings after the sign-in, with the account's follows and their flags.
    cfg_ids = [s[0] for s in subs_of(read_config(app))]
    assert builds in cfg_ids and news in cfg_ids
    wait_for("the rows rebuilt", lambda: row_ids(app) == cfg_ids)
    assert app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#subs input.muted')).map(b => b.checked)") == \
        [s[2] for s in subs_of(read_config(app))]
    before = account_follows(app)
    assert before[news] == (True, "")

    # Saving with nothing edited keeps every follow of the account as it is.
    click(app, "save-all")
    assert wait_msg(app, "Saved %d topic(s). Reconnecting\u2026" % len(cfg_ids)) == "hint ok"
    assert account_follows(app) == before

    # Meanwhile another computer follows one more topic and this app syncs, while the page still
    # shows the rows from before.
    extra = app.service.topic("extra")
    app.service.admin("PUT", "/admin/accounts/%s/subscriptions" % app.account,
                      [follow(t, muted=m, local_alias=a) for t, (m, a) in before.items()] + [follow(extra)])
    assert app.invoke("sync_subscriptions")[0] == "ok"
    assert extra in [s[0] for s in subs_of(read_config(app))]
    assert extra not in row_ids(app)

    edit_row(app, open_row(app, 0), alias="Mine")
    first = row_ids(app)[0]
    click(app, "save-all")
    assert wait_msg(app, "Not saved: the followed topics changed elsewhere, so the list was reloaded. "
                         "Redo your edits: %s: alias \"Mine\"." % first) == "hint err"
    wait_for("the rows rebuilt", lambda: extra in row_ids(app))
    assert row_ids(app) == [s[0] for s in subs_of(read_config(app))]
    assert extra in account_follows(app), "the older page did not drop the new follow"
    assert all(a == "" for _, a in account_follows(app).values()), "nothing of the refused save was sent"

    # Redone on the reloaded list, the edit is saved.
    edit_row(app, open_row(app, 0), alias="Mine")
    click(app, "save-all")
    assert wait_msg(app, "Saved %d topic(s). Reconnecting\u2026" % len(row_ids(app))) == "hint ok"
    assert account_follows(app)[first] == (before[first][0], "Mine")
    assert extra in account_follows(app)

    # "Sync now" brings what changed on the account into the rows.
    app.service.admin("PUT", "/admin/accounts/%s/subscriptions" % app.account,
                      [follow(t, muted=m, local_alias=a) for t, (m, a) in account_follows(app).items() if t != extra])
    click(app, "sync-now")
    assert wait_msg(app, "Subscriptions synced.") == "hint ok"
    assert extra not in row_ids(app)
    assert row_ids(app) == [s[0] for s in subs_of(read_config(app))]


# Fade timers of the message line run when the test says so (virtual time for the page).
FAKE_FADES = """
if (!window.__fade) {
  const realSet = window.setTimeout.bind(window), realClear = window.clearTimeout.bind(window);
  const fades = new Map();
  let next = 1e9;
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms !== 5000) return realSet(fn, ms, ...rest);
    fades.set(++next, fn);
    return next;
  };
  window.clearTimeout = (id) => (fades.has(id) ? fades.delete(id) : realClear(id));
  window.__fade = () => { const due = [...fades.values()]; fades.clear(); due.forEach((f) => f()); };
}
"""


def msg(app):
    return app.driver.execute_script(
        "const m = document.getElementById('msg'); return [m.textContent, m.className];")


def test_failures_stay_until_the_next_action_and_a_refused_account_push_is_one(signed_in_prefs):
    app = signed_in_prefs
    d = app.driver
    wait_for("the start-up pull of the account settings", lambda: any(
        r["method"] == "GET" and r["path"] == "/v1/me/settings"
        for r in app.service.admin("GET", "/admin/requests")["requests"]))
    open_prefs(app)
    d.execute_script(FAKE_FADES)
    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=notify]"))

    # The account refuses the grouping switch: a failure, and the switch stays as set here.
    app.service.admin("POST", "/admin/faults/replies", {"path_prefix": "/v1/me/settings", "status": 500, "count": 1})
    click(app, "group_by_run")
    text, cls = wait_for("the failure", lambda: msg(app) if msg(app)[1] == "hint err" else None)
    assert "account settings not saved on the service" in text and "sent again at the next sync" in text
    assert read_config(app)["group_by_run"] is True
    d.execute_script("window.__fade()")
    assert msg(app) == [text, "hint err"], "a failure does not fade"
    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=connection]"))
    assert msg(app) == [text, "hint err"], "opening a category is no action"
    click(app, "add")
    assert msg(app) == ["", "hint"], "the next action ends it"

    # The next successful sync sends the switch again.
    click(app, "sync-now")
    assert wait_msg(app, "Subscriptions synced.") == "hint ok"
    assert service_get(app, "/v1/me/settings", app.session)[1]["group_by_run"] is True
    assert read_config(app)["group_by_run"] is True

    # An ok message fades; a failure of the page's own check stays until the next action.
    d.execute_script("window.__fade()")
    assert msg(app) == ["", "hint"]
    click(app, "preview_on_lock")
    assert wait_msg(app, "Lock-screen preview updated.") == "hint ok"
    d.execute_script("window.__fade()")
    assert msg(app) == ["", "hint"]


def waiting_follows(app):
    return [f["topic_id"] for a in account_pending(app)["accounts"] for f in a.get("follows", [])]


def puts_naming(app, topic, session):
    return [r for r in app.service.admin("GET", "/admin/requests")["requests"]
            if r["method"] == "PUT" and r["path"] == "/v1/me/subscriptions" and topic in r.get("body", "")
            and ["Authorization", "Bearer " + session] in r["headers"]]


def test_a_topic_removed_while_signed_out_stays_removed_when_its_account_signs_in(following_prefs):
    app = following_prefs
    svc = app.service
    ops, feed = app.topics[0], svc.topic("feed")
    wait_for("the start-up pull of the account settings", lambda: any(
        r["method"] == "GET" and r["path"] == "/v1/me/settings"
        for r in svc.admin("GET", "/admin/requests")["requests"]))
    open_prefs(app)

    # Signed in, feed is added while the account refuses its list: it waits for this account.
    svc.admin("POST", "/admin/faults/replies", {"path_prefix": "/v1/me/subscriptions", "status": 500, "count": 100,
                                                "body": "{\"error\":\"down\"}"})
    click(app, "add")
    edit_row(app, row(app, -1), topic_id=feed)
    click(app, "save-all")
    assert wait_msg(app, "down") == "hint err"
    assert waiting_follows(app) == [feed]
    svc.admin("DELETE", "/admin/faults")

    # Signed out, feed is removed from the list.
    click(app, "google-signout")
    assert wait_msg(app, "Signed out.") == "hint ok"
    wait_for("both rows", lambda: row_ids(app) == [ops, feed])
    click_when_ready(app, open_row(app, 1).find_element(By.CSS_SELECTOR, "button.remove"))
    click(app, "save-all")
    assert wait_msg(app, "Saved 1 topic(s). Reconnecting\u2026") == "hint ok"
    assert waiting_follows(app) == []

    # The same account signs in again and syncs: feed stays removed and is never sent.
    again = svc.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]
    type_into(app, "session-paste", again)
    click(app, "session-signin")
    assert wait_msg(app, "Signed in.") == "hint ok"
    click(app, "sync-now")
    assert wait_msg(app, "Subscriptions synced.") == "hint ok"
    assert feed not in follows_of(app)
    assert [s[0] for s in subs_of(read_config(app))] == [ops]
    assert row_ids(app) == [ops]
    assert puts_naming(app, feed, again) == []


def test_a_topic_deleted_by_its_owner_while_its_follow_waits_stays_deleted(owning_prefs):
    app = owning_prefs
    svc = app.service
    ops, vault, key = app.topics[0], app.vault, app.vault_key

    def waiting():
        try:
            return [f for a in account_pending(app)["accounts"] for f in a.get("follows", [])]
        except FileNotFoundError:
            return []

    def credentials():
        with open(os.path.join(app.config_dir, "credentials.json"), encoding="utf-8") as f:
            return f.read()

    # The start-up follows the owned topic, but the account refuses its list: the follow waits.
    wait_for("the owned topic's follow waiting", lambda: [f["topic_id"] for f in waiting()] == [vault])
    open_prefs(app)
    wait_for("both rows", lambda: row_ids(app) == [ops, vault])
    # Saved with its key while the account still refuses: the follow waits with the key.
    edit_row(app, open_row(app, 1), token=key)
    click(app, "save-all")
    assert wait_msg(app, "down") == "hint err"
    assert [(f["topic_id"], f.get("keyed")) for f in waiting()] == [(vault, True)]
    assert "topic:" + vault in credentials()

    # The owner deletes the topic: the follow ends and the key goes.
    open_topics(app)
    open_card(app, vault)
    in_card(app, vault, ".delete-confirm").send_keys("vault")
    click_in_card(app, vault, "button[data-act='delete']")
    wait_message(app, "Topic deleted.")
    assert waiting() == []
    assert "topic:" + vault not in credentials() and key not in credentials()

    # The account takes its list again and "Sync now" runs: the topic is not back anywhere.
    svc.admin("DELETE", "/admin/faults")
    open_prefs(app)
    click(app, "sync-now")
    assert wait_msg(app, "Subscriptions synced.") == "hint ok"
    assert [s[0] for s in subs_of(read_config(app))] == [ops]
    assert row_ids(app) == [ops]
    assert app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#subs input.token')).map(f => f.placeholder)") == \
        ["no token"], "no row with a key hint"
    assert puts_naming(app, vault, app.session) == []
    assert vault not in follows_of(app)
    assert waiting() == []
    assert "account-grant " + vault not in app.app_log()


class SignedInPrefsSession(AccountSession):
    """Signed in with a session of the account whose settings have grouping off."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service.admin("PUT", "/admin/accounts/%s/settings" % self.account, {"dnd": False, "group_by_run": False})
        self.session = self.service.admin("POST", "/admin/sessions", {"account_id": self.account})["token"]
        write_config(self.config_dir, self.topics, session=self.session)


@pytest.fixture
def signed_in_prefs(request, tmp_path):
    yield from _session(request, tmp_path, SignedInPrefsSession)


class FollowingPrefsSession(SignedInPrefsSession):
    """The same, with the account following the one topic followed here."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service.admin("PUT", "/admin/accounts/%s/subscriptions" % self.account, [follow(self.topics[0])])


@pytest.fixture
def following_prefs(request, tmp_path):
    yield from _session(request, tmp_path, FollowingPrefsSession)


class OwningPrefsSession(FollowingPrefsSession):
    """The same, the account also owning a private topic "vault" that is not followed here, and the
    account refusing its follow list from the start."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        made = self.service.admin("POST", "/admin/topics", {"alias": "vault", "label": "vault", "private": True,
                                                            "owner_account": self.account})
        self.vault, self.vault_key = made["topic_id"], made["token"]
        self.service.admin("POST", "/admin/faults/replies",
                           {"path_prefix": "/v1/me/subscriptions", "status": 500, "count": 1000,
                            "body": json.dumps({"error": "down"})})


@pytest.fixture
def owning_prefs(request, tmp_path):
    yield from _session(request, tmp_path, OwningPrefsSession)


class KeepingSession(LiveSession):
    """Two followed topics, the messages of unfollowed topics kept."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        write_config(self.config_dir, self.topics, keep_unfollowed=True)


@pytest.fixture
def keeping(request, tmp_path):
    yield from _session(request, tmp_path, KeepingSession)


def rules(app):
    """The inspector's Rules group as text, or None."""
    return app.driver.execute_script(
        "const g = Array.from(document.querySelectorAll('#inspector .insp-group'))"
        ".find(s => s.querySelector('h3').textContent.startsWith('Rules'));"
        "return g ? g.textContent : null;")


def test_a_saved_topic_change_reaches_the_inbox_views_at_once(keeping):
    app = keeping
    d, svc = app.driver, app.service
    a, b = app.topics
    wait_for("both gateways", lambda: svc.connections(a) >= 1 and svc.connections(b) >= 1)
    svc.publish(b, "from builds")
    wait_for("the row", lambda: len(rows(app)) == 1)
    click_when_ready(app, (By.CSS_SELECTOR, "#list button.item"))
    wait_for("the rules", lambda: rules(app) is not None and "Mutedno" in rules(app).replace(" ", ""))

    # Removed in the preferences: the inspector says so at once.
    open_prefs(app)
    r = open_row(app, 1)
    click_when_ready(app, r.find_element(By.CSS_SELECTOR, "button.remove"))
    click(app, "save-all")
    assert wait_msg(app, "Saved 1 topic(s). Reconnecting\u2026") == "hint ok"
    d.execute_script("showDestination('inbox');")
    wait_for("no subscription", lambda: "No subscription on this computer" in (rules(app) or ""))

    # Added again, muted: the subscription and the Muted mark without a restart.
    open_prefs(app)
    click(app, "add")
    edit_row(app, row(app, -1), topic_id=b, muted=True)
    click(app, "save-all")
    assert wait_msg(app, "Saved 2 topic(s). Reconnecting\u2026") == "hint ok"
    d.execute_script("showDestination('inbox');")
    wait_for("the muted subscription", lambda: "Mutedyes" in (rules(app) or "").replace(" ", ""))
    wait_for("the Muted mark", lambda: rows(app)[0]["mark"] == "Muted")


def test_google_sign_in_waits_for_its_own_callback_and_the_user_can_cancel(account):  # noqa: F811
    app = account
    open_prefs(app)
    assert not shown(app, "google-cancel")
    click(app, "google-signin")
    url = wait_for("the browser opened", lambda: next(
        (u for u in app.opened_urls() if u.startswith("https://accounts.google.com/")), None))
    redirect = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["redirect_uri"][0]
    port = urllib.parse.urlparse(redirect).port
    assert shown(app, "google-cancel")

    # An idle local connection and a stray request neither end nor block the attempt.
    idle = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen("http://127.0.0.1:%d/callback?code=x&state=not-yours" % port, timeout=10)
        assert refused.value.code == 400
        assert app.driver.find_element(By.ID, "google-signin").get_attribute("disabled")

        click(app, "google-cancel")
        assert wait_msg(app, "sign-in canceled") == "hint err"
        assert not shown(app, "google-cancel")
        assert not app.driver.find_element(By.ID, "google-signin").get_attribute("disabled")
    finally:
        idle.close()
