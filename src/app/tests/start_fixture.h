// A start of the app as the program makes it, for the tests of what a start does with a credential
// store it cannot read (a locked keyring, one that does not answer) and of the take-up once it
// can: the set-up hook with the accounts' and the inbox's options on the headless platform,
// against the development service (live delivery as the inbox runs it), with the credential store
// each test opens. The start task is run by the test, to its end, before start() returns.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr/app/inbox_hooks.h"
#include "vyr/app/preferences.h"
#include "vyr/app/setup.h"
#include "vyr/inbox/sync.h"
#include "vyr/platform/credential_store.h"
#include "vyr/platform/headless.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"
#include "vyr/util/task.h"

namespace vyr::app {

class StartFixture : public test::ServiceTest {
 protected:
  void TearDown() override {
    if (state_) {
      state_->sync_generation += 1000;  // every task ends at its next check
      stop_tasks(*state_);
    }
    service_.stop();
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard l(mu_);
      for (auto& s : supervisors_)
        if (!s.wait_for(std::chrono::milliseconds(0))) return false;
      return true;
    }));
    // The host hooks reach the app and the platform of this fixture: every task that may call
    // them holds the state, so they are done once only the app and the fixture hold it.
    {
      std::lock_guard l(mu_);
      tasks_.clear();
    }
    if (state_) {
      EXPECT_TRUE(test::wait_until([&] { return state_.use_count() <= 2; }));
    }
    flush_store_files();
  }

  // A device key the service knows, as one minted by an earlier start.
  std::string known_device() {
    auto key = service_.mint_device();
    EXPECT_OK(key);
    return key.ok() ? *key : "";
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
  std::filesystem::path app_dir() { return scratch_ / "app"; }

  // The app starts on `store`, the one the program hands the set-up hook; the start task runs to
  // its end (restart_sync) before this returns.
  void start_app(std::shared_ptr<platform::CredentialStore> store) {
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
    SetupOptions as_run = with_inbox(with_account(options));
    // Less the digest's flush, whose task sleeps 30 s between passes and would outlive the
    // fixture; what the credential store lets a start read is no concern of it.
    as_run.start_tasks = with_account(options).start_tasks;
    MemEnv env;
    env.set_current_dir(scratch_.str());
    ASSERT_TRUE(setup_app(app_, env, std::move(store), as_run).ok());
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

  test::ScratchDir scratch_{"start"};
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

}  // namespace vyr::app
