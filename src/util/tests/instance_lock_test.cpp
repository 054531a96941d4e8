#include "vyr/util/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace vyr {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyr-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  bool free_now(const std::string& dir) {
    auto lock = InstanceLock::take(dir);
    EXPECT_TRUE(lock.ok()) << lock.error();
    return lock.ok() && lock->has_value();
  }

  std::string dir_;
};

TEST_F(InstanceLockTest, OneHolderPerFolderUntilItLetsGo) {
  const std::string a = dir_ + "/a/app.quolen.vyr", b = dir_ + "/b/app.quolen.vyr";
  auto first = InstanceLock::take(a);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value()) << "a fresh folder (made on the way) is free";
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(free_now(a)) << "a second taker of the same folder is refused";
  EXPECT_TRUE(free_now(b)) << "another folder is another instance";

  // Moving the lock keeps it held; dropping it frees the folder.
  std::optional<InstanceLock> moved = std::move(*first);
  first->reset();
  EXPECT_FALSE(free_now(a));
  moved.reset();
  EXPECT_TRUE(free_now(a));
}

// Another process holds the lock; once it is killed (no clean-up at all) the folder is free.
TEST_F(InstanceLockTest, HeldAcrossProcessesAndFreedByAKill) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = InstanceLock::take(dir_);
    const char held = lock.ok() && lock->has_value() ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(free_now(dir_));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(free_now(dir_));
}

TEST_F(InstanceLockTest, UnusableFolderIsAnErrorNotAHolder) {
  // A file where the folder should be, and a folder where the lock file should be.
  const std::string file = dir_ + "/file";
  ASSERT_TRUE(std::system(("touch '" + file + "'").c_str()) == 0);
  auto not_a_dir = InstanceLock::take(file);
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_EQ(not_a_dir.error(), "File exists (os error 17)");
  ASSERT_EQ(::mkdir((dir_ + "/instance.lock").c_str(), 0700), 0);
  auto lock_is_dir = InstanceLock::take(dir_);
  ASSERT_FALSE(lock_is_dir.ok());
  EXPECT_EQ(lock_is_dir.error(),
            "cannot open " + dir_ + "/instance.lock: Is a directory (os error 21)");
}

// A process that makes a held folder and keeps it until it is killed.
struct HoldingChild {
  pid_t pid = -1;
  std::string path;  // the folder it made; empty when it could not

  HoldingChild(const std::string& parent, const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      auto folder = HeldFolder::make(parent, name);
      const std::string made = folder.ok() ? folder->path() : "";
      if (::write(ready[1], made.data(), made.size()) < 0) ::_exit(2);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) path.append(buf, static_cast<size_t>(n));
    ::close(ready[0]);
  }
  // Ends it as kill -9 does: nothing of its own runs.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~HoldingChild() { kill(); }
};

class HeldFolderTest : public InstanceLockTest {
 protected:
  // What a process killed before it could remove its folder leaves: the folder, its lock file
  // and what it put there.
  std::string leave_unheld(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path + "/inner");
    std::ofstream(path + "/" + kInstanceLockFileName) << "";
    std::ofstream(path + "/vyr-tray.png") << "png";
    std::ofstream(path + "/inner/x") << "x";
    return path;
  }
  bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

// Start-up removes the folders of instances that are gone, whatever their process ids, and
// never one whose instance still runs: only the lock inside decides.
TEST_F(HeldFolderTest, OnlyFoldersNoProcessHoldsAreRemoved) {
  std::unique_ptr<HoldingChild> child;
  std::optional<HeldFolder> own;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the folder's path
    bool removed;
  };
  const Case cases[] = {
      {"an instance killed with -9",
       [&] {
         HoldingChild dead(dir_, "vyr-icons-100");
         dead.kill();
         return dead.path;
       },
       true},
      {"left unheld, with this process's id",
       [&] { return leave_unheld("vyr-icons-" + std::to_string(::getpid())); }, true},
      {"held by a live instance",
       [&] {
         child = std::make_unique<HoldingChild>(dir_, "vyr-icons-101");
         return child->path;
       },
       false},
      {"held by this process",
       [&] {
         auto made = HeldFolder::make(dir_, "vyr-icons-102");
         EXPECT_TRUE(made.ok()) << made.error();
         own.emplace(std::move(made).value());
         return own->path();
       },
       false},
      {"no lock file: being made, or by an older version",
       [&] {
         const std::string path = leave_unheld("vyr-icons-103");
         std::filesystem::remove(path + "/" + kInstanceLockFileName);
         return path;
       },
       false},
      {"a symbolic link to an unheld folder",
       [&] {
         const std::string path = dir_ + "/vyr-icons-104";
         EXPECT_EQ(::symlink(leave_unheld("elsewhere").c_str(), path.c_str()), 0);
         return path;
       },
       false},
      {"another name", [&] { return leave_unheld("vyr-iconsx-105"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(remove_unheld_folders(dir_, "vyr-icons-"), c.removed ? 1 : 0);
    EXPECT_EQ(exists(path), !c.removed);
    child.reset();
    own.reset();
    std::system(("rm -rf '" + path + "'").c_str());
  }
  EXPECT_TRUE(exists(dir_ + "/elsewhere/vyr-tray.png")) << "a link is never followed";
  EXPECT_EQ(remove_unheld_folders(dir_ + "/missing", "vyr-icons-"), 0);
}

// A new folder never shares a name that stands: its maker may be alive in another PID namespace
// with the same id. Once its holder lets go, the folder is a dead one's.
TEST_F(HeldFolderTest, AFolderIsNeverShared) {
  HoldingChild other(dir_, "vyr-icons-7");
  ASSERT_EQ(other.path, dir_ + "/vyr-icons-7");
  ASSERT_EQ(::mkdir((dir_ + "/vyr-icons-7-2").c_str(), 0700), 0);
  {
    auto made = HeldFolder::make(dir_, "vyr-icons-7");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->path(), dir_ + "/vyr-icons-7-3");
    struct stat st;
    ASSERT_EQ(::stat(made->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(remove_unheld_folders(dir_, "vyr-icons-"), 0);
  }
  EXPECT_EQ(remove_unheld_folders(dir_, "vyr-icons-"), 1);
  EXPECT_FALSE(exists(dir_ + "/vyr-icons-7-3"));
  EXPECT_TRUE(exists(other.path));

  auto blocked = HeldFolder::make(dir_ + "/missing", "vyr-icons-7");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(),
            "cannot make " + dir_ + "/missing/vyr-icons-7: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vyr
