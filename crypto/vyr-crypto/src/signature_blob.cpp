#include "vyr/crypto/signature_blob.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "vyr/mls/bytes.h"
#include "vyr/mls/storage.h"

namespace vyr::crypto {
namespace {

constexpr char kStoreFile[] = "mls.sqlite";
constexpr char kKeyMissing[] = "signature key missing from device store";

bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return s_; }
  void blob(int i, std::span<const uint8_t> v) {
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(s_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// The SQLite client's wording for a column read as the wrong type.
std::string column_type_error(sqlite3_stmt* st, int i) {
  const char* type = "Null";
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      type = "Integer";
      break;
    case SQLITE_FLOAT:
      type = "Real";
      break;
    case SQLITE_TEXT:
      type = "Text";
      break;
    case SQLITE_BLOB:
      type = "Blob";
      break;
    default:
      break;
  }
  const char* name = sqlite3_column_name(st, i);
  return std::string("Invalid column type ") + type + " at index: " + std::to_string(i) +
         ", name: " + (name ? name : "");
}

Bytes column_bytes(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p ? Bytes(p, p + n) : Bytes{};
}

void put_u16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get_u16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool column_length_ok(size_t n) { return n >= 1 && n <= kSignatureBlobMaxColumn; }

}  // namespace

StoreConnection& StoreConnection::operator=(StoreConnection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

StoreConnection::~StoreConnection() {
  if (db_) sqlite3_close(db_);
}

std::shared_ptr<SignatureVault> vault_of(VaultSlot* slot) {
  return slot ? slot->installed() : installed_vault();
}

Result<StoreConnection> open_existing_store(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  StoreConnection conn(db);
  if (rc != SQLITE_OK) return err(db ? db_error(db) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db, 5000);
  return conn;
}

Result<int64_t> count_signature_keys(StoreConnection& conn) {
  Stmt st(conn.handle(), "SELECT COUNT(*) FROM signature_keys");
  if (!st.ok()) return err(db_error(conn.handle()));
  int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) return err(db_error(conn.handle()));
  return int64_t{sqlite3_column_int64(st.get(), 0)};
}

Result<std::optional<Bytes>> build_signature_blob(const std::filesystem::path& dir) {
  const auto path = dir / kStoreFile;
  if (!file_exists(path)) return std::optional<Bytes>{};
  auto conn = open_existing_store(path);
  if (!conn) return std::move(conn).take_error();
  sqlite3* db = conn->handle();
  Stmt st(db, "SELECT provider_version, public_key, signature_key FROM signature_keys");
  if (!st.ok()) return err(db_error(db));
  std::optional<SignatureKeyRow> found;
  int rows = 0;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(db_error(db));
    // Each row is judged as it is read, like a typed row reader would.
    if (sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER) {
      return err(column_type_error(st.get(), 0));
    }
    int64_t version = sqlite3_column_int64(st.get(), 0);
    if (version < 0 || version > 65535) return err("signature provider version");
    for (int i = 1; i <= 2; ++i) {
      if (sqlite3_column_type(st.get(), i) != SQLITE_BLOB)
        return err(column_type_error(st.get(), i));
    }
    ++rows;
    if (rows == 1) {
      found = SignatureKeyRow{static_cast<uint16_t>(version), column_bytes(st.get(), 1),
                              column_bytes(st.get(), 2)};
    }
  }
  if (rows == 0) return std::optional<Bytes>{};
  if (rows > 1) {
    mls::secure_wipe(found->signature_key.data(), found->signature_key.size());
    return err("multiple signature keys in device store");
  }
  if (!column_length_ok(found->public_key.size()) ||
      !column_length_ok(found->signature_key.size())) {
    mls::secure_wipe(found->signature_key.data(), found->signature_key.size());
    return err("signature blob length");
  }
  Bytes blob = encode_signature_blob(*found);
  mls::secure_wipe(found->signature_key.data(), found->signature_key.size());
  return std::optional<Bytes>{std::move(blob)};
}

