#include "vyr/app/quit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "vyr/state/app_state.h"
#include "vyr/util/file.h"
#include "vyr/util/log.h"

namespace vyr::app {

void begin_quit(App& app) {
  if (auto state = app.state<AppState>()) stop_tasks(*state);
}

void end_process(App& app, int code) {
  begin_quit(app);
  const auto deadline = std::chrono::steady_clock::now() + kQuitSaveWait;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  const std::shared_ptr<AppState> state = app.state<AppState>();
  // Kept until the process is gone: a save that holds it now ends first, none starts later.
  const std::optional<AppState::Guard> held =
      state ? state->lock_for(left()) : std::optional<AppState::Guard>();
  bool all_saved = !state || held.has_value();
  // On a slow disk the stores written behind can take longer than the whole bound: what is not
  // written by then keeps its last saved content (each is replaced whole or not at all).
  if (!flush_store_files(left())) {
    log_warn("quit: the store files written behind were not all saved within " +
             std::to_string(kQuitSaveWait.count()) + " ms; those left keep what they last held");
  }
  // The saves made outside the data lock (the credential file, device files).
  all_saved = finish_saves(left()) && all_saved;
  if (!all_saved) {
    log_warn("quit: a save still under way after " + std::to_string(kQuitSaveWait.count()) +
             " ms ends with the process");
  }
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vyr::app
