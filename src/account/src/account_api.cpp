#include "vyr/account/account_api.h"

#include "vyr/account/follows.h"

namespace vyr::account {

const json::Schema<Profile>& json_schema(const Profile*) {
  static const json::Schema<Profile> s("Profile",
                                       {json::field("account_id", &Profile::account_id),
                                        json::field("primary_email", &Profile::primary_email),
                                        json::field("display_name", &Profile::display_name),
                                        json::field("avatar_url", &Profile::avatar_url)});
  return s;
}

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

const json::Schema<OwnedTopic>& json_schema(const OwnedTopic*) {
  static const json::Schema<OwnedTopic> s(
      "OwnedTopic",
      {json::field("topic_id", &OwnedTopic::topic_id), json::field("alias", &OwnedTopic::alias),
       json::field("label", &OwnedTopic::label), json::field("visibility", &OwnedTopic::visibility),
       json::field("plan", &OwnedTopic::plan), json::field("frozen", &OwnedTopic::frozen),
       json::field("publish_frozen", &OwnedTopic::publish_frozen),
       json::field("crypto_mode", &OwnedTopic::crypto_mode),
       json::field("downgraded", &OwnedTopic::downgraded), json::field("epoch", &OwnedTopic::epoch),
       json::field("publish_key", &OwnedTopic::publish_key)});
  return s;
}

const json::Schema<TopicsList>& json_schema(const TopicsList*) {
  static const json::Schema<TopicsList> s("TopicsList",
                                          {json::field("topics", &TopicsList::topics)});
  return s;
}

ApiResult<Profile> request_profile(const ApiContext& ctx, std::string_view method,
                                   std::string_view path, const nlohmann::json* body) {
  return typed_request<Profile>(ctx, method, path, body);
}

ApiResult<AccountSettings> request_settings(const ApiContext& ctx, std::string_view method,
                                            std::string_view path, const nlohmann::json* body) {
  return typed_request<AccountSettings>(ctx, method, path, body);
}

ApiResult<Me> fetch_me(const ApiContext& ctx) { return typed_request<Me>(ctx, "GET", "/v1/me"); }

ApiResult<std::vector<OwnedTopic>> fetch_owned_topics(const ApiContext& ctx) {
  auto list = typed_request<TopicsList>(ctx, "GET", "/v1/topics");
  if (!list.ok()) return list.error();
  return std::move(list.value().topics);
}

}  // namespace vyr::account
