// MLS devices: a device directory holds device.json (identity and Ed25519 public key) and the
// device store mls.sqlite. An MlsDevice is one opened device, held for one operation; releasing
// it runs close_device_store, which moves a signature key found in the store into the installed
// signature vault. A key the vault holds is used from memory while the device is open: opening
// and releasing it write neither the store nor the vault.
//
// The library starts no threads and holds no lock around a directory: two devices of one
// directory may be open at once; SQLite's file locking with its 5000 ms busy time-out serialises
// their stores. Each MlsDevice is used by one thread at a time.
//
// The directory is created 0700 and the files the library creates 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/errors.h"
#include "vyr/crypto/vault.h"
#include "vyr/mls/crypto.h"
#include "vyr/mls/messages.h"
#include "vyr/mls/storage.h"
#include "vyr/util/result.h"

namespace vyr::crypto {

inline constexpr char kDeviceFileName[] = "device.json";
inline constexpr char kStoreFileName[] = "mls.sqlite";
inline constexpr char kJournalFileName[] = "mls.sqlite-journal";

// device.json.
struct DeviceFile {
  std::string identity;
  std::string public_key;  // 64 lowercase hex digits as written; either case is read
};

// device.json read for its public key alone ("struct File").
struct DevicePublicKeyFile {
  std::string public_key;
};

// The written form of device.json: two-space pretty JSON, identity then public_key, no final
// line feed.
std::string device_file_text(const DeviceFile& f);

// Reads device.json: an object (any key order, other keys skipped, each of the two at most once,
// both required) or an array of exactly the two strings. Fails with the JSON reader's text,
// whose expected type is "struct DeviceFile".
Result<DeviceFile> parse_device_file(std::string_view bytes);

// The public_key of a device.json ("struct File": an object with a required public_key, other
// keys skipped, or an array of one string), or the JSON reader's text.
Result<std::string> parse_device_public_key(std::string_view bytes);

// Where a device finds its vault. Default: the process-wide slot. Tests give their own slot,
// and a clock (Unix seconds) for key package lifetimes and their validation.
// REQUIRES: a given slot outlives every device opened with it (release consults it).
struct DeviceOptions {
  VaultSlot* vault_slot = nullptr;
  std::function<uint64_t()> clock;
};

// One opened device. Owns its store connection and key material alone: move-only, never
// shared. Destruction runs close_device_store once.
class MlsDevice {
 public:
  MlsDevice(MlsDevice&& o) noexcept;
  MlsDevice& operator=(MlsDevice&&) = delete;
  MlsDevice(const MlsDevice&) = delete;
  MlsDevice& operator=(const MlsDevice&) = delete;
  ~MlsDevice();

  const std::filesystem::path& dir() const { return dir_; }
  // The MLS storage over the open connection. REQUIRES: the device is not closed.
  mls::Store& store() { return *store_; }
  bool closed() const { return store_ == nullptr; }
  const mls::SignatureKeyPair& signer() const { return signer_; }
  const std::string& identity() const { return identity_; }
  const mls::Credential& credential() const { return credential_; }
  const DeviceOptions& options() const { return options_; }
  // Unix seconds from the options' clock, else the system clock.
  uint64_t now() const;

 private:
  friend class DeviceBuilder;
  friend void close_device_store(MlsDevice& device);
  MlsDevice() = default;

  std::filesystem::path dir_;
  std::unique_ptr<mls::Store> store_;
  mls::SignatureKeyPair signer_;
  std::string identity_;
  mls::Credential credential_;
  DeviceOptions options_;
  bool released_ = false;
  // What this process has open of the device's folder (shared by its open devices).
  std::shared_ptr<void> folder_;
};

// Opens the MLS storage at `path`: creates the parent directories (0700) and a missing file
// (0600), opens it read-write with the busy time-out of 5000 ms and runs the migrations. Fails
// with the file system's, the database's or the migration's text.
Result<std::unique_ptr<mls::Store>> open_store(const std::filesystem::path& path);

// create_device when dir/device.json cannot be inspected, otherwise open_device (the identity
// is then not used). A device.json that does not read (not the file's shape, a bad public key,
// larger than the stored-file cap) is first kept aside as "device.json.damaged-<UTC time>" with
// one WARN, and a new device is created.
Result<MlsDevice> open_or_create_device(const std::filesystem::path& dir, std::string_view identity,
                                        DeviceOptions options = {});

// A new device with a fresh Ed25519 key. Fails with "identity must be 1–128 bytes" (counted in
// bytes), the file system's text, "device already exists", the store's texts, or the export's
// texts (then the files this call created are removed again; a store that existed before keeps
// everything but the key row this call added).
Result<MlsDevice> create_device(const std::filesystem::path& dir, std::string_view identity,
                                DeviceOptions options = {});

// Opens an existing device; never creates device.json (a missing mls.sqlite is created empty).
// A key in the store is exported to the vault; a key only the vault holds is taken from it
// without writing it anywhere. Fails with "no device in this directory", the JSON reader's text,
// the public-key hex texts, the store's texts, "signature key missing from device store" (also
// for a vault key that is not the device's), or the vault's and blob's texts.
Result<MlsDevice> open_device(const std::filesystem::path& dir, DeviceOptions options = {});

// Closes the store and, with a vault, stores the key there and wipes it from the store once no
// other device of the folder is open in this process (opens and releases of one folder take
// turns on that move, so an open never reads a key a release is wiping). Never fails: every
// failure leaves the key in mls.sqlite. Runs at most once per device; the destructor calls it.
void close_device_store(MlsDevice& device);

}  // namespace vyr::crypto
