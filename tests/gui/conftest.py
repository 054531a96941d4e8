"""Fixtures of the real-GUI suite. The wrapper (run_gui_tests.sh) has already started Xvfb and a
private session bus and set a temporary HOME; each test gets fresh fake services, a fresh app in
automation mode and a WebKitWebDriver attached to the app's own web view."""
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from selenium.common.exceptions import StaleElementReferenceException

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import x11  # noqa: E402

# The apps start as from a terminal, with SIGHUP at its default action: a runner started under
# nohup would hand it on ignored, and the app leaves a hang-up that was ignored at start ignored.
signal.signal(signal.SIGHUP, signal.SIG_DFL)

VYR = os.environ.get("VYR_BINARY", "")
ARTIFACTS = os.environ.get("VYR_GUI_ARTIFACTS", "")
STEP = 20.0  # seconds any one wait on a running app may take before the test fails
# Seconds one start may take: the services a test needs (fake desktop services, keyring,
# development service), or the app up to its driven page (process, inspector port,
# WebKitWebDriver, web process, page). With 8 cores fully loaded beside the suite the app took
# up to 7 s to its page; CI may have 2 cores and other work beside. The time-outs of the suite in
# tests/CMakeLists.txt allow for every start of a test using all of this.
START = 90.0


class Start:
    """The bound of one start, shared by its steps: each waits for what is left of it, so the
    start as a whole stays within `seconds`, whichever step is slow."""

    def __init__(self, what, seconds=START):
        self.what = what
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())


def wait_for(what, check, timeout=STEP, every=0.05):
    """Polls check() until it gives something true, and returns that. `timeout` is seconds or a
    Start whose remaining time bounds the wait; the failure names what was waited for. An element
    that the page replaced between finding and reading it (a repaint) counts as not yet."""
    if isinstance(timeout, Start):
        deadline, bound = timeout.end, "%s, %.0f s" % (timeout.what, timeout.seconds)
    else:
        deadline, bound = time.monotonic() + timeout, "%.0f s" % timeout
    while True:
        try:
            value = check()
        except StaleElementReferenceException:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s (%s)" % (what, bound))
        time.sleep(every)


# Records, in the page, every state an element takes from the moment it is watched: its text
# and class at each change, kept until the page is loaded again. A state the page clears by
# itself (a button's "Copied" for 1.2 s, a message line that fades after 5 s, a countdown) can
# last less than one WebDriver round trip on a loaded machine, so a poll of the element can miss
# it; what the page recorded cannot be missed. A mutation observer runs at the end of the task
# that changed the element, before any timer can change it back. The element is found again at
# each change, so one that a repaint replaces is followed. arguments: the selector, the watch's
# name (unique: a page loaded again has none of the names given before).
_WATCH = r"""
let watches = window.__vyrWatches;
if (!watches) {
  watches = window.__vyrWatches = new Map();
  const state = (el) => (el ? [el.textContent, el.getAttribute('class') || ''] : null);
  window.__vyrWatchState = state;
  new MutationObserver((records) => {
    for (const w of watches.values()) {
      const el = document.querySelector(w.css);
      // Any change inside the element is a showing, the same text set again too (a second
      // flash of one message); a change elsewhere is not.
      if (el === w.el && !(el && records.some((r) => el.contains(r.target)))) continue;
      w.el = el;
      w.seen.push(state(el));
    }
  }).observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
}
const el = document.querySelector(arguments[0]);
watches.set(arguments[1], {css: arguments[0], el, seen: [window.__vyrWatchState(el)]});
"""

_WATCHES = itertools.count(1)


