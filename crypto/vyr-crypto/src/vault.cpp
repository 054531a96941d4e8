/*
 * A process-wide slot holds at most one shared signature vault behind a mutex. Each access goes
 * through a Locked guard from lock(), which records the uncaught-exception count at entry and
 * poisons the slot if an exception unwinds through it. A poisoned slot makes install fail and
 * installed report nothing.
 */
#include "vyr/crypto/vault.h"

#include <exception>

namespace vyr::crypto {

VaultSlot::Locked::Locked(VaultSlot* slot)
    : slot_(slot),
      lock_(slot->mu_),
      exceptions_at_entry_(std::uncaught_exceptions()),
      poisoned_(slot->poisoned_) {}

VaultSlot::Locked::~Locked() {
  // Leaving by an exception while holding the lock poisons it for every later holder.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    slot_->poisoned_ = true;
  }
}

VaultSlot::Locked VaultSlot::lock() { return Locked(this); }

Status VaultSlot::install(std::shared_ptr<SignatureVault> vault) {
  Locked slot = lock();
  if (slot.poisoned()) return err("signature vault lock");
  // A second install fails and keeps the first vault.
  if (slot.vault()) return err("signature vault already installed");
  slot.vault() = std::move(vault);
  return {};
}

std::shared_ptr<SignatureVault> VaultSlot::installed() {
  Locked slot = lock();
  // A poisoned slot answers as if no vault were installed.
  if (slot.poisoned()) return nullptr;
  return slot.vault();
}

namespace {

VaultSlot& signature_vault_slot() {
  static VaultSlot* slot = new VaultSlot();  // SIGNATURE_VAULT: lives until the process ends
  return *slot;
}

}  // namespace

Status install_signature_vault(std::shared_ptr<SignatureVault> vault) {
  return signature_vault_slot().install(std::move(vault));
}

std::shared_ptr<SignatureVault> installed_vault() { return signature_vault_slot().installed(); }

VaultSlot::Locked lock_vault_slot() { return signature_vault_slot().lock(); }

}  // namespace vyr::crypto
