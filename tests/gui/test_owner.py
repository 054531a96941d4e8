"""The owner's console in the real window against the development service: the topics view
(create, rename, freeze, keys and grants with their shown-once boxes, invite, soul and avatar,
delete behind its confirm word), the account controls of the preferences view, the signed-in
sessions with their inline sign-out, the catch-up and roster view (also against a second
computer that is added, reads and is removed, or that adds this one), turning encryption on and
off, and what Copy puts on the clipboard."""
import json
import os
import subprocess
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from clicks import click_when_ready
from conftest import Session, _session, wait_for
from test_inbox_views import API_PORT, DevService, write_config
from test_prefs_account import clipboard_text, copy_from


class OwnerSession(Session):
    """A signed-in app whose account owns one private topic "ops"; a second session of the same
    account stands for another signed-in device."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir, self.services_start)
        self.procs.append(self.service.proc)
        admin = self.service.admin
        self.account = admin("POST", "/admin/accounts", {"email": "owner@example.com"})["account_id"]
        session = admin("POST", "/admin/sessions", {"account_id": self.account})["token"]
        self.session = session
        self.other_session = admin("POST", "/admin/sessions", {"account_id": self.account})["token"]
        self.topic = admin("POST", "/admin/topics", {"alias": "ops", "label": "ops", "private": True,
                                                     "owner_account": self.account})["topic_id"]
        write_config(self.config_dir, [self.topic], session=session)
        self.env["SSL_CERT_FILE"] = self.service.ca

    def api(self, method, path, session=None):
        """The service's own answer to the account's request, past the app."""
        req = urllib.request.Request("https://localhost:%d%s" % (API_PORT, path), method=method,
                                     headers={"Authorization": "Bearer " + (session or self.session),
                                              "Accept": "application/json"})
        with urllib.request.urlopen(req, context=self.service.ctx, timeout=10) as r:
            return json.loads(r.read().decode() or "null")

    def owned(self, topic):
        return next(t for t in self.api("GET", "/v1/topics")["topics"] if t["topic_id"] == topic)


@pytest.fixture
def owner(request, tmp_path):
    yield from _session(request, tmp_path, OwnerSession)


def js(app, script, *args):
    return app.driver.execute_script(script, *args)


def text(app, css):
    """The text of the first element matching css, read in one step (a repaint may replace it)."""
    return js(app, "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def wait_message(app, text, what=None):
    """Waits for the message line to have said `text` (or a line that test passes, named by
    `what`) since the line the last wait took. The line fades after a few seconds, so what it
    said is read from the page's record of it, not from the line. Answers the line."""
    return app.message_line.wait(text, what)[0]


def published(line):
    return line.startswith("Published ") and line != "Published "


def card_css(topic):
    return "#owner-cards .owner-card[data-topic='%s']" % topic


def in_card(app, topic, css):
    idle(app)
    return app.driver.find_element(By.CSS_SELECTOR, card_css(topic) + " " + css)


def idle(app):
    """Waits until the topics view's latest load has painted (its panel's aria-busy)."""
    wait_for("the owner view at rest", lambda: js(
        app, "return document.getElementById('owner-panel').getAttribute('aria-busy') === 'false'"))


def card_text(app, topic, css=""):
    idle(app)
    return text(app, (card_css(topic) + " " + css).strip())


def click_in_card(app, topic, css):
    idle(app)
    click_when_ready(app, (By.CSS_SELECTOR, card_css(topic) + " " + css))


def click_on(app, css):
    click_when_ready(app, (By.CSS_SELECTOR, css))


def card_open(app, topic):
    return js(app, "const c = document.querySelector(arguments[0]); return !!c && !!c.querySelector('.card-body');",
              card_css(topic))


def open_topics(app):
    js(app, "showDestination('topics');")
    wait_for("the owner panel", lambda: js(app, "return !document.getElementById('owner-panel').hidden"))
    wait_for("the cards", lambda: js(app, "return document.querySelectorAll('#owner-cards .owner-card').length") > 0)
    idle(app)


def open_card(app, topic):
    idle(app)
    if not card_open(app, topic):
        click_in_card(app, topic, ".card-head")
    wait_for("the open card", lambda: card_open(app, topic))


def topic_row(app, topic):
    ok, topics = app.invoke("owner_list_topics")
    assert ok == "ok", topics
    return next((t for t in topics if t["topic_id"] == topic), None)


