#include "vyr/util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A stored file whose load was refused (another user's file) holds what this run does not have:
// no save writes over it, and the refusal names the file and how to mend it. A later load that
// reads the file lifts the bar.
TEST_F(FileTest, AFileThatCouldNotBeReadIsNeverWrittenOver) {
  const std::string path = dir_ + "/read.json";
  ASSERT_TRUE(write_whole_file(path, "[\"m_1\"]").ok());
  auto parse = [](std::string_view) { return Status{}; };
  {
    FaultyFileSystem faulty;
    ScopedFileSystem seam(faulty);
    faulty.arm(FaultyFileSystem::Fault::kReadDenied, "read.json");
    EXPECT_FALSE(load_stored_file(path, parse));
    ASSERT_TRUE(faulty.fired());
  }
  EXPECT_EQ(unreadable_stored_file(path).value_or(""), "Permission denied (os error 13)");
  const std::string refusal =
      "cannot save " + path +
      ": it could not be read (Permission denied (os error 13)), so a save would lose what it "
      "holds; make this user its owner or let this user read it (chown, chmod), then restart Vyr";
  for (Durability d : {Durability::kAtomic, Durability::kDurable}) {
    Status st = replace_file(path, "[]", d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), refusal);
  }
  // The same file by another spelling of its path.
  EXPECT_FALSE(replace_file(dir_ + "//./read.json", "[]", Durability::kAtomic).ok());
  {
    test::LogCapture log;
    for (int i = 0; i < 2; ++i)
      EXPECT_FALSE(save_store_file(path, "[]", Durability::kDurable).ok());
    save_store_file_soon(path, "[]", Durability::kAtomic);
    flush_store_files();
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count(" WARN " + refusal + " (kept the previous file)"), 1u);
  }
  EXPECT_EQ(read(path), "[\"m_1\"]");
  EXPECT_TRUE(temporaries_of(path).empty());
  EXPECT_TRUE(replace_file(dir_ + "/config.json", "{}", Durability::kAtomic).ok())
      << "other files are saved as before";

  EXPECT_TRUE(load_stored_file(path, parse));
  EXPECT_FALSE(unreadable_stored_file(path).has_value());
  ASSERT_TRUE(replace_file(path, "[]", Durability::kDurable).ok());
  EXPECT_EQ(read(path), "[]");
}

// Once the file whose load was refused is removed (by the user who owns it), nothing is left to
// lose: the saves of this run make it again instead of failing until a restart, which would lose
// what the user changed meanwhile.
TEST_F(FileTest, AFileRemovedSinceItCouldNotBeReadIsSavedAgain) {
  const std::string path = dir_ + "/envelopes.json";
  ASSERT_TRUE(write_whole_file(path, "[1]").ok());
  {
    FaultyFileSystem faulty;
    ScopedFileSystem seam(faulty);
    faulty.arm(FaultyFileSystem::Fault::kReadDenied, "envelopes.json");
    EXPECT_FALSE(load_stored_file(path, [](std::string_view) { return Status{}; }));
    ASSERT_TRUE(faulty.fired());
  }
  ASSERT_FALSE(replace_file(path, "[2]", Durability::kAtomic).ok());
  ASSERT_TRUE(std::filesystem::remove(path));
  Status saved = replace_file(path, "[3]", Durability::kAtomic);
  EXPECT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read(path), "[3]");
  EXPECT_FALSE(unreadable_stored_file(path).has_value());
  EXPECT_TRUE(replace_file(path, "[4]", Durability::kDurable).ok()) << "and every save after it";
  EXPECT_EQ(read(path), "[4]");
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
    int open_new(const std::string& p, unsigned mode) override {
      opened.push_back(p);
      return FileSystem::open_new(p, mode);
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

// The end of the process lets the saves under way end, for as long as its bound allows, and a
// save asked for afterwards never begins: the exit cuts none short. Each case runs in a child
// process, as the end is for good; its exit code names the first check that failed.
TEST_F(FileTest, TheEndOfTheProcessLetsSavesUnderWayEndAndBeginsNoMore) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child forked while other threads run as soon as the child starts one,
  // which this child must. Run alone (as ctest runs each test) the process has no other thread.
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator());
  if (threads > 1) GTEST_SKIP() << "other threads run: ThreadSanitizer refuses this fork";
