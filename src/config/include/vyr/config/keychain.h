// The app's entries in the credential store (service "app.quolen.vyr"): the API token "token",
// the session "vyr_sess", the device key "vyr_dk" and one "topic:{id}" per topic token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyr/platform/credential_store.h"

namespace vyr {

inline constexpr std::string_view kKeychainService = "app.quolen.vyr";
inline constexpr std::string_view kTokenEntry = "token";
inline constexpr std::string_view kSessionEntry = "vyr_sess";
inline constexpr std::string_view kDeviceEntry = "vyr_dk";

// "topic:" + topic id, exactly as given.
std::string topic_entry(std::string_view topic_id);

// The stored text; nullopt when missing, unreachable, failed or not valid UTF-8. Logs nothing.
std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view user);

// The same, and `unread` gets the store's error when the store could not be reached (a locked
// keyring, a store that did not answer): then the entry may well be there, out of reach for
// now, and nullopt does not mean that it is absent. `unread` is reset otherwise.
std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view user,
                                        std::optional<platform::CredentialError>* unread);

// The app's own entries a start could not read because the store could not be reached. Each
// holds the store's error; nullopt: read (or not asked). What such an entry keeps is never taken
// for absent: nothing replaces it, and it is taken up once the store can be read.
struct UnreadSecrets {
  std::optional<platform::CredentialError> token;       // kTokenEntry
  std::optional<platform::CredentialError> session;     // kSessionEntry
  std::optional<platform::CredentialError> device_key;  // kDeviceEntry
  bool any() const { return token || session || device_key; }
};

// Writes the value, then reads it back: true only when the store now holds exactly `value`.
bool keychain_set(platform::CredentialStore& store, std::string_view user, std::string_view value);

// Removes the entry; true when it is gone afterwards (also when it was never there).
bool keychain_remove(platform::CredentialStore& store, std::string_view user);

// The topic's token: the store's "topic:{id}" entry when it looks valid, else `config_token`
// when it does (normalised); else "". `locked` (may be null) is set to whether the entry could
// not be read because a keyring is locked: the key may well be there. `unread` (may be null) is
// set to whether the store could not be reached at all (locked, or it did not answer).
std::string topic_token(platform::CredentialStore& store, std::string_view topic_id,
                        const std::optional<std::string>& config_token, bool* locked = nullptr,
                        bool* unread = nullptr);

// Stores the topic's token; does nothing when either text is empty. The outcome is not reported.
void store_topic_token(platform::CredentialStore& store, std::string_view topic_id,
                       std::string_view token);

}  // namespace vyr
