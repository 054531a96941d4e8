// The settings view's save (save_subscriptions: the whole list of followed topics, both service
// bases and do-not-disturb at once) and "Sync now" (sync_subscriptions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyr/account/preferences.h"
#include "vyr/state/app_state.h"
#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr::account {

// One row of the view. topicId is required; a key twice, a wrong type or a loudness above 255
// fails the read; unknown keys are skipped.
struct SubIn {
  std::string topic_id;
  std::string local_alias;
  bool muted = false;
  bool hidden = false;
  std::optional<uint8_t> loudness;  // null counts as absent
  std::optional<std::string> digest;
  std::string token;
};
const json::Schema<SubIn>& json_schema(const SubIn*);

struct SaveRequest {
  std::string http_base;
  std::string ws_base;
  bool dnd = false;
  std::vector<SubIn> subscriptions;
  // The settings generation the page was built from; when given and no longer current the save
  // is refused with kStaleSave and changes nothing.
  std::optional<std::string> generation;
};

// The settings generation: a short text that changes whenever what a save replaces changes
// (the followed topics with their preferences, do-not-disturb, the two bases), whoever changed
// it (a sign-in, a sync, a flag set from the inbox). Read under the AppData lock.
std::string settings_generation(const Config& config);

// The answer to a save built from settings older than the current ones.
inline constexpr char kStaleSave[] =
    "settings_changed: the followed topics changed since this page was built";

// save_subscriptions: validates the bases, rebuilds the subscriptions from the rows (tokens kept
// in the credential store, a placeholder token refused), records pending follows and prefs,
// forgets removed topics, drops stale digest batches, writes config.json, then pushes to the
// service (account settings and follow sync with a session, device follows without one),
// restarts live delivery and answers the view. A failed follow sync answers its text after the
// restart.
Result<std::string> save_subscriptions(const std::shared_ptr<AppState>& state,
                                       const SaveRequest& request, const ViewFn& view);

// sync_subscriptions: "not signed in" without a session; else follow_owned_topics, the follow
// sync (its error answers, without a restart), restart_sync and the view.
Result<std::string> sync_subscriptions(const std::shared_ptr<AppState>& state, const ViewFn& view);

}  // namespace vyr::account
