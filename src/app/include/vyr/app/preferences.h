// The preference commands of the accounts side, as the dispatcher runs them: set_topic_muted,
// set_topic_hidden, set_group_by_run and connection_state, each answering the settings view
// (the status object for connection_state).
#pragma once

#include "vyr/app/dispatcher.h"

namespace vyr::app {

void register_preference_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