class Watch:
    """What one element of the page (a CSS selector) showed since it was watched, as the page
    recorded it (see _WATCH): waits on a state the page clears again look here, not at the
    element. Each wait takes only what was shown after the showing the previous wait took."""

    def __init__(self, app, css, what):
        self.driver = app.driver
        self.css = css
        self.what = what
        self.name = "%d-%d" % (os.getpid(), next(_WATCHES))
        self.driver.execute_script(_WATCH, css, self.name)
        self.next = 1  # the first showing the next wait looks at: what it showed after this

    def seen(self):
        """[[text, class], ...]: the element as it was watched, then each state it showed since
        (None where no element matched)."""
        seen = self.driver.execute_script(
            "const w = window.__vyrWatches && window.__vyrWatches.get(arguments[0]); return w ? w.seen : null;",
            self.name)
        if seen is None:
            raise AssertionError("the page was loaded again since %s was watched" % self.what)
        return seen

    def news(self):
        """The showings the next wait would look at."""
        return self.seen()[self.next:]

    def skip(self):
        """From now on: what was shown so far counts for no wait."""
        self.next = len(self.seen())

    def wait(self, want, what=None, timeout=STEP):
        """Waits until the element has shown `want` (a text, or a test of the text that `what`
        names) since the showing the last wait took; answers that showing, [text, class]."""
        match = want if callable(want) else (lambda text: text == want)
        last = {}

        def shown():
            seen = last["seen"] = self.seen()
            for i in range(self.next, len(seen)):
                if seen[i] is not None and match(seen[i][0]):
                    self.next = i + 1
                    return seen[i]
            return None
        try:
            return wait_for("%s to show %s" % (self.what, what or repr(want)), shown, timeout=timeout)
        except AssertionError as e:
            texts = [s and s[0] for s in last.get("seen", [])[self.next:]]
            raise AssertionError("%s; it showed %r" % (e, texts)) from None


def tail(text, lines=40):
    """The last lines of a log, for a failure message."""
    return "\n".join(text.splitlines()[-lines:])


def settle(app):
    """Lets what the last input started run to its end, for a check that something did NOT
    happen: two animation frames of the page (its event handlers have run and their changes are
    drawn), then one command answered by the app (what the page sent the app before, such as a
    navigation to decide or a link to open, has been handled: one connection keeps the order)."""
    app.driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                    "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    assert app.invoke("get_config")[0] == "ok"