#endif
  using namespace std::chrono_literals;
  const std::string path = dir_ + "/credentials.json";
  const std::string text(5000, 'c');
  // Holds the first write of a save until released.
  struct HeldWrite : FileSystem {
    std::mutex mu;
    std::condition_variable cv;
    bool writing = false;
    bool released = false;
    int opened = 0;
    int open_new(const std::string& p, unsigned mode) override {
      {
        std::lock_guard lock(mu);
        ++opened;
      }
      return FileSystem::open_new(p, mode);
    }
    long write(int fd, const char* data, size_t size) override {
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      lock.unlock();
      return FileSystem::write(fd, data, size);
    }
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto content = [&] {
    auto r = read_file(path);
    return r.ok() && r->has_value() ? **r : std::string();
  };
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "the save ends within the bound" : "the save outlasts the bound");
    EXPECT_EXIT(
        {
          HeldWrite fs;
          ScopedFileSystem seam(fs);
          std::thread first([&] { (void)replace_file(path, text, Durability::kDurable); });
          {
            std::unique_lock lock(fs.mu);
            fs.cv.wait(lock, [&] { return fs.writing; });
          }
          std::thread releaser([&] {
            if (in_time) fs.release();
          });
          const bool ended = finish_saves(in_time ? 10s : 50ms);
          const std::string at_end = content();
          releaser.join();
          fs.release();
          first.join();
          if (ended != in_time) ::_exit(1);
          if (in_time && at_end != text) ::_exit(2);
          if (content() != text) ::_exit(3);
          std::thread([&] { (void)replace_file(path, "later", Durability::kDurable); }).detach();
          // Long enough for a save that was not held back to have made its temporary.
          std::this_thread::sleep_for(100ms);
          std::lock_guard lock(fs.mu);
          if (fs.opened != 1 || content() != text || !temporaries_of(path).empty()) ::_exit(4);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
  }
}

// A process id that no longer answers (which is what another PID namespace's live writer looks
// like) and one that does.
pid_t ended_process() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  return gone;
}

