#include <functional>

#include "account_fixture.h"
#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/preferences.h"
#include "vyr/account/subscriptions.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/util/file.h"

namespace vyr::account::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

const std::string A = tid(0xa), B = tid(0xb), C = tid(0xc);
const std::string kPk = "vyr_pk_live_" + std::string(20, 'p');

std::string view_of(const AppData& d) {
  json subs = json::array();
  for (const auto& s : d.config.subscriptions)
    subs.push_back({s.topic_id, s.local_alias, s.muted, s.loudness, s.digest});
  return subs.dump();
}

class SaveTest : public AccountTest {
 protected:
  SaveRequest request(std::vector<SubIn> rows) {
    return {service_.api_base(), service_.gateway_base(), true, std::move(rows)};
  }
};

TEST_F(SaveTest, RowsBecomeSubscriptionsWithTheirEdgeRules) {
  Config config;
  config.subscriptions = {sub(A), sub(B)};
  config.topic_id = A;
  auto state = make_state(config, /*signed_in=*/false);
  store_topic_token(*store_, A, kPk);        // kept when the row leaves the token empty
  store_topic_token(*store_, B, kPk + "b");  // B leaves the list: forgotten
  store_topic_token(*store_, C, kPk + "c");  // picked up for the new topic
  state->lock()->digest[A] = Pending{A, DigestMode::kHourly, 1, {}, 1, ""};
  auto answer = save_subscriptions(
      state,
      request({SubIn{.topic_id = "  " + A + " ",
                     .local_alias = " home ",
                     .loudness = 9,
                     .digest = "Hourly "},
               SubIn{.topic_id = "   "}, SubIn{.topic_id = C, .digest = "weekly"}}),
      view_of);
  ASSERT_OK(answer);
  EXPECT_EQ(json::parse(*answer), json::parse(R"([[")" + A + R"(","home",false,5,"hourly"],[")" +
                                              C + R"(","",false,3,"off"]])"));
  auto g = state->lock();
  EXPECT_TRUE(g->config.dnd);
  EXPECT_EQ(g->config.pending_prefs, Ids{A});    // the alias and loudness changed
  EXPECT_EQ(g->config.pending_follows, Ids{C});  // new here
  EXPECT_EQ(keychain_get(*store_, topic_entry(A)), kPk);
  EXPECT_EQ(keychain_get(*store_, topic_entry(C)), kPk + "c");
  EXPECT_FALSE(has_topic_token(B));
  EXPECT_EQ(g->digest.count(A), 1u);  // still hourly: the batch stays
  EXPECT_EQ(g->token, kPk);           // the first topic's token
  EXPECT_EQ(restarts_.load(), 1);
  // Signed out: the device follows push would run, but there is no device key.
  EXPECT_TRUE(sent().empty());
  // No secret in config.json.
  auto text = read_file((dir_ / "config.json").string());
  ASSERT_OK(text);
  EXPECT_EQ((*text)->find("vyr_pk_"), std::string::npos);
}

TEST_F(SaveTest, PlaceholderTokenRefusesTheRowsButKeepsTheBases) {
  Config config;
  config.subscriptions = {sub(A)};
  auto state = make_state(config, false);
  for (const char* token : {"vyr_pk_live_", "not-a-token"}) {
    auto answer =
        save_subscriptions(state, request({SubIn{.topic_id = B, .token = token}}), view_of);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "token looks like a placeholder. Paste the full vyr_pk_live_\u2026 key.");
  }
  EXPECT_EQ(sub_ids(), Ids{A});
  EXPECT_TRUE(state->lock()->config.dnd);
  EXPECT_EQ(restarts_.load(), 0);
  auto bad_base =
      save_subscriptions(state, {"http://x", service_.gateway_base(), false, {}}, view_of);
  EXPECT_EQ(bad_base.error(), "http_base must be https:// (TLS only)");
}

TEST_F(SaveTest, DigestChangeDropsTheBatchAndAnEmptyListForgetsEverything) {
  Config config;
  config.subscriptions = {sub(A), sub(B)};
  config.subscriptions[0].digest = "hourly";
  config.topic_id = A;
  config.pending_follows = {A};
  config.pending_prefs = {B};
  auto state = make_state(config, false);
  state->lock()->digest[A] = Pending{A, DigestMode::kHourly, 1, {}, 1, ""};
  ASSERT_OK(save_subscriptions(state, request({SubIn{.topic_id = A, .digest = "daily"}}), view_of));
  EXPECT_TRUE(state->lock()->digest.empty());
  ASSERT_OK(save_subscriptions(state, request({}), view_of));
  auto g = state->lock();
  EXPECT_TRUE(g->config.subscriptions.empty());
  EXPECT_TRUE(g->config.pending_follows.empty());
  EXPECT_TRUE(g->config.pending_prefs.empty());
  EXPECT_EQ(g->config.topic_id, A);
}

