#include "vyr/account/device.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "vyr/account/follow_sync.h"
#include "vyr/account/pending.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::account {
namespace {

// One request of the device's own: Accept JSON, an optional bearer, an optional JSON body.
ApiResult<ApiReply> send_device_request(const net::HttpClient& client, const std::string& http_base,
                                        std::string_view method, std::string_view path,
                                        std::string_view bearer, const nlohmann::json* body) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = trim_base_url(http_base) + std::string(path);
  req.headers.push_back({"Accept", "application/json"});
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  if (body) {
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto reply = client.send(req);
  if (!reply.ok()) return ApiError::text(reply.error());
  return ApiReply{reply.value().status, utf8_lossy(reply.value().body)};
}

struct Copied {
  Config config;
  std::string session;
  std::string device_key;
  std::optional<platform::CredentialError> key_unread;  // the stored key could not be read
};

Copied copy_state(AppState& state) {
  auto g = state.lock();
  return {clone_config(g->config), g->session, g->device_key, g->unread.device_key};
}

// The device's own follows: those of this computer, less the topics followed here for an account
// that has not taken them yet, which the next account's merge would otherwise take for its own.
std::vector<Subscription> device_follows(AppState& state) {
  auto g = state.lock();
  std::vector<Subscription> subs = g->config.subscriptions;
  std::erase_if(subs,
                [&](const Subscription& s) { return inbox::waits_as_follow(*g, s.topic_id); });
  return subs;
}

}  // namespace

const json::Schema<DeviceCreated>& json_schema(const DeviceCreated*) {
  static const json::Schema<DeviceCreated> s(
      "DeviceCreated", {json::field("device_id", &DeviceCreated::device_id),
                        json::field("device_key", &DeviceCreated::device_key)});
  return s;
}

const json::Schema<MergeResult>& json_schema(const MergeResult*) {
  static const json::Schema<MergeResult> s(
      "MergeResult", {json::field("subscriptions", &MergeResult::subscriptions),
                      json::field("device_id", &MergeResult::device_id),
                      json::field("account_id", &MergeResult::account_id)});
  return s;
}

std::optional<std::string> device_key_from(std::string_view stored) {
  std::string key = normalize_token(stored);
  if (!token_looks_valid(key) || key.size() < 7 || key.rfind("vyr_dk_", 0) != 0)
    return std::nullopt;
  return key;
}

namespace {

// The mint of ensure_device_key; false when none was tried (a key is there, or is waited for).
bool mint_device_key(const std::shared_ptr<AppState>& state) {
  // One at a time: the start task and a take-up of the store may both find no key.
  FollowTurn turn(*state);
  Copied c = copy_state(*state);
  if (device_key_from(c.device_key)) return false;
  if (c.key_unread) {
    // A new device would stand in for this computer's own for good (it is stored where it is
    // read first): what needs the key waits for the store, and the take-up goes on from here.
    log_warn("no device key minted: the stored one could not be read (" + c.key_unread->text +
             "); it is used once the credential store can be read");
    return false;
  }
  if (!state->http_client) return false;
  const nlohmann::json empty = nlohmann::json::object();
  auto reply = send_device_request(*state->http_client, c.config.http_base, "POST", "/v1/devices",
                                   "", &empty);
  ApiResult<DeviceCreated> created =
      reply.ok() ? read_api_reply<DeviceCreated>(reply.value()) : reply.error();
  if (!created.ok()) {
    log_error("POST /v1/devices: " + api_error_text(created.error()));
  } else if (device_key_from(created.value().device_key)) {
    const std::string& key = created.value().device_key;
    const bool stored = state->credentials && keychain_set(*state->credentials, kDeviceEntry, key);
    auto g = state->lock();
    g->device_key = key;
    // config.json keeps the key only while the credential store does not, so it is never lost.
    if (stored) {
      g->config.device.reset();
    } else {
      g->config.device = key;
    }
    if (auto s = save_config_file(*g); !s.ok())
      log_warn("config save after device mint: " + s.error());
    log_info("minted anonymous device key");
  }
  return true;
}

}  // namespace

void ensure_device_key(const std::shared_ptr<AppState>& state) {
  if (mint_device_key(state)) push_device_follows(state);
}

void merge_device(const std::shared_ptr<AppState>& state) {
  FollowTurn turn(*state);
  Copied c = copy_state(*state);
  auto key = device_key_from(c.device_key);
  auto session = require_session(c.session);
  if (!key || !session.ok() || !state->http_client) return;
  const ApiContext ctx{c.config.http_base, state->http_client, session.value()};
  const nlohmann::json body = {{"device_key", *key}};
  auto merged = api_request_as<MergeResult>(ctx, "POST", "/v1/me/merge", &body);
  if (!merged.ok()) {
    const std::string text = api_error_text(merged.error());
    if (text != "device_merged") log_error("POST /v1/me/merge: " + text);
    return;
  }
  auto g = state->lock();
  Config& config = g->config;
  // Topics unfollowed here that the account has not dropped yet are not followed here again: the
  // next sync would take that for a follow made here and keep them on the account.
  std::vector<Follow>& follows = merged.value().subscriptions;
  if (const AccountPending* p = pending_for(*g, current_account(*g))) {
    std::erase_if(follows, [&](const Follow& f) {
      return std::find(p->unfollows.begin(), p->unfollows.end(), trim_white_space(f.topic_id)) !=
             p->unfollows.end();
    });
  }
  // Preferences changed here and not yet sent outlive the account's older copy.
  std::vector<Subscription> kept;
  for (const auto& s : config.subscriptions)
    if (std::find(config.pending_prefs.begin(), config.pending_prefs.end(), s.topic_id) !=
        config.pending_prefs.end())
      kept.push_back(s);
  bool changed = apply_follows(config, follows);
  for (const auto& k : kept) {
    for (auto& s : config.subscriptions) {
      if (s.topic_id != k.topic_id) continue;
      if (prefs_differ(s, k)) {
        s.muted = k.muted;
        s.hidden = k.hidden;
        s.loudness = k.loudness;
        s.digest = k.digest;
        s.local_alias = k.local_alias;
        changed = true;
      }
      break;
    }
  }
  if (changed) (void)save_config_file(*g);
  log_info("merged device into account");
}

void push_device_follows(const std::shared_ptr<AppState>& state) {
  Copied c = copy_state(*state);
  if (token_looks_valid(c.session)) return;  // a signed-in computer's follows belong to the account
  auto key = device_key_from(c.device_key);
  if (!key || !state->http_client) return;
  const nlohmann::json body =
      write_follows_body(follows_from_subscriptions(device_follows(*state)));
  auto reply = send_device_request(*state->http_client, c.config.http_base, "PUT",
                                   "/v1/devices/me/subscriptions", *key, &body);
  std::string text;
  if (!reply.ok()) {
    text = api_error_text(reply.error());
  } else if (reply.value().status == 409) {
    return;  // "device_merged": the account has these follows now
  } else if (reply.value().status < 200 || reply.value().status > 299) {
    text = api_error_text(classify_http_error(reply.value().status, reply.value().body));
  } else {
    return;
  }
  if (text != "device_merged") log_error("PUT device follows: " + text);
}

Result<std::string> device_key(AppState& state) {
  auto g = state.lock();
  auto key = device_key_from(g->device_key);
  if (!key) return err("unauthorized");
  return nlohmann::json(*key).dump();
}

}  // namespace vyr::account
