// A file seam for tests: passes every operation through to the real file system and fails the
// one it was told to, as a full disk, a short write or a refused rename would.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "vyr/util/file.h"

namespace vyr {

class FaultyFileSystem : public FileSystem {
 public:
  enum class Fault {
    kOpen,        // the file (or the temporary) cannot be created for writing (EACCES)
    kWrite,       // a write fails (EIO)
    kDiskFull,    // a write fails with ENOSPC
    kShortWrite,  // a write stores half its bytes, the next one finds the disk full
    kSync,        // fsync of the file fails (EIO)
    kClose,       // close reports a deferred write error (EIO)
    kRename,      // the rename is refused (EXDEV)
    kSyncDir,     // fsync of the folder fails (EIO)
    kReadDenied,  // opening a file for reading is refused (EACCES), as for a file of another user
  };

  // Arms `fault` for the `nth` (1-based) operation of its kind on a path whose file name starts
  // with `name` ("" matches every path; the temporary "x.tmp-<pid>-<n>" matches "x"). Fires once.
  void arm(Fault fault, std::string name = "", int nth = 1);
  // Arms `fault` for every operation of its kind on such a path from now on, as for a file that
  // stays unreadable, until the next arm.
  void arm_every(Fault fault, std::string name = "");
  // Makes every rename onto a file whose name starts with `name` take `delay` before it goes
  // through, as on a slow disk; a zero delay ends it. Independent of the armed fault.
  void stall_renames(std::chrono::milliseconds delay, std::string name = "");
  bool fired() const;
  // How many writes reached the seam for files whose name starts with `name`.
  int writes(const std::string& name = "") const;

  int open_read(const std::string& path) override;
  int open_write(const std::string& path, unsigned mode) override;
  int open_new(const std::string& path, unsigned mode) override;
  long write(int fd, const char* data, size_t size) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int sync_dir(const std::string& dir) override;

 private:
  enum class Op { kOpen, kWrite, kSync, kClose, kRename, kSyncDir, kOpenRead };
  static Op op_of(Fault f);
  // True when this call of `op` on `path` is the armed one.
  bool hit(Op op, const std::string& path);
  std::string path_of(int fd) const;
  // open_write or open_new through the armed kOpen fault, remembering the descriptor's path.
  int opened_for_writing(const std::string& path, bool is_new, unsigned mode);

  mutable std::mutex mu_;
  bool armed_ = false;
  bool fired_ = false;
  bool every_ = false;
  bool disk_full_after_short_ = false;
  Fault fault_ = Fault::kWrite;
  std::string name_;
  int remaining_ = 0;
  std::chrono::milliseconds stall_{0};
  std::string stall_name_;
  std::map<int, std::string> open_;    // descriptor -> path
  std::map<std::string, int> writes_;  // file name -> writes
};

}  // namespace vyr