def test_topic_lifecycle_in_the_topics_view(owner):
    app = owner
    open_topics(app)
    assert app.driver.title == "Vyr \u2014 Topics you own"
    assert not js(app, "return !document.getElementById('owner-signed-out').hidden")
    wait_for("the usage line", lambda: "envelopes" in app.driver.find_element(By.ID, "owner-usage").text)
    assert app.driver.find_element(By.ID, "owner-caps").text == "1 of 3 topics"

    # Create a private topic: the shown-once box carries its publish key.
    app.driver.find_element(By.ID, "owner-alias").send_keys("alerts")
    click_on(app, "#owner-create")
    wait_message(app, "Topic created.")
    wait_for("two topics", lambda: app.driver.find_element(By.ID, "owner-caps").text == "2 of 3 topics")
    box = app.driver.find_element(By.CSS_SELECTOR, "#owner-create-mint .mint")
    assert box.find_element(By.CSS_SELECTOR, ".mint-label").text.lower() == "publish key"
    assert box.find_element(By.CSS_SELECTOR, ".mint-value").text != ""
    assert box.find_element(By.CSS_SELECTOR, ".mint-note").text.startswith("topic ")
    assert app.driver.find_element(By.ID, "owner-alias").get_attribute("value") == ""

    # Rename the seeded topic and freeze it: the marks line follows the service.
    t = app.topic
    open_card(app, t)
    assert "GRANTS" in card_text(app, t, ".tiles") and "LIVE" in card_text(app, t, ".tiles")
    alias = in_card(app, t, ".alias-input")
    alias.clear()
    alias.send_keys("  operations ")
    click_in_card(app, t, "button[data-act='save-alias']")
    wait_message(app, "Alias saved.")
    wait_for("the new alias", lambda: topic_row(app, t)["alias"] == "operations")
    click_in_card(app, t, "button[data-act='freeze']")
    wait_message(app, "Frozen.")
    wait_for("the frozen mark", lambda: "soul hidden" in card_text(app, t, ".marks"))
    click_in_card(app, t, "button[data-act='unfreeze']")
    wait_message(app, "Unfrozen.")
    wait_for("the mark gone", lambda: "soul hidden" not in card_text(app, t, ".marks"))
    click_in_card(app, t, "button[data-act='publish-freeze']")
    wait_message(app, "Publishing frozen.")
    wait_for("the publish button off", lambda: js(app, "const b = document.querySelector(arguments[0]); return !!b && b.disabled;",
                                                    card_css(t) + " button[data-act='publish']"))
    click_in_card(app, t, "button[data-act='publish-unfreeze']")
    wait_message(app, "Publishing resumed.")

    # A publish key minted from the card stays visible after the reload repainted the card.
    click_in_card(app, t, "button[data-act='mint-pk']")
    wait_message(app, "Publish key minted.")
    wait_for("the count", lambda: card_text(app, t, ".pk-count") == "Publish keys 1 of 20")
    key = card_text(app, t, "[data-slot='pk'] .mint-value")
    assert key != "" and card_text(app, t, "[data-slot='pk'] .mint-note") == "topic " + t

    # A listen grant: its box, then its row in the audience, then its revocation.
    click_in_card(app, t, "button[data-act='mint-grant']")
    wait_message(app, "Listen grant minted.")
    wait_for("the grant row", lambda: js(app, "return document.querySelectorAll(arguments[0]).length",
                                              card_css(t) + " .grant-row") == 1)
    assert card_text(app, t, "[data-slot='grant'] .mint-value") != ""
    assert card_text(app, t, ".verdict").startswith("1 listen grant is out.")
    click_in_card(app, t, "button[data-act='revoke-grant']")
    wait_message(app, "Grant revoked.")
    wait_for("no grant rows", lambda: card_text(app, t, ".verdict").startswith("No listen grants are out."))

    # An invite: an address without "@" is refused before any request; then the Send role.
    click_in_card(app, t, "button[data-act='invite']")
    wait_message(app, "Enter an email address.")
    in_card(app, t, ".invite-email").send_keys(" friend@example.com ")
    click_in_card(app, t, ".role-seg button[data-role='send']")
    click_in_card(app, t, "button[data-act='invite']")
    wait_message(app, "Invite created.")
    note = card_text(app, t, "[data-slot='invite'] .mint-note")
    assert "friend@example.com" in note
    assert card_text(app, t, "[data-slot='invite'] .mint-label").lower() in ("publish key", "listen key")

    # Soul and avatar.
    in_card(app, t, ".soul-description").send_keys("About <b>ops</b>")
    in_card(app, t, ".soul-homepage").send_keys(" https://example.com ")
    click_in_card(app, t, "button[data-act='save-soul']")
    wait_message(app, "Soul saved.")
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    app.driver.file_detector = UselessFileDetector()  # the app runs here: the chooser takes the path itself
    png = os.path.join(app.dir, "avatar.png")
    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)
    in_card(app, t, "input.avatar-file").send_keys(png)
    wait_message(app, "Avatar saved.")
    assert in_card(app, t, "input.avatar-file").get_attribute("value") == ""
    big = os.path.join(app.dir, "big.png")
    with open(big, "wb") as f:
        f.write(b"\0" * (256 * 1024 + 1))
    in_card(app, t, "input.avatar-file").send_keys(big)
    wait_message(app, "Avatar must be 256 KB or less.")
    click_in_card(app, t, "button[data-act='remove-avatar']")
    wait_message(app, "Avatar removed.")

    # Publish: the reply's id in the message line, and the body cleared.
    in_card(app, t, ".pub-title").send_keys("Deploy")
    in_card(app, t, ".pub-body").send_keys("**done**")
    click_in_card(app, t, "button[data-act='publish']")
    wait_message(app, published, "the published line")
    assert in_card(app, t, ".pub-body").get_attribute("value") == ""

    # Delete: the button follows the confirm word (the alias, trimmed).
    assert "type operations to confirm" in card_text(app, t)
    delete = in_card(app, t, "button[data-act='delete']")
    assert not delete.is_enabled()
    confirm = in_card(app, t, ".delete-confirm")
    confirm.send_keys("operation")
    assert not delete.is_enabled()
    confirm.send_keys("s ")
    assert delete.is_enabled()
    click_when_ready(app, delete)
    wait_message(app, "Topic deleted.")
    wait_for("the card gone", lambda: js(app, "return !document.querySelector(arguments[0])", card_css(t)))
    assert app.driver.find_element(By.ID, "owner-caps").text == "1 of 3 topics"


