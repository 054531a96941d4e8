"""The page itself in the real window: the rail's icons are drawn by the app, not taken from a font
(a plain install has no emoji font, and a missing glyph shows as a box), and a script loaded
before one it needs says so on the page instead of leaving a view broken."""
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from conftest import settle  # noqa: E402

RAIL = ["rail-inbox", "rail-topics", "rail-activity", "rail-billing", "rail-prefs"]


def pixels_of(png):
    loader = GdkPixbuf.PixbufLoader.new_with_type("png")
    loader.write(png)
    loader.close()
    pb = loader.get_pixbuf()
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    return lambda x, y: tuple(data[y * stride + x * n:y * stride + x * n + 3])


def ink(pixel, box):
    """How many pixels of the box differ clearly from its top-left corner (the row's background)."""
    x0, y0, w, h = (int(round(v)) for v in box)
    back = pixel(x0, y0)
    return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w)
               if sum(abs(a - b) for a, b in zip(pixel(x, y), back)) > 60)


def test_rail_icons_are_drawn_not_glyphs(app):
    d = app.driver
    # The billing row shows once billing loaded, which needs an account: shown here for its icon.
    d.execute_script("document.getElementById('rail-billing').hidden = false;")
    settle(app)
    icons = d.execute_script("""
      return Array.from(document.querySelectorAll('#rail .rail-row')).map((b) => {
        const icon = b.querySelector('.rail-icon');
        const svg = icon && icon.querySelector('svg');
        const r = icon ? icon.getBoundingClientRect() : null;
        return {id: b.id, text: icon ? icon.textContent : null,
                hidden: icon ? icon.getAttribute('aria-hidden') : null,
                shapes: svg ? svg.querySelectorAll('path, rect, circle').length : 0,
                box: r ? [r.left, r.top, r.width, r.height] : null,
                name: b.getAttribute('aria-label') || b.title};
      });""")
    assert [i["id"] for i in icons] == RAIL
    pixel = pixels_of(d.get_screenshot_as_png())
    for i in icons:
        assert i["text"] is not None, i["id"] + " has no icon"
        # No character at all: what a font lacks can never show as its box.
        assert i["text"].strip() == "", "%s: the icon is the text %r" % (i["id"], i["text"])
        assert i["shapes"] > 0, i["id"] + ": the icon draws nothing"
        assert i["box"][2] >= 12 and i["box"][3] >= 12, "%s: the icon is %r" % (i["id"], i["box"])
        assert ink(pixel, i["box"]) >= 20, i["id"] + ": no line of the icon shows in the window"
        # The icon stays out of the accessibility tree; the row keeps its name.
        assert i["hidden"] == "true" and i["name"], i["id"]


# (script, what it takes as it loads, the script that offers it)
LOAD_NEEDS = [
    ("prefs.js", "VyrInbox", "inbox.js"),
    ("owner.js", "VyrInbox", "inbox.js"),
    ("owner.js", "VyrPrefs", "prefs.js"),
    ("devices.js", "VyrOwner", "owner.js"),
    ("billing.js", "VyrInbox", "inbox.js"),
    ("inspector.js", "VyrInbox", "inbox.js"),
    ("activity.js", "VyrInbox", "inbox.js"),
    ("catchup.js", "VyrOwner", "owner.js"),
    ("shell.js", "VyrInbox", "inbox.js"),
]


def test_script_loaded_before_one_it_needs_says_so(app):
    d = app.driver
    # In the packaged order every script found what it needs.
    assert d.execute_script("return document.querySelectorAll('.load-order').length") == 0
    assert d.execute_script("return !!(window.VyrShell && window.VyrCatchUp)")
    for script, needed, offered_by in LOAD_NEEDS:
        # The script runs again while what it needs is not there, as in a page whose scripts
        # are out of order.
        seen = d.execute_async_script("""
          const [script, needed, done] = arguments;
          const kept = window[needed];
          delete window[needed];
          let error = '';
          const onError = (e) => { error = String(e.message); };
          window.addEventListener('error', onError);
          const s = document.createElement('script');
          const end = () => {
            window.removeEventListener('error', onError);
            window[needed] = kept;
            const lines = Array.from(document.querySelectorAll('.load-order'));
            done({error, line: lines.length ? lines[lines.length - 1].textContent : '',
                  lines: lines.length, shown: lines.every((l) => l.getClientRects().length > 0),
                  alert: lines.every((l) => l.getAttribute('role') === 'alert')});
          };
          s.onload = end;
          s.onerror = end;
          s.src = script;
          document.body.appendChild(s);""", script, needed)
        want = "%s must load after %s: the scripts of index.html are out of order." % (script, offered_by)
        assert seen["line"] == want, (script, needed, seen)
        assert want in seen["error"], (script, needed, seen)
        assert seen["shown"] and seen["alert"], (script, seen)
    assert seen["lines"] == len(LOAD_NEEDS)

