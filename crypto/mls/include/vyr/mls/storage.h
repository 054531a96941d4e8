// SQLite storage of one MLS client: signature key pairs, key packages with their private keys,
// group states, per-group data records and external PSKs, with schema migrations and nested
// write transactions.
//
// The database uses a rollback journal (never WAL) so that the file alone is the whole store.
// Before SQLite opens a store, a side file of it (NAME-journal, -wal, -shm) that is not a regular
// file, a symbolic link included (it is never followed), is kept aside as
// "NAME-journal.damaged-<UTC time>" with one WARN, as any damaged stored file is: SQLite would
// otherwise wait on a FIFO there for ever, or refuse every write through a linked journal.
// Write transactions begin with BEGIN IMMEDIATE so a second writer waits out the busy time-out
// instead of failing halfway; nested transactions are savepoints inside the outer one.
//
// A Store owns its connection; use it from one thread at a time. Errors are SQLite's display
// texts (or the codec's for a corrupt row), one line each; a failure of the file itself (it
// cannot be opened, read or written) names the file and, where the system gave one, its reason:
// "<path>: unable to open database file (Permission denied (os error 13))".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/crypto.h"
#include "vyr/mls/group.h"
#include "vyr/mls/key_package.h"
#include "vyr/util/result.h"

struct sqlite3;

namespace vyr::mls {

// The signature-key table: columns public_key (BLOB, the raw public key), signature_key (BLOB,
// the encoded key pair) and provider_version (INTEGER). Besides the key-pair calls, the Store
// offers its rows as they stand (for moving a key out of the store and back verbatim).
inline constexpr char kSignatureKeyTable[] = "signature_keys";
inline constexpr int kSignatureKeyProviderVersion = 1;
// The newest schema version the migrations bring a store to.
inline constexpr int kSchemaVersion = 1;

// The signature_key column's encoding of a key pair: opaque private_key<V> opaque public_key<V>.
Bytes encode_signature_key_pair(const SignatureKeyPair& kp);
Result<SignatureKeyPair> decode_signature_key_pair(ByteView bytes);

// One row of the signature-key table as it is stored. A column that does not hold its type
// (INTEGER, BLOB, BLOB) carries the column-type text in place of a value, e.g. "Invalid column
// type Text at index: 2, name: signature_key".
struct SignatureKeyCells {
  Result<int64_t> provider_version;
  Result<Bytes> public_key;
  Result<Bytes> signature_key;  // the whole key pair, private key included
};

class Store {
 public:
  // Opens (creating when missing) the database at `path` read-write with URI names allowed,
  // sets the busy time-out and the rollback journal, and runs the migrations. Fails with
  // SQLite's or the migration's text, or "<side file> is not a regular file and could not be
  // kept aside".
  static Result<std::unique_ptr<Store>> open(const std::string& path, int busy_timeout_ms = 5000);
  // Opens the existing database at `path` read-write without creating it (a missing file fails
  // with "<path>: unable to open database file (...)"), without URI names, in SQLite's default
  // threading mode, with the busy time-out. No migration runs and the journal mode is left as it
  // is. Side files as for open().
  static Result<std::unique_ptr<Store>> open_existing(const std::string& path,
                                                      int busy_timeout_ms = 5000);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The raw connection, for tests that put rows in by hand. Owned by the Store.
  sqlite3* handle() const { return db_; }
  int schema_version() const;

  // Whether the store takes a write: one change, made and rolled back, so that SQLite opens
  // its journal as a real write does. Fails with the write's text (the file and the reason);
  // changes nothing. REQUIRES: no transaction open.
  Status check_writable();

  // --- transactions: the outermost begin() is BEGIN IMMEDIATE, inner ones savepoints ------
  Status begin();
  Status commit();
  void rollback();
  int depth() const { return depth_; }

  // Rolls back on destruction unless committed.
  class Transaction {
   public:
    explicit Transaction(Store& s) : s_(s) { status_ = s_.begin(); }
    ~Transaction() {
      if (status_.ok() && !done_) s_.rollback();
    }
    const Status& status() const { return status_; }
    Status commit() {
      done_ = true;
      return s_.commit();
    }

   private:
    Store& s_;
    Status status_;
    bool done_ = false;
  };

  // --- signature keys ---------------------------------------------------------------------
  // Writes the key pair under its public key, replacing a row of the same key.
  Status write_signature_key(const SignatureKeyPair& kp);
  Result<std::optional<SignatureKeyPair>> read_signature_key(ByteView public_key);
  // Deletes the row of that public key; no such row is success.
  Status delete_signature_key(ByteView public_key);

  // --- signature-key rows as stored (copied verbatim, never decoded) ----------------------
  Result<int64_t> count_signature_keys();
  // Calls `visit` with each row in turn, as it is read; stops at the first failure of SQLite or
  // of `visit` and returns it. The signature_key bytes are wiped once `visit` returns, so it
  // takes what it keeps.
  Status visit_signature_key_rows(const std::function<Status(SignatureKeyCells&)>& visit);
  // Inserts one row with exactly these values.
  Status insert_signature_key_row(int64_t provider_version, ByteView public_key,
                                  ByteView signature_key);
  // Sets signature_key and provider_version of the rows whose public_key is `public_key`;
  // returns how many rows changed.
  Result<int64_t> update_signature_key_row(ByteView public_key, ByteView signature_key,
                                           int64_t provider_version);
  // Overwrites every signature_key with zeros of its length and deletes every row, in one
  // transaction, with SQLite's secure deletion on (freed space is zeroed) and the journal kept
  // in memory where SQLite allows it (no key lingers in a journal file). Both settings stay with
  // this connection: use one opened for the wipe. REQUIRES: no transaction open.
  Status wipe_signature_keys();

  // --- key packages by KeyPackageRef ----------------------------------------------------
  Status write_key_package(const KeyPackageBundle& b);
  Result<std::optional<KeyPackageBundle>> read_key_package(ByteView ref);
  Status delete_key_package(ByteView ref);
  Result<int64_t> count_key_packages();

  // --- groups by group id ----------------------------------------------------------------
  Status write_group(const Group& g);
  Result<std::optional<Group>> read_group(ByteView group_id);
  Status delete_group(ByteView group_id);
  Status write_group_data(ByteView group_id, const std::string& data_type, ByteView value);
  Result<std::optional<Bytes>> read_group_data(ByteView group_id, const std::string& data_type);
  // Deletes one record; no such record is success.
  Status delete_group_data(ByteView group_id, const std::string& data_type);
  // The ids of the groups holding a record of `data_type`, in ascending byte order.
  Result<std::vector<Bytes>> groups_with_data(const std::string& data_type);

  // --- external PSKs --------------------------------------------------------------------
  Status write_psk(ByteView psk_id, const SecretBytes& psk);
  // A lookup over this store, valid while the Store lives.
  ExternalPskLookup psk_lookup();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status exec(const char* sql);
  Status migrate();

  sqlite3* db_ = nullptr;
  int depth_ = 0;
};

}  // namespace vyr::mls