TEST_F(SaveTest, SignedInSavePushesSettingsSyncsAndAnswersTheSyncError) {
  auto state = make_state();
  ASSERT_OK(save_subscriptions(state, request({SubIn{.topic_id = A}}), view_of));
  EXPECT_EQ(sent(), (Ids{"PUT /v1/me/settings", "GET /v1/me/subscriptions", "GET /v1/topics",
                         "PUT /v1/me/subscriptions"}));
  EXPECT_EQ(account_follows().size(), 1u);
  // 51 rows: saved here, restarted, answered "follow_limit".
  std::vector<SubIn> rows;
  for (int i = 1; i <= 51; ++i) rows.push_back(SubIn{.topic_id = tid(i)});
  auto answer = save_subscriptions(state, request(rows), view_of);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "follow_limit");
  EXPECT_EQ(sub_ids().size(), 51u);
  EXPECT_EQ(restarts_.load(), 2);
}

std::vector<std::string> follow_ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.value("topic_id", ""));
  return out;
}

// A page built before a sync brought in follows made elsewhere must not put its older list back:
// its save names the generation it was built from and is refused, changing nothing.
TEST_F(SaveTest, SaveFromAPageOlderThanTheSettingsIsRefusedAndChangesNothing) {
  set_account_follows(json::array({follow(A), follow(B), follow(C, true)}));
  Config config;
  config.subscriptions = {sub(A)};
  auto state = make_state(config);
  const std::string page = settings_generation(state->lock()->config);
  ASSERT_OK(account_follow_sync(state));  // the follows made elsewhere arrive
  ASSERT_EQ(sub_ids(), (Ids{A, B, C}));
  const Config synced = state->lock()->config;
  service_->clear_requests();

  SaveRequest stale = request({SubIn{.topic_id = A, .local_alias = "edited"}});
  stale.generation = page;
  auto answer = save_subscriptions(state, stale, view_of);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kStaleSave);
  EXPECT_EQ(state->lock()->config, synced) << "nothing changed, not even dnd";
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(follow_ids(account_follows()), (Ids{A, B, C}));

  // Rebuilt from the current settings, the same edit is taken.
  SaveRequest fresh = request({SubIn{.topic_id = A, .local_alias = "edited"}, SubIn{.topic_id = B},
                               SubIn{.topic_id = C, .muted = true}});
  fresh.generation = settings_generation(synced);
  ASSERT_OK(save_subscriptions(state, fresh, view_of));
  EXPECT_EQ(follow_ids(account_follows()), (Ids{A, B, C}));
  EXPECT_EQ(account_follows()[0]["local_alias"], "edited");
}

TEST(SettingsGeneration, FollowsEveryFieldASaveReplacesAndNothingElse) {
  Config base;
  base.http_base = "https://a.example";
  base.ws_base = "wss://a.example";
  base.subscriptions = {sub(A), sub(B)};
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"topic added", [](Config& c) { c.subscriptions.push_back(sub(C)); }, true},
      {"topic removed", [](Config& c) { c.subscriptions.pop_back(); }, true},
      {"order", [](Config& c) { std::swap(c.subscriptions[0], c.subscriptions[1]); }, true},
      {"muted", [](Config& c) { c.subscriptions[1].muted = true; }, true},
      {"hidden", [](Config& c) { c.subscriptions[1].hidden = true; }, true},
      {"alias", [](Config& c) { c.subscriptions[0].local_alias = "x"; }, true},
      {"loudness", [](Config& c) { c.subscriptions[0].loudness = 5; }, true},
      {"digest", [](Config& c) { c.subscriptions[0].digest = "daily"; }, true},
      {"dnd", [](Config& c) { c.dnd = true; }, true},
      {"base", [](Config& c) { c.http_base = "https://b.example"; }, true},
      // Field text moved across a boundary still reads differently.
      {"boundary",
       [](Config& c) {
         c.http_base += "w";
         c.ws_base = "ss://a.example";
       },
       true},
      {"token", [](Config& c) { c.subscriptions[0].token = kPk; }, false},
      {"group_by_run", [](Config& c) { c.group_by_run = true; }, false},
      {"pending lists", [](Config& c) { c.pending_prefs = {A}; }, false},
  };
  const std::string before = settings_generation(base);
  EXPECT_EQ(before.size(), 16u);
  for (const Case& c : cases) {
    Config changed = base;
    c.change(changed);
    EXPECT_EQ(settings_generation(changed) != before, c.changes) << c.name;
  }
}

