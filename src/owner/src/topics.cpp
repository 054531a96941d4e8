// Owned topics: the list, the lifecycle commands and deletion.
#include <algorithm>

#include "request.h"
#include "vyr/config/keychain.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/owner/owner.h"
#include "vyr/owner/records.h"

namespace vyr::owner {

using detail::data_dir_of;
using detail::failed;
using detail::segment;
using detail::trimmed;
using Json = nlohmann::json;

// Needs a signed-in context; each owned topic goes through its own writer and the results are
// joined with commas, so no topics gives "[]".
Result<std::string> owner_list_topics(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto topics = fetch_owned_topics(*ctx);
  if (!topics.ok()) return failed(topics.error());
  std::string out = "[";
  for (size_t i = 0; i < topics.value().size(); ++i) {
    if (i) out += ",";
    out += write_owned_topic(topics.value()[i]);
  }
  return out + "]";
}

namespace {

// The CreatedTopic answer: the topic's eleven keys, then the publisher's keys when not empty.
std::string created_topic_json(const OwnedTopic& topic, const std::string& group_key,
                               const std::string& group_device_id, const std::string& group_note) {
  // The topic's writer output must end in its closing brace, which is cut off so extra keys can be
  // added before it is put back.
  std::string out = write_owned_topic(topic);
  out.pop_back();  // the closing brace
  // Each non-empty value is written as a JSON string by the writer, so quotes in it are escaped;
  // e.g. a group_key of abc adds ,"group_key":"abc" and an empty one adds nothing.
  auto add = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    json::Writer w(false);
    w.string(value);
    out += ",\"" + std::string(key) + "\":" + w.take();
  };
  add("group_key", group_key);
  add("group_device_id", group_device_id);
  add("group_note", group_note);
  return out + "}";
}

}  // namespace

// Every check that can refuse comes before the create request; once the service has made the
// topic, only the local group step or the settings save can still fail the command.
Result<std::string> owner_create_topic(const std::shared_ptr<AppState>& state,
                                       std::string_view alias, std::string_view visibility,
                                       bool encrypted, const EncryptedRoad& road) {
  const std::string vis = trimmed(visibility);
  // Compared after trimming, so " private " counts as private.
  if (encrypted && vis != "private") return err("an encrypted topic is private");
  if (encrypted && !road.installed()) return err(std::string(kNoEncryptedRoad));
  auto ctx = api_context(*state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  Json body = {{"alias", trimmed(alias)}, {"visibility", vis}};
  if (encrypted) body["crypto_mode"] = "e2e_mls";
  auto topic = api_request_topic(*ctx, "POST", "/v1/topics", &body);
  if (!topic.ok()) return failed(topic.error());

  std::string group_key, group_device_id, group_note;
  if (encrypted) {
    const std::string dir = data_dir_of(*state);
    // A failure here returns an error although the service already holds the topic.
    if (Status s = road.ensure_topic_group(dir, topic.value().topic_id); !s.ok())
      return err(s.error());
    auto publisher = road.mint_group_publisher(*ctx, topic.value().topic_id, dir);
    // A failed mint does not fail the command: its message goes out as group_note, and the two
    // publisher keys stay empty so the answer leaves them out.
    if (publisher.ok()) {
      group_key = publisher->group_key;
      group_device_id = publisher->device_id;
    } else {
      group_note = publisher.error();
    }
  }

  {
    auto guard = state->lock();
    Config& config = guard->config;
    const std::string id = trimmed(topic.value().topic_id);
    const bool followed = std::any_of(config.subscriptions.begin(), config.subscriptions.end(),
                                      [&id](const Subscription& s) { return s.topic_id == id; });
    // The new topic is followed only once: an existing subscription with the same trimmed id is
    // left as it is, and pending_follows gets the id only if absent.
    if (!id.empty() && !followed) {
      Subscription sub;
      sub.topic_id = id;
      sub.loudness = 3;
      sub.digest = "off";
      config.subscriptions.push_back(std::move(sub));
      if (std::find(config.pending_follows.begin(), config.pending_follows.end(), id) ==
          config.pending_follows.end())
        config.pending_follows.push_back(id);
      // With no current topic, the first subscription becomes current; that is the new topic only
      // when the list was empty before.
      if (config.topic_id.empty()) config.topic_id = config.subscriptions.front().topic_id;
    }
    if (Status s = save_config_file(*guard); !s.ok()) return err(s.error());
  }
  // Runs after the guard's scope has ended, so the state lock is no longer held.
  restart_sync(state);
  return created_topic_json(topic.value(), group_key, group_device_id, group_note);
}

Result<std::string> owner_patch_alias(AppState& state, std::string_view topic_id,
                                      std::string_view alias) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  Json body = {{"alias", trimmed(alias)}};
  auto topic = api_request_topic(*ctx, "PATCH", "/v1/topics/" + segment(topic_id), &body);
  if (!topic.ok()) return failed(topic.error());
  return write_owned_topic(topic.value());
}

