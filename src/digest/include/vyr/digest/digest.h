// Digest batches: the records of a followed topic's pending digest and the digest.json file
// that carries them across restarts. (The batching steps build on these.)
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr {

// One byte: off (0), hourly (1), daily (2). Written in digest.json as "off", "hourly", "daily".
enum class DigestMode : uint8_t { kOff = 0, kHourly = 1, kDaily = 2 };

inline constexpr uint64_t DIGEST_HOUR_SECS = 3600;
inline constexpr uint64_t DIGEST_DAY_SECS = 86400;
inline constexpr size_t DIGEST_MAX_TITLES = 5;
inline constexpr std::chrono::seconds DIGEST_FLUSH_INTERVAL{30};
inline constexpr size_t NOTIFY_TEXT_CHARS = 80;

// The period length of a mode: DIGEST_HOUR_SECS for hourly, DIGEST_DAY_SECS for every other mode.
uint64_t digest_period_secs(DigestMode mode);

// The per-topic setting (a free text) as a mode: trimmed of White_Space and ASCII-lowered,
// "hourly" gives hourly, "daily" gives daily, every other text (the empty one included) off.
DigestMode parse_digest_mode(std::string_view text);

// The canonical text of a mode: "off", "hourly" or "daily".
std::string_view digest_mode_name(DigestMode mode);

// The mode named exactly (case-sensitive) "off", "hourly" or "daily"; any other name fails with
// "unknown variant `<name>`, expected one of `off`, `hourly`, `daily`".
Result<DigestMode> digest_mode_from_name(std::string_view name);

// One mode in digest.json: its name as a JSON string, or an object with the name as its only
// key and null as its value. Errors are positioned like every reader error.
Status read_digest_mode(json::Reader& r, DigestMode* mode);

// JSON forms used by the record machinery (json::read_value / json::write_value).
Status json_read(json::Reader& r, DigestMode& mode);
void json_write(json::Writer& w, const DigestMode& mode);

// One batch of one topic.
struct Pending {
  std::string topic_id;                // the topic of the batch
  DigestMode mode = DigestMode::kOff;  // the mode it was collected under
  uint64_t bucket = 0;                 // Unix seconds / period of `mode`, at its first envelope
  std::vector<std::string> titles;     // newest titles, oldest first (at most 5 by the digest step)
  uint32_t count = 0;                  // envelopes in the batch, saturating at 4294967295
  std::string alias;                   // the topic's display name

  friend bool operator==(const Pending&, const Pending&) = default;
};

// Object form: "topic_id", "mode" and "bucket" required; "titles", "count", "alias" default;
// other keys skipped; a key twice refused. Array form: exactly the six values in field order.
const json::Schema<Pending>& json_schema(const Pending*);

// The batches by topic key (no order).
using PendingMap = std::unordered_map<std::string, Pending>;

// The root of digest.json: {"pending": {key: Pending, ...}}.
struct Store {
  PendingMap pending;
};

// Object form: "pending" (missing: empty map; twice: refused), other keys skipped. Array form:
// the map as its only element (an empty array: empty map).
const json::Schema<Store>& json_schema(const Store*);

// The map of one "pending" value: an object from topic key to Pending; a later duplicate key
// replaces an earlier one.
Status read_pending_map(json::Reader& r, PendingMap* map);

// The whole of digest.json: one Store followed only by white space; the first fault's error
// otherwise (the caller then starts with an empty map).
Result<PendingMap> read_digest_store(std::string_view text);

// digest.json text: pretty, two-space indentation, {"pending": {...}} with one entry per batch
// in the map's iteration order ("pending": {} when empty), no final line feed.
std::string digest_json_text(const PendingMap& pending);

// Writes digest.json at `path` whole and in place (created 0600 or truncated), first creating
// its directory (0700) when missing. Failures are dropped: nothing is logged, the caller is not
// told.
void write_digest_file(const std::string& path, const PendingMap& pending);

}  // namespace vyr
