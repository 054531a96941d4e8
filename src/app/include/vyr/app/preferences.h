// The settings and preference commands of the accounts side, as the dispatcher runs them:
// set_topic_muted, set_topic_hidden, set_group_by_run, set_preview_on_lock, set_keep_unfollowed,
// set_diagnostics (each answering the settings view), connection_state (the status object),
// save_subscriptions, sync_subscriptions and device_key; and the accounts part of the start task.
#pragma once

#include "vyr/app/dispatcher.h"
#include "vyr/app/setup.h"

namespace vyr::app {

void register_preference_commands(Dispatcher& dispatcher);

// `options` whose start task goes on (after what it already does) with a device key minted when
// none is stored and the account chain; the set-up hook then ends it with restart_sync. Its
// start-up tasks (after what they already do) follow the credential store's reach: what the
// start could not read is taken up once it can be, and the page gets "vyr-account" (the
// settings view) when the account or the device key changes so.
SetupOptions with_account(SetupOptions options = {});

}  // namespace vyr::app
