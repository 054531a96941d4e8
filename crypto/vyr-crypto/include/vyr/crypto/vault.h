// The signature vault: a holder of named blobs that the host application supplies, where a
// device's private signature key rests while no operation uses the device. The library keeps the
// one installed vault of the process in the SIGNATURE_VAULT slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::crypto {

// Why a vault could not give a blob it may hold: its holder is locked, or gave no answer in
// time. Both pass (an unlock, the holder answering again), and neither says the blob is gone.
enum class VaultOutOfReach { kLocked, kNoAnswer };

// REQUIRES of implementations: thread safe; one instance serves the whole process and its
// operations may run on any thread, also concurrently. They never throw.
class SignatureVault {
 public:
  virtual ~SignatureVault() = default;

  // Stores `blob` under `name` (the device's signature public key as hexadecimal text),
  // replacing an earlier blob of that name. Returns nothing, or an error text.
  virtual Status store(const std::string& name, std::span<const uint8_t> blob) = 0;

  // The blob stored under `name`, nullopt when there is no entry of that name, or an error text.
  virtual Result<std::optional<std::vector<uint8_t>>> load(const std::string& name) = 0;

  // Why the last load of `name` failed, when it failed because the blob was out of reach; nullopt
  // when that load was answered (found or not) or failed for another reason, and when no load of
  // `name` was made. Asks the holder nothing, so a host can tell its user why a device did not
  // open right after the open failed. Default: nullopt (a vault that cannot tell).
  virtual std::optional<VaultOutOfReach> out_of_reach(const std::string& /*name*/) {
    return std::nullopt;
  }
};

// A slot holding at most one vault, guarded by a mutex that becomes poisoned when a holder of
// its lock leaves by an exception. The process has one (SIGNATURE_VAULT, used by the free
// functions below); tests may make their own.
class VaultSlot {
 public:
  // The slot, locked for as long as this object lives.
  class Locked {
   public:
    Locked(Locked&&) = default;
    ~Locked();
    // Whether a former holder left the lock by an exception.
    bool poisoned() const { return poisoned_; }
    // The slot's content (empty or one vault); may be changed while locked.
    std::shared_ptr<SignatureVault>& vault() { return slot_->vault_; }

   private:
    friend class VaultSlot;
    explicit Locked(VaultSlot* slot);
    VaultSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  // Locks the slot (waiting for other holders) and tells whether the lock is poisoned.
  Locked lock();

  // Fills the empty slot with `vault`. Fails with "signature vault lock" when the lock is
  // poisoned, and with "signature vault already installed" when a vault is already there (it
  // stays).
  Status install(std::shared_ptr<SignatureVault> vault);

  // A new shared reference to the installed vault; nullptr when the slot is empty or its lock
  // is poisoned. The lock is held only while the reference is taken, never while the vault runs.
  std::shared_ptr<SignatureVault> installed();

 private:
  std::mutex mu_;
  bool poisoned_ = false;                  // guarded by mu_
  std::shared_ptr<SignatureVault> vault_;  // guarded by mu_
};

// The operations on the process-wide SIGNATURE_VAULT slot. Thread safe.
Status install_signature_vault(std::shared_ptr<SignatureVault> vault);
std::shared_ptr<SignatureVault> installed_vault();
VaultSlot::Locked lock_vault_slot();

}  // namespace vyr::crypto
