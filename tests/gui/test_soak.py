"""Long runs of the real window: bursts of commands answered from worker threads with idle gaps
longer than WebKit's own idle clean-up in between. Crashes of the engine hide there."""
import json
import os
import time

import pytest
from selenium.common.exceptions import WebDriverException

from conftest import _session

BURST = 300
ROUNDS = 10
IDLE = 12.0  # longer than the ten seconds after which WebKit drops its idle script context


@pytest.fixture
def stocked_app(request, tmp_path):
    # 200 stored envelopes with long titles: every list answer is a large text, so the engine
    # collects garbage between rounds.
    folder = os.path.join(str(tmp_path), "home", ".config", "app.quolen.vyr")
    os.makedirs(folder, exist_ok=True)
    envelopes = [{"id": "e%03d" % i, "topic_id": "t1", "ts": "2026-01-01T00:%02d:%02dZ" % (i // 60, i % 60),
                  "title": "Soak title %d " % i + "é" * 300, "body_bytes": 1, "sha256": "0" * 64}
                 for i in range(200)]
    with open(os.path.join(folder, "envelopes.json"), "w", encoding="utf-8") as f:
        json.dump(envelopes, f)
    yield from _session(request, tmp_path)


def _burst(app, n):
    return app.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const names = ['get_config', 'list_envelopes', 'Get_config'];"
        "Promise.allSettled(Array.from({length: arguments[0]}, (_, i) => window.vyr.invoke(names[i % 3])))"
        ".then(r => done(r.map(x => x.status === 'fulfilled'"
        "  ? (Array.isArray(x.value) ? 'list ' + x.value.length : 'ok') : String(x.reason))));", n)


def test_bursts_with_idle_gaps_keep_the_app_alive(stocked_app):
    app = stocked_app
    # Answers come from worker threads (both commands run as tasks) and as errors; each round
    # ends with an idle gap in which WebKit tears down its idle script context.
    for round_ in range(ROUNDS):
        try:
            out = _burst(app, BURST)
        except WebDriverException:
            assert app.app.poll() is None, "the app ended in round %d:\n%s" % (round_, app.app_log()[-3000:])
            raise
        assert out[:3] == ["ok", "list 200", "Command Get_config not found"], out[:3]
        assert sorted(set(out)) == ["Command Get_config not found", "list 200", "ok"]
        deadline = time.monotonic() + IDLE
        while time.monotonic() < deadline:
            assert app.app.poll() is None, "the app ended in round %d:\n%s" % (round_, app.app_log()[-3000:])
            time.sleep(0.5)  # the idle gap itself is what this test is about
    assert app.invoke("get_config")[0] == "ok"
    assert app.app.poll() is None, app.app_log()[-3000:]
    assert "panic" not in app.app_log()
