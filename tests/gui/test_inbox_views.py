"""The inbox, inspector and activity views in the real window, against the development service
where live delivery is needed: rows, grouping, bodies, the context menu, the inspector dock, the
activity view, the scripts' pure functions and the design values of the layout."""
import hashlib
import json
import os
import re
import signal
import ssl
import subprocess
import time
import urllib.request

import pytest
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By

import x11
from clicks import click_when_ready
from conftest import ARTIFACTS, DEV_PORTS, STEP, Session, Start, port_open, settle, tail, wait_for

API_PORT, GATEWAY_PORT = DEV_PORTS  # the client's development pair


def devservice_binary():
    explicit = os.environ.get("VYR_DEVSERVICE", "")
    if explicit:
        return explicit
    # Beside the app in the same build tree: <build>/src/app/vyr -> <build>/tools/devservice/.
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.environ.get("VYR_BINARY", ""))))
    return os.path.join(build, "tools", "devservice", "vyr-devservice")


class DevService:
    """The development service on the client's development ports, driven through its admin API.
    Its start is bounded by `start` (the session's services, when one starts it), else by its own."""

    def __init__(self, workdir, start=None):
        start = start or Start("the development service's start")
        binary = devservice_binary()
        if not os.path.exists(binary):
            pytest.skip("vyr-devservice is not built at " + binary)
        self.log = os.path.join(workdir, "devservice.log")
        self.argv = [binary, "--data-dir", os.path.join(workdir, "devservice"), "--api-port", str(API_PORT),
                     "--gateway-port", str(GATEWAY_PORT)]
        # The ports are fixed (the client's development pair): wait a while for another run to
        # give them up.
        deadline = time.monotonic() + 60
        while True:
            self.proc = subprocess.Popen(self.argv, stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                                         start_new_session=True)
            try:
                self.ca = wait_for("the development service", self._ca_path, timeout=start)
                break
            except AssertionError as e:
                if "Address already in use" not in self._log_text():
                    if self.proc.poll() is not None:
                        raise
                    raise AssertionError("%s; its log so far:\n%s" % (e, tail(self._log_text()))) from None
                if time.monotonic() > deadline:
                    # Name the holder: the failure is about the machine, not the product.
                    held = subprocess.run(["ss", "-tanp"], capture_output=True, text=True).stdout
                    held = [line for line in held.splitlines() if any(":%d " % p in line for p in DEV_PORTS)]
                    raise AssertionError("the development ports stay taken:\n" + "\n".join(held)) from None
                # The previous test's service is still going away: start again once its ports are free.
                wait_for("the service ports to be free",
                         lambda: not port_open(API_PORT) and not port_open(GATEWAY_PORT))
                start = Start("the development service's start")
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def _log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _ca_path(self):
        if self.proc.poll() is not None:
            raise AssertionError("vyr-devservice ended:\n" + self._log_text())
        text = self._log_text()
        m = re.search(r"^CA: (.+)$", text, re.M)
        return m.group(1).strip() if m and "Gateway:" in text else None

    def admin(self, method, path, body=None):
        req = urllib.request.Request("https://localhost:%d%s" % (API_PORT, path), method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            text = r.read().decode()
        return json.loads(text) if text else {}

    def topic(self, alias):
        return self.admin("POST", "/admin/topics", {"alias": alias, "label": alias})["topic_id"]

    def publish(self, topic, title, body="", content_type="text/markdown", **fields):
        return self.admin("POST", "/admin/topics/%s/publish" % topic,
                          {"title": title, "body": body, "content_type": content_type, "fields": fields})

    def connections(self, topic):
        return self.admin("GET", "/admin/topics/%s/connections" % topic)["connections"]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)


