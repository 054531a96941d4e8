"""Figures of a long stream of envelopes (not a test): the development service publishes 5,000
envelopes a second into one followed topic of the real app, and this reports one of three figures.

  memory  The app's resident memory after 300,000 and after 600,000 envelopes (and 30 s after
          the stream): once the inbox holds its 200 envelopes the memory must reach a plateau,
          so the two figures differ by noise only (goal: at most 2 MB).
  writes  The bytes the app wrote to the disk (/proc/PID/io write_bytes) per envelope over a
          stream of 90 s (goal: at most 500), and whether the app lists every one of the newest
          200 envelopes afterwards, as envelopes.json holds them.
  digest  The same stream of 30 s into a topic in daily digest mode: how many of the published
          envelopes the app took (the count of the topic's batch in digest.json once it stops
          growing; goal: all of them) and the bytes written per envelope.
  catchup The app's resident memory over 20 dropped connections of a topic with a history of
          25,000 envelopes, 100 published during each gap: each reconnect reads the topic's whole
          page on a new thread, and the memory must reach a plateau all the same (goal: no
          catch-up leaves it more than 80 MB above where the first one left it).

Runs inside the GUI test environment (run by bench_burst_memory, bench_burst_writes,
bench_burst_digest and bench_burst_catchup, which name the figure in VYR_STREAM_MODE). VYR_STREAM_TOTAL shortens the
stream for a quick look."""
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

from burst_bench import rss_mb, settle  # noqa: E402
from conftest import wait_for  # noqa: E402
from test_inbox_views import LiveSession, write_config  # noqa: E402

RATE = int(os.environ.get("VYR_STREAM_RATE", "5000"))
STEP = 0.05  # seconds between two publishing calls


def write_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


class Stream:
    """Publishes RATE envelopes a second into `topic` until `total`, through the service's burst
    call; each call's titles carry the count published before it, so every title is unique."""

    def __init__(self, service, topic, total):
        self.service, self.topic, self.total = service, topic, total
        self.published = 0
        self.calls = []  # (title prefix, count) of each call
        self.marks = {}  # published count -> what to run once it is reached
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        start = time.monotonic()
        while self.published < self.total:
            due = int((time.monotonic() - start) * RATE)
            n = min(due - self.published, self.total - self.published, 2000)
            if n <= 0:
                time.sleep(STEP)
                continue
            prefix = "Stream %d +" % self.published
            self.service.admin("POST", "/admin/topics/%s/burst" % self.topic, {"count": n, "title": prefix})
            self.calls.append((prefix, n))
            self.published += n
            for mark in sorted(self.marks):
                if self.published >= mark:
                    self.marks.pop(mark)()
        self.seconds = time.monotonic() - start

    def newest(self, count):
        """The titles of the newest `count` envelopes published, newest first."""
        out = []
        for prefix, n in reversed(self.calls):
            for i in range(n, 0, -1):
                out.append("%s %d" % (prefix, i))
                if len(out) == count:
                    return out
        return out


class DigestSession(LiveSession):
    """The live session with its first topic in daily digest mode (a whole day: a stream does not
    cross into the next batch unless it runs over midnight UTC)."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        write_config(self.config_dir, self.topics, subscriptions=[
            {"topic_id": t, "local_alias": "", "muted": False, "hidden": False, "loudness": 3,
             "digest": "daily" if i == 0 else "off"} for i, t in enumerate(self.topics)])


def digest_count(config_dir, topic):
    """The count of `topic`'s batch in digest.json, 0 when there is none (yet)."""
    try:
        with open(os.path.join(config_dir, "digest.json"), encoding="utf-8") as f:
            return json.load(f)["pending"].get(topic, {}).get("count", 0)
    except (OSError, ValueError):
        return 0


def taken_by_digest(s, topic, total):
    """The count of the topic's batch once it reached `total` or stayed the same for 10 s (at most
    300 s after the stream)."""
    last, since, deadline = -1, time.monotonic(), time.monotonic() + 300
    while time.monotonic() < deadline:
        count = digest_count(s.config_dir, topic)
        if count >= total:
            return count
        if count != last:
            last, since = count, time.monotonic()
        elif time.monotonic() - since >= 10:
            break
        time.sleep(0.5)
    return last


LIST = """
const done = arguments[arguments.length - 1];
window.vyr.invoke('list_envelopes', {}).then((rows) => done(rows.map((r) => r.title)), () => done(null));
"""


