/*
 * Tests how the app handles links and opens the browser, using the headless platform. The headless
 * platform records each URL handed to the browser and lets a test choose the browser's result,
 * either an exit code or an error. navigation_policy decides, for each URL, whether the web view
 * keeps it, passes a normalised form to the browser, or refuses it and writes one log line through
 * the App's logger. open_in_browser, open_return_url and billing_open_topup all reach the same
 * browser starter. The tests check their error texts and compare how many URLs were opened before
 * and after each call.
 */
#include "vyr/app/browser.h"

#include <gtest/gtest.h>

#include "vyr/config/config.h"
#include "vyr/platform/headless.h"
#include "run_at_once.h"
#include "vyr/test/ok.h"

namespace vyr::app {
namespace {

// The fixture's App runs tasks at once and has no logger, so tests using it can only observe the
// opened URLs and the returned values.
struct BrowserFixture : ::testing::Test {
  platform::HeadlessPlatform hp;
  App app{hp.platform(), run_at_once(), nullptr};
};

TEST_F(BrowserFixture, NavigationDecisions) {
  // Only the app's own pages load in the window; http(s) links with a host go to the browser;
  // everything else is refused with one line saying why.
  struct Case {
    const char* url;
    bool stays;           // the web view navigates
    const char* browser;  // what the browser starter receives (nullptr: nothing)
    const char* logged;   // the refusal's reason (nullptr: no line)
  } cases[] = {
      {"vyr://app/index.html", true, nullptr, nullptr},
      {"vyr://app/index.html#prefs", true, nullptr, nullptr},
      {"vyr://app/index.html?x=1", true, nullptr, nullptr},
      {"vyr://app/prefs.html", true, nullptr, nullptr},
      // Relative links of a body resolve against our scheme: no page there, so refused.
      {"vyr://app/settings", false, nullptr, "not a page of the app"},
      {"vyr://app/x", false, nullptr, "not a page of the app"},
      {"vyr://app/javascript%3Aalert(1)", false, nullptr, "not a page of the app"},
      {"vyr://app/styles.css", false, nullptr, "not a page of the app"},
      {"vyr://app/", false, nullptr, "not a page of the app"},
      {"vyr://app/a/../index.html", false, nullptr, "not a page of the app"},
      {"vyr://app.evil/index.html", false, nullptr, "not a page of the app"},
      {"blob:vyr://app/0b1c", false, nullptr, "scheme blob"},
      {"about:blank", false, nullptr, "scheme about"},
      {"data:text/html,<h1>x</h1>", false, nullptr, "scheme data"},
      {"DATA:text/plain,x", false, nullptr, "scheme data"},
      {"http://localhost:8080/x", false, nullptr, "loopback host"},
      {"https://localhost/", false, nullptr, "loopback host"},
      {"https://LOCALHOST./", false, nullptr, "loopback host"},
      {"http://ui.localhost/", false, nullptr, "loopback host"},
      {"http://127.0.0.2/", false, nullptr, "loopback host"},
      {"http://127.255.0.1:9/", false, nullptr, "loopback host"},
      {"http://2130706433/", false, nullptr, "loopback host"},
      {"http://[::1]:3000/", false, nullptr, "loopback host"},
      {"http://user@localhost/", false, nullptr, "loopback host"},
      {"http://localhost.example.com/", false, "http://localhost.example.com/", nullptr},
      {"http://0.0.0.0/", false, "http://0.0.0.0/", nullptr},
      {"http://[::2]/", false, "http://[::2]/", nullptr},
      {"https://example.com/a b?q=1#f", false, "https://example.com/a%20b?q=1#f", nullptr},
      {"HTTPS://Example.COM", false, "https://example.com/", nullptr},
      {"https://user@example.com/", false, nullptr, "user name in the URL"},
      {"https://user:pw@example.com/", false, nullptr, "user name in the URL"},
      {"file:///etc/passwd", false, nullptr, "scheme file"},
      {"mailto:someone@example.com", false, nullptr, "scheme mailto"},
      {"ftp://example.com/", false, nullptr, "scheme ftp"},
      {"javascript:alert(1)", false, nullptr, "scheme javascript"},
      {"not a url", false, nullptr, "not a URL"},
  };
  std::vector<std::string> lines;
  // This second App runs spawned work inline and keeps each log call as "level message", so a
  // refusal can be compared as one exact "INFO link refused (...)" line.
  App logged{hp.platform(),
             [](std::string, std::function<void()> fn) {
               fn();
               return true;
             },
             [&lines](std::string_view level, std::string_view m) {
               lines.push_back(std::string(level) + " " + std::string(m));
             }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // opened() grows across the whole table, so each case measures against its own starting size
    // instead of zero.
    size_t before = hp.opened().size();
    lines.clear();
    EXPECT_EQ(navigation_policy(logged, c.url), c.stays);
    auto opened = hp.opened();
    if (c.browser) {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), c.browser);
    } else {
      EXPECT_EQ(opened.size(), before);
    }
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("INFO link refused (") + c.logged + "): " + c.url);
    } else if (c.browser || c.stays) {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(BrowserFixture, RefusalLineIsShortAndOneLine) {
  std::vector<std::string> lines;
  // This logger drops the level, so the lines compared below start at "link refused" without
  // "INFO".
  App logged{hp.platform(), nullptr,
             [&lines](std::string_view, std::string_view m) { lines.emplace_back(m); }};
  // The logged URL is cut to 120 characters plus an ellipsis. "data:text/html," is 15 characters,
  // so 105 of the million 'A's remain.
  std::string huge = "data:text/html," + std::string(1 << 20, 'A');
  EXPECT_FALSE(navigation_policy(logged, huge));
  EXPECT_FALSE(navigation_policy(logged,
                                 "vyr://app/a\nb\x01"
                                 "c"));
  EXPECT_FALSE(navigation_policy(logged, "vyr://app/\xff"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "link refused (scheme data): data:text/html," + std::string(105, 'A') + "\u2026");
  // The newline and the 0x01 control byte each become '?', so "a\nb\x01c" logs as "a?b?c" and the
  // message stays on one line.
  EXPECT_EQ(lines[1], "link refused (not a page of the app): vyr://app/a?b?c");
  // A URL holding bytes that are not valid UTF-8 is not echoed at all. The placeholder "(not
  // UTF-8)" is logged instead.
  EXPECT_EQ(lines[2], "link refused (not a page of the app): (not UTF-8)");
}

TEST_F(BrowserFixture, RefusedUrlIsNotOpenedAndFailureIsDropped) {
  hp.set_browser_result(
      err("Failed to execute child process \"xdg-open\" (No such file or directory)"));
  // With the browser set to fail, navigation_policy still returns false for an https link. The
  // window does not navigate, and the failure is not reported to the caller.
  EXPECT_FALSE(navigation_policy(app, "https://example.com/"));
}

TEST_F(BrowserFixture, OpenInBrowserOutcomes) {
  // open_in_browser does no normalising, so the raw space survives. navigation_policy would have
  // sent "a%20b" instead.
  EXPECT_TRUE(open_in_browser(app, "https://example.com/?a=1&b=%20 c").ok());
  EXPECT_EQ(hp.opened().back(), "https://example.com/?a=1&b=%20 c");  // passed on unchanged
  for (const char* bad :
       {"https://example.com/\"x", "https://example.com/\nx", "https://example.com/\rx"}) {
    auto s = open_in_browser(app, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "bad url");
  }
  EXPECT_EQ(hp.opened().size(), 1u);
  // An integer browser result is an exit code and is reported as "could not open browser (exit
  // code: N)". An error result's text is returned unchanged.
  hp.set_browser_result(1);
  EXPECT_EQ(open_in_browser(app, "https://example.com/").error(),
            "could not open browser (exit code: 1)");
  hp.set_browser_result(err("Failed to execute child process \"xdg-open\""));
  EXPECT_EQ(open_in_browser(app, "https://example.com/").error(),
            "Failed to execute child process \"xdg-open\"");
}

// On success open_return_url answers the JSON text "null" and opens the URL exactly as received,
// surrounding blanks included. Non-http schemes and URLs with a user name give bad_return_url.
// Text that does not parse as a URL gives the parser's own message, and a quote gives "bad url".
TEST_F(BrowserFixture, OpenReturnUrlCases) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: opened
  } cases[] = {
      {"  https://example.com/run/1  ", nullptr},
      {"http://example.com", nullptr},
      {"ftp://example.com/file", "bad_return_url"},
      {"mailto:a@example.com", "bad_return_url"},
      {"https://user@example.com/", "bad_return_url"},
      {"a few plain words", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://example.com/\"quoted", "bad url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = hp.opened().size();
    auto r = open_return_url(app, c.url);
    if (!c.error) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, "null");
      ASSERT_EQ(hp.opened().size(), before + 1);
      EXPECT_EQ(hp.opened().back(), c.url);  // as received, blanks and all
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(hp.opened().size(), before);
    }
  }
}

TEST_F(BrowserFixture, BillingPageIsTheProductionOrigin) {
  // The billing page is built from the production http origin of the build's endpoints, not from a
  // configured base. The topup opens that page and reports a failing browser the same way as
  // open_in_browser.
  EXPECT_EQ(billing_page_url(), Endpoints::from_build().prod_http + "/inbox?view=billing");
  auto r = billing_open_topup(app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hp.opened().back(), billing_page_url());
  hp.set_browser_result(4);
  EXPECT_EQ(billing_open_topup(app).error(), "could not open browser (exit code: 4)");
}

}  // namespace
}  // namespace vyr::app
