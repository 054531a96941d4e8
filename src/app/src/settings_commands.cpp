/*
 * Turns the app data and credential store into the settings view and its JSON form, and saves new
 * connection settings. save_config trims and validates the endpoints, then, under the data lock,
 * takes up the token, updates or adds the matching subscription, moves secrets into the credential
 * store and writes config.json. Only after the lock is released does it restart sync; it then
 * rereads the view under a fresh lock. NoStore stands in wherever the state holds no credential
 * store.
 */
#include "vyr/app/settings.h"

#include <nlohmann/json.hpp>

#include "vyr/account/pending.h"
#include "vyr/account/subscriptions.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::app {
namespace {

// Stands in when the state has no credential store: every entry is out of reach.
class NoStore final : public platform::CredentialStore {
 public:
  // Every operation fails as unreachable, so callers take the branch for a store they cannot
  // reach.
  platform::CredentialResult<std::string> get(std::string_view, std::string_view) override {
    return platform::credential_unreachable("no credential store");
  }
  platform::CredentialStatus set(std::string_view, std::string_view, std::string_view) override {
    return platform::credential_unreachable("no credential store");
  }
  platform::CredentialStatus remove(std::string_view, std::string_view) override {
    return platform::credential_unreachable("no credential store");
  }
};

platform::CredentialStore& store_of(AppState& state) {
  return credential_store_or_none(state.credentials);
}

}  // namespace

platform::CredentialStore& credential_store_or_none(
    const std::shared_ptr<platform::CredentialStore>& store) {
  // A function-local static, initialised once in a thread-safe way, so the returned reference
  // stays valid for the whole process.
  static NoStore none;
  return store ? *store : none;
}

// Only the two known modes pass, after trimming and lowering the case. For example, " Daily "
// becomes "daily", while "weekly" or an empty text becomes "off".
std::string digest_mode_text(std::string_view stored) {
  std::string t = ascii_lower(trim_white_space(stored));
  if (t == "hourly" || t == "daily") return t;
  return "off";
}

ConfigView config_view(const AppData& data, platform::CredentialStore& store) {
  const Config& c = data.config;
  ConfigView v;
  v.http_base = c.http_base;
  v.ws_base = c.ws_base;
  v.topic_id = c.topic_id;
  // This starts from the account token, and each subscription's token is ORed in below, so it is
  // true if any one looks valid.
  v.token_set = token_looks_valid(data.token);
  v.token_hint = token_hint(data.token);
  for (const auto& s : c.subscriptions) {
    // The row's token is looked up through the store together with the copy kept in config.
    std::string token = topic_token(store, s.topic_id, s.token);
    SubscriptionView sv{s.topic_id,
                        s.local_alias,
                        s.muted,
                        s.hidden,
                        static_cast<int>(s.loudness),
                        digest_mode_text(s.digest),
                        token_looks_valid(token),
                        token_hint(token)};
    v.token_set = v.token_set || sv.token_set;
    v.subscriptions.push_back(std::move(sv));
  }
  v.group_by_run = c.group_by_run;
  v.dnd = c.dnd;
  v.preview_on_lock = c.preview_on_lock;
  v.keep_unfollowed = c.keep_unfollowed;
  // Diagnostics count as on when the config never set them.
  v.diagnostics = c.diagnostics.value_or(true);
  v.session_set = token_looks_valid(data.session);
  v.account_email = data.account_email;
  // rfind at position 0 is a starts-with test, so a key that looks valid but lacks the "vyr_dk_"
  // prefix still reads as not set.
  v.device_set = token_looks_valid(data.device_key) && data.device_key.rfind("vyr_dk_", 0) == 0;
  v.display_name = data.display_name;
  v.settings_generation = account::settings_generation(c);
  return v;
}

