// One running instance per application folder: an advisory lock on a file in the folder, held
// for as long as the process (or the lock object) lives, released by the kernel when the process
// ends however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <optional>
#include <string>

#include "vyr/util/result.h"

namespace vyr {

// The file inside the application folder that carries the lock.
inline constexpr char kInstanceLockFileName[] = "instance.lock";

class InstanceLock {
 public:
  // Takes the lock of folder `dir` (created 0700 when missing). nullopt when another process, or
  // another InstanceLock of this one, holds it; the operating system's error text when the lock
  // file cannot be opened or locked for any other reason.
  static Result<std::optional<InstanceLock>> take(const std::string& dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vyr
