#include "vyr/crypto/device.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto_test_support.h"
#include "vyr/crypto/group.h"
#include "vyr/crypto/signature_blob.h"
#include "vyr/util/file.h"
#include "vyr/test/base.h"
#include "vyr/util/file_faults.h"

namespace vyr::crypto {
namespace {

using testing::MemoryVault;
using testing::TempDir;

int64_t key_rows(const std::filesystem::path& dir) {
  auto conn = open_existing_store(dir / kStoreFileName);
  if (!conn) return -1;
  auto n = count_signature_keys(*conn);
  return n ? *n : -1;
}

std::string read_text(const std::filesystem::path& p) {
  auto r = read_file(p.string());
  return (r && *r) ? **r : std::string("<missing>");
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A device directory with its own vault slot (empty unless a test installs `vault`).
class CryptoDevice : public ::testing::Test {
 protected:
  DeviceOptions no_vault() { return DeviceOptions{&empty_slot_, {}}; }
  DeviceOptions with_vault() {
    if (!slot_.installed()) {
      EXPECT_TRUE(slot_.install(vault_).ok());
    }
    return DeviceOptions{&slot_, {}};
  }
  std::filesystem::path dev() const { return dir_ / "mls"; }

  TempDir dir_;
  VaultSlot empty_slot_;
  VaultSlot slot_;
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
};

TEST_F(CryptoDevice, IdentityLengthCountsBytes) {
  const std::string en_dash_text = "identity must be 1\u2013128 bytes";
  ASSERT_EQ(en_dash_text.size(), 30u);
  struct Case {
    std::string identity;
    bool ok;
  };
  std::string three_byte;
  for (int i = 0; i < 43; ++i) three_byte += "\u20ac";  // 129 bytes in 43 characters
  const Case cases[] = {{"", false},
                        {std::string(129, 'a'), false},
                        {three_byte, false},
                        {std::string(128, 'a'), true},
                        {"desktop", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity.size());
    auto d = create_device(dir_ / ("d" + std::to_string(n++)), c.identity, no_vault());
    if (c.ok) {
      ASSERT_OK(d);
      EXPECT_EQ(d->identity(), c.identity);
    } else {
      EXPECT_ERR(d, en_dash_text);
    }
  }
}

TEST_F(CryptoDevice, CreateWritesPrivateFilesInTheWrittenForm) {
  auto d = create_device(dev() / "nested", "desktop", no_vault());
  ASSERT_OK(d);
  const auto dir = dev() / "nested";
  const std::string hex = hex_lower(d->signer().public_key);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(read_text(dir / kDeviceFileName),
            "{\n  \"identity\": \"desktop\",\n  \"public_key\": \"" + hex + "\"\n}");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dev()), 0700u);
  EXPECT_EQ(mode_of(dir / kDeviceFileName), 0600u);
  EXPECT_EQ(mode_of(dir / kStoreFileName), 0600u);
  EXPECT_EQ(d->credential().identity, mls::bytes_of("desktop"));
  EXPECT_EQ(d->credential().credential_type, mls::kCredentialBasic);
}

TEST_F(CryptoDevice, CreateRefusesAnExistingDeviceAndChangesNothing) {
  { ASSERT_OK(create_device(dev(), "desktop", no_vault())); }
  const std::string before = read_text(dev() / kDeviceFileName);
  auto again = create_device(dev(), "other", no_vault());
  EXPECT_ERR(again, "device already exists");
  EXPECT_EQ(read_text(dev() / kDeviceFileName), before);
  EXPECT_EQ(key_rows(dev()), 1);
}

TEST_F(CryptoDevice, OpenReadsEachAcceptedShapeOfDeviceJson) {
  Bytes pub;
  {
    auto d = create_device(dev(), "desktop", no_vault());
    ASSERT_OK(d);
    pub = d->signer().public_key;
  }
  const std::string hex = hex_lower(pub);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: opens
  };
  const Case cases[] = {
      {"array form", "[\"desktop\", \"" + hex + "\"]", nullptr},
      {"extra keys, other order",
       "{\"public_key\":\"" + hex + "\",\"x\":[1],\"identity\":\"desktop\"}", nullptr},
      {"upper-case hex", "{\"identity\":\"desktop\",\"public_key\":\"" + upper + "\"}", nullptr},
      {"public_key twice",
       "{\"identity\":\"desktop\",\"public_key\":\"" + hex + "\",\"public_key\":\"" + hex + "\"}",
       "duplicate field `public_key` at line 1 column 114"},
      {"odd hex", "{\"identity\":\"desktop\",\"public_key\":\"abc\"}",
       "public key hex is odd length"},
      {"bad hex", "{\"identity\":\"desktop\",\"public_key\":\"zz\"}", "public key hex is invalid"},
      {"array of three", "[\"desktop\", \"" + hex + "\", \"x\"]",
       "trailing characters at line 1 column 81"},
      {"number", "5", "invalid type: integer `5`, expected struct DeviceFile at line 1 column 1"},
      {"missing identity", "{\"public_key\":\"" + hex + "\"}",
       "missing field `identity` at line 1 column 81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(write_whole_file((dev() / kDeviceFileName).string(), c.text));
    auto d = open_device(dev(), no_vault());
    if (c.error) {
      EXPECT_ERR(d, c.error);
    } else {
      ASSERT_OK(d);
      EXPECT_EQ(d->signer().public_key, pub);
      EXPECT_EQ(d->identity(), "desktop");
    }
  }
}

TEST_F(CryptoDevice, ReaderOfThePublicKeyAlone) {
  EXPECT_EQ(parse_device_public_key("{\"identity\":7,\"public_key\":\"ab\"}").value_or(""), "ab");
  EXPECT_EQ(parse_device_public_key("[\"ab\"]").value_or(""), "ab");
  EXPECT_ERR(parse_device_public_key("true"),
             "invalid type: boolean `true`, expected struct File at line 1 column 4");
}

TEST_F(CryptoDevice, OpenWithoutDeviceOrKey) {
  EXPECT_ERR(open_device(dev(), no_vault()), "no device in this directory");
  {
    auto d = create_device(dev(), "desktop", no_vault());
    ASSERT_OK(d);
  }
  ASSERT_OK(wipe_signature_keys(dev()));
  EXPECT_ERR(open_device(dev(), no_vault()), "signature key missing from device store");
  // A vault without the entry does not help either.
  EXPECT_ERR(open_device(dev(), with_vault()), "signature key missing from device store");
}

TEST_F(CryptoDevice, OpenOrCreateIgnoresTheIdentityOfAnExistingDevice) {
  { ASSERT_OK(open_or_create_device(dev(), "desktop", no_vault())); }
  auto d = open_or_create_device(dev(), "publish", no_vault());
  ASSERT_OK(d);
  EXPECT_EQ(d->identity(), "desktop");
}

// A device.json that does not read is kept aside (never overwritten) and a new device is made;
// the old key row stays in the store.
TEST_F(CryptoDevice, OpenOrCreateKeepsADamagedDeviceJsonAsideAndStartsANewDevice) {
  struct Case {
    const char* what;
    std::string text;
    bool oversize;
  };
  const Case cases[] = {
      {"truncated", "{\n  \"identity\": \"desktop\",\n  \"public_k", false},
      {"invalid JSON", "{\"identity\" \"desktop\"}", false},
      {"wrong types", R"({"identity": "desktop", "public_key": 7})", false},
      {"bad public key", R"({"identity": "desktop", "public_key": "zz"})", false},
      {"over the size cap", "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dev());
    { ASSERT_OK(open_or_create_device(dev(), "desktop", no_vault())); }
    const std::filesystem::path json = dev() / kDeviceFileName;
    ASSERT_TRUE(write_whole_file(json.string(), c.text).ok());
    if (c.oversize) std::filesystem::resize_file(json, kStoredFileCap + 1);
    auto d = open_or_create_device(dev(), "publish", no_vault());
    ASSERT_OK(d);
    EXPECT_EQ(d->identity(), "publish");
    EXPECT_EQ(key_rows(dev()), 2);
    EXPECT_NE(read_text(json).find("\"identity\": \"publish\""), std::string::npos);
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dev())) {
      if (e.path().filename().string().rfind("device.json.damaged-", 0) != 0) continue;
      ++kept;
      if (c.oversize) {
        EXPECT_EQ(std::filesystem::file_size(e.path()), kStoredFileCap + 1);
      } else {
        EXPECT_EQ(read_text(e.path()), c.text);
      }
    }
    EXPECT_EQ(kept, 1);
  }
}