def write_config(config_dir, topics, **extra):
    os.makedirs(config_dir, mode=0o700, exist_ok=True)
    config = {
        "env": "dev", "endpoint_set": True,
        "http_base": "https://localhost:%d" % API_PORT, "ws_base": "wss://localhost:%d" % GATEWAY_PORT,
        "topic_id": topics[0] if topics else "",
        "subscriptions": [{"topic_id": t, "local_alias": "", "muted": False, "hidden": False, "loudness": 3,
                           "digest": "off"} for t in topics],
        "group_by_run": False, "dnd": False, "preview_on_lock": False, "keep_unfollowed": False,
        "pending_follows": [], "pending_prefs": [],
    }
    config.update(extra)
    with open(os.path.join(config_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


def read_config(app):
    with open(os.path.join(app.config_dir, "config.json"), encoding="utf-8") as f:
        return json.load(f)


class LiveSession(Session):
    """An app whose settings follow two topics of a running development service."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir, self.services_start)
        self.procs.append(self.service.proc)
        self.topics = [self.service.topic("ops"), self.service.topic("builds")]
        write_config(self.config_dir, self.topics)
        self.env["SSL_CERT_FILE"] = self.service.ca


@pytest.fixture
def live(request, tmp_path):
    s = LiveSession(tmp_path)
    yield s
    rep = getattr(request.node, "rep_call", None)
    if rep is None or rep.failed:
        s.screenshot(request.node.name)
    s.stop()


def rows(app):
    return app.driver.execute_script(
        "return Array.from(document.querySelectorAll('#list button.item')).map(b => ({"
        "id: b.dataset.id, topic: b.dataset.topic, title: b.querySelector('.title').textContent,"
        "mark: b.querySelector('.mark').textContent, cls: b.className}));")


def artifact(app, name):
    """Saves the web content and the whole X screen (the driver's picture can lag the page)."""
    if not ARTIFACTS:
        return
    os.makedirs(ARTIFACTS, exist_ok=True)
    # The frame that shows the last change reaches the screen.
    app.driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                    "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    app.driver.get_screenshot_as_file(os.path.join(ARTIFACTS, name + "-page.png"))
    subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshot.py"),
                    os.path.join(ARTIFACTS, name + "-screen.png")], timeout=20, check=False)


def context_click(app, topic):
    """Context-clicks the first row of `topic` (as a page event: WebKitWebDriver's right button
    sometimes arrives as a left click) and answers the menu that opens."""
    def attempt():
        try:
            row = app.driver.find_element(By.CSS_SELECTOR, "#list button.item[data-topic='%s']" % topic)
            app.driver.execute_script(
                "const r = arguments[0].getBoundingClientRect();"
                "arguments[0].dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                "button: 2, clientX: r.left + 20, clientY: r.top + 10}));", row)
            return True
        except StaleElementReferenceException:  # redrawn between finding and clicking
            return False
    wait_for("a context click", attempt)
    return wait_for("the topic menu", lambda: app.driver.find_elements(By.CSS_SELECTOR, "[role=menu]"))[0]


# ---- pure functions of the scripts, run in the page ----

def identicon_expected(topic_id):
    s = hashlib.sha256((topic_id or "t_").encode()).digest()
    cells = []
    for y in range(5):
        for x in range(3):
            if s[3 * y + x] % 2 == 1:
                cells.append([x, y])
                if x != 2:
                    cells.append([4 - x, y])
    return {"bg": "rgb(%d, %d, %d)" % (12 + s[0] % 20, 16 + s[1] % 24, 32 + s[2] % 40),
            "fg": "rgb(%d, %d, %d)" % (80 + s[3] % 120, 160 + s[4] % 80, 176 + s[5] % 70), "cells": cells}


def test_pure_functions_in_the_page(app):
    # The page forbids eval, so each case is a call with JSON arguments.
    calls = [
        ("statusLabel", [None], "unknown"),
        ("statusLabel", ["Paused"], "Paused"),
        ("statusLabel", [{"kind": "not_configured"}], "Not configured \u2014 open Preferences"),
        ("statusLabel", [{"kind": "offline", "detail": "timed out"}], "Offline: timed out"),
        ("statusLabel", [{"kind": "offline", "detail": ""}], "Offline"),
        ("statusLabel", [{"kind": "connecting"}], "Connecting\u2026"),
        ("statusLabel", [{"kind": "connected"}], "Connected"),
        ("statusLabel", [{"kind": "reconnecting", "seconds": 8}], "Reconnecting (8s)"),
        ("statusLabel", [{"kind": "auth_required", "detail": "bad token"}], "Auth required: bad token"),
        ("statusLabel", [{"kind": "auth_required"}], "Auth required"),
        ("statusLabel", [{"kind": "server_too_old"}], "Server too old (HTTP 501)"),
        ("statusLabel", [{"kind": "paused_by_admin"}], "paused_by_admin"),
        ("statusLabel", [{}], "unknown"),
    ]
    now = 1772366400000  # 2026-03-01T12:00:00Z
    calls += [
        ("relativeTime", ["", now], ""),
        ("relativeTime", ["not a time", now], ""),
        ("relativeTime", ["2026-03-01T11:59:15Z", now], "45s"),
        ("relativeTime", ["2026-03-01T12:05:00Z", now], "0s"),
        ("relativeTime", ["2026-03-01T11:57:00Z", now], "3m"),
        ("relativeTime", ["2026-03-01T11:00:01Z", now], "59m"),
        ("relativeTime", ["2026-03-01T07:00:00Z", now], "5h"),
        ("relativeTime", ["2026-02-27T11:00:00Z", now], "2d"),
        ("shortTopicName", [" Ops [t_1] ", "t_1"], "Ops"),
        ("shortTopicName", [" [t_1]", "t_1"], "[t_1]"),
        ("shortTopicName", ["t_1", "t_1"], ""),
        ("shortTopicName", ["   ", "t_1"], ""),
        ("shortTopicName", [" Builds ", "t_1"], "Builds"),
        ("loudnessLabel", [0], "0 \u00b7 mute"),
        ("loudnessLabel", [1], "1 \u00b7 silent"),
        ("loudnessLabel", [2], "2 \u00b7 silent"),
        ("loudnessLabel", [3], "3 \u00b7 normal"),
        ("loudnessLabel", [4], "4 \u00b7 attention once"),
        ("loudnessLabel", [5], "5 \u00b7 until opened"),
        ("loudnessLabel", [9], "9"),
        ("receiptsText", [{"opens": 7}], " \u00b7 \u2014 delivered \u00b7 7/7 opened"),
        ("receiptsText", [{"delivered": 4}], " \u00b7 4 delivered \u00b7 \u2014/\u2014 opened"),
        ("receiptsText", [{"delivered": 4, "opens": 3, "unique_opens": 2}], " \u00b7 4 delivered \u00b7 2/3 opened"),
        ("receiptsText", [{}], ""),
        ("escapeHtml", ["<a href=\"x\" title='y'>&amp;</a>"],
         "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"),
    ]
    # The app's own host is the page's; loopback hosts in every spelling the URL parser gives.
    calls += [("isAppHost", [h], h in ("app", "APP")) for h in ["app", "APP", "localhost", "tauri.localhost", ""]]
    calls += [("isLoopbackHost", [h], want) for h, want in [
        ("localhost", True), ("LOCALHOST.", True), ("ui.localhost", True), ("127.0.0.1", True),
        ("127.8.9.10", True), ("[::1]", True), ("localhost.example.com", False), ("128.0.0.1", False),
        ("[::2]", False), ("example.com", False), ("", False)]]
    topics = ["", "t_", "t_0123456789abcdef01234567", "t_ffffffffffffffffffffffff", "\u00e9t\u00e9 \u6f22"]
    calls += [("identiconModel", [t], identicon_expected(t)) for t in topics]
    got = app.driver.execute_script(
        "return arguments[0].map(([name, args]) => window[name](...args));", [[n, a] for n, a, _ in calls])
    for (name, args, want), value in zip(calls, got):
        assert value == want, "%s(%r)" % (name, args)
    # An empty topic id draws the identicon of "t_", the same in the list and the inspector.
    assert got[-5] == got[-4]


