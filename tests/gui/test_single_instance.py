"""One instance per profile: a second start on the same application folder shows the running
instance's window and exits 0, and the profile keeps one gateway connection and one toast per
message."""
import os
import subprocess

import x11
from conftest import START, wait_for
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
