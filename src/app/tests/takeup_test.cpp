// A keyring that is locked or does not answer when the app starts: what it keeps is neither
// replaced nor taken for absent, and once it answers again (an unlock) the app takes it up
// without a restart. The set-up hook with the accounts' options on the headless platform, against
// the development service (live delivery as the inbox runs it), with the credential store the
// app opens: the keyring (a memory store that can be locked), the private file beside it, each
// entry read once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vyr/app/preferences.h"
#include "vyr/app/setup.h"
#include "vyr/config/keychain.h"
#include "vyr/inbox/sync.h"
#include "vyr/platform/headless.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"
#include "vyr/util/task.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CredentialError;
using Op = platform::MemoryCredentialStore::Op;
using test::wait_until;

class TakeUpTest : public test::ServiceTest {
 protected:
  void TearDown() override {
    if (state_) {
      state_->sync_generation += 1000;  // every task ends at its next check
      stop_tasks(*state_);
    }
    service_.stop();
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard l(mu_);
      for (auto& s : supervisors_)
        if (!s.wait_for(0ms)) return false;
      return true;
    }));
    // The host hooks reach the app and the platform of this fixture: every task that may call
    // them holds the state, so they are done once only the app and the fixture hold it.
    {
      std::lock_guard l(mu_);
      tasks_.clear();
    }
    if (state_) {
      EXPECT_TRUE(wait_until([&] { return state_.use_count() <= 2; }));
    }
    flush_store_files();
  }

  // A device key the service knows, as one minted by an earlier start.
  std::string known_device() {
    net::HttpRequest req;
    req.method = "POST";
    req.url = service_.api_base() + "/v1/devices";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{}";
    auto reply = service_.client()->send(req);
    EXPECT_TRUE(reply.ok() && reply->status == 200);
    if (!reply.ok()) return "";
    return nlohmann::json::parse(reply->body).value("device_key", "");
  }

  // config.json of an earlier start, following `topics`; `legacy_device` as older clients kept it.
  void write_settings(const std::vector<std::string>& topics,
                      std::optional<std::string> legacy_device = std::nullopt) {
    Config c = default_config(endpoints());
    c.env = "dev";
    c.http_base = service_.api_base();
    c.ws_base = service_.gateway_base();
    for (const auto& id : topics) {
      Subscription s;
      s.topic_id = id;
      c.subscriptions.push_back(s);
    }
    c.device = std::move(legacy_device);
    ASSERT_OK(write_config(app_dir() / "config.json", c));
  }

  Endpoints endpoints() {
    return Endpoints{"https://vyr.invalid", "wss://vyr.invalid", service_.api_base(),
                     service_.gateway_base()};
  }
  fs::path app_dir() { return scratch_ / "app"; }

  // The app starts with the keyring answering every call with `error`; the start task runs to
  // its end (restart_sync) before this returns.
  void start(const CredentialError& error) {
    keyring_->fail(Op::kGet, error);
    keyring_->fail(Op::kSet, error);
    keyring_->fail(Op::kRemove, error);
    auto store = platform::make_remembering_store(platform::make_fallback_store(
        keyring_, platform::make_file_store(app_dir() / "credentials.json"), nullptr));
    SetupOptions options;
    options.core.app_dir = app_dir();
    options.core.endpoints = endpoints();
    options.core.http.extra_ca_file = service_.ca_file();
    options.start_sync = [this](std::shared_ptr<AppState> state, uint64_t generation) {
      std::lock_guard l(mu_);
      supervisors_.push_back(spawn("sync_supervisor", [state = std::move(state), generation] {
        inbox::sync_supervisor(state, generation);
      }));
    };
    MemEnv env;
    env.set_current_dir(scratch_.str());
    ASSERT_TRUE(setup_app(app_, env, store, with_account(options)).ok());
    state_ = app_.state<AppState>();
    ASSERT_TRUE(state_);
    std::function<void()> start_task;
    {
      std::lock_guard l(mu_);
      for (auto& [name, fn] : tasks_)
        if (name == "device_startup_task") start_task = fn;
    }
    ASSERT_TRUE(start_task);
    start_task();
  }

  // The keyring is unlocked: it answers again and tells of its reach.
  void unlock() {
    keyring_->heal();
    keyring_->announce_reach();
  }

  // Whether the sync of generation `n` or a later one has started (the take-up ends with one).
  bool sync_started(uint64_t n) {
    std::lock_guard l(mu_);
    return supervisors_.size() >= n;
  }

  std::vector<devservice::LoggedRequest> api_requests(const std::string& method,
                                                      const std::string& path) {
    std::vector<devservice::LoggedRequest> out;
    for (auto& r : service_->requests())
      if (r.listener == "api" && r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  bool sent_with(const std::string& method, const std::string& path, const std::string& bearer) {
    for (const auto& r : api_requests(method, path))
      if (r.header("Authorization") == "Bearer " + bearer) return true;
    return false;
  }

  // The last "vyr-account" view the page got; null when none came.
  nlohmann::json account_event() {
    nlohmann::json last;
    for (const auto& [event, payload] : hp_.events())
      if (event == "vyr-account") last = nlohmann::json::parse(payload);
    return last;
  }

  ConnectionStatus status() { return state_->lock()->status; }

  test::ScratchDir scratch_{"takeup"};
  std::shared_ptr<platform::MemoryCredentialStore> keyring_ =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::HeadlessPlatform hp_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> tasks_;  // guarded by mu_
  std::vector<Task<void>> supervisors_;                               // guarded by mu_
  // The start task is kept to be run by the test; every other task runs at once.
  App app_{hp_.platform(),
           [this](std::string name, std::function<void()> fn) {
             std::lock_guard l(mu_);
             tasks_.emplace_back(name, fn);
             if (name != "device_startup_task") (void)spawn(std::move(name), std::move(fn));
             return true;
           },
           nullptr};
  std::shared_ptr<AppState> state_;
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
