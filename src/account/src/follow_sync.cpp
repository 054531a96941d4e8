#include "vyr/account/follow_sync.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "vyr/account/account_api.h"
#include "vyr/account/follows.h"
#include "vyr/account/pending.h"
#include "vyr/account/profile.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/state.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/records/read_marks.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::account {
namespace {

using StringSet = std::unordered_set<std::string>;

// What a background step works from: the settings, the session, its account and the topics
// followed and unfollowed here for that account, as they were under the lock.
struct Snapshot {
  Config config;
  std::string session;
  AccountRef who;
  std::vector<std::string> unfollowed;
  std::vector<PendingFollow> followed;
  // Topics of `followed` made with a key that this computer no longer holds.
  StringSet keyless;
};

// Whether this computer is known to hold no key for the topic: no copy in the settings and no
// usable credential-store entry. A store that does not answer says nothing either way.
bool lost_topic_key(AppState& state, const AppData& data, const std::string& topic_id) {
  for (const auto& s : data.config.subscriptions)
    if (s.topic_id == topic_id && token_looks_valid(normalize_token(s.token.value_or(""))))
      return false;
  if (!state.credentials) return true;
  auto got = state.credentials->get(kKeychainService, topic_entry(topic_id));
  if (got.ok()) return !token_looks_valid(normalize_token(got.value()));
  return got.missing();
}

Snapshot snapshot(AppState& state) {
  auto g = state.lock();
  Snapshot snap{clone_config(g->config), g->session, current_account(*g), {}, {}, {}};
  if (const AccountPending* p = pending_for(*g, snap.who)) {
    snap.unfollowed = p->unfollows;
    snap.followed = p->follows;
  }
  for (const auto& f : snap.followed)
    if (f.keyed && lost_topic_key(state, *g, f.topic_id)) snap.keyless.insert(f.topic_id);
  return snap;
}

std::optional<ApiContext> signed_in_context(AppState& state, const Snapshot& snap) {
  auto session = require_session(snap.session);
  if (!session.ok()) return std::nullopt;
  return ApiContext{snap.config.http_base, state.http_client, std::move(session).value()};
}

bool same_prefs(const Follow& a, const Follow& b) {
  return a.local_alias == b.local_alias && a.muted == b.muted && a.hidden == b.hidden &&
         a.loudness == b.loudness && a.digest == b.digest;
}

// The merged follow list: the account's, with local preferences winning for topics changed here,
// plus the local topics the account does not have yet that are owned or followed here first
// (signed out, or for this account), plus the topics followed here for this account that this
// computer no longer follows, less the topics this account unfollowed here and that are not
// followed here again. A topic followed here for another account is not this one's to take, and
// one followed with a key this computer no longer holds (`keyless`) would only be refused to
// every read.
std::vector<Follow> merge_follows(const std::vector<Follow>& server,
                                  const std::vector<Follow>& local, const StringSet& owned,
                                  const Config& config, const StringSet& unfollowed,
                                  const std::vector<PendingFollow>& followed,
                                  const StringSet& keyless) {
  StringSet pending_follows(config.pending_follows.begin(), config.pending_follows.end());
  for (const auto& f : followed)
    if (!keyless.count(f.topic_id)) pending_follows.insert(f.topic_id);
  const StringSet pending_prefs(config.pending_prefs.begin(), config.pending_prefs.end());
  StringSet server_ids;
  for (const auto& f : server) server_ids.insert(f.topic_id);
  std::unordered_map<std::string, const Follow*> local_by_id;
  for (const auto& f : local) local_by_id.emplace(f.topic_id, &f);

  std::vector<Follow> merged;
  StringSet taken;
  for (const auto& f : server) {
    // Removed here since the last sync: the account must drop it too, not bring it back.
    if (unfollowed.count(f.topic_id) && !local_by_id.count(f.topic_id)) continue;
    auto it = local_by_id.find(f.topic_id);
    merged.push_back(pending_prefs.count(f.topic_id) && it != local_by_id.end() ? *it->second : f);
    taken.insert(f.topic_id);
  }
  for (const auto& f : local) {
    if (server_ids.count(f.topic_id)) continue;
    if (!owned.count(f.topic_id) && !pending_follows.count(f.topic_id)) continue;
    if (trim_white_space(f.topic_id).empty() || taken.count(f.topic_id)) continue;
    merged.push_back(f);
  }
  for (const auto& f : followed) {
    if (server_ids.count(f.topic_id) || local_by_id.count(f.topic_id)) continue;
    if (keyless.count(f.topic_id)) continue;
    if (trim_white_space(f.topic_id).empty() || taken.count(f.topic_id)) continue;
    merged.push_back(Follow{.topic_id = f.topic_id,
                            .muted = f.muted,
                            .hidden = f.hidden,
                            .loudness = f.loudness,
                            .digest = f.digest,
                            .local_alias = f.local_alias});
    taken.insert(f.topic_id);
  }
  std::erase_if(merged, [](const Follow& f) { return !is_topic_id(trim_white_space(f.topic_id)); });
  return merged;
}

bool needs_put(const std::vector<Follow>& merged, const std::vector<Follow>& server) {
  if (merged.size() != server.size()) return true;
  std::unordered_map<std::string, const Follow*> by_id;
  for (const auto& f : server)
    if (!by_id.emplace(f.topic_id, &f).second) return true;  // a topic twice on the account
  for (const auto& f : merged) {
    auto it = by_id.find(f.topic_id);
    if (it == by_id.end() || !same_prefs(f, *it->second)) return true;
  }
  return false;
}

// Tells the account about every secret topic key held here, so its sessions may listen too.
void register_account_grants(AppState& state) {
  Snapshot snap = snapshot(state);
  auto ctx = signed_in_context(state, snap);
  if (!ctx) return;
  for (const auto& sub : snap.config.subscriptions) {
    const std::string token = state.credentials
                                  ? topic_token(*state.credentials, sub.topic_id, sub.token)
                                  : first_valid_token(std::nullopt, sub.token);
    if (!token_looks_valid(token) || token.rfind("vyr_sk_", 0) != 0) continue;
    const nlohmann::json body = {{"listen_key", token}};
    auto reply = api_request_json(
        *ctx, "POST", "/v1/topics/" + percent_encode_segment(sub.topic_id) + "/account-grant",
        &body);
    if (!reply.ok())
      log_warn("account-grant " + sub.topic_id + ": " + api_error_text(reply.error()));
  }
}

}  // namespace