# ---- rendering of rows given to the view ----

ROWS = [
    {"id": "m_1", "topic_id": "t_a", "topic_label": "Ops [t_a]", "ts": "2020-01-01T00:00:00Z",
     "title": "\"><img src=x onerror=\"window.__pwned=1\">&amp;", "preview": "<b>bold</b>", "run_id": "",
     "opens": 7, "unread": True, "crypto_mode": ""},
    {"id": "m_2", "topic_id": "t_b", "topic_label": "t_b", "ts": "", "title": "", "preview": "",
     "run_id": " r1 ", "delivered": 3, "unread": False, "crypto_mode": "e2e_mls"},
    {"id": "m_\" onmouseover=\"window.__pwned=2", "topic_id": "t_a", "topic_label": "Ops [t_a]", "ts": "",
     "title": "second of run", "preview": "", "run_id": "r1", "unread": True, "crypto_mode": ""},
    {"id": "m_4", "topic_id": "t_c", "topic_label": "", "ts": "", "title": "loose", "preview": "",
     "run_id": "   ", "unread": True, "crypto_mode": ""},
]


def test_rows_escape_every_text_and_group_by_run(app):
    d = app.driver
    d.execute_script("groupByRun = false; renderList(arguments[0]);", ROWS)
    flat = rows(app)
    assert [r["id"] for r in flat] == [r["id"] for r in ROWS]
    assert flat[0]["title"] == ROWS[0]["title"], "shown as text, entities and quotes included"
    assert flat[1]["title"] == "(untitled)"
    assert d.execute_script("return document.querySelectorAll('#list img').length") == 0
    assert d.execute_script("return window.__pwned") is None
    metas = d.execute_script("return Array.from(document.querySelectorAll('#list .meta')).map(m => m.textContent)")
    assert metas[0].startswith("Ops \u00b7 ") and metas[0].endswith(" \u00b7 \u2014 delivered \u00b7 7/7 opened")
    assert metas[1] == " \u00b7 3 delivered \u00b7 \u2014/\u2014 opened run  r1 "
    assert [r["mark"] for r in flat] == ["Public", "Encrypted", "Public", "Public"]
    assert "read" in flat[1]["cls"].split() and "read" not in flat[0]["cls"].split()
    assert d.execute_script("return document.getElementById('list').getAttribute('aria-label')") == "Envelopes"

    # By run: loose rows first, then one group per trimmed run id opened by its head line.
    d.execute_script("groupByRun = true; renderList(arguments[0]);", ROWS)
    assert [r["id"] for r in rows(app)] == ["m_1", "m_4", "m_2", ROWS[2]["id"]]
    heads = d.execute_script(
        "return Array.from(document.querySelectorAll('#list .run-head'))"
        ".map(h => Array.from(h.children).map(c => c.textContent))")
    assert heads == [["r1", "2 publishes"]], "no topic name: the first row's label is its id"

    # Identicons are painted, the same topic alike, with the pixels a canvas of that topic gets.
    pixels, drawn = d.execute_script(
        "const faces = Array.from(document.querySelectorAll('#list .identicon'));"
        "return [faces.map(f => getComputedStyle(f).backgroundImage.replace(/^url\\(\"(.*)\"\\)$/, '$1')),"
        "faces.map(f => { const c = document.createElement('canvas');"
        "paintIdenticon(c, f.dataset.topic, f.clientWidth); return c.toDataURL(); })];")
    assert len(pixels) == 4 and all(p.startswith("data:image/png;base64,") for p in pixels), pixels
    assert pixels == drawn
    assert pixels[0] == pixels[3] and pixels[0] != pixels[1] != pixels[2]

    # The page-internal event carries the rendered list.
    seen = d.execute_script(
        "let got = null; window.addEventListener('vyr-envelopes', e => { got = e.detail.envelopes.length; },"
        "{once: true}); renderList([]); return got;")
    assert seen == 0
    empty = d.find_element(By.ID, "empty")
    assert empty.text == "No envelopes yet. Add a topic in Preferences, then wait for a publish."
    assert d.execute_script("return document.getElementById('list').getAttribute('aria-label')") == "Envelopes, empty"


