// The owner console's commands in the dispatcher's table.
#pragma once

#include "vyr/app/dispatcher.h"
#include "vyr/owner/owner.h"

namespace vyr::app {

// `road`: the encrypted road of the owner commands (this computer's MLS device); while it is
// empty those commands refuse encrypted topics (see vyr/owner/owner.h).
void register_owner_commands(Dispatcher& dispatcher, owner::EncryptedRoad road = {});

}  // namespace vyr::app
