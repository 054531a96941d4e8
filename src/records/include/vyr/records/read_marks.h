// Read marks: the ids of the envelopes the user has opened, kept in read.json in the application
// directory so the inbox can show the others as unread across restarts.
//
// read.json is one JSON array of strings, written pretty (two-space indentation), whole and in
// place, without a final line feed; "[]" for no marks. The order of the ids has no meaning.
#pragma once

#include <string>
#include <unordered_set>

namespace vyr {

inline constexpr char kReadMarksFileName[] = "read.json";

// Adds the ids of data_dir/read.json to `read_ids`. The file counts whole or not at all: a
// missing file adds nothing; an unreadable file, a text that is not one array of strings, or
// anything but blanks after the array adds nothing either, and the file is kept aside as damaged
// with one WARN (load_stored_file).
// REQUIRES: the caller holds the AppData lock when `read_ids` is AppData's.
void load_read_ids(const std::string& data_dir, std::unordered_set<std::string>& read_ids);

// Writes `read_ids` to data_dir/read.json (created 0600 or truncated, no temporary file). A
// failed write is dropped: nothing is logged and the caller is not told.
// REQUIRES: the caller holds the AppData lock when `read_ids` is AppData's.
void save_read_ids(const std::string& data_dir, const std::unordered_set<std::string>& read_ids);

// The text save_read_ids writes, in the set's iteration order.
std::string read_ids_json_text(const std::unordered_set<std::string>& read_ids);

}  // namespace vyr
