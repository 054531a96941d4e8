// The account's records on the service and their typed requests: the profile and the
// account-wide settings (GET/PUT /v1/me/profile and /v1/me/settings), the signed-in account
// (GET /v1/me) and the topics it owns (GET /v1/topics). Each request sends the bearer session of
// its context and reads a 2xx reply strictly as its record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/net/api.h"
#include "vyr/util/json.h"

namespace vyr::account {

// GET/PATCH /v1/me/profile. Missing texts read as ""; null or another type fails the reply.
struct Profile {
  std::string account_id;
  std::string primary_email;
  std::string display_name;
  std::string avatar_url;
};
const json::Schema<Profile>& json_schema(const Profile*);

// GET/PUT /v1/me/settings. Missing members read as false / 0; null fails the reply.
struct AccountSettings {
  bool group_by_run = false;
  bool dnd = false;
  uint8_t default_loudness = 0;  // read, not used
};
const json::Schema<AccountSettings>& json_schema(const AccountSettings*);

// GET /v1/me.
struct Me {
  std::string account_id;
  std::string email;
};
const json::Schema<Me>& json_schema(const Me*);

// One topic as the service reports it to its owner.
struct OwnedTopic {
  std::string topic_id;
  std::string alias;
  std::string label;
  std::string visibility;
  std::string plan;
  bool frozen = false;
  bool publish_frozen = false;
  std::string crypto_mode;
  bool downgraded = false;
  std::optional<uint64_t> epoch;
  std::optional<std::string> publish_key;
};
const json::Schema<OwnedTopic>& json_schema(const OwnedTopic*);

// {"topics": [OwnedTopic, ...]}; a missing list reads as empty.
struct TopicsList {
  std::vector<OwnedTopic> topics;
};
const json::Schema<TopicsList>& json_schema(const TopicsList*);

ApiResult<Profile> request_profile(const ApiContext& ctx, std::string_view method,
                                   std::string_view path, const nlohmann::json* body = nullptr);
ApiResult<AccountSettings> request_settings(const ApiContext& ctx, std::string_view method,
                                            std::string_view path,
                                            const nlohmann::json* body = nullptr);
ApiResult<Me> fetch_me(const ApiContext& ctx);
ApiResult<std::vector<OwnedTopic>> fetch_owned_topics(const ApiContext& ctx);

}  // namespace vyr::account
