"""The demo (scripts/run against the local development service) keeps every file it makes in its
demo folder: with HOME an empty folder, HOME is still empty after the app started, backfilled,
toasted the loud sample and printed a sign-in link, also under the README's virtual-display
command; the demo folder is the user's alone. A first run stopped before the loud sample was due
leaves it to the next run. A stop signal ends the demo cleanly, and without a
display scripts/run says so before it builds anything."""
import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import urllib.request

import pytest

import x11
from conftest import START, STEP, VYR, port_open, read_jsonl, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def start_fake_services(folder):
    os.makedirs(folder)
    log = open(os.path.join(folder, "services.log"), "wb")
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_services.py"), folder],
                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    wait_for("fake services", lambda: os.path.exists(os.path.join(folder, "services.ready")) or p.poll() is not None,
             timeout=START)
    assert p.poll() is None, "the fake services did not start"
    return p


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def ask_for_sign_in_link(demo, email):
    ctx = ssl.create_default_context(cafile=os.path.join(demo, "devservice", "ca.pem"))
    req = urllib.request.Request("https://localhost:47811/v1/auth/magic-link", method="POST",
                                 data=json.dumps({"email": email, "next": "/"}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        assert r.status == 200


def demo_env(tmp_path):
    """scripts/run's environment: an empty HOME, the demo folder under tmp_path, the built app."""
    home, demo = str(tmp_path / "home"), str(tmp_path / "demo")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                        "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "APPDATA", "LOCALAPPDATA", "VYR_AUTOMATION")}
    env.update({"HOME": home, "VYR_DEMO_DIR": demo, "VYR_RUN_PREBUILT": "1",
                "VYR_BUILD_DIR": os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(VYR))))})
    return env, home, demo


def start_run(tmp_path, env, output_name):
    """scripts/run started in a session of its own; returns it and a reader of what it said."""
    output = str(tmp_path / output_name)
    run = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, cwd=str(tmp_path),
                           stdout=open(output, "wb"), stderr=subprocess.STDOUT, start_new_session=True)

    def said():
        with open(output, encoding="utf-8", errors="replace") as f:
            return f.read()
    return run, said


