// Start-up of the settings: config.json, the environment, the credential store, and the move of
// secrets out of config.json into the credential store.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/config/keychain.h"
#include "vyr/util/env.h"
#include "vyr/platform/credential_store.h"

namespace vyr {

// The API token the client starts with: the store's "token" entry, then `config_token`, then
// VYR_TOKEN; the first that looks valid, normalised. "" when none does. `unread` (may be null):
// see keychain_get.
std::string load_token(platform::CredentialStore& store,
                       const std::optional<std::string>& config_token, const Env& env,
                       std::optional<platform::CredentialError>* unread = nullptr);

// A secret config.json keeps because the store could not read its entry.
struct KeptInConfig {
  std::string entry;  // the entry's user name ("vyr_sess", "topic:t_…")
  platform::CredentialError why;
};

// What the set-up hook starts from.
struct LoadedSettings {
  Config config;           // legacy secrets left in it only where the store refused them
  std::string token;       // API token ("" when none)
  std::string session;     // normalised "vyr_sess_" token ("" when none)
  std::string device_key;  // normalised "vyr_dk_" key ("" when none)
  // The entries of these three the store could not read: each of the texts above then comes
  // from config.json (or the environment) or is "", and the entry may hold another.
  UnreadSecrets unread;
  std::vector<KeptInConfig> kept_in_config;  // see move_secrets_to_store
};

// Moves every secret that config.json still carries (token, session, device, each
// subscription's token) into the credential store. A secret is dropped from `config` once the
// store holds a well-shaped value for its entry (written now, or already there); when the store
// refuses the write it stays in `config`, and so in config.json, so nothing is lost. An entry
// the store could not read (a locked keyring, a store that did not answer) may hold a newer
// value: nothing is written over it, the secret stays in `config` until a start can read the
// entry, and it is listed in the answer.
std::vector<KeptInConfig> move_secrets_to_store(Config& config, platform::CredentialStore& store);

// load_config, load_token, migrate_legacy_topic, move_secrets_to_store, then the session and
// device key (store first, then config.json; each must have its own prefix). Writes no file
// except credential-store entries.
LoadedSettings load_settings(const std::filesystem::path& dir, const Endpoints& endpoints,
                             const Env& env, platform::CredentialStore& store);

}  // namespace vyr
