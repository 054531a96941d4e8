/*
 * Turns file and SQLite outcomes into Results, passing the lower layer's message text on
 * unchanged.
 */
#include "vyr/crypto/errors.h"

#include <sqlite3.h>

#include <cerrno>

#include "vyr/util/file.h"

namespace vyr::crypto {

std::optional<std::string> io_error_text(const Status& outcome) {
  if (outcome.ok()) return std::nullopt;
  return outcome.error();
}

Result<int64_t> map_sql_error(sqlite3* db, int rc) {
  // Any of the three success codes gives the connection's changed-row count; without a connection,
  // the failure code's generic text is used.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return int64_t{sqlite3_changes(db)};
  return err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Result<std::string> map_io_error(Result<std::optional<std::string>> read) {
  if (!read.ok()) return std::move(read).take_error();
  // A read that found no file becomes an error.
  if (!*read) return err(os_error_text(ENOENT));
  return std::move(**read);
}

}  // namespace vyr::crypto
