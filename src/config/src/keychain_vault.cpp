/*
 * Keeps signature-key blobs as base64 text entries under the vault service. For each name it
 * remembers whether the last load found the store out of reach, so after load returns,
 * out_of_reach can tell a locked or silent store from an absent key.
 */
#include "vyr/config/keychain_vault.h"

#include "vyr/crypto/encoding.h"

namespace vyr {

KeychainVault::KeychainVault(std::shared_ptr<platform::CredentialStore> store)
    : store_(std::move(store)) {}

Status KeychainVault::store(const std::string& name, std::span<const uint8_t> blob) {
  if (name.empty() || blob.empty()) return err("signature vault entry");
  auto written = store_->set(kVaultService, name, crypto::base64_encode(blob));
  if (!written.ok()) return err(written.error().text);
  return ok_status();
}

Result<std::optional<std::vector<uint8_t>>> KeychainVault::load(const std::string& name) {
  if (name.empty()) return err("signature vault entry");
  // The store is called outside the lock; only the map update is guarded, so a slow store does not
  // block out_of_reach callers.
  auto got = store_->get(kVaultService, name);
  {
    std::lock_guard lock(mu_);
    // Any other outcome (found, missing or a different failure) clears the name's mark.
    if (!got.ok() && got.error().kind == platform::CredentialErrorKind::kUnreachable)
      out_of_reach_[name] = got.error().locked ? crypto::VaultOutOfReach::kLocked
                                               : crypto::VaultOutOfReach::kNoAnswer;
    else
      out_of_reach_.erase(name);
  }
  // Missing is checked before ok, so an absent key yields an empty result, not an error.
  if (got.missing()) return std::optional<std::vector<uint8_t>>();
  if (!got.ok()) return err(got.error().text);
  auto bytes = crypto::base64_decode(got.value());
  if (!bytes.ok()) return std::move(bytes).take_error();
  return std::optional<std::vector<uint8_t>>(std::move(bytes).value());
}

std::optional<crypto::VaultOutOfReach> KeychainVault::out_of_reach(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = out_of_reach_.find(name);
  if (it == out_of_reach_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vyr
