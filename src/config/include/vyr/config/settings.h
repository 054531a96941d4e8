// Start-up of the settings: config.json, the environment, the credential store, and the move of
// secrets out of config.json into the credential store.
#pragma once

#include <filesystem>
#include <string>

#include "vyr/config/config.h"
#include "vyr/util/env.h"
#include "vyr/platform/credential_store.h"

namespace vyr {

// The API token the client starts with: the store's "token" entry, then `config_token`, then
// VYR_TOKEN; the first that looks valid, normalised. "" when none does.
std::string load_token(platform::CredentialStore& store,
                       const std::optional<std::string>& config_token, const Env& env);

// What the set-up hook starts from.
struct LoadedSettings {
  Config config;           // legacy secrets left in it only where the store refused them
  std::string token;       // API token ("" when none)
  std::string session;     // normalised "vyr_sess_" token ("" when none)
  std::string device_key;  // normalised "vyr_dk_" key ("" when none)
};

// Moves every secret that config.json still carries (token, session, device, each
// subscription's token) into the credential store. A secret is dropped from `config` once the
// store holds a well-shaped value for its entry (written now, or already there); when the store
// refuses the write it stays in `config`, and so in config.json, so nothing is lost.
void move_secrets_to_store(Config& config, platform::CredentialStore& store);

// load_config, load_token, migrate_legacy_topic, move_secrets_to_store, then the session and
// device key (store first, then config.json; each must have its own prefix). Writes no file
// except credential-store entries.
LoadedSettings load_settings(const std::filesystem::path& dir, const Endpoints& endpoints,
                             const Env& env, platform::CredentialStore& store);

}  // namespace vyr
