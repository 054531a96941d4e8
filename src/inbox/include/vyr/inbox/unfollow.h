// Forgetting a topic this computer no longer follows, or that no longer exists: its stored token,
// its follows waiting for an account and what the inbox kept of it. Used by every command that
// ends a follow (settings saves, follow sync, topic deletion). REQUIRES for each: the caller holds
// the AppData lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::inbox {

// Unless keep_unfollowed is set: removes the envelopes (with their read marks) and the pending
// digest batches of topics that no subscription follows, and rewrites the files that changed.
// Without `force`, nothing is removed while no topic is followed at all. Envelopes without a
// topic stay. Returns the number of envelopes removed.
size_t scrub_unfollowed(AppData& data, bool force);

// Whether a follow of `topic_id` made here waits for some account (account_pending.json,
// compared exactly): that account reads the topic with the key this computer holds for it.
bool waits_as_follow(const AppData& data, std::string_view topic_id);

// The topic is gone from the service, for every account: each follow of it that waits for an
// account (account_pending.json, compared exactly), with the preferences it carries, ends, so none
// is sent or followed here again; an account left with nothing waiting is dropped. The file is
// rewritten when a follow ended; its writer's error is returned (the follows have then ended in
// memory only).
Status end_waiting_follows(AppData& data, std::string_view topic_id);

// Drops the topic's key (forget_topic_token, without a token) unless this computer follows the
// topic; a follow of it that waits for some account keeps the key as well.
void release_topic_key(platform::CredentialStore* store, AppData& data, std::string_view topic_id);

// Deletes the credential-store entry "topic:{id}" (id trimmed; a missing entry is ignored, an
// entry the store could not remove, say in a locked keyring, is logged at WARN naming the topic
// and otherwise ignored; `store` may be null), clears the token of every subscription of
// that id, and empties the API token (memory only) when it equals `token` and no subscription
// still holds it. While a follow of the topic waits for some account (waits_as_follow) the
// entry stays, whoever removed the topic here: `token` (a copy the settings held) is put into
// the store when the store lacks one. This is the one place a topic key is dropped.
void forget_topic_token(platform::CredentialStore* store, AppData& data, std::string_view topic_id,
                        const std::optional<std::string>& token);

}  // namespace vyr::inbox
