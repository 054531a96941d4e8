// Which account the changes waiting in AppData::account_pending belong to, and how they follow
// the session: made under the signed-in session, tied to its account once the service has named
// it, kept for that account across sign-outs and restarts, and never matched to another one.
//
// Every function here works on the guarded data: the caller holds the AppData lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::account {

// The account a change is made for or a request is sent as.
struct AccountRef {
  std::string session;     // session_tag of the session; "" when signed out
  std::string account_id;  // "" while the service has not named it
};

// Names a session in account_pending.json without revealing it: the hexadecimal SHA-256 of the
// text. "" for "".
std::string session_tag(std::string_view session);

// The signed-in session and its account as known now.
AccountRef current_account(const AppData& data);

// Whether `pending` was made for `who`: the same account when both account ids are known, else
// the same session. Nothing matches a signed-out `who`.
bool made_for(const AccountPending& pending, const AccountRef& who);

// The changes waiting for `who`, or null.
AccountPending* pending_for(AppData& data, const AccountRef& who);

// The changes waiting for the signed-in account, an empty set made when none wait yet (save_pending
// drops it again while it stays empty); null when signed out (no session require_session accepts).
AccountPending* signed_in_pending(AppData& data);

// Records the current dnd and group_by_run as waiting for the signed-in account and writes
// account_pending.json, before they are sent: so the change outlives a crash, a restart or a
// failed push, and no pull of the account's older copy replaces it. Signed out (no session that
// require_session accepts): nothing is recorded and success is returned. Fails with the writer's
// text (the change then waits in memory only).
Status note_settings_change(AppData& data);

// Records that `followed` (a subscription just added here, with a topic key when `keyed`) is
// followed. Signed in: it waits for the signed-in account, with its preferences, until a sync of
// that account has sent it (and no longer as an unfollow); true is returned when what waits
// changed, and the caller writes it with save_pending. Signed out: its id joins pending_follows,
// which the next sign-in of any account takes (the caller writes config.json); false is returned.
bool queue_follow(AppData& data, const Subscription& followed, bool keyed);

// The signed-in account's waiting follow of `topic_id` takes the preferences of `now` (and
// `keyed`), so that the account gets them even when this computer no longer follows the topic by
// then. True when it changed (the caller writes account_pending.json).
bool refresh_follow(AppData& data, const Subscription& now, bool keyed);

// The user removed the topics `ids` from this computer's list: their follows waiting for an
// account end, so that no sign-in brings them back or sends them. Signed out, whichever account
// they wait for (the removal is the last word of this computer's user); signed in, only the
// signed-in account's, since another account's waiting follow is that account's change and not
// this one's to undo (it waits, with its key, until that account signs in). A session whose
// account the service has not named counts as its own account only. True when what waits changed
// (the caller writes it with save_pending).
bool cancel_follows(AppData& data, const std::vector<std::string>& ids);

// What waits for one account, told to the user as dropped: "1 change to your account settings
// was not sent and was dropped" (plural for more). The switches count as one change, each topic
// followed or unfollowed as one.
size_t change_count(const AccountPending& pending);
std::string dropped_changes_text(size_t count);

// Drops entries with nothing left and writes account_pending.json.
Status save_pending(AppData& data);

// The service named `account_id` as the account of `session`, in a reply to a request made with
// it. When that session is still the signed-in one: sets data.account_id, ties the changes made
// under the session to that account (joining older ones of the same account, which from then on
// go with this session, also across a restart; where both name a topic, the session's follow or
// removal of it is the newer and stands) and gives the settings the switches that wait for it
// (config.json written). An older follow so ended drops the topic's key from `store` (may be
// null) unless the topic is followed here or still waits. Otherwise nothing changes.
void confirm_account(AppData& data, std::string_view session, std::string_view account_id,
                     platform::CredentialStore* store);

// Makes `session` the signed-in one, for `account_id` when the sign-in reply named it (else "").
// A different session held before is left first (leave_session). The display name stays only
// when it is known to be this account's. When changes wait for this account, the settings take
// its switches and true is returned (the caller writes config.json). *dropped (when given) is set
// to the number of changes dropped with the session left (leave_session).
bool enter_session(AppData& data, const std::string& session, const std::string& account_id,
                   size_t* dropped = nullptr);

// Whether changes wait for the signed-in session whose account the service has not named yet:
// they would be lost with the session unless it is asked first (GET /v1/me).
bool changes_wait_unnamed(AppData& data);

// The signed-in session ends (sign-out, or another sign-in). Its waiting changes stay for its
// account when the service has named it, and are dropped with a WARN otherwise; either way none of
// them is matched to a later session of another account. data.account_id is cleared; the session
// itself is the caller's to clear. Returns the number of changes dropped (change_count).
size_t leave_session(AppData& data);

}  // namespace vyr::account
