"""A quit never crashes. A stop signal that comes while tasks start connections, saves and calls
(right after start, during a settings save, right after a sign-out or amid sign-ins and
sign-outs, while a dropped gateway connection comes back) ends the process with 0, without a
panic, with the tray's icon folder gone and no save cut short. Each case is repeated over quick
start/signal cycles, as the faults it guards against are races."""
import os
import signal
import subprocess
import time

import pytest

from conftest import STEP, _session, tail, wait_for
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


def icon_folder(app):
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "vyr-icons-%d" % app.app.pid)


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


def check_end(app, what):
    icons = icon_folder(app)
    try:
        code = app.app.wait(timeout=STEP)
    except Exception:
        raise AssertionError("%s: the app did not end:\n%s" % (what, tail(app.app_log()))) from None
    log = app.app_log()
    assert code == 0, "%s: exit %s:\n%s" % (what, code, tail(log))
    assert "panic" not in log, "%s:\n%s" % (what, tail(log))
    assert "SIGTERM received: quitting" in log, what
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


@pytest.mark.parametrize("point", ["main", "display"])
def test_a_stop_signal_from_the_first_line_of_main(app, point):
    """A stop signal at any moment of the start is a Quit: as soon as the process is in main
    (before any library or thread starts) and while the display opens. The app pauses itself at
    that point (test mode); the signal comes there, then a stream of them while it goes on until
    it ends. On a build that caught them late, the first ended the process by the default action
    (143); one while the display opened ended it as a start-up failure (101)."""
    stop_and_check(app, "the first start")
    env = dict(app.env)
    env.update({"VYR_AUTOMATION": "1", "VYR_TEST_PAUSE_AT": point, "NO_AT_BRIDGE": "1"})
    with open(os.path.join(app.dir, "app.log"), "wb") as log:
        app.app = subprocess.Popen([app.binary], stdout=log, stderr=subprocess.STDOUT, env=env,
                                   cwd=os.path.join(app.dir, "cwd"), start_new_session=True)
    pid = app.app.pid
    wait_for("the pause at %s" % point, lambda: app.app.poll() is not None or stopped(pid))
    assert app.app.poll() is None, tail(app.app_log())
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