def test_empty_inbox_and_activity_without_settings(app):
    d = app.driver
    wait_for("the empty state", lambda: d.find_elements(By.ID, "empty"))
    assert d.find_element(By.ID, "status").text == "Not configured \u2014 open Preferences"
    assert d.find_element(By.CSS_SELECTOR, "#inspector .insp-head").text == "INSPECTOR"
    d.find_element(By.ID, "rail-activity").click()
    wait_for("the activity view", lambda: "Not configured" in d.find_element(By.ID, "activity-connection").text)
    assert d.find_element(By.ID, "activity-host").text.endswith("api.vyr.example")
    assert d.find_element(By.ID, "activity-devices").text == \
        "Sign in to see other clients signed in to this account."
    artifact(app, "activity-view")


def test_inspector_dock_is_remembered_across_restarts(app):
    d = app.driver
    assert d.find_element(By.ID, "inspector").is_displayed()
    d.find_element(By.ID, "inspector-toggle").click()
    assert not d.find_element(By.ID, "inspector").is_displayed()
    # Quit from the tray and start again in the same home.
    app.click_tray("Quit")
    app.app.wait(timeout=STEP)
    app.driver.quit()
    app._start_app()
    app._attach_driver()
    d = app.driver
    assert not d.find_element(By.ID, "inspector").is_displayed()
    assert d.find_element(By.ID, "inspector-toggle").get_attribute("aria-pressed") == "false"
    d.find_element(By.ID, "inspector-toggle").click()
    assert d.find_element(By.ID, "inspector").is_displayed()


def test_return_bar_and_o_key(app):
    d = app.driver
    body = d.find_element(By.TAG_NAME, "body")
    d.execute_script("showReturnBar('  https://example.com/back  ')")
    assert d.find_element(By.ID, "return-bar").is_displayed()
    assert d.find_element(By.ID, "return-url").get_attribute("textContent") == "https://example.com/back"
    artifact(app, "return-bar")
    click_when_ready(app, (By.ID, "return-open"))
    wait_for("the browser", lambda: app.opened_urls() == ["https://example.com/back"])
    body.send_keys("O")
    wait_for("the browser again", lambda: len(app.opened_urls()) == 2)
    # Typing in a field, or another view shown: the key is left alone.
    d.execute_script("const i = document.createElement('input'); i.id = 'probe-input';"
                     "document.getElementById('list-col').appendChild(i);")
    d.find_element(By.ID, "probe-input").send_keys("o")
    d.find_element(By.ID, "rail-prefs").click()
    d.find_element(By.TAG_NAME, "body").send_keys("o")
    d.find_element(By.ID, "rail-inbox").click()
    # Links to the app itself or to localhost are never handed to the browser; a bar without an
    # http link stays hidden.
    for url in ["http://localhost:8080/x", "https://LOCALHOST/", "https://app/"]:
        d.execute_script("showReturnBar(arguments[0])", url)
        click_when_ready(app, (By.ID, "return-open"))
    d.execute_script("showReturnBar('javascript:alert(1)')")
    assert not d.find_element(By.ID, "return-bar").is_displayed()
    body.send_keys("o")
    # The refused links were asked for before this one: had one been opened, it would be in the
    # list ahead of it.
    wait_for("the second open", lambda: app.opened_urls().count("https://example.com/back") == 2)
    settle(app)
    assert app.opened_urls() == ["https://example.com/back"] * 2


