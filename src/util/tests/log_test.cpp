#include "vyr/util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "vyr/util/file.h"

namespace vyr {
namespace {

using std::chrono::milliseconds;

TEST(LogPath, FirstUsableBaseWins) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* path;
  } cases[] = {
      {{}, "./vyr.log"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/state/Vyr/Logs/vyr.log"},
      {{{"HOME", "/home/u/"}}, "/home/u/.local/state/Vyr/Logs/vyr.log"},
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/home/u"}}, "/s/Vyr/Logs/vyr.log"},
      {{{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/s"}}, "/l/Vyr/Logs/vyr.log"},
      // Blank values are passed over; a used value keeps its blanks.
      {{{"LOCALAPPDATA", "  "}, {"XDG_STATE_HOME", "\t"}, {"HOME", "/h"}},
       "/h/.local/state/Vyr/Logs/vyr.log"},
      {{{"LOCALAPPDATA", " /l "}}, " /l /Vyr/Logs/vyr.log"},
      // A value that is not valid text is passed over.
      {{{"LOCALAPPDATA", "/l\xff"}, {"HOME", ""}}, "./vyr.log"},
  };
  for (const auto& c : cases) {
    MemEnv env(c.vars);
    EXPECT_EQ(log_file_path(env), c.path);
  }
}

TEST(LogLine, TimestampFormat) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-5000, "1970-01-01T00:00:00.000Z"},
      {1741338303042, "2025-03-07T09:05:03.042Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {7258118399999, "2199-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(log_timestamp(from_unix_millis(ms)), text);
  // Sub-millisecond parts are dropped, never rounded up.
  WallTime t = from_unix_millis(1741338303999) + std::chrono::microseconds(900);
  EXPECT_EQ(log_timestamp(t), "2025-03-07T09:05:03.999Z");
  EXPECT_EQ(format_log_line(from_unix_millis(0), "WARN", "a\nb"),
            "1970-01-01T00:00:00.000Z WARN a\nb");
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyr-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    err_path_ = dir_ + "/stderr";
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err_fd_, 0);
  }
  void TearDown() override {
    ::close(err_fd_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string contents(const std::string& path) {
    auto r = read_file(path);
    return r.ok() && r->has_value() ? **r : "<missing>";
  }

  std::string dir_;
  std::string err_path_;
  int err_fd_ = -1;
  std::shared_ptr<VirtualClock> clock_ =
      std::make_shared<VirtualClock>(from_unix_millis(1741338303042));
};

TEST_F(LoggerTest, LinesGoToStandardErrorAndTheFile) {
  Logger log(clock_, err_fd_);
  log.line("INFO", "before the file");
  std::string path = dir_ + "/state/Vyr/Logs/vyr.log";
  log.open_file(path);
  ASSERT_GE(log.file_fd(), 0);
  clock_->advance(milliseconds(1));
  log.line("ERROR", "two\nlines");
  EXPECT_EQ(contents(path), "2025-03-07T09:05:03.043Z ERROR two\nlines\n");
  EXPECT_EQ(contents(err_path_),
            "2025-03-07T09:05:03.042Z INFO before the file\n"
            "2025-03-07T09:05:03.043Z ERROR two\nlines\n");
  // A second run appends.
  Logger again(clock_, -1);
  again.open_file(path);
  again.line("WARN", "next run");
  EXPECT_EQ(contents(path),
            "2025-03-07T09:05:03.043Z ERROR two\nlines\n2025-03-07T09:05:03.043Z WARN next run\n");
}

// A log over the cap at start-up is moved to vyr.log.1 (replacing the older one) and a new log
// begins; one at the cap stays. The default cap is 10 MiB.
TEST_F(LoggerTest, LogOverTheCapIsMovedAsideAtStart) {
  const std::string path = dir_ + "/Logs/vyr.log";
  ASSERT_TRUE(create_dir_all(dir_ + "/Logs").ok());
  ASSERT_TRUE(write_whole_file(path + ".1", "the oldest run\n").ok());
  ASSERT_TRUE(write_whole_file(path, std::string(300, 'x')).ok());
  { Logger(clock_, -1).open_file(path, 300); }
  EXPECT_EQ(contents(path), std::string(300, 'x'));
  EXPECT_EQ(contents(path + ".1"), "the oldest run\n");
  ASSERT_TRUE(write_whole_file(path, std::string(301, 'x')).ok());
  {
    Logger over(clock_, -1);
    over.open_file(path, 300);
    over.line("INFO", "fresh");
  }
  EXPECT_EQ(contents(path + ".1"), std::string(301, 'x'));
  EXPECT_EQ(contents(path),
            "2025-03-07T09:05:03.042Z INFO the log was over 0 MiB (301 bytes): moved to " + path +
                ".1\n2025-03-07T09:05:03.042Z INFO fresh\n");

  // The real cap, on a sparse file.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLogFileCap)), 0);
  { Logger(clock_, -1).open_file(path); }
  EXPECT_EQ(std::filesystem::file_size(path), kLogFileCap);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLogFileCap) + 1), 0);
  { Logger(clock_, -1).open_file(path); }
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), kLogFileCap + 1);
  EXPECT_NE(contents(path).find("the log was over 10 MiB (10485761 bytes)"), std::string::npos);
}

