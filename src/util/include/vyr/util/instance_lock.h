// One running instance per application folder: an advisory lock on a file in the folder, held
// for as long as the process (or the lock object) lives, released by the kernel when the process
// ends however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// A private folder of this process in a folder that others share (the session's runtime folder),
// tied to the process's life by a lock on a file inside it: the lock goes when the process ends,
// however it ends, so a later start tells the folders of ended processes from those of live ones
// whatever their process ids (which mean nothing across PID namespaces).
class HeldFolder {
 public:
  // Makes a new folder (mode 0700) `name` in `parent` and takes its lock. A name that stands
  // already (a live process of another PID namespace may have the same id) is never shared: the
  // next of `name`-2, `name`-3, … is tried. The error names the folder and the failed step.
  static Result<HeldFolder> make(const std::string& parent, const std::string& name);

  const std::string& path() const { return path_; }

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // Lets go of the lock; the folder stays (its owner removes it).
  ~HeldFolder();

 private:
  HeldFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Removes the folders in `parent` made by HeldFolder::make whose names begin with `prefix` and
// whose lock no process holds: left by a process killed before it could remove its own. Only
// folders (never what a symbolic link names) of this user with a lock file are touched; one whose
// lock file is missing (being made, or made by an older version) stays. A folder is emptied and
// removed only while this call holds its lock. Returns how many were removed.
int remove_unheld_folders(const std::string& parent, std::string_view prefix);

}  // namespace vyr