// What stands in place of device.json and is not a plain file is never waited on nor read
// without end: it is kept aside like a damaged file and a new device is made. One this process
// may not read stays where it is and the open fails with the reason.
TEST_F(CryptoDevice, DeviceJsonThatIsNotAPlainFileOrNotReadable) {
  const std::filesystem::path json = dev() / kDeviceFileName;
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0); }},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", json.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dev());
    { ASSERT_OK(open_or_create_device(dev(), "desktop", no_vault())); }
    std::filesystem::remove(json);
    c.make();
    auto direct = open_device(dev(), no_vault());
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().find("not a regular file"), std::string::npos) << direct.error();
    auto d = open_or_create_device(dev(), "publish", no_vault());
    ASSERT_OK(d);
    EXPECT_EQ(d->identity(), "publish");
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dev()))
      kept += e.path().filename().string().rfind("device.json.damaged-", 0) == 0;
    EXPECT_EQ(kept, 1);
  }

  // Permission denied (injected: the tests may run as root).
  std::filesystem::remove_all(dev());
  { ASSERT_OK(open_or_create_device(dev(), "desktop", no_vault())); }
  const std::string before = read_text(json);
  struct Denied : FileSystem {
    int open_read(const std::string& path) override {
      if (path.size() >= 11 && path.compare(path.size() - 11, 11, "device.json") == 0) {
        errno = EACCES;
        return -1;
      }
      return FileSystem::open_read(path);
    }
  } denied;
  {
    ScopedFileSystem seam(denied);
    auto d = open_or_create_device(dev(), "publish", no_vault());
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("Permission denied (os error 13)"), std::string::npos) << d.error();
  }
  EXPECT_EQ(read_text(json), before);
  EXPECT_EQ(key_rows(dev()), 1);
  auto d = open_or_create_device(dev(), "publish", no_vault());
  ASSERT_OK(d);
  EXPECT_EQ(d->identity(), "desktop");
}