def test_account_controls_in_the_preferences_view(owner):
    app = owner
    js(app, "showDestination('preferences');")
    wait_for("the account keys list", lambda: js(
        app, "return document.getElementById('owner-aks').textContent.includes('No account keys.')"))

    # Each mint replaces the box before it: only the second key stays shown.
    click_on(app, "#mint-ak")
    first = wait_for("the first key", lambda: text(app, "#ak-mint .mint-value"))
    click_on(app, "#mint-ak")
    wait_for("the second key", lambda: text(app, "#ak-mint .mint-value") not in (None, first))
    assert js(app, "return document.querySelectorAll(arguments[0]).length", "#ak-mint .mint") == 1
    wait_for("two rows", lambda: js(app, "return document.querySelectorAll(arguments[0]).length", "#owner-aks .ak-row") == 2)
    click_on(app, "#owner-aks .ak-row button")
    wait_message(app, "Account key revoked.")
    wait_for("one row", lambda: js(app, "return document.querySelectorAll(arguments[0]).length", "#owner-aks .ak-row") == 1)

    # A pair code of blanks is refused before any request.
    app.driver.find_element(By.ID, "pair-code").send_keys("   ")
    click_on(app, "#pair-join")
    wait_message(app, "Enter a pair code.")

    # The display name.
    name = app.driver.find_element(By.ID, "display-name")
    name.clear()
    name.send_keys("Ops <Owner>")
    click_on(app, "#save-profile")
    wait_message(app, "Profile saved.")
    assert app.driver.find_element(By.ID, "account-status").text == "Signed in as Ops <Owner>."


def device_rows(app):
    return js(app, """
      return Array.from(document.querySelectorAll('#devices-body .device-row')).map(r => ({
        id: r.dataset.id, current: !!r.querySelector('.device-current'), confirming: r.classList.contains('confirming'),
        buttons: Array.from(r.querySelectorAll('button')).map(b => b.dataset.dev)}));""")


def test_sessions_list_and_signing_out_another_session(owner):
    app = owner
    js(app, "showDestination('preferences');")
    wait_for("two sessions", lambda: len(device_rows(app)) == 2)
    rows = device_rows(app)
    assert rows[0]["current"] and rows[0]["buttons"] == [], "this session comes first and has no sign-out"
    other = rows[1]["id"]
    assert rows[1]["buttons"] == ["ask"]

    # Ask, cancel, ask again: the confirmation stays on one row and is never on this session.
    click_on(app, "#devices-body button[data-dev='ask']")
    rows = device_rows(app)
    assert rows[1]["confirming"] and rows[1]["buttons"] == ["confirm", "cancel"] and not rows[0]["confirming"]
    assert "It will need to sign in again." in app.driver.find_element(By.CSS_SELECTOR, ".device-confirm").text
    click_on(app, "#devices-body button[data-dev='cancel']")
    assert not device_rows(app)[1]["confirming"]
    click_on(app, "#devices-body button[data-dev='ask']")
    click_on(app, "#devices-body button[data-dev='confirm']")
    wait_message(app, "Device signed out.")
    wait_for("one session", lambda: len(device_rows(app)) == 1)
    assert device_rows(app)[0]["current"]

    # A slow list reply that arrives after sign-out is dropped: the panel stays hidden.
    app.service.admin("POST", "/admin/faults/replies", {"path_prefix": "/v1/me/sessions", "delay_ms": 1500})
    app.driver.execute_async_script(
        "const done = arguments[0]; const slow = loadDevices(); hideDevices(); slow.then(() => done(true));")
    assert js(app, "return document.getElementById('devices-panel').hidden") is True
    assert js(app, "return document.getElementById('devices-body').innerHTML") == ""

    # An unsupported service hides the whole panel, heading included.
    app.service.admin("POST", "/admin/faults/replies", {"path_prefix": "/v1/me/sessions", "status": 404,
                                                        "body": json.dumps({"error": "not_found"})})
    js(app, "return loadDevices();")
    wait_for("the hidden panel", lambda: js(app, "return devicesView && devicesView.state") == "unsupported")
    assert js(app, "return document.getElementById('devices-panel').hidden") is True


# The membership commands answered by a table in the page (the catch-up view's one seam,
# catchUpCall), so that every state of the view can be shown without a second device.
FAKE_MLS = """
window.fakeMls = { status: arguments[0], pending: arguments[1], members: arguments[2], fail: arguments[3] || {},
                   calls: [] };
window.catchUpCall = function (name, args) {
  const f = window.fakeMls;
  f.calls.push([name, args]);
  if (f.fail[name]) return Promise.reject(f.fail[name]);
  if (name === 'mls_group_status') return Promise.resolve(f.status);
  if (name === 'owner_mls_pending') return Promise.resolve(f.pending);
  if (name === 'owner_mls_members') return Promise.resolve(f.members);
  if (name === 'owner_mls_catchup') { f.status = Object.assign({}, f.status, {offer: false, in_group: true});
    return Promise.resolve({text: 'Caught up to epoch 4.', ok: true}); }
  if (name === 'owner_mls_ask') return Promise.resolve('dev_<me>');
  if (name === 'owner_mls_add') { f.members = f.members.concat([{account_id: args.accountId, device_id: args.deviceId,
    public_key: ''}]); f.pending = []; return Promise.resolve(f.told || null); }
  if (name === 'owner_mls_remove') { f.members = f.members.filter(m => m.device_id !== args.deviceId);
    return Promise.resolve(null); }
  return Promise.reject('Command ' + name + ' not found');
};
let host = document.getElementById('test-hosts');
if (!host) { host = document.createElement('div'); host.id = 'test-hosts'; document.body.appendChild(host); }
host.innerHTML = '<div id="h1" data-catchup-host="t_enc"></div><div id="r1" class="mls-roster" data-roster="t_enc"></div>';
"""

NOT_IN = {"in_group": False, "local_epoch": None, "server_epoch": 4, "offer": True,
          "lead": "This computer is not in this topic's group yet. Added from another device? Catch up collects "
                  "this computer's key now."}


