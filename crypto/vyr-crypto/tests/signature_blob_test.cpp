/*
 * Tests the signature key blob codec and the device store's signature_keys table around it.
 * parse_signature_blob is checked against each malformed shape and a round trip. A fixture with a
 * real store file then drives build, import, write, wipe and export, putting rows in and reading
 * them back with raw SQL. Each table-driven test empties the table before a case, so cases never
 * see each other's rows.
 */
#include "vyr/crypto/signature_blob.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crypto_test_support.h"
#include "vyr/crypto/device.h"
#include "vyr/mls/storage.h"

namespace vyr::crypto {
namespace {

using testing::MemoryVault;
using testing::TempDir;

// Fills the public key with N bytes of 0x11 and the signature key with M bytes of 0x22. The blob
// is 20 + N + M bytes long, so blob_of(7, 32, 100) is 152.
Bytes blob_of(uint16_t version, size_t n, size_t m) {
  return encode_signature_blob(SignatureKeyRow{version, Bytes(n, 0x11), Bytes(m, 0x22)});
}

TEST(CryptoSignatureBlob, ParseRefusesEachMalformedShape) {
  struct Case {
    const char* name;
    Bytes blob;
    const char* error;  // nullptr: accepted
  };
  // The round trip test shows the offsets used below: magic in bytes 0–7, format in 8–9, version
  // in 10–11, N as a big-endian u32 at 12, the public key from 16, M at 16 + N, then the signature
  // key.
  Bytes good = blob_of(7, 32, 100);
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto set_u32 = [](Bytes b, size_t at, uint32_t v) {
    // Writes most significant byte first: 65537 becomes 00 01 00 01.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  // A blob one byte longer or shorter must fail even with intact headers, so the lengths have to
  // cover the blob exactly.
  Bytes shorter(good.begin(), good.end() - 1);
  // The header alone is 20 bytes, so 19 is not a blob. N must lie in 1..65536 and M must not be 0.
  const Case cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), "not a signature blob"},
      {"other magic", with(7, '2'), "not a signature blob"},
      {"format 2", with(9, 2), "signature blob format"},
      {"N = 0", set_u32(good, 12, 0), "signature blob length"},
      {"N = 65537", set_u32(good, 12, 65537), "signature blob length"},
      {"N beyond the end", set_u32(good, 12, 1000), "signature blob length"},
      {"M = 0", set_u32(good, 16 + 32, 0), "signature blob length"},
      {"one byte more", longer, "signature blob length"},
      {"one byte less", shorter, "signature blob length"},
      {"largest columns", blob_of(0, 65536, 65536), nullptr},
      {"well formed", good, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = parse_signature_blob(c.blob);
    if (c.error) {
      EXPECT_ERR(row, c.error);
    } else {
      ASSERT_OK(row);
    }
  }
  // 20 + 65536 + 65536 = 131092, the largest blob the parser accepts.
  EXPECT_EQ(blob_of(0, 65536, 65536).size(), 131092u);
}

TEST(CryptoSignatureBlob, RowRoundTripsWithBigEndianFields) {
  SignatureKeyRow row{0x0102, Bytes(32, 0xAA), Bytes(100, 0xBB)};
  Bytes blob = encode_signature_blob(row);
  ASSERT_EQ(blob.size(), 152u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "VYRKSIG1");
  // Bytes 8–9 read 0 1 for format 1, bytes 10–11 hold version 0x0102, and bytes 12–15 hold N = 32.
  EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 16), (Bytes{0, 1, 1, 2, 0, 0, 0, 32}));
  auto back = parse_signature_blob(blob);
  ASSERT_OK(back);
  EXPECT_EQ(*back, row);
}

