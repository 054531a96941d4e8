"""One instance per profile: a second start on the same application folder shows the running
instance's window and exits 0, and the profile keeps one gateway connection and one toast per
message; a folder named in .env is the same folder as when it is named in the environment."""
import fcntl
import os
import signal
import subprocess

import pytest

import x11
from conftest import START, STEP, VYR, wait_for
from test_inbox_views import live  # noqa: F401 - the fixture is used by name


def start_again(app):
    """A second start of the same binary on the same profile, as a user would from a launcher."""
    env = dict(app.env)
    env["PATH"] = os.path.join(app.dir, "bin") + os.pathsep + env.get("PATH", "")
    return subprocess.run([app.binary], env=env, cwd=os.path.join(app.dir, "cwd"), capture_output=True,
                          text=True, timeout=START)


def toasts_with(app, text):
    return [n for n in app.notifications() if text in n.get("summary", "") or text in n.get("body", "")]


def test_second_start_raises_the_first_and_one_message_gives_one_toast(live):
    svc, topic = live.service, live.topics[0]
    wid = live.window()
    wait_for("the gateway", lambda: svc.connections(topic) >= 1)
    x11.close_window(wid)
    wait_for("the window to hide", lambda: x11.map_state(wid) == "IsUnMapped")

    second = start_again(live)
    assert second.returncode == 0, second.stdout + second.stderr
    assert "Vyr is already running for " + live.config_dir + "; its window was shown" in second.stderr
    wait_for("the first window to come back", lambda: x11.map_state(wid) == "IsViewable")
    wait_for("the log line", lambda: "INFO a second start asked for the window" in live.app_log())
    assert live.app.poll() is None, "the running instance goes on"

    # Nothing of a second client is left: one connection, one toast per message.
    assert svc.connections(topic) == 1
    svc.publish(topic, "Deploy only once", "body")
    wait_for("the toast", lambda: toasts_with(live, "Deploy only once"))
    # A later message on the one connection: a second toast of the first would come before its own.
    svc.publish(topic, "Deploy after", "body")
    wait_for("the later toast", lambda: toasts_with(live, "Deploy after"))
    assert len(toasts_with(live, "Deploy only once")) == 1, live.notifications()
    assert svc.connections(topic) == 1


FOLDER_VARIABLES = ["APPDATA", "XDG_CONFIG_HOME", "LOCALAPPDATA", "XDG_STATE_HOME"]


@pytest.mark.parametrize("variable", FOLDER_VARIABLES)
def test_a_folder_named_in_dotenv_holds_the_whole_instance(tmp_path, variable):
    """A start whose .env names a folder keeps all of it there (lock and bus name, secrets, log),
    so a later start that names the same folder in its environment finds it running."""
    home, named = str(tmp_path / "home"), str(tmp_path / "named")
    env = {k: v for k, v in os.environ.items()
           if k not in FOLDER_VARIABLES + ["VYR_AUTOMATION", "WEBKIT_INSPECTOR_SERVER"]}
    env.update({"HOME": home, "VYR_SECRET_STORE": "file", "NO_AT_BRIDGE": "1"})
    moves_app = variable in ("APPDATA", "XDG_CONFIG_HOME")
    app_dir = os.path.join(named if moves_app else os.path.join(home, ".config"), "app.quolen.vyr")
    log_path = os.path.join(os.path.join(home, ".local", "state") if moves_app else named, "Vyr", "Logs", "vyr.log")

    first_cwd = tmp_path / "first"
    first_cwd.mkdir()
    (first_cwd / ".env").write_text("%s=%s\n" % (variable, named))
    output = tmp_path / "first.log"
    with open(output, "wb") as out:
        first = subprocess.Popen([VYR], cwd=str(first_cwd), env=env, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
    try:
        said = output.read_text
        try:
            wait_for("the first start", lambda: "INFO config path=" in said() or first.poll() is not None,
                     timeout=START)
        except AssertionError as e:
            raise AssertionError("%s; it said:\n%s" % (e, said())) from None
        assert first.poll() is None, said()
        assert "INFO log path=" + log_path in said()
        assert "INFO config path=" + os.path.join(app_dir, "config.json") in said()
        assert "INFO secrets are kept in " + os.path.join(app_dir, "credentials.json") in said()
        with open(log_path, encoding="utf-8") as f:
            assert "INFO config path=" in f.read()

        second = subprocess.run([VYR], cwd=str(tmp_path), env=dict(env, **{variable: named}),
                                capture_output=True, text=True, timeout=START)
        assert second.returncode == 0, second.stdout + second.stderr
        assert "Vyr is already running for " + app_dir + "; its window was shown" in second.stderr
        assert first.poll() is None
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGTERM)
            first.wait(timeout=STEP)


def test_a_start_removes_the_icon_folder_of_a_killed_instance_only(app):
    """An instance killed with -9 cannot remove its tray icon folder; the next start does. The
    folder of an instance that still runs (another profile on the same session, perhaps in
    another PID namespace) holds the lock inside it and stays."""
    run = os.environ["XDG_RUNTIME_DIR"]
    killed = os.path.join(run, "vyr-icons-%d" % app.app.pid)
    wait_for("the tray's icon folder", lambda: os.path.isdir(killed))
    alive = os.path.join(run, "vyr-icons-1")
    os.mkdir(alive, 0o700)
    with open(os.path.join(alive, "instance.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        os.kill(app.app.pid, signal.SIGKILL)
        app.app.wait(timeout=STEP)
        assert os.path.isdir(killed)

        env = dict(app.env)
        env["PATH"] = os.path.join(app.dir, "bin") + os.pathsep + env.get("PATH", "")
        with open(os.path.join(app.dir, "again.log"), "wb") as out:
            again = subprocess.Popen([app.binary], env=env, cwd=os.path.join(app.dir, "cwd"), stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        try:
            mine = os.path.join(run, "vyr-icons-%d" % again.pid)
            wait_for("the new start's icon folder", lambda: os.path.isdir(mine) or again.poll() is not None,
                     timeout=START)
            assert again.poll() is None, open(os.path.join(app.dir, "again.log"), encoding="utf-8").read()
            assert not os.path.exists(killed), os.listdir(killed)
            assert os.path.isdir(alive)
        finally:
            if again.poll() is None:
                os.killpg(again.pid, signal.SIGTERM)
                again.wait(timeout=STEP)
