#include "vyr/util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
// begins; one at the cap is appended to. The default cap is 10 MiB.
TEST_F(LoggerTest, LogOverTheCapIsMovedAsideAtStart) {
  const std::string path = dir_ + "/Logs/vyr.log";
  ASSERT_TRUE(create_dir_all(dir_ + "/Logs").ok());
  ASSERT_TRUE(write_whole_file(path + ".1", "the oldest run\n").ok());
  ASSERT_TRUE(write_whole_file(path, std::string(100, 'x')).ok());
  {
    Logger at_cap(clock_, -1);
    at_cap.open_file(path, 100);
    at_cap.line("INFO", "appended");
  }
  EXPECT_EQ(contents(path), std::string(100, 'x') + "2025-03-07T09:05:03.042Z INFO appended\n");
  EXPECT_EQ(contents(path + ".1"), "the oldest run\n");
  const std::string size = std::to_string(std::filesystem::file_size(path));
  {
    Logger over(clock_, -1);
    over.open_file(path, 100);
    over.line("INFO", "fresh");
  }
  EXPECT_EQ(contents(path + ".1").substr(0, 100), std::string(100, 'x'));
  EXPECT_EQ(contents(path), "2025-03-07T09:05:03.042Z INFO the log was over 0 MiB (" + size +
                                " bytes): moved to " + path +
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

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  Logger log(clock_, -1);
  std::string path = dir_ + "/vyr.log";
  log.open_file(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.line("INFO", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = contents(path);
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    ASSERT_EQ(line.size(), 24u + 6u + 100u);
    std::string_view msg = line.substr(30);
    EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string_view::npos);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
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
