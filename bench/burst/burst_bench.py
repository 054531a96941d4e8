"""Figures of a burst (not a test): 10,000 envelopes pushed by the development service as fast as
it can on one topic, through the real ingest path into the real window. Reports envelopes per
second handled (burst start to the last envelope listed by the app), the bridge's round trip
(get_config from the page, back to back) during the burst, and the app's resident memory before,
at the peak and 30 s after the burst. Goals: p99 round trip under 100 ms; memory back within
50 MB of the start. Runs inside the GUI test environment (run by bench_burst)."""
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

from conftest import wait_for  # noqa: E402
from test_inbox_views import LiveSession  # noqa: E402

COUNT = int(os.environ.get("VYR_BURST_COUNT", "10000"))

# Round trips until the newest listed envelope is the burst's last one (checked every 20th
# answer), or the deadline. Answers [round trips in ms, epoch ms when the last one was listed].
MEASURE = """
const done = arguments[arguments.length - 1];
const last = arguments[0], until = performance.now() + arguments[1];
const trips = [];
const paint = {events: 0, ms: 0, max: 0, layoutMs: 0, layoutMax: 0, slow: 0, slowMs: 0, slowInPaint: 0};
// Each rendering's script, then the page's layout it causes (forced here so it can be timed).
const spans = [];
let depth = 0;
const timed = (inner) => function (...args) {
  if (depth > 0) return inner.apply(this, args);
  const t = performance.now();
  depth++;
  try { return inner.apply(this, args); } finally {
    depth--;
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    paint.events++; paint.ms += t1 - t; paint.max = Math.max(paint.max, t1 - t);
    paint.layoutMs += t2 - t1; paint.layoutMax = Math.max(paint.layoutMax, t2 - t1);
    spans.push([t, t2]);
  }
};
const inner = window.renderList;
window.renderList = timed(inner);
// The later chunks of a long list, if the page draws it in parts.
const chunked = window.drawListUpTo;
if (typeof chunked === 'function') window.drawListUpTo = timed(chunked);
(async () => {
  let seen = null;
  for (let i = 0; performance.now() < until; i++) {
    const t = performance.now();
    await window.vyr.invoke('get_config', {});
    const end = performance.now();
    trips.push(end - t);
    if (end - t > 100) {
      // How much of a slow answer's wait went into drawing the list.
      paint.slow++; paint.slowMs += end - t;
      for (const [a, b] of spans) paint.slowInPaint += Math.max(0, Math.min(b, end) - Math.max(a, t));
    }
    if (i % 20 === 0) {
      const rows = await window.vyr.invoke('list_envelopes', {});
      if (Array.isArray(rows) && rows.length && rows[0].title === last) {
        seen = performance.timeOrigin + performance.now();
        break;
      }
    }
  }
  window.renderList = inner;
  if (typeof chunked === 'function') window.drawListUpTo = chunked;
  done([trips, seen, paint]);
})();
"""


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def settle(s):
    """Waits until the session's app is connected to its first topic and done with its start;
    returns that topic."""
    topic = s.topics[0]
    wait_for("the gateway", lambda: s.service.connections(topic) >= 1, timeout=30)
    time.sleep(3)  # the start's own work settles
    return topic


def pct(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        s = LiveSession(tmp)
        try:
            topic = settle(s)
            pid = s.app.pid
            before = rss_mb(pid)
            peak = [before]
            sampling = threading.Event()

            def sample():
                while not sampling.is_set():
                    peak[0] = max(peak[0], rss_mb(pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            pushed = {}

            def push():
                t = time.time()
                s.service.admin("POST", "/admin/topics/%s/burst" % topic, {"count": COUNT, "title": "Burst"})
                pushed["s"] = time.time() - t

            s.driver.set_script_timeout(600)
            t0 = time.time() * 1000
            pusher = threading.Thread(target=push)
            pusher.start()
            trips, seen, paint = s.driver.execute_async_script(MEASURE, "Burst %d" % COUNT, 300000)
            pusher.join()
            if seen is None:
                print("the last envelope was not listed within 300 s")
                return 1
            handled_s = (seen - t0) / 1000.0
            time.sleep(30)
            sampling.set()
            sampler.join()
            after = rss_mb(pid)
            trips.sort()
            print("envelopes: %d; the service pushed them in %.2f s" % (COUNT, pushed.get("s", 0)))
            print("handled: %.0f envelopes/s (%.2f s from the burst's start to the last one listed)" % (
                COUNT / handled_s, handled_s))
            print("bridge round trip during the burst (get_config, %d answers): median %.1f ms, p99 %.1f ms, "
                  "max %.1f ms (goal p99 < 100 ms)" % (len(trips), pct(trips, 0.5), pct(trips, 0.99), trips[-1]))
            print("list renders in the page during the burst: %d, script %.0f ms in all (longest %.0f ms), "
                  "layout after them %.0f ms in all (longest %.0f ms)" % (
                      paint["events"], paint["ms"], paint["max"], paint["layoutMs"], paint["layoutMax"]))
            print("answers over 100 ms: %d, %.0f ms waited in all, of which %.0f ms during list renders" % (
                paint["slow"], paint["slowMs"], paint["slowInPaint"]))
            print("app resident memory: before %.1f MB, peak %.1f MB, 30 s after %.1f MB (%+.1f MB; goal "
                  "within 50 MB)" % (before, peak[0], after, after - before))
            print("app alive: %s" % (s.app.poll() is None))
        finally:
            s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
