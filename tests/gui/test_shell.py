"""The real desktop shell under Xvfb: window, bridge, shortcuts, tray, toasts, links, quit."""
import json
import os
import signal
import subprocess
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import pytest

from clicks import click_when_ready
from conftest import START, STEP, Start, settle, wait_for
from test_inbox_views import live, rows  # noqa: F401 - the fixture is used by name
import x11

MENU_EMPTY = ["Not configured", "", "No envelopes", "", "Open Vyr", "Preferences\u2026", "", "Quit"]


def labels(layout):
    return [label if kind != "separator" else "" for _, label, _, kind in layout]


def add_link(app, href, link_id="probe"):
    app.driver.execute_script(
        "const a = document.createElement('a'); a.id = arguments[1]; a.href = arguments[0];"
        "a.textContent = 'probe link'; a.style.cssText = 'position:fixed;top:200px;left:300px';"
        "document.body.appendChild(a);", href, link_id)
    return app.driver.find_element(By.ID, link_id)


def test_window_shows_index_under_csp(app):
    d = app.driver
    assert d.current_url == "vyr://app/index.html"
    assert d.title == "Vyr"
    assert d.find_element(By.ID, "title").text == "Vyr"
    assert d.execute_script("return getComputedStyle(document.body).backgroundColor") == "rgb(11, 16, 32)"
    # The policy blocks inline scripts and eval; the injected host object is there anyway.
    blocked = d.execute_async_script(
        "const done = arguments[0]; let seen = null;"
        "document.addEventListener('securitypolicyviolation', e => { seen = e.violatedDirective; });"
        "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
        "document.head.appendChild(s);"
        "let evalBlocked = false; try { window.eval('1'); } catch (e) { evalBlocked = true; }"
        "setTimeout(() => done([window.__inline === undefined, evalBlocked, seen]), 300);")
    assert blocked[0] and blocked[1]
    assert blocked[2] and blocked[2].startswith("script-src")
    assert d.execute_script("return typeof window.vyr.invoke + typeof window.vyr.listen") == "functionfunction"
    assert x11.map_state(app.window()) == "IsViewable"


def test_bridge_round_trips_and_errors(app):
    ok, view = app.invoke("get_config")
    assert ok == "ok", view
    keys = app.driver.execute_async_script(
        "const done = arguments[0]; window.vyr.invoke('get_config').then(v => done(Object.keys(v)));")
    assert keys[:3] == ["http_base", "ws_base", "topic_id"] and keys[-1] == "app_version"
    assert view["app_version"] == "0.2.3" and view["token_set"] is False
    assert app.invoke("Get_config") == ["err", "Command Get_config not found"]
    assert app.invoke("open_return_url", {}) == [
        "err", "invalid args `url` for command `open_return_url`: command open_return_url missing required key url"]
    assert app.invoke("open_return_url", {"url": "ftp://example.com/"}) == ["err", "bad_return_url"]
    # Many invokes at once all come back, and the page stays responsive.
    results = app.driver.execute_async_script(
        "const done = arguments[0];"
        "Promise.allSettled(Array.from({length: 300}, () => window.vyr.invoke('get_config')))"
        ".then(r => done(r.map(x => x.status)));")
    assert len(results) == 300 and results.count("fulfilled") >= 256
    assert app.driver.execute_script("return 1 + 1") == 2


def test_shortcuts_switch_destinations(app):
    d = app.driver
    body = d.find_element(By.TAG_NAME, "body")

    def press(*keys):
        chain = ActionChains(d)
        for k in keys[:-1]:
            chain.key_down(k)
        chain.send_keys(keys[-1])
        for k in reversed(keys[:-1]):
            chain.key_up(k)
        chain.perform()

    body.click()
    press(Keys.CONTROL, "3")
    wait_for("activity", lambda: d.title == "Vyr \u2014 Activity")
    assert d.find_element(By.ID, "view-activity").is_displayed()
    assert not d.find_element(By.ID, "view-inbox").is_displayed()
    assert d.find_element(By.ID, "nav-back").is_displayed()
    press(Keys.CONTROL, "4")  # billing is hidden: nothing happens
    settle(app)
    assert d.title == "Vyr \u2014 Activity"
    press(Keys.CONTROL, ",")
    wait_for("preferences", lambda: d.title == "Vyr preferences")
    press(Keys.CONTROL, "2")
    wait_for("topics", lambda: d.title == "Vyr \u2014 Topics you own")
    d.find_element(By.ID, "nav-back").click()
    wait_for("inbox", lambda: d.title == "Vyr")
    assert d.find_element(By.ID, "title").text == "Vyr"
    assert d.find_element(By.ID, "view-inbox").is_displayed()
    assert d.find_element(By.ID, "inspector").is_displayed()
    press(Keys.CONTROL, Keys.ALT, "i")
    wait_for("inspector hidden", lambda: not d.find_element(By.ID, "inspector").is_displayed())
    assert d.execute_script("return localStorage.getItem('inspectorDock')") == "off"


