/*
 * Wraps the real file system with one armed fault that a test can trigger. Each call first checks,
 * under a single mutex, whether the armed fault is for its operation and whether the file's base
 * name starts with the armed name. If so, it returns -1 with a chosen errno instead of doing the
 * real work; a short write instead writes part of the data first. Descriptors opened for writing
 * are mapped to their paths, so later writes, syncs and closes can be matched by name. Every write
 * is also counted per file name, and renames to matching names can be delayed.
 */
#include "vyr/util/file_faults.h"

#include <cerrno>
#include <thread>

namespace vyr {
namespace {

std::string name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The three write faults share one operation and differ only in how write reacts when the fault
// fires.
FaultyFileSystem::Op FaultyFileSystem::op_of(Fault f) {
  switch (f) {
    case Fault::kOpen:
      return Op::kOpen;
    case Fault::kWrite:
    case Fault::kDiskFull:
    case Fault::kShortWrite:
      return Op::kWrite;
    case Fault::kSync:
      return Op::kSync;
    case Fault::kClose:
      return Op::kClose;
    case Fault::kRename:
      return Op::kRename;
    case Fault::kSyncDir:
      return Op::kSyncDir;
    case Fault::kReadDenied:
      return Op::kOpenRead;
  }
  return Op::kWrite;
}

// Rearming resets everything, including a disk-full still pending from an earlier short write.
// remaining_ counts matching calls and the nth one fires, so with nth 3 the first two matching
// calls pass.
void FaultyFileSystem::arm(Fault fault, std::string name, int nth) {
  std::lock_guard lock(mu_);
  armed_ = true;
  fired_ = false;
  disk_full_after_short_ = false;
  every_ = false;
  fault_ = fault;
  name_ = std::move(name);
  remaining_ = nth;
}

// The fault then stays armed after firing and fails every matching call.
void FaultyFileSystem::arm_every(Fault fault, std::string name) {
  arm(fault, std::move(name));
  std::lock_guard lock(mu_);
  every_ = true;
}

void FaultyFileSystem::stall_renames(std::chrono::milliseconds delay, std::string name) {
  std::lock_guard lock(mu_);
  stall_ = delay;
  stall_name_ = std::move(name);
}

bool FaultyFileSystem::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

int FaultyFileSystem::writes(const std::string& name) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [file, count] : writes_) {
    if (file.rfind(name, 0) == 0) n += count;
  }
  return n;
}

// Callers hold mu_. A matching call uses up one count; a one-shot fault disarms itself when it
// fires, so later calls go through to the real file system.
bool FaultyFileSystem::hit(Op op, const std::string& path) {
  if (!armed_ || op_of(fault_) != op) return false;
  // A folder flush names no file: it matches whatever file the fault was armed for.
  if (op != Op::kSyncDir && name_of(path).rfind(name_, 0) != 0) return false;
  if (!every_ && --remaining_ > 0) return false;
  armed_ = every_;
  fired_ = true;
  return true;
}

std::string FaultyFileSystem::path_of(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second;
}

// EACCES is what load_stored_file treats as a refused read: the file is left in place, and saves
// over it are refused until it is read.
int FaultyFileSystem::open_read(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (hit(Op::kOpenRead, path)) {
      errno = EACCES;
      return -1;
    }
  }
  return FileSystem::open_read(path);
}

// Only a descriptor that really opened is mapped, so a failed open leaves open_ unchanged.
int FaultyFileSystem::opened_for_writing(const std::string& path, bool is_new, unsigned mode) {
  {
    std::lock_guard lock(mu_);
    if (hit(Op::kOpen, path)) {
      errno = EACCES;
      return -1;
    }
  }
  int fd = is_new ? FileSystem::open_new(path, mode) : FileSystem::open_write(path, mode);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    open_[fd] = path;
  }
  return fd;
}

int FaultyFileSystem::open_write(const std::string& path, unsigned mode) {
  return opened_for_writing(path, false, mode);
}

int FaultyFileSystem::open_new(const std::string& path, unsigned mode) {
  return opened_for_writing(path, true, mode);
}

long FaultyFileSystem::write(int fd, const char* data, size_t size) {
  {
    std::lock_guard lock(mu_);
    const std::string path = path_of(fd);
    ++writes_[name_of(path)];
    // Set by a short write so that the very next write fails with ENOSPC, whatever its file.
    // write_all sees the short count, writes the rest and gets this error, as when a disk fills
    // mid-file.
    if (disk_full_after_short_) {
      disk_full_after_short_ = false;
      errno = ENOSPC;
      return -1;
    }
    if (hit(Op::kWrite, path)) {
      // A one-byte write cannot be halved, so it fails outright with ENOSPC. A write of 10 bytes
      // writes 5 and leaves the next call to fail.
      if (fault_ == Fault::kShortWrite && size > 1) {
        disk_full_after_short_ = true;
        size /= 2;
      } else {
        errno = fault_ == Fault::kWrite ? EIO : ENOSPC;
        return -1;
      }
    }
  }
  return FileSystem::write(fd, data, size);
}

int FaultyFileSystem::sync(int fd) {
  {
    std::lock_guard lock(mu_);
    if (hit(Op::kSync, path_of(fd))) {
      errno = EIO;
      return -1;
    }
  }
  return FileSystem::sync(fd);
}

// The real descriptor is closed even when the fault fires, so nothing leaks. The caller only sees
// -1 with EIO, as a failed write-back would report it.
int FaultyFileSystem::close(int fd) {
  bool fail;
  {
    std::lock_guard lock(mu_);
    fail = hit(Op::kClose, path_of(fd));
    open_.erase(fd);
  }
  int rc = FileSystem::close(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return rc;
}

// The fault is matched by the destination name, and EXDEV makes the rename look like a
// cross-device move.
int FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  std::chrono::milliseconds stall{0};
  {
    std::lock_guard lock(mu_);
    if (hit(Op::kRename, to)) {
      errno = EXDEV;
      return -1;
    }
    if (name_of(to).rfind(stall_name_, 0) == 0) stall = stall_;
  }
  // The sleep runs after the mutex is released, so other threads' calls are not held up by the
  // stall.
  if (stall.count() > 0) std::this_thread::sleep_for(stall);
  return FileSystem::rename(from, to);
}

int FaultyFileSystem::sync_dir(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (hit(Op::kSyncDir, "")) {
      errno = EIO;
      return -1;
    }
  }
  return FileSystem::sync_dir(dir);
}

}  // namespace vyr
