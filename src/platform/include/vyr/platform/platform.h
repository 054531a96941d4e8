// The set of platform services the core uses; one backend provides all of them.
#pragma once

#include "vyr/platform/browser.h"
#include "vyr/platform/notifier.h"
#include "vyr/platform/shell.h"
#include "vyr/platform/tray.h"
#include "vyr/platform/webview.h"

namespace vyr::platform {

// References to the services of one backend; they outlive every user (the backend lives for
// the whole process, or the whole test).
struct Platform {
  Shell& shell;
  WebView& webview;
  Tray& tray;
  Notifier& notifier;
  BrowserLauncher& browser;
};

}  // namespace vyr::platform