// A first registration that cannot save its device file (a full disk) leaves none of the three
// files, so the next start does not meet an empty store.
TEST_F(CryptoDevice, FailedFirstRegistrationLeavesNoStore) {
  using F = FaultyFileSystem::Fault;
  for (F fault : {F::kDiskFull, F::kOpen, F::kRename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FaultyFileSystem faulty;
    {
      ScopedFileSystem seam(faulty);
      faulty.arm(fault, kDeviceFileName);
      EXPECT_FALSE(open_or_create_device(dev(), "desktop", no_vault()).ok());
    }
    EXPECT_TRUE(faulty.fired());
    for (const char* name : {kDeviceFileName, kStoreFileName, kJournalFileName}) {
      EXPECT_FALSE(std::filesystem::exists(dev() / name)) << name;
    }
    ASSERT_OK(open_or_create_device(dev(), "desktop", no_vault()));
    std::filesystem::remove_all(dev());
  }
}

// A side file of the store that is not a plain file (a FIFO would stall SQLite's open for ever;
// SQLite refuses a journal that is a symbolic link, so every write failed) is kept aside as
// damaged with one WARN before the store opens, whichever way it is opened; the store then
// works, and a link's target is left as it is. Each opening runs in a child process, so a hang
// fails the test in time.
TEST_F(CryptoDevice, SideFileThatIsNotAPlainFileIsKeptAsideBeforeTheStoreOpens) {
  enum class Make { kFifo, kDirectory, kDanglingLink, kLinkToAFile };
  struct Case {
    const char* side;
    const char* kind;  // as the WARN names it
    Make make;
  };
  std::vector<Case> cases = {
      {"mls.sqlite-journal", "a FIFO", Make::kFifo},
      {"mls.sqlite-wal", "a FIFO", Make::kFifo},
      {"mls.sqlite-shm", "a FIFO", Make::kFifo},
      {"mls.sqlite-journal", "a directory", Make::kDirectory},
  };
  for (const char* side : {"mls.sqlite-journal", "mls.sqlite-wal", "mls.sqlite-shm"})
    for (Make link : {Make::kDanglingLink, Make::kLinkToAFile})
      cases.push_back({side, "a symbolic link", link});
  // Where the links point: outside the device folder, which the test rebuilds for each case.
  const std::filesystem::path target = dev().parent_path() / "elsewhere";
  const std::string target_text = "not a journal of this store";
  struct Opener {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> open;
  };
  const Opener openers[] = {
      {"device",
       [this](const std::filesystem::path& dir) -> std::string {
         auto d = open_device(dir, no_vault());
         if (!d) return d.error();
         Status made = create_group(*d, "t_after");
         return made.ok() ? "ok" : made.error();
       }},
      {"existing store",
       [](const std::filesystem::path& dir) -> std::string {
         auto conn = open_existing_store(dir / kStoreFileName);
         if (!conn) return conn.error();
         auto n = count_signature_keys(*conn);
         return n.ok() ? "ok" : n.error();
       }},
  };
  for (const auto& opener : openers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opener.name) + ", " + c.side + " " + c.kind);
      std::filesystem::remove_all(dev());
      {
        auto d = open_or_create_device(dev(), "desktop", no_vault());
        ASSERT_OK(d);
        ASSERT_OK(create_group(*d, "t_before"));
      }
      const std::filesystem::path side = dev() / c.side;
      std::filesystem::remove(target);
      switch (c.make) {
        case Make::kFifo:
          ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
          break;
        case Make::kDirectory:
          std::filesystem::create_directory(side);
          break;
        case Make::kLinkToAFile:
          ASSERT_OK(write_whole_file(target.string(), target_text));
          [[fallthrough]];
        case Make::kDanglingLink:
          std::filesystem::create_symlink(target, side);
          break;
      }
      auto outcome = testing::run_bounded(
          [&] {
            vyr::test::LogCapture log;
            std::string out = opener.open(dev());
            for (const auto& line : log.lines()) {
              if (line.find(" WARN ") != std::string::npos) out += "\n" + line;
            }
            return out;
          },
          std::chrono::seconds(60));
      if (!outcome) {
        ADD_FAILURE() << "the open did not return";
        continue;
      }
      const std::string warn = std::string(" WARN ") + c.side +
                               " is damaged (not a regular file (" + c.kind + ")): kept as " +
                               c.side + ".damaged-";
      EXPECT_EQ(outcome->substr(0, outcome->find('\n')), "ok") << *outcome;
      EXPECT_EQ(std::count(outcome->begin(), outcome->end(), '\n'), 1) << *outcome;
      EXPECT_NE(outcome->find(warn), std::string::npos) << *outcome;
      int kept = 0;
      for (const auto& e : std::filesystem::directory_iterator(dev())) {
        if (e.path().filename().string().rfind(std::string(c.side) + ".damaged-", 0) != 0) continue;
        ++kept;
        EXPECT_EQ(e.is_symlink(), c.make == Make::kDanglingLink || c.make == Make::kLinkToAFile);
        if (!e.is_symlink()) {
          EXPECT_EQ(e.is_directory(), c.make == Make::kDirectory);
          EXPECT_EQ(e.is_fifo(), c.make == Make::kFifo);
        }
      }
      EXPECT_EQ(kept, 1);
      const auto now = std::filesystem::symlink_status(side);
      EXPECT_TRUE(!std::filesystem::exists(now) || std::filesystem::is_regular_file(now));
      if (c.make == Make::kLinkToAFile) {
        EXPECT_EQ(read_text(target), target_text);
      }
      if (c.make == Make::kDanglingLink) {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
  }
}

