// Follows: how one followed topic and its per-topic preferences travel between this client and
// the service, the topic-id rule, the conversions between the settings' subscriptions and the
// service's follow list, and the account's follow-list request (GET and PUT
// /v1/me/subscriptions). Nothing here takes the AppData lock or writes a file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/net/api.h"
#include "vyr/net/owned_topics.h"
#include "vyr/util/json.h"

namespace vyr::account {

// The most follows an account may hold.
inline constexpr size_t FOLLOW_LIMIT = 50;

// One followed topic as the service has it. Read from a reply: every key optional (texts "",
// flags false, loudness 0), null refused, a key twice refused, unknown keys skipped.
struct Follow {
  std::string topic_id;  // as the sender has it (not trimmed)
  bool muted = false;
  bool hidden = false;
  uint8_t loudness = 0;
  std::string digest;  // carried as received
  std::string local_alias;

  bool operator==(const Follow&) const = default;
};
const json::Schema<Follow>& json_schema(const Follow*);

// {"subscriptions": [Follow, ...]}; a missing list reads as empty.
struct FollowsBody {
  std::vector<Follow> subscriptions;
};
const json::Schema<FollowsBody>& json_schema(const FollowsBody*);

// "t_" and 24 lowercase hexadecimal digits, not all "0". The caller trims.
bool is_topic_id(std::string_view text);

// One Follow per subscription whose trimmed topic id is valid, in order; the topic id as stored,
// an empty digest sent as "off".
std::vector<Follow> follows_from_subscriptions(const std::vector<Subscription>& subs);

// Merges received follows into the subscriptions in place (never removes one); true when
// anything changed. REQUIRES: the caller holds the AppData lock when `config` is AppData's.
bool apply_follows(Config& config, const std::vector<Follow>& follows);

// The FollowsBody as a JSON value (keys of each follow in ascending byte order when dumped).
nlohmann::json write_follows_body(const std::vector<Follow>& follows);

// Whether two subscriptions differ in muted, hidden, loudness, digest or local_alias.
bool prefs_differ(const Subscription& a, const Subscription& b);

// GET (body null) or PUT (body = write_follows_body) /v1/me/subscriptions; the reply's follows.
ApiResult<std::vector<Follow>> request_follows(const ApiContext& ctx, std::string_view method,
                                               const nlohmann::json* body = nullptr);

}  // namespace vyr::account
