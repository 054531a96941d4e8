/*
 * Converts digest modes between their text forms and reads and writes digest.json. A free-text
 * setting goes through parse_digest_mode, which never fails. A mode in the file goes through
 * read_digest_mode, which accepts a name string or a one-key object and returns errors with the
 * reader's position. Pending and Store are described by static json::Schema tables that
 * json::parse and json::write_value use for both the object form and the positional array form.
 * read_digest_store unwraps the map, and write_digest_file renders pretty text and saves it
 * durably.
 */
#include "vyr/digest/digest.h"

#include "vyr/util/file.h"
#include "vyr/util/text.h"

namespace vyr {

// Only hourly gets 3600 seconds; daily and off both get 86400.
uint64_t digest_period_secs(DigestMode mode) {
  return mode == DigestMode::kHourly ? DIGEST_HOUR_SECS : DIGEST_DAY_SECS;
}

// Never fails: "  HOURLY \t" trims and lowers to "hourly", while "weekly" or "hour ly" fall to
// off.
DigestMode parse_digest_mode(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (t == "hourly") return DigestMode::kHourly;
  if (t == "daily") return DigestMode::kDaily;
  return DigestMode::kOff;
}

// kOff breaks out to the shared "off" return, which also covers any value outside the three
// enumerators.
std::string_view digest_mode_name(DigestMode mode) {
  switch (mode) {
    case DigestMode::kHourly:
      return "hourly";
    case DigestMode::kDaily:
      return "daily";
    case DigestMode::kOff:
      break;
  }
  return "off";
}

namespace {

// Used as the expected-type text in invalid-type errors, such as "expected enum DigestMode".
constexpr std::string_view kModeExpected = "enum DigestMode";

std::string unknown_mode(std::string_view name) {
  return "unknown variant " + json::backtick_quote(name) +
         ", expected one of `off`, `hourly`, `daily`";
}

}  // namespace

// Exact and case-sensitive, unlike parse_digest_mode: "Hourly" fails here.
Result<DigestMode> digest_mode_from_name(std::string_view name) {
  if (name == "off") return DigestMode::kOff;
  if (name == "hourly") return DigestMode::kHourly;
  if (name == "daily") return DigestMode::kDaily;
  return err(unknown_mode(name));
}

Status read_digest_mode(json::Reader& r, DigestMode* mode) {
  json::Next next = r.peek();
  if (next == json::Next::kString) {
    std::string name;
    VYR_TRY_STATUS(r.read_string(&name));
    auto m = digest_mode_from_name(name);
    if (!m.ok()) return r.error_here(m.error());
    *mode = *m;
    return {};
  }
  if (next != json::Next::kObject) return r.invalid_type(kModeExpected);
  // {"hourly": null}: one key naming the mode, with null (the mode carries no data).
  VYR_TRY_STATUS(r.begin_object(kModeExpected));
  // The key must be a string naming the mode.
  if (r.peek() != json::Next::kString) return r.invalid_type("variant identifier");
  std::string name;
  VYR_TRY_STATUS(r.read_string(&name));
  auto m = digest_mode_from_name(name);
  if (!m.ok()) return r.error_here(m.error());
  VYR_TRY_STATUS(r.colon());
  // The value must be null: {"daily":1} fails with "invalid type: integer `1`, expected unit".
  auto is_null = r.take_null();
  if (!is_null.ok()) return std::move(is_null).take_error();
  if (!*is_null) return r.invalid_type("unit");
  // The object must close after that single pair, so a second key such as
  // {"daily":null,"off":null} is refused.
  VYR_TRY_STATUS(r.end_variant_object());
  *mode = *m;
  return {};
}

Status json_read(json::Reader& r, DigestMode& mode) { return read_digest_mode(r, &mode); }

// Always writes the plain string form, never the object form.
void json_write(json::Writer& w, const DigestMode& mode) { w.string(digest_mode_name(mode)); }

// Built once on first use. positional() adds the array form of exactly six values in field order,
// so reordering the fields here changes that format.
const json::Schema<Pending>& json_schema(const Pending*) {
  static const json::Schema<Pending> schema =
      json::Schema<Pending>("Pending",
                            {
                                json::required("topic_id", &Pending::topic_id),
                                json::required("mode", &Pending::mode),
                                json::required("bucket", &Pending::bucket),
                                json::field("titles", &Pending::titles),
                                json::field("count", &Pending::count),
                                json::field("alias", &Pending::alias),
                            })
          .positional();
  return schema;
}

// With missing_take_defaults an empty array gives an empty map.
const json::Schema<Store>& json_schema(const Store*) {
  static const json::Schema<Store> schema =
      json::Schema<Store>("Store", {json::field("pending", &Store::pending)})
          .positional(/*missing_take_defaults=*/true);
  return schema;
}

Status read_pending_map(json::Reader& r, PendingMap* map) { return json::read_value(r, *map); }

Result<PendingMap> read_digest_store(std::string_view text) {
  auto store = json::parse<Store>(text);
  if (!store.ok()) return std::move(store).take_error();
  return std::move(store->pending);
}

std::string digest_json_text(const PendingMap& pending) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("pending");
  json::write_value(w, pending);
  w.end_object();
  return w.take();
}

// The directory is created only when the path has a slash past its first character, so
// "digest.json" and "/digest.json" skip this step. Its failure is ignored because the save then
// fails on its own.
void write_digest_file(const std::string& path, const PendingMap& pending) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) (void)create_dir_all(path.substr(0, slash));
  // A pending batch exists nowhere else until it is shown: flushed before the save counts.
  (void)save_store_file(path, digest_json_text(pending), Durability::kDurable);
}

}  // namespace vyr
