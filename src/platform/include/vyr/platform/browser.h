// BrowserLauncher: hands a URL to the desktop's default browser.
#pragma once

#include <string>

#include "vyr/util/result.h"

namespace vyr::platform {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Starts the system's URL opener with `url` as its one argument (never through a shell)
  // and answers its exit code, or the spawn failure's text. Blocks the calling thread for at
  // most a few seconds; an opener still running by then counts as started (exit code 0).
  virtual Result<int> open(const std::string& url) = 0;
};

}  // namespace vyr::platform
