// The sign-in commands as the dispatcher runs them: google_signin, peek_session, google_signout,
// magic_link_request, magic_link_complete and sign_in_with_session.
#pragma once

#include "vyr/app/dispatcher.h"

namespace vyr::app {

void register_signin_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
