#include "vyr/util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/test/base.h"
#include "vyr/util/file_faults.h"

namespace vyr {
namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    auto r = read_file(path);
    EXPECT_TRUE(r.ok() && r->has_value()) << path;
    return r.ok() && r->has_value() ? **r : std::string();
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  test::ScratchDir scratch_{"file"};
  const std::string dir_ = scratch_.str();
};

TEST_F(FileTest, WholeFileIsCreatedThenTruncatedInPlace) {
  std::string path = dir_ + "/store.json";
  ASSERT_TRUE(write_whole_file(path, "a much longer first content").ok());
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_whole_file(path, "short").ok());
  EXPECT_EQ(read(path), "short");
}

TEST_F(FileTest, MissingDirectoryFailsWithTheSystemText) {
  auto st = write_whole_file(dir_ + "/none/store.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
  auto missing = read_file(dir_ + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(read_file(dir_).ok());  // a directory does not read as a file
}

TEST_F(FileTest, ReplacingWriteLeavesOldOrNewAndNoTemporary) {
  std::string path = dir_ + "/config.json";
  for (Durability d : {Durability::kAtomic, Durability::kDurable}) {
    ASSERT_TRUE(replace_file(path, "old\n", d).ok());
    EXPECT_EQ(read(path), "old\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  // The rename is refused (a directory stands at the path): the old file stays, and so does
  // nothing else.
  std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(create_dir_all(blocked + "/inner").ok());
  auto st = replace_file(blocked, "new\n", Durability::kDurable);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "cannot save " + blocked + ": Is a directory (os error 21)");
  EXPECT_FALSE(exists(blocked + ".tmp"));
  // A temporary file left by a killed process is simply written over.
  ASSERT_TRUE(write_whole_file(path + ".tmp", "stale and much longer than the new text").ok());
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(replace_file(path, "new\n", Durability::kAtomic).ok());
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(exists(path + ".tmp"));
}

// Every way a save can fail part-way, through the seam: the previous file survives whole, the
// temporary is gone and the error names the file. A failed folder flush comes after the rename,
// so the new file is in place but the save still reports that it is not known to be durable.
TEST_F(FileTest, FailedSavesKeepThePreviousFile) {
  using F = FaultyFileSystem::Fault;
  struct Case {
    F fault;
    Durability durability;
    int nth;
    bool saved;
    std::string left;
    std::string error;
  };
  const std::string big(100000, 'n');
  const Case cases[] = {
      {F::kOpen, Durability::kAtomic, 1, false, "old", "Permission denied (os error 13)"},
      {F::kDiskFull, Durability::kAtomic, 1, false, "old", "No space left on device (os error 28)"},
      {F::kDiskFull, Durability::kDurable, 1, false, "old",
       "No space left on device (os error 28)"},
      {F::kShortWrite, Durability::kAtomic, 1, false, "old",
       "No space left on device (os error 28)"},
      {F::kWrite, Durability::kDurable, 1, false, "old", "Input/output error (os error 5)"},
      {F::kSync, Durability::kDurable, 1, false, "old", "Input/output error (os error 5)"},
      {F::kClose, Durability::kAtomic, 1, false, "old", "Input/output error (os error 5)"},
      {F::kClose, Durability::kDurable, 1, false, "old", "Input/output error (os error 5)"},
      {F::kRename, Durability::kAtomic, 1, false, "old", "Invalid cross-device link (os error 18)"},
      {F::kRename, Durability::kDurable, 1, false, "old",
       "Invalid cross-device link (os error 18)"},
      {F::kSyncDir, Durability::kDurable, 1, false, "new", "Input/output error (os error 5)"},
      // A flush is never asked of a file that the service can give back.
      {F::kSync, Durability::kAtomic, 1, true, "new", ""},
      {F::kSyncDir, Durability::kAtomic, 1, true, "new", ""},
  };
  const std::string path = dir_ + "/read.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    ASSERT_TRUE(replace_file(path, "old", Durability::kAtomic).ok());
    FaultyFileSystem faulty;
    ScopedFileSystem seam(faulty);
    faulty.arm(c.fault, "read.json", c.nth);
    Status st = replace_file(path, c.left == "new" ? "new" : big, c.durability);
    EXPECT_EQ(st.ok(), c.saved);
    if (!c.saved) {
      EXPECT_EQ(st.error(), "cannot save " + path + ": " + c.error);
    }
    EXPECT_EQ(read(path), c.left);
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

// A write that fails later in a long file (the n-th write of the seam) is no different.
TEST_F(FileTest, NthWriteFailureKeepsThePreviousFile) {
  const std::string path = dir_ + "/digest.json";
  ASSERT_TRUE(replace_file(path, "old", Durability::kDurable).ok());
  struct TinyWrites : FaultyFileSystem {
    long write(int fd, const char* data, size_t size) override {
      return FaultyFileSystem::write(fd, data, size < 1000 ? size : 1000);
    }
  } faulty;
  ScopedFileSystem seam(faulty);
  for (int nth : {1, 2, 5, 10}) {
    faulty.arm(FaultyFileSystem::Fault::kWrite, "digest.json", nth);
    EXPECT_FALSE(replace_file(path, std::string(10000, 'x'), Durability::kDurable).ok());
    EXPECT_TRUE(faulty.fired());
    EXPECT_EQ(read(path), "old");
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  ASSERT_TRUE(replace_file(path, std::string(10000, 'x'), Durability::kDurable).ok());
  EXPECT_EQ(read(path).size(), 10000u);
}

TEST_F(FileTest, RepeatedStoreFailuresLogOnce) {
  test::LogCapture log;
  const std::string path = dir_ + "/envelopes.json";
  FaultyFileSystem faulty;
  ScopedFileSystem seam(faulty);
  for (int i = 0; i < 3; ++i) {
    faulty.arm(FaultyFileSystem::Fault::kDiskFull, "envelopes.json");
    EXPECT_FALSE(save_store_file(path, "[]", Durability::kAtomic).ok());
  }
  ASSERT_TRUE(save_store_file(path, "[]", Durability::kAtomic).ok());
  ASSERT_TRUE(save_store_file(path, "[]", Durability::kAtomic).ok());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN cannot save " + path +
                          ": No space left on device (os error 28) (kept the previous file)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO saved " + path + " again"), std::string::npos) << lines[1];
}

// Texts handed to the background writer, as made texts or as makers run on the writer: a burst
// on one path ends as its newest text, a maker runs at most once and never after a newer one,
// and each path keeps its own newest.
TEST_F(FileTest, WrittenBehindSavesEndWithTheNewestTextOfEachPath) {
  const std::string a = dir_ + "/a.json", b = dir_ + "/b.json";
  std::mutex mu;
  std::vector<int> made;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      save_store_file_soon(a, std::to_string(i), Durability::kAtomic);
    } else {
      save_store_file_soon(
          a,
          [&mu, &made, i] {
            std::lock_guard l(mu);
            made.push_back(i);
            return std::to_string(i);
          },
          Durability::kAtomic);
    }
    save_store_file_soon(b, "b" + std::to_string(i), Durability::kAtomic);
  }
  save_store_file_soon(
      a, [] { return std::string("last"); }, Durability::kAtomic);
  flush_store_files();
  EXPECT_EQ(read(a), "last");
  EXPECT_EQ(read(b), "b199");
  std::lock_guard l(mu);
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
}

// A stored file that does not read is kept aside under a new name, once per load, with one WARN
// naming it; a missing file is simply missing.
TEST_F(FileTest, DamagedFilesAreKeptAside) {
  test::LogCapture log;
  const std::string path = dir_ + "/config.json";
  auto parse = [](std::string_view bytes) -> Status {
    if (bytes != "good") return err("expected good at line 1 column 1");
    return {};
  };
  EXPECT_FALSE(load_stored_file(path, parse));
  ASSERT_TRUE(write_whole_file(path, "good").ok());
  EXPECT_TRUE(load_stored_file(path, parse));
  EXPECT_TRUE(log.lines().empty());

  // Twice in the same second: the second copy gets a name of its own.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(write_whole_file(path, "typo " + std::to_string(i)).ok());
    EXPECT_FALSE(load_stored_file(path, parse));
    EXPECT_FALSE(exists(path));
  }
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    aside.push_back(e.path().filename().string());
  }
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  for (const auto& name : aside) {
    EXPECT_TRUE(name.rfind("config.json.damaged-", 0) == 0) << name;
  }
  EXPECT_EQ(read(dir_ + "/" + aside[0]) + read(dir_ + "/" + aside[1]), "typo 0typo 1");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN config.json is damaged (expected good at line 1 column 1): kept "
                          "as config.json.damaged-"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(", starting without it"), std::string::npos) << lines[0];
}

