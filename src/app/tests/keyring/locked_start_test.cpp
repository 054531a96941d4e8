// A start with the keyring locked, as on a desktop that signs in by itself and opens the login
// keyring later, against a real Secret Service: the throwaway gnome-keyring of
// run_with_keyring.sh, every call to it counted on the bus. The store as start_core opens it for
// the program, the start as the program makes it (start_fixture.h). Nothing asks the keyring to
// unlock, nothing it keeps is replaced or written elsewhere, each entry costs one question, and
// an unlock while the app runs gives the app its session and its topics' keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../start_fixture.h"
#include "keyring.h"
#include "vyr/config/keychain.h"
#include "vyr/state/startup.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::KeyringLock;
using platform::testing::SecretServiceCalls;
using test::wait_until;

// What an earlier, unlocked start left: this computer signed in, its device known to the
// service, private topics followed with their keys, a public one, and the same follows at the
// account.
struct Earlier {
  test::SignedIn account;
  std::string device;
  std::vector<devservice::TopicInfo> keyed;  // private, their keys in the keyring
  std::string keyless;                       // private, followed without a key; "" when none
  std::string public_topic;
  std::string public_message;  // published before the start
  std::vector<std::string> followed;
};

class LockedKeyringStart : public StartFixture {
 protected:
  void TearDown() override {
    stopping_ = true;
    StartFixture::TearDown();
  }

  // The keyring's entries and the service's side of an earlier start; `keyless` adds a private
  // topic followed without its key, first in the list.
  void prepare(bool keyless, Earlier& e) {
    auto keyring = platform::make_secret_service_store();
    e.device = known_device();
    ASSERT_TRUE(keychain_set(*keyring, kDeviceEntry, e.device));
    auto account = service_.sign_in("kept@example.test");
    ASSERT_OK(account);
    e.account = *account;
    ASSERT_TRUE(keychain_set(*keyring, kSessionEntry, e.account.session));
    if (keyless) {
      auto t = service_.create_topic({.is_private = true});
      ASSERT_OK(t);
      e.keyless = t->id;
      e.followed.push_back(e.keyless);
    }
    for (int i = 0; i < 8; ++i) {
      auto t = service_.create_topic({.is_private = true});
      ASSERT_OK(t);
      ASSERT_TRUE(keychain_set(*keyring, topic_entry(t->id), t->token));
      e.keyed.push_back(*t);
      e.followed.push_back(t->id);
    }
    auto open = service_.create_topic({});
    ASSERT_OK(open);
    e.public_topic = open->id;
    e.followed.push_back(e.public_topic);
    auto published = service_->publish({.topic_id = e.public_topic, .title = "before the start"});
    ASSERT_OK(published);
    e.public_message = published->id;
    nlohmann::json follows = nlohmann::json::array();
    for (const auto& id : e.followed) follows.push_back({{"topic_id", id}});
    ASSERT_OK(service_->set_account_follows(e.account.account, follows.dump()));
    write_settings(e.followed);
  }

  // The store as start_core opens it for the program: the Secret Service with the private file
  // beside it as its fallback, each entry read once.
  std::shared_ptr<platform::CredentialStore> open_store() {
    StartFolders folders;
    folders.app_dir = app_dir();
    folders.log_path = (scratch_ / "vyr.log").string();
    MemEnv env;
    return start_core(env, folders, nullptr, [this] { return stopping_.load(); }).credentials;
  }

  // The private file beside the keyring holds none of the keyring's entries: nothing was
  // written in their place.
  void expect_none_in_the_file(const Earlier& e) {
    auto file = read_file((app_dir() / "credentials.json").string());
    ASSERT_TRUE(file.ok()) << file.error();
    if (!file->has_value()) return;
    const std::string& text = **file;
    std::vector<std::string> entries = {std::string(kDeviceEntry), std::string(kSessionEntry)};
    for (const auto& t : e.keyed) entries.push_back(topic_entry(t.id));
    for (const auto& entry : entries)
      EXPECT_EQ(text.find("\"" + entry + "\""), std::string::npos)
          << entry << " in credentials.json: " << text;
  }

  // What the keyring keeps is what the earlier start left, and nothing was written elsewhere.
  void expect_kept(const Earlier& e) {
    auto keyring = platform::make_secret_service_store();
    auto got = [&](std::string_view entry) {
      auto v = keyring->get(kKeychainService, entry);
      return v.ok() ? v.value() : "(" + v.error().text + ")";
    };
    EXPECT_EQ(got(kDeviceEntry), e.device) << "the keyring's device key";
    EXPECT_EQ(got(kSessionEntry), e.account.session);
    for (const auto& t : e.keyed) EXPECT_EQ(got(topic_entry(t.id)), t.token) << t.id;
    expect_none_in_the_file(e);
  }

  std::atomic<bool> stopping_{false};
};

int count(const std::map<std::string, int>& calls, const std::string& method) {
  auto it = calls.find(method);
  return it == calls.end() ? 0 : it->second;
}

int total(const std::map<std::string, int>& calls) {
  int n = 0;
  for (const auto& [method, times] : calls) n += times;
  return n;
}

std::string listed(const std::map<std::string, int>& calls) {
  std::string out;
  for (const auto& [method, times] : calls)
    out += (out.empty() ? "" : ", ") + method + " " + std::to_string(times);
  return out;
}