DEV_PORTS = (47811, 47812)  # the development service's pair: never handed out to anything else


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in DEV_PORTS:
            return port


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Session:
    """One running app with its fake services and its WebDriver."""

    def __init__(self, tmp, notifications=True, keyring=False, watcher=True, binary=None):
        self.dir = str(tmp)
        self.binary = binary or VYR
        self.procs = []
        self.app = None
        self.driver = None
        self.browser_log = os.path.join(self.dir, "browser.log")
        # Each app gets a home of its own: settings, stores, keyrings and WebKit's data.
        home = os.path.join(self.dir, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        })
        os.makedirs(home, exist_ok=True)
        self.config_dir = os.path.join(home, ".config", "app.quolen.vyr")
        # Subclasses start their own services (a development service) within the same bound.
        self.services_start = Start("the services' start")
        try:
            self._start_services(notifications, watcher)
            if keyring:
                self._start_keyring()
            self._start_app()
            self._attach_driver()
        except BaseException:
            # Nothing may outlive a failed start: a leftover service would keep its bus name
            # from the next test.
            self.stop()
            raise

    # ---- start ----
    def _spawn(self, argv, log, env=None):
        f = open(os.path.join(self.dir, log), "wb")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.procs.append(p)
        return p

    def _start_services(self, notifications, watcher=True):
        argv = ["/usr/bin/python3", os.path.join(HERE, "fake_services.py"), self.dir]
        if not notifications:
            argv.append("--no-notifications")
        if not watcher:
            argv.append("--no-watcher")
        p = self._spawn(argv, "services.log")
        ready = os.path.join(self.dir, "services.ready")
        try:
            wait_for("fake services", lambda: os.path.exists(ready) or p.poll() is not None,
                     timeout=self.services_start)
        except AssertionError as e:
            raise AssertionError("%s:\n%s" % (e, tail(self._log("services.log")))) from None
        if not os.path.exists(ready):
            raise AssertionError("the fake services did not start:\n" + self._log("services.log"))

    def _start_keyring(self):
        import dbus
        p = subprocess.Popen(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
                             stdin=subprocess.PIPE, stdout=open(os.path.join(self.dir, "keyring.log"), "wb"),
                             stderr=subprocess.STDOUT, env=self.env, start_new_session=True)
        p.stdin.write(b"throwaway-test-password")
        p.stdin.close()
        self.procs.append(p)
        bus = dbus.SessionBus()
        wait_for("the Secret Service", lambda: bus.name_has_owner("org.freedesktop.secrets"),
                 timeout=self.services_start)

    def secret(self, user):
        out = subprocess.run(["secret-tool", "lookup", "service", "app.quolen.vyr", "account", user],
                             capture_output=True, text=True, env=self.env, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def _start_app(self):
        # xdg-open is stubbed: it records the URL it was given and exits 0.
        fakebin = os.path.join(self.dir, "bin")
        os.makedirs(fakebin, exist_ok=True)
        opener = os.path.join(fakebin, "xdg-open")
        with open(opener, "w", encoding="utf-8") as f:
            # A test may make it linger like a browser run in the foreground.
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$VYR_TEST_BROWSER_LOG"\n'
                    'if [ -f "$VYR_TEST_BROWSER_LOG.linger" ]; then sleep "$(cat "$VYR_TEST_BROWSER_LOG.linger")"; fi\n'
                    'exit 0\n')
        os.chmod(opener, 0o755)
        self.inspector_port = free_port()
        env = dict(self.env)
        env.update({
            "VYR_AUTOMATION": "1",
            "WEBKIT_INSPECTOR_SERVER": "127.0.0.1:%d" % self.inspector_port,
            "PATH": fakebin + os.pathsep + env.get("PATH", ""),
            "VYR_TEST_BROWSER_LOG": self.browser_log,
            "NO_AT_BRIDGE": "1",
        })
        workdir = os.path.join(self.dir, "cwd")
        os.makedirs(workdir, exist_ok=True)
        f = open(os.path.join(self.dir, "app.log"), "wb")
        # This start's bound runs on through _attach_driver, up to the driven page.
        self.app_start = Start("the app's start")
        self.app = subprocess.Popen([self.binary], stdout=f, stderr=subprocess.STDOUT, env=env, cwd=workdir,
                                    start_new_session=True)
        try:
            wait_for("the inspector port", lambda: self.app.poll() is not None or port_open(self.inspector_port),
                     timeout=self.app_start)
        except AssertionError as e:
            raise AssertionError("%s; the app's log so far:\n%s" % (e, tail(self.app_log()))) from None
        assert self.app.poll() is None, "the app ended at start:\n" + self.app_log()

    def _attach_driver(self):
        port = free_port()
        self._spawn(["WebKitWebDriver", "--port=%d" % port, "--target=127.0.0.1:%d" % self.inspector_port],
                    "webdriver.log")
        wait_for("WebKitWebDriver", lambda: port_open(port), timeout=self.app_start)
        self.driver_port = port
        self._new_driver_session(self.app_start)

    def _new_driver_session(self, start):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        port = self.driver_port
        opts = Options()
        opts.set_capability("browserName", "vyr")
        # The driver's first request waits on the web view without a bound of its own; a session
        # that does not come within the start's bound fails the test here, saying so.
        made = {}

        def connect():
            try:
                made["driver"] = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=opts)
            except Exception as e:  # noqa: BLE001 - handed to the waiting thread below
                made["error"] = e
        t = threading.Thread(target=connect, daemon=True)
        t.start()
        t.join(start.left())
        if t.is_alive():
            raise AssertionError("timed out waiting for a WebDriver session (%s, %.0f s); the app's log so far:\n%s"
                                 % (start.what, start.seconds, tail(self.app_log())))
        if "error" in made:
            raise made["error"]
        self.driver = made["driver"]
        self.driver.set_script_timeout(STEP)
        wait_for("the page", lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!window.vyr"), timeout=start)
        # Every text the message line shows from here on (ok messages fade after a few seconds).
        self.message_line = Watch(self, "#msg", "the message line")

    def reattach(self):
        """A new WebDriver session (a crashed web process ends the old one; a new one starts)."""
        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001 - the old session is already gone
            pass
        self.driver = None
        self._new_driver_session(Start("the web process's restart"))

    # ---- helpers ----
    def _log(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def app_log(self):
        return self._log("app.log")

    def invoke(self, command, args=None):
        """Runs window.vyr.invoke in the page: returns ("ok", value) or ("err", text)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.vyr.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['err', String(e)]));",
            command, args or {})

    def window(self):
        return wait_for("the window", lambda: x11.find_window("Vyr"))

    def notifications(self):
        return read_jsonl(os.path.join(self.dir, "notifications.jsonl"))

    def opened_urls(self):
        if not os.path.exists(self.browser_log):
            return []
        with open(self.browser_log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]

    def tray(self):
        import dbus
        items = wait_for("the tray item", lambda: read_jsonl(os.path.join(self.dir, "items.jsonl")))
        bus = dbus.SessionBus()
        item = bus.get_object(items[-1]["bus_name"], items[-1]["path"])
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        menu_path = props.Get("org.kde.StatusNotifierItem", "Menu", timeout=5)
        menu = dbus.Interface(bus.get_object(items[-1]["bus_name"], menu_path), "com.canonical.dbusmenu")
        return props, menu

    def tray_layout(self):
        """[(id, label, enabled, kind)] of the visible menu entries, in order."""
        _, menu = self.tray()
        _, (_, _, children) = menu.GetLayout(0, -1, [], timeout=5)
        out = []
        for child in children:
            cid, props, _ = child
            if not props.get("visible", True):
                continue
            out.append((int(cid), str(props.get("label", "")), bool(props.get("enabled", True)),
                        str(props.get("type", "standard"))))
        return out

    def click_tray(self, label):
        import dbus
        _, menu = self.tray()
        for cid, text, _, _ in self.tray_layout():
            if text == label:
                menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), timeout=5)
                return
        raise AssertionError("no tray item " + label)

    def screenshot(self, name):
        if not ARTIFACTS:
            return
        os.makedirs(ARTIFACTS, exist_ok=True)
        try:
            if self.driver:
                self.driver.get_screenshot_as_file(os.path.join(ARTIFACTS, name + "-page.png"))
        except Exception:  # noqa: BLE001 - best effort on a failing test
            pass
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "screenshot.py"),
                        os.path.join(ARTIFACTS, name + "-screen.png")], timeout=20, check=False)
        shutil.copy(os.path.join(self.dir, "app.log"), os.path.join(ARTIFACTS, name + "-app.log"))

    def stop(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:  # noqa: BLE001 - the app may already be gone
                pass
        for p in [self.app] + self.procs:
            if p and p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait(timeout=5)
                except (OSError, subprocess.TimeoutExpired):
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=5)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def _session(request, tmp_path, cls=None, **kw):
    """Yields a started session of `cls` (Session by default); screenshots a failed test."""
    assert VYR and os.path.exists(VYR), "VYR_BINARY must name the built app"
    s = (cls or Session)(tmp_path, **kw)
    yield s
    rep = getattr(request.node, "rep_call", None)
    if rep is None or rep.failed:
        s.screenshot(request.node.name)
    s.stop()


@pytest.fixture
def app(request, tmp_path):
    yield from _session(request, tmp_path)


@pytest.fixture
def app_without_notifications(request, tmp_path):
    yield from _session(request, tmp_path, notifications=False)


@pytest.fixture
def app_without_tray_host(request, tmp_path):
    yield from _session(request, tmp_path, watcher=False)


@pytest.fixture
def app_with_keyring(request, tmp_path):
    yield from _session(request, tmp_path, keyring=True)