// A device store with the engine's schema and rows put in by hand.
class CryptoKeyTable : public ::testing::Test {
 protected:
  // Only creates the store file with its schema and drops the handle; each helper below opens its
  // own connection.
  void SetUp() override {
    auto store = open_store(dir_ / kStoreFileName);
    ASSERT_OK(store);
  }
  void exec(const std::string& sql) {
    auto conn = open_existing_store(dir_ / kStoreFileName);
    ASSERT_OK(conn);
    char* msg = nullptr;
    // sqlite3_exec fills msg only on failure, hence the null guard.
    ASSERT_EQ(sqlite3_exec(conn->store().handle(), sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << (msg ? msg : "");
  }
  void insert(int64_t version, const std::string& pub_hex, const std::string& key_hex) {
    exec("INSERT INTO signature_keys (public_key, signature_key, provider_version) VALUES (x'" +
         pub_hex + "', x'" + key_hex + "', " + std::to_string(version) + ")");
  }
  // Ordered by public_key so expected vectors need not follow insertion order. A store that does
  // not open yields no rows.
  std::vector<SignatureKeyRow> rows() {
    std::vector<SignatureKeyRow> out;
    auto conn = open_existing_store(dir_ / kStoreFileName);
    if (!conn) return out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn->store().handle(),
                       "SELECT provider_version, public_key, signature_key FROM signature_keys "
                       "ORDER BY public_key",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto col = [&](int i) {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
        return Bytes(p, p + sqlite3_column_bytes(st, i));
      };
      out.push_back({static_cast<uint16_t>(sqlite3_column_int(st, 0)), col(1), col(2)});
    }
    sqlite3_finalize(st);
    return out;
  }
  TempDir dir_;
};

TEST_F(CryptoKeyTable, BuildJudgesTheRows) {
  struct Case {
    const char* name;
    std::vector<std::string> inserts;  // SQL values lists
    const char* error;                 // nullptr: a blob; "" : nothing
  };
  // An empty table gives no blob rather than an error. The version must fit 16 bits, a text column
  // is refused with its index and name, and an empty key fails as a zero M.
  const Case cases[] = {
      {"empty table", {}, ""},
      {"one row", {"(x'01', x'02', 1)"}, nullptr},
      {"two rows",
       {"(x'01', x'02', 1)", "(x'03', x'04', 1)"},
       "multiple signature keys in device store"},
      {"version 65536", {"(x'01', x'02', 65536)"}, "signature provider version"},
      {"version -1", {"(x'01', x'02', -1)"}, "signature provider version"},
      {"text version",
       {"(x'01', x'02', 'one')"},
       "Invalid column type Text at index: 0, name: provider_version"},
      {"text key",
       {"(x'01', 'key', 1)"},
       "Invalid column type Text at index: 2, name: signature_key"},
      {"empty key", {"(x'01', x'', 1)"}, "signature blob length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM signature_keys");
    for (const auto& v : c.inserts) {
      exec("INSERT INTO signature_keys (public_key, signature_key, provider_version) VALUES " + v);
    }
    auto blob = build_signature_blob(dir_.path());
    if (c.error == nullptr) {
      ASSERT_OK(blob);
      ASSERT_TRUE(blob->has_value());
      auto row = parse_signature_blob(**blob);
      ASSERT_OK(row);
      // Only the one-row case reaches here.
      EXPECT_EQ(*row, (SignatureKeyRow{1, {0x01}, {0x02}}));
    } else if (*c.error == 0) {
      ASSERT_OK(blob);
      EXPECT_FALSE(blob->has_value());
    } else {
      EXPECT_ERR(blob, c.error);
    }
  }
}

TEST_F(CryptoKeyTable, BuildWithoutStoreFileGivesNothingAndCreatesNothing) {
  TempDir empty;
  auto blob = build_signature_blob(empty.path());
  ASSERT_OK(blob);
  EXPECT_FALSE(blob->has_value());
  // Building must not create a store file where none existed.
  EXPECT_FALSE(std::filesystem::exists(empty / kStoreFileName));
}

TEST_F(CryptoKeyTable, ImportInsertsReplacesOrRefuses) {
  const Bytes blob = encode_signature_blob({3, {0x01}, {0x99, 0x98}});
  struct Case {
    const char* name;
    std::vector<std::string> before;  // public_key hex, signature_key hex; version 1
    const char* error;
    std::vector<SignatureKeyRow> after;
  };
  // A row holding the blob's public key is replaced, version 3 included. A row with any other key
  // makes the call fail and is left as it was.
  const Case cases[] = {
      {"empty table", {}, nullptr, {{3, {0x01}, {0x99, 0x98}}}},
      {"same key", {"01", "02"}, nullptr, {{3, {0x01}, {0x99, 0x98}}}},
      {"another key", {"05", "02"}, "signature key already in device store", {{1, {0x05}, {0x02}}}},
      // The row of the blob's key is updated all the same.
      {"two rows",
       {"01", "02", "05", "06"},
       "signature key already in device store",
       {{3, {0x01}, {0x99, 0x98}}, {1, {0x05}, {0x06}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM signature_keys");
    // Takes the hex strings two at a time, public key then signature key, all at version 1.
    for (size_t i = 0; i + 1 < c.before.size(); i += 2) insert(1, c.before[i], c.before[i + 1]);
    Status s = import_signature_blob(dir_.path(), blob);
    if (c.error) {
      EXPECT_ERR(s, c.error);
    } else {
      ASSERT_OK(s);
    }
    EXPECT_EQ(rows(), c.after);
  }
}

TEST_F(CryptoKeyTable, WriteRowPutsAKeyPairThroughTheStorage) {
  const Bytes pub(32, 0x0a);
  const mls::SignatureKeyPair pair{mls::SecretBytes(32, 0x0b), pub};
  const Bytes encoded = mls::encode_signature_key_pair(pair);
  const Bytes other_encoded =
      mls::encode_signature_key_pair({mls::SecretBytes(32, 0x0b), Bytes(32, 1)});
  struct Case {
    const char* name;
    SignatureKeyRow row;
    const char* error;
  };
  // Version 2 is refused, as is a pair whose public half differs from the row's public key. A
  // refused row leaves the table empty.
  const Case cases[] = {
      {"another provider version", {2, pub, encoded}, "signature provider version"},
      {"a pair of another key",
       {1, pub, other_encoded},
       "signature key does not match its public key"},
      {"the pair", {1, pub, encoded}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM signature_keys");
    Status s = write_signature_row(dir_ / kStoreFileName, c.row);
    if (c.error) {
      EXPECT_ERR(s, c.error);
      EXPECT_TRUE(rows().empty());
    } else {
      ASSERT_OK(s);
      EXPECT_EQ(rows(), (std::vector<SignatureKeyRow>{c.row}));
    }
  }
  // Bytes that do not decode as a key pair fail too. A missing store is reported and not created.
  EXPECT_FALSE(write_signature_row(dir_ / kStoreFileName, {1, pub, {0x01}}).ok());  // not a pair
  TempDir empty;
  EXPECT_ERR(write_signature_row(empty / kStoreFileName, {1, pub, encoded}), "no device store");
  EXPECT_FALSE(std::filesystem::exists(empty / kStoreFileName));
}

TEST_F(CryptoKeyTable, ImportRefusesMissingStoreAndBadBlobBeforeTouchingIt) {
  TempDir empty;
  EXPECT_ERR(import_signature_blob(empty.path(), blob_of(1, 1, 1)), "no device store");
  // Both refusals come before any write, so the table in dir_ stays empty.
  EXPECT_ERR(import_signature_blob(dir_.path(), Bytes(10, 0)), "not a signature blob");
  EXPECT_TRUE(rows().empty());
}

TEST_F(CryptoKeyTable, WipeEmptiesTheTableAndSkipsAMissingStore) {
  insert(1, "01", "0203");
  ASSERT_OK(wipe_signature_keys(dir_.path()));
  EXPECT_TRUE(rows().empty());
  auto conn = open_existing_store(dir_ / kStoreFileName);
  ASSERT_OK(conn);
  // Confirms the wipe through the engine's own count as well as the raw SELECT.
  auto count = count_signature_keys(*conn);
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);

  TempDir empty;
  // A directory without a store is not an error and gains no file.
  ASSERT_OK(wipe_signature_keys(empty.path()));
  EXPECT_FALSE(std::filesystem::exists(empty / kStoreFileName));
}

TEST_F(CryptoKeyTable, ExportNeedsAKeyOnlyWhenAVaultIsThere) {
  VaultSlot none;
  TempDir empty;
  // With no vault installed, export succeeds even without a store.
  ASSERT_OK(export_signature_key(empty.path(), "ab", &none));

  VaultSlot slot;
  auto vault = std::make_shared<MemoryVault>();
  ASSERT_OK(slot.install(vault));
  // Once a vault is installed, a missing store and an empty table fail alike.
  EXPECT_ERR(export_signature_key(empty.path(), "ab", &slot),
             "signature key missing from device store");
  EXPECT_ERR(export_signature_key(dir_.path(), "ab", &slot),
             "signature key missing from device store");
  insert(1, "01", "02");
  vault->fail_store = "credential store unreachable";
  // A vault failure comes back with the vault's own text.
  EXPECT_ERR(export_signature_key(dir_.path(), "ab", &slot), "credential store unreachable");
  vault->fail_store.clear();
  ASSERT_OK(export_signature_key(dir_.path(), "ab", &slot));
  ASSERT_EQ(vault->blobs.count("ab"), 1u);
  // The vault holds the encoded blob of the table's one row under the given name.
  EXPECT_EQ(vault->blobs["ab"], encode_signature_blob({1, {0x01}, {0x02}}));
}

// A store that does not open names the file and the system's reason, not SQLite's bare
// "unable to open database file" (the same for a file this user may not read).
TEST(CryptoStoreConnection, OpenExistingNeverCreatesAndNamesWhyItFails) {
  TempDir dir;
  const std::string path = (dir / "mls.sqlite").string();
  auto conn = open_existing_store(path);
  EXPECT_ERR(conn,
             path + ": unable to open database file (No such file or directory (os error 2))");
  // The failed open must not create the file. A directory at the path then fails with a different
  // system reason.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::create_directory(path);
  EXPECT_ERR(open_existing_store(path),
             path + ": unable to open database file (Is a directory (os error 21))");
}

}  // namespace
}  // namespace vyr::crypto