def hosts(app):
    return js(app, """
      const h = document.getElementById('h1'), r = document.getElementById('r1');
      const buttons = (el) => Array.from(el.querySelectorAll('button')).map(b => [b.textContent, b.disabled]);
      return {host: h.innerHTML, hostButtons: buttons(h), roster: r.textContent, rosterButtons: buttons(r),
              busy: h.classList.contains('busy') || r.classList.contains('busy'),
              result: (h.querySelector('.catchup-result') || {}).className || ''};""")


def mount(app):
    js(app, "return mountEncryptedTopics(document.getElementById('test-hosts'));")


def test_catch_up_and_roster_view(app):
    # Not in the group: the lead, both buttons, and Add/Remove off; a failed attempt is a red line.
    js(app, FAKE_MLS, NOT_IN, [{"device_id": "dev_b", "account_id": "acc_2"}], [{"device_id": "dev_a"}],
       {"owner_mls_catchup": "no welcome for this device"})
    mount(app)
    wait_for("the host", lambda: "Catch up" in hosts(app)["host"])
    h = hosts(app)
    assert h["hostButtons"] == [["Catch up", False], ["Ask from this computer", False]]
    assert "Add and Remove stay off until this computer is in the group." in h["roster"]
    assert h["rosterButtons"] == [["Add", True], ["Remove", True]]
    assert "dev_a" in h["roster"] and "dev_b acc_2" in h["roster"]
    click_on(app, "#h1 [data-catchup-go]")
    wait_for("the red line", lambda: hosts(app)["result"] == "catchup-result bad")
    assert "no welcome for this device" in hosts(app)["host"] and not hosts(app)["busy"]

    # Ask: the note names this computer's id, escaped.
    click_on(app, "#h1 [data-catchup-ask]")
    wait_for("the ask note", lambda: "asked to be added as dev_&lt;me&gt;" in hosts(app)["host"])

    # A successful catch-up: no more offer, so the lead and the green note and no button.
    js(app, "window.fakeMls.fail = {};")
    click_on(app, "#h1 [data-catchup-go]")
    wait_for("the green line", lambda: hosts(app)["result"] == "catchup-result ok")
    assert hosts(app)["hostButtons"] == [] and "Caught up to epoch 4." in hosts(app)["host"]

    # In the group: Add moves the pending device into the members; Remove takes it out.
    wait_for("the roster on", lambda: hosts(app)["rosterButtons"] == [["Add", False], ["Remove", False]])
    click_on(app, "#r1 [data-mls-add]")
    wait_message(app, "Device added.")
    wait_for("two members", lambda: len(hosts(app)["rosterButtons"]) == 2 and "No devices are waiting." in
             hosts(app)["roster"])
    add_call = [c for c in js(app, "return window.fakeMls.calls") if c[0] == "owner_mls_add"][0]
    assert add_call[1] == {"topicId": "t_enc", "deviceId": "dev_b", "accountId": "acc_2"}
    click_on(app, "#r1 [data-mls-remove][data-did='dev_b']")
    wait_message(app, "Device removed.")
    wait_for("one member", lambda: "dev_b" not in hosts(app)["roster"])

    # An add that answers what became of an earlier change of the group says it beside its own.
    told = "Your earlier change to this topic's group (adding dev_x) took effect."
    js(app, "window.fakeMls.told = arguments[0];"
            "window.fakeMls.pending = [{device_id: 'dev_c', account_id: 'acc_2'}];", told)
    mount(app)
    wait_for("the pending device", lambda: ["Add", False] in hosts(app)["rosterButtons"])
    click_on(app, "#r1 [data-mls-add]")
    wait_message(app, "Device added. " + told)
    js(app, "window.fakeMls.told = null;"
            "window.fakeMls.members = window.fakeMls.members.filter(m => m.device_id !== 'dev_c');")
    mount(app)
    wait_for("one member again", lambda: "dev_c" not in hosts(app)["roster"])

    # In the group and up to date with no note: the host is empty. A failing pending list
    # leaves both lists empty under the error.
    js(app, "catchUpNotes.delete('t_enc'); window.fakeMls.fail = {owner_mls_pending: 'pending <failed>'};")
    mount(app)
    wait_for("the empty host", lambda: hosts(app)["host"] == "")
    r = hosts(app)["roster"]
    assert "pending <failed>" in r and "No devices are waiting." in r and "No members yet." in r

    # An encryption store this computer cannot open: the lead names it, and neither Catch up nor
    # Ask is offered, as both would refuse.
    fault = "This computer's encryption store /d/mls/mls.sqlite cannot be written (unable to open database file)."
    js(app, "window.fakeMls.fail = {}; window.fakeMls.status = arguments[0];",
       dict(NOT_IN, offer=False, lead=fault, store_fault=True))
    mount(app)
    wait_for("the store named", lambda: "store /d/mls/mls.sqlite cannot be written" in hosts(app)["host"])
    assert hosts(app)["hostButtons"] == []

    # This computer's key in a locked keyring: the lead names the keyring, neither Catch up nor
    # Ask is offered, and the roster says what keeps Add and Remove off.
    fault = "This computer's encryption key is in the keyring, which is locked: unlock it, then try again."
    js(app, "window.fakeMls.status = arguments[0];", dict(NOT_IN, offer=False, lead=fault, key_fault=True))
    mount(app)
    wait_for("the keyring named", lambda: "which is locked: unlock it" in hosts(app)["host"])
    h = hosts(app)
    assert h["hostButtons"] == []
    assert "stay off until this computer's key can be read from the keyring." in h["roster"]
    assert "until this computer is in the group" not in h["roster"]

    # The inbox's entry point: a status failure shows only the error.
    js(app, "window.fakeMls.fail = {mls_group_status: 'status <down>'};"
            "const b = document.createElement('div'); b.id = 'h2'; document.getElementById('test-hosts').appendChild(b);"
            "mountCatchUp(b, 't_enc');")
    wait_for("the status error", lambda: js(app, "return document.getElementById('h2').innerHTML") ==
             '<p class="hint err">status &lt;down&gt;</p>')