// No call asked the keyring to unlock: no Unlock, and no prompt shown or dismissed.
void expect_nothing_asked(const std::map<std::string, int>& calls) {
  for (const char* method : {"Unlock", "Prompt", "Dismiss"})
    EXPECT_EQ(count(calls, method), 0) << method << " reached the service: " << listed(calls);
}

// The default keyring locked at the start, unlocked while the app runs.
TEST_F(LockedKeyringStart, NothingIsAskedOrReplacedAndTheUnlockGivesTheAppItsSecrets) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  Earlier e;
  ASSERT_NO_FATAL_FAILURE(prepare(false, e));
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  // Open again however the case ends, so no later one finds it locked.
  struct Reopen {
    KeyringLock& keyring;
    const char* password;
    ~Reopen() {
      if (keyring.locked() == true) (void)keyring.unlock(password);
    }
  } reopen{keyring, password};
  ASSERT_TRUE(keyring.lock()) << keyring.error();
  ASSERT_EQ(keyring.locked(), true);
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  (void)calls.take();
  service_->clear_requests();

  start_app(open_store());
  // A 401 holds back every topic's live connection until the next sync; the public topic's
  // messages are read all the same, without waiting on the keyring.
  EXPECT_TRUE(wait_until([&] { return state_->lock()->envelope_ids.count(e.public_message) > 0; }))
      << "the public topic was not read";
  ASSERT_TRUE(wait_until([&] { return status().kind == ConnectionStatus::Kind::kAuthRequired; }))
      << "status " << status().detail;
  const auto at_start = calls.take();
  expect_nothing_asked(at_start);
  EXPECT_LE(total(at_start), 3 * static_cast<int>(e.followed.size())) << listed(at_start);
  RecordProperty("calls_per_topic_at_the_locked_start",
                 std::to_string(static_cast<double>(total(at_start)) / e.followed.size()));
  RecordProperty("calls_at_the_locked_start", listed(at_start));
  EXPECT_TRUE(api_requests("POST", "/v1/devices").empty()) << "a device minted";
  EXPECT_EQ(status().detail, "HTTP 401 on " + e.keyed[0].id +
                                 " \u2014 the keyring is locked, so its key could not be read");
  EXPECT_EQ(state_->lock()->session, "");
  expect_none_in_the_file(e);

  const auto unlocked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(keyring.unlock(password)) << keyring.error();
  std::optional<std::chrono::steady_clock::duration> first_read;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& t : e.keyed)
          if (sent_with("GET", "/v1/topics/" + t.id + "/messages", t.token)) {
            first_read = std::chrono::steady_clock::now() - unlocked_at;
            return true;
          }
        return false;
      },
      30s))
      << "no private topic was read with its key after the unlock";
  RecordProperty(
      "ms_from_the_unlock_to_a_private_topic_read",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*first_read).count()));
  ASSERT_TRUE(wait_until(
      [&] {
        if (status().kind != ConnectionStatus::Kind::kConnected) return false;
        for (const auto& t : e.keyed)
          if (service_->gateway_connections(t.id) == 0) return false;
        return service_->gateway_connections(e.public_topic) > 0;
      },
      30s))
      << "status " << status().detail;
  EXPECT_EQ(state_->lock()->session, e.account.session);
  EXPECT_EQ(account_event().value("session_set", false), true);
  for (const auto& t : e.keyed)
    EXPECT_TRUE(sent_with("GET", "/v1/topics/" + t.id + "/messages", t.token)) << t.id;
  expect_nothing_asked(calls.take());
  EXPECT_TRUE(api_requests("POST", "/v1/devices").empty()) << "a device minted";
  expect_kept(e);
}

// Another keyring is locked, ours is open: it hides nothing of ours. A private topic followed
// without a key needs one, as ever; the keys there are read, each once.
TEST_F(LockedKeyringStart, AnotherLockedKeyringHidesNothing) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  Earlier e;
  ASSERT_NO_FATAL_FAILURE(prepare(true, e));
  KeyringLock other;
  ASSERT_TRUE(other.create_other_locked("another keyring", "another-password")) << other.error();
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  (void)calls.take();
  service_->clear_requests();

  start_app(open_store());
  ASSERT_TRUE(wait_until([&] { return status().kind == ConnectionStatus::Kind::kAuthRequired; }))
      << "status " << status().detail;
  const auto at_start = calls.take();
  expect_nothing_asked(at_start);
  EXPECT_LE(total(at_start), 3 * static_cast<int>(e.followed.size())) << listed(at_start);
  RecordProperty("calls_per_topic_beside_another_locked_keyring",
                 std::to_string(static_cast<double>(total(at_start)) / e.followed.size()));
  RecordProperty("calls_beside_another_locked_keyring", listed(at_start));
  EXPECT_EQ(status().detail, "HTTP 401 on " + e.keyless +
                                 " \u2014 private topic needs vyr_sk_ or vyr_pk_; public topics "
                                 "need only the id");
  EXPECT_EQ(state_->lock()->session, e.account.session);
  for (const auto& t : e.keyed)
    EXPECT_TRUE(sent_with("GET", "/v1/topics/" + t.id + "/messages", t.token)) << t.id;
  EXPECT_TRUE(api_requests("POST", "/v1/devices").empty()) << "a device minted";
  expect_kept(e);
}

}  // namespace
}  // namespace vyr::app
