"""Figures of a start whose secrets live in the Secret Service (not a test): the app following 200
topics of the development service, 100 with a key and 100 public, with its secrets in a throwaway
gnome-keyring and then in the private file (no Secret Service on the bus), side by side:

- seconds from the app's launch to its first gateway connection, and to the last topic's;
- the Secret Service calls of that start, by method: every method call that reaches the keyring
  daemon on the private bus, as a bus monitor (dbus-monitor) sees it, so nothing of the app's own
  counting is trusted;
- how often each topic's key was looked up (the SearchItems calls naming its entry).

The app reads the followed topics' keys ahead at start, several at once, and remembers them.

Both starts are a second start: the first one of each moves the keys from config.json into its
store, then config.json is written again without them, as the app itself leaves it.

Goal: the keyring start within 1.5x of the private file's. VYR_KEYRING_ROUNDS (default 1) repeats
the pair, interleaved, on a loaded machine. Runs inside the GUI test environment (run by
bench_keyring)."""
import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

from conftest import STEP, Session, wait_for  # noqa: E402
from test_inbox_views import DevService, write_config  # noqa: E402

KEYED = 100
PUBLIC = 100
ROUNDS = int(os.environ.get("VYR_KEYRING_ROUNDS", "1"))
CONNECT = 240.0  # seconds a start may take to connect every topic
SECRETS = "org.freedesktop.secrets"


class KeyedSession(Session):
    """An app following KEYED private topics (their keys in config.json, for the first start to
    move into its store) and PUBLIC public ones."""

    def __init__(self, tmp, keyring):
        super().__init__(tmp, keyring=keyring)

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir)
        self.procs.append(self.service.proc)
        self.keys = {}
        for i in range(KEYED):
            made = self.service.admin("POST", "/admin/topics",
                                      {"alias": "keyed-%d" % i, "label": "keyed-%d" % i, "private": True})
            self.keys[made["topic_id"]] = made["token"]
        self.topics = list(self.keys) + [self.service.topic("public-%d" % i) for i in range(PUBLIC)]
        write_config(self.config_dir, self.topics)
        path = os.path.join(self.config_dir, "config.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        for sub in config["subscriptions"]:
            if sub["topic_id"] in self.keys:
                sub["token"] = self.keys[sub["topic_id"]]
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f, indent=2)
        self.env["SSL_CERT_FILE"] = self.service.ca


class Gateways:
    """Watches the service's request log from its start: when the first gateway connection came,
    and when every topic had one."""

    def __init__(self, service, topics):
        self.service = service
        self.topics = set(topics)
        self.first = None
        self.every = None
        self.error = None
        self.t0 = time.monotonic()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        seen = set()
        try:
            while not self._stop and self.every is None:
                now = time.monotonic()
                for r in self.service.admin("GET", "/admin/requests")["requests"]:
                    if r["listener"] != "gateway":
                        continue
                    m = re.search(r"[?&]topic=([^&]+)", r["target"])
                    if m:
                        seen.add(m.group(1))
                if seen and self.first is None:
                    self.first = now - self.t0
                if self.topics <= seen:
                    self.every = now - self.t0
                time.sleep(0.2)
        except Exception as e:  # noqa: BLE001 - handed to the waiting thread
            self.error = e

    def wait(self):
        wait_for("every topic's gateway", lambda: self.every is not None or self.error is not None, timeout=CONNECT)
        if self.error:
            raise self.error

    def stop(self):
        self._stop = True
        self._thread.join(10)


def monitor_calls(env):
    """A bus monitor of every method call: its process and output file."""
    out = tempfile.NamedTemporaryFile(prefix="vyr-monitor-", suffix=".txt", delete=False)
    p = subprocess.Popen(["dbus-monitor", "--session", "type='method_call'"], stdout=out, stderr=subprocess.DEVNULL,
                         env=env, start_new_session=True)
    return p, out.name


def secret_service_calls(path, owner):
    """Method calls to the Secret Service in the monitor's output: counts by method, and the
    SearchItems calls by the entry ("account" attribute) they name."""
    by_method = collections.Counter()
    by_entry = collections.Counter()
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for block in re.split(r"\n(?=method call )", text):
        head = block.split("\n", 1)[0]
        m = re.search(r"destination=(\S+) .*member=(\S+)", head)
        if not m or m.group(1) not in (SECRETS, owner):
            continue
        by_method[m.group(2)] += 1
        if m.group(2) == "SearchItems":
            strings = re.findall(r'string "([^"]*)"', block)
            for i, s in enumerate(strings[:-1]):
                if s == "account":
                    by_entry[strings[i + 1]] += 1
    return by_method, by_entry


