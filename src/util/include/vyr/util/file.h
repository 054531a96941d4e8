// Whole-file reads and writes. Error texts are the operating system's, in the form
// "<description> (os error <n>)".
//
// Every file the app stores is written through one seam, FileSystem, so that tests can make the
// n-th write fail, cut a write short, fill the disk or refuse a rename for any file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/util/result.h"

namespace vyr {

// Text of the operating-system error `errnum`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The operations of the file system that the app's stored files go through. Each behaves as its
// system call: it returns a descriptor, a byte count or 0 on success and -1 with errno set on
// failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for reading without blocking: a FIFO or a device at the path must not stall the
  // caller before it can see what it opened.
  virtual int open_read(const std::string& path);
  // Opens `path` for writing, created when missing and truncated when present; its permission
  // bits are set to `mode` either way (an older file may have been made with wider ones).
  virtual int open_write(const std::string& path, unsigned mode);
  // Creates `path` for writing with permission bits `mode`. Fails with EEXIST when anything stands
  // at the path already: the caller never opens, let alone truncates, a file someone else made.
  virtual int open_new(const std::string& path, unsigned mode);
  virtual long write(int fd, const char* data, size_t size);
  virtual int sync(int fd);
  virtual int close(int fd);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int remove(const std::string& path);
  // Makes the directory's entries (a rename into it) durable.
  virtual int sync_dir(const std::string& dir);
};

// The process's file seam: the real file system unless a test has put another in place.
FileSystem& file_system();

// Puts `fs` in place of the process's file seam for the scope's lifetime (tests). Not for use
// while other threads write files.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Reads the whole file at `path`. Returns nullopt when the file does not exist, the bytes when it
// was read, and the operating system's error text for any other failure. Only a regular file is
// read (a symbolic link is followed to one): anything else is refused with "not a regular file
// (<kind>)", without waiting on it.
Result<std::optional<std::string>> read_file(const std::string& path);

// The largest stored file the app reads: anything bigger is not one of ours.
inline constexpr size_t kStoredFileCap = size_t{64} << 20;

// read_file for the app's own stored files: a file larger than `cap` is refused unread, with
// the error "file is larger than 64 MiB (N bytes)".
Result<std::optional<std::string>> read_stored_file(const std::string& path,
                                                    size_t cap = kStoredFileCap);

// Writes `bytes` as the whole content of `path` in place (created with `mode` when missing,
// truncated when present). A failure part-way leaves the file cut short: only for files that
// nothing relies on (test fixtures, scratch output). Default: mode 0600.
Status write_whole_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// How far a replacing write goes before it counts as done.
enum class Durability {
  // Renamed into place: a crash leaves the old or the new file, never a mix, but the new one may
  // be lost to a power cut. For data the service can send again.
  kAtomic,
  // Also flushed to the disk (the file before the rename, the folder after it). For data that
  // exists nowhere else.
  kDurable,
};

// Replaces `path` with a file holding `bytes`: writes a new temporary file beside it whole (mode
// `mode`), then renames it over `path`, so `path` is always either the old or the new file. The
// writer holds a lock on its temporary from its creation until the rename (see
// remove_dead_writers_temporaries), and removes it on every failure path. Errors read "cannot save
// <path>: <os error>".
// A file that load_stored_file was not allowed to read is never replaced: the save fails with
// "cannot save <path>: it could not be read (<os error>), so a save would lose what it holds;
// <unreadable_file_mend()>, then restart Vyr", and the file stays as it is. Once that file is
// gone (removed by its owner), nothing is left to lose and the save makes it anew.
Status replace_file(const std::string& path, std::string_view bytes, Durability durability,
                    unsigned mode = 0600);

// How the user lets this process read a stored file again, for the one line that refuses a save.
std::string unreadable_file_mend();

// Why load_stored_file was not allowed to read `path` (the os error), or nullopt when it was not
// refused, a later load of the path has read it, or a save found it gone. Any thread.
std::optional<std::string> unreadable_stored_file(const std::string& path);

// A new temporary name beside `path` for one replacing write: "<path>.tmp-<pid>-<n>", where n
// counts the names this process has made. Two writers of one file (threads, or processes that
// share a folder) never write into the same temporary: the file is created new, and a name that
// stands already (a process of another PID namespace may have the same id) makes the writer take
// the next one.
std::string replacing_temp_path(const std::string& path);

