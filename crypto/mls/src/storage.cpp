#include "vyr/mls/storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

#include "vyr/util/file.h"

namespace vyr::mls {
namespace {

// One migration step: its version, a name for the bookkeeping, and its SQL.
struct Migration {
  int version;
  const char* name;
  const char* sql;
};

const Migration kMigrations[] = {
    {1, "initial tables",
     "CREATE TABLE signature_keys (public_key BLOB PRIMARY KEY, signature_key BLOB NOT NULL, "
     "  provider_version INTEGER NOT NULL);"
     "CREATE TABLE key_packages (ref BLOB PRIMARY KEY, bundle BLOB NOT NULL);"
     "CREATE TABLE groups (group_id BLOB PRIMARY KEY, state BLOB NOT NULL);"
     "CREATE TABLE group_data (group_id BLOB NOT NULL, data_type TEXT NOT NULL, "
     "  value BLOB NOT NULL, PRIMARY KEY (group_id, data_type));"
     "CREATE TABLE psks (psk_id BLOB PRIMARY KEY, psk BLOB NOT NULL);"},
};

// SQLite's text; for a failure of the file itself (it cannot be opened, read or written, the disk
// is full), the file and the operating system's reason too, which SQLite's text alone leaves out:
// "<path>: unable to open database file (Permission denied (os error 13))".
std::string db_error(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
      break;
    default:
      return text;
  }
  const int code = sqlite3_errcode(db) & 0xff;
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file) text = std::string(file) + ": " + text;
  // SQLite keeps the system's error of the last failed open, read or write only.
  if (const int e = sqlite3_system_errno(db);
      e != 0 && (code == SQLITE_CANTOPEN || code == SQLITE_IOERR))
    text += " (" + os_error_text(e) + ")";
  return text;
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& blob(int i, ByteView v) {
    // An empty blob must still bind as a blob, not as NULL.
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(s_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  Bytes column_blob(int i) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p ? Bytes(p, p + n) : Bytes{};
  }
  int64_t column_int(int i) const { return sqlite3_column_int64(s_, i); }
  int column_type(int i) const { return sqlite3_column_type(s_, i); }
  const char* column_name(int i) const { return sqlite3_column_name(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

Status run(sqlite3* db, Stmt& st) {
  if (!st.ok()) return err(db_error(db));
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return err(db_error(db));
  return ok_status();
}

// The wording of a column read as a type it does not hold, as SQLite clients commonly give it.
std::string column_type_error(const Stmt& st, int i) {
  const char* type = "Null";
  switch (st.column_type(i)) {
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
  const char* name = st.column_name(i);
  return std::string("Invalid column type ") + type + " at index: " + std::to_string(i) +
         ", name: " + (name ? name : "");
}

Result<int64_t> integer_cell(const Stmt& st, int i) {
  if (st.column_type(i) != SQLITE_INTEGER) return err(column_type_error(st, i));
  return st.column_int(i);
}

Result<Bytes> blob_cell(const Stmt& st, int i) {
  if (st.column_type(i) != SQLITE_BLOB) return err(column_type_error(st, i));
  return st.column_blob(i);
}

// Reads at most one row's blob column 0; nothing when there is no row.
Result<std::optional<Bytes>> one_blob(sqlite3* db, Stmt& st) {
  if (!st.ok()) return err(db_error(db));
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<Bytes>{};
  if (rc != SQLITE_ROW) return err(db_error(db));
  return std::optional<Bytes>{st.column_blob(0)};
}

// The files SQLite keeps beside a database: the rollback journal, and the write-ahead log and its
// index, which it looks for even in a store that never uses them.
constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

// SQLite opens a side file with a plain blocking open(): a FIFO there stalls the store's open for
// ever, and no other kind of file is a journal either. A symbolic link is looked at itself:
// SQLite refuses a journal that is one (dangling or not), so that every write of the store
// fails, and a link elsewhere is no file of this store. So a side file gets the rule of every
// stored file: anything but a regular file is kept aside as damaged (one WARN) before SQLite
// looks, and a store whose side file cannot be moved out of the way is not opened.
Status set_aside_unusable_side_files(const std::string& path) {
  for (const char* suffix : kSideFileSuffixes) {
    const std::string side = path + suffix;
    struct stat st;
    if (::lstat(side.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      static_cast<void>(keep_damaged_file_aside(side, "not a regular file (a symbolic link)"));
    } else {
      // Not read (it is no regular file); kept aside with its reason.
      static_cast<void>(load_stored_file(
          side, [](std::string_view) { return ok_status(); }, SIZE_MAX));
    }
    if (::lstat(side.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return err(std::filesystem::path(side).filename().string() +
                 " is not a regular file and could not be kept aside");
    }
  }
  return ok_status();
}

// Opens a connection to the database at `path` with SQLite's `flags` once its side files are
// safe to open, and sets the busy time-out; otherwise SQLite's text.
Result<sqlite3*> open_connection(const std::string& path, int flags, int busy_timeout_ms) {
  VYR_TRY_STATUS(set_aside_unusable_side_files(path));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? db_error(db) : path + ": " + sqlite3_errstr(rc);
    // A connection that never opened has no file name to give.
    if (!text.starts_with(path)) text = path + ": " + text;
    sqlite3_close(db);
    return err(text);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return db;
}

}  // namespace

Bytes encode_signature_key_pair(const SignatureKeyPair& kp) {
  Writer w;
  w.opaque(kp.private_key);
  w.opaque(kp.public_key);
  return w.take();
}

Result<SignatureKeyPair> decode_signature_key_pair(ByteView bytes) {
  Reader r(bytes);
  Bytes priv, pub;
  if (!r.opaque(priv) || !r.opaque(pub) || !r.expect_end("signature key pair")) {
    secure_wipe(priv.data(), priv.size());
    return err(r.error());
  }
  SignatureKeyPair kp{SecretBytes(std::move(priv)), std::move(pub)};
  return kp;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, int busy_timeout_ms) {
  auto db = open_connection(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      busy_timeout_ms);
  if (!db) return std::move(db).take_error();
  std::unique_ptr<Store> s(new Store(*db));
  // The whole store must live in the one file: a rollback journal, never WAL.
  VYR_TRY_STATUS(s->exec("PRAGMA journal_mode=DELETE"));
  VYR_TRY_STATUS(s->migrate());
  return s;
}

Result<std::unique_ptr<Store>> Store::open_existing(const std::string& path, int busy_timeout_ms) {
  auto db = open_connection(path, SQLITE_OPEN_READWRITE, busy_timeout_ms);
  if (!db) return std::move(db).take_error();
  return std::unique_ptr<Store>(new Store(*db));
}

Store::~Store() {
  if (depth_ > 0) static_cast<void>(exec("ROLLBACK"));
  sqlite3_close(db_);
}

Status Store::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok_status();
  // The connection's text is the statement's (the same as `msg`), with the file's reason added.
  sqlite3_free(msg);
  return err(db_error(db_));
}

Status Store::check_writable() {
  Transaction tx(*this);
  VYR_TRY_STATUS(tx.status());
  // A change of the schema page makes SQLite open its journal; the rollback undoes it.
  return exec("CREATE TABLE write_check (x)");
}

Status Store::migrate() {
  Transaction tx(*this);
  VYR_TRY_STATUS(tx.status());
  VYR_TRY_STATUS(
      exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
           "name TEXT NOT NULL, applied_at INTEGER NOT NULL)"));
  int current = schema_version();
  if (current > kSchemaVersion) {
    return err("the store's schema version " + std::to_string(current) +
               " is newer than this program knows");
  }
  for (const Migration& m : kMigrations) {
    if (m.version <= current) continue;
    VYR_TRY_STATUS(exec(m.sql));
    Stmt st(db_, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)");
    st.integer(1, m.version).text(2, m.name).integer(3, static_cast<int64_t>(std::time(nullptr)));
    VYR_TRY_STATUS(run(db_, st));
  }
  return tx.commit();
}

int Store::schema_version() const {
  Stmt st(db_, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!st.ok() || st.step() != SQLITE_ROW) return 0;
  return static_cast<int>(st.column_int(0));
}

Status Store::begin() {
  if (depth_ == 0) {
    VYR_TRY_STATUS(exec("BEGIN IMMEDIATE"));
  } else {
    VYR_TRY_STATUS(exec(("SAVEPOINT s" + std::to_string(depth_)).c_str()));
  }
  ++depth_;
  return ok_status();
}

Status Store::commit() {
  if (depth_ == 0) return err("no transaction to commit");
  if (depth_ == 1) {
    Status s = exec("COMMIT");
    if (!s.ok()) {
      static_cast<void>(exec("ROLLBACK"));
      depth_ = 0;
      return s;
    }
    depth_ = 0;
    return ok_status();
  }
  --depth_;
  return exec(("RELEASE s" + std::to_string(depth_)).c_str());
}

void Store::rollback() {
  if (depth_ == 0) return;
  if (depth_ == 1) {
    static_cast<void>(exec("ROLLBACK"));
    depth_ = 0;
    return;
  }
  --depth_;
  std::string name = "s" + std::to_string(depth_);
  static_cast<void>(exec(("ROLLBACK TO " + name).c_str()));
  static_cast<void>(exec(("RELEASE " + name).c_str()));
}

Status Store::write_signature_key(const SignatureKeyPair& kp) {
  Bytes enc = encode_signature_key_pair(kp);
  Stmt st(db_,
          "INSERT OR REPLACE INTO signature_keys (public_key, signature_key, provider_version) "
          "VALUES (?, ?, ?)");
  st.blob(1, kp.public_key).blob(2, enc).integer(3, kSignatureKeyProviderVersion);
  Status s = run(db_, st);
  secure_wipe(enc.data(), enc.size());
  return s;
}

Result<std::optional<SignatureKeyPair>> Store::read_signature_key(ByteView public_key) {
  Stmt st(db_, "SELECT signature_key FROM signature_keys WHERE public_key = ?");
  st.blob(1, public_key);
  auto row = one_blob(db_, st);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<SignatureKeyPair>{};
  auto kp = decode_signature_key_pair(**row);
  secure_wipe((*row)->data(), (*row)->size());
  if (!kp) return std::move(kp).take_error();
  return std::optional<SignatureKeyPair>{std::move(*kp)};
}

Status Store::delete_signature_key(ByteView public_key) {
  Stmt st(db_, "DELETE FROM signature_keys WHERE public_key = ?");
  st.blob(1, public_key);
  return run(db_, st);
}

Result<int64_t> Store::count_signature_keys() {
  Stmt st(db_, "SELECT COUNT(*) FROM signature_keys");
  if (!st.ok() || st.step() != SQLITE_ROW) return err(db_error(db_));
  return st.column_int(0);
}

Status Store::visit_signature_key_rows(const std::function<Status(SignatureKeyCells&)>& visit) {
  Stmt st(db_, "SELECT provider_version, public_key, signature_key FROM signature_keys");
  if (!st.ok()) return err(db_error(db_));
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) return ok_status();
    if (rc != SQLITE_ROW) return err(db_error(db_));
    SignatureKeyCells cells{integer_cell(st, 0), blob_cell(st, 1), blob_cell(st, 2)};
    Status visited = visit(cells);
    if (cells.signature_key.ok()) {
      secure_wipe(cells.signature_key->data(), cells.signature_key->size());
    }
    VYR_TRY_STATUS(visited);
  }
}

Status Store::insert_signature_key_row(int64_t provider_version, ByteView public_key,
                                       ByteView signature_key) {
  Stmt st(db_,
          "INSERT INTO signature_keys (provider_version, public_key, signature_key) "
          "VALUES (?, ?, ?)");
  st.integer(1, provider_version).blob(2, public_key).blob(3, signature_key);
  return run(db_, st);
}

Result<int64_t> Store::update_signature_key_row(ByteView public_key, ByteView signature_key,
                                                int64_t provider_version) {
  Stmt st(db_,
          "UPDATE signature_keys SET signature_key = ?, provider_version = ? "
          "WHERE public_key = ?");
  st.blob(1, signature_key).integer(2, provider_version).blob(3, public_key);
  VYR_TRY_STATUS(run(db_, st));
  return int64_t{sqlite3_changes(db_)};
}

Status Store::wipe_signature_keys() {
  VYR_TRY_STATUS(exec("PRAGMA secure_delete = ON"));
  // Keeps the zeroed pages out of a journal file on disk; best effort.
  static_cast<void>(exec("PRAGMA journal_mode = MEMORY"));
  // One transaction: a device of the same directory closing at the same moment must never read
  // the zeroed row and hand it to the vault in place of the key.
  Status wiped = exec(
      "BEGIN IMMEDIATE;"
      "UPDATE signature_keys SET signature_key = zeroblob(length(signature_key));"
      "DELETE FROM signature_keys;"
      "COMMIT;");
  if (!wiped.ok() && !sqlite3_get_autocommit(db_)) static_cast<void>(exec("ROLLBACK"));
  return wiped;
}

Status Store::write_key_package(const KeyPackageBundle& b) {
  Bytes enc = encode_to_bytes(b);
  Stmt st(db_, "INSERT OR REPLACE INTO key_packages (ref, bundle) VALUES (?, ?)");
  st.blob(1, b.ref).blob(2, enc);
  Status s = run(db_, st);
  secure_wipe(enc.data(), enc.size());
  return s;
}

Result<std::optional<KeyPackageBundle>> Store::read_key_package(ByteView ref) {
  Stmt st(db_, "SELECT bundle FROM key_packages WHERE ref = ?");
  st.blob(1, ref);
  auto row = one_blob(db_, st);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<KeyPackageBundle>{};
  auto b = decode_from_bytes<KeyPackageBundle>(**row);
  secure_wipe((*row)->data(), (*row)->size());
  if (!b) return err("stored key package: " + b.error());
  return std::optional<KeyPackageBundle>{std::move(*b)};
}

Status Store::delete_key_package(ByteView ref) {
  Stmt st(db_, "DELETE FROM key_packages WHERE ref = ?");
  st.blob(1, ref);
  return run(db_, st);
}

Result<int64_t> Store::count_key_packages() {
  Stmt st(db_, "SELECT COUNT(*) FROM key_packages");
  if (!st.ok() || st.step() != SQLITE_ROW) return err(db_error(db_));
  return st.column_int(0);
}

Status Store::write_group(const Group& g) {
  Bytes enc = g.serialize();
  Stmt st(db_, "INSERT OR REPLACE INTO groups (group_id, state) VALUES (?, ?)");
  st.blob(1, g.group_id()).blob(2, enc);
  Status s = run(db_, st);
  secure_wipe(enc.data(), enc.size());
  return s;
}

Result<std::optional<Group>> Store::read_group(ByteView group_id) {
  Stmt st(db_, "SELECT state FROM groups WHERE group_id = ?");
  st.blob(1, group_id);
  auto row = one_blob(db_, st);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<Group>{};
  auto g = Group::deserialize(**row);
  secure_wipe((*row)->data(), (*row)->size());
  if (!g) return std::move(g).take_error();
  return std::optional<Group>{std::move(*g)};
}

Status Store::delete_group(ByteView group_id) {
  Stmt a(db_, "DELETE FROM groups WHERE group_id = ?");
  a.blob(1, group_id);
  VYR_TRY_STATUS(run(db_, a));
  Stmt b(db_, "DELETE FROM group_data WHERE group_id = ?");
  b.blob(1, group_id);
  return run(db_, b);
}

Status Store::write_group_data(ByteView group_id, const std::string& data_type, ByteView value) {
  Stmt st(db_, "INSERT OR REPLACE INTO group_data (group_id, data_type, value) VALUES (?, ?, ?)");
  st.blob(1, group_id).text(2, data_type).blob(3, value);
  return run(db_, st);
}

Result<std::optional<Bytes>> Store::read_group_data(ByteView group_id,
                                                    const std::string& data_type) {
  Stmt st(db_, "SELECT value FROM group_data WHERE group_id = ? AND data_type = ?");
  st.blob(1, group_id).text(2, data_type);
  return one_blob(db_, st);
}

Status Store::delete_group_data(ByteView group_id, const std::string& data_type) {
  Stmt st(db_, "DELETE FROM group_data WHERE group_id = ? AND data_type = ?");
  st.blob(1, group_id).text(2, data_type);
  return run(db_, st);
}

Result<std::vector<Bytes>> Store::groups_with_data(const std::string& data_type) {
  Stmt st(db_, "SELECT group_id FROM group_data WHERE data_type = ? ORDER BY group_id");
  st.text(1, data_type);
  if (!st.ok()) return err(db_error(db_));
  std::vector<Bytes> out;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return err(db_error(db_));
    out.push_back(st.column_blob(0));
  }
}

Status Store::write_psk(ByteView psk_id, const SecretBytes& psk) {
  Stmt st(db_, "INSERT OR REPLACE INTO psks (psk_id, psk) VALUES (?, ?)");
  st.blob(1, psk_id).blob(2, psk);
  return run(db_, st);
}

ExternalPskLookup Store::psk_lookup() {
  return [this](ByteView id) -> std::optional<SecretBytes> {
    Stmt st(db_, "SELECT psk FROM psks WHERE psk_id = ?");
    st.blob(1, id);
    auto row = one_blob(db_, st);
    if (!row || !*row) return std::nullopt;
    return SecretBytes(std::move(**row));
  };
}

}  // namespace vyr::mls
