// Start-up: run_app, the program's main routine, and the set-up hook it has the main loop run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vyr/app/app.h"
#include "vyr/app/dispatcher.h"
#include "vyr/app/packaged.h"
#include "vyr/platform/platform.h"
#include "vyr/util/log.h"
#include "vyr/util/result.h"

namespace vyr::app {

// A platform backend with a main loop.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::Platform platform() = 0;
  // Runs `ready` once from inside the main loop, then the loop until quit; answers the exit
  // code.
  virtual int run(std::function<void()> ready) = 0;
};

struct StartHooks {
  // Ends the process as a fatal start-up failure ("panic: {message}", exit code 101).
  [[noreturn]] void fatal(std::string_view message) const;
};

// Builds the backend (the context, the window "main" and its web view).
using BackendFactory = std::function<Result<std::unique_ptr<Backend>>(StartHooks& hooks)>;

// The main routine: log file, crash hook, start lines, signature vault, the backend with the
// navigation filter and the dispatcher, then the main loop, which runs setup_app first. The end
// of the loop ends the process through end_process with the loop's exit code (0 after "Quit");
// it answers an exit code only when it ends before the loop (0 when another instance runs).
// `automation`: the end-to-end test mode (read by main() at process start); it adds the
// test-only command "automation_show_toast".
int run_app(const BackendFactory& make_backend, bool automation = false);

// The commands this build answers, added to `dispatcher`.
void register_commands(Dispatcher& dispatcher);

// Test-only commands of the automation mode: "automation_show_toast" {title, text, sound}
// announces a toast the way the inbox does (built on a task, shown on the main thread);
// "automation_loud_alert" {level} starts a loud alert the same way.
void register_automation_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