// Removes the temporaries of replacing writes in `dir` ("<file>.tmp-<pid>-<n>") that no process
// holds: left by a writer killed mid-save. A temporary is removed only while this call holds its
// lock, so one whose writer still writes it (in any process, in any PID namespace) stays; on a
// file system without locks none is removed. A name with this process's id counts like any other:
// the lock is taken on a new open file, which a hold of this process refuses as well. Files that
// are not regular files stay. With `file_name`, only the temporaries of that file count (in a
// folder other programs share, theirs are never touched). Returns how many were removed.
int remove_dead_writers_temporaries(const std::string& dir, std::string_view file_name = {});

// replace_file for a store the app saves again and again and whose failures nobody waits for:
// the first failure logs one WARN naming the file, later ones stay quiet until a save of the
// same file succeeds again (which logs one INFO), so a full disk does not flood the log.
Status save_store_file(const std::string& path, std::string_view bytes, Durability durability);

// save_store_file for a store that changes faster than the disk takes whole copies of it (the
// inbox rewrites envelopes.json for every envelope of a burst): `text` is handed to one
// background writer, which saves the newest text of each path at most once per kStoreSaveGap
// (store_writer.h) and skips the older ones. A burst then costs two saves a second instead of one
// per change. What a crash loses is only the texts of the last gap, never the readability of the
// file: use it only for data the service can send again. Pending texts are saved by
// flush_store_files, which runs before the process exits normally.
void save_store_file_soon(const std::string& path, std::string text, Durability durability);

// The same, with the text made by `make_text` on the background writer, only if no newer text of
// the path supersedes it first: for a text whose assembly costs more than handing over its parts.
// `make_text` runs outside every lock of the caller, so it may only read what it owns.
void save_store_file_soon(const std::string& path, std::function<std::string()> make_text,
                          Durability durability);

// Saves every text handed to save_store_file_soon before the call now, without waiting for the
// gap, and returns once each is saved (or failed): before the process ends, and wherever the
// newest state must be on disk before going on.
void flush_store_files();

// The same for the end of the process, waiting at most `timeout`: true when all were saved (or
// failed) by then; false when a save is still under way (a slow disk), which goes on without the
// caller while what it has not written keeps its last saved content. Any thread.
bool flush_store_files(std::chrono::milliseconds timeout);

// For the very end of the process: waits up to `timeout` for the replacing writes under way in
// any thread (replace_file) to end, then holds every later one back before it begins, for as long
// as the process lives, so that the exit cuts none short. Returns false when some were still
// under way at the time-out. There is no way back. Any thread.
bool finish_saves(std::chrono::milliseconds timeout);

// Runs `parse` over the stored file at `path`. Returns false when the file does not exist.
// A file that cannot be read, is not a regular file, exceeds `cap` or that `parse` refuses is
// never dropped: it is renamed to "<path>.damaged-<UTC time>" (a new name, never one already
// there), one WARN names the file and the reason, and false is returned so the caller goes on as
// if it were missing. A file this process may not read (EACCES, EPERM) is not damaged: it is
// left where it is, with one WARN "<name> cannot be read (<os error>): left in place, starting
// without it; nothing is saved over it", and replace_file refuses to write over it until a later
// load of the path reads it (or finds it missing or damaged).
bool load_stored_file(const std::string& path,
                      const std::function<Status(std::string_view bytes)>& parse,
                      size_t cap = kStoredFileCap);

// Keeps what stands at `path` (any kind of file; a symbolic link is moved itself, never
// followed) aside as load_stored_file keeps a damaged file: renamed to a new
// "<path>.damaged-<UTC time>" with one WARN naming the file and `reason`, or, when the rename
// fails, one WARN saying so. Whether it was moved.
bool keep_damaged_file_aside(const std::string& path, const std::string& reason);

// Creates directory `path` and every missing ancestor; the directories it creates get `mode`.
// An existing directory is success. Default: mode 0700.
Status create_dir_all(const std::string& path, unsigned mode = 0700);

}  // namespace vyr
