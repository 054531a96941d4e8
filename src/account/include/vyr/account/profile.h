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
// group_by_run and dnd into the settings (then config.json), unless switches changed here still
// wait for the account (account_pending.json). A reply that arrives after the session changed is
// dropped. Every failure is silent.
void pull_account_profile(const std::shared_ptr<AppState>& state);

// PUT /v1/me/settings {"dnd","group_by_run"} with the switches recorded as waiting for the
// signed-in account (note_settings_change, which the caller runs with the change itself, under the
// same hold of the lock), when a session is held and some wait (else success, nothing sent). The
// account's acceptance settles them. A failure is logged as "PUT /v1/me/settings: {}" and answers
// settings_not_sent_text: the switches stay waiting, for that account only, and the next
// successful follow sync of it sends them again.
Status push_account_settings(const std::shared_ptr<AppState>& state);

// Sends again the switches waiting for the signed-in account, if any; the account's acceptance
// settles them.
void retry_account_settings(const std::shared_ptr<AppState>& state);

// True when switches changed here wait for the signed-in account.
// REQUIRES: the caller holds the AppData lock (it passes the guarded data).
bool settings_wait(AppData& data);

// What the user is told when the account did not take the settings.
std::string settings_not_sent_text(std::string_view error);

}  // namespace vyr::account
