"""The app against a real Secret Service (a throwaway gnome-keyring on the test's private bus): a
sign-in in the real window puts the session into the keyring, never into a file, reads it back
from there after a restart and takes it out on sign-out; a start on a keyring that does not
answer ends on a stop signal as soon as any other."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import STEP, _session, tail, wait_for
from test_quit import stop_and_check
from test_inbox_views import read_config, write_config
from test_prefs import open_prefs
from test_prefs_account import (SIGNED_OUT, AccountSession, account_state, click, restart_app, session_of,
                                signed_in_as, type_into, wait_msg)


@pytest.fixture
def account_with_keyring(request, tmp_path):
    # Without gnome-keyring the fixture fails: this test exists to run the keyring path.
    yield from _session(request, tmp_path, AccountSession, keyring=True)


def test_pasted_session_is_kept_in_the_secret_service(account_with_keyring):
    app = account_with_keyring
    open_prefs(app)
    session = app.service.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]
    type_into(app, "session-paste", session)
    click(app, "session-signin")
    assert wait_msg(app, "Signed in.") == "hint ok"
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))
    assert app.secret("vyr_sess") == session
    assert "session" not in read_config(app)
    assert not os.path.exists(os.path.join(app.config_dir, "credentials.json"))

    restart_app(app)
    open_prefs(app)
    wait_for("the account painted", lambda: account_state(app) == signed_in_as("Rea <b>der</b>"))
    assert session_of(app) == session

    click(app, "google-signout")
    assert wait_msg(app, "Signed out.") == "hint ok"
    assert account_state(app) == SIGNED_OUT
    assert app.secret("vyr_sess") is None


KEYED_TOPICS = 48


class KeyedSession(AccountSession):
    """The same, following KEYED_TOPICS private topics besides, their keys in config.json for the
    first start to move into the keyring."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        keys = {}
        for i in range(KEYED_TOPICS):
            made = self.service.admin("POST", "/admin/topics",
                                      {"alias": "keyed-%d" % i, "label": "keyed-%d" % i, "private": True})
            keys[made["topic_id"]] = made["token"]
        self.topics = self.topics + list(keys)
        write_config(self.config_dir, self.topics)
        path = os.path.join(self.config_dir, "config.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        for sub in config["subscriptions"]:
            if sub["topic_id"] in keys:
                sub["token"] = keys[sub["topic_id"]]
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f, indent=2)


@pytest.fixture
def keyed_with_keyring(request, tmp_path):
    yield from _session(request, tmp_path, KeyedSession, keyring=True)


def keyring_daemon(app):
    return next(p for p in app.procs if p.args[0] == "gnome-keyring-daemon")


def test_a_stop_during_a_start_on_a_keyring_that_does_not_answer(keyed_with_keyring):
    """With the keyring daemon hung (stopped), a start reads the followed topics' keys from it: the
    first read waits out its time-out, the others answer at once. A stop signal at any moment of
    that start ends the app as Quit does within 5 s. On a build that waited on each read, 48 topics
    held the start, and the stop, for about 40 s."""
    app = keyed_with_keyring
    wait_for("the keys moved into the keyring",
             lambda: all("token" not in s for s in read_config(app)["subscriptions"]))
    daemon = keyring_daemon(app)
    for after in (0.3, 3.0):
        what = "SIGTERM %.1f s into the start" % after
        stop_and_check(app, what + ": the start before it")
        os.kill(daemon.pid, signal.SIGSTOP)
        try:
            env = dict(app.env)
            env.update({"VYR_AUTOMATION": "1", "NO_AT_BRIDGE": "1"})
            with open(os.path.join(app.dir, "app.log"), "wb") as log:
                app.app = subprocess.Popen([app.binary], stdout=log, stderr=subprocess.STDOUT, env=env,
                                           cwd=os.path.join(app.dir, "cwd"), start_new_session=True)
            wait_for("the start's first line", lambda: "process start" in app.app_log())
            time.sleep(after)
            assert app.app.poll() is None, "%s: ended by itself:\n%s" % (what, tail(app.app_log()))
            sent = time.monotonic()
            os.kill(app.app.pid, signal.SIGTERM)
            try:
                code = app.app.wait(timeout=STEP)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s: the app did not end:\n%s" % (what, tail(app.app_log()))) from None
            took = time.monotonic() - sent
        finally:
            os.kill(daemon.pid, signal.SIGCONT)
        log = app.app_log()
        assert code == 0, "%s: exit %s:\n%s" % (what, code, tail(log))
        assert "SIGTERM received: quitting" in log, what
        assert took < 5.0, "%s: ended %.1f s after the signal:\n%s" % (what, took, tail(log))
        # Started again, the keyring answering, for the next round.
        app._start_app()
