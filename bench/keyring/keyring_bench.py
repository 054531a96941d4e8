"""Figures of a start whose secrets live in the Secret Service (not a test): the app following 200
topics of the development service, 100 with a key and 100 public, with its secrets in a throwaway
gnome-keyring, and then in the private file (no Secret Service on the bus), side by side. The
keyring start is measured three ways:

- open: the keyring unlocked and answering, as usual;
- locked: its default collection locked (through the Secret Service, as a screen lock does)
  before the start; the keyring is unlocked once the start is over, as a desktop that signs in
  automatically opens the login keyring after the programs of the session started;
- stopped: the keyring daemon stopped (SIGSTOP) before the start, so the Secret Service takes
  every call and answers none; it goes on (SIGCONT) once the start is over.

Figures of each start, in seconds from the app's launch unless said otherwise:

- the window: when the X server shows it (mapped), and when one command sent through WebDriver
  was answered by the app (the page, driven by WebKitWebDriver, loads only once the driver is
  attached, so this one carries the driver's own start); the inspector port, the first sign of
  the process, is shown too;
- the topics' backfill reads (the first, and every topic's), the connection status the start
  comes to (from the app's log: Connected, or Auth required when a private topic could not be read
  with its key), the first gateway connection, every public topic's and every topic's (a start
  whose keyring is locked or silent may have none until the keyring opens);
- the Secret Service calls of the start, by method: every method call of the app that reaches the
  keyring daemon on the private bus, as a bus monitor (dbus-monitor) sees it, so nothing of the
  app's own counting is trusted; an Unlock, Prompt or Dismiss is a fault (the app never asks a
  keyring to unlock), and so is a private topic read with its key before its keyring opened;
- how often each topic's key was looked up (the SearchItems calls naming its entry);
- for the locked and stopped starts, in seconds from the unlock (or SIGCONT): the app's take-up
  (its log), the first read of a private topic with its key (the backfill GET the development
  service logs, its Authorization the topic's key, polled every 50 ms) and every private
  topic's, the first gateway connection and every topic's, the status Connected, and the Secret
  Service calls of that time.

Every start is a second start: the first one of each app moves the keys from config.json into its
store, then config.json is written again without them, as the app itself leaves it.

Goal: the open keyring's first connection within 1.5x of the private file's. VYR_KEYRING_ROUNDS
(default 1) repeats the four starts, interleaved, on a loaded machine; the figures are the
medians. Runs inside the GUI test environment (run by bench_keyring)."""
import collections
import datetime
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

import x11  # noqa: E402
from conftest import STEP, Session, wait_for  # noqa: E402
from test_inbox_views import DevService, write_config  # noqa: E402

KEYED = 100
PUBLIC = 100
ROUNDS = int(os.environ.get("VYR_KEYRING_ROUNDS", "1"))
CONNECT = 240.0  # seconds a start may take to connect every topic
SETTLE = 1.0  # seconds a locked or stopped start runs on after it came to its status
SECRETS = "org.freedesktop.secrets"
PASSWORD = b"throwaway-test-password"  # the one conftest's throwaway keyring is made with
MODES = ("open", "locked", "stopped", "file")
# VYR_KEYRING_MODES (a comma-separated subset of MODES) leaves the other starts out.
RUN = [m for m in os.environ.get("VYR_KEYRING_MODES", ",".join(MODES)).split(",") if m in MODES]
ASKING = ("Unlock", "Prompt", "Dismiss")  # what the app never sends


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


