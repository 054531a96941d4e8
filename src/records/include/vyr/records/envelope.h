// The envelope record: the metadata of one published message as the service lists and pushes
// it, and the envelopes.json store file.
//
// Only "id" is required; every other declared field has a default, and every key the record
// does not declare is carried in `extra` with its value (a repeated key keeps its last value) and
// written back after the 18 declared keys, so fields the service adds later reach every reader.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr {

struct Envelope {
  std::string id;                          // required
  std::string topic_id;                    // "" when missing
  std::optional<std::string> topic_alias;  // null or missing: absent
  std::optional<std::string> topic_label;
  std::string ts;  // the service's ISO 8601 time
  std::string title;
  uint64_t body_bytes = 0;  // size of the body in bytes
  std::string sha256;       // of the body as served, 64 lowercase hex digits
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> schema;
  std::optional<std::string> body_type;  // "markdown", "json" or another name
  std::optional<std::string> preview;
  std::optional<std::vector<std::string>> path;
  std::optional<std::string> run_id;  // groups publishes of one run
  std::optional<std::string> return_url;
  std::optional<uint64_t> delivered;
  std::optional<uint64_t> opens;
  std::optional<uint64_t> unique_opens;
  json::JsonMap extra;  // every other key, with its value
};

// The stored envelopes, newest first: a deque, as each new one goes in at the front and the
// oldest leaves at the back, neither of which should move the others.
using EnvelopeList = std::deque<Envelope>;

// The declared shape (found by argument lookup by json::read_value / json::write_value).
const json::Schema<Envelope>& json_schema(const Envelope*);

// Reads one Envelope at the reader's position (it must be a JSON object; anything else fails
// with "invalid type: <found>, expected struct Envelope"). A declared key given twice fails with
// "duplicate field `<key>`"; a missing "id" with "missing field `id`". Errors carry
// " at line L column C" when the reader keeps positions.
Result<Envelope> read_envelope_json(json::Reader& reader);

// One Envelope that must be the whole of `text` apart from white space (a gateway frame).
Result<Envelope> read_envelope_json(std::string_view text);

// Reads one Envelope from an already parsed value: the same rules, but a duplicate key has
// already been collapsed (last wins) and errors carry no line and column.
Result<Envelope> read_envelope_value(const nlohmann::json& value);

// The list of envelopes.json: the whole text must be one JSON array whose every element reads
// as an Envelope, followed only by white space; else the error of the first fault.
Result<std::vector<Envelope>> read_envelope_list(std::string_view text);

// The longest text an envelope field keeps, in characters (Unicode scalar values). The service
// never sends more; a longer one would be rewritten with every later save of the store.
inline constexpr size_t ENVELOPE_TEXT_MAX_CHARS = 4096;

// Cuts every text longer than ENVELOPE_TEXT_MAX_CHARS to that many characters, never inside a
// character: the declared text fields, the entries of tags and path, and carried keys whose value
// is a text. return_url is dropped instead, as a link cut short leads somewhere else. When
// anything changed, logs one WARN naming the fields, e.g.
// "envelope m1: title, preview cut to 4096 characters"; returns whether anything changed.
bool cap_envelope_texts(Envelope& e);

// An independent deep copy, `extra` included.
inline Envelope clone_envelope(const Envelope& e) { return e; }

// The crypto mode the envelope names: the text at extra["crypto"]["mode"] when that is a text;
// otherwise extra["crypto_mode"] when that is a text; otherwise nothing.
std::optional<std::string> envelope_crypto_mode(const Envelope& e);

// envelopes.json text for `store` (any range of Envelope, in store order): pretty-printed with
// two-space indentation, every envelope with all 18 declared keys in order (null for an absent
// optional field) and then its carried keys; "[]" when empty; no final line feed.
template <class Range>
std::string envelopes_json_text(const Range& store) {
  json::Writer w(/*pretty=*/true);
  w.begin_array();
  for (const Envelope& e : store) json::write_value(w, e);
  w.end_array();
  return w.take();
}

// Writes envelopes.json at `path` whole and in place (created 0600 or truncated). A failure is
// dropped: nothing is logged and the caller is not told.
template <class Range>
void write_envelopes_file(const std::string& path, const Range& store);

// Non-template part of write_envelopes_file.
void write_envelopes_text(const std::string& path, const std::string& text);

template <class Range>
void write_envelopes_file(const std::string& path, const Range& store) {
  write_envelopes_text(path, envelopes_json_text(store));
}

}  // namespace vyr
