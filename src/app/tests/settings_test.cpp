/*
 * Tests the settings layer: the view get_config builds from an AppState, the checks and writes of
 * save_config, and queue_pending_follow. SettingsFixture builds one AppState per test over a
 * scratch data directory, with an in-memory credential store and the build's endpoints, and
 * captures the log lines written meanwhile. Its helpers read the view, save through the production
 * endpoints, copy the config under the state's lock, and parse config.json from disk. The tests
 * check that secrets appear only as hints, that a refused save changes nothing, and that tokens go
 * to the store or fall back to the config file. They also check how a new topic is appended and
 * queued to be followed.
 */
#include "vyr/app/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/net/http_client.h"
#include "vyr/util/log.h"
#include "vyr/test/support.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kApiToken = "abcdefghijklmnopqrstuvwxyz0123";  // a plain API token
const std::string kPublishKey = "vyr_pk_0123456789abcdefXYZ";    // a publish key
const std::string kTopicA = "t_00000000000000000000000a";
const std::string kTopicB = "t_00000000000000000000000b";

// One AppState over a temporary data directory and an in-memory credential store, plus the
// log lines written meanwhile.
struct SettingsFixture : ::testing::Test {
  test::ScratchDir scratch{"settings"};
  const fs::path dir = scratch.path();
  // The test keeps this pointer too, so it can seed the store or make it fail; make_state gives
  // the state the same store.
  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<AppState> state;
  test::LogCapture log;
  Endpoints endpoints = Endpoints::from_build();

  void make_state(Config config, std::string token = "") {
    AppData data;
    data.config = std::move(config);
    // The token goes straight into AppData, as if an earlier start had loaded it.
    data.token = std::move(token);
    data.data_dir = dir;
    auto http = net::HttpClient::create({});
    ASSERT_OK(http);
    state = std::make_shared<AppState>(std::move(data), *http, Host{});
    state->credentials = store;
    state->endpoints = endpoints;
  }
  Config base_config() { return default_config(endpoints); }
  json view() {
    auto r = get_config(*state);
    EXPECT_TRUE(r.ok());
    return json::parse(*r);
  }
  Result<std::string> save(const std::string& topic, const std::string& token) {
    // The production endpoints pass the https check, so in these saves only the topic and the
    // token vary.
    return save_config(state, endpoints.prod_http, endpoints.prod_ws, topic, token);
  }
  Config config() { return state->lock()->config; }
  json file() {
    std::ifstream f(dir / "config.json");
    // With exceptions off, a missing or unreadable file parses to a discarded value instead of
    // throwing.
    return json::parse(f, nullptr, false);
  }
};

TEST_F(SettingsFixture, ViewWithNothingSet) {
  make_state(base_config());
  json v = view();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // nlohmann's parse sorts keys; the order itself is checked on the text.
  auto text = *get_config(*state);
  // Position 0 shows that http_base is the first key of the text.
  EXPECT_EQ(text.find("{\"http_base\":"), 0u);
  EXPECT_LT(text.find("\"display_name\""), text.find("\"app_version\""));
  EXPECT_EQ(v["token_set"], false);
  EXPECT_EQ(v["token_hint"], "");
  EXPECT_EQ(v["session_set"], false);
  EXPECT_EQ(v["device_set"], false);
  EXPECT_EQ(v["diagnostics"], true);
  EXPECT_EQ(v["app_version"], "0.2.3");
  EXPECT_EQ(v["subscriptions"], json::array());
}

TEST_F(SettingsFixture, TopicTokenFromStoreShowsOnlyAsHints) {
  Config c = base_config();
  Subscription a;
  a.topic_id = kTopicA;
  a.digest = " Daily";
  Subscription b;
  b.topic_id = kTopicB;
  b.digest = "weekly";
  c.subscriptions = {a, b};
  ASSERT_TRUE(keychain_set(*store, topic_entry(kTopicA), kPublishKey));
  make_state(c);
  json v = view();
  EXPECT_EQ(v["token_set"], true);
  // The top-level flag reports the stored topic key, but its hint stays empty; only the
  // subscription shows the hint.
  EXPECT_EQ(v["token_hint"], "");
  EXPECT_EQ(v["subscriptions"][0]["token_set"], true);
  EXPECT_EQ(v["subscriptions"][0]["token_hint"], token_hint(kPublishKey));
  // " Daily" comes back as "daily", and "weekly" comes back as "off".
  EXPECT_EQ(v["subscriptions"][0]["digest"], "daily");
  EXPECT_EQ(v["subscriptions"][1]["digest"], "off");
  EXPECT_EQ(v["subscriptions"][1]["token_set"], false);
  EXPECT_EQ(v.dump().find(kPublishKey), std::string::npos);
}

TEST_F(SettingsFixture, SessionAndDeviceFlags) {
  make_state(base_config());
  {
    auto g = state->lock();
    g->session = "vyr_sess_0123456789abcdef0123";
    g->device_key = "vyr_dk_0123456789abcdef";
  }
  json v = view();
  EXPECT_EQ(v["session_set"], true);
  EXPECT_EQ(v["device_set"], true);
}

TEST_F(SettingsFixture, EmptyTokenKeepsStoredTokenAndRestartsSync) {
  make_state(base_config(), kApiToken);
  // With no topic and no token, the stored token stays, the sync generation goes from 0 to 1, and
  // the file is written.
  auto r = save("", "");
  ASSERT_OK(r);
  EXPECT_EQ(state->lock()->token, kApiToken);
  EXPECT_EQ(state->sync_generation.load(), 1u);
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  EXPECT_EQ(json::parse(*r)["token_hint"], token_hint(kApiToken));
}

