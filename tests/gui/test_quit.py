"""A quit never crashes. A stop signal that comes while tasks start connections, saves and calls
(right after start, during a settings save, right after a sign-out or amid sign-ins and
sign-outs, while a dropped gateway connection comes back) ends the process with 0, without a
panic, with the tray's icon folder gone and no save cut short. Each case is repeated over quick
start/signal cycles, as the faults it guards against are races."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
from selenium.webdriver.common.by import By

import x11
from conftest import STEP, VYR, Start, _session, free_port, tail, wait_for
from test_inbox_views import API_PORT, GATEWAY_PORT, write_config
from test_prefs_account import SignedInSession

# Cycles of each case. On a build whose quit crashed, one cycle in six to twelve of each case
# (one in three amid sign-ins and sign-outs) ended in SIGSEGV, so each test meets it almost
# always. A cycle without the page takes 2 to 3 s, one with it about 4 s.
CYCLES = 6
DRIVEN_CYCLES = 4


@pytest.fixture
def signed_in(request, tmp_path):
    yield from _session(request, tmp_path, SignedInSession)


def own_process(app):
    """The id of the process the app runs in: the one started, or under nohup its child that leads
    a session of its own (the one started stays as its stand-in)."""
    binary = os.path.realpath(app.binary)
    for pid in x11.children(app.app.pid):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == binary and os.getsid(pid) == pid:
                return pid
        except OSError:
            continue
    return app.app.pid


def icon_folder(app):
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "vyr-icons-%d" % own_process(app))


def restart(app, driven, session=None):
    """Starts the app again on the same services, signed in with `session` when one is given,
    with a WebDriver session when `driven`."""
    write_config(app.config_dir, app.topics, **({"session": session} if session else {}))
    app._start_app()
    if driven:
        app._attach_driver()
    wait_for("the tray's icon folder", lambda: os.path.isdir(icon_folder(app)))


def fire(app, script, *args):
    """Runs `script` in the page without waiting for what it starts."""
    app.driver.execute_script(script, *args)


def stop_and_check(app, what):
    """Sends SIGTERM and checks the end: exit 0, no panic, the icon folder gone and no save of
    the application folder cut short."""
    os.kill(app.app.pid, signal.SIGTERM)
    check_end(app, what)


def check_end(app, what, stop=signal.SIGTERM, icons=None):
    """Checks the end of the app that `stop` was sent to (its tray's icon folder `icons`, where it
    cannot be found from the app any more)."""
    icons = icons or icon_folder(app)
    try:
        code = app.app.wait(timeout=STEP)
    except Exception:
        raise AssertionError("%s: the app did not end:\n%s" % (what, tail(app.app_log()))) from None
    log = app.app_log()
    assert code == 0, "%s: exit %s:\n%s" % (what, code, tail(log))
    assert "panic" not in log, "%s:\n%s" % (what, tail(log))
    assert "%s received: quitting" % stop.name in log, what
    assert not os.path.exists(icons), what
    cut = [n for n in os.listdir(app.config_dir) if ".tmp-" in n]
    assert not cut, "%s: %s" % (what, cut)
    if app.driver:
        try:
            app.driver.quit()
        except Exception:  # noqa: BLE001 - its app has ended
            pass
        app.driver = None
        # The driver attached to the ended app goes with it.
        driver = app.procs.pop()
        driver.terminate()
        driver.wait(timeout=STEP)


def new_session(app):
    return app.service.admin("POST", "/admin/sessions", {"account_id": app.account})["token"]


def test_a_stop_signal_soon_after_start_or_while_the_gateway_reconnects(signed_in):
    app = signed_in
    svc, topic = app.service, app.topics[0]
    stop_and_check(app, "the first start")
    for i in range(CYCLES):
        restart(app, driven=False, session=new_session(app))
        # Up to 1.5 s after the window's page began to load: set-up, backfill, first connects.
        time.sleep(1.5 * i / CYCLES)
        stop_and_check(app, "%.2f s after start" % (1.5 * i / CYCLES))
    for i in range(CYCLES):
        restart(app, driven=False, session=new_session(app))
        wait_for("the gateway", lambda: svc.connections(topic) >= 1)
        connects = app.app_log().count("ws connecting")
        svc.admin("POST", "/admin/faults/drop-connections", {"graceful": False})
        # The task waits out its back-off (1 to 1.4 s); the signal comes as it connects again.
        wait_for("the reconnect", lambda: app.app_log().count("ws connecting") > connects, every=0.002)
        stop_and_check(app, "while the gateway reconnects, cycle %d" % i)


def test_a_stop_signal_during_a_save_or_amid_sign_ins_and_sign_outs(signed_in):
    app = signed_in
    topic = app.topics[0]
    http, ws = "https://localhost:%d" % API_PORT, "wss://localhost:%d" % GATEWAY_PORT
    stop_and_check(app, "the first start")
    for i in range(DRIVEN_CYCLES):
        restart(app, driven=True, session=new_session(app))
        fire(app, "window.vyr.invoke('save_config', {httpBase: arguments[0], wsBase: arguments[1],"
                  " topicId: arguments[2], token: ''})", http, ws, topic)
        time.sleep(0.03 * (i % 4))
        stop_and_check(app, "a settings save, cycle %d" % i)
    for i in range(DRIVEN_CYCLES):
        restart(app, driven=True, session=new_session(app))
        fire(app, "window.vyr.invoke('google_signout', {})")
        time.sleep(0.2 * i / DRIVEN_CYCLES)
        stop_and_check(app, "%.2f s after a sign-out" % (0.2 * i / DRIVEN_CYCLES))
    for i in range(DRIVEN_CYCLES):
        restart(app, driven=True, session=new_session(app))
        sessions = [new_session(app) for _ in range(4)]
        fire(app, "(async (sessions) => { for (const s of sessions) {"
                  " await window.vyr.invoke('google_signout', {}).catch(() => {});"
                  " await window.vyr.invoke('sign_in_with_session', {session: s}).catch(() => {}); } })"
                  "(arguments[0])", sessions)
        time.sleep(0.1 + 0.5 * i / DRIVEN_CYCLES)
        stop_and_check(app, "amid sign-ins and sign-outs, cycle %d" % i)


def stopped(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


@pytest.mark.parametrize("point", ["start", "main", "display"])
def test_a_stop_signal_from_the_first_moment(app, point):
    """A stop signal at any moment of the start is a Quit: as soon as the program's own code runs,
    before any library's initialiser (one of which starts a thread), once in main and while the
    display opens. The app pauses itself at that point (test mode); the signal comes there, then
    a stream of them while it goes on until it ends. On a build that caught them late, the first
    ended the process by the default action (143); one while the display opened ended it as a
    start-up failure (101)."""
    stop_and_check(app, "the first start")
    env = dict(app.env)
    env.update({"VYR_AUTOMATION": "1", "VYR_TEST_PAUSE_AT": point, "NO_AT_BRIDGE": "1"})
    with open(os.path.join(app.dir, "app.log"), "wb") as log:
        app.app = subprocess.Popen([app.binary], stdout=log, stderr=subprocess.STDOUT, env=env,
                                   cwd=os.path.join(app.dir, "cwd"), start_new_session=True)
    pid = app.app.pid
    wait_for("the pause at %s" % point, lambda: app.app.poll() is not None or stopped(pid))
    assert app.app.poll() is None, tail(app.app_log())
    if point == "start":
        assert len(os.listdir("/proc/%d/task" % pid)) == 1, "a library's thread runs already"
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGCONT)
    end = time.monotonic() + STEP
    while app.app.poll() is None and time.monotonic() < end:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            break
        time.sleep(0.002)
    check_end(app, "a stop signal at %s" % point)


class DroppingDisplay:
    """A display number of its own whose socket closes each connection as it comes, as an X server
    does to the connections still being opened when it resets (its last client left; Xvfb and
    Xorg reset unless started with -noreset, xvfb-run's among them). After `drops` of them (never
    when None) it hands the number over to the real display: a symbolic link to its socket takes
    the place of its own. `on_drop` runs at each drop, before the hand-over."""

    def __init__(self, drops, on_drop=lambda: None):
        real = os.environ["DISPLAY"].lstrip(":").split(".")[0]
        self.real_socket = "/tmp/.X11-unix/X%s" % real
        self.number = next(n for n in range(700, 800) if not self._taken(n))
        self.path = "/tmp/.X11-unix/X%d" % self.number
        self.drops, self.on_drop, self.dropped = drops, on_drop, 0
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _taken(n):
        if os.path.lexists("/tmp/.X11-unix/X%d" % n) or os.path.lexists("/tmp/.X%d-lock" % n):
            return True
        # A server of another network namespace's kind listens on the abstract name only.
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect("\0/tmp/.X11-unix/X%d" % n)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def _serve(self):
        while self.drops is None or self.dropped < self.drops:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                if self.closing.is_set():
                    return
                continue
            conn.close()
            self.dropped += 1
            self.on_drop()
        link = self.path + ".link"
        os.symlink(self.real_socket, link)
        os.rename(link, self.path)
        self.listener.close()

    def close(self):
        self.closing.set()
        self.thread.join(timeout=STEP)
        self.listener.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def test_a_display_that_drops_the_connection_being_opened(app):
    """The display may close the connection the app is opening (an X server resetting as the last
    other program on it ends): the app tries again and starts, and a stop signal that came
    meanwhile ends it as "Quit" does. A display that never takes the connection still ends the
    start with the start-up failure (101) and one line saying so. On a build that opened the
    display once, the stop during the opening ended the app with 101 and "cannot open the
    display", the way a loop of early stops on xvfb-run's display saw it."""
    stop_and_check(app, "the first start")
    for what, drops, stop_at_drop in [("one connection dropped, a stop meanwhile", 1, True),
                                      ("every connection dropped", None, False)]:
        pid = []
        stopped_at_drop = threading.Event()

        def on_drop():
            if stop_at_drop and pid and not stopped_at_drop.is_set():
                os.kill(pid[0], signal.SIGTERM)
                stopped_at_drop.set()
        display = DroppingDisplay(drops, on_drop)
        try:
            env = dict(app.env)
            env.update({"DISPLAY": ":%d" % display.number, "NO_AT_BRIDGE": "1"})
            with open(os.path.join(app.dir, "app.log"), "wb") as log:
                app.app = subprocess.Popen([app.binary], stdout=log, stderr=subprocess.STDOUT, env=env,
                                           cwd=os.path.join(app.dir, "cwd"), start_new_session=True)
            pid.append(app.app.pid)
            if drops:
                try:
                    code = app.app.wait(timeout=STEP)
                except subprocess.TimeoutExpired:
                    raise AssertionError("%s: the app did not end:\n%s" % (what, tail(app.app_log()))) from None
                assert stopped_at_drop.is_set(), "%s: nothing was dropped:\n%s" % (what, tail(app.app_log()))
                log = app.app_log()
                assert code == 0 and "panic" not in log, "%s: exit %s:\n%s" % (what, code, tail(log))
                assert "the display did not open; trying again" in log, what
                stops = [line for line in log.splitlines() if line.endswith("received: quitting")]
                assert len(stops) == 1 and "SIGTERM" in stops[0], "%s: %s" % (what, stops)
            else:
                code = app.app.wait(timeout=STEP)
                log = app.app_log()
                panics = [line for line in log.splitlines() if "panic" in line]
                assert code == 101, "%s: exit %s:\n%s" % (what, code, tail(log))
                assert len(panics) == 1 and panics[0].endswith(
                    "panic: error while running Vyr: cannot open the display (is DISPLAY set?)"), \
                    "%s: %s" % (what, panics)
                assert display.dropped > 1, "%s: %d connections" % (what, display.dropped)
        finally:
            display.close()


