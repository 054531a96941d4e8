// A keyring that is locked or does not answer when the app starts: what it keeps is neither
// replaced nor taken for absent, and once it answers again (an unlock) the app takes it up
// without a restart. The start as the program makes it (start_fixture.h), with the credential
// store the app opens: the keyring (a memory store that can be locked), the private file beside
// it, each entry read once.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "start_fixture.h"
#include "vyr/config/keychain.h"
#include "vyr/test/support.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CredentialError;
using Op = platform::MemoryCredentialStore::Op;
using test::wait_until;

class TakeUpTest : public StartFixture {
 protected:
  // The app starts with the keyring answering every call with `error`, and the private file
  // beside it, as the app opens them, each entry read once.
  void start(const CredentialError& error) {
    keyring_->fail(Op::kGet, error);
    keyring_->fail(Op::kSet, error);
    keyring_->fail(Op::kRemove, error);
    start_app(platform::make_remembering_store(platform::make_fallback_store(
        keyring_, platform::make_file_store(app_dir() / "credentials.json"), nullptr)));
  }

  // The keyring is unlocked: it answers again and tells of its reach.
  void unlock() {
    keyring_->heal();
    keyring_->announce_reach();
  }

  std::shared_ptr<platform::MemoryCredentialStore> keyring_ =
      std::make_shared<platform::MemoryCredentialStore>();
};

struct KeyringCase {
  const char* name;
  CredentialError error;
  const char* status_why;  // how the status line names it
};
void PrintTo(const KeyringCase& k, std::ostream* os) { *os << k.name; }
const KeyringCase kKeyrings[] = {
    {"Locked", platform::credential_locked(), "the keyring is locked"},
    {"Silent", platform::credential_unreachable("no answer within 5000 ms"),
     "the keyring did not answer"},
};

// What the keyring keeps beside the device key of an earlier start.
enum class Kept {
  kSession,       // the session of a signed-in computer
  kDeviceKey,     // nothing else: a signed-out computer
  kTopicKey,      // the key of a private topic followed here
  kLegacyDevice,  // and config.json an older device key, as older clients kept it there
};
const char* kept_name(Kept k);
void PrintTo(Kept k, std::ostream* os) { *os << kept_name(k); }
const char* kept_name(Kept k) {
  switch (k) {
    case Kept::kSession:
      return "Session";
    case Kept::kDeviceKey:
      return "DeviceKey";
    case Kept::kTopicKey:
      return "TopicKey";
    case Kept::kLegacyDevice:
      return "LegacySecretInConfig";
  }
  return "";
}

class TakeUpRow : public TakeUpTest,
                  public ::testing::WithParamInterface<std::tuple<KeyringCase, Kept>> {};

