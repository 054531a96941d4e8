/*
 * Declares how Profile, AccountSettings and Me records map to JSON fields, and offers thin calls
 * that send an API request and decode its reply into one of those records. Each schema is built
 * once, on its first use, and is then returned by reference.
 */
#include "vyr/account/account_api.h"

#include "vyr/account/follows.h"

namespace vyr::account {

// The pointer argument is never read; its type only picks this overload.
const json::Schema<Profile>& json_schema(const Profile*) {
  static const json::Schema<Profile> s("Profile",
                                       {json::field("account_id", &Profile::account_id),
                                        json::field("primary_email", &Profile::primary_email),
                                        json::field("display_name", &Profile::display_name),
                                        json::field("avatar_url", &Profile::avatar_url)});
  return s;
}

std::string write_profile(const Profile& profile) { return json::to_compact(profile); }

const json::Schema<AccountSettings>& json_schema(const AccountSettings*) {
  static const json::Schema<AccountSettings> s(
      "AccountSettings", {json::field("group_by_run", &AccountSettings::group_by_run),
                          json::field("dnd", &AccountSettings::dnd),
                          json::field("default_loudness", &AccountSettings::default_loudness)});
  return s;
}

const json::Schema<Me>& json_schema(const Me*) {
  static const json::Schema<Me> s(
      "Me", {json::field("account_id", &Me::account_id), json::field("email", &Me::email)});
  return s;
}

// Method, path and optional body go to api_request_as unchanged, and the reply is decoded as a
// Profile.
ApiResult<Profile> request_profile(const ApiContext& ctx, std::string_view method,
                                   std::string_view path, const nlohmann::json* body) {
  return api_request_as<Profile>(ctx, method, path, body);
}

ApiResult<AccountSettings> request_settings(const ApiContext& ctx, std::string_view method,
                                            std::string_view path, const nlohmann::json* body) {
  return api_request_as<AccountSettings>(ctx, method, path, body);
}

// A GET with no body; only account_id and email are read from the reply.
ApiResult<Me> fetch_me(const ApiContext& ctx) { return api_request_as<Me>(ctx, "GET", "/v1/me"); }

}  // namespace vyr::account
