#include "vyr/util/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

}  // namespace vyr
