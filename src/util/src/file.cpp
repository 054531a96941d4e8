#include "vyr/util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "save_gate.h"
#include "vyr/util/log.h"

namespace vyr {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// ---- the real file system ----

int FileSystem::open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int FileSystem::open_write(const std::string& path, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
  return fd;
}

int FileSystem::open_new(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
  return fd;
}

long FileSystem::write(int fd, const char* data, size_t size) { return ::write(fd, data, size); }

int FileSystem::sync(int fd) { return ::fsync(fd); }

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int FileSystem::remove(const std::string& path) { return ::unlink(path.c_str()); }

int FileSystem::sync_dir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

namespace {

FileSystem& real_file_system() {
  static FileSystem fs;
  return fs;
}

std::atomic<FileSystem*> g_file_system{nullptr};

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of `bytes` to `fd` through `fs`, repeating short and interrupted writes. A write
// that makes no progress counts as a full disk.
Status write_all(FileSystem& fs, int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n = fs.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) return err(os_error_text(ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Stored files whose load this process was refused (another user's file, or one without read
// permission), with the system's reason. What they hold is not in memory, so a save would replace
// it with only what this run made: they are never written over until a load reads them.
class UnreadableFiles {
 public:
  void refused(const std::string& path, std::string why) {
    std::lock_guard lock(mu_);
    why_[key_of(path)] = std::move(why);
  }
  void read(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!why_.empty()) why_.erase(key_of(path));
  }
  std::optional<std::string> why(const std::string& path) {
    std::lock_guard lock(mu_);
    if (why_.empty()) return std::nullopt;
    auto it = why_.find(key_of(path));
    if (it == why_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // One spelling per file: the loader and the saver may build the path differently.
  static std::string key_of(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
  }

  std::mutex mu_;
  std::map<std::string, std::string> why_;
};

// Never destroyed: the write-behind thread may still save while the process exits.
UnreadableFiles& unreadable_files() {
  static UnreadableFiles* files = new UnreadableFiles;
  return *files;
}

}  // namespace

FileSystem& file_system() {
  FileSystem* fs = g_file_system.load(std::memory_order_acquire);
  return fs ? *fs : real_file_system();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(g_file_system.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { g_file_system.store(previous_, std::memory_order_release); }

// ---- reads ----

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string too_large(size_t cap) {
  return "file is larger than " + std::to_string(cap >> 20) + " MiB";
}

// read_stored_file, telling the caller the errno of a failed open (0 for every other failure).
Result<std::optional<std::string>> read_capped(const std::string& path, size_t cap,
                                               int& open_errno) {
  open_errno = 0;
  // Opened without blocking, then looked at: a FIFO in place of a stored file would otherwise
  // stall start-up in open(), and a device would be read for ever.
  int fd = file_system().open_read(path);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    open_errno = errno;
    return err(os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file (" + kind_of(st.st_mode) + ")");
  }
  if (static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return err(too_large(cap) + " (" + std::to_string(st.st_size) + " bytes)");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {  // grew while being read
      ::close(fd);
      return err(too_large(cap));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> read_stored_file(const std::string& path, size_t cap) {
  int open_errno;
  return read_capped(path, cap, open_errno);
}

Result<std::optional<std::string>> read_file(const std::string& path) {
  return read_stored_file(path, SIZE_MAX);
}

// ---- writes ----

Status write_whole_file(const std::string& path, std::string_view bytes, unsigned mode) {
  FileSystem& fs = file_system();
  int fd = fs.open_write(path, mode);
  if (fd < 0) return err(os_error_text(errno));
  Status st = write_all(fs, fd, bytes);
  if (fs.close(fd) != 0 && st.ok() && errno != EINTR) return err(os_error_text(errno));
  return st;
}

std::string replacing_temp_path(const std::string& path) {
  static std::atomic<uint64_t> made{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(made.fetch_add(1, std::memory_order_relaxed) + 1);
}

namespace {

// The process id in a name "<file>.tmp-<pid>-<n>", or 0 when the name is not one of ours.
pid_t temporary_writer(const std::string& name) {
  const size_t mark = name.rfind(".tmp-");
  if (mark == std::string::npos || mark == 0) return 0;
  const std::string rest = name.substr(mark + 5);
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return 0;
  }
  if (dash > 9) return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Removes the temporary at `path` if no process holds its lock: the lock is taken first and kept
// until the name is gone, so a writer that locks it later finds its file unlinked and starts over.
// Opened for writing (nothing is written), as NFS grants an exclusive lock on nothing else.
bool remove_if_unheld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held, named;
  bool removed = false;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    removed = file_system().remove(path) == 0;
  }
  ::close(fd);
  return removed;
}

// The lock a writer holds on its temporary from just after creating it until the file has its
// final name (or is removed), taken on a second descriptor of the same open file: the writer closes
// the first before the rename to learn of a failed write-back, and the lock must outlast that.
class TemporaryHold {
 public:
  enum class Outcome {
    kHeld,       // locked, and the file is still the temporary's
    kNoLocks,    // the file system has no locks: the cleanup cannot lock the file either
    kTakenAway,  // the cleanup locked the file first and removes (or removed) it: make another
    kFailed,     // errno says why
  };

  Outcome take(int fd) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return Outcome::kFailed;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      release();
      errno = e;
      return e == EWOULDBLOCK ? Outcome::kTakenAway : Outcome::kNoLocks;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      const int e = errno;
      release();
      errno = e;
      return Outcome::kFailed;
    }
    if (st.st_nlink == 0) {
      release();
      return Outcome::kTakenAway;
    }
    return Outcome::kHeld;
  }

  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  TemporaryHold() = default;
  TemporaryHold(const TemporaryHold&) = delete;
  TemporaryHold& operator=(const TemporaryHold&) = delete;
  ~TemporaryHold() { release(); }

 private:
  int fd_ = -1;
};

// How many names a save tries for its temporary before it gives up.
constexpr int kTemporaryTries = 16;

}  // namespace

int remove_dead_writers_temporaries(const std::string& dir, std::string_view file_name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!file_name.empty() && (name.rfind(".tmp-") != file_name.size() ||
                               name.compare(0, file_name.size(), file_name) != 0))
      continue;
    // Whether a process id answers says nothing across PID namespaces, and in one a new run often
    // has the id a killed one had: only the writer's lock decides, also for this process's own.
    if (temporary_writer(name) > 0) candidates.push_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& name : candidates) {
    if (remove_if_unheld(dir + "/" + name)) ++removed;
  }
  return removed;
}

std::string unreadable_file_mend() {
  return "make this user its owner or let this user read it (chown, chmod)";
}

std::optional<std::string> unreadable_stored_file(const std::string& path) {
  return unreadable_files().why(path);
}

Status replace_file(const std::string& path, std::string_view bytes, Durability durability,
                    unsigned mode) {
  if (auto why = unreadable_stored_file(path)) {
    struct stat st;
    // A file removed since holds nothing left to lose: the save makes it anew.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return err("cannot save " + path + ": it could not be read (" + *why +
                 "), so a save would lose what it holds; " + unreadable_file_mend() +
                 ", then restart Vyr");
    }
    unreadable_files().read(path);
  }
  const detail::SaveUnderWay under_way;
  FileSystem& fs = file_system();
  std::string tmp;
  int fd = -1;
  TemporaryHold hold;
  for (int tries = 1;; ++tries) {
    tmp = replacing_temp_path(path);
    // A new file, never one that stands there: a process of another PID namespace may have made
    // the same name, and it may still be writing it.
    fd = fs.open_new(tmp, mode);
    if (fd < 0 && errno == EEXIST && tries < kTemporaryTries) continue;
    if (fd < 0) return err("cannot save " + path + ": " + os_error_text(errno));
    const TemporaryHold::Outcome held = hold.take(fd);
    if (held == TemporaryHold::Outcome::kHeld || held == TemporaryHold::Outcome::kNoLocks) break;
    const int e = errno;
    (void)fs.close(fd);
    if (held == TemporaryHold::Outcome::kFailed) {
      (void)fs.remove(tmp);
      return err("cannot save " + path + ": " + os_error_text(e));
    }
    if (tries == kTemporaryTries) {
      return err("cannot save " + path + ": its temporary files were removed as they were made");
    }
  }
  // Every path out removes the temporary (while still holding it) before the lock goes.
  auto fail = [&](int e) -> Status {
    (void)fs.remove(tmp);
    return err("cannot save " + path + ": " + os_error_text(e));
  };
  if (Status st = write_all(fs, fd, bytes); !st.ok()) {
    (void)fs.close(fd);
    (void)fs.remove(tmp);
    return err("cannot save " + path + ": " + st.error());
  }
  if (durability == Durability::kDurable && fs.sync(fd) != 0) {
    int e = errno;
    (void)fs.close(fd);
    return fail(e);
  }
  // A failed close can be the write-back reporting a full disk: the file is not trusted then.
  if (fs.close(fd) != 0 && errno != EINTR) return fail(errno);
  if (fs.rename(tmp, path) != 0) return fail(errno);
  hold.release();
  if (durability == Durability::kDurable && fs.sync_dir(parent_dir(path)) != 0) {
    return err("cannot save " + path + ": " + os_error_text(errno));
  }
  return {};
}

Status save_store_file(const std::string& path, std::string_view bytes, Durability durability) {
  static std::mutex mu;
  static std::set<std::string> failing;  // paths whose last save failed and was logged
  Status st = replace_file(path, bytes, durability);
  std::lock_guard lock(mu);
  if (!st.ok()) {
    if (failing.insert(path).second) log_warn(st.error() + " (kept the previous file)");
  } else if (failing.erase(path) > 0) {
    log_info("saved " + path + " again");
  }
  return st;
}

// ---- damaged files ----

namespace {

// "20261213T190405Z": sorts by time and is a valid file name everywhere.
std::string damaged_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool load_stored_file(const std::string& path,
                      const std::function<Status(std::string_view bytes)>& parse, size_t cap) {
  int open_errno;
  auto bytes = read_capped(path, cap, open_errno);
  std::string reason;
  const std::string name = base_name(path);
  if (!bytes.ok() && (open_errno == EACCES || open_errno == EPERM)) {
    // Nothing says the content is bad; the user may mend the permissions.
    unreadable_files().refused(path, bytes.error());
    log_warn(name + " cannot be read (" + bytes.error() +
             "): left in place, starting without it; nothing is saved over it");
    return false;
  }
  // Any other outcome (read, missing, or found damaged) lifts the bar of an earlier refusal.
  unreadable_files().read(path);
  if (!bytes.ok()) {
    reason = bytes.error();
  } else if (!bytes->has_value()) {
    return false;
  } else if (Status st = parse(**bytes); !st.ok()) {
    reason = st.error();
  } else {
    return true;
  }
  (void)keep_damaged_file_aside(path, reason);
  return false;
}

bool keep_damaged_file_aside(const std::string& path, const std::string& reason) {
  const std::string name = base_name(path);
  // Keep the file for the user (or for us), under a name no later save or damage will reuse.
  std::string aside = path + ".damaged-" + damaged_stamp();
  for (int n = 2; exists(aside); ++n) {
    aside = path + ".damaged-" + damaged_stamp() + "-" + std::to_string(n);
  }
  if (file_system().rename(path, aside) == 0) {
    log_warn(name + " is damaged (" + reason + "): kept as " + base_name(aside) +
             ", starting without it");
    return true;
  }
  log_warn(name + " is damaged (" + reason + ") and could not be kept aside (" +
           os_error_text(errno) + "): starting without it");
  return false;
}

// ---- directories ----

Status create_dir_all(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(os_error_text(EEXIST));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    VYR_TRY_STATUS(create_dir_all(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return err(os_error_text(errno));
  }
  return {};
}

}  // namespace vyr
