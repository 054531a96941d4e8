#include "vyr/app/signin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "vyr/platform/headless.h"
#include "vyr/state/app_state.h"
#include "vyr/test/support.h"
#include "run_at_once.h"

namespace vyr::app {
namespace {

// The sign-in commands as the page invokes them: their argument keys, the settings view as the
// answer, and the system browser the Google sign-in starts.
struct SignInCommands : test::ServiceTest {
  platform::HeadlessPlatform hp;
  App app{hp.platform(), run_at_once(), nullptr};
  Dispatcher d{app};
  test::ScratchDir dir{"signin-cmd"};

  void SetUp() override {
    test::ServiceTest::SetUp();
    register_signin_commands(d);
    hp.set_invoke_handler([this](platform::Invoke inv) { d.handle(std::move(inv)); });
  }
  void manage() {
    AppData data;
    data.config.http_base = service_.api_base();
    data.data_dir = dir.str();
    auto state = std::make_shared<AppState>(std::move(data), service_.client(), Host{});
    app.manage(state, state->loud_flag);
  }
  std::pair<bool, std::string> invoke(const std::string& cmd, const std::string& args) {
    std::vector<std::pair<bool, std::string>> answers;
    EXPECT_TRUE(hp.invoke(cmd, args,
                          [&](bool ok, std::string t) { answers.emplace_back(ok, std::move(t)); }));
    return answers.size() == 1 ? answers[0]
                               : std::pair<bool, std::string>{false, "no single answer"};
  }
};

TEST_F(SignInCommands, ArgumentsStateAndAnswers) {
  EXPECT_EQ(invoke("peek_session", "{}").second, state_not_managed("peek_session"));
  manage();
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(
      invoke("magic_link_request", "{}"),
      R(false,
        "invalid args `email` for command `magic_link_request`: command magic_link_request missing "
        "required key email"));
  EXPECT_EQ(invoke("magic_link_complete", R"({"link":1})").second.rfind("invalid args `link`", 0),
            0u);
  EXPECT_EQ(invoke("sign_in_with_session", R"({"session":"nope"})"),
            R(false, "that is not an vyr_sess_ session"));
  EXPECT_EQ(invoke("magic_link_request", R"({"email":"a@example.com"})"), R(true, "null"));
  EXPECT_EQ(invoke("peek_session", "{}"), R(false, "not signed in"));

  auto who = service_.sign_in("cmd@example.com");
  ASSERT_OK(who);
  auto signed_in = invoke("sign_in_with_session", nlohmann::json{{"session", who->session}}.dump());
  ASSERT_TRUE(signed_in.first) << signed_in.second;
  auto view = nlohmann::json::parse(signed_in.second);
  EXPECT_EQ(view["session_set"], true);
  EXPECT_EQ(view["account_email"], "cmd@example.com");
  EXPECT_EQ(invoke("peek_session", "{}"), R(true, nlohmann::json(who->session).dump()));
  auto out = invoke("google_signout", "{}");
  ASSERT_TRUE(out.first);
  EXPECT_EQ(nlohmann::json::parse(out.second)["session_set"], false);

  // The headless opener answers a failure: the command fails with the opener's text, and the
  // browser was handed Google's authorization page.
  hp.set_browser_result(3);
  EXPECT_EQ(invoke("google_signin", "{}"), R(false, "could not open browser (exit code: 3)"));
  ASSERT_EQ(hp.opened().size(), 1u);
  EXPECT_EQ(hp.opened()[0].rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=", 0), 0u);
}

// The user's cancel ends a Google sign-in that waits for the browser; with none waiting it
// changes nothing.
TEST_F(SignInCommands, CancelEndsTheWaitForTheBrowser) {
  manage();
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(invoke("google_signin_cancel", "{}"), R(true, "null"));
  std::pair<bool, std::string> answer;
  std::thread waiting([&] { answer = invoke("google_signin", "{}"); });
  ASSERT_TRUE(test::wait_until([&] { return hp.opened().size() == 1; }));
  EXPECT_EQ(invoke("google_signin_cancel", "{}"), R(true, "null"));
  waiting.join();
  EXPECT_EQ(answer, R(false, "sign-in canceled"));
}

// After any sign-in the account shown is the new one: a name pulled for the previous account is
// not shown for another, whatever the new account's profile reply holds (no account_id, nothing,
// a refusal, an unreadable member). The same account signing in again keeps its name until its
// profile says otherwise.
TEST_F(SignInCommands, NoNameOfThePreviousAccountIsShownAfterASignIn) {
  manage();
  auto a = service_.sign_in("ann@example.com");
  auto b = service_.sign_in("bea@example.com");
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(service_->set_account_profile(a->account, R"({"display_name":"Ann"})"));
  ASSERT_OK(service_->set_account_profile(b->account, R"({"display_name":"Bea"})"));
  // Signs in with a fresh session of `account`; the profile pull gets `profile_reply` (status 0:
  // the service's own reply). Answers the view's display_name.
  auto sign_in = [&](const std::string& account, int status, const char* profile_reply) {
    (void)invoke("google_signout", "{}");
    auto session = service_->create_session(account);
    EXPECT_TRUE(session.ok());
    if (status != 0)
      service_->inject_reply_fault(
          {.count = 1, .path_prefix = "/v1/me/profile", .status = status, .body = profile_reply});
    auto r = invoke("sign_in_with_session", nlohmann::json{{"session", *session}}.dump());
    EXPECT_TRUE(r.first) << r.second;
    return r.first ? nlohmann::json::parse(r.second)["display_name"].get<std::string>()
                   : std::string("<failed>");
  };
  struct Case {
    const char* name;
    int status;
    const char* reply;
    const char* shown;
  };
  const Case cases[] = {
      {"profile without account_id", 200, R"({"display_name":"Bee"})", "Bee"},
      {"empty profile", 200, "{}", ""},
      {"profile refused", 500, R"({"error":"down"})", ""},
      {"profile unreadable", 200, R"({"display_name":null})", ""},
      {"profile as the service keeps it", 0, "", "Bea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sign_in(a->account, 0, ""), "Ann");
    EXPECT_EQ(sign_in(b->account, c.status, c.reply), c.shown);
  }
  ASSERT_EQ(sign_in(a->account, 0, ""), "Ann");
  EXPECT_EQ(sign_in(a->account, 500, R"({"error":"down"})"), "Ann") << "the same account";
}

}  // namespace
}  // namespace vyr::app