void follow_owned_topics(const std::shared_ptr<AppState>& state) {
  FollowTurn turn(*state);
  Snapshot snap = snapshot(*state);
  auto ctx = signed_in_context(*state, snap);
  if (!ctx) return;
  auto me = fetch_me(*ctx);
  if (!me.ok()) {
    log_error("GET /v1/me: " + api_error_text(me.error()));
  } else {
    auto g = state->lock();
    // A reply for a session that has ended since is not this account's.
    if (g->session == snap.session) {
      confirm_account(*g, snap.session, me.value().account_id, state->credentials.get());
      if (!me.value().email.empty()) g->account_email = me.value().email;
    }
  }
  auto owned = fetch_owned_topics(*ctx);
  if (!owned.ok()) {
    log_error("GET /v1/topics: " + api_error_text(owned.error()));
    return;
  }
  auto g = state->lock();
  // Topics owned by an account whose session has ended since would be followed for the next one.
  if (g->session != snap.session) return;
  Config& config = g->config;
  bool added = false;
  for (const auto& t : owned.value()) {
    const std::string id(trim_white_space(t.topic_id));
    if (id.empty()) continue;
    if (std::any_of(config.subscriptions.begin(), config.subscriptions.end(),
                    [&](const Subscription& s) { return s.topic_id == id; }))
      continue;
    Subscription s;
    s.topic_id = id;
    s.loudness = 3;
    s.digest = "off";
    config.subscriptions.push_back(s);
    if (queue_follow(*g, s, /*keyed=*/false))
      if (auto st = save_pending(*g); !st.ok()) log_error("follow owned persist: " + st.error());
    added = true;
  }
  if (!added) return;
  if (config.topic_id.empty()) config.topic_id = config.subscriptions.front().topic_id;
  if (auto s = save_config_file(*g); !s.ok()) log_error("follow owned persist: " + s.error());
  log_info("followed owned topics");
}

Status account_follow_sync(const std::shared_ptr<AppState>& state) {
  FollowTurn turn(*state);
  return account_follow_sync_in_turn(state);
}

