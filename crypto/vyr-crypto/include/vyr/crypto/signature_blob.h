// Moving a device's signature key between its device store (mls.sqlite) and the signature vault.
//
// The key rests in the vault as a SignatureKeyBlob; all integers big-endian, N and M the lengths
// of the two columns:
//   "VYRKSIG1" | u16 format version (1) | u16 provider_version | u32 N | public_key[N]
//              | u32 M | signature_key[M]                         (exactly 20 + N + M bytes)
// The columns are copied verbatim from the store's signature-key table (public_key,
// signature_key, provider_version), so a blob is only meaningful to a store of the same kind.
//
// Every operation that takes a device directory opens its own connection to dir/mls.sqlite
// with open_existing_store and closes it before returning; the statements themselves are the MLS
// storage's. None may run while the caller holds a write transaction on another connection to
// the same store (they would wait on its lock). All functions are synchronous and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/vault.h"
#include "vyr/util/result.h"

namespace vyr::mls {
class Store;
}

namespace vyr::crypto {

// One row of the signature-key table, as read from a store or decoded from a blob.
struct SignatureKeyRow {
  uint16_t provider_version = 0;
  Bytes public_key;
  Bytes signature_key;  // the whole key pair, private key included
  bool operator==(const SignatureKeyRow&) const = default;
};

inline constexpr char kSignatureBlobMagic[] = "VYRKSIG1";
inline constexpr uint16_t kSignatureBlobFormat = 1;
inline constexpr size_t kSignatureBlobMaxColumn = 65536;

// An open connection to an existing device store; closes it when dropped. Move-only.
class StoreConnection {
 public:
  StoreConnection();
  explicit StoreConnection(std::unique_ptr<mls::Store> store);
  StoreConnection(StoreConnection&& o) noexcept;
  StoreConnection& operator=(StoreConnection&& o) noexcept;
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  ~StoreConnection();

  // The storage over the connection. REQUIRES: the connection is open (not default-made).
  mls::Store& store() const { return *store_; }

 private:
  std::unique_ptr<mls::Store> store_;
};

// Opens the store at `path` read-write without creating it (a missing file fails), in SQLite's
// default threading mode, with a busy time-out of 5000 ms. No migration runs. Fails with the
// database error's text.
Result<StoreConnection> open_existing_store(const std::filesystem::path& path);

// The number of rows of the signature-key table, or the database error's text.
Result<int64_t> count_signature_keys(StoreConnection& conn);

// The blob of the one row of dir/mls.sqlite's signature-key table; nullopt when the store file
// is missing or the table is empty. Fails with a database error text, the column-type text,
// "signature provider version" (not within 0..65535), "multiple signature keys in device
// store" or "signature blob length" (a column empty or longer than 65536 bytes).
Result<std::optional<Bytes>> build_signature_blob(const std::filesystem::path& dir);

// The row a blob carries. Checks in order: "not a signature blob" (under 20 bytes or another
// magic), "signature blob format" (version not 1), "signature blob length" (N or M outside
// 1..65536, or the total not exactly 20 + N + M).
Result<SignatureKeyRow> parse_signature_blob(std::span<const uint8_t> blob);

// The blob encoding of `row`. REQUIRES: both columns 1..65536 bytes long.
Bytes encode_signature_blob(const SignatureKeyRow& row);

// Writes the blob's row into dir/mls.sqlite: inserted into an empty table; into a table of one
// row with the same public_key it replaces signature_key and provider_version. Fails with "no
// device store" (no mls.sqlite), the blob's texts, database error texts, or "signature key
// already in device store" (the table held another key, or more than one row).
Status import_signature_blob(const std::filesystem::path& dir, std::span<const uint8_t> blob);

// Writes `row` into the signature-key table of the existing store file at `path` (a copy of a
// device store, say), through the MLS storage. Fails with "signature provider version" (not the
// storage's), "signature key does not match its public key", the key pair's decoding text, or the
// storage's text.
Status write_signature_row(const std::filesystem::path& path, const SignatureKeyRow& row);

// Hands the store's key to the vault under `name`. With no vault (the process-wide slot, or
// `slot` when given) it succeeds and does nothing. Fails with build_signature_blob's texts,
// "signature key missing from device store" (nothing to export) or the vault's text.
Status export_signature_key(const std::filesystem::path& dir, const std::string& name,
                            VaultSlot* slot = nullptr);

// Overwrites every signature_key of dir/mls.sqlite with zeros and deletes the rows, with
// secure_delete on. A missing store file is success (nothing is created). Fails with the
// database error text.
Status wipe_signature_keys(const std::filesystem::path& dir);

// The vault of `slot`, or of the process-wide slot when `slot` is null.
std::shared_ptr<SignatureVault> vault_of(VaultSlot* slot);

}  // namespace vyr::crypto
