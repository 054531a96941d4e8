/*
 * Converts between this computer's Subscription entries and the account's Follow records, and
 * moves them to and from /v1/me/subscriptions. follows_from_subscriptions builds the outgoing
 * list, and write_follows_body wraps it as {"subscriptions": [...]}. request_follows sends that
 * body and unwraps the returned list. apply_follows folds a received list back into the config,
 * adding unknown topics and overwriting changed preferences. Entries whose trimmed id is not a
 * topic id are skipped on both paths, and an empty digest becomes "off".
 */
#include "vyr/account/follows.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vyr/util/text.h"

namespace vyr::account {

const json::Schema<Follow>& json_schema(const Follow*) {
  static const json::Schema<Follow> s(
      "Follow",
      {json::field("topic_id", &Follow::topic_id), json::field("muted", &Follow::muted),
       json::field("hidden", &Follow::hidden), json::field("loudness", &Follow::loudness),
       json::field("digest", &Follow::digest), json::field("local_alias", &Follow::local_alias)});
  return s;
}

const json::Schema<FollowsBody>& json_schema(const FollowsBody*) {
  static const json::Schema<FollowsBody> s(
      "FollowsBody", {json::field("subscriptions", &FollowsBody::subscriptions)});
  return s;
}

// Accepts exactly 26 characters: "t_" followed by 24 lowercase hex digits that are not all '0'.
// Uppercase hex, surrounding spaces or any other length are refused.
bool is_topic_id(std::string_view t) {
  if (t.size() != 26 || t.substr(0, 2) != "t_") return false;
  bool all_zero = true;
  for (char c : t.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') all_zero = false;
  }
  return !all_zero;
}

std::vector<Follow> follows_from_subscriptions(const std::vector<Subscription>& subs) {
  std::vector<Follow> out;
  for (const auto& s : subs) {
    if (!is_topic_id(trim_white_space(s.topic_id))) continue;
    out.push_back({s.topic_id, s.muted, s.hidden, s.loudness, s.digest.empty() ? "off" : s.digest,
                   s.local_alias});
  }
  return out;
}

bool apply_follows(Config& config, const std::vector<Follow>& follows) {
  bool changed = false;
  for (const auto& f : follows) {
    const std::string id(trim_white_space(f.topic_id));
    if (!is_topic_id(id)) continue;
    // Clamped only when stored; for example, a received 9 is kept as 5.
    const uint8_t loudness = std::min<uint8_t>(f.loudness, 5);
    const std::string digest = f.digest.empty() ? "off" : f.digest;
    auto it = std::find_if(config.subscriptions.begin(), config.subscriptions.end(),
                           [&](const Subscription& s) { return s.topic_id == id; });
    // A topic not yet followed here is appended with the received preferences, and its key field
    // is left unset.
    if (it == config.subscriptions.end()) {
      Subscription s;
      s.topic_id = id;
      s.local_alias = f.local_alias;
      s.digest = digest;
      s.muted = f.muted;
      s.hidden = f.hidden;
      s.loudness = loudness;
      config.subscriptions.push_back(std::move(s));
      changed = true;
      continue;
    }
    // Compared as received: a loudness above 5 or an empty digest counts as a change every time.
    if (it->muted == f.muted && it->hidden == f.hidden && it->loudness == f.loudness &&
        it->digest == f.digest && it->local_alias == f.local_alias)
      continue;
    it->muted = f.muted;
    it->hidden = f.hidden;
    it->loudness = loudness;
    it->digest = digest;
    it->local_alias = f.local_alias;
    changed = true;
  }
  // The first subscription becomes the current topic only when none is set and something actually
  // changed.
  if (changed && config.topic_id.empty() && !config.subscriptions.empty())
    config.topic_id = config.subscriptions.front().topic_id;
  return changed;
}

// Values are written as held, with no clamping or digest default, so callers pass lists already
// normalised by follows_from_subscriptions.
nlohmann::json write_follows_body(const std::vector<Follow>& follows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : follows) {
    list.push_back({{"topic_id", f.topic_id},
                    {"muted", f.muted},
                    {"hidden", f.hidden},
                    {"loudness", f.loudness},
                    {"digest", f.digest},
                    {"local_alias", f.local_alias}});
  }
  return {{"subscriptions", std::move(list)}};
}

// Compares only the five preference fields; the topic id and key are not looked at.
bool prefs_differ(const Subscription& a, const Subscription& b) {
  return a.muted != b.muted || a.hidden != b.hidden || a.loudness != b.loudness ||
         a.digest != b.digest || a.local_alias != b.local_alias;
}

ApiResult<std::vector<Follow>> request_follows(const ApiContext& ctx, std::string_view method,
                                               const nlohmann::json* body) {
  // Errors from the request pass through unchanged; on success, only the subscriptions list is
  // moved out of the body.
  auto reply = api_request_as<FollowsBody>(ctx, method, "/v1/me/subscriptions", body);
  if (!reply.ok()) return reply.error();
  return std::move(reply.value().subscriptions);
}

}  // namespace vyr::account
