/*
 * Tests the on-disk record of account changes that wait to be sent. save_account_pending writes
 * pretty JSON in a fixed key order to kAccountPendingFileName, and load_account_pending reads it
 * back. Text that load cannot take is renamed aside with ".damaged-" in its name and read as
 * nothing. Each test gets a fresh folder in SetUp, and TearDown removes it. The last test installs
 * a faulty file system for one save at a time.
 */
#include "vyr/records/account_pending.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vyr/util/file.h"
#include "vyr/util/file_faults.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

class AccountPendingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests out of each other's
    // folders. remove_all then clears anything an interrupted earlier run left behind.
    dir_ = (fs::temp_directory_path() /
            ("vyr-pending-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return dir_ + "/" + kAccountPendingFileName; }
  std::string file() {
    auto r = read_file(path());
    return r.ok() && r->has_value() ? **r : "<none>";
  }
  size_t damaged() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      n += e.path().filename().string().find(".damaged-") != std::string::npos;
    return n;
  }

  std::string dir_;
};

// The first record sets every field but follows. The second sets only session and unfollows, so
// the expected text shows the defaults: an empty account_id is still written, and the absent
// settings are left out.
const std::vector<AccountPending> kTwo = {
    {.account_id = "acc_1",
     .session = "ab12",
     .settings = PendingSettings{.dnd = true, .group_by_run = false},
     .unfollows = {"t_1", "t_2"}},
    {.session = "cd34", .unfollows = {"t_3"}},
};

TEST_F(AccountPendingFile, SavedWholeInKeyOrderAndReadBack) {
  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(load_account_pending(dir_).empty()) << "missing: nothing waits";
  ASSERT_TRUE(save_account_pending(dir_, kTwo).ok());
  EXPECT_EQ(file(),
            "{\n  \"accounts\": [\n    {\n      \"account_id\": \"acc_1\",\n"
            "      \"session\": \"ab12\",\n      \"settings\": {\n        \"dnd\": true,\n"
            "        \"group_by_run\": false\n      },\n      \"unfollows\": [\n"
            "        \"t_1\",\n        \"t_2\"\n      ]\n    },\n    {\n"
            "      \"account_id\": \"\",\n      \"session\": \"cd34\",\n"
            "      \"unfollows\": [\n        \"t_3\"\n      ]\n    }\n  ]\n}\n");
  EXPECT_EQ(load_account_pending(dir_), kTwo);
  // An empty list still leaves a file holding an empty accounts array; the file is not removed.
  ASSERT_TRUE(save_account_pending(dir_, {}).ok());
  EXPECT_EQ(file(), "{\n  \"accounts\": []\n}\n");
  EXPECT_TRUE(load_account_pending(dir_).empty());
}

// Topics followed for an account are written with their preferences only when some wait, so a
// file without them keeps the shape above; a follow read without its preferences takes the
// defaults.
TEST_F(AccountPendingFile, FollowsAreKeptWithTheirPreferences) {
  const std::vector<AccountPending> followed = {
      {.account_id = "acc_1",
       .session = "ab12",
       .follows = {PendingFollow{.topic_id = "t_1",
                                 .local_alias = "home",
                                 .muted = true,
                                 .loudness = 5,
                                 .digest = "daily"}}},
  };
  ASSERT_TRUE(save_account_pending(dir_, followed).ok());
  // Once a follow is present, unfollows is written even when empty and follows comes after it.
  // Each follow writes all its keys, so the unset hidden shows as false.
  EXPECT_EQ(file(),
            "{\n  \"accounts\": [\n    {\n      \"account_id\": \"acc_1\",\n"
            "      \"session\": \"ab12\",\n      \"unfollows\": [],\n      \"follows\": [\n"
            "        {\n          \"topic_id\": \"t_1\",\n          \"local_alias\": \"home\",\n"
            "          \"muted\": true,\n          \"hidden\": false,\n"
            "          \"loudness\": 5,\n          \"digest\": \"daily\"\n        }\n      ]\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(load_account_pending(dir_), followed);
  // A follow given only its topic_id must compare equal to a default PendingFollow with that id,
  // so every other field takes its default.
  ASSERT_TRUE(write_whole_file(path(), R"({"accounts":[{"follows":[{"topic_id":"t_2"}]}]})").ok());
  const auto read = load_account_pending(dir_);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].follows, std::vector<PendingFollow>{PendingFollow{.topic_id = "t_2"}});
}

// A text that is not the record is taken as nothing waiting and kept aside, never half-read.
TEST_F(AccountPendingFile, TextOfAnotherShapeIsKeptAsideAndReadAsNothing) {
  // Each text fails differently: empty, wrong top-level type, no accounts key, accounts not an
  // array, a non-string unfollow, settings without group_by_run, nulls, a repeated key, trailing
  // text, a follow without topic_id, and a loudness of 256 where 5 is accepted.
  const char* bad[] = {
      "",
      "[]",
      "{}",
      R"({"accounts":{}})",
      R"({"accounts":[{"unfollows":[1]}]})",
      R"({"accounts":[{"settings":{"dnd":true}}]})",
      R"({"accounts":[{"settings":null,"account_id":null}]})",
      R"({"accounts":[{"session":"a","session":"b"}]})",
      R"({"accounts":[]} x)",
      R"({"accounts":[{"follows":[{"muted":true}]}]})",
      R"({"accounts":[{"follows":[{"topic_id":"t_1","loudness":256}]}]})",
  };
  size_t kept = 0;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_whole_file(path(), text).ok());
    EXPECT_TRUE(load_account_pending(dir_).empty());
    // The count grows by one on every pass, so each set-aside copy gets its own name and none
    // overwrites an earlier one.
    EXPECT_EQ(damaged(), ++kept);
    // The bad file is moved, not copied, so the next load finds nothing there.
    EXPECT_FALSE(fs::exists(path()));
  }
}

// The changes exist nowhere else: a save that cannot reach the disk fails and leaves the previous
// file whole.
TEST_F(AccountPendingFile, SaveIsFlushedOrFailsLeavingThePreviousFile) {
  ASSERT_TRUE(save_account_pending(dir_, kTwo).ok());
  const std::string before = file();
  // The folder's flush comes after the rename: last, since it leaves the new file in place.
  for (auto fault : {FaultyFileSystem::Fault::kSync, FaultyFileSystem::Fault::kDiskFull,
                     FaultyFileSystem::Fault::kSyncDir}) {
    // A fresh fault object for each kind, installed by ScopedFileSystem only until the end of this
    // pass.
    FaultyFileSystem faults;
    ScopedFileSystem scoped(faults);
    // The fault fires only for this file name.
    faults.arm(fault, kAccountPendingFileName);
    Status st = save_account_pending(dir_, {});
    EXPECT_TRUE(faults.fired());
    ASSERT_FALSE(st.ok());
    // rfind at position 0 tests for a prefix: the error must begin with "cannot save <path>: ".
    EXPECT_EQ(st.error().rfind("cannot save " + path() + ": ", 0), 0u) << st.error();
    // With kSyncDir the rename has already put the new empty list in place, so the old text is
    // checked only for the other two faults.
    if (fault != FaultyFileSystem::Fault::kSyncDir) {
      EXPECT_EQ(file(), before);
    }
  }
}

}  // namespace
}  // namespace vyr
