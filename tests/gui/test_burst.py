"""A burst of envelopes in the real window: the page's commands keep being answered while
thousands of envelopes arrive, every envelope is counted in the log, and the toasts are folded."""
import re
import threading

from conftest import wait_for
from test_inbox_views import live  # noqa: F401 - the fixture is used by name

COUNT = 2000
HANG = 5000  # ms: an answer slower than this is a hung window, not a slow one

# get_config back to back until the newest listed envelope is the burst's last one; answers
# [round trips in ms, whether the last one was listed].
ANSWER_DURING_BURST = """
const done = arguments[arguments.length - 1];
const last = arguments[0], until = performance.now() + arguments[1];
const trips = [];
(async () => {
  for (let i = 0; performance.now() < until; i++) {
    const t = performance.now();
    await window.vyr.invoke('get_config', {});
    trips.push(performance.now() - t);
    if (i % 10 === 0) {
      const rows = await window.vyr.invoke('list_envelopes', {});
      if (Array.isArray(rows) && rows.length && rows[0].title === last) { done([trips, true]); return; }
    }
  }
  done([trips, false]);
})();
"""


def test_commands_are_answered_during_a_burst(live):
    svc = live.service
    topic, _ = live.topics
    wait_for("the gateway", lambda: svc.connections(topic) >= 1)
    pushed = {}
    pusher = threading.Thread(target=lambda: pushed.update(
        svc.admin("POST", "/admin/topics/%s/burst" % topic, {"count": COUNT, "title": "Burst"})))
    live.driver.set_script_timeout(150)
    pusher.start()
    trips, listed = live.driver.execute_async_script(ANSWER_DURING_BURST, "Burst %d" % COUNT, 120000)
    pusher.join()
    assert pushed.get("published") == COUNT
    assert listed, "the burst's last envelope was never listed"
    assert trips and max(trips) < HANG, max(trips)
    assert live.app.poll() is None
    ok, rows = live.invoke("list_envelopes")
    assert ok == "ok" and len(rows) == 200
    # Every envelope is logged once: a toast shown on its own has its line, the held ones are
    # counted in the one line of their summary (never a line each); few toasts shown, one of
    # them the fold.
    def logged():
        log = live.app_log()
        held = sum(int(n) for n in re.findall(r"INFO toast burst summary: (\d+) held toasts", log))
        direct = len(re.findall(r"INFO toast: (?!Vyr sound=)[^\n]* sound=", log))
        return held + direct == COUNT and "toast held for" not in log
    wait_for("every envelope logged once", logged)
    shown = wait_for("the summary toast", lambda: [
        n for n in live.notifications() if "more messages arrived" in n["body"]] and live.notifications())
    assert len(shown) < 100, len(shown)
