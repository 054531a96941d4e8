// How the library turns failures of the layers below it (SQLite, the file system) into its one
// line of text: the layer's own display text, passed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vyr/util/result.h"

struct sqlite3;

namespace vyr::crypto {

// Nothing for a successful file operation, else its error's display text.
std::optional<std::string> io_error_text(const Status& outcome);

// The outcome of one statement on `db` whose step or exec returned `rc`: the number of rows it
// changed, or SQLite's display text of the error. REQUIRES: db is the statement's connection.
Result<int64_t> map_sql_error(sqlite3* db, int rc);

// The outcome of reading a file whole (vyr::read_file): its bytes, or the error's display
// text; a missing file gives the operating system's "not found" text.
Result<std::string> map_io_error(Result<std::optional<std::string>> read);

}  // namespace vyr::crypto
