// Tasks: each runs to completion on a thread of its own (detached). An exception that escapes a
// task is logged at ERROR as "panic: panicked at task `<name>`:\n<text>" and ends only that task;
// whoever waits on the task's handle gets it as an error. Dropping a handle never cancels a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vyr/util/result.h"

namespace vyr {

// The text of an exception as a panic report gives it ("unknown exception" when it carries no
// text).
std::string exception_text(std::exception_ptr e);

// Logs the panic of task `name` with `text` at ERROR ("panic: panicked at task `name`:\n" text)
// and returns the error the waiters get ("task `name` panicked: " text).
Error report_task_panic(const std::string& name, const std::string& text);

namespace detail {

template <class T>
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;  // guarded by mu; set once

  void finish(Result<T> r) {
    std::lock_guard<std::mutex> lock(mu);
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Starts a detached thread named `name` running `body`. Returns false when no thread could be
// started (the reason is logged).
bool start_thread(const std::string& name, std::function<void()> body);

}  // namespace detail

// Handle of a running task with a result of type T (void for none). Copyable; all copies refer
// to the same task.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Waits for the task to end and returns its result, or the panic's error.
  // REQUIRES: valid()
  Result<T> join() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return *state_->result;
  }

  // Waits in real time up to `timeout`; true when the task has ended.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs fn() as task `name` on a new detached thread. The handle's join() gives fn's value, or an
// error when fn threw (logged as a panic) or no thread could be started.
template <class F, class T = std::invoke_result_t<F&>>
Task<T> spawn(std::string name, F fn) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto body = [state, name, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        state->finish(Result<T>());
      } else {
        state->finish(Result<T>(fn()));
      }
    } catch (...) {
      state->finish(Result<T>(report_task_panic(name, exception_text(std::current_exception()))));
    }
  };
  if (!detail::start_thread(name, std::move(body))) {
    state->finish(Result<T>(err("could not start task `" + name + "`")));
  }
  return Task<T>(state);
}

}  // namespace vyr
