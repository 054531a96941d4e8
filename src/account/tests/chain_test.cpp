#include "account_fixture.h"
#include "vyr/account/chain.h"
#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/profile.h"

namespace vyr::account::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

const std::string kKey = "vyr_dk_" + std::string(20, 'd');

// The grouping switch changed here, recorded for the signed-in account as the commands do.
void change_grouping(AppState& state, bool on) {
  auto g = state.lock();
  g->config.group_by_run = on;
  ASSERT_OK(note_settings_change(*g));
}

TEST_F(AccountTest, StartChainRunsInOrderAndEndsWithRestart) {
  owned_topic(0x0f);
  ASSERT_OK(service_->set_account_profile(account_, R"({"display_name":"Ada"})"));
  ASSERT_OK(service_->set_account_settings(account_, R"({"dnd":true})"));
  auto state = make_state();
  vyr::test::LogCapture log;
  device_startup_steps(state);
  EXPECT_EQ(restarts_.load(), 0);
  restart_sync(state);
  EXPECT_EQ(restarts_.load(), 1);
  const Ids order = {"POST /v1/devices",         "POST /v1/me/merge",        "GET /v1/me",
                     "GET /v1/topics",           "GET /v1/me/subscriptions", "GET /v1/topics",
                     "PUT /v1/me/subscriptions", "GET /v1/me/profile",       "GET /v1/me/settings"};
  EXPECT_EQ(sent(), order);
  EXPECT_TRUE(log.has("INFO minted anonymous device key"));
  EXPECT_TRUE(log.has("INFO merged device into account"));
  EXPECT_TRUE(log.has("INFO followed owned topics"));
  EXPECT_TRUE(log.has("INFO account follow sync: 1 topic(s), dropped 0, scrubbed 0"));
  auto g = state->lock();
  EXPECT_TRUE(device_key_from(g->device_key).has_value());
  EXPECT_EQ(keychain_get(*store_, kDeviceEntry), g->device_key);
  EXPECT_EQ(g->account_email, "me@example.test");
  EXPECT_EQ(g->display_name, "Ada");
  EXPECT_TRUE(g->config.dnd);
  EXPECT_EQ(g->config.pending_follows, Ids{});
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find(g->device_key), std::string::npos) << line;
}

