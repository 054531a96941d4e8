#include "vyr/util/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "vyr/util/file.h"

namespace vyr {

Result<std::optional<InstanceLock>> InstanceLock::take(const std::string& dir) {
  VYR_TRY_STATUS(create_dir_all(dir, 0700));
  const std::string path = dir + "/" + kInstanceLockFileName;
  // flock, not fcntl locks: a second open of the same file in this process conflicts too, and
  // closing some other descriptor of the file never drops the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err("cannot open " + path + ": " + os_error_text(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
    return err("cannot lock " + path + ": " + os_error_text(e));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// How many names HeldFolder::make tries before it gives up.
constexpr int kFolderTries = 16;

// What a try for the lock of a lock file gave. A cleanup that took the lock first unlinks the
// file before letting go, so a lock taken on a file no longer named counts as refused.
enum class NamedLock { kTaken, kRefused, kUnsupported };

NamedLock take_named_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? NamedLock::kRefused : NamedLock::kUnsupported;
  }
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0 ? NamedLock::kTaken : NamedLock::kRefused;
}

// Empties and removes the folder at `path` if it is this user's, has a lock file and no process
// holds that lock. Everything is removed while the lock is held, the lock file last, so a maker
// that opens it meanwhile finds it taken or unlinked.
bool remove_if_unheld_folder(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  bool removed = false;
  const int lock =
      ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid()
          ? ::openat(dir, kInstanceLockFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
          : -1;
  if (lock >= 0 && ::fstat(lock, &st) == 0 && S_ISREG(st.st_mode) &&
      take_named_lock(lock) == NamedLock::kTaken) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != kInstanceLockFileName) names.push_back(name);
      }
      ::closedir(d);
    }
    for (const auto& name : names) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) {
        std::error_code ec;
        std::filesystem::remove_all(path + "/" + name, ec);  // never follows a link
      }
    }
    removed = ::unlinkat(dir, kInstanceLockFileName, 0) == 0 && ::rmdir(path.c_str()) == 0;
  }
  if (lock >= 0) ::close(lock);
  ::close(dir);
  return removed;
}

}  // namespace

Result<HeldFolder> HeldFolder::make(const std::string& parent, const std::string& name) {
  for (int n = 1; n <= kFolderTries; ++n) {
    const std::string path = parent + "/" + (n == 1 ? name : name + "-" + std::to_string(n));
    // A new folder, never one that stands: its maker may be alive in another PID namespace.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return err("cannot make " + path + ": " + os_error_text(errno));
    }
    const std::string lock_path = path + "/" + kInstanceLockFileName;
    const int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err("cannot make " + lock_path + ": " + os_error_text(errno));
    // Another start's cleanup may have taken the lock in the instant before ours; it removes
    // the folder, so this one takes the next name. Without locks no cleanup can take it.
    if (take_named_lock(fd) != NamedLock::kRefused) return HeldFolder(path, fd);
    ::close(fd);
  }
  return err("cannot make " + parent + "/" + name + ": every name tried is taken");
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int remove_unheld_folders(const std::string& parent, std::string_view prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
        names.emplace_back(name);
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const auto& name : names) removed += remove_if_unheld_folder(parent + "/" + name);
  return removed;
}

}  // namespace vyr
