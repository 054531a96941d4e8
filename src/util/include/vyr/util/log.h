// The process's diagnostic log. Every line goes to standard error and, once start-up has opened
// it, to the log file: "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL message" (UTC) and a line feed.
// None of these operations fails towards its caller. All are thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/util/clock.h"
#include "vyr/util/env.h"

namespace vyr {

// Where the log file lives: the first of $LOCALAPPDATA, $XDG_STATE_HOME, $HOME/.local/state
// whose variable is set, valid text and not blank after trimming (the value itself is used
// untrimmed), joined with "Vyr/Logs/vyr.log"; with none of them, "./vyr.log".
std::string log_file_path(const Env& env);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for `t` in UTC; milliseconds are truncated, never rounded; a time
// before 1970 gives 1970-01-01T00:00:00.000Z; the year has at least four digits.
std::string log_timestamp(WallTime t);

// One log line without its line feed: timestamp, blank, level, blank, message.
std::string format_log_line(WallTime t, std::string_view level, std::string_view message);

// The size above which the log is moved aside, at start-up and while the app runs: 10 MiB.
inline constexpr uint64_t kLogFileCap = uint64_t{10} << 20;

// Of the repeating lines of one kind, how many each second are written.
inline constexpr uint32_t kRepeatsPerSecond = 5;

// A log: the clock it stamps lines with, the standard-error descriptor, and the LOG_FILE slot.
class Logger {
 public:
  // `err_fd` receives every line (normally 2). The logger does not own it.
  explicit Logger(std::shared_ptr<Clock> clock, int err_fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line to err_fd, then to the log file if one is set. Write failures are ignored.
  void line(std::string_view level, std::string_view message);

  // line() for what a fault outside the app can repeat at any rate (a bad frame of the service):
  // of the lines of one `kind` only the first kRepeatsPerSecond of each second are written, to
  // either stream. Once that second is over, the next line of the log is preceded by one line of
  // the same level with the count of those held back: "{n} more \"{kind}\" lines within one
  // second were not written". `kind` names the fault without what varies from line to line; past
  // a few dozen kinds at once, new kinds share one count.
  void repeating_line(std::string_view level, std::string_view kind, std::string_view message);

  // Fills the LOG_FILE slot with the open descriptor `fd` (taken over; a previous one is closed).
  // It is never moved aside: its path is not known.
  void set_file(int fd);
  // The descriptor in the LOG_FILE slot, or -1. Safe to call from a signal handler.
  int file_fd() const { return file_fd_.load(std::memory_order_acquire); }

  // Start-up's step for the log file: creates the parent directory of `path` with every missing
  // ancestor, then opens `path` for appending (created 0600 when missing) and puts it into the
  // LOG_FILE slot. A log already larger than `cap` is first renamed to `path` + ".1" (replacing
  // the one kept before it), with one INFO line saying so, so that the log stays bounded across
  // runs. Anything at `path` but a regular file is not opened, and a symbolic link is not followed
  // ({err} is then "a symbolic link, not followed"). Failures are written to err_fd as
  // "[vyr] could not create log dir {dir}: {err}" and "[vyr] could not open log file {path}: {err}"
  // and otherwise ignored.
  // While the app runs, a line that would take the file past `cap` first moves it to `path` +
  // ".1" the same way and starts a new file with an INFO line saying so: the file stays within
  // `cap` (a single longer line aside), the folder within twice that. Only the file this logger
  // writes is moved; one that another logger of the file (another instance or process) has moved
  // already counts as moved, and the new file at `path` is opened. When the move fails otherwise,
  // or what then stands at `path` is not a regular file, the file is let go ("[vyr] could not
  // start a new log file {path}: {err}; lines go to standard error only") rather than grown past
  // its cap.
  void open_file(const std::string& path, uint64_t cap = kLogFileCap);

  void set_clock(std::shared_ptr<Clock> clock);
  // Also hands every line (without its line feed) to `observer`, for tests. Empty to remove.
  // The observer runs under the LOG_FILE lock: it must not log.
  void set_observer(std::function<void(const std::string&)> observer);

 private:
  // What the repeating lines of one kind did in their current second.
  struct Repeats {
    std::string level;
    std::chrono::steady_clock::time_point second_began;
    uint32_t written = 0;
    uint64_t held_back = 0;
  };

  void write_err(const std::string& bytes);
  // Fills the LOG_FILE slot; `path` empty: the file is never moved aside.
  void install_file(int fd, std::string path, uint64_t cap);
  void write_line(WallTime now, std::string_view level, std::string_view message);
  // REQUIRES: file_mu_ held, the file descriptor in the slot. The descriptor to write to next.
  int start_new_file(int fd, WallTime now);
  // REQUIRES: repeat_mu_ held. The lines giving the counts of seconds that are over, as
  // (level, message); those counts are cleared.
  std::vector<std::pair<std::string, std::string>> take_held_back_counts(
      std::chrono::steady_clock::time_point now);
  void write_held_back_counts(WallTime now, std::chrono::steady_clock::time_point steady);

  mutable std::mutex clock_mu_;
  std::shared_ptr<Clock> clock_;  // guarded by clock_mu_
  int err_fd_;
  std::mutex err_mu_;             // held for the whole write of one line to err_fd
  std::mutex file_mu_;            // LOG_FILE: held for the whole write of one line to the file
  std::atomic<int> file_fd_{-1};  // written under file_mu_
  std::function<void(const std::string&)> observer_;  // guarded by file_mu_
  std::string path_;  // guarded by file_mu_: the file's path; empty when it is not moved aside
  uint64_t cap_ = kLogFileCap;  // guarded by file_mu_
  std::mutex repeat_mu_;
  std::map<std::string, Repeats, std::less<>> repeats_;  // guarded by repeat_mu_
  std::atomic<bool> holding_back_{false};                // some kind has lines held back
};

// The process-wide log (system clock, standard error).
Logger& process_logger();

// Level operations on the process-wide log.
void log_line(std::string_view level, std::string_view message);
void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_error(std::string_view message);
// Logger::repeating_line at "WARN" on the process-wide log.
void log_warn_repeating(std::string_view kind, std::string_view message);

}  // namespace vyr