// Each step failing in turn: the failure is logged with its fixed prefix (or not at all) and the
// chain still reaches restart_sync.
TEST_F(AccountTest, EveryStepFailingInTurnLeavesTheChainGoing) {
  struct Case {
    const char* prefix;
    int count, status;
    const char* body;
    std::vector<const char*> logged;
  };
  const std::vector<Case> cases = {
      {"/v1/devices", 1, 500, R"({"error":"boom"})", {"ERROR POST /v1/devices: boom"}},
      {"/v1/devices", 1, 200, R"({"device_id":"d"})", {}},  // no key in the reply: nothing kept
      {"/v1/me/merge", 1, 401, "", {"ERROR POST /v1/me/merge: unauthorized"}},
      {"/v1/me/merge", 1, 409, R"({"error":"device_merged"})", {}},
      {"/v1/me", 2, 500, "oops", {"ERROR POST /v1/me/merge: 500", "ERROR GET /v1/me: 500"}},
      {"/v1/topics", 1, 501, "", {"ERROR GET /v1/topics: server too old"}},
      {"/v1/topics",
       2,
       503,
       "",
       {"ERROR GET /v1/topics: 503", "ERROR account follow sync: GET /v1/topics: 503"}},
      {"/v1/me/subscriptions", 1, 500, R"({"error":"down"})", {"ERROR account follow sync: down"}},
      {"/v1/me/profile", 1, 401, "", {}},
      {"/v1/me/settings", 1, 200, R"({"dnd":null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.status));
    service_->clear_requests();
    service_->inject_reply_fault(
        {.count = c.count, .path_prefix = c.prefix, .status = c.status, .body = c.body});
    restarts_ = 0;
    auto state = make_state();
    vyr::test::LogCapture log;
    device_startup_steps(state);
    account_chain(state);  // as after a sign-in: the same steps, then restart_sync
    EXPECT_EQ(restarts_.load(), 1);
    service_->clear_faults();
    for (const char* line : c.logged) EXPECT_TRUE(log.has(line)) << line;
    size_t errors = 0;
    for (const auto& l : log.lines()) errors += l.find(" ERROR ") != std::string::npos;
    EXPECT_EQ(errors, c.logged.size());
    EXPECT_EQ(count_sent("GET /v1/me/settings"), 2u);  // the last step ran both times
  }
}

TEST_F(AccountTest, DeviceKeyIsMintedOnceAndReused) {
  auto state = make_state({}, /*signed_in=*/false);
  ensure_device_key(state);
  std::string key;
  {
    auto g = state->lock();
    key = g->device_key;
  }
  ASSERT_TRUE(device_key_from(key));
  // The mint: no Authorization, an empty object; then the push with the new key.
  auto reqs = service_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].path, "/v1/devices/me/subscriptions");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + key);
  // Kept in the credential store; config.json carries it only while the store cannot.
  EXPECT_EQ(keychain_get(*store_, kDeviceEntry), key);
  auto json_text = read_file((dir_ / "config.json").string());
  ASSERT_OK(json_text);
  EXPECT_EQ((*json_text)->find(key), std::string::npos);
  store_->fail(platform::MemoryCredentialStore::Op::kSet,
               platform::credential_unreachable("locked"));
  {
    auto g = state->lock();
    g->device_key.clear();
  }
  ensure_device_key(state);
  std::string second = state->lock()->device_key;
  json_text = read_file((dir_ / "config.json").string());
  ASSERT_OK(json_text);
  EXPECT_NE((*json_text)->find(second), std::string::npos);
  store_->heal();
  {
    auto g = state->lock();
    g->device_key = key;
  }
  // A second start with the key: no mint, no push.
  service_->clear_requests();
  ensure_device_key(state);
  EXPECT_TRUE(sent().empty());
  // The command answers it normalised, or "unauthorized".
  {
    auto g = state->lock();
    g->device_key = "  " + key + " ";
  }
  EXPECT_EQ(*device_key(*state), "\"" + key + "\"");
  state->lock()->device_key = "";
  EXPECT_EQ(device_key(*state).error(), "unauthorized");
}

TEST_F(AccountTest, MergeKeepsPreferencesChangedHere) {
  auto state = make_state({}, /*signed_in=*/false);
  ensure_device_key(state);
  std::string key = state->lock()->device_key;
  // The device told the service it follows A unmuted; here A was muted since.
  ASSERT_OK(service_->set_account_follows(account_, "[]"));
  {
    auto g = state->lock();
    g->config.subscriptions = {sub(tid(0xa), false)};
  }
  push_device_follows(state);
  {
    auto g = state->lock();
    g->config.subscriptions[0].muted = true;
    g->config.pending_prefs = {tid(0xa)};
    g->session = session_;
  }
  vyr::test::LogCapture log;
  merge_device(state);
  EXPECT_TRUE(log.has("INFO merged device into account"));
  {
    auto g = state->lock();
    ASSERT_EQ(g->config.subscriptions.size(), 1u);
    EXPECT_TRUE(g->config.subscriptions[0].muted);
    EXPECT_EQ(g->config.pending_prefs, Ids{tid(0xa)});
  }
  // Merged: a second merge and a device push are answered "device_merged", silently.
  merge_device(state);
  state->lock()->session = "";
  push_device_follows(state);
  EXPECT_EQ(log.count("ERROR"), 0u);
  // A 500 without JSON on the push is logged with the three digits.
  service_->inject_reply_fault(
      {.path_prefix = "/v1/devices/me/subscriptions", .status = 500, .body = "<html>"});
  push_device_follows(state);
  EXPECT_TRUE(log.has("ERROR PUT device follows: 500"));
}

