// Where the inbox joins the application: its two commands, and its part of the set-up hook
// (reading envelopes.json and digest.json, starting the digest flush, and restart_sync's
// supervisor starter).
#pragma once

#include "vyr/app/dispatcher.h"
#include "vyr/app/setup.h"

namespace vyr::app {

// Adds list_envelopes, refresh_inbox and fetch_body (all run as tasks).
void register_inbox_commands(Dispatcher& dispatcher);

// `options` with the inbox's store readers, digest flush task and sync starter filled in (hooks
// already set in `options` are kept and run first), and the start task preceded by loading the
// read marks (read.json), which must come before everything else that task does.
SetupOptions with_inbox(SetupOptions options = {});

}  // namespace vyr::app
