/*
 * Tests the desktop identity in a fresh temporary folder per test. The fixture's identity writes
 * to dir_/share and has no system folders, so install_desktop_identity always writes unless a test
 * sets system_dirs. The cases cover writing and rewriting, deferring to a packaged entry, failure
 * text, removal of cut-short write temporaries, Exec quoting and its read-back, and the XDG folder
 * lookups through MemEnv.
 */
#include "vyr/toast/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vyr/util/file.h"

namespace vyr::toast {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder from mkdtemp, whose XXXXXX is replaced in place, and the whole
// folder is removed afterwards.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyr-identity-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With no system_dirs, no package entry is ever found. The icons are short texts used as PNG
  // bytes.
  DesktopIdentity identity() const {
    return {dir_ + "/share", "/opt/vyr/bin/vyr", {{"32x32", "small"}, {"256x256", "large"}}};
  }
  // Returns "<missing>" for an absent or unreadable file, so a failed comparison shows why.
  std::string read(const std::string& rel) const {
    auto r = read_file(dir_ + "/share/" + rel);
    return r.ok() && r->has_value() ? **r : "<missing>";
  }

  std::string dir_;
};

TEST_F(IdentityTest, WritesEntryAndIconsOnlyWhenMissingOrDifferent) {
  auto id = identity();
  ASSERT_TRUE(install_desktop_identity(id).ok());
  EXPECT_EQ(read("applications/app.quolen.vyr.desktop"), desktop_entry_text("/opt/vyr/bin/vyr"));
  EXPECT_EQ(read("icons/hicolor/32x32/apps/app.quolen.vyr.png"), "small");
  EXPECT_EQ(read("icons/hicolor/256x256/apps/app.quolen.vyr.png"), "large");

  // Unchanged files are left alone (same inode: no rewrite); a changed program path rewrites.
  struct stat before {
  }, after{};
  std::string entry = dir_ + "/share/applications/app.quolen.vyr.desktop";
  // The inode is the evidence: a replacing write would put a new file in place.
  ASSERT_EQ(stat(entry.c_str(), &before), 0);
  ASSERT_TRUE(install_desktop_identity(id).ok());
  ASSERT_EQ(stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  id.exec_path = "/usr/bin/vyr";
  id.icons[0].png = "new";
  ASSERT_TRUE(install_desktop_identity(id).ok());
  EXPECT_EQ(read("applications/app.quolen.vyr.desktop"), desktop_entry_text("/usr/bin/vyr"));
  EXPECT_EQ(read("icons/hicolor/32x32/apps/app.quolen.vyr.png"), "new");
  // Only the entry remains in applications, so the replacing write left no temporary behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/share/applications"))
    EXPECT_EQ(e.path().filename().string(), "app.quolen.vyr.desktop");
}

// An installed package's entry in a system data folder: nothing is written, and what would
// shadow it in the user's folder goes: an entry this code wrote (whatever program it names), one
// whose program is gone, and icons that are ours byte for byte. A user's own entry of a program
// that exists, and icons that differ, stay.
TEST_F(IdentityTest, InstalledEntryIsNeverShadowed) {
  const std::string entry = dir_ + "/share/applications/app.quolen.vyr.desktop";
  const std::string icon = dir_ + "/share/icons/hicolor/32x32/apps/app.quolen.vyr.png";
  const std::string big = dir_ + "/share/icons/hicolor/256x256/apps/app.quolen.vyr.png";
  // The test binary itself is a program that exists and is executable, used where an entry must
  // not count as gone.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string own_text = "[Desktop Entry]\nType=Application\nName=Mine\nExec=" + self + "\n";
  // before is the user's entry text placed ahead of the install, and removed says whether the
  // install must delete it.
  struct Case {
    const char* what;
    std::string before;  // the user's entry before the start ("" none)
    bool removed;
  } cases[] = {
      {"ours, of a checkout still there", desktop_entry_text(self), true},
      {"ours, of a checkout removed", desktop_entry_text(dir_ + "/gone/vyr"), true},
      {"ours, quoted, of a checkout removed", desktop_entry_text(dir_ + "/a b/100%/vyr"), true},
      {"the user's, of a program that is gone",
       "[Desktop Entry]\nName=Mine\nExec=" + dir_ + "/gone/vyr --x\n", true},
      {"the user's, of a program that exists", own_text, false},
      {"none", "", false},
  };
  auto id = identity();
  // sys-a does not exist and is passed over. sys-b holds the package's entry, so every case takes
  // the path that writes nothing.
  id.system_dirs = {dir_ + "/sys-a", dir_ + "/sys-b"};
  ASSERT_TRUE(write_whole_file(dir_ + "/packaged", "[Desktop Entry]\n").ok());
  ASSERT_TRUE(create_dir_all(dir_ + "/sys-b/applications").ok());
  fs::copy_file(dir_ + "/packaged", dir_ + "/sys-b/applications/app.quolen.vyr.desktop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty share folder, so one case's removal cannot carry into the
    // next.
    fs::remove_all(dir_ + "/share");
    ASSERT_TRUE(create_dir_all(dir_ + "/share/applications").ok());
    ASSERT_TRUE(create_dir_all(dir_ + "/share/icons/hicolor/32x32/apps").ok());
    ASSERT_TRUE(create_dir_all(dir_ + "/share/icons/hicolor/256x256/apps").ok());
    if (!c.before.empty()) {
      ASSERT_TRUE(write_whole_file(entry, c.before).ok());
    }
    // "small" equals the identity's 32x32 icon and must go. The 256x256 file differs from "large"
    // and must stay.
    ASSERT_TRUE(write_whole_file(icon, "small").ok());
    ASSERT_TRUE(write_whole_file(big, "someone else's").ok());
    ASSERT_TRUE(install_desktop_identity(id).ok());
    // An entry survives only when the case keeps it and one was written, and a kept entry must be
    // unchanged.
    EXPECT_EQ(fs::exists(entry), !c.removed && !c.before.empty());
    if (fs::exists(entry)) {
      EXPECT_EQ(read("applications/app.quolen.vyr.desktop"), c.before);
    }
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_EQ(read("icons/hicolor/256x256/apps/app.quolen.vyr.png"), "someone else's");
  }

  // Without the package's entry the program writes its own again, in place of a stale one.
  fs::remove(dir_ + "/sys-b/applications/app.quolen.vyr.desktop");
  ASSERT_TRUE(write_whole_file(entry, desktop_entry_text(dir_ + "/gone/vyr")).ok());
  ASSERT_TRUE(install_desktop_identity(id).ok());
  EXPECT_EQ(read("applications/app.quolen.vyr.desktop"), desktop_entry_text("/opt/vyr/bin/vyr"));
  // The 32x32 icon removed in the last case is written again too.
  EXPECT_EQ(read("icons/hicolor/32x32/apps/app.quolen.vyr.png"), "small");
}

TEST_F(IdentityTest, FailsWithTextWhenFolderCannotBeMade) {
  // A plain file where the data folder should be: nothing can be created below it.
  ASSERT_TRUE(write_whole_file(dir_ + "/share", "x").ok());
  // create_dir_all of share/applications fails below the plain file.
  auto s = install_desktop_identity(identity());
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  // The failure text must fit on one log line.
  EXPECT_EQ(s.error().find('\n'), std::string::npos);
  // An empty data_home fails before anything is touched.
  EXPECT_FALSE(install_desktop_identity({"", "/x", {}}).ok());
}

// A write of the entry or an icon cut short (the end of a process on a slow disk) leaves its
// temporary in the user's data folder; the next start removes ours, of every icon size, once no
// writer holds them. Other applications' files in those shared folders and the files themselves
// stay, and so does a temporary a running instance still writes.
TEST_F(IdentityTest, TemporariesOfCutShortWritesAreRemoved) {
  // A child that exits at once and is reaped gives a process id with no running writer, used to
  // name the dead writer's temporaries.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // In these cases a temporary is named as the file name followed by .tmp-, a process id and a
  // number.
  const std::string tmp = ".tmp-" + std::to_string(ended) + "-1";
  const std::string apps = "applications/";
  auto icons = [](const char* size) { return std::string("icons/hicolor/") + size + "/apps/"; };
  // Held cases are locked by the test with an exclusive flock, as a running writer holds its
  // temporary.
  struct Case {
    const char* what;
    std::string rel;
    bool held;
    bool removed;
  } cases[] = {
      {"the entry's", apps + "app.quolen.vyr.desktop" + tmp, false, true},
      {"the 32x32 icon's", icons("32x32") + "app.quolen.vyr.png" + tmp, false, true},
      {"the 128x128 icon's", icons("128x128") + "app.quolen.vyr.png" + tmp, false, true},
      {"the 256x256 icon's", icons("256x256") + "app.quolen.vyr.png" + tmp, false, true},
      {"an icon's of a size written before", icons("48x48") + "app.quolen.vyr.png" + tmp, false,
       true},
      {"one a writer still holds", icons("32x32") + "app.quolen.vyr.png.tmp-1-2", true, false},
      {"another application's entry's", apps + "org.example.Other.desktop" + tmp, false, false},
      {"another application's icon's", icons("32x32") + "org.example.Other.png" + tmp, false,
       false},
      {"the entry itself", apps + "app.quolen.vyr.desktop", false, false},
      {"the icon itself", icons("32x32") + "app.quolen.vyr.png", false, false},
  };
  const std::string share = dir_ + "/share/";
  std::vector<int> holds;
  for (const auto& c : cases) {
    const std::string path = share + c.rel;
    // Creates each case's folder, including sizes such as 128x128 and 48x48 that identity() has no
    // icon for.
    ASSERT_TRUE(create_dir_all(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(write_whole_file(path, "x").ok());
    if (c.held) {
      // The descriptor stays open until after the first cleanup, keeping the lock for it.
      holds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holds.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  const auto removed = remove_identity_temporaries(dir_ + "/share");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs::exists(share + c.rel), !c.removed);
  }
  std::vector<std::string> where;
  for (const auto& r : removed) where.push_back(r.dir + " " + std::to_string(r.count));
  // The folders come in sorted name order, so 128x128 precedes 32x32. 32x32 counts 1 because the
  // held temporary and the other application's stay.
  EXPECT_EQ(where, (std::vector<std::string>{
                       share + "applications 1", share + "icons/hicolor/128x128/apps 1",
                       share + "icons/hicolor/256x256/apps 1", share + "icons/hicolor/32x32/apps 1",
                       share + "icons/hicolor/48x48/apps 1"}));
  // Once its writer has let it go, it is a cut-short one too.
  for (int fd : holds) ::close(fd);
  // Only the formerly held temporary is left. Its name is unchanged, so releasing the lock is what
  // lets it be removed.
  ASSERT_EQ(remove_identity_temporaries(dir_ + "/share").size(), 1u);
  // A missing folder and an empty path both give an empty list.
  EXPECT_TRUE(remove_identity_temporaries(dir_ + "/missing").empty());
  EXPECT_TRUE(remove_identity_temporaries("").empty());
}

TEST(DesktopEntryTest, ExecLineQuotesWhatTheFormatWouldSplitOrExpand) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/vyr", "Exec=/usr/bin/vyr\n"},
      {"/home/a b/vyr", "Exec=\"/home/a b/vyr\"\n"},
      {"/opt/100%/vyr", "Exec=\"/opt/100%%/vyr\"\n"},
      {"/opt/$HOME/vyr", "Exec=\"/opt/\\\\$HOME/vyr\"\n"},
      {"/opt/q\"/vyr", "Exec=\"/opt/q\\\\\"/vyr\"\n"},
  };
  // The expected strings carry C++ escaping. For example, the entry holds "/opt/\\$HOME/vyr":
  // quoting escapes the dollar, then the desktop-entry string doubles that backslash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text = desktop_entry_text(c.path);
    EXPECT_NE(text.find(c.exec), std::string::npos) << text;
    EXPECT_NE(text.find("\nStartupWMClass=app.quolen.vyr\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=app.quolen.vyr\n"), std::string::npos);
    // rfind from position 0 can only match at the start, so the text must begin with the group
    // header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

TEST(DesktopEntryTest, ProgramIsReadBackFromTheExecLine) {
  // The backslash path checks that the two levels of escaping are undone in the right order.
  for (const char* path : {"/usr/bin/vyr", "/home/a b/vyr", "/opt/100%/vyr", "/opt/$HOME/vyr",
                           "/opt/q\"/vyr", "/opt/back\\slash/vyr"}) {
    EXPECT_EQ(desktop_entry_program(desktop_entry_text(path)), path);
  }
  // Field codes after an unquoted program are dropped at the first space, and an entry without
  // Exec gives an empty program.
  EXPECT_EQ(desktop_entry_program("[Desktop Entry]\nExec=/usr/bin/x %U\n"), "/usr/bin/x");
  EXPECT_EQ(desktop_entry_program("[Desktop Entry]\nName=x\n"), "");
}

TEST(DesktopEntryTest, SystemDataFoldersFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  } cases[] = {
      {{{"XDG_DATA_DIRS", "/a:/b/c"}}, {"/a", "/b/c"}},
      {{{"XDG_DATA_DIRS", "rel::/b"}}, {"/b"}},
      {{{"XDG_DATA_DIRS", " "}}, {"/usr/local/share", "/usr/share"}},
      {{{"XDG_DATA_DIRS", "rel"}}, {"/usr/local/share", "/usr/share"}},
      {{}, {"/usr/local/share", "/usr/share"}},
  };
  // Relative and empty segments are dropped and absolute ones keep their order. Blank or
  // all-relative values fall back to the two defaults.
  for (const auto& c : cases) {
    MemEnv env(c.vars);
    EXPECT_EQ(desktop_data_dirs(env), c.want);
  }
}

TEST(DesktopEntryTest, DataHomeFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* want;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", "  "}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{}, ""},
  };
  // A blank or relative XDG_DATA_HOME falls back to HOME. With neither set, the result is empty.
  for (const auto& c : cases) {
    MemEnv env(c.vars);
    EXPECT_EQ(desktop_data_home(env), c.want);
  }
}

}  // namespace
}  // namespace vyr::toast
