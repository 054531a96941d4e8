"""The preferences view in the real window: categories, rows built from the settings, the row
editor, the checks made in the page before any command, and prefs.html."""
import json
import os

import pytest
from selenium.webdriver.common.by import By

from clicks import click_when_ready
from conftest import Session, wait_for
from test_inbox_views import write_config


def open_prefs(app):
    app.driver.execute_script("showDestination('preferences');")
    wait_for("the preferences view", lambda: app.driver.execute_script(
        "return !document.getElementById('view-prefs').hidden && document.querySelectorAll('#subs .sub').length > 0"))


def text(app, element_id):
    return app.driver.find_element(By.ID, element_id).text


def test_fresh_install_shows_one_open_empty_row_and_categories(app):
    d = app.driver
    open_prefs(app)
    assert d.title == "Vyr preferences"
    heads = d.execute_script(
        "return Array.from(document.querySelectorAll('#view-prefs .cat-head')).map(h => "
        "[h.dataset.cat, h.getAttribute('aria-expanded'), h.querySelector('.chev').textContent])")
    assert heads == [["account", "true", "\u25be"], ["topics", "true", "\u25be"], ["notify", "false", "\u25b8"],
                     ["connection", "false", "\u25b8"]]
    assert [text(app, i) for i in ("account-summary", "topics-summary", "notify-summary")] == \
        ["Not signed in", "None", "banners on"]
    assert text(app, "account-status").startswith("Not signed in. Sign in with Google")
    rows = d.find_elements(By.CSS_SELECTOR, "#subs .sub")
    assert len(rows) == 1
    assert d.execute_script("return document.querySelector('#subs .sub-head .name').textContent") == "new topic"
    assert rows[0].find_element(By.CSS_SELECTOR, ".sub-edit").is_displayed()
    # A head click toggles its category; several may be open.
    click_when_ready(app, (By.CSS_SELECTOR, ".cat-head[data-cat=notify]"))
    assert d.find_element(By.ID, "dnd").is_displayed()
    assert d.find_element(By.ID, "google-signin").is_displayed()


def test_rows_come_from_the_settings_and_the_editor_works(app):
    d = app.driver
    app.stop()
    write_config(app.config_dir, ["t_000000000000000000000aaa", "t_000000000000000000000bbb"],
                 dnd=True, http_base="https://localhost:47811")
    cfg = json.load(open(os.path.join(app.config_dir, "config.json")))
    cfg["subscriptions"][0].update({"local_alias": "Ops <&>", "loudness": 5, "digest": "hourly"})
    cfg["subscriptions"][1].update({"muted": True})
    json.dump(cfg, open(os.path.join(app.config_dir, "config.json"), "w"))
    app._start_app()
    app._attach_driver()
    d = app.driver
    open_prefs(app)
    heads = d.execute_script(
        "return Array.from(document.querySelectorAll('#subs .sub-head')).map(h => "
        "[h.querySelector('.name').textContent, h.querySelector('.level').textContent])")
    assert heads[0] == ["Ops <&>", "loudness 5 \u00b7 hourly"]
    assert heads[1][1] == "muted"
    assert text(app, "topics-summary") == "2 topics"
    assert d.execute_script("return document.getElementById('notify-summary').textContent") == "DND on"
    assert d.execute_script("return document.getElementById('conn-summary').textContent") == "localhost:47811"
    # Open the first editor: the values are there, escaped only as attribute values.
    d.execute_script("document.querySelector('#subs .sub-head').click();")
    first = d.find_elements(By.CSS_SELECTOR, "#subs .sub")[0]
    assert first.find_element(By.CSS_SELECTOR, "input.local-alias").get_attribute("value") == "Ops <&>"
    assert first.find_element(By.CSS_SELECTOR, "select.digest").get_attribute("value") == "hourly"
    slider = first.find_element(By.CSS_SELECTOR, "input.loudness")
    d.execute_script("arguments[0].value = 2; arguments[0].dispatchEvent(new Event('input'));", slider)
    assert first.find_element(By.CSS_SELECTOR, ".loud-value").text == "2"
    # Remove and add change only the page.
    d.execute_script("arguments[0].click();", first.find_element(By.CSS_SELECTOR, "button.remove"))
    assert text(app, "topics-summary") == "1 topic"
    d.execute_script("document.getElementById('add').click();")
    assert len(d.find_elements(By.CSS_SELECTOR, "#subs .sub")) == 2
    assert text(app, "topics-summary") == "1 topic"
    # The About box of an empty row asks for an id first.
    last = d.find_elements(By.CSS_SELECTOR, "#subs .sub")[-1]
    d.execute_script("arguments[0].click();", last.find_element(By.CSS_SELECTOR, "button.about-btn"))
    assert last.find_element(By.CSS_SELECTOR, ".about").text == "Paste a topic id first."


def test_page_checks_before_any_command(app):
    d = app.driver
    open_prefs(app)
    for button, field, value, want in (("magic-request", "magic-email", "no-at-sign", "Enter an email address."),
                                       ("magic-complete", "magic-paste", "  ", "Paste the link or the ml_\u2026 token."),
                                       ("session-signin", "session-paste", "", "Paste an vyr_sess_\u2026 session.")):
        f = d.find_element(By.ID, field)
        f.clear()
        if value:
            f.send_keys(value)
        click_when_ready(app, (By.ID, button))
        assert text(app, "msg") == want
        assert "err" in d.find_element(By.ID, "msg").get_attribute("class")


def test_prefs_html_redirects_to_the_view(app):
    d = app.driver
    d.get("vyr://app/prefs.html")
    wait_for("the redirect", lambda: d.current_url.endswith("index.html#prefs"))
    wait_for("the preferences view", lambda: d.title == "Vyr preferences")