STOP_BITS = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGHUP - 1))


def marked(mark, but):
    """{pid: (name, blocked stop signals, ignored stop signals)} of the live processes other than
    `but` whose environment holds `mark`: what the app started, and what those started in turn."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == but:
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/status" % d, encoding="utf-8", errors="replace") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        out[int(d)] = (fields["Name"].strip(), int(fields["SigBlk"], 16) & STOP_BITS,
                       int(fields["SigIgn"], 16) & STOP_BITS)
    return out


def test_what_the_app_starts_on_a_display_without_a_session_bus_can_be_stopped(tmp_path):
    """On a display without a session bus, GLib starts dbus-launch for the app (through
    posix_spawn, while the display opens), which starts a session bus, and that bus the
    accessibility bus the toolkit asks for. These, and every other program the app starts (the web
    view's processes), get SIGTERM, SIGINT and SIGHUP neither blocked nor ignored, so they end
    with the app's X server. On a build that kept the signals blocked while the display opened,
    they inherited them blocked: the accessibility bus's dbus-daemon stayed after the X server was
    gone, with SIGTERM pending for good. The test has an X server of its own, as only its end
    ends that bus."""
    mark = "VYR_TEST_MARK=%d" % os.getpid()
    display_r, display_w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_w), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=[display_w],
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(display_w)
    app = None
    try:
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(display_r, 16)
            assert chunk, "Xvfb did not start"
            number += chunk
        home = tmp_path / "home"
        (home / "run").mkdir(parents=True, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "VYR_AUTOMATION")}
        env.update({"DISPLAY": ":" + number.decode().strip(), "HOME": str(home),
                    "XDG_RUNTIME_DIR": str(home / "run"), "XDG_CONFIG_HOME": str(home / ".config"),
                    "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache"),
                    "XDG_STATE_HOME": str(home / ".local" / "state"), "VYR_TEST_MARK": str(os.getpid())})
        log = tmp_path / "app.log"
        with open(log, "wb") as f:
            app = subprocess.Popen([VYR], stdout=f, stderr=subprocess.STDOUT, env=env, cwd=str(tmp_path),
                                   start_new_session=True)
        names = lambda: [n for n, _, _ in marked(mark.encode(), app.pid).values()]  # noqa: E731
        # The session bus dbus-launch started, the accessibility bus where the desktop has one,
        # and the web view's process.
        buses = 2 if os.path.exists("/usr/libexec/at-spi-bus-launcher") else 1
        wait_for("the buses and the web view's process",
                 lambda: app.poll() is not None or
                 (names().count("dbus-daemon") >= buses and "WebKitWebProces" in names()),
                 timeout=Start("the app's start"))
        assert app.poll() is None, log.read_text(errors="replace")
        started = marked(mark.encode(), app.pid)
        held = {pid: p for pid, p in started.items() if p[1] or p[2]}
        assert not held, "blocked or ignored stop signals (name, blocked, ignored): %s" % held
        app.send_signal(signal.SIGTERM)
        assert app.wait(timeout=STEP) == 0, tail(log.read_text(errors="replace"))
        xvfb.terminate()
        xvfb.wait(timeout=STEP)
        left = {}

        def all_gone():
            left.clear()
            left.update(marked(mark.encode(), app.pid))
            return not left
        try:
            wait_for("what the app started to end with its X server", all_gone, timeout=60)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, left)) from None
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        for pid in marked(mark.encode(), app.pid if app else -1):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()
        os.close(display_r)


def start_through_shell(app, shell, own_session=True, driven=False):
    """Starts the app as the shell command `shell` does, "$0" naming the app (its `exec` keeps the
    process id), in a session of its own as a terminal starts its command, or else in a process
    group of its own as an interactive shell starts a job; with a WebDriver session when
    `driven`. Returns where this start's lines begin in the log file, which gets them even with
    the standard descriptors closed."""
    log_file = os.path.join(app.env["XDG_STATE_HOME"], "Vyr", "Logs", "vyr.log")
    offset = os.path.getsize(log_file)
    env = dict(app.env)
    env.update({"VYR_AUTOMATION": "1", "NO_AT_BRIDGE": "1"})
    if driven:
        app.inspector_port = free_port()
        env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % app.inspector_port
    apart = {"start_new_session": True} if own_session else {"process_group": 0}
    app.app_start = Start("the app's start")
    with open(os.path.join(app.dir, "app.log"), "wb") as log:
        app.app = subprocess.Popen(["sh", "-c", shell, app.binary], stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, env=env, cwd=os.path.join(app.dir, "cwd"), **apart)
    wait_for("the tray's icon folder", lambda: app.app.poll() is not None or os.path.isdir(icon_folder(app)),
             timeout=app.app_start)
    if driven:
        app._attach_driver()

    def log_since():
        with open(log_file, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            return f.read()
    return log_since


def stays_up_then_stops(app, log_since, what, not_stops, stop):
    """Sends `not_stops`, checks the app is still there a few seconds later (a build at fault
    ended within about 1 s), then ends it with `stop`: exit 0, that stop logged and no other, the
    tray's icon folder gone."""
    assert app.app.poll() is None, "%s: ended at start:\n%s" % (what, tail(log_since()))
    for sig in not_stops:
        os.kill(app.app.pid, sig)
    try:
        code = app.app.wait(timeout=3)
        raise AssertionError("%s: ended by itself with %s:\n%s" % (what, code, tail(log_since())))
    except subprocess.TimeoutExpired:
        pass
    icons = icon_folder(app)
    os.kill(app.app.pid, stop)
    try:
        code = app.app.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s: the app did not end:\n%s" % (what, tail(log_since()))) from None
    log = log_since()
    assert code == 0, "%s: exit %s:\n%s" % (what, code, tail(log))
    stops = [line.split(" ", 2)[2] for line in log.splitlines() if line.endswith("received: quitting")]
    assert stops == ["%s received: quitting" % stop.name], "%s: %s" % (what, stops)
    assert not os.path.exists(icons), what


def test_a_start_with_standard_descriptors_closed_stays_up(app):
    """Started with standard descriptors closed, as some launchers do, the app has each of them
    open on /dev/null and runs until it is stopped. On a build that made its note of the stop
    signals on the closed descriptors, what was written to standard error went into it and the
    app quit by itself about 1 s after start ("another signal received: quitting"); with all
    three closed, its log lines went into its instance lock file."""
    stop_and_check(app, "the first start")
    for what, shell, closed in [("stdin and stderr closed", 'exec "$0" <&- 2>&-', (0, 2)),
                                ("all three closed", 'exec "$0" <&- >&- 2>&-', (0, 1, 2))]:
        log_since = start_through_shell(app, shell)
        held = {fd: os.readlink("/proc/%d/fd/%d" % (app.app.pid, fd)) for fd in closed}
        assert held == {fd: "/dev/null" for fd in closed}, "%s: %s" % (what, held)
        stays_up_then_stops(app, log_since, what, [], signal.SIGTERM)


def test_a_stop_signal_ignored_at_start(app):
    """A hang-up the app was started with ignored (nohup) is left ignored: the app runs on and a
    SIGTERM ends it. SIGINT and SIGTERM ignored at start (a shell starts its background jobs with
    SIGINT ignored; the demo stops the app with `kill -INT`) are taken all the same. On a build
    that caught every one of them, the hang-up under nohup ended the app."""
    stop_and_check(app, "the first start")
    for what, shell, not_stops, stop in [
            ("under nohup", 'exec nohup "$0"', [signal.SIGHUP], signal.SIGTERM),
            ("SIGINT and SIGTERM ignored", 'trap "" INT TERM; exec "$0"', [], signal.SIGINT)]:
        log_since = start_through_shell(app, shell)
        stays_up_then_stops(app, log_since, what, not_stops, stop)


def web_view_processes(pid):
    """The ids of the web view's processes (web content, network) the app's process `pid` started."""
    return sorted(p for p in x11.children(pid) if x11.command(p) in ("WebKitWebProces", "WebKitNetworkPr"))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def test_a_hang_up_of_the_terminal_without_and_under_nohup(app):
    """A terminal's hang-up goes to the process group it started the app in (its foreground group,
    and a shell passes it to each of its jobs). Without nohup the app ends as "Quit" does, with 0,
    and the web view's processes go with it. Under nohup, started as a terminal's own command (a
    session of its own) or as an interactive shell's job (a process group of its own), the app and
    all it started run on: the web view's processes live (a script in the page and a database
    opened through the network process answer after the hang-up), the page keeps what was typed
    into it and is not reloaded; a SIGTERM to the process started then ends the app with 0, one
    line, and leaves nothing. On a build that ran what the app started in that group, the hang-up
    ended both of the web view's processes (GLib starts them with SIGHUP at its default action)
    and the app reloaded the page ("web process ended"), losing what was typed."""
    icons = icon_folder(app)
    started = web_view_processes(app.app.pid)
    assert len(started) == 2, started
    os.killpg(app.app.pid, signal.SIGHUP)
    check_end(app, "a hang-up without nohup", signal.SIGHUP, icons)
    wait_for("the web view's processes to end", lambda: not any(alive(p) for p in started))

    typed = "typed, not yet sent"
    for what, own_session in [("a terminal's own command", True), ("an interactive shell's job", False)]:
        log_since = start_through_shell(app, 'exec nohup "$0"', own_session=own_session, driven=True)
        own, d = own_process(app), app.driver
        icons = icon_folder(app)
        started = web_view_processes(own)
        assert len(started) == 2, "%s: %s" % (what, started)
        d.execute_script("const t = document.createElement('textarea'); t.id = 'probe-typed';"
                         "document.body.prepend(t); window.__marker = 1;")
        d.find_element(By.ID, "probe-typed").send_keys(typed)
        os.killpg(app.app.pid, signal.SIGHUP)
        # The signal reached each process of the group before killpg returned: what answers from
        # here on ran on after it.
        assert d.execute_script("return [document.getElementById('probe-typed').value, window.__marker]") == \
            [typed, 1], what
        assert d.execute_async_script(
            "const done = arguments[0]; const r = indexedDB.open('probe');"
            "r.onsuccess = () => done('opened'); r.onerror = () => done(String(r.error));") == "opened", what
        assert web_view_processes(own) == started and all(alive(p) for p in started), what
        assert app.app.poll() is None, "%s: the process started ended:\n%s" % (what, tail(log_since()))
        assert "web process ended" not in log_since(), "%s:\n%s" % (what, tail(log_since()))
        os.kill(app.app.pid, signal.SIGTERM)
        check_end(app, what, signal.SIGTERM, icons)
        stops = [line.split(" ", 2)[2] for line in log_since().splitlines() if line.endswith("received: quitting")]
        assert stops == ["SIGTERM received: quitting"], "%s: %s" % (what, stops)
        wait_for("the app and the web view's processes to end",
                 lambda: not any(alive(p) for p in [own] + started))
