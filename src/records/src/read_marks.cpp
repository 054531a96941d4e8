#include "vyr/records/read_marks.h"

#include <optional>
#include <vector>

#include "vyr/util/file.h"
#include "vyr/util/json.h"

namespace vyr {

namespace {

std::string read_marks_path(const std::string& data_dir) {
  return data_dir + "/" + kReadMarksFileName;
}

}  // namespace

void load_read_ids(const std::string& data_dir, std::unordered_set<std::string>& read_ids) {
  // Parse into a separate list first so a fault part-way adds nothing.
  std::vector<std::string> ids;
  load_stored_file(read_marks_path(data_dir), [&](std::string_view bytes) -> Status {
    auto parsed = json::parse<std::vector<std::string>>(bytes);
    if (!parsed.ok()) return std::move(parsed).take_error();
    ids = std::move(*parsed);
    return {};
  });
  for (auto& id : ids) read_ids.insert(std::move(id));
}

std::string read_ids_json_text(const std::unordered_set<std::string>& read_ids) {
  json::Writer w(/*pretty=*/true);
  w.begin_array();
  for (const auto& id : read_ids) w.string(id);
  w.end_array();
  return w.take();
}

void save_read_ids(const std::string& data_dir, const std::unordered_set<std::string>& read_ids) {
  // Read marks exist nowhere else: flushed before the save counts. They stay in memory either
  // way; a later save may succeed.
  (void)save_store_file(read_marks_path(data_dir), read_ids_json_text(read_ids),
                        Durability::kDurable);
}

}  // namespace vyr
