/*
 * Wraps the credential store under the app's service. Reads yield text only when the store answers
 * and the bytes are valid UTF-8, writes count only once a read-back confirms them, and topic
 * tokens fall back to the config copy through first_valid_token.
 */
#include "vyr/config/keychain.h"

#include "vyr/config/tokens.h"

#include "vyr/util/text.h"

namespace vyr {

std::string topic_entry(std::string_view topic_id) { return "topic:" + std::string(topic_id); }

std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view user) {
  return keychain_get(store, user, nullptr);
}

std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view user,
                                        std::optional<platform::CredentialError>* unread) {
  auto got = store.get(kKeychainService, user);
  // The slot is reset first, so a reused one never keeps an earlier error. Only kUnreachable is
  // recorded; a missing entry or any other failure leaves it empty.
  if (unread != nullptr) {
    unread->reset();
    if (!got.ok() && got.error().kind == platform::CredentialErrorKind::kUnreachable)
      *unread = got.error();
  }
  if (!got.ok() || !is_valid_utf8(got.value())) return std::nullopt;
  return got.value();
}

bool keychain_set(platform::CredentialStore& store, std::string_view user, std::string_view value) {
  if (!store.set(kKeychainService, user, value).ok()) return false;
  // A write the store accepted but does not return unchanged counts as failed.
  auto back = keychain_get(store, user);
  return back && *back == value;
}

bool keychain_remove(platform::CredentialStore& store, std::string_view user) {
  auto r = store.remove(kKeychainService, user);
  // An entry that was never there counts as removed.
  return r.ok() || r.missing();
}

std::string topic_token(platform::CredentialStore& store, std::string_view topic_id,
                        const std::optional<std::string>& config_token, bool* locked,
                        bool* unread) {
  auto got = store.get(kKeychainService, topic_entry(topic_id));
  // locked comes from the error's flag and unread from its kind; the two are set independently.
  if (locked != nullptr) *locked = !got.ok() && got.error().locked;
  if (unread != nullptr)
    *unread = !got.ok() && got.error().kind == platform::CredentialErrorKind::kUnreachable;
  std::optional<std::string> stored;
  if (got.ok() && is_valid_utf8(got.value())) stored = std::move(got.value());
  return first_valid_token(stored, config_token);
}

void store_topic_token(platform::CredentialStore& store, std::string_view topic_id,
                       std::string_view token) {
  if (topic_id.empty() || token.empty()) return;
  (void)keychain_set(store, topic_entry(topic_id), token);
}

}  // namespace vyr