class Keyring:
    """The session's throwaway keyring, from the bench's own bus connection (its calls are left
    out of the counts): its default collection locked and unlocked, its daemon stopped and
    continued."""

    def __init__(self, session):
        import dbus
        self.dbus = dbus
        self.daemon = next(p for p in session.procs if p.args[0] == "gnome-keyring-daemon")
        self.bus = dbus.SessionBus()
        self.sender = self.bus.get_unique_name()
        self.owner = self.bus.get_name_owner(SECRETS)
        obj = self.bus.get_object(SECRETS, "/org/freedesktop/secrets")
        self.service = dbus.Interface(obj, "org.freedesktop.Secret.Service")
        self.internal = dbus.Interface(obj, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
        self.collection = self.service.ReadAlias("default", timeout=10)
        assert self.collection != "/", "the throwaway keyring has no default collection"

    def locked(self):
        props = self.dbus.Interface(self.bus.get_object(SECRETS, self.collection), self.dbus.PROPERTIES_IFACE)
        return bool(props.Get("org.freedesktop.Secret.Collection", "Locked", timeout=10))

    def lock(self):
        self.service.Lock([self.collection], timeout=10)
        assert self.locked(), "the keyring did not lock"

    def unlock(self):
        """Unlocks with the keyring's password, through gnome-keyring's own interface (no prompt)."""
        _, session = self.service.OpenSession("plain", self.dbus.String("", variant_level=1), timeout=10)
        secret = self.dbus.Struct((session, self.dbus.ByteArray(b""), self.dbus.ByteArray(PASSWORD), "text/plain"),
                                  signature="oayays")
        self.internal.UnlockWithMasterPassword(self.collection, secret, timeout=10)

    def stop(self):
        os.kill(self.daemon.pid, signal.SIGSTOP)

    def go_on(self):
        os.kill(self.daemon.pid, signal.SIGCONT)


class Requests:
    """Watches the service's request log (polled every `every` seconds) until stopped: when the
    first backfill read came and when every topic had one, when the first gateway connection came
    and when every topic had one, and when the private topics were first read with their key (a
    backfill GET carrying it). Times are seconds from `t0` (time.monotonic())."""

    def __init__(self, service, topics, keys, t0, every=0.2):
        self.service = service
        self.topics = set(topics)
        self.keys = keys
        self.t0 = t0
        self.every = every
        self.public = self.topics - set(keys)
        self.first_read = self.every_read = self.every_public_read = None
        self.first = self.every_public = self.every_topic = None
        self.first_keyed_read = self.every_keyed_read = None
        self.keyed_reads = set()
        self.error = None
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        connected, read = set(), set()
        try:
            while not self._stop:
                now = time.monotonic() - self.t0
                for r in self.service.admin("GET", "/admin/requests")["requests"]:
                    if r["listener"] == "gateway":
                        m = re.search(r"[?&]topic=([^&]+)", r["target"])
                        if m:
                            connected.add(m.group(1))
                        continue
                    m = re.match(r"/v1/topics/([^/?]+)/messages", r["path"]) if r["method"] == "GET" else None
                    if not m:
                        continue
                    read.add(m.group(1))
                    if m.group(1) in self.keys:
                        auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
                        if "Bearer " + self.keys[m.group(1)] in auth:
                            self.keyed_reads.add(m.group(1))
                if read and self.first_read is None:
                    self.first_read = now
                if self.every_read is None and self.topics <= read:
                    self.every_read = now
                if self.every_public_read is None and self.public <= read:
                    self.every_public_read = now
                if connected and self.first is None:
                    self.first = now
                if self.every_public is None and self.public <= connected:
                    self.every_public = now
                if self.every_topic is None and self.topics <= connected:
                    self.every_topic = now
                if self.keyed_reads and self.first_keyed_read is None:
                    self.first_keyed_read = now
                if self.every_keyed_read is None and len(self.keyed_reads) == len(self.keys):
                    self.every_keyed_read = now
                time.sleep(self.every)
        except Exception as e:  # noqa: BLE001 - handed to the waiting thread
            self.error = e

    def wait(self, what, done):
        """Waits until done() is true (or the watch failed)."""
        wait_for(what, lambda: done() or self.error is not None, timeout=CONNECT)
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


def secret_service_calls(path, owner, bench, split=None):
    """Method calls to the Secret Service in the monitor's output, but the bench's own (its
    sender `bench`): counts by method, and the SearchItems calls by the entry ("account"
    attribute) they name. With `split` (time.time()), two such pairs: the calls before it and
    the calls from it on."""
    parts = [(collections.Counter(), collections.Counter()), (collections.Counter(), collections.Counter())]
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for block in re.split(r"\n(?=method call )", text):
        head = block.split("\n", 1)[0]
        m = re.search(r"time=(\S+) sender=(\S+) -> destination=(\S+) .*member=(\S+)", head)
        if not m or m.group(3) not in (SECRETS, owner) or m.group(2) == bench:
            continue
        by_method, by_entry = parts[1 if split is not None and float(m.group(1)) >= split else 0]
        by_method[m.group(4)] += 1
        if m.group(4) == "SearchItems":
            strings = re.findall(r'string "([^"]*)"', block)
            for i, s in enumerate(strings[:-1]):
                if s == "account":
                    by_entry[strings[i + 1]] += 1
    return parts if split is not None else parts[0]


def stop_app(s):
    try:
        s.driver.quit()
    except Exception:  # noqa: BLE001 - the session may be gone already
        pass
    s.driver = None
    os.killpg(s.app.pid, signal.SIGTERM)
    s.app.wait(timeout=STEP)


class WindowWatch:
    """Watches the X server from the app's launch: when its window was first shown (mapped),
    in seconds from `t0` (time.monotonic())."""

    def __init__(self, t0):
        self.t0 = t0
        self.shown = None
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            wid = x11.find_window("Vyr")
            if wid is not None and x11.map_state(wid) == "IsViewable":
                self.shown = time.monotonic() - self.t0
                return
            time.sleep(0.05)

    def stop(self):
        self._stop = True
        self._thread.join(10)


def logged(s, text, since):
    """When the app's log first had a line containing `text`, in seconds from `since`
    (time.time()); None when it has none. The log's times are UTC to the millisecond."""
    return logged_in(s.app_log().splitlines(), text, since)


def logged_in(lines, text, since):
    for line in lines:
        if text in line:
            at = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            return at.replace(tzinfo=datetime.timezone.utc).timestamp() - since
    return None


def connection_status(s, kinds):
    """Waits until the app's connection status is of one of `kinds`: the status, {"kind", ...}."""
    def now():
        got = s.invoke("connection_state")
        return got[1] if got[0] == "ok" and isinstance(got[1], dict) and got[1].get("kind") in kinds else None
    return wait_for("the connection status " + " or ".join(kinds), now, timeout=CONNECT, every=0.1)


def measure(mode):
    """One app with its secrets in the keyring (open, locked or stopped at its second start) or in
    the private file: its second start's figures."""
    with tempfile.TemporaryDirectory() as tmp:
        s = KeyedSession(tmp, keyring=mode != "file")
        keyring = None
        stopped = False
        try:
            first = Requests(s.service, s.topics, s.keys, time.monotonic())
            first.wait("every topic's gateway at the first start", lambda: first.every_topic is not None)
            first.stop()
            if mode != "file":
                some = next(iter(s.keys))
                assert s.secret("topic:" + some) == s.keys[some], "the keys did not move into the keyring"
                keyring = Keyring(s)
            else:
                with open(os.path.join(s.config_dir, "credentials.json"), encoding="utf-8") as f:
                    held = json.load(f)["app.quolen.vyr"]
                assert all(held.get("topic:" + t) == k for t, k in s.keys.items()), "the keys did not move"
            stop_app(s)
            # As the app leaves it once it has saved: the keys live in the store only.
            write_config(s.config_dir, s.topics)
            s.service.admin("DELETE", "/admin/requests")
            if mode == "locked":
                keyring.lock()
            monitor = path = None
            if keyring:
                monitor, path = monitor_calls(s.env)
                time.sleep(0.5)  # the monitor is in place before the app starts
            if mode == "stopped":
                keyring.stop()
                stopped = True
            t0, wall0 = time.monotonic(), time.time()
            second = Requests(s.service, s.topics, s.keys, t0)
            window = WindowWatch(t0)
            s._start_app()
            out = {"port": time.monotonic() - t0}
            s._attach_driver()
            assert s.invoke("get_config")[0] == "ok", "the window did not answer"
            out["answered"] = time.monotonic() - t0
            wait_for("the window shown", lambda: window.shown is not None)
            window.stop()
            out["shown"] = window.shown
            held = mode in ("locked", "stopped")
            # The start's end: its topics connected, or (keys out of reach) the sync stopped on the
            # first private topic it could not read, or went on with what it could.
            status = connection_status(s, ("auth_required", "connected") if held else ("connected",))
            out["settled"] = logged(s, "INFO connection " + ("Connected" if status["kind"] == "connected"
                                                               else "Auth required"), wall0)
            out["status"] = status.get("detail", status["kind"])
            if not held:
                second.wait("every topic's gateway", lambda: second.every_topic is not None)
            elif status["kind"] == "connected":
                second.wait("every public topic's gateway", lambda: second.every_public is not None)
            else:
                second.wait("every public topic's backfill read", lambda: second.every_public_read is not None)
            if held:
                time.sleep(SETTLE)
            second.stop()
            out.update({"first read": second.first_read, "every read": second.every_read, "first": second.first,
                        "public": second.every_public, "every": second.every_topic,
                        "read before": len(second.keyed_reads) if held else 0})
            split = None
            if held:
                # The keyring opens, or answers again, while the app runs.
                s.service.admin("DELETE", "/admin/requests")
                skip = len(s.app_log().splitlines())
                split = time.time()
                t1 = time.monotonic()
                after = Requests(s.service, s.topics, s.keys, t1, every=0.05)
                if mode == "locked":
                    keyring.unlock()
                else:
                    keyring.go_on()
                    stopped = False
                after.wait("every private topic read with its key and every topic's gateway after the " +
                           ("unlock" if mode == "locked" else "SIGCONT"),
                           lambda: after.every_keyed_read is not None and after.every_topic is not None)
                after.stop()
                log = s.app_log().splitlines()[skip:]
                out["took up"] = logged_in(log, "INFO took up from the credential store", split)
                out["connected after"] = logged_in(log, "INFO connection Connected", split)
                out.update({"keyed read after": after.first_keyed_read,
                            "every keyed read after": after.every_keyed_read,
                            "first after": after.first, "every after": after.every_topic})
            calls, entries, after_calls = collections.Counter(), collections.Counter(), collections.Counter()
            if monitor:
                time.sleep(0.5)
                monitor.terminate()
                monitor.wait(timeout=10)
                got = secret_service_calls(path, keyring.owner, keyring.sender, split)
                if split is None:
                    calls, entries = got
                else:
                    (calls, entries), (after_calls, _) = got
                os.unlink(path)
            keyed = [entries["topic:" + t] for t in s.keys]
            public = [entries["topic:" + t] for t in s.topics if t not in s.keys]
            out.update({
                "calls": calls,
                "after calls": after_calls,
                "keyed_reads": sum(keyed) / len(keyed),
                "public_reads": sum(public) / len(public),
                "alive": s.app.poll() is None,
            })
            return out
        except BaseException:
            # What the app did meanwhile, for a start that did not come to its end.
            sys.stderr.write("%s start: the app's log ends with:\n%s\n" %
                             (mode, "\n".join(s.app_log().splitlines()[-60:])))
            raise
        finally:
            if stopped:
                keyring.go_on()
            s.stop()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def num(v, width=8, digits=2):
    return ("%*.*f" % (width, digits, v)) if v is not None else "%*s" % (width, "-")


def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    runs = {mode: [] for mode in MODES}
    for _ in range(ROUNDS):
        for mode in RUN:
            runs[mode].append(measure(mode))

    def fig(mode, key, of=lambda v: v):
        return median(of(r[key]) if key in r else None for r in runs[mode])

    def row(label, values, digits=2, ratios=True, goal=""):
        o, lk, st, f = values
        cells = [num(v, digits=digits) for v in values]
        if ratios:
            cells += [num(ratio(lk, o)), num(ratio(st, o)), num(ratio(o, f))]
        print(("%-44s " + " ".join(["%s"] * len(cells)) + "  %s") % ((label,) + tuple(cells) + (goal,)))

    def start_row(label, key, goal=""):
        row(label, [fig(m, key) for m in MODES], goal=goal)

    def keyring_row(label, key, of=lambda v: v, digits=1, ratios=True):
        row(label, [fig(m, key, of) if m != "file" else None for m in MODES], digits=digits, ratios=ratios)

    print("a start following %d topics (%d with a key, %d public); median of %d round(s)"
          % (KEYED + PUBLIC, KEYED, PUBLIC, ROUNDS))
    print("the keyring open, locked at the start, its daemon stopped at the start; the private file")
    print("%-44s %8s %8s %8s %8s %8s %8s %8s  %s" % ("figure", "open", "locked", "stopped", "file",
                                                  "lck/open", "stp/open", "open/fil", "goal"))
    print("seconds from launch:")
    start_row("  inspector port open", "port")
    start_row("  window shown (mapped)", "shown", "locked, stopped ~ open")
    start_row("  a command answered (through WebDriver)", "answered")
    start_row("  first backfill read", "first read")
    start_row("  every topic's backfill read", "every read")
    start_row("  status Connected, or Auth required", "settled")
    start_row("  first gateway connection", "first", "open/file <= 1.5")
    start_row("  every public topic's gateway", "public")
    start_row("  every topic's gateway", "every")

    print("Secret Service calls of the start (until the unlock or SIGCONT):")
    keyring_row("  all", "calls", of=lambda c: sum(c.values()))
    methods, total = set(), collections.Counter()
    for m in MODES:
        for r in runs[m]:
            methods.update(r["calls"])
            total.update(r["calls"])
    for method in sorted(methods, key=lambda x: (-total[x], x)):
        keyring_row("    " + method, "calls", of=lambda c: c[method], ratios=False)
    keyring_row("  per followed topic", "calls", of=lambda c: sum(c.values()) / (KEYED + PUBLIC), digits=2)
    keyring_row("  lookups of each keyed topic's key", "keyed_reads", digits=2, ratios=False)
    keyring_row("  lookups of each public topic's key", "public_reads", digits=2, ratios=False)
    asked = {m: sum(r["calls"][a] + r["after calls"][a] for r in runs[m] for a in ASKING) for m in MODES}
    row("  Unlock, Prompt or Dismiss (all rounds)", [asked[m] if m != "file" and runs[m] else None for m in MODES],
        digits=0,
        ratios=False, goal="none")

    print("seconds from the unlock (locked) or the SIGCONT (stopped):")
    for label, key in (("  take-up logged", "took up"),
                       ("  first private topic read with its key", "keyed read after"),
                       ("  every private topic read with its key", "every keyed read after"),
                       ("  first gateway connection", "first after"),
                       ("  every topic's gateway", "every after"),
                       ("  status Connected", "connected after")):
        keyring_row(label, key, digits=2, ratios=False)
    keyring_row("  Secret Service calls meanwhile", "after calls", of=lambda c: sum(c.values()), ratios=False)
    for m in ("locked", "stopped"):
        methods = collections.Counter()
        for r in runs[m]:
            methods.update(r["after calls"])
        if runs[m]:
            print("    %s, by method (all rounds): %s" % (m, ", ".join("%s %d" % kv for kv in sorted(methods.items()))))

    print("the start's status:")
    for m in MODES:
        for status in sorted({r["status"] for r in runs[m]}):
            print("  %-8s %s" % (m, status))
    print("by round (" + " / ".join(MODES) + "):")
    for label, key in (("window shown", "shown"), ("first gateway connection", "first"),
                       ("first private read after", "keyed read after")):
        print("  %-26s " % label + ", ".join(
            " / ".join(num(runs[m][i].get(key) if i < len(runs[m]) else None, width=0) for m in MODES)
            for i in range(ROUNDS)))
    read_before = sum(r["read before"] for m in MODES for r in runs[m])
    print("private topics read with their key before the keyring opened (all rounds): %d" % read_before)
    alive = all(r["alive"] for m in MODES for r in runs[m])
    print("apps alive to the end: %s" % alive)
    return 0 if alive and not any(asked.values()) and read_before == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