TEST_F(LoggerTest, UnusableLogDirectoryIsReportedAndLoggingGoesOn) {
  ASSERT_TRUE(write_whole_file(dir_ + "/file", "").ok());
  Logger log(clock_, err_fd_);
  std::string path = dir_ + "/file/Vyr/vyr.log";
  log.open_file(path);
  EXPECT_EQ(log.file_fd(), -1);
  log.line("INFO", "still here");
  EXPECT_EQ(contents(err_path_), "[vyr] could not create log dir " + dir_ +
                                     "/file/Vyr: File exists (os error 17)\n"
                                     "[vyr] could not open log file " +
                                     path +
                                     ": Not a directory (os error 20)\n"
                                     "2025-03-07T09:05:03.042Z INFO still here\n");
}

// What stands at the log's path and is not a regular file is never opened: a FIFO without a reader
// would otherwise hold start-up until someone reads it, and a symbolic link would have the log
// appended to (or created as, or moved aside with) the file it names, wherever that is.
TEST_F(LoggerTest, ALogPathThatIsNotARegularFileIsNotOpened) {
  const std::string path = dir_ + "/vyr.log";
  const std::string target = dir_ + "/elsewhere";
  const std::string not_regular = "not a regular file";
  const std::string link = "a symbolic link, not followed";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, not_regular},
      {"directory", [&] { ASSERT_TRUE(create_dir_all(path).ok()); }, not_regular},
      {"link to a file",
       [&] {
         ASSERT_TRUE(write_whole_file(target, "not a log\n").ok());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       link},
      {"link to a file over the cap",
       [&] {
         ASSERT_TRUE(write_whole_file(target, std::string(200, 'x')).ok());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       link},
      {"link to nothing", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(target);
    c.make();
    const std::string before = contents(target);
    ASSERT_EQ(::ftruncate(err_fd_, 0), 0);
    ASSERT_EQ(::lseek(err_fd_, 0, SEEK_SET), 0);
    Logger log(clock_, err_fd_);
    log.open_file(path, 100);
    EXPECT_EQ(log.file_fd(), -1);
    log.line("INFO", "kept out");
    EXPECT_EQ(contents(err_path_), "[vyr] could not open log file " + path + ": " + c.why +
                                       "\n2025-03-07T09:05:03.042Z INFO kept out\n");
    EXPECT_EQ(contents(target), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  }
}

// Lines from several threads never interleave, also while the file is moved aside under them:
// each file holds whole lines only, within the cap.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  const std::string path = dir_ + "/vyr.log";
  const std::string moved_note = "2025-03-07T09:05:03.042Z INFO the log reached 0 MiB";
  for (const uint64_t cap : {kLogFileCap, uint64_t{4000}}) {
    SCOPED_TRACE(cap);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".1");
    Logger log(clock_, -1);
    log.open_file(path, cap);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i)
          log.line("INFO", std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
    size_t lines = 0;
    for (const std::string& file : {path, path + ".1"}) {
      const std::string text = contents(file);
      if (text == "<missing>") continue;
      EXPECT_LE(text.size(), cap);
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.substr(0, moved_note.size()) == moved_note) continue;
        ASSERT_EQ(line.size(), 24u + 6u + 100u);
        std::string_view msg = line.substr(30);
        EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string_view::npos);
        ++lines;
      }
    }
    if (cap == kLogFileCap) {
      EXPECT_EQ(lines, 800u);
    } else {
      EXPECT_EQ(contents(path).substr(0, moved_note.size()), moved_note);
    }
  }
}

