#include "vyr/util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
  // The temporaries of replacing writes left beside `path`.
  static std::vector<std::string> temporaries_of(const std::string& path) {
    std::vector<std::string> out;
    const std::filesystem::path p(path);
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(p.filename().string() + ".tmp", 0) == 0) out.push_back(name);
    }
    return out;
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
    EXPECT_TRUE(temporaries_of(path).empty());
  }
  // The rename is refused (a directory stands at the path): the old file stays, and so does
  // nothing else.
  std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(create_dir_all(blocked + "/inner").ok());
  auto st = replace_file(blocked, "new\n", Durability::kDurable);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "cannot save " + blocked + ": Is a directory (os error 21)");
  EXPECT_TRUE(temporaries_of(blocked).empty());
  EXPECT_TRUE(temporaries_of(path).empty());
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
    EXPECT_TRUE(temporaries_of(path).empty());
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
    EXPECT_TRUE(temporaries_of(path).empty());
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

// What stands at a stored file's path and is not a plain file is refused without waiting on it
// (a FIFO with no writer would block a plain open, /dev/zero would be read for ever) and kept
// aside like any damaged file; a file this process may not read is left in place.
TEST_F(FileTest, OnlyRegularFilesAreReadAndUnreadableOnesStayInPlace) {
  const std::string path = dir_ + "/read.json";
  auto parse = [](std::string_view) { return Status{}; };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file (a character device)"},
      {"directory", [&] { ASSERT_TRUE(create_dir_all(path).ok()); },
       "not a regular file (a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = read_stored_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
    test::LogCapture log;
    EXPECT_FALSE(load_stored_file(path, parse));
    EXPECT_FALSE(exists(path));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("WARN read.json is damaged (" + c.reason + "): kept as read.json.damaged-"),
        std::string::npos)
        << lines[0];
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(create_dir_all(dir_).ok());
  }

  // Permission denied (injected: the tests may run as root, who may read anything).
  ASSERT_TRUE(write_whole_file(path, "[]").ok());
  FaultyFileSystem faulty;
  ScopedFileSystem seam(faulty);
  faulty.arm(FaultyFileSystem::Fault::kReadDenied, "read.json");
  test::LogCapture log;
  EXPECT_FALSE(load_stored_file(path, parse));
  EXPECT_TRUE(faulty.fired());
  EXPECT_EQ(read(path), "[]");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN read.json cannot be read (Permission denied (os error 13)): left "
                          "in place, starting without it"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(load_stored_file(path, parse));
}

// Two writers of one file, the second saving while the first is half-way through its temporary
// (as two clients on one folder can): each writes its own temporary, both saves succeed, and the
// file holds one whole text, never a mix of the two.
TEST_F(FileTest, TwoWritersOfOneFileNeverShareATemporary) {
  const std::string path = dir_ + "/config.json";
  const std::string first(4000, 'a'), second(3000, 'b');
  struct Interleaving : FileSystem {
    std::function<void()> between;
    std::vector<std::string> opened;
    int open_write(const std::string& p, unsigned mode) override {
      opened.push_back(p);
      return FileSystem::open_write(p, mode);
    }
    long write(int fd, const char* data, size_t size) override {
      long n = FileSystem::write(fd, data, size < 1000 ? size : 1000);
      if (auto run = std::exchange(between, nullptr)) run();
      return n;
    }
  } fs;
  ScopedFileSystem seam(fs);
  Status second_saved = err("not run");
  fs.between = [&] { second_saved = replace_file(path, second, Durability::kDurable); };
  Status first_saved = replace_file(path, first, Durability::kDurable);
  EXPECT_TRUE(first_saved.ok()) << first_saved.error();
  EXPECT_TRUE(second_saved.ok()) << second_saved.error();
  EXPECT_TRUE(read(path) == first) << "the file holds a mix of the two texts";
  ASSERT_EQ(fs.opened.size(), 2u);
  EXPECT_NE(fs.opened[0], fs.opened[1]);
  const std::string pid = std::to_string(::getpid());
  for (const auto& t : fs.opened) {
    EXPECT_EQ(t.rfind(path + ".tmp-" + pid + "-", 0), 0u) << t;
  }
  EXPECT_TRUE(temporaries_of(path).empty());
}

// A temporary left by a writer that was killed mid-save is removed; one of a process that still
// runs (this one, or another) may be a save in progress and stays, as do files of other names.
TEST_F(FileTest, TemporariesOfDeadWritersAreRemoved) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string dead = dir_ + "/config.json.tmp-" + std::to_string(gone) + "-3";
  const std::string live = replacing_temp_path(dir_ + "/read.json");
  const std::string parent = dir_ + "/digest.json.tmp-" + std::to_string(::getppid()) + "-1";
  const std::string other = dir_ + "/notes.tmp-x-1";
  for (const auto& p : {dead, live, parent, other}) ASSERT_TRUE(write_whole_file(p, "x").ok());
  EXPECT_EQ(remove_dead_writers_temporaries(dir_), 1);
  EXPECT_FALSE(exists(dead));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(parent));
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(remove_dead_writers_temporaries(dir_ + "/missing"), 0);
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