def test_owner_view_helpers_in_the_page(app):
    cases = js(app, """
      const enc = {topic_id: 't_e', alias: '  ', visibility: 'private', crypto_mode: 'e2e_mls', downgraded: true};
      return {
        kinds: [kindOf({visibility: 'public', crypto_mode: 'e2e_mls'}), kindOf(enc), kindOf({visibility: ''}),
                kindOf({visibility: 'private', crypto_mode: 'none'})],
        marks: [marks(enc), marks({visibility: '', crypto_mode: 'none', downgraded: true, frozen: true,
                                   publish_frozen: true})],
        words: [confirmWord({alias: '  ops  ', topic_id: 't_1'}), confirmWord(enc)],
        bytes: [humanBytes(1023), humanBytes(1024), humanBytes(1536 * 1024), humanBytes(3 * 2 ** 30), humanBytes('x')],
        usage: [usageLine(null), usageLine({period: '2026-12', used: {envelopes: 7, fetch_bytes: 2048}}),
                usageLine({used: {}})],
        verdicts: [audienceVerdict('public', {live: null}), audienceVerdict('public', {live: 1}),
                   audienceVerdict('encrypted', {members: 3, accounts: 2}),
                   audienceVerdict('encrypted', {members: 1, accounts: null}),
                   audienceVerdict('private', {grants: 1, live: null}),
                   audienceVerdict('private', {grants: 2, live: 0})],
        emptyMint: mintBoxHTML('m', 'x', '', '', '', ''),
        mint: mintBoxHTML('m', 'key "<k>"', 'a&b"<c>', '', 'g<1>', 'line <1>\\nline 2'),
      };""")
    assert cases["kinds"] == ["public", "encrypted", "private", "private"]
    assert cases["marks"] == ["private \u00b7 encrypted",
                              "private \u00b7 was encrypted \u00b7 soul hidden \u00b7 publishing frozen"]
    assert cases["words"] == ["ops", "t_e"]
    assert cases["bytes"] == ["1023 B", "1.0 KiB", "1.5 MiB", "3.00 GiB", "0 B"]
    assert cases["usage"] == ["Usage unavailable.", "2026-12 \u00b7 7 envelopes \u00b7 2.0 KiB fetched \u00b7 0 B stored",
                              "0 envelopes \u00b7 0 B fetched \u00b7 0 B stored"]
    assert cases["verdicts"] == [
        "Connected devices are unknown right now.",
        "1 device is connected right now. The topic id is the credential.",
        "3 devices hold the key across 2 accounts.",
        "1 device holds the key.",
        "1 listen grant is out. Connected devices are unknown right now.",
        "2 listen grants are out. Nobody is connected right now.",
    ]
    assert cases["emptyMint"] == ""
    m = cases["mint"]
    assert "<c>" not in m and "a&amp;b&quot;&lt;c&gt;" in m and "key &quot;&lt;k&gt;&quot;" in m
    assert "SHOWN ONCE" in m and "g&lt;1&gt;" in m and "line &lt;1&gt;<br>line 2" in m

    # An open encrypted card: catch-up host and roster, the key-bearing devices of the last list,
    # no listen grants, no send role; a public one has no CONSEQUENCE section.
    card = js(app, """
      ownerDevices = [{device_id: 'd1', label: '<lap>', revoked: false}, {device_id: 'd2', label: '', revoked: true},
                      {device_id: '', label: 'x', revoked: false}];
      ownerOpen = 't_e';
      ownerAudience['t_e'] = {members: 3, accounts: 2};
      const enc = topicCardHTML({topic_id: 't_e', alias: 'e', visibility: 'private', crypto_mode: 'e2e_mls'});
      ownerOpen = 't_p';
      const pub = topicCardHTML({topic_id: 't_p', alias: 'p', visibility: 'public', crypto_mode: 'e2e_mls'});
      return {enc, pub};""")
    enc = card["enc"]
    assert 'data-catchup-host="t_e"' in enc and 'data-roster="t_e"' in enc
    assert "3 devices hold the key across 2 accounts." in enc and "&lt;lap&gt;" in enc
    assert 'data-did="d1"' in enc and 'data-did="d2"' not in enc
    assert "New listen grant" not in enc and 'data-role="send"' not in enc and "Turn encryption off" in enc
    assert "CONSEQUENCE" not in card["pub"] and "Copy topic id" in card["pub"]