def test_layout_keeps_the_design_values(app):
    d = app.driver
    style = d.execute_script(
        "const cs = (id, p) => getComputedStyle(document.getElementById(id))[p];"
        "const w = id => document.getElementById(id).getBoundingClientRect().width;"
        "return {bg: getComputedStyle(document.body).backgroundColor, accent: cs('refresh', 'color'),"
        "rail: w('rail'), list: w('list-col'), inspector: w('inspector')};")
    assert style["bg"] == "rgb(11, 16, 32)"
    assert style["accent"] == "rgb(124, 156, 255)"
    assert style["rail"] == 58
    assert 200 <= style["list"] <= 316
    assert style["inspector"] == 296
    d.execute_script("localStorage.setItem('railLabels', 'iconsLabels'); setTimeout(() => location.reload(), 0);")

    def reloaded():
        try:
            return d.execute_script("return document.readyState === 'complete' && !!window.vyr &&"
                                    " document.getElementById('rail').classList.contains('labels')")
        except WebDriverException:  # asked while the old page unloads
            return False
    wait_for("the page with labels", reloaded)
    assert d.execute_script("return document.getElementById('rail').getBoundingClientRect().width") == 190


# ---- live, against the development service ----

def test_rows_appear_live_and_follow_grouping(live):
    d, svc = live.driver, live.service
    a, b = live.topics
    wait_for("both gateways", lambda: svc.connections(a) >= 1 and svc.connections(b) >= 1)
    # Two topics come over two connections: each publish is awaited so that arrival order is
    # publish order.
    svc.publish(a, "first", run_id="run-7")
    wait_for("one row", lambda: len(rows(live)) == 1)
    svc.publish(b, "second")
    wait_for("two rows", lambda: len(rows(live)) == 2)
    svc.publish(a, "third", run_id="run-7")
    wait_for("three rows", lambda: len(rows(live)) == 3)
    assert [r["title"] for r in rows(live)] == ["third", "second", "first"]
    assert d.find_element(By.ID, "status").text == "Connected"
    # A recent item of the tray opens its envelope in the inbox.
    live.click_tray("second")
    wait_for("the opened row", lambda: "active" in rows(live)[1]["cls"].split())
    # Read in one go: the column is repainted whenever rows, souls or numbers arrive.
    assert d.execute_script("return document.querySelector('#inspector .insp-head').textContent") == "Envelope"
    artifact(live, "inspector")

    click_when_ready(live, (By.CSS_SELECTOR, "#order-seg button[data-order=run]"))
    wait_for("the saved grouping", lambda: read_config(live)["group_by_run"] is True)
    svc.publish(b, "fourth")  # the list follows the next state event
    wait_for("the run groups", lambda: d.find_elements(By.CSS_SELECTOR, "#list .run-head"))
    assert [r["title"] for r in rows(live)] == ["fourth", "second", "third", "first"]
    assert d.execute_script("return document.querySelector('#list .run-head .run-id').textContent") == "run-7"


class LoudnessSession(LiveSession):
    """Three followed topics at loudness 5, 3 and 1."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.topics.append(self.service.topic("quiet"))
        write_config(self.config_dir, self.topics, subscriptions=[
            {"topic_id": t, "local_alias": alias, "muted": False, "hidden": False, "loudness": loudness,
             "digest": "off"} for t, alias, loudness in zip(self.topics, ("Loud", "Plain", "Quiet"), (5, 3, 1))])


def test_toast_urgency_follows_loudness(request, tmp_path):
    s = LoudnessSession(tmp_path)
    try:
        svc = s.service
        wait_for("the gateways", lambda: all(svc.connections(t) >= 1 for t in s.topics))
        for t, title in zip(s.topics, ("loud one", "plain one", "quiet one")):
            svc.publish(t, title)
        wait_for("three toasts", lambda: len(s.notifications()) >= 3)
        shown = s.notifications()
        # The fake server records the urgency byte: 0 low, 1 normal, 2 critical (kept until dismissed).
        by_body = {n["body"]: n["hints"] for n in shown}
        assert by_body["loud one"].get("urgency") == 2
        assert by_body["plain one"].get("urgency") == 1
        assert by_body["quiet one"].get("urgency") == 0
        assert by_body["quiet one"].get("suppress-sound") is True
        assert "INFO toast: Loud sound=true urgency=critical" in s.app_log()
    except BaseException:
        s.screenshot(request.node.name)
        raise
    finally:
        s.stop()


def test_what_a_blip_hid_is_announced_after_the_reconnect(request, tmp_path):
    """The gateway connections drop and the next handshakes are refused, then held until the test
    has published; what the loud topic got meanwhile is listed after the reconnect and announced
    as it would have been live: its critical toast, once, and the urgency hint on the window."""
    s = LoudnessSession(tmp_path)
    try:
        svc = s.service
        loud = s.topics[0]
        wait_for("the gateways", lambda: all(svc.connections(t) >= 1 for t in s.topics))
        wid = s.window()
        assert not x11.urgency(wid)
        # The refusals end by themselves, and on a loaded machine the app may be through them
        # before the publish below: the handshakes after them are held until it is done, so the
        # publish always falls in the blip.
        svc.admin("POST", "/admin/faults/refuse-handshakes", {"count": 6, "status": 503})
        svc.admin("POST", "/admin/faults/hold-handshakes", {"hold": True})
        svc.admin("POST", "/admin/faults/drop-connections", {"graceful": False})
        wait_for("the drop", lambda: svc.connections(loud) == 0)
        assert svc.publish(loud, "during the blip")["connections"] == 0
        svc.admin("POST", "/admin/faults/hold-handshakes", {"hold": False})
        wait_for("the reconnect", lambda: all(svc.connections(t) >= 1 for t in s.topics))

        def listed():
            ok, rows = s.invoke("list_envelopes")
            return ok == "ok" and [r for r in rows if r["title"] == "during the blip"]
        wait_for("the blip's message listed", listed)
        toasts = wait_for("its toast", lambda: [n for n in s.notifications() if n["body"] == "during the blip"])
        assert toasts[0]["summary"] == "Loud" and toasts[0]["hints"].get("urgency") == 2, toasts
        wait_for("the loud alert's urgency hint", lambda: x11.urgency(wid))
        settle(s)
        assert len([n for n in s.notifications() if n["body"] == "during the blip"]) == 1
        assert s.app_log().count("INFO toast: Loud sound=true urgency=critical") == 1
    except BaseException:
        s.screenshot(request.node.name)
        raise
    finally:
        s.stop()


class HeldHandshakesSession(LoudnessSession):
    """A LoudnessSession whose gateway handshakes are held from before the app starts, and whose
    loud topic has a message from before it."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service.admin("POST", "/admin/faults/hold-handshakes", {"hold": True})
        self.service.publish(self.topics[0], "before the start")


