// SQLite storage of one MLS client: signature key pairs, key packages with their private keys,
// group states, per-group data records and external PSKs, with schema migrations and nested
// write transactions.
//
// The database uses a rollback journal (never WAL) so that the file alone is the whole store.
// Write transactions begin with BEGIN IMMEDIATE so a second writer waits out the busy time-out
// instead of failing halfway; nested transactions are savepoints inside the outer one.
//
// A Store owns its connection; use it from one thread at a time. Errors are SQLite's display
// texts (or the codec's for a corrupt row), one line each.
#pragma once

#include <cstdint>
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
// the encoded key pair) and provider_version (INTEGER). Callers may run their own SQL on it.
inline constexpr char kSignatureKeyTable[] = "signature_keys";
inline constexpr int kSignatureKeyProviderVersion = 1;
// The newest schema version the migrations bring a store to.
inline constexpr int kSchemaVersion = 1;

// The signature_key column's encoding of a key pair: opaque private_key<V> opaque public_key<V>.
Bytes encode_signature_key_pair(const SignatureKeyPair& kp);
Result<SignatureKeyPair> decode_signature_key_pair(ByteView bytes);

class Store {
 public:
  // Opens (creating when missing) the database at `path` read-write with URI names allowed,
  // sets the busy time-out and the rollback journal, and runs the migrations.
  static Result<std::unique_ptr<Store>> open(const std::string& path, int busy_timeout_ms = 5000);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The raw connection, for callers that run their own SQL. Owned by the Store.
  sqlite3* handle() const { return db_; }
  int schema_version() const;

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