def test_tray_menu_and_close_hides_open_brings_back(app):
    wid = app.window()
    wait_for("the tray menu", lambda: labels(app.tray_layout()) == MENU_EMPTY)
    layout = app.tray_layout()
    enabled = {label: on for _, label, on, _ in layout}
    assert enabled["Not configured"] is False and enabled["No envelopes"] is False
    assert enabled["Open Vyr"] and enabled["Quit"]

    x11.close_window(wid)
    wait_for("the window to hide", lambda: x11.map_state(wid) == "IsUnMapped")
    # The app has handled the close and still answers (a hidden page draws no frames to wait on).
    assert app.invoke("get_config")[0] == "ok"
    assert app.app.poll() is None, "closing the window must not end the app"

    app.click_tray("Open Vyr")
    wait_for("the window to come back", lambda: x11.map_state(wid) == "IsViewable")

    x11.close_window(wid)
    wait_for("the window to hide", lambda: x11.map_state(wid) == "IsUnMapped")
    app.click_tray("Preferences\u2026")
    wait_for("the window to come back", lambda: x11.map_state(wid) == "IsViewable")
    wait_for("preferences", lambda: app.driver.title == "Vyr preferences")


API_TOKEN = "abcdefghijklmnopqrstuvwxyz0123"


def save_token(app):
    return app.invoke("save_config", {"httpBase": "https://api.vyr.example", "wsBase": "wss://gateway.vyr.example",
                                      "topicId": "", "token": API_TOKEN})


def test_save_config_stores_token_in_secret_service(app_with_keyring):
    app = app_with_keyring
    ok, view = save_token(app)
    assert ok == "ok", view
    assert view["token_set"] is True and view["token_hint"] == "abcd\u20260123"
    assert app.secret("token") == API_TOKEN
    wait_for("the log line", lambda: "INFO token stored in OS keychain (abcd\u20260123)" in app.app_log())
    with open(os.path.join(app.config_dir, "config.json"), encoding="utf-8") as f:
        assert API_TOKEN not in f.read()
    assert app.invoke("get_config")[1]["token_set"] is True


def test_without_secret_service_token_goes_to_private_file(app):
    ok, view = save_token(app)
    assert ok == "ok", view
    assert app.secret("token") is None
    path = os.path.join(app.config_dir, "credentials.json")
    assert os.stat(path).st_mode & 0o777 == 0o600
    with open(os.path.join(app.config_dir, "config.json"), encoding="utf-8") as f:
        assert API_TOKEN not in f.read()


def test_toast_reaches_notification_server(app):
    ok, _ = app.invoke("automation_show_toast", {"title": "Deploy <done> & ok", "text": "first <b>line</b>\n  rest  ",
                                                 "sound": False})
    assert ok == "ok"
    shown = wait_for("the notification", app.notifications)
    n = shown[-1]
    assert n["app_name"] == "Vyr"
    assert n["summary"] == "Deploy <done> & ok"
    assert n["body"] == "first &lt;b&gt;line&lt;/b&gt;\nrest"  # the server reads markup
    assert n["hints"].get("desktop-entry") == "app.quolen.vyr"
    assert n["hints"].get("suppress-sound") is True
    wait_for("the log line", lambda: "INFO toast: Deploy <done> & ok sound=false" in app.app_log())


def test_missing_notification_daemon_is_logged_and_app_runs_on(app_without_notifications):
    app = app_without_notifications
    ok, _ = app.invoke("automation_show_toast", {"title": "Nobody listens", "text": "", "sound": True})
    assert ok == "ok"
    wait_for("the error line", lambda: "ERROR toast: " in app.app_log())
    assert app.app.poll() is None
    assert app.invoke("Get_config")[0] == "err"


def test_missing_tray_host_leaves_window_and_bridge_working(app_without_tray_host):
    app = app_without_tray_host
    wid = app.window()
    assert x11.map_state(wid) == "IsViewable"
    assert app.invoke("get_config")[0] == "ok"
    x11.close_window(wid)
    wait_for("the window to hide", lambda: x11.map_state(wid) == "IsUnMapped")
    assert app.app.poll() is None


def test_external_link_goes_to_browser_and_page_stays(app):
    d = app.driver
    add_link(app, "https://example.com/some/page?q=1").click()
    wait_for("the browser starter", lambda: app.opened_urls() == ["https://example.com/some/page?q=1"])
    assert d.current_url == "vyr://app/index.html"
    assert d.execute_script("return typeof window.vyr") == "object"