TEST_F(AccountTest, ProfilePullAndSettingsPush) {
  ASSERT_OK(service_->set_account_profile(account_, R"({"display_name":"Ada"})"));
  auto state = make_state();
  state->lock()->account_email = "kept@example.test";
  service_->inject_reply_fault(
      {.path_prefix = "/v1/me/profile", .status = 200, .body = R"({"primary_email":""})"});
  pull_account_profile(state);
  {
    auto g = state->lock();
    EXPECT_EQ(g->account_email, "kept@example.test");
    EXPECT_EQ(g->display_name, "");
  }
  change_grouping(*state, true);
  ASSERT_OK(push_account_settings(state));
  auto reqs = service_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().body, R"({"dnd":false,"group_by_run":true})");
  vyr::test::LogCapture log;
  service_->inject_reply_fault({.path_prefix = "/v1/me/settings", .status = 501});
  change_grouping(*state, false);
  auto refused = push_account_settings(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), settings_not_sent_text("server too old"));
  EXPECT_TRUE(log.has("ERROR PUT /v1/me/settings: server too old"));
}

// The pulled profile gives every member a default: a reply without account_id (or without
// anything) still replaces the display name; null or another type leaves the previous values.
TEST_F(AccountTest, PulledProfileMembersTakeTheirDefaults) {
  struct Case {
    const char* reply;
    const char* name;   // the display name afterwards
    const char* email;  // the account e-mail afterwards
  };
  const Case cases[] = {
      {"{}", "", "old@example.test"},
      {R"({"display_name":"Bea"})", "Bea", "old@example.test"},
      {R"({"primary_email":"bea@example.test","display_name":"Bea","avatar_url":""})", "Bea",
       "bea@example.test"},
      {R"({"account_id":"acc_x","display_name":"Bea","extra":[1]})", "Bea", "old@example.test"},
      {R"({"display_name":null})", "Old", "old@example.test"},
      {R"({"account_id":null,"display_name":"Bea"})", "Old", "old@example.test"},
      {R"({"account_id":7,"display_name":"Bea"})", "Old", "old@example.test"},
      {R"(["acc_x"])", "Old", "old@example.test"},
  };
  auto state = make_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      auto g = state->lock();
      g->display_name = "Old";
      g->account_email = "old@example.test";
    }
    service_->clear_faults();
    service_->inject_reply_fault(
        {.count = 1, .path_prefix = "/v1/me/profile", .status = 200, .body = c.reply});
    pull_account_profile(state);
    auto g = state->lock();
    EXPECT_EQ(g->display_name, c.name);
    EXPECT_EQ(g->account_email, c.email);
  }
}

// A push the account refused is no success: the change stays here, is not overwritten by the
// account's older copy, and goes out again with the next follow sync that reaches the account.
TEST_F(AccountTest, RefusedSettingsPushIsKeptAndSentAgainAtTheNextSuccessfulSync) {
  auto state = make_state();
  state->lock()->session = session_;
  const std::string settings_path = "/v1/me/settings";
  auto puts = [&] {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.method == "PUT" && r.path == settings_path;
    return n;
  };
  struct Fault {
    const char* name;
    int status;
    bool cut;  // the connection ends inside the reply
  };
  for (const Fault& f : {Fault{"500", 500, false}, Fault{"connection lost", 200, true}}) {
    SCOPED_TRACE(f.name);
    const bool want = !state->lock()->config.group_by_run;
    service_->inject_reply_fault({.count = 1,
                                  .path_prefix = settings_path,
                                  .status = f.status,
                                  .body = R"({"dnd":false,"group_by_run":false})",
                                  .close_mid_reply = f.cut});
    change_grouping(*state, want);
    auto pushed = push_account_settings(state);
    ASSERT_FALSE(pushed.ok());
    EXPECT_NE(pushed.error().find("sent again at the next sync"), std::string::npos);
    EXPECT_TRUE(settings_wait(*state->lock()));

    pull_account_profile(state);
    EXPECT_EQ(state->lock()->config.group_by_run, want) << "the account's older copy stays out";

    const size_t before = puts();
    ASSERT_OK(account_follow_sync(state));
    EXPECT_EQ(puts(), before + 1) << "sent again with the sync";
    EXPECT_FALSE(settings_wait(*state->lock()));
    pull_account_profile(state);
    EXPECT_EQ(state->lock()->config.group_by_run, want) << "the account took it";
    ASSERT_OK(account_follow_sync(state));
    EXPECT_EQ(puts(), before + 1) << "nothing pending, nothing sent";
  }
}

}  // namespace
}  // namespace vyr::account::testing
