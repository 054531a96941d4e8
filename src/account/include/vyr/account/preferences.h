// Preference commands: one setting per call (a topic's muted or hidden flag, grouping by run),
// written to config.json at once and answered with the settings view; and the connection status.
// None of them restarts live delivery or sends "vyr-state".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/config/config.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::account {

// Builds the answer (the settings view as JSON) from the guarded data.
// Called with the AppData lock held; must not take it again.
using ViewFn = std::function<std::string(const AppData& data)>;

// What a saved change leads to outside the lock. Each hook may be empty (then nothing is sent);
// each runs on the command's task without the AppData lock and never fails the command.
struct PrefFollowUps {
  // After a topic flag was saved: the account follow sync with a session, the device follows
  // push without one. `signed_in`: the session passed require_session at the time of the change.
  std::function<void(const std::shared_ptr<AppState>& state, bool signed_in)> after_topic_pref;
  // After group_by_run was saved while the session text has a valid token shape. A failure is
  // the command's answer (the change stays saved here).
  std::function<Status(const std::shared_ptr<AppState>& state)> push_settings;
};

// Trims `topic_id` and appends it to pending_prefs unless it is empty or already there.
void add_pending_pref(Config& config, std::string_view topic_id);

// set_topic_muted / set_topic_hidden: "missing topic_id" for an id that is blank after trimming;
// the unchanged view when no subscription has exactly the trimmed id (nothing written); else the
// flag of the first such subscription is set, its id queued in pending_prefs and config.json
// written. A failed write answers the writer's error text with the change kept in memory and no
// follow-up. Any thread but the holder of the AppData lock.
Result<std::string> set_topic_muted(const std::shared_ptr<AppState>& state,
                                    std::string_view topic_id, bool muted, const ViewFn& view,
                                    const PrefFollowUps& follow = {});
Result<std::string> set_topic_hidden(const std::shared_ptr<AppState>& state,
                                     std::string_view topic_id, bool hidden, const ViewFn& view,
                                     const PrefFollowUps& follow = {});

// set_group_by_run: sets group_by_run and writes config.json; then, when the session text has a
// valid token shape, runs follow.push_settings. Answers the view read after that, or the push's
// error text when the account did not take it.
Result<std::string> set_group_by_run(const std::shared_ptr<AppState>& state, bool group_by_run,
                                     const ViewFn& view, const PrefFollowUps& follow = {});

// The follow-ups of the real program: after a topic flag the account follow sync with a session
// (a failure logged as "PUT /v1/me/subscriptions after topic pref: {}"), else the device follows
// push; after group_by_run the account settings push.
PrefFollowUps account_follow_ups();

// set_preview_on_lock, set_keep_unfollowed (false scrubs the stored envelopes, read marks and
// digest batches of unfollowed topics at once, even with nothing followed) and set_diagnostics:
// the switch set, config.json written and the view read under one hold of the lock. A failed
// write answers the writer's text with the change kept in memory.
Result<std::string> set_preview_on_lock(AppState& state, bool value, const ViewFn& view);
Result<std::string> set_keep_unfollowed(AppState& state, bool value, const ViewFn& view);
Result<std::string> set_diagnostics(AppState& state, bool value, const ViewFn& view);

// connection_state: the status copied under the lock, as its JSON object ("kind" and, where the
// kind has one, "detail" or "seconds").
std::string connection_state(AppState& state);

}  // namespace vyr::account
