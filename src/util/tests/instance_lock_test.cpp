#include "vyr/util/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace vyr
