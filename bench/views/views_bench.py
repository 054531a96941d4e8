"""Figures of the inbox views (not a test): time from a publish at the development service to the
row painted in the page, with a small inbox and with a full one (200 envelopes, so each state
event re-renders the whole list), and the time the list takes to render 200 envelopes.
Runs inside the GUI test environment (run by bench_views)."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

from conftest import wait_for  # noqa: E402
from test_inbox_views import LiveSession  # noqa: E402

ARM = """
const title = arguments[0];
window.__painted = null;
const list = document.getElementById('list');
const obs = new MutationObserver(() => {
  if (!Array.from(list.querySelectorAll('.title')).some(t => t.textContent === title)) return;
  obs.disconnect();
  requestAnimationFrame(() => { window.__painted = performance.timeOrigin + performance.now(); });
});
obs.observe(list, {childList: true, subtree: true});
"""


def publish_to_paint(s, topic, runs, label):
    figures = []
    for i in range(runs):
        title = "%s-%d-%f" % (label, i, time.time())
        s.driver.execute_script(ARM, title)
        t0 = time.time() * 1000
        s.service.publish(topic, title)
        painted = wait_for("the row", lambda: s.driver.execute_script("return window.__painted"))
        figures.append(painted - t0)
    return figures


def show(what, figures):
    figures = sorted(figures)
    print("%s: median %.1f ms, min %.1f, max %.1f (%d runs)" % (
        what, statistics.median(figures), figures[0], figures[-1], len(figures)))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        s = LiveSession(tmp)
        try:
            topic = s.topics[0]
            wait_for("the gateway", lambda: s.service.connections(topic) >= 1, timeout=30)
            show("publish to row painted, small inbox", publish_to_paint(s, topic, 20, "small"))
            for i in range(200):
                s.service.publish(topic, "fill-%d" % i)
            wait_for("200 rows", lambda: s.driver.execute_script(
                "return document.querySelectorAll('#list button.item').length") == 200, timeout=60)
            show("publish to row painted, 200 envelopes", publish_to_paint(s, topic, 20, "full"))
            render = s.driver.execute_async_script(
                "const done = arguments[0]; const rows = lastEnvelopes.slice(); const out = [];"
                "(async () => { for (let i = 0; i < 20; i++) {"
                "  const t = performance.now(); renderList(rows); document.body.offsetHeight;"
                "  await new Promise(r => requestAnimationFrame(r)); out.push(performance.now() - t); }"
                " done(out); })();")
            show("render 200 envelopes to the next frame", render)
        finally:
            s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
