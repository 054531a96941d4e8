// The account's profile and account-wide settings on this computer: pulled once per sign-in
// (and at start-up), pushed when the local switches change. Both never fail their caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::account {

// Copies the profile's e-mail (when not empty) and display name into AppData and the account's
// group_by_run and dnd into the settings (then config.json), unless settings changed here still
// wait for the account. Every failure is silent.
void pull_account_profile(const std::shared_ptr<AppState>& state);

// PUT /v1/me/settings {"dnd","group_by_run"} from the settings, when a session is held (else
// success, nothing sent). A failure is logged as "PUT /v1/me/settings: {}", marks the settings
// pending_settings for the next successful follow sync and answers settings_not_sent_text.
Status push_account_settings(const std::shared_ptr<AppState>& state);

// Sends the settings again when they are marked pending; a success clears the mark.
void retry_account_settings(const std::shared_ptr<AppState>& state);

// What the user is told when the account did not take the settings.
std::string settings_not_sent_text(std::string_view error);

}  // namespace vyr::account