def test_lingering_browser_starter_blocks_at_most_five_seconds(app):
    with open(app.browser_log + ".linger", "w", encoding="utf-8") as f:
        f.write("60\n")
    d = app.driver
    link = add_link(app, "https://example.com/slow")
    t0 = time.monotonic()
    link.click()
    wait_for("the browser starter", lambda: app.opened_urls() == ["https://example.com/slow"])
    # The main loop answers again once the bounded wait is over.
    assert app.invoke("Get_config") == ["err", "Command Get_config not found"]
    took = time.monotonic() - t0
    assert took < 9, took
    assert d.current_url == "vyr://app/index.html"


def test_data_link_and_refused_schemes_stay_put(app):
    d = app.driver
    for i, href in enumerate(["data:text/html,<h1>foreign</h1>", "file:///etc/passwd",
                              "https://user@example.com/", "mailto:a@example.com"]):
        add_link(app, href, "l%d" % i).click()
    settle(app)
    assert d.current_url == "vyr://app/index.html"
    assert d.find_element(By.ID, "title").text == "Vyr"
    assert app.opened_urls() == []
    # A data: image still loads.
    loaded = d.execute_async_script(
        "const done = arguments[0]; const img = new Image();"
        "img.onload = () => done(img.width); img.onerror = () => done(-1);"
        "img.src = 'data:image/svg+xml,' + encodeURIComponent("
        "'<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"3\"></svg>');")
    assert loaded == 7


def test_foreign_page_is_refused_and_a_guessed_token_gets_nothing(app):
    from selenium.common.exceptions import WebDriverException

    d = app.driver
    d.execute_script("window.__marker = 1;")
    d.set_page_load_timeout(5)
    try:
        d.get("about:blank")
    except WebDriverException:
        pass  # the window's policy stopped the load
    wait_for("the refusal", lambda: "link refused (scheme about): about:blank" in app.app_log())
    assert d.current_url == "vyr://app/index.html"
    assert d.execute_script("return window.__marker") == 1
    # Posting to the handler directly without the page's token gets nothing back.
    state = d.execute_async_script(
        "const done = arguments[0];"
        "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vyr;"
        "if (!h) { done('no handler'); return; }"
        "let settled = 'pending';"
        "Promise.resolve(h.postMessage({cmd: 'get_config', args: {}, page: 'guess'}))"
        ".then(v => { settled = v === undefined || v === null ? 'dropped' : 'answered'; },"
        "      () => { settled = 'dropped'; });"
        "setTimeout(() => done(settled), 700);")
    assert state in ("pending", "dropped", "no handler")
    assert app.invoke("get_config")[0] == "ok"


def test_crashed_web_process_is_reloaded(app):
    d = app.driver
    d.execute_script("window.__marker = 1;")
    pids = [p for p in x11.children(app.app.pid) if x11.command(p) == "WebKitWebProces"]
    assert pids, "no web process found"
    for pid in pids:
        os.kill(int(pid), signal.SIGKILL)
    wait_for("the reload", lambda: "web process ended" in app.app_log())

    app.reattach()
    d = app.driver
    assert d.current_url == "vyr://app/index.html"
    assert d.execute_script("return window.__marker === undefined && typeof window.vyr") == "object"
    assert app.invoke("Get_config") == ["err", "Command Get_config not found"]


def test_quit_exits_with_code_zero(app):
    wait_for("the tray", app.tray_layout)
    app.click_tray("Quit")
    assert app.app.wait(timeout=STEP) == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_signal_ends_like_quit(live, sig):
    """Where there is no tray to choose "Quit" from, the signals of a session's end, a service
    manager or a terminal stop the app the same way: saves still pending are written, the tray's
    icon folder goes and the process exits 0."""
    svc, topic = live.service, live.topics[0]
    icons = os.path.join(os.environ["XDG_RUNTIME_DIR"], "vyr-icons-%d" % live.app.pid)
    wait_for("the tray's icon folder", lambda: os.path.isdir(icons))
    wait_for("the gateway", lambda: svc.connections(topic) >= 1)
    # A burst: the store is saved behind the list, so the newest envelope's save may still be
    # under way when the list shows it and the signal comes.
    titles = ["Deploy %d" % i for i in range(30)]
    for title in titles:
        svc.publish(topic, title, "body")
    wait_for("the newest row", lambda: titles[-1] in [r["title"] for r in rows(live)])
    os.kill(live.app.pid, sig)

    assert live.app.wait(timeout=STEP) == 0, live.app_log()
    assert "%s received: quitting" % sig.name in live.app_log()
    assert not os.path.exists(icons), os.listdir(icons)
    with open(os.path.join(live.config_dir, "envelopes.json"), encoding="utf-8") as f:
        stored = [e["title"] for e in json.load(f)]
    assert set(titles) <= set(stored), stored


