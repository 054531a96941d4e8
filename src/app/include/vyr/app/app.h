// The application handle: what every command, task and closure of the shell is given. It
// holds the platform services, the task starter, the log sink and, once the set-up hook has
// created it, the managed application state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vyr/platform/platform.h"

namespace vyr::app {

// Runs `fn` as a task of its own (never on the calling thread). Returns false when no task
// could be started (fn then never runs).
using Spawn = std::function<bool(std::string name, std::function<void()> fn)>;
using LogFn = std::function<void(std::string_view level, std::string_view message)>;

// One per process (or per test). Copies are not made: everything holds a reference, and the
// handle outlives the main loop.
class App {
 public:
  App(platform::Platform platform, Spawn spawn, LogFn log)
      : platform_(platform), spawn_(std::move(spawn)), log_(std::move(log)) {}

  platform::Platform& platform() { return platform_; }
  platform::Shell& shell() { return platform_.shell; }

  bool spawn(std::string name, std::function<void()> fn) {
    return spawn_(std::move(name), std::move(fn));
  }
  void log(std::string_view level, std::string_view message) const {
    if (log_) log_(level, message);
  }

  // The managed state (the `AppState` of the core): empty until the set-up hook manages it.
  // Any thread.
  template <class State>
  std::shared_ptr<State> state() const {
    std::lock_guard l(mu_);
    return std::static_pointer_cast<State>(state_);
  }
  template <class State>
  void manage(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> loud_flag) {
    std::lock_guard l(mu_);
    state_ = std::move(state);
    loud_flag_ = std::move(loud_flag);
  }
  bool managed() const {
    std::lock_guard l(mu_);
    return state_ != nullptr;
  }
  // The loud-alert flag of the managed state; empty while no state is managed.
  std::shared_ptr<std::atomic<bool>> loud_flag() const {
    std::lock_guard l(mu_);
    return loud_flag_;
  }

  // The user's cancels of a browser sign-in, counted: a waiting sign-in notes the count when it
  // starts and ends once it moved. Any thread.
  uint64_t signin_cancels() const { return signin_cancels_.load(); }
  void cancel_signin() { ++signin_cancels_; }

 private:
  platform::Platform platform_;
  Spawn spawn_;
  LogFn log_;
  mutable std::mutex mu_;
  std::shared_ptr<void> state_;
  std::shared_ptr<std::atomic<bool>> loud_flag_;
  std::atomic<uint64_t> signin_cancels_{0};
};

}  // namespace vyr::app