TEST_F(CryptoDevice, VaultHoldsTheKeyWhileTheDeviceIsClosed) {
  auto opts = with_vault();
  Bytes pub;
  {
    auto d = create_device(dev(), "desktop", opts);
    ASSERT_OK(d);
    pub = d->signer().public_key;
    EXPECT_EQ(key_rows(dev()), 1);  // open: in the store and in the vault
    EXPECT_EQ(vault_->blobs.size(), 1u);
  }
  const std::string name = hex_lower(pub);
  EXPECT_EQ(key_rows(dev()), 0);
  ASSERT_EQ(vault_->blobs.count(name), 1u);
  const int stores_before = vault_->stores;
  {
    auto d = open_device(dev(), opts);
    ASSERT_OK(d);
    EXPECT_EQ(d->signer().public_key, pub);
    // Used from the vault: the store is not written and the vault not written back.
    EXPECT_EQ(key_rows(dev()), 0);
    EXPECT_EQ(vault_->stores, stores_before);
  }
  EXPECT_EQ(key_rows(dev()), 0);
  EXPECT_EQ(vault_->stores, stores_before);
}

TEST_F(CryptoDevice, UpperCaseKeyIsAskedAsWrittenAndStoredInLowerCase) {
  auto opts = with_vault();
  std::string hex;
  {
    auto d = create_device(dev(), "desktop", opts);
    ASSERT_OK(d);
    hex = hex_lower(d->signer().public_key);
  }
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  vault_->blobs[upper] = vault_->blobs[hex];
  vault_->blobs.erase(hex);
  ASSERT_OK(write_whole_file((dev() / kDeviceFileName).string(),
                             "{\"identity\":\"desktop\",\"public_key\":\"" + upper + "\"}"));
  {
    auto d = open_device(dev(), opts);
    ASSERT_OK(d);
    EXPECT_EQ(vault_->loads.back(), upper);
  }
  // A key found in the store is stored in the vault under the lower-case name at release.
  TempDir plain;
  {
    auto d = create_device(plain.path(), "desktop", no_vault());
    ASSERT_OK(d);
    hex = hex_lower(d->signer().public_key);
  }
  upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_OK(write_whole_file((plain / kDeviceFileName).string(),
                             "{\"identity\":\"desktop\",\"public_key\":\"" + upper + "\"}"));
  { ASSERT_OK(open_device(plain.path(), opts)); }
  EXPECT_EQ(vault_->blobs.count(hex), 1u);
}

