// The owner console: the commands with which a topic owner manages topics, keys, grants,
// invites, the topic's public profile, the account's sessions and its usage, through the
// service's HTTPS API.
//
// Every command runs the owner request pattern: its checks that need no service first, then
// the signed-in context (api_context: "unauthorized" without a session, nothing sent), ids
// trimmed and encoded as one path segment, one or a few requests without the AppData lock held,
// and the answer as JSON text or one line of error text (api_error_text of the failure). A
// command that changes local state afterwards takes the lock again for it.
//
// Callers: the IPC dispatcher, each command on its own task. Never call with the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/net/owned_topics.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::owner {

inline constexpr size_t AVATAR_MAX_BYTES = 262144;
inline constexpr int MAX_DELETE_REQUESTS = 100;

// What the encrypted road of the owner commands needs from this computer's MLS device. Empty
// members mean this build has no encrypted road yet: those commands then answer
// kNoEncryptedRoad before anything is sent.
struct EncryptedRoad {
  struct Publisher {
    std::string group_key;  // the GroupKeyBundle text
    std::string device_id;  // the service's id of the publisher device
  };
  // Afterwards the desktop device holds a group for the topic; nothing or a failure text.
  std::function<Status(const std::string& data_dir, const std::string& topic_id)>
      ensure_topic_group;
  // Makes, registers and adds a publisher device for the topic.
  std::function<Result<Publisher>(const ApiContext& ctx, const std::string& topic_id,
                                  const std::string& data_dir)>
      mint_group_publisher;

  bool installed() const { return ensure_topic_group && mint_group_publisher; }
};
inline constexpr std::string_view kNoEncryptedRoad =
    "end-to-end encrypted topics are not available in this build";

// --- owned topics and their lifecycle ---
Result<std::string> owner_list_topics(AppState& state);
Result<std::string> owner_create_topic(const std::shared_ptr<AppState>& state,
                                       std::string_view alias, std::string_view visibility,
                                       bool encrypted, const EncryptedRoad& road);
Result<std::string> owner_patch_alias(AppState& state, std::string_view topic_id,
                                      std::string_view alias);
Result<std::string> owner_set_crypto_mode(AppState& state, std::string_view topic_id,
                                          std::string_view crypto_mode, const EncryptedRoad& road);
// POST /v1/topics/{id}/{action} without a body: freeze, unfreeze, publish-freeze, publish-unfreeze.
Result<std::string> owner_topic_action(AppState& state, std::string_view topic_id,
                                       std::string_view action);
// Deletes the topic on the service (repeating while it answers "remaining", at most
// MAX_DELETE_REQUESTS requests), then forgets it here: subscriptions, stored token, pending
// lists, config.json, the inbox's envelopes, read marks and digest batches; restarts delivery.
Result<std::string> owner_delete_topic(const std::shared_ptr<AppState>& state,
                                       std::string_view topic_id);

// --- publish keys ---
Result<std::string> owner_list_publish_keys(AppState& state, std::string_view topic_id);
Result<std::string> owner_mint_publish_key(AppState& state, std::string_view topic_id,
                                           const EncryptedRoad& road);
Result<std::string> owner_revoke_publish_key(AppState& state, std::string_view topic_id,
                                             std::string_view key_id);
// POST /v1/topics/{id}/publish-key with no body at all.
ApiResult<OwnedTopic> post_publish_key(const ApiContext& ctx, std::string_view topic_id);

// --- listen grants and listeners ---
Result<std::string> owner_list_grants(AppState& state, std::string_view topic_id);
Result<std::string> owner_mint_grant(AppState& state, std::string_view topic_id);
Result<std::string> owner_revoke_grant(AppState& state, std::string_view topic_id,
                                       std::string_view grant_id);
Result<std::string> owner_list_listeners(AppState& state, std::string_view topic_id);

// --- account keys ---
Result<std::string> owner_list_account_keys(AppState& state);
Result<std::string> owner_mint_account_key(AppState& state);
Result<std::string> owner_revoke_account_key(AppState& state, std::string_view key_id);

// --- invites ---
Result<std::string> owner_invite(AppState& state, std::string_view topic_id, std::string_view email,
                                 std::string_view role);

// --- the topic's public profile ---
Result<std::string> owner_put_soul(AppState& state, std::string_view topic_id,
                                   std::string_view description, std::string_view homepage);
Result<std::string> owner_put_avatar(AppState& state, std::string_view topic_id,
                                     std::string_view content_type,
                                     const std::vector<uint8_t>& bytes);
Result<std::string> owner_delete_avatar(AppState& state, std::string_view topic_id);

// --- the account ---
// GET /v1/me/profile: the profile, keys in declared order. Changes nothing here.
Result<std::string> owner_get_profile(AppState& state);
// PATCH /v1/me/profile with the trimmed display name (an empty one is sent too). On success the
// kept display name becomes the reply's, and the kept e-mail too unless the reply's is empty.
Result<std::string> owner_patch_profile(AppState& state, std::string_view display_name);
Result<std::string> owner_get_usage(AppState& state);
Result<std::string> message_stats(AppState& state, std::string_view message_id);
// The sessions view (ages computed at the state's clock).
Result<std::string> owner_list_devices(AppState& state);
Result<std::string> owner_revoke_device(AppState& state, std::string_view session_id);

}  // namespace vyr::owner
