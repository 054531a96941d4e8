// Notifier: desktop notifications ("toasts").
#pragma once

#include <string>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::platform {

// How insistent a toast is. A notification server keeps a critical one until it is dismissed.
enum class Urgency { kLow, kNormal, kCritical };

// "low", "normal" or "critical", as the log names it.
constexpr const char* urgency_name(Urgency urgency) {
  return urgency == Urgency::kLow ? "low" : urgency == Urgency::kCritical ? "critical" : "normal";
}

struct Toast {
  std::string title;
  std::vector<std::string> lines;  // at most two, shown literally
  bool sound = true;
  Urgency urgency = Urgency::kNormal;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; main thread. Errors are the notification service's text.
  virtual Status show(const Toast& toast) = 0;
};

}  // namespace vyr::platform