def test_a_replaced_topics_load_sends_nothing_more(app):
    # Fault: with many owned topics, a load that a newer one replaced went on asking for every
    # topic's grants, listeners and keys, interleaved with the newer load's own requests.
    # The page's bridge calls are counted; each answers on a later turn, as the real bridge does.
    got = app.driver.execute_async_script("""
      const done = arguments[arguments.length - 1];
      const topics = [];
      for (let i = 0; i < 50; i++) topics.push({topic_id: 't' + i, visibility: 'private', crypto_mode: 'none'});
      const answers = {get_config: {session_set: true}, owner_list_topics: topics};
      const calls = [];
      let replaceAt = 0, newer = null;
      window.ownerCall = (name, args) => {
        calls.push(name + ' ' + ((args && args.topicId) || ''));
        if (calls.length === replaceAt) newer = loadOwner();
        return new Promise((ok) => setTimeout(() => ok(answers[name] || {}), 0));
      };
      (async () => {
        await loadOwner();
        const alone = calls.splice(0);
        replaceAt = 10;
        await loadOwner();
        await newer;
        const cards = document.querySelectorAll('#owner-cards .owner-card').length;
        done({alone, replaced: calls.slice(0, 10), after: calls.slice(10), cards});
      })().catch((e) => done({error: String(e)}));""")
    assert "error" not in got, got
    alone = got["alone"]
    # One load: its requests one after another, each topic's grants, listeners and keys in turn.
    assert alone[:7] == ["get_config ", "owner_get_usage ", "owner_list_topics ", "owner_mls_device_keys ",
                         "owner_list_grants t0", "owner_list_listeners t0", "owner_list_publish_keys t0"]
    assert len(alone) == 4 + 3 * 50 + 2
    assert got["replaced"] == alone[:10]
    # After the newer load started, only its own requests went out, in the same order.
    assert got["after"] == alone
    assert got["cards"] == 50


def test_encrypted_topic_with_the_membership_commands(owner):
    app = owner
    open_topics(app)

    # Create an encrypted topic: the box carries the publish key and the group key.
    click_on(app, "#owner-kind button[data-kind='encrypted']")
    assert js(app, "return !document.getElementById('owner-enc-warning').hidden")
    app.driver.find_element(By.ID, "owner-alias").send_keys("secret")
    click_on(app, "#owner-create")
    wait_message(app, "Topic created.")
    idle(app)
    assert text(app, "#owner-create-mint .mint-label").lower() == "publish key and group key"
    assert text(app, "#owner-create-mint .mint-value2") not in (None, "")
    enc = next(t["topic_id"] for t in app.invoke("owner_list_topics")[1] if t["alias"] == "secret")
    assert "encrypted" in card_text(app, enc, ".marks")

    # Its card: the publisher device holds the key and this computer is in the group and up to
    # date, so the catch-up host stays empty and Remove is on for the one member.
    open_card(app, enc)
    roster = card_css(enc) + " .mls-roster"
    wait_for("the roster", lambda: "Members" in (text(app, roster) or ""))
    ok, devices = app.invoke("owner_mls_device_keys")
    publisher = devices[0]["device_id"]
    assert publisher in text(app, roster) and "No devices are waiting." in text(app, roster)
    assert "stay off" not in text(app, roster)
    assert js(app, "return document.querySelector(arguments[0]).disabled", roster + " [data-mls-remove]") is False
    assert text(app, card_css(enc) + " [data-catchup-host]") == ""
    assert card_text(app, enc, ".verdict") == "1 device holds the key across 1 account."
    assert publisher in card_text(app, enc, ".owner-devices")
    assert "1 of 30 key-bearing devices." in text(app, "#mls-devices")

    # Pairing: a code shown once, and joining with a code of this account.
    js(app, "showDestination('preferences');")
    click_on(app, "#pair-show")
    wait_message(app, "Pair code ready.")
    code = text(app, "#pair-mint .mint-value")
    assert code
    app.driver.find_element(By.ID, "pair-code").send_keys(" " + code + " ")
    click_on(app, "#pair-join")
    joined = wait_message(app, lambda line: line.startswith("Joined as "), "the joined line")
    assert joined.endswith(". This computer is registered. It is not in an encrypted topic until the owner adds it.")
    assert app.driver.find_element(By.ID, "pair-code").get_attribute("value") == ""
    wait_for("the device count", lambda: "key-bearing devices." in (text(app, "#mls-devices") or ""))


def understand_and_click(app, topic, mode):
    box = in_card(app, topic, "input.understand")
    if not box.is_selected():
        click_when_ready(app, box)
    click_in_card(app, topic, "button[data-act='crypto'][data-mode='%s']" % mode)


def test_turning_encryption_on_and_off_from_the_card(owner):
    app = owner
    t = app.topic
    open_topics(app)
    open_card(app, t)
    assert "Turning encryption on does four things. 0 current subscribers lose read access" in card_text(app, t)

    # Without "I understand" nothing is sent.
    click_in_card(app, t, "button[data-act='crypto'][data-mode='e2e_mls']")
    wait_message(app, "Confirm the consequences first.")
    assert app.owned(t)["crypto_mode"] == "none"

    # On: the service switches the topic and this computer makes the topic's group, so the card
    # shows the encrypted audience with the roster on and no catch-up offer.
    understand_and_click(app, t, "e2e_mls")
    wait_message(app, "Encryption turned on.")
    row = app.owned(t)
    assert row["crypto_mode"] == "e2e_mls" and row["epoch"] == 0 and not row.get("downgraded")
    wait_for("the encrypted mark", lambda: card_text(app, t, ".marks") == "private \u00b7 encrypted")
    assert "MEMBERS" in card_text(app, t, ".tiles") and "Turn encryption off" in card_text(app, t)
    ok, status = app.invoke("mls_group_status", {"topicId": t})
    assert ok == "ok" and status["in_group"] is True and status["local_epoch"] == 0 and status["offer"] is False
    roster = card_css(t) + " .mls-roster"
    wait_for("the roster", lambda: "No members yet." in (text(app, roster) or ""))
    assert "stay off" not in text(app, roster)
    assert text(app, card_css(t) + " [data-catchup-host]") == ""

    # Off: loud and for good; the marker stays on the topic and on its card.
    click_in_card(app, t, "button[data-act='crypto'][data-mode='none']")
    wait_message(app, "Confirm the consequences first.")
    assert app.owned(t)["crypto_mode"] == "e2e_mls"
    understand_and_click(app, t, "none")
    wait_message(app, "Encryption turned off.")
    row = app.owned(t)
    assert row["crypto_mode"] == "none" and row["downgraded"] is True
    wait_for("the downgraded mark", lambda: card_text(app, t, ".marks") == "private \u00b7 was encrypted")
    body = card_text(app, t)
    assert "This topic was encrypted before. That marker stays." in body and "Turn encryption on" in body
    assert "GRANTS" in card_text(app, t, ".tiles")


