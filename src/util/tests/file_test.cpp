#include "vyr/util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vyr {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyr-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string read(const std::string& path) {
    auto r = read_file(path);
    EXPECT_TRUE(r.ok() && r->has_value()) << path;
    return r.ok() && r->has_value() ? **r : std::string();
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_;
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

TEST_F(FileTest, ReplacingWriteLeavesOldOrNew) {
  std::string path = dir_ + "/config.json";
  std::string tmp = dir_ + "/config.json.tmp";
  ASSERT_TRUE(write_file_replacing(path, tmp, "old\n").ok());
  EXPECT_EQ(read(path), "old\n");
  EXPECT_FALSE(read_file(tmp)->has_value());
  // The rename is refused (a directory stands at the path): the old file stays, the temporary
  // file stays behind.
  std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(create_dir_all(blocked + "/inner").ok());
  auto st = write_file_replacing(blocked, tmp, "new\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(read(tmp), "new\n");
  EXPECT_EQ(read(path), "old\n");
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