// The cap holds while the app runs: a line that would take the file past it moves the file to
// vyr.log.1 first and starts a new one that says so. A line longer than the cap has a file of its
// own.
TEST_F(LoggerTest, TheCapHoldsWhileRunning) {
  const std::string path = dir_ + "/vyr.log";
  Logger log(clock_, -1);
  log.open_file(path, 400);
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("2025-03-07T09:05:03.042Z INFO line " + std::to_string(i) + " " +
                    std::string(20, 'y'));
    log.line("INFO", lines.back().substr(30));
  }
  const std::string note =
      "2025-03-07T09:05:03.042Z INFO the log reached 0 MiB: the lines before "
      "are in " +
      path + ".1\n";
  const std::string now = contents(path), before = contents(path + ".1");
  EXPECT_LE(now.size(), 400u);
  EXPECT_LE(before.size(), 400u);
  // The newest lines are in the new file, the ones just before them in the older one.
  ASSERT_EQ(now.substr(0, note.size()), note);
  EXPECT_NE(now.find(lines.back() + "\n"), std::string::npos);
  const size_t first_now = now.find(" INFO line ", note.size());
  ASSERT_NE(first_now, std::string::npos);
  const int n = std::stoi(now.substr(first_now + 11));
  EXPECT_EQ(before.substr(before.size() - lines[n - 1].size() - 1), lines[n - 1] + "\n");

  const std::string longer(500, 'z');
  log.line("WARN", longer);
  EXPECT_EQ(contents(path), note + "2025-03-07T09:05:03.042Z WARN " + longer + "\n");
  log.line("INFO", "after");
  EXPECT_EQ(contents(path), note + "2025-03-07T09:05:03.042Z INFO after\n");
}

