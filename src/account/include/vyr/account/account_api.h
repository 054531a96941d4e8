// The account's records on the service and their typed requests: the profile and the
// account-wide settings (GET/PUT /v1/me/profile and /v1/me/settings), the signed-in account
// (GET /v1/me); the topics it owns are net/owned_topics.h's. Each request sends the bearer session
// of its context and reads a 2xx reply strictly as its record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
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
// The compact object with the four keys in declared order, empty texts included.
std::string write_profile(const Profile& profile);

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

ApiResult<Profile> request_profile(const ApiContext& ctx, std::string_view method,
                                   std::string_view path, const nlohmann::json* body = nullptr);
ApiResult<AccountSettings> request_settings(const ApiContext& ctx, std::string_view method,
                                            std::string_view path,
                                            const nlohmann::json* body = nullptr);
ApiResult<Me> fetch_me(const ApiContext& ctx);

}  // namespace vyr::account
