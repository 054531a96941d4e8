// A recording host for the inbox's tests: what was emitted, toasted, alerted and rebuilt, with
// main-thread closures queued until the test drains them.
#pragma once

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

class RecordingHost {
 public:
  Host host() {
    Host h;
    h.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard l(mu_);
      events_.push_back({event, payload});
      return true;
    };
    h.post = [this](std::function<void()> fn) {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(fn));
      return true;
    };
    h.rebuild_tray = [this](const ConnectionStatus& s, const std::vector<RecentItem>& recent) {
      std::lock_guard l(mu_);
      trays_.push_back({s, recent});
    };
    h.show_toast = [this](const std::string& title, const std::string& text, bool sound,
                          platform::Urgency urgency) {
      std::lock_guard l(mu_);
      toasts_.push_back({title, text, sound, urgency});
    };
    h.loud_alert = [this](int level) {
      std::lock_guard l(mu_);
      alerts_.push_back(level);
    };
    return h;
  }

  // Runs the queued main-thread closures.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<ToastRecord> toasts() {
    drain();
    std::lock_guard l(mu_);
    return toasts_;
  }
  std::vector<int> alerts() {
    drain();
    std::lock_guard l(mu_);
    return alerts_;
  }
  std::vector<std::pair<ConnectionStatus, std::vector<RecentItem>>> trays() {
    drain();
    std::lock_guard l(mu_);
    return trays_;
  }
  void clear() {
    drain();
    std::lock_guard l(mu_);
    events_.clear();
    toasts_.clear();
    alerts_.clear();
    trays_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<ToastRecord> toasts_;
  std::vector<int> alerts_;
  std::vector<std::pair<ConnectionStatus, std::vector<RecentItem>>> trays_;
};

}  // namespace vyr::inbox::testing