TEST_F(CryptoDevice, VaultFailingDuringCreateLeavesNoneOfTheThreeFiles) {
  vault_->fail_store = "credential store unreachable";
  auto d = create_device(dev(), "desktop", with_vault());
  EXPECT_ERR(d, "credential store unreachable");
  for (const char* name : {kDeviceFileName, kStoreFileName, kJournalFileName}) {
    EXPECT_FALSE(std::filesystem::exists(dev() / name)) << name;
  }
}

// A store that existed before a failed creation survives it, without the key the call added.
TEST_F(CryptoDevice, FailedCreateKeepsAnOlderStoreButNotItsNewKey) {
  {
    auto d = create_device(dev(), "desktop", no_vault());
    ASSERT_OK(d);
  }
  std::filesystem::remove(dev() / kDeviceFileName);  // an older store without device.json
  auto d = create_device(dev(), "desktop", with_vault());
  EXPECT_ERR(d, "multiple signature keys in device store");
  EXPECT_TRUE(std::filesystem::exists(dev() / kStoreFileName));
  EXPECT_FALSE(std::filesystem::exists(dev() / kDeviceFileName));
  EXPECT_EQ(key_rows(dev()), 1);
}

TEST_F(CryptoDevice, VaultFailuresAtOpenAndClose) {
  auto opts = with_vault();
  Bytes pub;
  {
    auto d = create_device(dev(), "desktop", opts);
    ASSERT_OK(d);
    pub = d->signer().public_key;
    vault_->fail_store = "locked keyring";
  }
  // The failed store at close leaves the key in mls.sqlite.
  EXPECT_EQ(key_rows(dev()), 1);
  // A key found in the store stays there when the export at open fails.
  EXPECT_ERR(open_device(dev(), opts), "locked keyring");
  EXPECT_EQ(key_rows(dev()), 1);

  vault_->fail_store.clear();
  { ASSERT_OK(open_device(dev(), opts)); }
  EXPECT_EQ(key_rows(dev()), 0);
  // A key used from the vault needs no write to it.
  vault_->fail_store = "locked keyring";
  EXPECT_OK(open_device(dev(), opts));
  EXPECT_EQ(key_rows(dev()), 0);
  vault_->fail_store.clear();
  vault_->fail_load = "keyring gone";
  EXPECT_ERR(open_device(dev(), opts), "keyring gone");
  vault_->fail_load.clear();
  vault_->blobs[hex_lower(pub)] = Bytes(5, 1);
  EXPECT_ERR(open_device(dev(), opts), "not a signature blob");
}

