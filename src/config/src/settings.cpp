#include "vyr/config/settings.h"

#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/util/text.h"

namespace vyr {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first candidate that looks valid and has `prefix`, normalised.
std::string first_with_prefix(const std::optional<std::string>& stored,
                              const std::optional<std::string>& fallback, std::string_view prefix) {
  for (const auto* c : {&stored, &fallback}) {
    if (!c->has_value()) continue;
    std::string t = normalize_token(**c);
    if (token_looks_valid(t) && starts_with(t, prefix)) return t;
  }
  return "";
}

// Moves one legacy secret; true when config.json may stop carrying it. An entry the store could
// not read is left alone (`unread` then gets why): a write would go over what it keeps, or to a
// fallback read before it from then on.
bool move_one(platform::CredentialStore& store, const std::string& entry, const std::string& legacy,
              std::optional<platform::CredentialError>* unread) {
  auto stored = keychain_get(store, entry, unread);
  if (*unread) return false;
  if (stored && token_looks_valid(*stored)) return true;
  return keychain_set(store, entry, legacy);
}

}  // namespace

std::string load_token(platform::CredentialStore& store,
                       const std::optional<std::string>& config_token, const Env& env,
                       std::optional<platform::CredentialError>* unread) {
  std::string t = first_valid_token(keychain_get(store, kTokenEntry, unread), config_token);
  if (!t.empty()) return t;
  auto var = env.get("VYR_TOKEN");
  if (var) {
    std::string v = normalize_token(*var);
    if (token_looks_valid(v)) return v;
  }
  return "";
}

std::vector<KeptInConfig> move_secrets_to_store(Config& config, platform::CredentialStore& store) {
  std::vector<KeptInConfig> kept;
  // True when config.json may stop carrying `legacy`.
  auto moved = [&](const std::string& legacy, const std::string& entry) {
    if (normalize_token(legacy).empty()) return true;
    std::optional<platform::CredentialError> unread;
    if (move_one(store, entry, legacy, &unread)) return true;
    if (unread) kept.push_back({entry, std::move(*unread)});
    return false;
  };
  auto move_field = [&](std::optional<std::string>& field, std::string_view entry) {
    if (field && moved(*field, std::string(entry))) field.reset();
  };
  move_field(config.token, kTokenEntry);
  move_field(config.session, kSessionEntry);
  move_field(config.device, kDeviceEntry);
  for (Subscription& s : config.subscriptions) {
    if (!s.token) continue;
    if (normalize_token(*s.token).empty() || s.topic_id.empty() ||
        moved(*s.token, topic_entry(s.topic_id))) {
      s.token.reset();
    }
  }
  return kept;
}

LoadedSettings load_settings(const std::filesystem::path& dir, const Endpoints& endpoints,
                             const Env& env, platform::CredentialStore& store) {
  LoadedSettings out;
  out.config = load_config(dir, endpoints, env);
  Config& c = out.config;
  out.token = load_token(store, c.token, env, &out.unread.token);
  migrate_legacy_topic(c, out.token);
  // Read the legacy copies before the move so an unreachable store still leaves them usable.
  std::optional<std::string> legacy_session = c.session, legacy_device = c.device;
  out.kept_in_config = move_secrets_to_store(c, store);
  out.session = first_with_prefix(keychain_get(store, kSessionEntry, &out.unread.session),
                                  legacy_session, "vyr_sess_");
  out.device_key = first_with_prefix(keychain_get(store, kDeviceEntry, &out.unread.device_key),
                                     legacy_device, "vyr_dk_");
  return out;
}

}  // namespace vyr