def peer_binary():
    explicit = os.environ.get("VYR_TEST_PEER", "")
    if explicit:
        return explicit
    # Beside the app in the same build tree: <build>/src/app/vyr -> <build>/tests/.
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.environ.get("VYR_BINARY", ""))))
    return os.path.join(build, "tests", "vyr-test-peer")


class Peer:
    """Another computer of the owner's account, with its own MLS device, signed in with the
    account's second session."""

    def __init__(self, app):
        self.binary = peer_binary()
        if not os.path.exists(self.binary):
            pytest.skip("vyr-test-peer is not built at " + self.binary)
        self.dir = os.path.join(app.dir, "peer")
        os.makedirs(self.dir, exist_ok=True)
        self.env = dict(app.env, SSL_CERT_FILE=app.service.ca, VYR_PEER_SESSION=app.other_session)

    def run(self, *args, ok=True):
        out = subprocess.run([self.binary, self.dir, "https://localhost:%d" % API_PORT] + list(args),
                             capture_output=True, text=True, env=self.env, timeout=60)
        if ok:
            assert out.returncode == 0, out.stderr
            return out.stdout.rstrip("\n")
        assert out.returncode == 1 and out.stderr.count("\n") == 1, (out.returncode, out.stderr)
        return out.stderr

    def json(self, *args):
        return json.loads(self.run(*args))


def roster_state(app, topic):
    return js(app, """
      const r = document.querySelector(arguments[0]);
      if (!r || r.classList.contains('busy')) return null;
      const ids = (sel) => Array.from(r.querySelectorAll(sel)).map(b => [b.dataset.did, b.disabled]);
      return {text: r.textContent, add: ids('[data-mls-add]'), remove: ids('[data-mls-remove]')};""",
              card_css(topic) + " .mls-roster")


def reopen_card(app, topic):
    """Closes and opens the card again, as a user does to see the roster as it is now."""
    open_card(app, topic)
    click_in_card(app, topic, ".card-head")
    wait_for("the closed card", lambda: not card_open(app, topic))
    open_card(app, topic)


def publish_in_card(app, topic, body):
    in_card(app, topic, ".pub-body").send_keys(body)
    click_in_card(app, topic, "button[data-act='publish']")
    return wait_message(app, published, "the published line")[len("Published "):]


def test_roster_add_and_remove_with_a_second_device(owner):
    app = owner
    t = app.topic
    ok, value = app.invoke("owner_set_crypto_mode", {"topicId": t, "cryptoMode": "e2e_mls"})
    assert ok == "ok", value
    peer = Peer(app)

    # The other computer asks to be added: its key package waits on the service.
    device = json.loads(peer.run("ask", t))
    assert device
    assert peer.json("status", t)["in_group"] is False

    # The window's roster lists it as pending, with Add on.
    open_topics(app)
    reopen_card(app, t)
    wait_for("the pending device", lambda: (roster_state(app, t) or {}).get("add") == [[device, False]])
    assert app.account in roster_state(app, t)["text"]

    # Add: the service's log holds the add commit with a Welcome, the roster moves the device to
    # the members, and the other computer joins and reads what the window publishes next.
    click_on(app, card_css(t) + " .mls-roster [data-mls-add]")
    wait_message(app, "Device added.")
    wait_for("the member", lambda: (roster_state(app, t) or {}).get("remove") == [[device, False]])
    assert "No devices are waiting." in roster_state(app, t)["text"]
    log = app.api("GET", "/v1/topics/%s/commits" % t)["commits"]
    assert [(c["kind"], c["epoch"], c["adds"][0]["device_id"], bool(c.get("welcome"))) for c in log] == \
        [("add", 1, device, True)]
    assert app.owned(t)["epoch"] == 1
    note = peer.json("catchup", t)
    assert note["ok"] is True and note["text"].startswith("Joined at epoch 1."), note
    assert peer.json("status", t)["local_epoch"] == 1
    first = publish_in_card(app, t, "for both *computers*")
    assert peer.run("read", t, first) == "for both *computers*"

    # Remove: the remove commit is logged, the roster is empty again, and the removed computer
    # cannot read a message published after it.
    click_on(app, card_css(t) + " .mls-roster [data-mls-remove][data-did='%s']" % device)
    wait_message(app, "Device removed.")
    wait_for("no members", lambda: "No members yet." in ((roster_state(app, t) or {}).get("text") or ""))
    assert roster_state(app, t)["add"] == [] and roster_state(app, t)["remove"] == []
    log = app.api("GET", "/v1/topics/%s/commits" % t)["commits"]
    assert [(c["kind"], c["epoch"]) for c in log] == [("add", 1), ("remove", 2)]
    assert log[1]["removes"][0]["device_id"] == device
    assert app.api("GET", "/v1/topics/%s/members" % t)["members"] == []
    second = publish_in_card(app, t, "only for this computer")
    peer.run("catchup", t)
    assert "vyr-test-peer:" in peer.run("read", t, second, ok=False)


