"""The demo (scripts/run against the local development service) keeps every file it makes in its
demo folder: with HOME an empty folder, HOME is still empty after the app started, backfilled,
toasted the loud sample and printed a sign-in link; the demo folder is the user's alone."""
import json
import os
import signal
import socket
import ssl
import stat
import subprocess
import urllib.request

from conftest import START, STEP, VYR, read_jsonl, wait_for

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


def test_demo_writes_only_into_its_folder(tmp_path):
    env, home, demo = demo_env(tmp_path)
    services = start_fake_services(str(tmp_path / "services"))
    output = str(tmp_path / "run.log")
    run = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, cwd=str(tmp_path),
                           stdout=open(output, "wb"), stderr=subprocess.STDOUT, start_new_session=True)

    def said():
        with open(output, encoding="utf-8", errors="replace") as f:
            return f.read()
    try:
        # The loud sample arrives a few seconds after the start: its toast is the app's first. The
        # wait covers the start of the service and of the app, then those seconds.
        wait_for("the loud sample's toast",
                 lambda: any("Disk almost full" in json.dumps(n)
                             for n in read_jsonl(str(tmp_path / "services" / "notifications.jsonl")))
                 or run.poll() is not None, timeout=2 * START)
        assert run.poll() is None, "scripts/run ended:\n" + said()
        ask_for_sign_in_link(demo, "newcomer@example.test")
        wait_for("the sign-in link on the terminal",
                 lambda: "scripts/run: sign-in link for newcomer@example.test (paste it into the app): "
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
