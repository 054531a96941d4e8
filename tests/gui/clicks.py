"""A click of the real-window tests that lands on the element it aims at.

WebDriver clicks at a point: it scrolls the element into view, takes the centre of its box, and
only then sends the pointer there. A view still painting what it loaded (a list filled in above
the element, a section opening, the message line coming or going) can move the element in
between, and the click lands beside it: on a gap, where it is lost, or on another control. On a
loaded machine that window is wide. So a click waits until the element can take it (displayed,
enabled, and standing still from one animation frame to the next), and a guard in the page lets
through only a click that lands on the element: one that lands anywhere else is cancelled before
the page sees it, and the click is tried again."""
import time

from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        NoSuchElementException, StaleElementReferenceException)

from conftest import STEP

# Armed for one click on arguments[0]. Pointer events whose target is outside the element are
# cancelled and stopped (no handler of the page runs, no focus moves, no box is ticked); the
# first click says where it landed and disarms the guard, so that what the click itself starts
# (a label passing it on to its box) runs as usual.
_ARM = r"""
if (!window.__clickGuard) {
  const g = window.__clickGuard = {el: null, landed: null};
  const classes = (t) => (t.getAttribute('class') || '').trim().split(/\s+/).filter(Boolean);
  const name = (t) => !(t instanceof Element) ? String(t)
    : t.id ? '#' + t.id : t.tagName.toLowerCase() + classes(t).map((c) => '.' + c).join('');
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
    window.addEventListener(type, (e) => {
      if (!g.el || !e.isTrusted) return;
      const inside = e.target instanceof Node && g.el.contains(e.target);
      if (type === 'click') {
        g.landed = inside ? '' : name(e.target);
        g.el = null;
      }
      if (!inside) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    }, true);
  }
}
window.__clickGuard.el = arguments[0];
window.__clickGuard.landed = null;
"""

# Where the armed click landed: '' on the element, a description of what it hit instead, or null
# when no click arrived. Disarms the guard either way.
_LANDED = "const g = window.__clickGuard; const at = g.landed; g.el = null; g.landed = null; return at;"

# True when the element's box is the same two animation frames apart (nothing is moving it).
_STILL = r"""
const el = arguments[0], done = arguments[arguments.length - 1];
const box = () => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(' '); };
const before = box();
requestAnimationFrame(() => requestAnimationFrame(() => done(el.isConnected && box() === before)));
"""

_RETRY = (ElementClickInterceptedException, ElementNotInteractableException, NoSuchElementException,
          StaleElementReferenceException)


def _name(el):
    try:
        return "<%s id=%r class=%r>" % (el.tag_name, el.get_attribute("id"), el.get_attribute("class"))
    except StaleElementReferenceException:
        return "an element a repaint replaced"


def click_when_ready(app, target, timeout=STEP):
    """Clicks `target` (a WebElement, or a (By, value) locator found again on each try, for an
    element a repaint may replace) once it is displayed, enabled and still, and until the click
    lands on it. Answers the element. Fails with what it was waiting for when that takes longer
    than `timeout` seconds."""
    d = app.driver
    located = isinstance(target, tuple)
    what = "%s %r" % target if located else _name(target)
    deadline = time.monotonic() + timeout
    last = "nothing tried yet"
    while True:
        try:
            el = d.find_element(*target) if located else target
            if not el.is_displayed():
                last = "it was not displayed"
            elif not el.is_enabled():
                last = "it was disabled"
            elif not d.execute_async_script(_STILL, el):
                last = "it was still moving"
            else:
                d.execute_script(_ARM, el)
                try:
                    el.click()
                finally:
                    landed = d.execute_script(_LANDED)
                if landed == "":
                    return el
                if landed is None:
                    # Never sent again: the click may yet arrive, and a second one would undo it.
                    raise AssertionError("the click on %s did not arrive in the page" % what)
                last = "the click landed on %s (the page moved under it) and was cancelled" % landed
        except StaleElementReferenceException:
            if not located:
                raise
            last = "it was replaced by a repaint"
        except _RETRY as e:
            last = "WebDriver refused the click (%s)" % " ".join(filter(None, (type(e).__name__, e.msg)))
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s to take a click (displayed, enabled, standing still, "
                                 "the click landing on it); last try: %s" % (what, last))
        time.sleep(0.05)