// A child process that holds a lock on `path` until `release` is destroyed.
struct LockingChild {
  pid_t pid = -1;
  int release = -1;
  explicit LockingChild(const std::string& path) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    char ok = 'n';
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y') pid = -1;
    ::close(ready[0]);
  }
  ~LockingChild() {
    ::close(release);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// Start-up's cleanup removes a temporary only when no process holds it: a writer killed mid-save
// holds nothing. Whether the process id in its name answers does not count, as a writer in another
// PID namespace has an id that means nothing here, nor whether it is this process's own id; files
// that are not temporaries and those of a file system folder that is missing stay. Asked for one
// file's (in a folder other programs share), the temporaries of any other name stay too.
TEST_F(FileTest, OnlyTemporariesNoProcessHoldsAreRemoved) {
  const std::string ended = std::to_string(ended_process());
  struct Case {
    const char* what;
    std::string name;
    enum { kNobody, kThisProcess, kAnotherProcess } holder;
    bool removed;
    std::string_view only = {};  // the file whose temporaries are asked for; empty: all
  };
  const Case cases[] = {
      {"writer killed mid-save", "config.json.tmp-" + ended + "-3", Case::kNobody, true},
      {"id answers, nothing held", "digest.json.tmp-" + std::to_string(::getppid()) + "-1",
       Case::kNobody, true},
      {"held from another open file", "read.json.tmp-" + ended + "-4", Case::kThisProcess, false},
      {"held by another process", "envelopes.json.tmp-" + ended + "-5", Case::kAnotherProcess,
       false},
      // In a PID namespace a new run often has the id of the one that was killed.
      {"this process's id, nothing held", replacing_temp_path("config.json"), Case::kNobody, true},
      {"this process's id, held by it", replacing_temp_path("read.json"), Case::kThisProcess,
       false},
      {"not a temporary", "notes.tmp-x-1", Case::kNobody, false},
      {"of the file asked for", "app.desktop.tmp-" + ended + "-2", Case::kNobody, true,
       "app.desktop"},
      {"of the file asked for, held", "app.desktop.tmp-" + ended + "-2", Case::kAnotherProcess,
       false, "app.desktop"},
      {"of another file", "other.desktop.tmp-" + ended + "-2", Case::kNobody, false, "app.desktop"},
      {"of a name ending in the one asked for", "my.app.desktop.tmp-" + ended + "-2", Case::kNobody,
       false, "app.desktop"},
      {"of a name beginning with it", "app.desktop.old.tmp-" + ended + "-2", Case::kNobody, false,
       "app.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "/" + c.name;
    ASSERT_TRUE(write_whole_file(path, "x").ok());
    int held = -1;
    std::unique_ptr<LockingChild> child;
    if (c.holder == Case::kThisProcess) {
      held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    } else if (c.holder == Case::kAnotherProcess) {
      child = std::make_unique<LockingChild>(path);
      ASSERT_GT(child->pid, 0);
    }
    EXPECT_EQ(remove_dead_writers_temporaries(dir_, c.only), c.removed ? 1 : 0);
    EXPECT_EQ(exists(path), !c.removed);
    if (held >= 0) ::close(held);
    child.reset();
    if (!c.removed && c.holder != Case::kNobody) {
      EXPECT_EQ(remove_dead_writers_temporaries(dir_, c.only), 1) << "let go, it is a dead one";
      EXPECT_FALSE(exists(path));
    }
    std::filesystem::remove(path);
  }
  EXPECT_EQ(remove_dead_writers_temporaries(dir_ + "/missing"), 0);
}

// A writer holds its temporary from the moment it is made until it has its final name, so the
// cleanup of another start can never take it. A name another process made first (the same name
// from another PID namespace) is never opened, and a temporary the cleanup took in the instant
// before the writer's lock is given up: either way the writer makes another and the save succeeds.
TEST_F(FileTest, AWriterHoldsItsTemporaryAndNeverSharesIt) {
  const std::string path = dir_ + "/config.json";
  enum class Meddle { kProbe, kNameTaken, kRemovedBeforeLocked, kTakenByTheCleanup };
  struct Meddling : FileSystem {
    Meddle meddle = Meddle::kProbe;
    std::string first;  // the temporary the writer was given first
    int probe = -2;     // what a lock attempt on the writer's temporary gave mid-write
    int taker = -1;     // the cleanup's hold, taken before the writer's
    int open_new(const std::string& p, unsigned mode) override {
      const bool is_first = first.empty();
      if (is_first) first = p;
      if (is_first && meddle == Meddle::kNameTaken) {
        EXPECT_TRUE(write_whole_file(p, "theirs").ok());
      }
      const int fd = FileSystem::open_new(p, mode);
      if (is_first && fd >= 0 && meddle == Meddle::kRemovedBeforeLocked) ::unlink(p.c_str());
      if (is_first && fd >= 0 && meddle == Meddle::kTakenByTheCleanup) {
        // The cleanup's steps, stopped before it lets go: locked, then unlinked.
        taker = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(taker, LOCK_EX | LOCK_NB), 0);
        ::unlink(p.c_str());
      }
      return fd;
    }
    long write(int fd, const char* data, size_t size) override {
      if (probe == -2) {
        const int other = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
        probe = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
        if (other >= 0) ::close(other);
      }
      return FileSystem::write(fd, data, size);
    }
  };
  const std::pair<Meddle, const char*> cases[] = {
      {Meddle::kProbe, "nothing in the way"},
      {Meddle::kNameTaken, "the name is taken"},
      {Meddle::kRemovedBeforeLocked, "removed before the writer locked it"},
      {Meddle::kTakenByTheCleanup, "the cleanup holds it, removed"},
  };
  for (const auto& [meddle, what] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(replace_file(path, "old", Durability::kAtomic).ok());
    Meddling fs;
    fs.meddle = meddle;
    Status saved = err("not run");
    {
      ScopedFileSystem seam(fs);
      saved = replace_file(path, "new", Durability::kDurable);
    }
    EXPECT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read(path), "new");
    if (meddle == Meddle::kProbe) {
      EXPECT_EQ(fs.probe, EWOULDBLOCK) << "the temporary was not held while written";
    }
    if (meddle == Meddle::kNameTaken) {
      EXPECT_EQ(read(fs.first), "theirs");
      std::filesystem::remove(fs.first);
    }
    if (fs.taker >= 0) ::close(fs.taker);
    EXPECT_TRUE(temporaries_of(path).empty());
  }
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
