// The billing commands in the dispatcher's table.
#pragma once

#include "vyr/app/dispatcher.h"

namespace vyr::app {

void register_billing_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
