// The sign-in commands as the dispatcher runs them: google_signin, peek_session, google_signout,
// magic_link_request, magic_link_complete and sign_in_with_session.
#pragma once

#include "vyr/account/signin.h"
#include "vyr/app/dispatcher.h"

namespace vyr::app {

// What the sign-in operations get from the shell: the settings view, the system browser and the
// taskbar button.
account::SignInHooks signin_hooks(App& app, const std::shared_ptr<AppState>& state);

void register_signin_commands(Dispatcher& dispatcher);

}  // namespace vyr::app
