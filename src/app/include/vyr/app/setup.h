// The set-up hook and the settings commands.
#pragma once

#include "vyr/app/app.h"
#include "vyr/app/dispatcher.h"
#include "vyr/util/env.h"
#include "vyr/util/result.h"

namespace vyr::app {

// Installs the encryption library's signature vault (start-up step 4); a failure is logged.
void install_vault();

// The set-up hook: runs once on the main thread from inside the main loop, after the window
// "main" exists. Reads every input, creates and manages the application state, builds the tray
// and shows the window, then starts the background tasks. An error stops the process.
Status setup_app(App& app, Env& env);

// Adds get_config and save_config.
void register_settings_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
