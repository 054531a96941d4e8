#include "vyr/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "vyr/util/file.h"

namespace vyr {

namespace {

// `base` and `rest` joined by exactly the one "/" that a path join adds.
std::string join_path(std::string base, std::string_view rest) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  base.append(rest);
  return base;
}

}  // namespace

std::string log_file_path(const Env& env) {
  std::optional<std::string> base = env.get_non_blank("LOCALAPPDATA");
  if (!base) base = env.get_non_blank("XDG_STATE_HOME");
  if (!base) {
    if (auto home = env.get_non_blank("HOME")) base = join_path(*home, ".local/state");
  }
  if (!base) return "./vyr.log";
  return join_path(*base, "Vyr/Logs/vyr.log");
}

std::string log_timestamp(WallTime t) {
  using namespace std::chrono;
  int64_t ms = unix_millis(t);
  if (ms < 0) ms = 0;
  sys_days day{days{ms / 86400000}};
  int64_t in_day = ms % 86400000;
  year_month_day ymd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(in_day / 3600000),
                static_cast<int>(in_day / 60000 % 60), static_cast<int>(in_day / 1000 % 60),
                static_cast<int>(in_day % 1000));
  return buf;
}

std::string format_log_line(WallTime t, std::string_view level, std::string_view message) {
  std::string line = log_timestamp(t);
  line.push_back(' ');
  line.append(level);
  line.push_back(' ');
  line.append(message);
  return line;
}

namespace {

// Writes all of `bytes`, repeating interrupted and short writes; gives up on any other error.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Logger::Logger(std::shared_ptr<Clock> clock, int err_fd)
    : clock_(std::move(clock)), err_fd_(err_fd) {}

Logger::~Logger() {
  int fd = file_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Logger::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> lock(clock_mu_);
  clock_ = std::move(clock);
}

void Logger::set_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(file_mu_);
  observer_ = std::move(observer);
}

void Logger::write_err(const std::string& bytes) {
  if (err_fd_ < 0) return;
  std::lock_guard<std::mutex> lock(err_mu_);
  (void)write_all(err_fd_, bytes.data(), bytes.size());  // a closed stream must not stop us
}

void Logger::line(std::string_view level, std::string_view message) {
  WallTime now;
  std::chrono::steady_clock::time_point steady;
  {
    std::lock_guard<std::mutex> lock(clock_mu_);
    now = clock_->now();
    steady = clock_->steady_now();
  }
  write_held_back_counts(now, steady);
  write_line(now, level, message);
}

namespace {

// How many kinds of repeating lines are counted apart; the lines of kinds past those share the
// count of the empty kind.
constexpr size_t kRepeatKinds = 32;
constexpr auto kRepeatSecond = std::chrono::seconds(1);

// Whether the second that began at `began` is over at `now`; also when the clock was set to one
// whose time is earlier.
bool second_over(std::chrono::steady_clock::time_point began,
                 std::chrono::steady_clock::time_point now) {
  return now < began || now - began >= kRepeatSecond;
}

}  // namespace

void Logger::repeating_line(std::string_view level, std::string_view kind,
                            std::string_view message) {
  WallTime now;
  std::chrono::steady_clock::time_point steady;
  {
    std::lock_guard<std::mutex> lock(clock_mu_);
    now = clock_->now();
    steady = clock_->steady_now();
  }
  bool write = false;
  std::vector<std::pair<std::string, std::string>> counts;
  {
    std::lock_guard<std::mutex> lock(repeat_mu_);
    counts = take_held_back_counts(steady);
    auto it = repeats_.find(kind);
    if (it == repeats_.end()) {
      // Kinds whose second is over and whose count is written hold nothing worth keeping.
      for (auto q = repeats_.begin(); q != repeats_.end() && repeats_.size() >= kRepeatKinds;) {
        q = second_over(q->second.second_began, steady) ? repeats_.erase(q) : std::next(q);
      }
      if (repeats_.size() >= kRepeatKinds) kind = {};
      it = repeats_.try_emplace(std::string(kind), Repeats{std::string(level), steady}).first;
    }
    Repeats& r = it->second;
    if (second_over(r.second_began, steady)) {
      r.second_began = steady;
      r.written = 0;
    }
    if (r.written < kRepeatsPerSecond) {
      ++r.written;
      write = true;
    } else {
      ++r.held_back;
      holding_back_.store(true, std::memory_order_relaxed);
    }
  }
  for (const auto& [count_level, count] : counts) write_line(now, count_level, count);
  if (write) write_line(now, level, message);
}

std::vector<std::pair<std::string, std::string>> Logger::take_held_back_counts(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> out;
  bool holding = false;
  for (auto& [kind, r] : repeats_) {
    if (r.held_back == 0) continue;
    if (!second_over(r.second_began, now)) {
      holding = true;
      continue;
    }
    out.emplace_back(r.level, std::to_string(r.held_back) + " more \"" +
                                  (kind.empty() ? std::string("other") : kind) +
                                  "\" lines within one second were not written");
    r.held_back = 0;
  }
  holding_back_.store(holding, std::memory_order_relaxed);
  return out;
}

