/*
 * Reads the single signature key row of a directory's device store, packs it into a blob and
 * writes such a blob back into a store. The blob is 8 magic bytes, a u16 format, a u16 provider
 * version, then the public key and the private key, each after a big-endian u32 length.
 * build_signature_blob reads and encodes, and parse_signature_blob undoes encode_signature_blob.
 * import_signature_blob parses and then inserts or updates the row, export_signature_key hands a
 * built blob to a vault, and wipe_signature_keys clears the rows.
 */
#include "vyr/crypto/signature_blob.h"

#include <sys/stat.h>

#include <cstring>

#include "vyr/mls/bytes.h"
#include "vyr/mls/storage.h"

namespace vyr::crypto {
namespace {

constexpr char kStoreFile[] = "mls.sqlite";
constexpr char kKeyMissing[] = "signature key missing from device store";

// Any stat failure counts as absent, so build_signature_blob reports no blob and import reports no
// store, rather than passing on the underlying error.
bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Only the low 16 bits are written, high byte first: 0x12345 becomes 0x23 0x45.
void put_u16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Both readers assume 2 or 4 readable bytes at p, and parse_signature_blob checks the blob size
// before each call.
uint32_t get_u16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Empty columns are refused as well as oversized ones, on both the encoding and the parsing side.
bool column_length_ok(size_t n) { return n >= 1 && n <= kSignatureBlobMaxColumn; }

}  // namespace

StoreConnection::StoreConnection() = default;
StoreConnection::StoreConnection(std::unique_ptr<mls::Store> store) : store_(std::move(store)) {}
StoreConnection::StoreConnection(StoreConnection&& o) noexcept = default;
StoreConnection& StoreConnection::operator=(StoreConnection&& o) noexcept = default;
StoreConnection::~StoreConnection() = default;

// The result may be null, which export_signature_key treats as nothing to export.
std::shared_ptr<SignatureVault> vault_of(VaultSlot* slot) {
  return slot ? slot->installed() : installed_vault();
}

Result<StoreConnection> open_existing_store(const std::filesystem::path& path) {
  auto store = mls::Store::open_existing(path.string(), 5000);
  if (!store) return std::move(store).take_error();
  return StoreConnection(std::move(*store));
}

Result<int64_t> count_signature_keys(StoreConnection& conn) {
  return conn.store().count_signature_keys();
}

// An absent store file or an empty table gives an empty optional, not an error, while two or more
// rows are an error.
Result<std::optional<Bytes>> build_signature_blob(const std::filesystem::path& dir) {
  const auto path = dir / kStoreFile;
  if (!file_exists(path)) return std::optional<Bytes>{};
  auto conn = open_existing_store(path);
  if (!conn) return std::move(conn).take_error();
  std::optional<SignatureKeyRow> found;
  int rows = 0;
  auto wipe_found = [&] {
    if (found) mls::secure_wipe(found->signature_key.data(), found->signature_key.size());
  };
  // Each row is judged as it is read, like a typed row reader would.
  Status read = conn->store().visit_signature_key_rows([&](mls::SignatureKeyCells& row) -> Status {
    if (!row.provider_version) return std::move(row.provider_version).take_error();
    const int64_t version = *row.provider_version;
    // The blob keeps the version in two bytes, so only values from 0 to 65535 survive the
    // narrowing below.
    if (version < 0 || version > 65535) return err("signature provider version");
    if (!row.public_key) return std::move(row.public_key).take_error();
    if (!row.signature_key) return std::move(row.signature_key).take_error();
    // Only the first row's cells are moved out; later rows are just counted so that duplicates can
    // be refused after the scan.
    if (++rows == 1) {
      found = SignatureKeyRow{static_cast<uint16_t>(version), std::move(*row.public_key),
                              std::move(*row.signature_key)};
    }
    return {};
  });
  if (!read.ok()) {
    wipe_found();
    return std::move(read).take_error();
  }
  // With no rows found is empty, so there is nothing to wipe.
  if (rows == 0) return std::optional<Bytes>{};
  if (rows > 1) {
    wipe_found();
    return err("multiple signature keys in device store");
  }
  // Checked before encoding so the blob is never one that parse_signature_blob would refuse.
  if (!column_length_ok(found->public_key.size()) ||
      !column_length_ok(found->signature_key.size())) {
    wipe_found();
    return err("signature blob length");
  }
  Bytes blob = encode_signature_blob(*found);
  wipe_found();
  return std::optional<Bytes>{std::move(blob)};
}

Bytes encode_signature_blob(const SignatureKeyRow& row) {
  Bytes out;
  // 20 is the fixed header: 8 magic, 2 format, 2 version and two 4-byte lengths.
  out.reserve(20 + row.public_key.size() + row.signature_key.size());
  for (size_t i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(kSignatureBlobMagic[i]));
  put_u16(out, kSignatureBlobFormat);
  put_u16(out, row.provider_version);
  put_u32(out, static_cast<uint32_t>(row.public_key.size()));
  out.insert(out.end(), row.public_key.begin(), row.public_key.end());
  put_u32(out, static_cast<uint32_t>(row.signature_key.size()));
  out.insert(out.end(), row.signature_key.begin(), row.signature_key.end());
  return out;
}

// A 32-byte public key and a 64-byte private key give n = 32 at offset 12, m read at offset 48,
// and a required total of exactly 20 + 32 + 64 = 116 bytes, so trailing bytes are refused.
Result<SignatureKeyRow> parse_signature_blob(std::span<const uint8_t> blob) {
  if (blob.size() < 20 || std::memcmp(blob.data(), kSignatureBlobMagic, 8) != 0) {
    return err("not a signature blob");
  }
  const uint8_t* p = blob.data();
  if (get_u16(p + 8) != kSignatureBlobFormat) return err("signature blob format");
  uint32_t n = get_u32(p + 12);
  // Compare in 64 bits: 20 + N + M must not wrap.
  if (!column_length_ok(n) || blob.size() < 20 + uint64_t{n}) return err("signature blob length");
  // In bounds: the size is at least 20 + n, which leaves 4 bytes from offset 16 + n.
  uint32_t m = get_u32(p + 16 + n);
  if (!column_length_ok(m) || blob.size() != 20 + uint64_t{n} + m) {
    return err("signature blob length");
  }
  SignatureKeyRow row;
  row.provider_version = static_cast<uint16_t>(get_u16(p + 10));
  row.public_key.assign(p + 16, p + 16 + n);
  // The exact size check puts the private key directly after its length field, which is also the
  // blob's tail.
  row.signature_key.assign(blob.end() - m, blob.end());
  return row;
}

// Only the current provider version is accepted, and the decoded pair's public key must equal the
// row's, so mismatched halves are never written.
Status write_signature_row(const std::filesystem::path& path, const SignatureKeyRow& row) {
  if (row.provider_version != mls::kSignatureKeyProviderVersion)
    return err("signature provider version");
  auto pair = mls::decode_signature_key_pair(row.signature_key);
  if (!pair) return std::move(pair).take_error();
  if (pair->public_key != row.public_key) {
    mls::secure_wipe(pair->private_key.data(), pair->private_key.size());
    return err("signature key does not match its public key");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err("no device store");
  auto store = mls::Store::open(path.string(), 5000);
  Status written = store ? (*store)->write_signature_key(*pair) : Status(err(store.error()));
  // The decoded private key is wiped whether the open or the write succeeded or not.
  mls::secure_wipe(pair->private_key.data(), pair->private_key.size());
  return written;
}

// The blob is parsed before the store is opened, so a malformed blob never touches the store.
Status import_signature_blob(const std::filesystem::path& dir, std::span<const uint8_t> blob) {
  const auto path = dir / kStoreFile;
  if (!file_exists(path)) return err("no device store");
  auto row = parse_signature_blob(blob);
  if (!row) return std::move(row).take_error();
  auto conn = open_existing_store(path);
  if (!conn) {
    mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
    return std::move(conn).take_error();
  }
  mls::Store& store = conn->store();
  auto write_row = [&]() -> Status {
    auto count = store.count_signature_keys();
    if (!count) return std::move(count).take_error();
    if (*count == 0) {
      return store.insert_signature_key_row(row->provider_version, row->public_key,
                                            row->signature_key);
    }
    auto changed =
        store.update_signature_key_row(row->public_key, row->signature_key, row->provider_version);
    if (!changed) return std::move(changed).take_error();
    // A store holding several rows, or an update that changed other than one row, is refused.
    if (*count != 1 || *changed != 1) return err("signature key already in device store");
    return {};
  };
  // Count and write inside one write transaction: two devices of one directory opened at once
  // would otherwise both count no row, and the second insert would fail on the key's uniqueness.
  Status began = store.begin();
  if (!began.ok()) {
    mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
    return began;
  }
  Status out = write_row();
  // Committed whatever the outcome: a refused update keeps what it changed.
  Status committed = store.commit();
  // A commit failure replaces only a successful outcome, so an earlier write error is the one
  // reported.
  if (out.ok() && !committed.ok()) out = std::move(committed);
  mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
  return out;
}

// With no vault this succeeds and does nothing; a store without a key is an error here, unlike the
// empty result of build_signature_blob.
Status export_signature_key(const std::filesystem::path& dir, const std::string& name,
                            VaultSlot* slot) {
  auto vault = vault_of(slot);
  if (!vault) return {};
  auto blob = build_signature_blob(dir);
  if (!blob) return std::move(blob).take_error();
  if (!*blob) return err(kKeyMissing);
  Status s = vault->store(name, **blob);
  // The blob is wiped whatever the vault returned.
  mls::secure_wipe((*blob)->data(), (*blob)->size());
  return s;
}

Status wipe_signature_keys(const std::filesystem::path& dir) {
  const auto path = dir / kStoreFile;
  // A directory without a store file has nothing to wipe, so this counts as success.
  if (!file_exists(path)) return {};
  auto conn = open_existing_store(path);
  if (!conn) return std::move(conn).take_error();
  return conn->store().wipe_signature_keys();
}

}  // namespace vyr::crypto