Result<std::string> owner_set_crypto_mode(AppState& state, std::string_view topic_id,
                                          std::string_view crypto_mode, const EncryptedRoad& road) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // The service is asked with confirm set, so the request applies the change directly.
  Json body = {{"confirm", true}, {"crypto_mode", trimmed(crypto_mode)}};
  auto topic =
      api_request_topic(*ctx, "POST", "/v1/topics/" + segment(topic_id) + "/crypto-mode", &body);
  if (!topic.ok()) return failed(topic.error());
  // Decided by the mode in the service's answer, not by the mode that was asked for.
  if (topic.value().crypto_mode == "e2e_mls") {
    // The service has switched the topic already; only this computer's group step can fail.
    if (!road.installed()) return err("Encryption turned on. " + std::string(kNoEncryptedRoad));
    const std::string dir = data_dir_of(state);
    if (Status s = road.ensure_topic_group(dir, topic.value().topic_id); !s.ok())
      return err("Encryption turned on. " + s.error());
  }
  return write_owned_topic(topic.value());
}

Result<std::string> owner_topic_action(AppState& state, std::string_view topic_id,
                                       std::string_view action) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // Unlike the id, action goes into the path as given, so it must already be a valid path segment.
  auto topic = api_request_topic(*ctx, "POST",
                                 "/v1/topics/" + segment(topic_id) + "/" + std::string(action));
  if (!topic.ok()) return failed(topic.error());
  return write_owned_topic(topic.value());
}

Result<std::string> owner_delete_topic(const std::shared_ptr<AppState>& state,
                                       std::string_view topic_id) {
  const std::string id = trimmed(topic_id);
  if (id.empty()) return err("missing topic_id");
  auto ctx = api_context(*state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string path = "/v1/topics/" + encode_path_segment(id) + "?confirm=true";
  std::optional<DeleteResult> last;
  // The DELETE is repeated while the last reply reports remaining work, up to MAX_DELETE_REQUESTS;
  // a failed request returns before any local cleanup, and work still remaining at the limit does
  // not stop the cleanup.
  for (int sent = 0; sent < MAX_DELETE_REQUESTS && (!last || last->remaining); ++sent) {
    auto reply = api_request_as<DeleteResult>(*ctx, "DELETE", path);
    if (!reply.ok()) return failed(reply.error());
    last = std::move(reply).value();
  }

  {
    auto guard = state->lock();
    Config& config = guard->config;
    // The token is read from the first matching subscription before the subscriptions are erased;
    // a non-empty value from the credential store takes the place of the one in the settings.
    std::optional<std::string> token;
    auto first = std::find_if(config.subscriptions.begin(), config.subscriptions.end(),
                              [&id](const Subscription& s) { return s.topic_id == id; });
    if (first != config.subscriptions.end()) {
      // The subscription's token lives in the credential store; an older settings file may
      // still carry it itself.
      token = first->token;
      if (state->credentials) {
        std::string stored = topic_token(*state->credentials, id, first->token);
        if (!stored.empty()) token = stored;
      }
    }
    std::erase_if(config.subscriptions, [&id](const Subscription& s) { return s.topic_id == id; });
    // The current topic moves to the first remaining subscription, or to "" when none is left.
    if (config.topic_id == id)
      config.topic_id = config.subscriptions.empty() ? "" : config.subscriptions.front().topic_id;
    std::erase(config.pending_follows, id);
    std::erase(config.pending_prefs, id);
    // The topic is gone for every account, not only this one: a follow of it waiting for any of
    // them would bring it back here and send it to that account, whose every read is refused.
    (void)inbox::end_waiting_follows(*guard, id);  // a failed write is logged by the writer
    // With nothing left that waits for it, the key goes too.
    inbox::forget_topic_token(state->credentials.get(), *guard, id, token);
    (void)save_config_file(
        *guard);  // the service has deleted the topic: a failed save is not the command's
    // The scrub runs with force set, after the save, still under the same lock.
    inbox::scrub_unfollowed(*guard, /*force=*/true);
  }
  restart_sync(state);
  // The answer is the last delete reply, whatever its remaining value was.
  return json::to_compact(*last);
}

}  // namespace vyr::owner