def test_what_came_before_the_first_connection_is_announced_once(request, tmp_path):
    """A message published after the app's start-up backfill and before its first gateway
    connection is made (the handshakes held back) is listed and announced once, as live: the loud
    topic's critical toast; what the backfill listed is not announced."""
    s = HeldHandshakesSession(tmp_path)
    try:
        svc = s.service
        loud = s.topics[0]

        def handshakes():
            return [r for r in svc.admin("GET", "/admin/requests")["requests"] if r["listener"] == "gateway"]
        # The gateways start once the backfill has read every page.
        wait_for("the held handshakes", lambda: len(handshakes()) >= len(s.topics))
        assert svc.publish(loud, "in the start window")["connections"] == 0
        svc.admin("POST", "/admin/faults/hold-handshakes", {"hold": False})
        wait_for("the gateways", lambda: all(svc.connections(t) >= 1 for t in s.topics))

        def listed(title):
            ok, rows = s.invoke("list_envelopes")
            return ok == "ok" and [r for r in rows if r["title"] == title]
        wait_for("the window's message listed", lambda: listed("in the start window"))
        toasts = wait_for("its toast", lambda: [n for n in s.notifications() if n["body"] == "in the start window"])
        assert toasts[0]["summary"] == "Loud" and toasts[0]["hints"].get("urgency") == 2, toasts
        svc.publish(loud, "live after it")
        wait_for("the live toast", lambda: [n for n in s.notifications() if n["body"] == "live after it"])
        settle(s)
        assert listed("before the start")
        bodies = [n["body"] for n in s.notifications()]
        assert bodies.count("in the start window") == 1 and "before the start" not in bodies, bodies
    except BaseException:
        s.screenshot(request.node.name)
        raise
    finally:
        s.stop()


class LongHistorySession(LiveSession):
    """A LiveSession whose second topic has a long history from before the app starts, and whose
    gateway handshakes are held from before it starts."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service.admin("POST", "/admin/faults/hold-handshakes", {"hold": True})
        self.service.admin("POST", "/admin/topics/%s/burst" % self.topics[1], {"count": 1000, "title": "history"})


def test_a_long_history_never_pushes_newer_messages_out(request, tmp_path):
    """A small topic beside one with a long history: what the small one brings during the start
    and live after it is newer than all that history, so it stays listed after the first
    connections' catch-ups and after Refresh, which read the long page again."""
    s = LongHistorySession(tmp_path)
    try:
        svc = s.service
        small, big = s.topics

        def requests(listener, path=None):
            return [r for r in svc.admin("GET", "/admin/requests")["requests"]
                    if r["listener"] == listener and (path is None or r["path"] == path)]

        def pages(topic):
            return len(requests("api", "/v1/topics/%s/messages" % topic))
        wait_for("the held handshakes", lambda: len(requests("gateway")) >= 2)
        news = ["during the start %d" % i for i in range(3)]
        for title in news:
            svc.publish(small, title)
        svc.admin("POST", "/admin/faults/hold-handshakes", {"hold": False})
        wait_for("the gateways", lambda: all(svc.connections(t) >= 1 for t in s.topics))
        # The backfill's page and the first connection's catch-up, for each topic.
        wait_for("the first catch-ups", lambda: pages(small) >= 2 and pages(big) >= 2)

        def listed():
            ok, rows = s.invoke("list_envelopes")
            assert ok == "ok", rows
            return [r["title"] for r in rows]

        def all_listed(titles):
            return lambda: set(titles) <= set(listed())
        wait_for("the small topic's messages after the first connections", all_listed(news))
        for i in range(3):
            news.append("live %d" % i)
            svc.publish(small, news[-1])
        wait_for("the live messages", all_listed(news))
        settle(s)
        assert set(news) <= set(listed())

        before = pages(big)
        click_when_ready(s, (By.ID, "refresh"))
        wait_for("the refresh's page of the long topic", lambda: pages(big) > before)
        wait_for("the refresh's end", lambda: s.driver.find_element(By.ID, "refresh").is_enabled())
        settle(s)
        rows = listed()
        assert set(news) <= set(rows), rows
        assert len(rows) == 200 and rows.count("history 1") == 0, rows[-5:]
    except BaseException:
        s.screenshot(request.node.name)
        raise
    finally:
        s.stop()