// A topic removed here while signed in leaves the account's list too, also when the account
// could not be reached at the save; signed out, a removal touches nothing of the account.
TEST_F(SaveTest, RemovedTopicLeavesTheAccountInsteadOfComingBack) {
  set_account_follows(json::array({follow(A), follow(B), follow(C)}));
  Config config;
  config.subscriptions = {sub(A), sub(B), sub(C)};
  auto state = make_state(config);
  ASSERT_OK(
      save_subscriptions(state, request({SubIn{.topic_id = A}, SubIn{.topic_id = C}}), view_of));
  EXPECT_EQ(follow_ids(account_follows()), (Ids{A, C}));
  EXPECT_EQ(sub_ids(), (Ids{A, C}));
  EXPECT_TRUE(waiting_unfollows(*state).empty());

  // The account refuses: the removal stays pending until a sync sends it.
  service_->inject_reply_fault(
      {.path_prefix = "/v1/me/subscriptions", .status = 500, .body = R"({"error":"down"})"});
  auto refused = save_subscriptions(state, request({SubIn{.topic_id = A}}), view_of);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "down");
  EXPECT_EQ(waiting_unfollows(*state), Ids{C});
  service_->clear_faults();
  ASSERT_OK(sync_subscriptions(state, view_of));
  EXPECT_EQ(follow_ids(account_follows()), (Ids{A}));
  EXPECT_EQ(sub_ids(), (Ids{A}));
  EXPECT_TRUE(waiting_unfollows(*state).empty());

  // Followed again before any sync: no longer pending removal.
  service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions", .status = 500});
  (void)save_subscriptions(state, request({}), view_of);
  EXPECT_EQ(waiting_unfollows(*state), Ids{A});
  (void)save_subscriptions(state, request({SubIn{.topic_id = A}}), view_of);
  EXPECT_TRUE(waiting_unfollows(*state).empty());
  service_->clear_faults();

  // Signed out, a removal is the device's business alone.
  auto signed_out = make_state(config, false);
  ASSERT_OK(save_subscriptions(signed_out, request({SubIn{.topic_id = A}}), view_of));
  EXPECT_TRUE(waiting_unfollows(*signed_out).empty());
}