// Only the file the logger writes is moved, and never through a symbolic link; when what stands at
// the path is not a regular file the logger lets go of the file rather than grow it past its cap.
TEST_F(LoggerTest, MovingAsideTouchesOnlyItsOwnFile) {
  const std::string path = dir_ + "/vyr.log";
  const std::string older = path + ".1";
  const std::string target = dir_ + "/elsewhere";
  const std::string note =
      "2025-03-07T09:05:03.042Z INFO the log reached 0 MiB: the lines before "
      "are in " +
      older + "\n";
  const std::string line = "2025-03-07T09:05:03.042Z INFO next " + std::string(80, 'n') + "\n";
  const std::string full = std::string(150, 'f');
  const struct {
    const char* what;
    std::function<void()> meddle;  // after the logger opened its file, before the line
    std::string now, before;       // the file at the path and vyr.log.1 after the line
    std::string err;               // what standard error says besides the line
  } cases[] = {
      {"nothing in the way", [] {}, note + line, full, ""},
      {"the file was removed", [&] { ::unlink(path.c_str()); }, note + line, "<missing>", ""},
      {"vyr.log.1 is a symbolic link",
       [&] { ASSERT_EQ(::symlink(target.c_str(), older.c_str()), 0); }, note + line, full, ""},
      {"another writer's newer file",
       [&] {
         ASSERT_EQ(::rename(path.c_str(), (dir_ + "/aside").c_str()), 0);
         ASSERT_TRUE(write_whole_file(path, "theirs\n").ok());
       },
       "theirs\n" + note + line, "<missing>", ""},
      {"replaced by a symbolic link",
       [&] {
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       "not a log\n", "<missing>",
       "[vyr] could not start a new log file " + path +
           ": a symbolic link, not followed; lines go to standard error only\n"},
      {"replaced by a folder",
       [&] {
         ::unlink(path.c_str());
         ASSERT_TRUE(create_dir_all(path).ok());
       },
       "<missing>", "<missing>",
       "[vyr] could not start a new log file " + path +
           ": Is a directory (os error 21); lines go to standard error only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : {path, older, target, dir_ + "/aside"}) std::filesystem::remove_all(p);
    ASSERT_TRUE(write_whole_file(target, "not a log\n").ok());
    ASSERT_TRUE(write_whole_file(path, full).ok());
    ASSERT_EQ(::ftruncate(err_fd_, 0), 0);
    ASSERT_EQ(::lseek(err_fd_, 0, SEEK_SET), 0);
    Logger log(clock_, err_fd_);
    log.open_file(path, 200);
    c.meddle();
    log.line("INFO", line.substr(30, line.size() - 31));
    EXPECT_EQ(contents(path), c.now);
    EXPECT_EQ(contents(older), c.before);
    EXPECT_EQ(contents(target), "not a log\n");
    EXPECT_EQ(contents(err_path_), line + c.err);
    EXPECT_EQ(log.file_fd() >= 0, c.err.empty());
    log.line("INFO", "then");
    EXPECT_EQ(contents(path).find("then") != std::string::npos, c.err.empty());
  }
}

// Two loggers of one file (two instances here, two processes alike) reach the cap at the same
// moments: a file the other has just moved counts as moved, so both go on in the new file at the
// path rather than one giving up its file for good. The cap holds for both.
TEST_F(LoggerTest, TwoLoggersOfOneFileBothGoOnAfterTheCap) {
  const std::string path = dir_ + "/vyr.log";
  constexpr uint64_t kCap = 4 << 10;
  const std::string err_b = dir_ + "/stderr-b";
  const int err_b_fd = ::open(err_b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_b_fd, 0);
  {
    Logger a(clock_, err_fd_), b(clock_, err_b_fd);
    a.open_file(path, kCap);
    b.open_file(path, kCap);
    auto race = [](Logger* log, char who) {
      for (int i = 0; i < 2000; ++i) log->line("INFO", std::string(400, who) + std::to_string(i));
    };
    std::thread ta(race, &a, 'a'), tb(race, &b, 'b');
    ta.join();
    tb.join();
    // Each logger ends up in the file at the path once it has written a cap's worth again.
    for (auto& [log, who] : {std::pair<Logger*, std::string>{&a, "a"}, {&b, "b"}}) {
      SCOPED_TRACE(who);
      ASSERT_GE(log->file_fd(), 0);
      for (int i = 0; i < 100; ++i) log->line("INFO", "after " + std::string(40, 'z'));
      log->line("INFO", "the last of " + who);
      EXPECT_NE(contents(path).find("INFO the last of " + who + "\n"), std::string::npos);
    }
  }
  ::close(err_b_fd);
  for (const std::string& err : {err_path_, err_b}) {
    EXPECT_EQ(contents(err).find("could not"), std::string::npos) << contents(err);
  }
  EXPECT_LE(contents(path).size(), kCap);
  EXPECT_LE(contents(path + ".1").size(), kCap);
}

// A line that a fault elsewhere repeats at any rate is written a few times a second per kind, to
// both streams; the count of those held back follows once their second is over. Other lines and
// other kinds go on as before.
TEST_F(LoggerTest, RepeatsOfOneKindAreCountedNotWritten) {
  const std::string path = dir_ + "/vyr.log";
  Logger log(clock_, err_fd_);
  log.open_file(path);
  auto flood = [&](const std::string& kind, int n) {
    for (int i = 0; i < n; ++i) log.repeating_line("WARN", kind, kind + " #" + std::to_string(i));
  };
  auto lines_with = [&](const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(contents(path));
    for (std::string l; std::getline(in, l);) {
      if (l.find(part) != std::string::npos) out.push_back(l.substr(25));
    }
    return out;
  };
  flood("bad a", 1000);
  clock_->advance(milliseconds(999));
  flood("bad b", 2);
  log.line("INFO", "as ever");
  EXPECT_EQ(lines_with("bad a"),
            (std::vector<std::string>{"WARN bad a #0", "WARN bad a #1", "WARN bad a #2",
                                      "WARN bad a #3", "WARN bad a #4"}));
  EXPECT_EQ(lines_with("bad b").size(), 2u);
  EXPECT_EQ(lines_with("not written").size(), 0u) << "the second is not over";

  clock_->advance(milliseconds(1));
  log.line("INFO", "a second later");
  flood("bad a", 6);
  EXPECT_EQ(lines_with("not written"),
            (std::vector<std::string>{
                "WARN 995 more \"bad a\" lines within one second were not written"}));
  EXPECT_EQ(lines_with("bad a").size(), 5u + 1u + 5u);
  EXPECT_EQ(contents(err_path_), contents(path)) << "standard error is held back alike";

  // Past the kinds counted apart (32; those of seconds over make room), new kinds share one count.
  clock_->advance(std::chrono::seconds(1));
  for (int k = 0; k < 40; ++k) flood("kind " + std::to_string(k) + ":", 2);
  EXPECT_EQ(lines_with("kind ").size(), 2u * 32 + 5u);
  clock_->advance(std::chrono::seconds(1));
  log.line("INFO", "after");
  EXPECT_EQ(lines_with("not written").back(),
            "WARN 11 more \"other\" lines within one second were not written");
}

TEST_F(LoggerTest, ObserverSeesEachLine) {
  Logger log(clock_, -1);
  std::vector<std::string> seen;
  log.set_observer([&](const std::string& l) { seen.push_back(l); });
  log.line("WARN", "x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "2025-03-07T09:05:03.042Z WARN x");
}

}  // namespace
}  // namespace vyr
