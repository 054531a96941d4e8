"""A sign-in in the real window against a real Secret Service (a throwaway gnome-keyring on the
test's private bus): the session goes to the keyring, never to a file, is read back from there
after a restart and leaves it on sign-out."""
import os

import pytest

from conftest import _session, wait_for
from test_inbox_views import read_config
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
