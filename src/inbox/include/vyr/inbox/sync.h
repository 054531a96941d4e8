// Sync generations: the supervisor of one generation backfills every followed topic over the
// HTTPS API, merges the pages into the store (announcing what a gap the last generation left open
// hid, see catch_up.h), then runs one gateway task per topic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/inbox/records.h"
#include "vyr/inbox/state.h"
#include "vyr/net/api.h"
#include "vyr/platform/credential_store.h"

namespace vyr::inbox {

// One followed topic to sync: a copy of its subscription and its own token (the credential
// store's "topic:{id}" entry or the subscription's token, when it looks valid; else empty).
struct SyncTarget {
  Subscription subscription;
  std::string token;
  bool key_locked = false;  // no token, and the store's entry is behind a locked keyring
  // The store could not be reached for its entry (locked, or it did not answer), whether or not
  // a token came from elsewhere: the entry may hold another key.
  bool key_unread = false;
};

// Nothing for a subscription with an empty topic id. `credentials` may be null.
std::optional<SyncTarget> sync_target_for(const Subscription& sub,
                                          platform::CredentialStore* credentials);
std::vector<SyncTarget> collect_sync_targets(const std::vector<Subscription>& subs,
                                             platform::CredentialStore* credentials);

// What one backfill or gateway task gets for a topic.
struct SyncPair {
  std::string topic_id;
  std::string token;            // possibly empty
  bool key_locked = false;      // its target's
  bool key_unanswered = false;  // no token, and the store did not answer for the topic's entry
};

// One pair per target: its own token when valid, else the session when valid, else empty.
std::vector<SyncPair> sync_pairs(const std::vector<SyncTarget>& targets, std::string_view session);

// GET {http_base}/v1/topics/{id}/messages with Accept and, for a valid token, the bearer
// header. The list is the reply's "messages" array or the reply itself when it is an array;
// every element must read as an Envelope; envelopes with an empty id are left out. Logs
// "http GET {} error {}" / "http GET {} status {}" where they apply.
ApiResult<std::vector<Envelope>> fetch_topic_messages(const net::HttpClient& client,
                                                      const Config& config,
                                                      std::string_view topic_id,
                                                      std::string_view token);

// The backfill's ERROR line for a failed fetch of `topic_id` ("backfill HTTP 401 topic={} token
// {}", "backfill HTTP 501 server too old" or "backfill {}: {}").
void log_backfill_failure(const std::string& topic_id, const std::string& token,
                          const ApiError& error);

// The supervisor of one generation (run as a task by restart_sync).
void sync_supervisor(std::shared_ptr<AppState> state, uint64_t generation);

}  // namespace vyr::inbox