HOSTILE = """# Hostile

<script>window.__pwned = 'script'</script>
<img src="x" onerror="window.__pwned = 'onerror'">
[js link](javascript:window.__pwned='js') and [data link](data:text/html,<h1>x</h1>)
"""


def test_bodies_render_warn_and_stay_inert(live):
    d, svc = live.driver, live.service
    a, _ = live.topics
    wait_for("the gateway", lambda: svc.connections(a) >= 1)
    svc.publish(a, "markdown", "# Heading\n\n*soft* text", return_url="https://example.com/back")
    svc.publish(a, "json", '{"b":1,"a":[1,2]}', content_type="application/json")
    svc.publish(a, "mismatch", "body", sha256="0" * 64)
    svc.publish(a, "hostile", HOSTILE)
    wait_for("four rows", lambda: len(rows(live)) == 4)

    def open_row(title):
        d.execute_script("Array.from(document.querySelectorAll('#list button.item'))"
                         ".find(b => b.querySelector('.title').textContent === arguments[0]).click();", title)
        return wait_for("the body of " + title,
                        lambda: "Fetching" not in d.find_element(By.ID, "body").text and
                        d.find_element(By.ID, "body"))

    body = open_row("markdown")
    assert body.find_element(By.TAG_NAME, "h1").text == "Heading"
    assert body.find_element(By.TAG_NAME, "em").text == "soft"
    assert d.find_element(By.ID, "return-url").get_attribute("textContent") == "https://example.com/back"
    artifact(live, "inbox-body-open")
    artifact(live, "inspector")
    assert d.execute_script("return document.querySelector('#inspector .insp-head').textContent") == "Envelope"
    click_when_ready(live, (By.ID, "return-open"))
    wait_for("the browser", lambda: live.opened_urls() == ["https://example.com/back"])
    d.find_element(By.TAG_NAME, "body").send_keys("o")
    wait_for("the browser again", lambda: len(live.opened_urls()) == 2)

    body = open_row("json")
    assert body.find_elements(By.TAG_NAME, "pre")
    assert d.find_element(By.ID, "return-bar").is_displayed() is False

    body = open_row("mismatch")
    warns = [w.text for w in body.find_elements(By.CSS_SELECTOR, "p.warn")]
    assert "sha256 mismatch" in warns and len(warns) == 2

    body = open_row("hostile")
    for link in body.find_elements(By.TAG_NAME, "a"):
        link.click()
    settle(live)
    assert d.execute_script("return window.__pwned") is None
    assert d.current_url == "vyr://app/index.html"
    assert len(live.opened_urls()) == 2
    assert d.execute_script("return document.querySelectorAll('#body script, #body [onerror]').length") == 0


# Every kind of link a hostile body can carry: first through the sanitiser, then as raw markup
# put into the body column, as if the sanitiser had let all of it through.
LINKS_MD = """# Links

[relative](settings) [rooted](/x) [escaped](javascript%%3Aalert(1)) [js](javascript:window.__pwned='js')
[data](data:text/html,<h1>x</h1>) [file](file:///etc/passwd) [loopback](http://localhost:%d/v1/me)
[loopback v4](http://127.0.0.1:9/) [loopback v6](http://[::1]/) [fine](https://example.com/one)
""" % API_PORT

RAW_LINKS = """
<a href="settings">relative</a> <a href="/x">rooted</a> <a href="javascript%%3Aalert(1)">escaped</a>
<a href="javascript:window.__pwned='js'">js</a> <a href="data:text/html,<h1>x</h1>">data</a>
<a href="file:///etc/passwd">file</a> <a href="http://localhost:%d/v1/me">loopback</a>
<a href="http://[::1]/" target="_blank">loopback, new window</a>
<a href="settings" target="_blank">relative, new window</a>
<a href="https://example.com/blank" target="_blank">fine, new window</a>
<form action="settings"><button type="submit">relative form</button></form>
<form action="https://example.com/form"><button type="submit">https form</button></form>
<meta http-equiv="refresh" content="1; url=settings">
""" % API_PORT