// The start replaces nothing the keyring keeps, sends nothing in its place and says why; the
// unlock takes it up: signed in and synced, the stored device key used (never a new one), the
// topic read with its key and the status line cleared.
TEST_P(TakeUpRow, NothingIsReplacedAtStartAndTheUnlockTakesItUp) {
  const auto& [keyring, kept] = GetParam();
  auto public_topic = service_.create_topic({});
  ASSERT_OK(public_topic);
  std::string followed = public_topic->id;
  const std::string device = known_device();
  ASSERT_TRUE(keychain_set(*keyring_, kDeviceEntry, device));
  test::SignedIn account;
  std::string account_topic, topic_key, old_device;
  if (kept == Kept::kSession) {
    auto a = service_.sign_in("kept@example.test");
    auto t = service_.create_topic({});
    ASSERT_OK(a);
    ASSERT_OK(t);
    account = *a;
    account_topic = t->id;
    ASSERT_TRUE(keychain_set(*keyring_, kSessionEntry, account.session));
    ASSERT_OK(service_->set_account_follows(
        account.account, nlohmann::json::array({{{"topic_id", account_topic}}}).dump()));
  } else if (kept == Kept::kTopicKey) {
    auto t = service_.create_topic({.is_private = true});
    ASSERT_OK(t);
    followed = t->id;
    topic_key = t->token;
    ASSERT_TRUE(keychain_set(*keyring_, topic_entry(followed), topic_key));
  } else if (kept == Kept::kLegacyDevice) {
    old_device = known_device();
  }
  write_settings({followed},
                 kept == Kept::kLegacyDevice ? std::optional(old_device) : std::nullopt);
  service_->clear_requests();
  test::LogCapture log;

  start(keyring.error);
  ASSERT_TRUE(wait_until([&] { return status().kind != ConnectionStatus::Kind::kConnecting; }));
  const std::string why = "(" + keyring.error.text + ")";
  EXPECT_TRUE(api_requests("POST", "/v1/devices").empty()) << "a device minted";
  EXPECT_FALSE(fs::exists(app_dir() / "credentials.json")) << "written in the keyring's place";
  for (const auto& r : service_->requests()) {
    for (const auto& secret : {device, account.session, old_device})
      if (!secret.empty()) {
        EXPECT_NE(r.header("Authorization"), "Bearer " + secret) << r.path;
      }
  }
  switch (kept) {
    case Kept::kSession:
      EXPECT_EQ(state_->lock()->session, "");
      EXPECT_TRUE(log.has("WARN the session could not be read from the credential store " + why +
                          "; it is taken up once the store can be read"));
      break;
    case Kept::kDeviceKey:
      EXPECT_EQ(state_->lock()->device_key, "");
      EXPECT_TRUE(log.has("WARN no device key minted: the stored one could not be read " + why +
                          "; it is used once the credential store can be read"));
      break;
    case Kept::kTopicKey:
      EXPECT_EQ(status().kind, ConnectionStatus::Kind::kAuthRequired);
      EXPECT_EQ(status().detail, "HTTP 401 on " + followed + " \u2014 " + keyring.status_why +
                                     ", so its key could not be read");
      break;
    case Kept::kLegacyDevice: {
      auto g = state_->lock();
      EXPECT_EQ(g->device_key, old_device);
      EXPECT_EQ(g->config.device, old_device) << "config.json keeps it";
      g.release();
      EXPECT_TRUE(
          log.has("INFO config.json keeps vyr_dk until the credential store can be read " + why));
      break;
    }
  }

  unlock();
  switch (kept) {
    case Kept::kSession: {
      // Announced before and after the steps of a signed-in start.
      ASSERT_TRUE(wait_until([&] {
        size_t n = 0;
        for (const auto& [event, payload] : hp_.events()) n += event == "vyr-account";
        return n >= 2;
      }));
      EXPECT_EQ(account_event().value("session_set", false), true);
      EXPECT_EQ(state_->lock()->session, account.session);
      auto merges = api_requests("POST", "/v1/me/merge");
      ASSERT_EQ(merges.size(), 1u);
      EXPECT_EQ(merges[0].header("Authorization"), "Bearer " + account.session);
      EXPECT_EQ(nlohmann::json::parse(merges[0].body).value("device_key", ""), device);
      EXPECT_TRUE(sent_with("GET", "/v1/me/subscriptions", account.session));
      bool has_account_topic = false;
      for (const auto& s : state_->lock()->config.subscriptions)
        has_account_topic |= s.topic_id == account_topic;
      EXPECT_TRUE(has_account_topic) << "the account's follows came";
      break;
    }
    case Kept::kDeviceKey:
    case Kept::kLegacyDevice:
      ASSERT_TRUE(wait_until([&] { return sync_started(2); }));
      EXPECT_EQ(state_->lock()->device_key, device);
      EXPECT_TRUE(sent_with("PUT", "/v1/devices/me/subscriptions", device))
          << "the device follows waited for the key";
      EXPECT_EQ(account_event().value("device_set", false), true);
      break;
    case Kept::kTopicKey:
      ASSERT_TRUE(wait_until(
          [&] { return sync_started(2) && status().kind == ConnectionStatus::Kind::kConnected; }));
      EXPECT_TRUE(sent_with("GET", "/v1/topics/" + followed + "/messages", topic_key));
      break;
  }
  EXPECT_TRUE(api_requests("POST", "/v1/devices").empty()) << "a device minted";
  EXPECT_TRUE(log.has("INFO took up from the credential store: "));
}

INSTANTIATE_TEST_SUITE_P(Keyrings, TakeUpRow,
                         ::testing::Combine(::testing::ValuesIn(kKeyrings),
                                            ::testing::Values(Kept::kSession, Kept::kDeviceKey,
                                                              Kept::kTopicKey,
                                                              Kept::kLegacyDevice)),
                         [](const ::testing::TestParamInfo<TakeUpRow::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  kept_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vyr::app
