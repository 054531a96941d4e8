// The account's profile and account-wide settings on this computer: pulled once per sign-in
// (and at start-up), pushed when the local switches change. Both never fail their caller.
#pragma once

#include <memory>

#include "vyr/state/app_state.h"

namespace vyr::account {

// Copies the profile's e-mail (when not empty) and display name into AppData and the account's
// group_by_run and dnd into the settings (then config.json). Every failure is silent.
void pull_account_profile(const std::shared_ptr<AppState>& state);

// PUT /v1/me/settings {"dnd","group_by_run"} from the settings, when a session is held; a
// failure is logged as "PUT /v1/me/settings: {}".
void push_account_settings(const std::shared_ptr<AppState>& state);

}  // namespace vyr::account
