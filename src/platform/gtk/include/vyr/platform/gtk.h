// GTK backend: GTK 3 window "main", WebKitGTK 4.1 web view serving the packaged UI from the
// "vyr" scheme, Ayatana AppIndicator tray, libnotify toasts, xdg-open browser starter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/platform/assets.h"
#include "vyr/platform/platform.h"
#include "vyr/util/result.h"

namespace vyr::platform {

struct GtkOptions {
  // Packaged UI files served below vyr://app/.
  AssetLookup assets;
  // PNG bytes of the application icon (window and tray); may be empty.
  std::string icon_png;
  // End-to-end test mode: WebKit automation allowed and the view built for it. Off by default.
  bool automation = false;
  // Where WebKit keeps the page's local storage; empty: WebKit's default.
  std::string data_dir;
  // Log sink for the backend's own failures ("WARN", text).
  std::function<void(std::string_view level, std::string_view text)> log;
};

class GtkPlatform {
 public:
  // Initialises GTK and builds the window "main" (hidden) with its web view loading the
  // index page. Fails with one line when there is no display (one that is named but drops the
  // connection, as an X server resetting does, is tried again for about 1.5 s first). Main
  // thread only.
  static Result<std::unique_ptr<GtkPlatform>> create(GtkOptions options);
  virtual ~GtkPlatform() = default;

  virtual Platform platform() = 0;
  // Runs `ready` once from inside the main loop, then the loop until quit(); answers the
  // exit code given to quit().
  virtual int run(std::function<void()> ready) = 0;
};

}  // namespace vyr::platform