Bytes encode_signature_blob(const SignatureKeyRow& row) {
  Bytes out;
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

Result<SignatureKeyRow> parse_signature_blob(std::span<const uint8_t> blob) {
  if (blob.size() < 20 || std::memcmp(blob.data(), kSignatureBlobMagic, 8) != 0) {
    return err("not a signature blob");
  }
  const uint8_t* p = blob.data();
  if (get_u16(p + 8) != kSignatureBlobFormat) return err("signature blob format");
  uint32_t n = get_u32(p + 12);
  // Compare in 64 bits: 20 + N + M must not wrap.
  if (!column_length_ok(n) || blob.size() < 20 + uint64_t{n}) return err("signature blob length");
  uint32_t m = get_u32(p + 16 + n);
  if (!column_length_ok(m) || blob.size() != 20 + uint64_t{n} + m) {
    return err("signature blob length");
  }
  SignatureKeyRow row;
  row.provider_version = static_cast<uint16_t>(get_u16(p + 10));
  row.public_key.assign(p + 16, p + 16 + n);
  row.signature_key.assign(blob.end() - m, blob.end());
  return row;
}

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
  mls::secure_wipe(pair->private_key.data(), pair->private_key.size());
  return written;
}

Status import_signature_blob(const std::filesystem::path& dir, std::span<const uint8_t> blob) {
  const auto path = dir / kStoreFile;
  if (!file_exists(path)) return err("no device store");
  auto row = parse_signature_blob(blob);
  if (!row) return std::move(row).take_error();
  auto conn = open_existing_store(path);
  if (!conn) return std::move(conn).take_error();
  sqlite3* db = conn->handle();
  auto write_row = [&]() -> Status {
    auto count = count_signature_keys(*conn);
    Status out;
    if (!count) {
      out = std::move(count).take_error();
    } else if (*count == 0) {
      Stmt st(db,
              "INSERT INTO signature_keys (provider_version, public_key, signature_key) "
              "VALUES (?, ?, ?)");
      if (!st.ok()) {
        out = err(db_error(db));
      } else {
        sqlite3_bind_int64(st.get(), 1, row->provider_version);
        st.blob(2, row->public_key);
        st.blob(3, row->signature_key);
        if (sqlite3_step(st.get()) != SQLITE_DONE) out = err(db_error(db));
      }
    } else {
      Stmt st(db,
              "UPDATE signature_keys SET signature_key = ?, provider_version = ? "
              "WHERE public_key = ?");
      if (!st.ok()) {
        out = err(db_error(db));
      } else {
        st.blob(1, row->signature_key);
        sqlite3_bind_int64(st.get(), 2, row->provider_version);
        st.blob(3, row->public_key);
        int rc = sqlite3_step(st.get());
        if (rc != SQLITE_DONE) {
          out = err(db_error(db));
        } else if (*count != 1 || sqlite3_changes(db) != 1) {
          out = err("signature key already in device store");
        }
      }
    }
    return out;
  };
  // Count and write inside one write transaction: two devices of one directory opened at once
  // would otherwise both count no row, and the second insert would fail on the key's uniqueness.
  char* msg = nullptr;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : db_error(db);
    sqlite3_free(msg);
    mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
    return err(text);
  }
  Status out = write_row();
  // Committed whatever the outcome: a refused update keeps what it changed.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (out.ok()) out = err(db_error(db));
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
  return out;
}

Status export_signature_key(const std::filesystem::path& dir, const std::string& name,
                            VaultSlot* slot) {
  auto vault = vault_of(slot);
  if (!vault) return {};
  auto blob = build_signature_blob(dir);
  if (!blob) return std::move(blob).take_error();
  if (!*blob) return err(kKeyMissing);
  Status s = vault->store(name, **blob);
  mls::secure_wipe((*blob)->data(), (*blob)->size());
  return s;
}

Status wipe_signature_keys(const std::filesystem::path& dir) {
  const auto path = dir / kStoreFile;
  if (!file_exists(path)) return {};
  auto conn = open_existing_store(path);
  if (!conn) return std::move(conn).take_error();
  sqlite3* db = conn->handle();
  auto exec = [db](const char* sql) -> Status {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg ? msg : db_error(db);
    sqlite3_free(msg);
    return err(text);
  };
  VYR_TRY_STATUS(exec("PRAGMA secure_delete = ON"));
  // Keeps the zeroed pages out of a journal file on disk; best effort.
  (void)exec("PRAGMA journal_mode = MEMORY");
  // One transaction: a device of the same directory closing at the same moment must never read
  // the zeroed row and hand it to the vault in place of the key.
  return exec(
      "BEGIN IMMEDIATE;"
      "UPDATE signature_keys SET signature_key = zeroblob(length(signature_key));"
      "DELETE FROM signature_keys;"
      "COMMIT;");
}

}  // namespace vyr::crypto
