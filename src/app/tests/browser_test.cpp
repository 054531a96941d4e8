#include "vyr/app/browser.h"

#include <gtest/gtest.h>

#include "vyr/config/config.h"
#include "vyr/platform/headless.h"
#include "run_at_once.h"

namespace vyr::app {
namespace {

struct BrowserFixture : ::testing::Test {
  platform::HeadlessPlatform hp;
  App app{hp.platform(), run_at_once(), nullptr};
};

TEST_F(BrowserFixture, NavigationDecisions) {
  struct Case {
    const char* url;
    bool stays;           // the web view navigates
    const char* browser;  // what the browser starter receives (nullptr: nothing)
  } cases[] = {
      {"vyr://app/index.html", true, nullptr},
      {"vyr://app/index.html#prefs", true, nullptr},
      {"blob:vyr://app/0b1c", true, nullptr},
      {"about:blank", true, nullptr},
      // Top-level data: pages are refused (they would replace the app); nothing is opened.
      {"data:text/html,<h1>x</h1>", false, nullptr},
      {"DATA:text/plain,x", false, nullptr},
      {"http://localhost:8080/x", true, nullptr},
      {"https://localhost/", true, nullptr},
      {"http://127.0.0.2/", true, nullptr},
      {"http://127.255.0.1:9/", true, nullptr},
      {"http://[::1]:3000/", true, nullptr},
      {"http://localhost.example.com/", false, "http://localhost.example.com/"},
      {"http://0.0.0.0/", false, "http://0.0.0.0/"},
      {"http://[::2]/", false, "http://[::2]/"},
      {"https://example.com/a b?q=1#f", false, "https://example.com/a%20b?q=1#f"},
      {"HTTPS://Example.COM", false, "https://example.com/"},
      {"https://user@example.com/", false, nullptr},
      {"https://user:pw@example.com/", false, nullptr},
      {"http://user@localhost/", true, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"mailto:someone@example.com", false, nullptr},
      {"ftp://example.com/", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = hp.opened().size();
    EXPECT_EQ(navigation_policy(app, c.url), c.stays);
    auto opened = hp.opened();
    if (c.browser) {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), c.browser);
    } else {
      EXPECT_EQ(opened.size(), before);
    }
  }
}

TEST_F(BrowserFixture, RefusedUrlIsNotOpenedAndFailureIsDropped) {
  hp.set_browser_result(
      err("Failed to execute child process \"xdg-open\" (No such file or directory)"));
  EXPECT_FALSE(navigation_policy(app, "https://example.com/"));
}

TEST_F(BrowserFixture, OpenInBrowserOutcomes) {
  EXPECT_TRUE(open_in_browser(app, "https://example.com/?a=1&b=%20 c").ok());
  EXPECT_EQ(hp.opened().back(), "https://example.com/?a=1&b=%20 c");  // passed on unchanged
  for (const char* bad :
       {"https://example.com/\"x", "https://example.com/\nx", "https://example.com/\rx"}) {
    auto s = open_in_browser(app, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "bad url");
  }
  EXPECT_EQ(hp.opened().size(), 1u);
  hp.set_browser_result(1);
  EXPECT_EQ(open_in_browser(app, "https://example.com/").error(),
            "could not open browser (exit code: 1)");
  hp.set_browser_result(err("Failed to execute child process \"xdg-open\""));
  EXPECT_EQ(open_in_browser(app, "https://example.com/").error(),
            "Failed to execute child process \"xdg-open\"");
}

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
      ASSERT_TRUE(r.ok()) << r.error();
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
  EXPECT_EQ(billing_page_url(), Endpoints::from_build().prod_http + "/inbox?view=billing");
  auto r = billing_open_topup(app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hp.opened().back(), billing_page_url());
  hp.set_browser_result(4);
  EXPECT_EQ(billing_open_topup(app).error(), "could not open browser (exit code: 4)");
}

}  // namespace
}  // namespace vyr::app