def catch_ups(s, topic, pid):
    """The resident memory after each of 20 catch-ups of a topic with a long history."""
    s.service.admin("POST", "/admin/topics/%s/burst" % topic, {"count": 25000, "title": "history"})
    time.sleep(5)  # the history arrives live; its toasts and saves settle
    figures = []
    for k in range(20):
        s.service.admin("POST", "/admin/faults/drop-connections", {"graceful": False})
        wait_for("the drop", lambda: s.service.connections(topic) == 0)
        s.service.admin("POST", "/admin/topics/%s/burst" % topic, {"count": 100, "title": "gap %d" % k})
        wait_for("the reconnect", lambda: s.service.connections(topic) >= 1, timeout=60)
        title = "gap %d 100" % k
        wait_for("the gap listed", lambda: title in (s.driver.execute_async_script(LIST) or []),
                 timeout=60)
        time.sleep(1)
        figures.append(rss_mb(pid))
    print("app resident memory after each catch-up (MB): %s" % " ".join("%.0f" % f for f in figures))
    print("app resident memory: after the 1st catch-up %.1f MB, the highest after any later one %.1f MB "
          "(%+.1f MB; goal at most 80 MB)" % (figures[0], max(figures[1:]), max(figures[1:]) - figures[0]))

def main(mode):
    total = int(os.environ.get("VYR_STREAM_TOTAL", "0")) or {
        "memory": 600000, "writes": 90 * RATE, "digest": 30 * RATE, "catchup": 0}[mode]
    with tempfile.TemporaryDirectory() as tmp:
        s = DigestSession(tmp) if mode == "digest" else LiveSession(tmp)
        try:
            topic = settle(s)
            pid = s.app.pid
            if mode == "catchup":
                s.driver.set_script_timeout(30)
                catch_ups(s, topic, pid)
                print("app alive: %s" % (s.app.poll() is None))
                return 0
            figures = {"start": rss_mb(pid)}
            written0 = write_bytes(pid)
            stream = Stream(s.service, topic, total)
            if mode == "memory":
                stream.marks[total // 2] = lambda: figures.__setitem__("half", rss_mb(pid))
                stream.marks[total] = lambda: figures.__setitem__("all", rss_mb(pid))
            stream.thread.start()
            stream.thread.join()
            print("published %d envelopes in %.1f s (%.0f/s)" % (total, stream.seconds, total / stream.seconds))
            if mode == "digest":
                taken = taken_by_digest(s, topic, total)
                written = write_bytes(pid) - written0
                print("digest-mode topic: %d of %d envelopes taken (%.1f%%; goal all of them)" % (
                    taken, total, 100.0 * taken / total))
                print("app disk writes: %.1f MB in all, %.0f bytes per published envelope, %.0f per taken one" % (
                    written / 1e6, written / total, written / max(taken, 1)))
                print("app alive: %s" % (s.app.poll() is None))
                return 0
            newest = stream.newest(200)
            s.driver.set_script_timeout(30)
            listed = []

            def caught_up():
                listed[:] = s.driver.execute_async_script(LIST) or []
                return listed[:1] == newest[:1]

            wait_for("the last envelope listed", caught_up, timeout=300)
            if mode == "memory":
                time.sleep(30)
                after = rss_mb(pid)
                print("app resident memory: start %.1f MB, after %dk %.1f MB, after %dk %.1f MB "
                      "(%+.1f MB between them; goal at most 2 MB), 30 s after the stream %.1f MB" % (
                          figures["start"], total // 2000, figures["half"], total // 1000, figures["all"],
                          figures["all"] - figures["half"], after))
            else:
                time.sleep(2)  # the last save of the stream
                written = write_bytes(pid) - written0
                print("app disk writes: %.1f MB in all, %.0f bytes per envelope (goal at most 500)" % (
                    written / 1e6, written / total))
                with open(os.path.join(s.config_dir, "envelopes.json"), encoding="utf-8") as f:
                    stored = [e["title"] for e in json.load(f)]
                print("the newest 200 envelopes: %s listed, %s in envelopes.json" % (
                    "all" if sorted(listed) == sorted(newest) else "NOT all",
                    "all" if sorted(stored) == sorted(newest) else "NOT all"))
            print("app alive: %s" % (s.app.poll() is None))
        finally:
            s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VYR_STREAM_MODE", "memory")))