def test_no_body_link_leaves_the_page(live):
    d, svc = live.driver, live.service
    a, _ = live.topics
    wait_for("the gateway", lambda: svc.connections(a) >= 1)
    svc.publish(a, "links", LINKS_MD)
    wait_for("the row", lambda: len(rows(live)) == 1)
    d.execute_script("document.querySelector('#list button.item').click();")
    body = wait_for("the body", lambda: d.find_elements(By.CSS_SELECTOR, "#body h1") and d.find_element(By.ID, "body"))
    d.execute_script("window.__marker = 'still here';")
    before = [live.invoke("list_envelopes"), live.invoke("get_config")]

    def click_all(css):
        for el in d.find_elements(By.CSS_SELECTOR, css):
            el.click()

    click_all("#body a")
    d.execute_script("document.getElementById('body').innerHTML = arguments[0];", RAW_LINKS)
    inserted = time.monotonic()
    click_all("#body a, #body button")
    wait_for("the two opens", lambda: len(live.opened_urls()) == 2)
    settle(live)
    # The meta refresh fires 1 s after it was inserted: that long, plus a margin, is the only
    # wait for something not to happen.
    time.sleep(max(0.0, inserted + 2.5 - time.monotonic()))
    settle(live)

    assert d.current_url == "vyr://app/index.html"
    assert d.execute_script("return [window.__marker, window.__pwned === undefined]") == ["still here", True]
    assert sorted(live.opened_urls()) == ["https://example.com/blank", "https://example.com/one"]
    assert [live.invoke("list_envelopes"), live.invoke("get_config")] == before
    log = live.app_log()
    for line in ["link refused (not a page of the app): vyr://app/settings",
                 "link refused (not a page of the app): vyr://app/x",
                 "link refused (loopback host): http://localhost:%d/v1/me" % API_PORT,
                 "link refused (loopback host): http://[::1]/"]:
        assert line in log, line


def test_context_menu_mutes_and_hides_topics(live):
    d, svc = live.driver, live.service
    a, b = live.topics
    wait_for("both gateways", lambda: svc.connections(a) >= 1 and svc.connections(b) >= 1)
    svc.publish(a, "from ops")
    svc.publish(b, "from builds")
    wait_for("two rows", lambda: len(rows(live)) == 2)

    def mark_of(topic):
        # Read in one go: the list is redrawn whenever souls or flags arrive.
        return next((r["mark"] for r in rows(live) if r["topic"] == topic), None)

    menu = context_click(live, a)
    assert menu.get_attribute("aria-label") == "Topic actions"
    items = [i.text for i in menu.find_elements(By.CSS_SELECTOR, "[role=menuitem]")]
    assert items == ["Copy topic ID", "Mute topic", "Hide topic"]
    click_when_ready(live, menu.find_elements(By.CSS_SELECTOR, "[role=menuitem]")[1])
    wait_for("the muted mark", lambda: mark_of(a) == "Muted")
    assert mark_of(b) == "Public"
    cfg = read_config(live)
    assert cfg["subscriptions"][0]["muted"] is True and a in cfg["pending_prefs"]
    assert not d.find_elements(By.CSS_SELECTOR, "[role=menu]"), "the menu closed"
    menu = context_click(live, a)
    assert [i.text for i in menu.find_elements(By.CSS_SELECTOR, "[role=menuitem]")][1] == "Unmute topic"
    d.find_element(By.ID, "title").click()  # a click elsewhere closes it
    assert not d.find_elements(By.CSS_SELECTOR, "[role=menu]")

    menu = context_click(live, b)
    click_when_ready(live, menu.find_elements(By.CSS_SELECTOR, "[role=menuitem]")[2])
    wait_for("the hidden topic's rows to go", lambda: [r["topic"] for r in rows(live)] == [a])
    assert read_config(live)["subscriptions"][1]["hidden"] is True


def test_activity_shows_connection_host_and_reconnecting(live):
    d, svc = live.driver, live.service
    a, b = live.topics
    wait_for("both gateways", lambda: svc.connections(a) >= 1 and svc.connections(b) >= 1)
    d.find_element(By.ID, "rail-activity").click()
    wait_for("Connected", lambda: "Connected" in d.find_element(By.ID, "activity-connection").text)
    assert d.find_element(By.ID, "activity-host").text.endswith("localhost:%d" % API_PORT)
    artifact(live, "activity-connected")
    svc.admin("POST", "/admin/faults/refuse-handshakes", {"count": 50, "status": 503})
    svc.admin("POST", "/admin/faults/drop-connections", {"graceful": False})
    wait_for("Reconnecting", lambda: re.search(r"Reconnecting \(\d+s\)",
                                              d.find_element(By.ID, "activity-connection").text))