TEST_F(SettingsFixture, RefusalsChangeNothing) {
  make_state(base_config(), kApiToken);
  const Config before = config();
  struct Case {
    std::string http, ws, token, error;
  } cases[] = {
      {endpoints.prod_http, endpoints.prod_ws, "vyr_pk_live_",
       "token looks like a placeholder (e.g. vyr_pk_live_). Paste the full publish key."},
      {"http://plain.example", endpoints.prod_ws, kApiToken,
       "http_base must be https:// (TLS only)"},
  };
  for (const auto& c : cases) {
    auto r = save_config(state, c.http, c.ws, kTopicA, c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The whole Config is compared, so any field a refused save touched would show here.
  EXPECT_EQ(config(), before);
  EXPECT_EQ(state->lock()->token, kApiToken);
  EXPECT_EQ(state->sync_generation.load(), 0u);
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST_F(SettingsFixture, NewTopicIsAppendedAndQueuedOnce) {
  Config c = base_config();
  Subscription a;
  a.topic_id = kTopicA;
  c.subscriptions = {a};
  c.topic_id = kTopicA;
  make_state(c);
  ASSERT_TRUE(save(kTopicB, kPublishKey).ok());
  // The second save of the same topic adds no second subscription and queues nothing more.
  ASSERT_TRUE(save(kTopicB, kPublishKey).ok());
  Config after = config();
  ASSERT_EQ(after.subscriptions.size(), 2u);
  EXPECT_EQ(after.subscriptions[1].topic_id, kTopicB);
  // A new subscription starts at loudness 3 with its digest off.
  EXPECT_EQ(after.subscriptions[1].loudness, 3);
  EXPECT_EQ(after.subscriptions[1].digest, "off");
  EXPECT_EQ(after.pending_follows, std::vector<std::string>{kTopicB});
  EXPECT_EQ(keychain_get(*store, topic_entry(kTopicB)), kPublishKey);
  // The key is kept under the topic's entry and under the token entry as well.
  EXPECT_EQ(keychain_get(*store, kTokenEntry), kPublishKey);
  EXPECT_EQ(file().dump().find(kPublishKey), std::string::npos);  // the store holds it
  EXPECT_TRUE(log.has(" INFO token stored in OS keychain (" + token_hint(kPublishKey) + ")"));
}

TEST_F(SettingsFixture, FirstTopicComesFromMigrationAndIsNotQueued) {
  make_state(base_config());
  // With no subscriptions, the first topic saved becomes the first subscription and is not queued.
  ASSERT_TRUE(save(kTopicA, kPublishKey).ok());
  Config after = config();
  ASSERT_EQ(after.subscriptions.size(), 1u);
  EXPECT_EQ(after.subscriptions[0].topic_id, kTopicA);
  EXPECT_TRUE(after.pending_follows.empty());
}

TEST_F(SettingsFixture, EmptyTopicTakesFirstSubscription) {
  Config c = base_config();
  Subscription a;
  a.topic_id = kTopicA;
  c.subscriptions = {a};
  make_state(c);
  // A blank topic trims to empty, and the first subscription's id is taken.
  ASSERT_TRUE(save("  ", "").ok());
  EXPECT_EQ(config().topic_id, kTopicA);
}

TEST_F(SettingsFixture, NoTokenAnywhereAddsNothingButSaves) {
  Config c = base_config();
  Subscription a;
  a.topic_id = kTopicA;
  c.subscriptions = {a};
  make_state(c);
  // With no token given and none stored, topic B is not added to the subscriptions, yet it becomes
  // the current topic and is written to the file.
  ASSERT_TRUE(save(kTopicB, "").ok());
  Config after = config();
  EXPECT_EQ(after.subscriptions.size(), 1u);
  EXPECT_TRUE(after.pending_follows.empty());
  EXPECT_EQ(after.topic_id, kTopicB);
  EXPECT_EQ(file()["topic_id"], kTopicB);
}

TEST_F(SettingsFixture, RefusingStoreKeepsTokenInConfigFile) {
  make_state(base_config());
  // The store refuses every set as unreachable, so the token falls back to the config file and a
  // WARN is logged.
  store->fail(
      platform::MemoryCredentialStore::Op::kSet,
      platform::CredentialError{platform::CredentialErrorKind::kUnreachable, "no secret service"});
  ASSERT_TRUE(save("", kApiToken).ok());
  EXPECT_EQ(file()["token"], kApiToken);
  EXPECT_TRUE(
      log.has(" WARN keychain unavailable; token in 0600 config (" + token_hint(kApiToken) + ")"));
}

TEST_F(SettingsFixture, FailedWriteAnswersErrorWithoutNewGeneration) {
  make_state(base_config());
  // A regular file named blocker means dir/blocker/inside cannot be created, so writing
  // config.json fails.
  std::ofstream(dir / "blocker") << "x";
  state->lock()->data_dir = dir / "blocker" / "inside";
  auto r = save(kTopicA, kApiToken);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(state->sync_generation.load(), 0u);
  // The in-memory token changed even though nothing was saved and the generation stayed at 0.
  EXPECT_EQ(state->lock()->token, kApiToken);  // AppData keeps the change
}

TEST(QueuePendingFollowTest, TrimsAndSkipsDuplicates) {
  Config c;
  // The first id is trimmed to "t_x", so the second call is a duplicate and skipped. "T_X" is kept
  // because the comparison keeps case, and the blank id adds nothing.
  queue_pending_follow(c, "  t_x ");
  queue_pending_follow(c, "t_x");
  queue_pending_follow(c, "T_X");
  queue_pending_follow(c, "   ");
  EXPECT_EQ(c.pending_follows, (std::vector<std::string>{"t_x", "T_X"}));
}

}  // namespace
}  // namespace vyr::app
