// Notifier: desktop notifications ("toasts").
#pragma once

#include <string>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::platform {

struct Toast {
  std::string title;
  std::vector<std::string> lines;  // at most two, shown literally
  bool sound = true;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; main thread. Errors are the notification service's text.
  virtual Status show(const Toast& toast) = 0;
};

}  // namespace vyr::platform
