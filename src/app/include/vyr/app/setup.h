// The set-up hook and the settings commands.
#pragma once

#include <functional>
#include <memory>

#include "vyr/app/app.h"
#include "vyr/app/dispatcher.h"
#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/state/startup.h"
#include "vyr/util/env.h"
#include "vyr/util/result.h"

namespace vyr::app {

// What later subsystems plug into the set-up hook. Every member may be empty.
struct SetupOptions {
  CoreSetupOptions core;
  // Starts the sync supervisor of a generation (restart_sync's hook; the inbox provides it).
  std::function<void(std::shared_ptr<AppState>, uint64_t)> start_sync;
  // Tasks started right after the state exists (the inbox's digest flush).
  std::function<void(App&, std::shared_ptr<AppState>)> start_tasks;
  // The body of the start task before it ends with restart_sync (read marks, device key,
  // follows: the accounts subsystem).
  std::function<void(std::shared_ptr<AppState>)> start_task;
};

// The set-up hook: runs once on the main thread from inside the main loop, after the window
// "main" exists. In order: window events; .env, application directory, settings, tokens,
// stores, status, HTTPS client and the state (managed by `app` from then on); the start-up
// tasks; the tray (without waiting for the lock); the window; the start task, which ends with
// restart_sync. An error stops the process.
Status setup_app(App& app, Env& env, std::shared_ptr<platform::CredentialStore> credentials,
                 const SetupOptions& options = {});

// Adds get_config and save_config.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