def test_automation_stays_off_without_the_variable(tmp_path):
    """A .env file cannot switch the test mode on, and without it no inspector port opens."""
    from conftest import VYR, free_port, port_open

    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / ".env").write_text("VYR_AUTOMATION=1\n")
    port = free_port()
    env = dict(os.environ)
    env.pop("VYR_AUTOMATION", None)
    env.update({"WEBKIT_INSPECTOR_SERVER": "127.0.0.1:%d" % port, "NO_AT_BRIDGE": "1"})
    with open(tmp_path / "app.log", "wb") as log:
        p = subprocess.Popen([VYR], cwd=str(cwd), env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        start = Start("the app's start")
        wait_for("the window", lambda: x11.find_window("Vyr"), timeout=start)
        # The inspector server would listen before the page loads.
        wait_for("the page", lambda: "config path=" in (tmp_path / "app.log").read_text(), timeout=start)
        assert p.poll() is None
        assert not port_open(port)
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(timeout=10)


def test_failing_setup_exits_101_after_panic_line(tmp_path):
    """The application directory cannot be created: the set-up hook fails and the process ends."""
    from conftest import VYR

    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a folder should be")
    env = dict(os.environ)
    env.pop("VYR_AUTOMATION", None)
    env.update({"HOME": str(tmp_path), "XDG_CONFIG_HOME": str(blocker / "config"),
                "XDG_STATE_HOME": str(tmp_path / "state"), "NO_AT_BRIDGE": "1"})
    out = subprocess.run([VYR], cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=START)
    assert out.returncode == 101, out.stderr
    panics = [line for line in out.stderr.splitlines() if " ERROR panic: " in line]
    assert panics, out.stderr
    with open(tmp_path / "state" / "Vyr" / "Logs" / "vyr.log", encoding="utf-8") as f:
        assert " ERROR panic: " in f.read()


def test_shell_painting_and_controls(app):
    d = app.driver
    # Badge and header from an envelope list.
    badge = d.execute_script(
        "const rows = n => Array.from({length: n}, (_, i) => ({id: 'e' + i, unread: true}));"
        "const out = [];"
        "for (const n of [100, 99, 0]) { paintUnread(rows(n)); paintInboxHeader(rows(n));"
        "  const b = document.getElementById('unread-badge');"
        "  out.push([b.hidden, b.textContent, document.getElementById('rail-inbox').getAttribute('aria-label'),"
        "            document.getElementById('inbox-count').textContent,"
        "            document.getElementById('inbox-unread').hidden]); }"
        "return out;")
    assert badge == [[False, "99+", "Inbox, 100 unread", "100", False],
                     [False, "99", "Inbox, 99 unread", "99", False],
                     [True, "", "Inbox", "0", True]]
    # A destination loads its data only when it changes, and focus goes to the title each time.
    loads = d.execute_script(
        "window.__loads = 0; window.loadActivity = () => { window.__loads++; };"
        "showDestination('activity'); document.getElementById('refresh').focus(); showDestination('activity');"
        "showDestination('nowhere');"
        "return [window.__loads, document.activeElement.id, document.title];")
    assert loads == [1, "title", "Vyr \u2014 Activity"]
    d.execute_script("showInbox();")
    # Ctrl+Alt+1 does nothing.
    d.find_element(By.TAG_NAME, "body").click()
    ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("1").key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
    d.execute_script("showDestination('topics');")
    ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("1").key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
    settle(app)
    assert d.title == "Vyr \u2014 Topics you own"
    d.execute_script("showInbox();")
    # "Flat" while flat invokes nothing; "By run" invokes set_group_by_run and the setting changes
    # (an error would show in the hint line, which clears itself after a few seconds: what it
    # showed since the click is read from the page's record of it).
    line = app.message_line
    line.skip()
    click_when_ready(app, (By.CSS_SELECTOR, "#order-seg button[data-order=flat]"))
    settle(app)
    assert [s for s in line.news() if s and s[0]] == []
    assert app.invoke("get_config")[1]["group_by_run"] is False
    click_when_ready(app, (By.CSS_SELECTOR, "#order-seg button[data-order=run]"))

    def answered():
        said = [s for s in line.news() if s and s[0]]
        if said:
            return ("err",) + tuple(said[0])
        return ("ok",) if app.invoke("get_config")[1]["group_by_run"] else None

    outcome = wait_for("set_group_by_run", answered)
    assert outcome == ("ok",), outcome


def test_loud_alert_sets_urgency_until_window_is_shown(app):
    wid = app.window()
    assert not x11.urgency(wid)
    assert app.invoke("automation_loud_alert", {"level": 2})[0] == "ok"
    wait_for("the urgency hint", lambda: x11.urgency(wid))
    app.click_tray("Open Vyr")
    wait_for("the urgency hint to clear", lambda: not x11.urgency(wid))
    assert app.invoke("automation_loud_alert", {"level": 7})[0] == "ok"  # no such level: nothing
    settle(app)
    assert not x11.urgency(wid)
