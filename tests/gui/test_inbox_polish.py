"""The inbox view keeps itself current: counts after an open, moving times and countdowns, a
message line that clears itself, and a list that arrow keys walk."""
import datetime
import re

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from clicks import click_when_ready
from conftest import Watch, wait_for
from test_inbox_views import live  # noqa: F401 - the fixture is used by name


def iso_ago(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def rows_of(n):
    return [{"id": "m_%d" % i, "topic_id": "t_polish", "title": "Row %d" % i, "ts": iso_ago(50), "unread": True}
            for i in range(1, n + 1)]


def countdown(text):
    """The seconds of a "Reconnecting (Ns)" status line, else None."""
    m = re.fullmatch(r"Reconnecting \((\d+)s\)", text or "")
    return int(m.group(1)) if m else None


def settled(app):
    """Waits until the inbox has painted its first state, which would replace a list drawn earlier."""
    wait_for("the inbox to start", lambda: app.driver.find_element(By.ID, "status").text not in ("", "starting\u2026"))


def text_of(app, element_id):
    return app.driver.execute_script("const e = document.getElementById(arguments[0]);"
                                     "return e && !e.hidden ? e.textContent : '';", element_id)


def test_opening_an_envelope_updates_counts_and_badge(live):
    for title in ("first", "second"):
        live.service.publish(live.topics[0], title, "body of " + title)
    d = live.driver
    wait_for("two unread", lambda: text_of(live, "unread-badge") == "2")
    assert text_of(live, "inbox-unread") == "2 unread"
    click_when_ready(live, (By.CSS_SELECTOR, "#list button.item"))
    wait_for("the badge to count one", lambda: text_of(live, "unread-badge") == "1")
    assert text_of(live, "inbox-unread") == "1 unread"


def test_relative_times_and_reconnect_countdown_move(app):
    d = app.driver
    settled(app)
    # Drawn and read in one script: a state event may repaint the list between two calls.
    first = d.execute_script("renderList(arguments[0]); return document.querySelector('#list .ago').textContent;",
                             rows_of(1))
    assert first.endswith("s")
    # The countdown moves on each second, faster than WebDriver's round trips on a loaded
    # machine: the line is read in the script that shows it, then from the page's record of it.
    status = Watch(app, "#status", "the status line")
    shown = d.execute_script("inboxShowStatus({kind: 'reconnecting', seconds: 19});"
                             "return document.getElementById('status').textContent;")
    assert shown == "Reconnecting (19s)"
    status.wait(lambda text: countdown(text) is not None and countdown(text) <= 17, "the countdown at 17s or less")
    counted = [countdown(s[0]) for s in status.seen()[1:] if s and countdown(s[0]) is not None]
    assert counted[0] == 19 and counted == sorted(counted, reverse=True), counted
    # An hour later (the page's clock moved on), the row says so by itself.
    d.execute_script("const real = Date.now.bind(Date); Date.now = () => real() + 3600 * 1000;")
    wait_for("the row's time to move", lambda: d.execute_script(
        "const a = document.querySelector('#list .ago'); return a ? a.textContent : '';") == "1h")


def test_message_line_clears_itself_and_stays_behind(app):
    d = app.driver
    # Read in the script that shows it: a round trip of a loaded machine can outlast the line.
    assert d.execute_script("flash('Refreshed.', true); return document.getElementById('msg').textContent;") == \
        "Refreshed."
    wait_for("the line to clear", lambda: d.find_element(By.ID, "msg").text == "")
    d.execute_script("flash('Topic id copied.', true); showDestination('activity');")
    assert d.find_element(By.ID, "msg").text == ""


def test_list_is_a_listbox_walked_by_arrow_keys(app):
    d = app.driver
    settled(app)
    d.execute_script("renderList(arguments[0]);", rows_of(3))
    # The drawing asks for the rows' topic profile and draws the list again when it answers;
    # the rows are taken after that, or they go stale under the keys.
    wait_for("the topic profile", lambda: d.execute_script("return soulLoading.size === 0 && soulFresh('t_polish');"))
    assert d.execute_script("return document.getElementById('list').getAttribute('role')") == "listbox"
    items = d.find_elements(By.CSS_SELECTOR, "#list button.item")
    assert [b.get_attribute("role") for b in items] == ["option"] * 3
    d.execute_script("arguments[0].focus();", items[0])

    def selected():
        return d.execute_script(
            "return [document.activeElement.dataset.id, Array.from(document.querySelectorAll("
            "'#list button.item[aria-selected=true]')).map(b => b.dataset.id)];")

    for key, want in ((Keys.ARROW_DOWN, "m_2"), (Keys.ARROW_DOWN, "m_3"), (Keys.ARROW_DOWN, "m_3"),
                      (Keys.HOME, "m_1"), (Keys.END, "m_3"), (Keys.ARROW_UP, "m_2")):
        d.switch_to.active_element.send_keys(key)
        assert selected() == [want, [want]], key
    d.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for("the envelope to open", lambda: d.execute_script("return inboxSelected") == "m_2")


# Draws `rows` and answers, per element of the list in order: [id or "head <run>", whether it is
# the element drawn before for that key, aria-selected, whether it has the focus]; also how many
# changes the drawing made to the list.
REDRAW = """
const list = document.getElementById('list');
const key = (n) => n.classList.contains('run-head') ? 'head ' + n.querySelector('.run-id').textContent : n.dataset.id;
const before = new Map(Array.from(list.children).map((n) => [key(n), n]));
const seen = new MutationObserver(() => {});
seen.observe(list, {subtree: true, childList: true, attributes: true, characterData: true});
groupByRun = arguments[1];
renderList(arguments[0]);
const changes = seen.takeRecords().length;
seen.disconnect();
return [Array.from(list.children).map((n) => [key(n), before.get(key(n)) === n, n.getAttribute('aria-selected'),
  document.activeElement === n]), changes];
"""


def test_list_redraws_only_the_rows_that_changed(app):
    d = app.driver
    settled(app)
    rows = [dict(r, ts=iso_ago(7200)) for r in rows_of(4)]  # times that stay "2h" while the test runs
    d.execute_script("groupByRun = false; renderList(arguments[0]);", rows)
    # The topic profile's answer draws the list again: nothing changed, so nothing is touched.
    wait_for("the topic profile", lambda: d.execute_script("return soulLoading.size === 0 && soulFresh('t_polish');"))
    drawn, changes = d.execute_script(REDRAW, rows, False)
    assert [r[:2] for r in drawn] == [["m_%d" % i, True] for i in range(1, 5)] and changes == 0

    # Walked to m_3 with the keys; then a new row arrives on top, m_3 changes and moves, m_4 goes.
    # (Its time, too, stays "2h": a time in seconds would change between two draws.)
    items = d.find_elements(By.CSS_SELECTOR, "#list button.item")
    d.execute_script("arguments[0].focus();", items[1])
    d.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    changed = [{"id": "m_0", "topic_id": "t_polish", "title": "New", "ts": iso_ago(7200), "unread": True},
               rows[0], dict(rows[2], title="Row 3, edited"), rows[1]]
    drawn, _ = d.execute_script(REDRAW, changed, False)
    assert drawn == [["m_0", False, "false", False], ["m_1", True, "false", False],
                     ["m_3", False, "true", True], ["m_2", True, "false", False]]

    # By run, the rows keep their elements and each run opens with its head line.
    runs = [dict(r, run_id=run) for r, run in zip(changed, ["", "r1", "r2", "r1"])]
    drawn, _ = d.execute_script(REDRAW, runs, False)
    assert [r[1] for r in drawn] == [True, False, False, False], "a run chip changes a row"
    drawn, _ = d.execute_script(REDRAW, runs, True)
    assert [r[:2] for r in drawn] == [["m_0", True], ["head r1", False], ["m_1", True], ["m_2", True],
                                      ["head r2", False], ["m_3", True]]
    assert drawn[5][2:] == ["true", True], "the focused row keeps the focus and the selection"
    drawn, changes = d.execute_script(REDRAW, runs, True)
    assert all(r[1] for r in drawn) and changes == 0


IDS = "return Array.from(document.querySelectorAll('#list button.item')).map(b => b.dataset.id);"
FOCUS = ("return [document.activeElement.dataset.id, Array.from(document.querySelectorAll("
         "'#list button.item[aria-selected=true]')).map(b => b.dataset.id)];")


def test_a_long_list_fills_in_after_its_first_rows(app):
    d = app.driver
    settled(app)
    long = [dict(r, ts=iso_ago(7200)) for r in rows_of(130)]
    ids = [r["id"] for r in long]
    first = d.execute_script("groupByRun = false; renderList(arguments[0]); " + IDS, long)
    assert first == ids[:50], "the first rows at once, the rest later"
    wait_for("the rest of the rows", lambda: d.execute_script(IDS) == ids)

    # A newer list before the rest of the older one is made: only the newer one is drawn.
    other = [dict(r, id="n_%d" % i) for i, r in enumerate(long, 1)]
    d.execute_script("renderList(arguments[0]); renderList(arguments[1]);", other, long[::-1])
    wait_for("the newer list", lambda: d.execute_script(IDS) == ids[::-1])
    # Every chunk made and none pending: a chunk of the dropped list, scheduled before the
    # newer list's, would have come back by now.
    wait_for("no pending chunk", lambda: d.execute_script("return listRest === null"))
    assert d.execute_script(IDS) == ids[::-1]

    # Every row changed while one past the first rows has the focus: it keeps it; and the keys
    # move it while the rest is being made: it stays where they moved it.
    d.execute_script("renderList(arguments[0]);", long)
    wait_for("the list", lambda: d.execute_script(IDS) == ids)
    d.execute_script("document.querySelector('#list button.item[data-id=m_100]').focus();")
    edited = [dict(r, title=r["title"] + ", edited") for r in long]
    # Read in the script that draws: no chunk can be made in between.
    assert d.execute_script("renderList(arguments[0]); return [(() => {" + FOCUS + "})(), (() => {" + IDS + "})()];",
                            edited) == [["m_100", ["m_100"]], ids[:50] + ["m_100"]]
    d.execute_script("renderList(arguments[0]); inboxOnListKey({key: 'Home', preventDefault() {}});", edited)
    wait_for("the edited list", lambda: d.execute_script(IDS) == ids)
    wait_for("no pending chunk", lambda: d.execute_script("return listRest === null"))
    assert d.execute_script(FOCUS) == ["m_1", ["m_1"]]


# Draws the list again, every row changed, at the next key press, in the same task as the key's
# own handling: the key meets a list whose rest is not made yet, whatever the machine's load.
REDRAW_AT_KEY = """
window.redrawnAtKey = false;
window.addEventListener('keydown', () => {
  renderList(arguments[0].map((r) => Object.assign({}, r, {title: r.title + ', again ' + Date.now()})));
  window.redrawnAtKey = true;
}, {capture: true, once: true});
"""


def test_list_keys_walk_the_whole_list_while_its_rest_is_drawn(app):
    d = app.driver
    settled(app)
    long = [dict(r, ts=iso_ago(7200)) for r in rows_of(130)]
    ids = [r["id"] for r in long]
    d.execute_script("groupByRun = false;")
    # A page is as many rows as the list shows (taken when the key is sent: the window may still
    # be laying itself out on a busy machine).
    for key, row, pages in ((Keys.ARROW_UP, 99, 0), (Keys.ARROW_DOWN, 101, 0), (Keys.END, 130, 0),
                            (Keys.HOME, 1, 0), (Keys.PAGE_UP, 100, -1), (Keys.PAGE_DOWN, 100, 1)):
        d.execute_script("renderList(arguments[0]);", long)
        wait_for("the whole list", lambda: d.execute_script("return listRest === null") and
                 d.execute_script(IDS) == ids)
        page = d.execute_script(
            "const row = document.querySelector('#list button.item[data-id=m_100]'); row.focus();" + REDRAW_AT_KEY +
            "return Math.floor(document.getElementById('list').clientHeight / row.offsetHeight);", long)
        assert 1 < page < 30
        want = max(1, min(130, row + pages * page))
        d.switch_to.active_element.send_keys(key)
        assert d.execute_script("return window.redrawnAtKey") is True, key
        assert d.execute_script(FOCUS) == ["m_%d" % want, ["m_%d" % want]], key
        # The rest fills in around the row walked to, which keeps the focus and the selection.
        wait_for("the rest of the list", lambda: d.execute_script("return listRest === null"))
        assert d.execute_script(IDS) == ids, key
        assert d.execute_script(FOCUS) == ["m_%d" % want, ["m_%d" % want]], key
        assert d.execute_script("const f = document.activeElement.getBoundingClientRect(),"
                                "l = document.getElementById('list').getBoundingClientRect();"
                                "return f.top >= l.top - 1 && f.bottom <= l.bottom + 1;"), key
