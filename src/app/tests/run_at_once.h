#pragma once

#include <functional>
#include <string>

#include "vyr/app/app.h"

namespace vyr::app {

// A spawn that runs each task at once on the calling thread, so a command's answer is in before
// invoke() returns.
inline Spawn run_at_once() {
  return [](std::string, std::function<void()> fn) {
    fn();
    return true;
  };
}

}  // namespace vyr::app
