// Account follow sync: keeps the topics followed here and the account's follow list in step
// while someone is signed in; forgets and scrubs the topics that are no longer followed.
//
// Runs of account_follow_sync and every command that changes the followed topics are ordered by
// AppState::follow_order (FollowTurn below): a change made while a sync is in flight waits for
// it, so the sync never mistakes a topic added meanwhile for one the account dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::account {

// Holds AppState::follow_order for a scope. Take it before the AppData lock.
class FollowTurn {
 public:
  explicit FollowTurn(AppState& state) : state_(&state) { state.follow_order.lock(); }
  ~FollowTurn() { state_->follow_order.unlock(); }
  FollowTurn(const FollowTurn&) = delete;
  FollowTurn& operator=(const FollowTurn&) = delete;

 private:
  AppState* state_;
};

// Follows every topic the account owns (added with loudness 3, digest "off", queued as pending
// follows). Without a session: nothing. Logs its failures; never fails.
void follow_owned_topics(const std::shared_ptr<AppState>& state);

// Merges the account's follows with the local ones and the pending changes, sends the merged
// list when it differs, applies the result, forgets and scrubs dropped topics, then registers
// secret topic keys with the account. Without a session: success, nothing sent.
// Errors: the request's text, "GET /v1/topics: {}", "follow_limit".
Status account_follow_sync(const std::shared_ptr<AppState>& state);

// The same with the caller already holding its FollowTurn.
Status account_follow_sync_in_turn(const std::shared_ptr<AppState>& state);

}  // namespace vyr::account