TEST_F(CryptoDevice, MissingStoreIsCreatedEmptyAtOpen) {
  auto opts = with_vault();
  {
    auto d = create_device(dev(), "desktop", opts);
    ASSERT_OK(d);
  }
  TempDir other;
  std::filesystem::copy_file(dev() / kDeviceFileName, other / kDeviceFileName);
  {
    auto d = open_device(other.path(), opts);
    ASSERT_OK(d);  // the key comes back from the vault into a new empty store
  }
  TempDir third;
  std::filesystem::copy_file(dev() / kDeviceFileName, third / kDeviceFileName);
  EXPECT_ERR(open_device(third.path(), no_vault()), "signature key missing from device store");
  EXPECT_TRUE(std::filesystem::exists(third / kStoreFileName));
}

TEST_F(CryptoDevice, TwoDevicesOfOneDirectoryMayBeOpenAtOnce) {
  auto a = create_device(dev(), "desktop", no_vault());
  ASSERT_OK(a);
  auto b = open_device(dev(), no_vault());
  ASSERT_OK(b);
  EXPECT_EQ(a->signer().public_key, b->signer().public_key);
}

// Two operations that open one closed device at once both restore the key from the vault: the
// second import finds the first one's row instead of failing on the key's uniqueness. Both then
// close at once, and the next round must find the real key in the vault, never the zeroed row
// one close wipes while the other reads it.
TEST_F(CryptoDevice, ConcurrentOpensBothRestoreTheKey) {
  auto opts = with_vault();
  { ASSERT_OK(create_device(dev(), "desktop", opts)); }
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, opened{0}, ok{0};
    auto worker = [&] {
      ++started;
      while (started.load() < 2) std::this_thread::yield();
      auto d = open_device(dev(), opts);
      if (d.ok()) ++ok;
      ++opened;
      // Both stay open until both have opened, so no release wipes the key in between.
      while (opened.load() < 2) std::this_thread::yield();
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 2) << "round " << round;
    EXPECT_EQ(key_rows(dev()), 0);
  }
}

// Operations on several threads of one process open and release one device over and over, as
// the app's tasks do: a release never wipes the key while another open is reading it, and the
// key is back in the vault alone once the last of them is released.
TEST_F(CryptoDevice, OpensAndReleasesOnManyThreadsAllSucceed) {
  auto opts = with_vault();
  {
    auto d = create_device(dev(), "desktop", opts);
    ASSERT_OK(d);
    ASSERT_OK(create_group(*d, "t1"));
  }
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string first_error;
  auto worker = [&] {
    for (int i = 0; i < 80; ++i) {
      auto d = open_device(dev(), opts);
      Status s = d.ok() ? Status(group_epoch(*d, "t1").ok() ? Status() : err("no group"))
                        : Status(err(d.error()));
      if (!s.ok()) {
        ++failed;
        std::lock_guard lock(mu);
        if (first_error.empty()) first_error = s.error();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << first_error;
  EXPECT_EQ(key_rows(dev()), 0);
  auto again = open_device(dev(), opts);
  EXPECT_OK(again);
}

TEST(CryptoDeviceErrors, FileAndDatabaseTextsPassThrough) {
  EXPECT_FALSE(io_error_text(Status()).has_value());
  EXPECT_EQ(io_error_text(Status(err("disk full"))).value_or(""), "disk full");
  EXPECT_EQ(map_io_error(std::optional<std::string>("ab")).value_or(""), "ab");
  EXPECT_ERR(map_io_error(std::optional<std::string>()), "No such file or directory (os error 2)");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  int rc = sqlite3_exec(db, "SELECT * FROM nowhere", nullptr, nullptr, nullptr);
  EXPECT_ERR(map_sql_error(db, rc), "no such table: nowhere");
  rc = sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)", nullptr, nullptr,
                    nullptr);
  EXPECT_EQ(map_sql_error(db, rc).value_or(-1), 2);
  sqlite3_close(db);
}

}  // namespace
}  // namespace vyr::crypto