def test_copy_buttons_put_the_shown_text_on_the_clipboard(owner):
    app = owner
    t = app.topic
    open_topics(app)

    # Every shown-once box: the Copy beside each value copies that value exactly.
    def create(kind, alias):
        click_on(app, "#owner-kind button[data-kind='%s']" % kind)
        app.driver.find_element(By.ID, "owner-alias").send_keys(alias)
        click_on(app, "#owner-create")

    def in_card_act(act):
        open_card(app, t)
        click_in_card(app, t, "button[data-act='%s']" % act)

    def in_prefs(button):
        js(app, "showDestination('preferences');")
        click_on(app, "#" + button)

    boxes = [
        ("encrypted creation", lambda: create("encrypted", "secret"), "#owner-create-mint", 2),
        ("public creation", lambda: create("public", "news"), "#owner-create-mint", 1),
        ("publish key", lambda: in_card_act("mint-pk"), card_css(t) + " [data-slot='pk']", 1),
        ("listen grant", lambda: in_card_act("mint-grant"), card_css(t) + " [data-slot='grant']", 1),
        ("account key", lambda: in_prefs("mint-ak"), "#ak-mint", 1),
        ("pair code", lambda: in_prefs("pair-show"), "#pair-mint", 1),
    ]
    for what, make, box, values in boxes:
        before = text(app, box + " .mint-value")
        make()
        wait_for("the box of the " + what, lambda: text(app, box + " .mint-value") not in (None, "", before))
        idle(app)
        shown = js(app, "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)",
                   box + " .mint-value, " + box + " .mint-value2")
        assert len(shown) == values and all(shown), (what, shown)
        # A long value wraps inside its box: the box, its values and their Copy buttons stay
        # within the window's width.
        assert js(app, """return Array.from(document.querySelectorAll(arguments[0])).every(
                            e => e.getBoundingClientRect().right <= document.documentElement.clientWidth)""",
                  ", ".join(box + " " + part for part in (".mint", ".mint code", "button[data-copy]"))), what
        for i, value in enumerate(shown):
            button = box + " .row:nth-of-type(%d) button[data-copy]" % (i + 1)
            copy_from(app, button, value, "the Copy button of the %s's value %d" % (what, i + 1))

    # This computer's device key: its text arrives after the click, from the app.
    js(app, "showDestination('preferences');")
    ok, key = app.invoke("device_key")
    assert ok == "ok" and key, key
    copy_from(app, "#copy-device", key if isinstance(key, str) else key["device_key"], "the device key's Copy button")

    # A public topic's id, from its card.
    js(app, "showDestination('topics');")
    news = next(r["topic_id"] for r in app.invoke("owner_list_topics")[1] if r["alias"] == "news")
    open_card(app, news)
    click_in_card(app, news, "button[data-act='copy-id']")
    wait_message(app, "Topic id copied.")
    assert clipboard_text(app) == news


def catch_up_state(app, topic):
    return js(app, """
      const h = document.querySelector(arguments[0]);
      if (!h || h.classList.contains('busy')) return null;
      const r = h.querySelector('.catchup-result');
      return {text: h.textContent, buttons: Array.from(h.querySelectorAll('button')).map(b => b.textContent),
              result: r ? [r.className, r.textContent] : null};""", card_css(topic) + " [data-catchup-host]")


def test_catching_up_in_the_window_after_another_computer_adds_it(owner):
    app = owner
    t = app.topic
    peer = Peer(app)
    # The other computer turned encryption on: it holds the group, this one does not.
    assert json.loads(peer.run("encrypt", t))["crypto_mode"] == "e2e_mls"
    open_topics(app)
    open_card(app, t)
    wait_for("the offer", lambda: (catch_up_state(app, t) or {}).get("buttons") == ["Catch up", "Ask from this computer"])
    assert "This computer is not in this topic's group yet." in catch_up_state(app, t)["text"]
    wait_for("the roster off", lambda: "stay off" in ((roster_state(app, t) or {}).get("text") or ""))

    # Catching up before anyone added it: a red line that says what to do.
    go = card_css(t) + " [data-catchup-go]"
    click_on(app, go)
    wait_for("the red line", lambda: ((catch_up_state(app, t) or {}).get("result") or [""])[0] == "catchup-result bad")
    assert "This computer is not a member yet" in catch_up_state(app, t)["result"][1]

    # Ask: this computer's key package waits on the service under its device id.
    click_on(app, card_css(t) + " [data-catchup-ask]")
    wait_for("the ask note", lambda: ((catch_up_state(app, t) or {}).get("result") or [""])[0] == "catchup-result ok")
    pending = app.api("GET", "/v1/topics/%s/key-packages" % t)["key_packages"]
    assert len(pending) == 1
    mine = pending[0]["device_id"]
    assert catch_up_state(app, t)["result"][1].startswith("This computer asked to be added as %s." % mine)

    # The other computer adds it; Catch up joins from the Welcome, and the roster turns on.
    assert peer.run("add", t, mine, app.account) == "null"
    click_on(app, go)
    wait_for("the green line", lambda: ((catch_up_state(app, t) or {}).get("result") or ["", ""])[1].startswith(
        "Joined at epoch 1."))
    assert catch_up_state(app, t)["buttons"] == []
    ok, status = app.invoke("mls_group_status", {"topicId": t})
    assert status["in_group"] is True and status["local_epoch"] == 1 and status["offer"] is False
    wait_for("the roster on", lambda: (roster_state(app, t) or {}).get("remove") == [[mine, False]])
    assert "stay off" not in roster_state(app, t)["text"]

    # Both computers share the group: what the window publishes, the other one reads.
    published = publish_in_card(app, t, "from the window")
    assert peer.run("read", t, published) == "from the window"
