// Whole-file reads and writes. Error texts are the operating system's, in the form
// "<description> (os error <n>)".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyr/util/result.h"

namespace vyr {

// Text of the operating-system error `errnum`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Reads the whole file at `path`. Returns nullopt when the file does not exist, the bytes when it
// was read, and the operating system's error text for any other failure.
Result<std::optional<std::string>> read_file(const std::string& path);

// Writes `bytes` as the whole content of `path`: the file is created (with `mode`, subject to the
// umask) when missing and truncated when present, then written whole in place, an interrupted
// write being repeated. There is no temporary file: a failure part-way can leave the file
// truncated or partly written. A missing directory is not created; the open then fails.
// Default: mode 0600.
Status write_whole_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Replaces `path` with a file holding `bytes`: writes `tmp_path` whole (as write_whole_file),
// then renames it over `path` with rename(2), so `path` is always either the old or the new
// file. On failure `path` is unchanged and a written `tmp_path` may stay behind.
// REQUIRES: tmp_path is on the same file system as path (normally a sibling).
Status write_file_replacing(const std::string& path, const std::string& tmp_path,
                            std::string_view bytes, unsigned mode = 0600);

// Creates directory `path` and every missing ancestor; the directories it creates get `mode`.
// An existing directory is success. Default: mode 0700.
Status create_dir_all(const std::string& path, unsigned mode = 0700);

}  // namespace vyr
