// A recording host for the inbox's tests: what was emitted, toasted, alerted and rebuilt, with
// main-thread closures queued until the test drains them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/state/app_state.h"

namespace vyr::inbox::testing {

inline constexpr platform::Urgency kLow = platform::Urgency::kLow;
inline constexpr platform::Urgency kCritical = platform::Urgency::kCritical;

struct ToastRecord {
  std::string title;
  std::string text;
  bool sound = false;
  platform::Urgency urgency = platform::Urgency::kNormal;
  bool operator==(const ToastRecord&) const = default;
};

// The hooks reach the record through a weak pointer: a paced announcement runs on a task of its
// own that holds the state, and so the hooks, and may still fire after the test that made it has
// ended; it then records nothing. (A strong one would also make a cycle through queued closures.)
class RecordingHost {
 public:
  Host host() {
    Host h;
    h.emit = [w = weak()](const std::string& event, const std::string& payload) {
      auto r = w.lock();
      if (!r) return false;
      std::lock_guard l(r->mu);
      r->events.push_back({event, payload});
      return true;
    };
    h.post = [w = weak()](std::function<void()> fn) {
      auto r = w.lock();
      if (!r) return false;
      std::lock_guard l(r->mu);
      r->queue.push_back(std::move(fn));
      return true;
    };
    h.rebuild_tray = [w = weak()](const ConnectionStatus& s,
                                  const std::vector<RecentItem>& recent) {
      auto r = w.lock();
      if (!r) return;
      std::lock_guard l(r->mu);
      r->trays.push_back({s, recent});
    };
    h.show_toast = [w = weak()](const std::string& title, const std::string& text, bool sound,
                                platform::Urgency urgency) {
      auto r = w.lock();
      if (!r) return;
      std::lock_guard l(r->mu);
      r->toasts.push_back({title, text, sound, urgency});
    };
    h.loud_alert = [w = weak()](int level) {
      auto r = w.lock();
      if (!r) return;
      std::lock_guard l(r->mu);
      r->alerts.push_back(level);
    };
    return h;
  }

  // Runs the queued main-thread closures.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(r_->mu);
        if (r_->queue.empty()) return;
        fn = std::move(r_->queue.front());
        r_->queue.pop_front();
      }
      fn();
    }
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(r_->mu);
    return r_->events;
  }
  std::vector<ToastRecord> toasts() {
    drain();
    std::lock_guard l(r_->mu);
    return r_->toasts;
  }
  std::vector<int> alerts() {
    drain();
    std::lock_guard l(r_->mu);
    return r_->alerts;
  }
  std::vector<std::pair<ConnectionStatus, std::vector<RecentItem>>> trays() {
    drain();
    std::lock_guard l(r_->mu);
    return r_->trays;
  }
  // Whether at least `toasts` toasts and `alerts` loud alerts have been posted (drained first).
  // A toast and its alert are two posts, and a state can be announced by another thread before
  // either: a test waits on this for every one it reads, not on the state or the toast alone.
  bool posted(size_t toasts, size_t alerts = 0) {
    drain();
    std::lock_guard l(r_->mu);
    return r_->toasts.size() >= toasts && r_->alerts.size() >= alerts;
  }
  void clear() {
    drain();
    std::lock_guard l(r_->mu);
    r_->events.clear();
    r_->toasts.clear();
    r_->alerts.clear();
    r_->trays.clear();
  }

 private:
  struct Recorded {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<ToastRecord> toasts;
    std::vector<int> alerts;
    std::vector<std::pair<ConnectionStatus, std::vector<RecentItem>>> trays;
  };
  std::weak_ptr<Recorded> weak() const { return r_; }

  std::shared_ptr<Recorded> r_ = std::make_shared<Recorded>();
};

}  // namespace vyr::inbox::testing