Status account_follow_sync_in_turn(const std::shared_ptr<AppState>& state) {
  Snapshot snap = snapshot(*state);
  auto ctx = signed_in_context(*state, snap);
  if (!ctx) return ok_status();

  auto server = request_follows(*ctx, "GET");
  if (!server.ok()) return err(api_error_text(server.error()));
  auto owned_topics = fetch_owned_topics(*ctx);
  if (!owned_topics.ok()) return err("GET /v1/topics: " + api_error_text(owned_topics.error()));
  StringSet owned;
  for (const auto& t : owned_topics.value()) owned.insert(t.topic_id);

  const std::vector<Follow> local = follows_from_subscriptions(snap.config.subscriptions);
  const StringSet unfollowed(snap.unfollowed.begin(), snap.unfollowed.end());
  std::vector<Follow> merged = merge_follows(server.value(), local, owned, snap.config, unfollowed,
                                             snap.followed, snap.keyless);
  if (merged.size() > FOLLOW_LIMIT) return err("follow_limit");

  const bool sent = needs_put(merged, server.value());
  std::vector<Follow> result;
  if (sent) {
    const nlohmann::json body = write_follows_body(merged);
    auto reply = request_follows(*ctx, "PUT", &body);
    if (!reply.ok()) return err(api_error_text(reply.error()));
    result = std::move(reply.value());
  } else {
    result = std::move(server.value());
  }

  bool same_session = true;
  {
    auto g = state->lock();
    AppData& d = *g;
    // The session ended while the account answered: its list is not the next account's to follow
    // here, and the keys it drops are not the next account's to lose. What this account took is
    // still settled below.
    same_session = d.session == snap.session;
    StringSet result_ids;
    for (const auto& f : result) result_ids.insert(f.topic_id);
    auto dropped = [&](const Subscription& s) {
      return !s.topic_id.empty() && !result_ids.count(s.topic_id) && !owned.count(s.topic_id);
    };
    size_t removed = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> gone;
    if (same_session) {
      for (const auto& s : d.config.subscriptions)
        if (dropped(s)) gone.emplace_back(s.topic_id, s.token);
      apply_follows(d.config, result);
      const size_t before = d.config.subscriptions.size();
      std::erase_if(d.config.subscriptions, dropped);
      removed = before - d.config.subscriptions.size();
    }
    // The account's list now lacks every topic this account unfollowed here up to the snapshot,
    // and holds every topic followed here for it.
    if (AccountPending* p = pending_for(d, snap.who);
        p != nullptr && (!unfollowed.empty() || !snap.followed.empty())) {
      std::erase_if(p->unfollows, [&](const std::string& id) { return unfollowed.count(id) > 0; });
      std::erase_if(p->follows, [&](const PendingFollow& f) {
        return std::find(snap.followed.begin(), snap.followed.end(), f) != snap.followed.end();
      });
      (void)save_pending(d);
      for (const auto& id : snap.keyless)
        log_warn("follow of " + id +
                 " not sent to the account: this computer no longer holds its key");
    }
    // Only now that the follows just sent no longer wait: a key kept for one of them would
    // otherwise stay when the account's list left its topic out.
    for (const auto& [id, token] : gone)
      inbox::forget_topic_token(state->credentials.get(), d, id, token);
    // A topic just forgotten is not asked for again: a key the store could not remove would be
    // reported twice.
    for (const auto& f : snap.followed)
      if (std::none_of(gone.begin(), gone.end(),
                       [&](const auto& g) { return g.first == f.topic_id; }))
        inbox::release_topic_key(state->credentials.get(), d, f.topic_id);
    if (sent) {
      d.config.pending_follows.clear();
      d.config.pending_prefs.clear();
    } else {
      std::erase_if(d.config.pending_follows,
                    [&](const std::string& id) { return result_ids.count(id) > 0; });
      std::erase_if(d.config.pending_prefs,
                    [&](const std::string& id) { return result_ids.count(id) > 0; });
    }
    (void)save_config_file(d);
    if (!same_session) return ok_status();
    const size_t scrubbed = inbox::scrub_unfollowed(d, false);
    log_info("account follow sync: " + std::to_string(d.config.subscriptions.size()) +
             " topic(s), dropped " + std::to_string(removed) + ", scrubbed " +
             std::to_string(scrubbed));
  }

  register_account_grants(*state);
  // The account answers again: settings it refused earlier go out now.
  retry_account_settings(state);
  return ok_status();
}

}  // namespace vyr::account