// A topic key stays while a follow of the topic made here waits for an account, whoever removes
// the topic here (the signed-in account's save or sync), so that account reads the topic once it
// signs in; a key the settings held alone moves into the store. A removal saved signed out ends
// the follow, and the key goes with it. A topic no follow waits for loses its key every time.
TEST_F(SaveTest, ATopicKeyStaysWhileAFollowOfItWaitsForSomeAccount) {
  struct Case {
    const char* name;
    bool signed_in;
    bool key_in_settings;  // A's key is a copy in the settings: the store did not take it
    std::function<void(const std::shared_ptr<AppState>&)> remove;  // removes A and B here
    bool a_key_kept;
    bool a_still_waits;
  };
  auto save_none = [this](const std::shared_ptr<AppState>& s) {
    (void)save_subscriptions(s, request({}), view_of);
  };
  const Case cases[] = {
      {"another account's save", true, false, save_none, true, true},
      {"another account's sync", true, false,
       [this](const std::shared_ptr<AppState>& s) {
         set_account_follows(json::array());
         ASSERT_OK(account_follow_sync(s));
       },
       true, true},
      {"another account's save, key in the settings", true, true, save_none, true, true},
      {"a save signed out ends the follow", false, false, save_none, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.subscriptions = {sub(A), sub(B)};
    (void)keychain_remove(*store_, topic_entry(A));
    if (c.key_in_settings)
      config.subscriptions[0].token = kPk;
    else
      store_topic_token(*store_, A, kPk);
    store_topic_token(*store_, B, kPk + "b");
    auto state = make_state(config, c.signed_in);
    state->lock()->account_pending = {{.account_id = "acc_waiting",
                                       .session = session_tag("vyr_sess_" + std::string(24, 'w')),
                                       .follows = {PendingFollow{.topic_id = A, .keyed = true}}}};

    c.remove(state);

    EXPECT_TRUE(sub_ids().empty());
    EXPECT_EQ(has_topic_token(A), c.a_key_kept);
    if (c.a_key_kept) {
      EXPECT_EQ(keychain_get(*store_, topic_entry(A)), kPk);
    }
    EXPECT_FALSE(has_topic_token(B));
    EXPECT_EQ(inbox::waits_as_follow(*state->lock(), A), c.a_still_waits);
  }
}

// The topic flag commands signed in, signed out with a device key, and with neither.
TEST_F(SaveTest, TopicFlagReachesTheServiceTheWayTheComputerIsKnown) {
  struct Case {
    const char* name;
    bool signed_in;
    bool device_key;
    Ids requests;
  };
  for (const Case& c :
       {Case{"signed in",
             true,
             false,
             {"GET /v1/me/subscriptions", "GET /v1/topics", "PUT /v1/me/subscriptions"}},
        Case{"device key", false, true, {"PUT /v1/devices/me/subscriptions"}},
        Case{"neither", false, false, {}}}) {
    SCOPED_TRACE(c.name);
    set_account_follows(json::array({follow(A)}));
    Config config;
    config.subscriptions = {sub(A)};
    std::string key;
    auto state = make_state(config, c.signed_in);
    if (c.device_key) {
      ensure_device_key(state);
      key = state->lock()->device_key;
    }
    service_->clear_requests();
    auto answer = set_topic_muted(state, " " + A + " ", true, view_of, account_follow_ups());
    ASSERT_OK(answer);
    EXPECT_EQ(sent(), c.requests);
    auto g = state->lock();
    EXPECT_TRUE(g->config.subscriptions[0].muted);
    // Sent to the account: no longer pending. Otherwise pending until it is.
    EXPECT_EQ(g->config.pending_prefs, c.signed_in ? Ids{} : Ids{A});
  }
}

TEST_F(SaveTest, TopicFlagKeepsItsPendingMarkWhenTheAccountRefuses) {
  Config config;
  config.subscriptions = {sub(A)};
  auto state = make_state(config);
  service_->inject_reply_fault(
      {.path_prefix = "/v1/me/subscriptions", .status = 500, .body = R"({"error":"down"})"});
  vyr::test::LogCapture log;
  ASSERT_OK(set_topic_hidden(state, A, true, view_of, account_follow_ups()));
  EXPECT_TRUE(log.has("ERROR PUT /v1/me/subscriptions after topic pref: down"));
  EXPECT_EQ(state->lock()->config.pending_prefs, Ids{A});
}

TEST_F(SaveTest, SwitchesAreSavedAndKeepUnfollowedOffScrubsAtOnce) {
  Config config;
  config.keep_unfollowed = true;
  auto state = make_state(config, false);
  {
    auto g = state->lock();
    Envelope e;
    e.id = "e1";
    e.topic_id = B;
    g->envelopes.push_back(e);
    g->envelope_ids.insert("e1");
  }
  ASSERT_OK(set_keep_unfollowed(*state, true, view_of));
  EXPECT_EQ(state->lock()->envelopes.size(), 1u);
  ASSERT_OK(set_keep_unfollowed(*state, false, view_of));
  EXPECT_TRUE(state->lock()->envelopes.empty());  // nothing followed, still scrubbed
  ASSERT_OK(set_preview_on_lock(*state, true, view_of));
  ASSERT_OK(set_diagnostics(*state, true, view_of));
  auto text = read_file((dir_ / "config.json").string());
  ASSERT_OK(text);
  auto j = json::parse(**text);
  EXPECT_EQ(j["diagnostics"], true);
  EXPECT_EQ(j["preview_on_lock"], true);
  EXPECT_EQ(j["keep_unfollowed"], false);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SaveTest, RowsAreReadStrictly) {
  for (const char* bad :
       {R"([{"topicId":"a","muted":true,"muted":false}])", R"([{"localAlias":"x"}])",
        R"([{"topicId":"a","loudness":256}])", R"([{"topicId":"a","digest":3}])"}) {
    EXPECT_FALSE(vyr::json::parse<std::vector<SubIn>>(bad).ok()) << bad;
  }
  auto ok = vyr::json::parse<std::vector<SubIn>>(
      R"([{"topicId":"a","loudness":null,"digest":null,"extra":1}])");
  ASSERT_OK(ok);
  EXPECT_FALSE((*ok)[0].loudness.has_value());
}

}  // namespace
}  // namespace vyr::account::testing
