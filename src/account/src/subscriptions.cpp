#include "vyr/account/subscriptions.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/follows.h"
#include "vyr/account/pending.h"
#include "vyr/account/profile.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/digest/digest.h"
#include "vyr/inbox/state.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/util/text.h"

namespace vyr::account {
namespace {

constexpr char kPlaceholder[] =
    "token looks like a placeholder. Paste the full vyr_pk_live_\u2026 key.";

const Subscription* find_sub(const std::vector<Subscription>& subs, const std::string& id) {
  for (const auto& s : subs)
    if (s.topic_id == id) return &s;
  return nullptr;
}

std::string stored_token(platform::CredentialStore* store, const std::string& id) {
  if (!store) return "";
  return topic_token(*store, id, std::nullopt);
}

}  // namespace

std::string settings_generation(const Config& c) {
  // FNV-1a over the fields, each ended by a byte no text holds, so no two lists read alike.
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](std::string_view text) {
    for (unsigned char ch : text) h = (h ^ ch) * 0x100000001b3ull;
    h = (h ^ 0xffu) * 0x100000001b3ull;
  };
  add(c.http_base);
  add(c.ws_base);
  add(c.dnd ? "1" : "0");
  for (const Subscription& s : c.subscriptions) {
    add(s.topic_id);
    add(s.local_alias);
    add(s.muted ? "1" : "0");
    add(s.hidden ? "1" : "0");
    add(std::to_string(s.loudness));
    add(s.digest);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

const json::Schema<SubIn>& json_schema(const SubIn*) {
  static const json::Schema<SubIn> s(
      "SubIn", {json::required("topicId", &SubIn::topic_id),
                json::field("localAlias", &SubIn::local_alias), json::field("muted", &SubIn::muted),
                json::field("hidden", &SubIn::hidden), json::field("loudness", &SubIn::loudness),
                json::field("digest", &SubIn::digest), json::field("token", &SubIn::token)});
  return s;
}

namespace {

// A removed topic's follows waiting for an account end as cancel_follows says. Signed in, a
// topic removed here must also leave the account's list, or the follow sync would take it back
// from there: it waits for this account (account_pending.json) until a sync has sent it. A topic
// followed again is no longer to be removed. Signed out, the account's list is not this
// computer's to change. True when what waits changed.
bool note_unfollows(AppData& d, const std::vector<std::string>& removed,
                    const std::unordered_set<std::string>& followed) {
  bool changed = cancel_follows(d, removed);
  if (removed.empty() && pending_for(d, current_account(d)) == nullptr) return changed;
  AccountPending* p = signed_in_pending(d);
  if (p == nullptr) return changed;
  changed |= std::erase_if(p->unfollows,
                           [&](const std::string& id) { return followed.count(id) > 0; }) > 0;
  for (const auto& id : removed) {
    if (std::find(p->unfollows.begin(), p->unfollows.end(), id) != p->unfollows.end()) continue;
    p->unfollows.push_back(id);
    changed = true;
  }
  return changed;
}

// Steps under the AppData lock: the settings from the rows, the pending lists, the forgotten
// topics, the digest batches and config.json. Sets *signed_in from the session held.
Status save_rows(AppState& state, const std::string& http_base, const std::string& ws_base,
                 const SaveRequest& request, bool* signed_in) {
  platform::CredentialStore* store = state.credentials.get();
  {
    auto g = state.lock();
    AppData& d = *g;
    // A page older than the settings would put back what a sign-in or sync just brought in.
    if (request.generation && *request.generation != settings_generation(d.config))
      return err(kStaleSave);
    d.config.http_base = http_base;
    d.config.ws_base = ws_base;
    d.config.dnd = request.dnd;
    const std::vector<Subscription>& current = d.config.subscriptions;

    // The rows, in order, each with the token it ends up with.
    std::vector<Subscription> next;
    std::vector<std::string> chosen_tokens;
    for (const auto& row : request.subscriptions) {
      const std::string id(trim_white_space(row.topic_id));
      if (id.empty()) continue;
      const std::string pasted = normalize_token(row.token);
      const Subscription* prev_sub = find_sub(current, id);
      const std::string previous = prev_sub && prev_sub->token ? *prev_sub->token : "";
      std::string token;
      if (token_looks_valid(pasted)) {
        token = pasted;
      } else if (!pasted.empty()) {
        return err(kPlaceholder);
      } else if (!previous.empty()) {
        token = previous;
      } else {
        token = stored_token(store, id);
      }
      bool in_store = false;
      if (token_looks_valid(token) && store) {
        store_topic_token(*store, id, token);
        in_store = keychain_get(*store, topic_entry(id)) == token;
      }
      Subscription s;
      s.topic_id = id;
      s.local_alias = std::string(trim_white_space(row.local_alias));
      s.loudness = row.loudness ? std::min<uint8_t>(*row.loudness, 5) : 3;
      s.digest = std::string(digest_mode_name(parse_digest_mode(row.digest.value_or(""))));
      s.muted = row.muted;
      s.hidden = row.hidden;
      // The secret lives in the credential store; the settings keep a copy only while the store
      // does not hold it.
      if (!token.empty() && !in_store) s.token = token;
      next.push_back(std::move(s));
      chosen_tokens.push_back(std::move(token));
    }

    std::unordered_set<std::string> next_ids;
    for (const auto& s : next) next_ids.insert(s.topic_id);
    std::unordered_set<std::string> current_ids;
    for (const auto& s : current) current_ids.insert(s.topic_id);

    for (const auto& s : next)
      if (const Subscription* old = find_sub(current, s.topic_id); old && prefs_differ(*old, s))
        add_pending_pref(d.config, s.topic_id);

    std::vector<std::string> removed;
    std::vector<std::optional<std::string>> removed_tokens;
    for (const auto& s : current)
      if (!next_ids.count(s.topic_id)) {
        removed.push_back(s.topic_id);
        removed_tokens.push_back(s.token);
      }
    std::erase_if(d.config.pending_follows,
                  [&](const std::string& id) { return !next_ids.count(id); });
    // The follows this removal ends no longer need the topic's key; another account's still do.
    bool account_changed = note_unfollows(d, removed, next_ids);
    for (size_t i = 0; i < removed.size(); ++i)
      inbox::forget_topic_token(store, d, removed[i], removed_tokens[i]);
    // A follow made while signed in waits for that account alone; one made signed out joins
    // whichever account signs in next.
    for (size_t i = 0; i < next.size(); ++i) {
      const bool keyed = token_looks_valid(chosen_tokens[i]);
      account_changed |= current_ids.count(next[i].topic_id) ? refresh_follow(d, next[i], keyed)
                                                             : queue_follow(d, next[i], keyed);
    }

    d.config.subscriptions = std::move(next);
    std::erase_if(d.config.pending_prefs,
                  [&](const std::string& id) { return !next_ids.count(id); });

    std::unordered_map<std::string, DigestMode> modes;  // a later row of the same topic counts
    for (const auto& s : d.config.subscriptions) modes[s.topic_id] = parse_digest_mode(s.digest);
    std::erase_if(d.digest, [&](const auto& entry) {
      auto it = modes.find(entry.second.topic_id);
      return it == modes.end() || it->second == DigestMode::kOff || it->second != entry.second.mode;
    });
    inbox::write_digest_json(d);

    if (!d.config.subscriptions.empty()) {
      d.config.topic_id = d.config.subscriptions.front().topic_id;
      if (!chosen_tokens.front().empty()) d.token = chosen_tokens.front();
    }
    // What waits for the account is on the disk before the settings that show it done here.
    if (account_changed) VYR_TRY_STATUS(save_pending(d));
    VYR_TRY_STATUS(note_settings_change(d));
    VYR_TRY_STATUS(save_config_file(d));
    *signed_in = require_session(d.session).ok();
  }
  return ok_status();
}

}  // namespace

Result<std::string> save_subscriptions(const std::shared_ptr<AppState>& state,
                                       const SaveRequest& request, const ViewFn& view) {
  const std::string http_base = trim_base_url(request.http_base);
  const std::string ws_base = normalize_ws_base(request.ws_base);
  if (auto s = validate_endpoints(http_base, ws_base, state->endpoints); !s.ok())
    return std::move(s).take_error();

  Status synced = ok_status();
  Status pushed = ok_status();
  {
    // The whole save, its push and its follow sync take one turn: a sync already in flight ends
    // before the list changes, and none starts until this one's changes reached the account.
    FollowTurn turn(*state);
    bool signed_in = false;
    VYR_TRY_STATUS(save_rows(*state, http_base, ws_base, request, &signed_in));
    if (signed_in) {
      pushed = push_account_settings(state);
      synced = account_follow_sync_in_turn(state);
    } else {
      push_device_follows(state);
    }
  }
  restart_sync(state);
  if (!synced.ok()) return std::move(synced).take_error();
  auto g = state->lock();
  // The follow sync sends refused settings again; only a refusal that still stands is told.
  if (!pushed.ok() && settings_wait(*g)) return std::move(pushed).take_error();
  return view(*g);
}

Result<std::string> sync_subscriptions(const std::shared_ptr<AppState>& state, const ViewFn& view) {
  {
    auto g = state->lock();
    if (!require_session(g->session).ok()) return err("not signed in");
  }
  follow_owned_topics(state);
  if (auto s = account_follow_sync(state); !s.ok()) return std::move(s).take_error();
  restart_sync(state);
  auto g = state->lock();
  return view(*g);
}

}  // namespace vyr::account