std::string config_view_json(const ConfigView& v) {
  // ordered_json keeps keys in insertion order, so the output fields appear exactly as listed.
  nlohmann::ordered_json subs = nlohmann::ordered_json::array();
  for (const auto& s : v.subscriptions) {
    subs.push_back({{"topic_id", s.topic_id},
                    {"local_alias", s.local_alias},
                    {"muted", s.muted},
                    {"hidden", s.hidden},
                    {"loudness", s.loudness},
                    {"digest", s.digest},
                    {"token_set", s.token_set},
                    {"token_hint", s.token_hint}});
  }
  nlohmann::ordered_json j = {{"http_base", v.http_base},
                              {"ws_base", v.ws_base},
                              {"topic_id", v.topic_id},
                              {"token_set", v.token_set},
                              {"token_hint", v.token_hint},
                              {"subscriptions", subs},
                              {"group_by_run", v.group_by_run},
                              {"dnd", v.dnd},
                              {"preview_on_lock", v.preview_on_lock},
                              {"keep_unfollowed", v.keep_unfollowed},
                              {"diagnostics", v.diagnostics},
                              {"session_set", v.session_set},
                              {"account_email", v.account_email},
                              {"device_set", v.device_set},
                              {"display_name", v.display_name},
                              {"settings_generation", v.settings_generation},
                              {"app_version", v.app_version}};
  // Texts of the settings are not guaranteed UTF-8 (config.json is checked, the environment
  // is not): replace rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The view is built while the data lock is held, so it reflects one consistent state.
Result<std::string> get_config(AppState& state) {
  auto g = state.lock();
  return config_view_json(config_view(*g, store_of(state)));
}

Result<std::string> save_config(const std::shared_ptr<AppState>& state_ptr,
                                const std::string& http_base_arg, const std::string& ws_base_arg,
                                const std::string& topic_id_arg, const std::string& token_arg) {
  AppState& state = *state_ptr;
  // Both bases are normalised before validation, so the values checked are the ones stored.
  std::string http_base = trim_base_url(http_base_arg);
  std::string ws_base = normalize_ws_base(ws_base_arg);
  if (auto s = validate_endpoints(http_base, ws_base, state.endpoints); !s.ok())
    return std::move(s).take_error();
  {
    auto g = state.lock();
    AppData& d = *g;
    // An empty token keeps the current one. A valid token replaces it. Any other text is rejected
    // before a single field of the data changes.
    std::string t = normalize_token(token_arg);
    std::string api_token = d.token;
    if (token_looks_valid(t)) {
      api_token = t;
      // The user's token is newer than the one the store kept out of reach at start.
      d.unread.token.reset();
    } else if (!t.empty()) {
      // Returning here leaves the config, the token and the store untouched.
      return err("token looks like a placeholder (e.g. vyr_pk_live_). Paste the full publish key.");
    }
    d.config.http_base = http_base;
    d.config.ws_base = ws_base;
    d.config.topic_id = std::string(trim_white_space(topic_id_arg));
    d.token = api_token;
    migrate_legacy_topic(d.config, d.token);
    // Subscriptions and per-topic store entries are touched only when a topic is named.
    if (!d.config.topic_id.empty()) {
      const std::string topic = d.config.topic_id;
      const bool ok = token_looks_valid(d.token);
      Subscription* found = nullptr;
      for (auto& s : d.config.subscriptions)
        if (s.topic_id == topic) {
          found = &s;
          break;
        }
      // An existing row takes the token only when it looks valid. A new row is added only with a
      // valid token, with loudness 3 and digest off.
      if (found) {
        if (ok) found->token = d.token;
      } else if (ok) {
        Subscription s;
        s.topic_id = topic;
        s.loudness = 3;
        s.digest = "off";
        s.token = d.token;
        d.config.subscriptions.push_back(s);
        // The pending list is saved only when queue_follow reports that it queued a follow.
        if (account::queue_follow(d, s, /*keyed=*/true)) VYR_TRY_STATUS(account::save_pending(d));
      }
      store_topic_token(store_of(state), topic, d.token);
      // The secret lives in the credential store; config.json keeps a copy only while the
      // store does not hold it.
      if (!d.token.empty() && keychain_get(store_of(state), topic_entry(topic)) == d.token) {
        // Only rows of this topic holding this same token lose their config copy; a row holding
        // another token keeps it.
        for (auto& s : d.config.subscriptions)
          if (s.topic_id == topic && s.token == d.token) s.token.reset();
      }
    }
    // A token taken from config.json or the environment while the store could not be read is
    // not written over the entry, which may hold a newer one.
    if (!d.token.empty() && !d.unread.token) {
      // On success the config copy is dropped; otherwise it is kept, as the branch below notes.
      if (keychain_set(store_of(state), kTokenEntry, d.token)) {
        log_info("token stored in OS keychain (" + token_hint(d.token) + ")");
        d.config.token.reset();
      } else {
        log_warn("keychain unavailable; token in 0600 config (" + token_hint(d.token) + ")");
        d.config.token = d.token;  // kept in config.json so nothing is lost
      }
    }
    // The file is written while the lock is still held. On failure the in-memory changes above
    // stay, and sync is not restarted.
    if (auto s = save_config_file(d); !s.ok()) return std::move(s).take_error();
  }
  // Called after the block has released the data lock.
  restart_sync(state_ptr);
  // The lock is taken again so the reply shows the data as it stands after the save.
  auto g = state.lock();
  return config_view_json(config_view(*g, store_of(state)));
}

}  // namespace vyr::app
