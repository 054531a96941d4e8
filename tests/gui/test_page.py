"""The page itself in the real window: the rail's icons are drawn by the app, not taken from a font
(a plain install has no emoji font, and a missing glyph shows as a box)."""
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

