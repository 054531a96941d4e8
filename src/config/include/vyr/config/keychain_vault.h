// KeychainVault: the encryption library's signature vault kept in the credential store. Each
// device's signature key is one entry of service "app.quolen.vyr.mls", named by the hex of its
// public key, holding the base64 of its signature-key blob.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyr/crypto/vault.h"
#include "vyr/platform/credential_store.h"

namespace vyr {

inline constexpr std::string_view kVaultService = "app.quolen.vyr.mls";

class KeychainVault : public crypto::SignatureVault {
 public:
  // REQUIRES: store is not null. The store must be callable from any thread.
  explicit KeychainVault(std::shared_ptr<platform::CredentialStore> store);

  // Empty name or blob: "signature vault entry"; a store failure: its one-line text.
  Status store(const std::string& name, std::span<const uint8_t> blob) override;
  // Empty name: "signature vault entry"; no entry: nullopt; a store failure: its text; a value
  // that is not base64: "bad base64".
  Result<std::optional<std::vector<uint8_t>>> load(const std::string& name) override;
  // kLocked when the last load of `name` met a locked keyring, kNoAnswer when it met a store that
  // could not be reached otherwise (no answer in time, no service); nullopt otherwise.
  std::optional<crypto::VaultOutOfReach> out_of_reach(const std::string& name) override;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::mutex mu_;
  // The names whose last load found the store out of reach, and how.
  std::map<std::string, crypto::VaultOutOfReach> out_of_reach_;  // guarded by mu_
};

}  // namespace vyr
