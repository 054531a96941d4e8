"""The billing view in the real window against the development service: it appears only when
billing loaded, Ctrl+4 opens it then, and buying reach and changing funding repaint it."""
import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from clicks import click_when_ready
from conftest import Session, _session, wait_for
from test_inbox_views import DevService, write_config


class BillingSession(Session):
    """A signed-in app (its session migrates from config.json into the store) whose account owns
    two topics, neither on a free slot; `supported` False turns billing off for the account on
    the service."""

    supported = True

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir, self.services_start)
        self.procs.append(self.service.proc)
        account = self.service.admin("POST", "/admin/accounts", {"email": "owner@example.com"})["account_id"]
        session = self.service.admin("POST", "/admin/sessions", {"account_id": account})["token"]
        self.topics = [self.service.admin("POST", "/admin/topics",
                                          {"alias": alias, "owner_account": account})["topic_id"]
                       for alias in ("alpha", "beta")]
        self.service.admin("POST", "/admin/accounts/%s/billing" % account,
                           {"supported": self.supported, "balance_cents": 123456, "currency": "usd",
                            "free_topics": []})
        write_config(self.config_dir, self.topics, session=session)
        self.env["SSL_CERT_FILE"] = self.service.ca
        self.env["LANG"] = "en_US.UTF-8"  # money and digit grouping as the test expects them


class UnsupportedSession(BillingSession):
    supported = False


class EnglishSession(Session):
    """A plain app whose page formats as en-US."""

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.env["LANG"] = "en_US.UTF-8"


@pytest.fixture
def billing(request, tmp_path):
    yield from _session(request, tmp_path, BillingSession)


@pytest.fixture
def no_billing(request, tmp_path):
    yield from _session(request, tmp_path, UnsupportedSession)


@pytest.fixture
def english(request, tmp_path):
    yield from _session(request, tmp_path, EnglishSession)


def shown(app, element_id):
    return app.driver.execute_script("const e = document.getElementById(arguments[0]); return !!e && !e.hidden;",
                                     element_id)


def tiles(app):
    return app.driver.execute_script(
        "return Object.fromEntries(Array.from(document.querySelectorAll('#billing-tiles .tile'))"
        ".map(t => [t.querySelector('.label').textContent, t.querySelector('.value').textContent]));")


def ctrl(app, key):
    app.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, key)


def test_billing_appears_when_loaded_and_repaints_after_changes(billing):
    app = billing
    wait_for("the billing rail row", lambda: shown(app, "rail-billing"))
    ctrl(app, "4")
    wait_for("the billing view", lambda: shown(app, "view-billing") and shown(app, "billing-panel"))
    assert app.driver.title == "Vyr \u2014 Billing"
    t = wait_for("the tiles", lambda: tiles(app) or None)
    assert t["BALANCE"] == "$1,234.56"
    assert t["RUNWAY"] == "\u2014" and t["FUNDED TOPICS"] == "0"
    assert t["REACH"] == "0 / 100,000"

    # Buy two packs: the view repaints from the service.
    field = app.driver.find_element(By.ID, "billing-packs")
    field.clear()
    field.send_keys("2")
    click_when_ready(app, (By.ID, "billing-buy-reach"))
    # The message line fades after a few seconds: what it said is read from the page's record.
    app.message_line.wait("Bought 2 reach packs.")
    wait_for("the new reach", lambda: tiles(app).get("REACH") == "0 / 300,000")
    assert tiles(app)["BALANCE"] == "$1,224.56"

    # Fund the first topic.
    row = "#billing-topics .bill-topic[data-topic='%s']" % app.topics[0]
    click_when_ready(app, (By.CSS_SELECTOR, row + " input.funded"))
    app.message_line.wait("Topic funded.")
    # Read in one step: the view repaints its rows once the service answered, which would leave
    # an element found before it stale.
    wait_for("the funded mark", lambda: "Funded \u00b7 $3.00/mo" in app.driver.execute_script(
        "const m = document.querySelector(arguments[0]); return m ? m.textContent : '';", row + " .marks"))
    assert tiles(app)["FUNDED TOPICS"] == "1"
    assert tiles(app)["MONTHLY"] == "$3.00"


def test_unsupported_billing_never_shows(no_billing):
    app = no_billing
    assert app.invoke("billing_get") == ["ok", {"state": "unsupported"}]
    ctrl(app, "4")
    assert not shown(app, "rail-billing")
    assert not shown(app, "view-billing")
    assert app.driver.title == "Vyr"


def test_billing_helpers_in_the_page(english):
    cases = english.driver.execute_script("""
      return {
        runway: [runwayText(null), runwayText(12.0), runwayText(0.46), runwayText(25.9), runwayText(9.96),
                 runwayText(2.34)],
        money: [money(null, 'usd'), money(150, ''), money(150, '123')],
        left: reachLeft({limit: 1000, used: 950, reserved: 20}),
        room: [reachRoom({ceiling_cents: 2000, pack_cents: 500, packs: 4}),
               reachRoom({ceiling_cents: 2000, pack_cents: 300, packs: 2}), reachRoom({ceiling_cents: 0})],
        clamp: [clampInt('40', 1, 4), clampInt('2.7', 1, 25), clampInt('', 1, 120), clampInt('x', 1, 120),
                clampInt('150', 1, 120)],
        panel: reachPanelHTML({limit: 1000, used: 950, reserved: 20, pack_cents: 500, packs: 4,
                               ceiling_cents: 2000}, 'usd'),
        free: freeSlotsHTML([{topic_id: 't1', name: '<b>', free: true}, {topic_id: 't2', free: false}]),
      };""")
    assert cases["runway"] == ["\u2014", "12 mo", "0.5 mo", "25 mo", "10 mo", "2.3 mo"]
    assert cases["money"][0] == "\u2014" and cases["money"][1] == "$1.50"
    assert cases["money"][2] == "1.50 123"
    assert cases["left"] == 30
    assert cases["room"] == [0, 4, 25]
    assert cases["clamp"] == [4, 2, 1, None, 120]
    assert "30 reach left this month." in cases["panel"] and "When it runs out" not in cases["panel"]
    assert "hit the $20.00 ceiling" in cases["panel"] and 'id="billing-buy-reach" disabled' in cases["panel"]
    assert "Free: &lt;b&gt;" in cases["free"] and "1 of 3 free topics in use." in cases["free"]
    assert "To move a free slot" in cases["free"]
