// A client state against the development service in-process: settings pointing at it, a
// memory credential store, and restart_sync counted instead of starting live delivery.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vyr/account/pending.h"
#include "vyr/config/keychain.h"
#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/state/startup.h"
#include "vyr/util/env.h"
#include "vyr/test/support.h"

namespace vyr::account::testing {

// The set-up hook's core steps as a start of the app makes them, on the folder `dir` with
// `store`, against `service`: the state (its host hooks empty), or null after a test failure.
inline std::shared_ptr<AppState> set_up_core(test::LocalService& service,
                                             const test::ScratchDir& dir,
                                             std::shared_ptr<platform::CredentialStore> store) {
  MemEnv env({}, dir.str());
  CoreSetupOptions options;
  options.endpoints = Endpoints{"https://vyr.invalid", "wss://vyr.invalid", service.api_base(),
                                service.gateway_base()};
  options.app_dir = dir.path();
  options.http.extra_ca_file = service.ca_file();
  auto made = setup_core(env, std::move(store), options);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  if (!made.ok()) return nullptr;
  return std::move(made).value();
}

// A valid topic id for a small number: "t_" and 24 hex digits.
inline std::string tid(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "t_%024x", n);
  return buf;
}

inline Subscription sub(std::string id, bool muted = false) {
  Subscription s;
  s.topic_id = std::move(id);
  s.muted = muted;
  s.loudness = 3;
  s.digest = "off";
  return s;
}

// One follow as the service stores it.
inline nlohmann::json follow(const std::string& id, bool muted = false) {
  return {{"topic_id", id}, {"muted", muted},  {"hidden", false},
          {"loudness", 3},  {"digest", "off"}, {"local_alias", ""}};
}

class AccountTest : public vyr::test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto who = service_.sign_in("me@example.test");
    ASSERT_OK(who);
    account_ = who->account;
    session_ = who->session;
  }
  void TearDown() override {
    if (state_) state_->stopping = true;
  }

  std::shared_ptr<AppState> make_state(Config config = {}, bool signed_in = true,
                                       std::string device_key = "") {
    config.http_base = service_.api_base();
    config.ws_base = service_.gateway_base();
    AppData data;
    data.config = std::move(config);
    data.data_dir = dir_.str();
    data.session = signed_in ? session_ : "";
    data.device_key = std::move(device_key);
    Host host;
    host.start_sync = [this](std::shared_ptr<AppState>, uint64_t) { ++restarts_; };
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), std::move(host));
    state_->credentials = store_;
    state_->endpoints = Endpoints{"https://vyr.invalid", "wss://vyr.invalid", service_.api_base(),
                                  service_.gateway_base()};
    return state_;
  }

  // Requests of the client so far, as "METHOD path".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : service_->requests())
      if (r.listener == "api") out.push_back(r.method + " " + r.path);
    return out;
  }
  size_t count_sent(const std::string& what) {
    size_t n = 0;
    for (const auto& s : sent()) n += s == what;
    return n;
  }
  std::vector<std::string> sub_ids() {
    std::vector<std::string> out;
    auto g = state_->lock();
    for (const auto& s : g->config.subscriptions) out.push_back(s.topic_id);
    return out;
  }
  void set_account_follows(const nlohmann::json& list) {
    ASSERT_OK(service_->set_account_follows(account_, list.dump()));
  }
  nlohmann::json account_follows() {
    auto text = service_->account_follows(account_);
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  std::string owned_topic(int n) {
    auto t = service_.create_topic({.id = tid(n), .owner_account = account_});
    return t.ok() ? t->id : "";
  }
  // The topics unfollowed here that wait for the account signed in to `state`.
  static std::vector<std::string> waiting_unfollows(AppState& state) {
    auto g = state.lock();
    const AccountPending* p = pending_for(*g, current_account(*g));
    return p ? p->unfollows : std::vector<std::string>{};
  }
  bool has_topic_token(const std::string& id) {
    return keychain_get(*store_, topic_entry(id)).has_value();
  }

  vyr::test::ScratchDir dir_{"account"};
  std::shared_ptr<platform::MemoryCredentialStore> store_ =
      std::make_shared<platform::MemoryCredentialStore>();
  std::string account_, session_;
  std::atomic<int> restarts_{0};
  std::shared_ptr<AppState> state_;
};

}  // namespace vyr::account::testing
