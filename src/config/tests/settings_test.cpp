/*
 * Drives load_settings, load_token and the keychain helpers against an in-memory credential store
 * whose operations can be failed, tampered with or healed. A legacy config.json holding every kind
 * of secret is loaded, saved through config_to_save and loaded again. The tests check that secrets
 * move into the store only when it can be read and written, and that config.json keeps its copies
 * otherwise. They also check that a well-shaped store value wins. The fixture's env_ and store_
 * persist across loads within one test, so a second load sees what the first moved.
 */
#include "vyr/config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "vyr/config/keychain.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;

const Endpoints kEndpoints{"https://api.vyr.example", "wss://gateway.vyr.example",
                           "https://localhost:47811", "wss://localhost:47812"};
// Each value is the shortest that token_looks_valid accepts: 16 characters after its prefix, so 25
// for the session and 23 for the others.
const std::string kSession = "vyr_sess_" + std::string(16, 's');
const std::string kDevice = "vyr_dk_" + std::string(16, 'd');
const std::string kApi = "vyr_pk_" + std::string(16, 'a');
const std::string kTopicToken = "vyr_sk_" + std::string(16, 't');

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyr-settings-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An older config.json that still carries every kind of secret.
  void write_legacy_file() {
    // The session carries " Bearer " so that loading must normalize it, while the raw text is what
    // reaches the store.
    std::ofstream(dir_ / "config.json")
        << "{\"endpoint_set\": true, \"token\": \"" << kApi << "\", \"session\": \" Bearer "
        << kSession << "\", \"device\": \"" << kDevice
        << "\", \"subscriptions\": [{\"topic_id\": \"t_1\", \"token\": \"" << kTopicToken
        << "\"}]}";
  }
  std::string file_text() {
    std::ifstream in(dir_ / "config.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  LoadedSettings load() { return load_settings(dir_, kEndpoints, env_, store_); }
  // config_to_save gets the live values so it can decide which legacy copies config.json must
  // still carry.
  Status save(const LoadedSettings& s) {
    return write_config(dir_ / "config.json",
                        config_to_save(s.config, s.token, s.session, s.device_key));
  }

  fs::path dir_;
  MemEnv env_;
  MemoryCredentialStore store_;
};

TEST_F(SettingsTest, ConfigOnlySecretsSurviveASaveAndARestart) {
  write_legacy_file();
  LoadedSettings first = load();
  EXPECT_EQ(first.token, kApi);
  EXPECT_EQ(first.session, kSession);
  EXPECT_EQ(first.device_key, kDevice);
  // The session entry keeps the legacy text exactly as written; only reading normalizes it.
  EXPECT_EQ(keychain_get(store_, "vyr_sess"), " Bearer " + kSession);
  EXPECT_EQ(topic_token(store_, "t_1", std::nullopt), kTopicToken);

  ASSERT_TRUE(save(first).ok());
  const std::string text = file_text();
  for (const std::string& secret : {kApi, kSession, kDevice, kTopicToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked into\n" << text;
  }

  LoadedSettings second = load();
  EXPECT_EQ(second.token, kApi);
  EXPECT_EQ(second.session, kSession);
  EXPECT_EQ(second.device_key, kDevice);
  // The subscription's own token, passed as the fallback, is unset after the move and save, so the
  // value comes from the store.
  EXPECT_EQ(topic_token(store_, "t_1", second.config.subscriptions.at(0).token), kTopicToken);
}

TEST_F(SettingsTest, RefusedStoreKeepsSecretsInTheFile) {
  write_legacy_file();
  // This set failure stays until heal(). Reads still work, so nothing is recorded as unread and
  // every secret stays in config.json.
  store_.fail(MemoryCredentialStore::Op::kSet, platform::credential_unreachable("locked"));
  LoadedSettings first = load();
  EXPECT_EQ(first.session, kSession) << "nobody is signed out";
  ASSERT_TRUE(save(first).ok());
  for (const std::string& secret : {kApi, kSession, kDevice, kTopicToken}) {
    EXPECT_NE(file_text().find(secret), std::string::npos) << secret << " was lost";
  }
  // Once the store works again the next start moves them and the next save drops them.
  store_.heal();
  LoadedSettings second = load();
  ASSERT_TRUE(save(second).ok());
  EXPECT_EQ(file_text().find(kSession), std::string::npos);
  EXPECT_EQ(load().session, kSession);
}

// A store that could not be read (a locked keyring, one that did not answer) may keep newer
// secrets than config.json: the start marks what it could not read, writes nothing over it and
// leaves config.json its copies, which serve meanwhile. A start that reads the store moves them.
TEST_F(SettingsTest, AStoreOutOfReachIsMarkedAndNothingIsMovedOverIt) {
  const platform::CredentialError errors[] = {platform::credential_locked(),
                                              platform::credential_unreachable("no answer")};
  for (const auto& error : errors) {
    SCOPED_TRACE(error.text);
    MemoryCredentialStore store;
    write_legacy_file();
    store.fail(MemoryCredentialStore::Op::kGet, error);
    LoadedSettings s = load_settings(dir_, kEndpoints, env_, store);
    // A failed read stops each move before its write, so the store sees no writes at all.
    EXPECT_EQ(store.writes(), 0) << "written over what the store keeps";
    for (const auto* unread : {&s.unread.token, &s.unread.session, &s.unread.device_key}) {
      ASSERT_TRUE(unread->has_value());
      EXPECT_EQ((*unread)->text, error.text);
      EXPECT_EQ((*unread)->locked, error.locked);
    }
    std::vector<std::string> kept;
    for (const auto& k : s.kept_in_config) kept.push_back(k.entry);
    // The order follows move_secrets_to_store: token, session, device, then each subscription's
    // topic entry.
    EXPECT_EQ(kept, (std::vector<std::string>{"token", "vyr_sess", "vyr_dk", "topic:t_1"}));
    // config.json keeps the raw legacy text, blanks and Bearer included.
    EXPECT_EQ(s.config.session, " Bearer " + kSession);
    EXPECT_EQ(s.config.subscriptions.at(0).token, kTopicToken);
    EXPECT_EQ(s.session, kSession) << "config.json's copy serves meanwhile";
    EXPECT_EQ(s.device_key, kDevice);

    store.heal();
    LoadedSettings again = load_settings(dir_, kEndpoints, env_, store);
    EXPECT_FALSE(again.unread.any());
    EXPECT_TRUE(again.kept_in_config.empty());
    EXPECT_FALSE(again.config.session) << "moved once the store reads";
    EXPECT_EQ(keychain_get(store, "vyr_dk"), kDevice);
  }
}

TEST_F(SettingsTest, StoreWinsWhenWellShaped) {
  // The stored session is 29 characters, so it passes and beats config.json's copy.
  // "vyr_sess_short" has only 14, below 25, so the legacy copy serves instead.
  const std::string stored = "vyr_sess_" + std::string(20, 'n');
  ASSERT_TRUE(keychain_set(store_, "vyr_sess", stored));
  write_legacy_file();
  EXPECT_EQ(load().session, stored);
  // An ill-shaped stored value falls back to config.json's.
  ASSERT_TRUE(keychain_set(store_, "vyr_sess", "vyr_sess_short"));
  write_legacy_file();
  EXPECT_EQ(load().session, kSession);
  // A valid token of the wrong kind is no session.
  ASSERT_TRUE(keychain_set(store_, "vyr_sess", kApi));
  std::ofstream(dir_ / "config.json") << "{\"session\": \"" << kDevice << "\"}";
  EXPECT_EQ(load().session, "");
}

TEST_F(SettingsTest, TokenFromEnvironmentIsNeverWritten) {
  // The leading blanks are normalized away. VYR_TOPIC_ID makes migrate_legacy_topic create a
  // subscription carrying this token, which the move then sends to the topic's store entry.
  env_.set("VYR_TOKEN", "  " + kApi);
  env_.set("VYR_TOPIC_ID", "t_env");
  LoadedSettings s = load();
  EXPECT_EQ(s.token, kApi);
  ASSERT_EQ(s.config.subscriptions.size(), 1u);
  EXPECT_FALSE(s.config.subscriptions[0].token) << "the legacy topic's token went to the store";
  EXPECT_EQ(topic_token(store_, "t_env", std::nullopt), kApi);
  ASSERT_TRUE(save(s).ok());
  EXPECT_EQ(file_text().find(kApi), std::string::npos);
}

// Precedence is the store, then config, then VYR_TOKEN, each taken only when valid. The quoted,
// blank-padded variable is normalized, and "vyr_pk_live_short" fails because only 5 characters
// follow vyr_pk_live_.
TEST_F(SettingsTest, LoadTokenOrder) {
  const std::string stored = "vyr_sk_" + std::string(16, 'k');
  const std::string config = "vyr_pk_" + std::string(16, 'c');
  const std::string var = "vyr_pk_live_" + std::string(16, 'v');
  struct Case {
    std::optional<std::string> stored, config, var;
    std::string want;
  } cases[] = {
      {stored, config, var, stored},
      {"junk", config, var, config},
      {std::nullopt, "junk", " '" + var + "' ", var},
      {std::nullopt, std::nullopt, "vyr_pk_live_short", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    if (c.stored) {
      ASSERT_TRUE(keychain_set(store, "token", *c.stored));
    }
    MemEnv env;
    if (c.var) env.set("VYR_TOKEN", *c.var);
    EXPECT_EQ(load_token(store, c.config, env), c.want);
  }
}

TEST_F(SettingsTest, KeychainRemoveIsDoneWhenTheEntryIsGone) {
  ASSERT_TRUE(keychain_set(store_, "vyr_sess", kSession));
  EXPECT_TRUE(keychain_remove(store_, "vyr_sess"));
  EXPECT_FALSE(keychain_get(store_, "vyr_sess"));
  EXPECT_TRUE(keychain_remove(store_, "vyr_sess")) << "already gone";
  store_.fail(MemoryCredentialStore::Op::kRemove, platform::credential_unreachable("away"), 1);
  EXPECT_FALSE(keychain_remove(store_, "vyr_sess"));
}

TEST_F(SettingsTest, KeychainSetChecksTheValueReadBack) {
  EXPECT_TRUE(keychain_set(store_, "token", kApi));
  // keychain_set reads the value back and compares it, so a write that lands altered returns
  // false.
  store_.tamper_writes([](std::string_view v) { return std::string(v) + "x"; });
  EXPECT_FALSE(keychain_set(store_, "token", kApi));
  store_.tamper_writes(nullptr);
  store_.fail(MemoryCredentialStore::Op::kGet, platform::credential_failed("x"), 1);
  EXPECT_FALSE(keychain_set(store_, "token", kApi)) << "write ok, read back failed";
  store_.fail(MemoryCredentialStore::Op::kSet, platform::credential_failed("x"), 1);
  EXPECT_FALSE(keychain_set(store_, "token", kApi));
}

TEST_F(SettingsTest, TopicTokenPrefersAWellShapedStoreEntry) {
  // The stored "junk" is ill shaped, so the blank-padded fallback serves, normalized. Once the
  // store holds a valid token, even of another kind, it beats the fallback.
  store_topic_token(store_, "t_1", "junk");
  EXPECT_EQ(topic_token(store_, "t_1", " " + kTopicToken), kTopicToken);
  store_topic_token(store_, "t_1", kApi);
  EXPECT_EQ(topic_token(store_, "t_1", kTopicToken), kApi);
  store_topic_token(store_, "", kApi);
  store_topic_token(store_, "t_2", "");
  // Only the first two calls wrote: an empty topic or an empty token writes nothing.
  EXPECT_EQ(store_.writes(), 2);
}

}  // namespace
}  // namespace vyr
