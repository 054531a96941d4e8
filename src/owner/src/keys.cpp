// Publish keys, listen grants and listeners, account keys and invites.
#include <algorithm>

#include "group_change.h"
#include "request.h"
#include "vyr/owner/owner.h"
#include "vyr/owner/records.h"

namespace vyr::owner {

using detail::failed;
using detail::pass_through;
using detail::segment;
using detail::topic_path;
using detail::trimmed;
using Json = nlohmann::json;

namespace {

// The mint answer: five strings in their order.
std::string minted_publish_key(const std::string& topic_id, const std::string& publish_key,
                               const std::string& group_key, const std::string& device_id,
                               const std::string& note) {
  json::Writer w(false);
  w.begin_object();
  // The table fixes the order the fields are written in; each pointer refers to a parameter that
  // lives for the whole call.
  const std::pair<const char*, const std::string*> fields[] = {{"topic_id", &topic_id},
                                                               {"publish_key", &publish_key},
                                                               {"group_key", &group_key},
                                                               {"device_id", &device_id},
                                                               {"note", &note}};
  // Every key is always written, empty or not. The plain road passes "" for group_key and
  // device_id, so its answer still carries all five fields.
  for (const auto& [key, value] : fields) {
    w.key(key);
    w.string(*value);
  }
  w.end_object();
  return w.take();
}

// A mint whose shown-once answer comes back to the page and nowhere else: it is never logged.
Result<std::string> mint_secret(AppState& state, const std::string& path, const Json& body) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto secret = api_request_as<SecretOnce>(*ctx, "POST", path, &body);
  // A request error goes back through failed. The shown-once secret reaches the caller only
  // through write_secret_once, on success.
  if (!secret.ok()) return failed(secret.error());
  return write_secret_once(secret.value());
}

}  // namespace

ApiResult<OwnedTopic> post_publish_key(const ApiContext& ctx, std::string_view topic_id) {
  return api_request_topic(ctx, "POST", topic_path(topic_id, "/publish-key"));
}

Result<std::string> owner_list_publish_keys(AppState& state, std::string_view topic_id) {
  return pass_through(state, "GET", topic_path(topic_id, "/publish-keys"));
}

Result<std::string> owner_revoke_publish_key(AppState& state, std::string_view topic_id,
                                             std::string_view key_id) {
  return pass_through(state, "DELETE", topic_path(topic_id, "/publish-keys/" + segment(key_id)));
}

Result<std::string> owner_mint_publish_key(AppState& state, std::string_view topic_id,
                                           const EncryptedRoad& road) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // The trimmed id is used for the lookup, the requests and the notes alike, so " t1 " and "t1"
  // name the same topic.
  const std::string id = trimmed(topic_id);
  // The owned topics are fetched to read the topic's crypto_mode. An id not among them ends with
  // "no such topic" before any key is asked for.
  auto topics = fetch_owned_topics(*ctx);
  if (!topics.ok()) return failed(topics.error());
  auto found = std::find_if(topics.value().begin(), topics.value().end(),
                            [&id](const OwnedTopic& t) { return t.topic_id == id; });
  if (found == topics.value().end()) return err("no such topic");

  // Any mode other than "e2e_mls" takes the plain road: one POST, with no group change. A reply
  // without publish_key gives "" rather than failing.
  if (found->crypto_mode != "e2e_mls") {
    auto topic = post_publish_key(*ctx, id);
    if (!topic.ok()) return failed(topic.error());
    return minted_publish_key(topic.value().topic_id, topic.value().publish_key.value_or(""), "",
                              "", "topic " + id);
  }

  // The encrypted road: a publisher device joins the group before the key is asked for.
  if (!road.installed()) return err(std::string(kNoEncryptedRoad));
  // The data dir is copied while the state is locked, and the guard ends with the block, so the
  // lock is not held during the mint or the requests that follow.
  std::string dir;
  {
    auto guard = state.lock();
    dir = guard->data_dir;
  }
  auto publisher = road.mint_group_publisher(*ctx, id, dir);
  // The mint changes the group: what became of this account's earlier changes to it, decided
  // since their answers, leads its answer and is then forgotten, as for an add or a removal.
  const std::string told = detail::told_decided_changes(&*ctx, dir, id, /*forget=*/true).text;
  const std::string lead = told.empty() ? "" : told + " ";
  // The error keeps the told text in front, since those changes were forgotten just above.
  if (!publisher.ok()) return err(lead + publisher.error());
  const std::string device_note =
      "Device " + publisher->device_id +
      " holds this key. Revoke that device to stop it reading later messages. The server does not "
      "see the group key. Import the group key with vyr-cli mls import.";
  // The publish key is asked for only after the publisher joined the group.
  auto topic = post_publish_key(*ctx, id);
  // The publisher has already joined here, so the answer is still a success. It carries the group
  // key and device id with an empty publish key, and the request's failure text goes in the note.
  if (!topic.ok()) {
    return minted_publish_key(id, "", publisher->group_key, publisher->device_id,
                              lead +
                                  "The publisher joined, but a new publish key was not created (" +
                                  api_error_text(topic.error()) + "). " + device_note);
  }
  // With an empty group key the note is only the told text, which may be "". The device note goes
  // with a group key alone.
  return minted_publish_key(topic.value().topic_id, topic.value().publish_key.value_or(""),
                            publisher->group_key, publisher->device_id,
                            publisher->group_key.empty() ? told : lead + device_note);
}

Result<std::string> owner_list_grants(AppState& state, std::string_view topic_id) {
  return detail::typed_request<GrantList>(state, "GET", topic_path(topic_id, "/grants"));
}

Result<std::string> owner_mint_grant(AppState& state, std::string_view topic_id) {
  return mint_secret(state, topic_path(topic_id, "/grants"), Json{{"ttl_sec", 0}});
}

Result<std::string> owner_revoke_grant(AppState& state, std::string_view topic_id,
                                       std::string_view grant_id) {
  return pass_through(state, "DELETE", topic_path(topic_id, "/grants/" + segment(grant_id)));
}

Result<std::string> owner_list_listeners(AppState& state, std::string_view topic_id) {
  return pass_through(state, "GET", topic_path(topic_id, "/listeners"));
}

Result<std::string> owner_list_account_keys(AppState& state) {
  return pass_through(state, "GET", "/v1/account-keys");
}

Result<std::string> owner_mint_account_key(AppState& state) {
  return mint_secret(state, "/v1/account-keys",
                     Json{{"capabilities", Json::array({"publish", "read"})}, {"scope", "*"}});
}

Result<std::string> owner_revoke_account_key(AppState& state, std::string_view key_id) {
  return pass_through(state, "DELETE", "/v1/account-keys/" + segment(key_id));
}

Result<std::string> owner_invite(AppState& state, std::string_view topic_id, std::string_view email,
                                 std::string_view role) {
  // Only the presence of '@' is checked. For example, " a@b " becomes "a@b" and is sent, while
  // "ab" ends with invalid_email and no request.
  const std::string address = trimmed(email);
  if (address.find('@') == std::string::npos) return err("invalid_email");
  // The match is exact after trimming: "send" gives send, but "Send", "" or any other text gives
  // listen.
  const std::string r = trimmed(role) == "send" ? "send" : "listen";
  // The request names "/inbox" as next, whatever the role.
  Json body = {{"email", address}, {"next", "/inbox"}, {"role", r}};
  return detail::typed_request<InviteResult>(state, "POST", topic_path(topic_id, "/invites"),
                                             &body);
}

}  // namespace vyr::owner