void Logger::write_held_back_counts(WallTime now, std::chrono::steady_clock::time_point steady) {
  if (!holding_back_.load(std::memory_order_relaxed)) return;
  std::vector<std::pair<std::string, std::string>> counts;
  {
    std::lock_guard<std::mutex> lock(repeat_mu_);
    counts = take_held_back_counts(steady);
  }
  for (const auto& [level, count] : counts) write_line(now, level, count);
}

void Logger::write_line(WallTime now, std::string_view level, std::string_view message) {
  std::string text = format_log_line(now, level, message);
  text.push_back('\n');
  write_err(text);
  std::lock_guard<std::mutex> lock(file_mu_);
  int fd = file_fd_.load(std::memory_order_relaxed);
  // The size is the file's own, so lines that other writers (the crash hook, another instance
  // logging to the same path) appended count as well.
  struct stat st;
  if (fd >= 0 && !path_.empty() && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + text.size() > cap_) {
    fd = start_new_file(fd, now);
  }
  if (fd >= 0) (void)write_all(fd, text.data(), text.size());
  if (observer_) {
    text.pop_back();
    observer_(text);
  }
}

int Logger::start_new_file(int fd, WallTime now) {
  const std::string older = path_ + ".1";
  std::string why;
  // Only the file this logger writes is moved: whatever else stands at the path now (another
  // instance's newer log, something put there since) is left where it is. Another logger of the
  // same file (another instance or process) that reached the cap at the same moment may move it
  // between our look and our rename: gone from the path, it counts as moved.
  struct stat ours, named;
  if (::fstat(fd, &ours) != 0) {
    why = os_error_text(errno);
  } else if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
             named.st_ino == ours.st_ino && ::rename(path_.c_str(), older.c_str()) != 0 &&
             errno != ENOENT) {
    why = "could not move it to " + older + ": " + os_error_text(errno);
  }
  int next = -1;
  if (why.empty()) {
    next = ::open(path_.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    struct stat opened;
    if (next < 0) {
      why = os_error_text(errno);
      if (::lstat(path_.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        why = "a symbolic link, not followed";
      }
    } else if (::fstat(next, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      why = "not a regular file";
      ::close(next);
      next = -1;
    }
  }
  file_fd_.store(next, std::memory_order_release);
  ::close(fd);
  if (next < 0) {
    write_err("[vyr] could not start a new log file " + path_ + ": " + why +
              "; lines go to standard error only\n");
    path_.clear();
    return -1;
  }
  std::string text = format_log_line(
      now, "INFO",
      "the log reached " + std::to_string(cap_ >> 20) + " MiB: the lines before are in " + older);
  text.push_back('\n');
  // Said in the file alone: standard error has no cap and goes on as it was.
  (void)write_all(next, text.data(), text.size());
  if (observer_) {
    text.pop_back();
    observer_(text);
  }
  return next;
}

void Logger::set_file(int fd) { install_file(fd, {}, kLogFileCap); }

void Logger::install_file(int fd, std::string path, uint64_t cap) {
  std::lock_guard<std::mutex> lock(file_mu_);
  path_ = std::move(path);
  cap_ = cap;
  int old = file_fd_.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0 && old != fd) ::close(old);
}

void Logger::open_file(const std::string& path, uint64_t cap) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    auto st = create_dir_all(dir, 0700);
    if (!st.ok()) write_err("[vyr] could not create log dir " + dir + ": " + st.error() + "\n");
  }
  // The log is only ever appended to, so it is bounded here: one older file is kept.
  std::string moved;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > cap) {
    if (::rename(path.c_str(), (path + ".1").c_str()) == 0) {
      moved = "the log was over " + std::to_string(cap >> 20) + " MiB (" +
              std::to_string(st.st_size) + " bytes): moved to " + path + ".1";
    } else {
      write_err("[vyr] could not move the log aside to " + path + ".1: " + os_error_text(errno) +
                "\n");
    }
  }
  // Only a regular file: a FIFO would block the open (and start-up) until someone reads it, and a
  // symbolic link would have the log appended to (or created as) whatever file it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  0600);
  const int open_errno = errno;
  struct stat opened;
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::string why = os_error_text(open_errno);
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      why = S_ISLNK(st.st_mode) ? "a symbolic link, not followed" : "not a regular file";
    }
    write_err("[vyr] could not open log file " + path + ": " + why + "\n");
    return;
  }
  install_file(fd, path, cap);
  if (!moved.empty()) line("INFO", moved);
}

Logger& process_logger() {
  // Never destroyed: tasks may still log while the process exits.
  static Logger* logger = new Logger(system_clock(), 2);
  return *logger;
}

void log_line(std::string_view level, std::string_view message) {
  process_logger().line(level, message);
}
void log_info(std::string_view message) { log_line("INFO", message); }
void log_warn(std::string_view message) { log_line("WARN", message); }
void log_error(std::string_view message) { log_line("ERROR", message); }
void log_warn_repeating(std::string_view kind, std::string_view message) {
  process_logger().repeating_line("WARN", kind, message);
}

}  // namespace vyr