def stopped_first_run(tmp_path, env):
    """A first run stopped as soon as the app started, seconds before the loud sample is due: the
    sample is neither published after the run nor lost (the next run publishes it)."""
    run, said = start_run(tmp_path, env, "first-run.log")
    app_log = os.path.join(env["VYR_DEMO_DIR"], "profile", "localappdata", "Vyr", "Logs", "vyr.log")

    def app_said():
        try:
            with open(app_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""
    try:
        # Stopped once the app is up (its sync has begun), which is well within those seconds.
        wait_for("the app's start", lambda: "INFO connection " in app_said() or run.poll() is not None,
                 timeout=START)
        assert run.poll() is None, "scripts/run ended:\n" + said()
        os.kill(run.pid, signal.SIGTERM)  # the script alone: it stops the app, then what it started
        run.wait(timeout=2 * STEP)
    finally:
        stop(run)
    seed_log = os.path.join(env["VYR_DEMO_DIR"], "seed.log")
    with open(seed_log, encoding="utf-8") as f:
        seeded = f.read()
    assert "published" in seeded and "to t_de0000000000000000000002" not in seeded, seeded


def test_demo_writes_only_into_its_folder(tmp_path):
    env, home, demo = demo_env(tmp_path)
    services = start_fake_services(str(tmp_path / "services"))
    try:
        stopped_first_run(tmp_path, env)
    except BaseException:
        stop(services)
        raise
    run, said = start_run(tmp_path, env, "run.log")
    try:
        # The loud sample, owed since the first run, arrives a few seconds after the start: its
        # toast is the app's first. The wait covers the start of the service and of the app, then
        # those seconds.
        wait_for("the loud sample's toast",
                 lambda: any("Disk almost full" in json.dumps(n)
                             for n in read_jsonl(str(tmp_path / "services" / "notifications.jsonl")))
                 or run.poll() is not None, timeout=2 * START)
        assert run.poll() is None, "scripts/run ended:\n" + said()
        # Any address the service takes gets its link printed, also one with a colon in it.
        for address in ["newcomer@example.test", '"new:comer"@example.test']:
            ask_for_sign_in_link(demo, address)
            wait_for("the sign-in link for " + address + " on the terminal",
                     lambda: "scripts/run: sign-in link for " + address + " (paste it into the app): "
                             "https://localhost:47811/inbox?ml=ml_" in said())
    finally:
        stop(run)
        stop(services)

    written = [os.path.join(d, f) for d, dirs, files in os.walk(home) for f in files + dirs]
    assert written == [], "the demo wrote outside its folder: " + ", ".join(written)
    assert stat.S_IMODE(os.stat(demo).st_mode) == 0o700


def test_a_service_that_cannot_start_is_said_though_an_earlier_run_was_up(tmp_path):
    """The service's log keeps earlier runs; their "Gateway:" line must not count as this run's."""
    env, _, demo = demo_env(tmp_path)
    os.makedirs(demo, mode=0o700)
    with open(os.path.join(demo, "devservice.log"), "w", encoding="utf-8") as f:
        f.write("API: https://localhost:47811\nGateway: wss://localhost:47812\n")
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 47811))
        holder.listen()
        run = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, cwd=str(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
        try:
            out, _ = run.communicate(timeout=START)
        finally:
            stop(run)
    assert run.returncode != 0, out
    assert "scripts/run: the development service did not start:" in out, out
    assert "Address already in use" in out, out
    assert "Gateway:" not in out, out


def descendants(pid):
    out = []
    for child in x11.children(pid):
        out += [int(child)] + descendants(int(child))
    return out


def is_scripts_run(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[1:2] == [os.path.join(SOURCE, "scripts", "run").encode()]
    except OSError:
        return False


@pytest.mark.parametrize("target", ["vyr", "scripts/run"])
def test_the_virtual_display_command_stops_cleanly_and_leaves_home_empty(tmp_path, target):
    """The README's command for a machine without a display, in a plain environment: an X server,
    a session bus of its own that starts the desktop's services (the accessibility bus, dconf) and
    no runtime folder. Those services write nothing into HOME either, and with no tray to quit
    from, SIGTERM to the app, or to scripts/run, ends the app as "Quit" does, stops the service
    and ends the command with status 0."""
    env, home, demo = demo_env(tmp_path)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE"):
        env.pop(name, None)
    output = str(tmp_path / "run.log")
    run = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
                            os.path.join(SOURCE, "scripts", "run")], env=env, cwd=str(tmp_path),
                           stdout=open(output, "wb"), stderr=subprocess.STDOUT, start_new_session=True)

    def said():
        with open(output, encoding="utf-8", errors="replace") as f:
            return f.read()

    def app_log():
        try:
            with open(os.path.join(demo, "profile", "localappdata", "Vyr", "Logs", "vyr.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""
    try:
        wait_for("the demo to connect", lambda: "INFO connection Connected" in app_log() or run.poll() is not None,
                 timeout=2 * START)
        assert run.poll() is None, "the command ended:\n" + said()
        tree = descendants(run.pid)
        if target == "vyr":  # as the README says: the process id scripts/run printed
            pids = [int(p) for p in re.findall(r"^scripts/run: the app runs as process (\d+); ", said(), re.M)]
        else:  # the script itself (dbus-run-session's child), not one of its subshells
            pids = [p for p in tree if is_scripts_run(p) and any(p in x11.children(q) for q in tree
                                                                 if x11.command(q) == "dbus-run-sessio")]
        assert len(pids) == 1, (target, [(p, x11.command(p)) for p in tree])
        os.kill(pids[0], signal.SIGTERM)
        assert run.wait(timeout=2 * STEP) == 0, said()
        # Checked before the clean-up below, which would stop a service left behind. scripts/run
        # signals its service as it ends; on a loaded machine the service may still be closing
        # its ports when the command has ended.
        wait_for("the development service to stop", lambda: not port_open(47811))
    finally:
        stop(run)

    written = [os.path.join(d, f) for d, dirs, files in os.walk(home) for f in files + dirs]
    assert written == [], "the demo wrote outside its folder: " + ", ".join(written)
    assert "SIGTERM received: quitting" in app_log()
    icons = [os.path.join(d, f) for d, dirs, _ in os.walk(str(tmp_path)) for f in dirs if f.startswith("vyr-icons-")]
    assert icons == [], "the tray's icon folder is left"


def test_without_a_display_nothing_is_built_before_it_says_so(tmp_path):
    """The first build takes minutes: a machine without a display learns that first."""
    env, _, _ = demo_env(tmp_path)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "VYR_RUN_PREBUILT"):
        env.pop(name, None)
    fakebin = tmp_path / "bin"
    fakebin.mkdir()
    (fakebin / "cmake").write_text('#!/bin/sh\necho "$@" >> "%s"\n' % (tmp_path / "cmake.log"))
    (fakebin / "cmake").chmod(0o755)
    env.update({"PATH": str(fakebin) + os.pathsep + env["PATH"], "VYR_BUILD_DIR": str(tmp_path / "build")})
    run = subprocess.run([os.path.join(SOURCE, "scripts", "run")], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=START)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.startswith("scripts/run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"), run.stderr
    assert 'xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- ' in run.stderr
    assert not (tmp_path / "cmake.log").exists(), "it built first: " + (tmp_path / "cmake.log").read_text()