def stop_app(s):
    try:
        s.driver.quit()
    except Exception:  # noqa: BLE001 - the session may be gone already
        pass
    s.driver = None
    os.killpg(s.app.pid, signal.SIGTERM)
    s.app.wait(timeout=STEP)


def measure(store):
    """One app with its secrets in `store` ("keyring" or "file"): its second start's figures."""
    with tempfile.TemporaryDirectory() as tmp:
        s = KeyedSession(tmp, keyring=store == "keyring")
        try:
            first = Gateways(s.service, s.topics)
            first.wait()
            first.stop()
            if store == "keyring":
                some = next(iter(s.keys))
                assert s.secret("topic:" + some) == s.keys[some], "the keys did not move into the keyring"
                owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                        "string:" + SECRETS], capture_output=True, text=True, env=s.env,
                                       timeout=10).stdout.split('"')[1]
            else:
                with open(os.path.join(s.config_dir, "credentials.json"), encoding="utf-8") as f:
                    held = json.load(f)["app.quolen.vyr"]
                assert all(held.get("topic:" + t) == k for t, k in s.keys.items()), "the keys did not move"
                owner = None
            stop_app(s)
            # As the app leaves it once it has saved: the keys live in the store only.
            write_config(s.config_dir, s.topics)
            s.service.admin("DELETE", "/admin/requests")
            monitor = path = None
            if store == "keyring":
                monitor, path = monitor_calls(s.env)
                time.sleep(0.5)  # the monitor is in place before the app starts
            second = Gateways(s.service, s.topics)
            s._start_app()
            second.wait()
            second.stop()
            calls, entries = collections.Counter(), collections.Counter()
            if monitor:
                time.sleep(0.5)
                monitor.terminate()
                monitor.wait(timeout=10)
                calls, entries = secret_service_calls(path, owner)
                os.unlink(path)
            keyed = [entries["topic:" + t] for t in s.keys]
            public = [entries["topic:" + t] for t in s.topics if t not in s.keys]
            return {
                "first": second.first,
                "every": second.every,
                "calls": calls,
                "keyed_reads": sum(keyed) / len(keyed),
                "public_reads": sum(public) / len(public),
                "alive": s.app.poll() is None,
            }
        finally:
            s.stop()


def main():
    runs = {"keyring": [], "file": []}
    for _ in range(ROUNDS):
        for store in ("keyring", "file"):
            runs[store].append(measure(store))

    def mean(store, key):
        return sum(r[key] for r in runs[store]) / len(runs[store])

    print("a start following %d topics (%d with a key, %d public); %d round(s); seconds from launch"
          % (KEYED + PUBLIC, KEYED, PUBLIC, ROUNDS))
    print("%-38s %10s %13s %8s  %s" % ("figure", "keyring", "private file", "ratio", "goal"))
    for label, key, goal in (("first gateway connection (s)", "first", "ratio <= 1.5"),
                             ("every topic's gateway connected (s)", "every", "")):
        k, f = mean("keyring", key), mean("file", key)
        print("%-38s %10.2f %13.2f %8.2f  %s" % (label, k, f, k / f if f > 0 else float("inf"), goal))
    total = collections.Counter()
    for r in runs["keyring"]:
        total.update(r["calls"])
    n = len(runs["keyring"])
    print("%-38s %10.1f %13s" % ("Secret Service calls", sum(total.values()) / n, "-"))
    for method, count in sorted(total.items(), key=lambda kv: -kv[1]):
        print("  %-36s %10.1f" % (method, count / n))
    print("%-38s %10.2f" % ("lookups of each keyed topic's key", mean("keyring", "keyed_reads")))
    print("%-38s %10.2f" % ("lookups of each public topic's key", mean("keyring", "public_reads")))
    print("first connection by round (keyring / private file): " +
          ", ".join("%.2f / %.2f" % (k["first"], f["first"]) for k, f in zip(runs["keyring"], runs["file"])))
    alive = all(r["alive"] for store in runs for r in runs[store])
    print("apps alive to the end: %s" % alive)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