TEST_F(FileTest, OversizedStoredFilesAreRefusedUnread) {
  const std::string path = dir_ + "/envelopes.json";
  ASSERT_TRUE(write_whole_file(path, std::string(2000, ' ')).ok());
  auto small = read_stored_file(path, 2000);
  ASSERT_TRUE(small.ok() && small->has_value());
  auto big = read_stored_file(path, 1999);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "file is larger than 0 MiB (2000 bytes)");
  // The real cap, on a sparse file: nothing is read, the file is kept aside.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kStoredFileCap) + 1), 0);
  test::LogCapture log;
  bool parsed = false;
  EXPECT_FALSE(load_stored_file(path, [&](std::string_view) {
    parsed = true;
    return Status{};
  }));
  const auto lines = log.lines();
  EXPECT_FALSE(parsed);
  EXPECT_FALSE(exists(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN envelopes.json is damaged (file is larger than 64 MiB (67108865 "
                          "bytes)): kept as envelopes.json.damaged-"),
            std::string::npos)
      << lines[0];
}

TEST_F(FileTest, DirectoriesAreCreatedWithEveryAncestor) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(create_dir_all(deep).ok());
  EXPECT_EQ(mode_of(dir_ + "/a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_dir_all(deep).ok());
  ASSERT_TRUE(write_whole_file(dir_ + "/f", "").ok());
  EXPECT_FALSE(create_dir_all(dir_ + "/f").ok());
}

}  // namespace
}  // namespace vyr
