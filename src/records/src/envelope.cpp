/*
 * Supplies the Envelope JSON schema and the readers built on it, finds the crypto mode among the
 * carried keys, caps over-long texts, and writes envelopes.json. The schema lists the 18 declared
 * keys in the order they are written and carries every other key in extra. Every reader goes
 * through that schema, whether it reads from a reader, a whole text, an already parsed value or a
 * list. cap_envelope_texts cuts declared and carried texts to the character limit and logs what
 * changed in one line.
 */
#include "vyr/records/envelope.h"

#include <nlohmann/json.hpp>

#include "vyr/util/file.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr {

const json::Schema<Envelope>& json_schema(const Envelope*) {
  // The order of this list is the order in which each envelope's keys are written, and carry keeps
  // the undeclared keys in extra.
  static const json::Schema<Envelope> schema =
      json::Schema<Envelope>("Envelope",
                             {
                                 json::required("id", &Envelope::id),
                                 json::field("topic_id", &Envelope::topic_id),
                                 json::field("topic_alias", &Envelope::topic_alias),
                                 json::field("topic_label", &Envelope::topic_label),
                                 json::field("ts", &Envelope::ts),
                                 json::field("title", &Envelope::title),
                                 json::field("body_bytes", &Envelope::body_bytes),
                                 json::field("sha256", &Envelope::sha256),
                                 json::field("tags", &Envelope::tags),
                                 json::field("schema", &Envelope::schema),
                                 json::field("body_type", &Envelope::body_type),
                                 json::field("preview", &Envelope::preview),
                                 json::field("path", &Envelope::path),
                                 json::field("run_id", &Envelope::run_id),
                                 json::field("return_url", &Envelope::return_url),
                                 json::field("delivered", &Envelope::delivered),
                                 json::field("opens", &Envelope::opens),
                                 json::field("unique_opens", &Envelope::unique_opens),
                             })
          .carry(&Envelope::extra);
  return schema;
}

Result<Envelope> read_envelope_json(json::Reader& reader) {
  Envelope e;
  VYR_TRY_STATUS(json::read_value(reader, e));
  return e;
}

Result<Envelope> read_envelope_json(std::string_view text) { return json::parse<Envelope>(text); }

Result<Envelope> read_envelope_value(const nlohmann::json& value) {
  return json::parse_value<Envelope>(value);
}

Result<std::vector<Envelope>> read_envelope_list(std::string_view text) {
  return json::parse<std::vector<Envelope>>(text);
}

std::optional<std::string> envelope_crypto_mode(const Envelope& e) {
  if (e.extra.empty()) return std::nullopt;
  auto crypto = e.extra.find("crypto");
  // The nested form wins: with {"crypto":{"mode":"a"},"crypto_mode":"b"} the result is "a". A
  // crypto value that is not an object, or has no text mode, falls through to crypto_mode.
  if (crypto != e.extra.end()) {
    const nlohmann::json& v = crypto->second.get();
    if (v.is_object()) {
      auto mode = v.find("mode");
      if (mode != v.end() && mode->is_string()) return mode->get<std::string>();
    }
  }
  auto flat = e.extra.find("crypto_mode");
  if (flat != e.extra.end() && flat->second.get().is_string()) {
    return flat->second.get().get<std::string>();
  }
  return std::nullopt;
}

namespace {

// A text of at most `max` bytes has at most `max` characters: only longer ones are counted.
bool over_cap(const std::string& s) {
  return s.size() > ENVELOPE_TEXT_MAX_CHARS && char_count(s) > ENVELOPE_TEXT_MAX_CHARS;
}

bool cap_text(std::string& s) {
  if (!over_cap(s)) return false;
  s = take_chars(s, ENVELOPE_TEXT_MAX_CHARS);
  return true;
}

// The id as a log line shows it: a long one by its start.
std::string id_for_log(const std::string& id) {
  constexpr size_t kShown = 64;
  // An id of more than 64 characters shows as its first 64 followed by an ellipsis.
  return char_count(id) > kShown ? take_chars(id, kShown) + "\u2026" : id;
}

}  // namespace

bool cap_envelope_texts(Envelope& e) {
  std::vector<std::string> cut;
  // Each text field that was cut adds its name to cut, in the order the fields are checked here.
  auto one = [&](std::string& s, std::string_view name) {
    if (cap_text(s)) cut.emplace_back(name);
  };
  auto optional = [&](std::optional<std::string>& s, std::string_view name) {
    if (s) one(*s, name);
  };
  auto list = [&](std::optional<std::vector<std::string>>& v, std::string_view name) {
    if (!v) return;
    bool any = false;
    // cap_text comes first so that every item is capped. With any first, the items after the first
    // cut one would be skipped.
    for (auto& item : *v) any = cap_text(item) || any;
    if (any) cut.emplace_back(name);
  };
  // The id is named in the line below, so it is cut first.
  one(e.id, "id");
  one(e.topic_id, "topic_id");
  optional(e.topic_alias, "topic_alias");
  optional(e.topic_label, "topic_label");
  one(e.ts, "ts");
  one(e.title, "title");
  one(e.sha256, "sha256");
  list(e.tags, "tags");
  optional(e.schema, "schema");
  optional(e.body_type, "body_type");
  optional(e.preview, "preview");
  list(e.path, "path");
  optional(e.run_id, "run_id");
  // return_url gets the same limit but is removed instead of cut. A URL of up to 4096 characters
  // is left alone.
  const bool dropped_url = e.return_url && over_cap(*e.return_url);
  if (dropped_url) e.return_url.reset();
  // Only carried values that are texts are capped; objects, arrays, numbers and texts nested
  // inside them stay as they are. The logged name is the key cut to 64 characters.
  for (auto& [key, value] : e.extra) {
    nlohmann::json& v = value.get();
    if (!v.is_string()) continue;
    auto& text = v.get_ref<std::string&>();
    if (cap_text(text)) cut.push_back(take_chars(key, 64));
  }
  // Nothing was cut or dropped, so no line is logged.
  if (cut.empty() && !dropped_url) return false;

  std::string line = "envelope " + id_for_log(e.id) + ": ";
  for (size_t i = 0; i < cut.size(); ++i) line += (i == 0 ? "" : ", ") + cut[i];
  if (!cut.empty()) line += " cut to " + std::to_string(ENVELOPE_TEXT_MAX_CHARS) + " characters";
  // With both kinds of change the line reads e.g. "envelope m1: title cut to 4096 characters;
  // return_url dropped, longer than 4096 characters".
  if (dropped_url) {
    line += (cut.empty() ? "" : "; ") + std::string("return_url dropped, longer than ") +
            std::to_string(ENVELOPE_TEXT_MAX_CHARS) + " characters";
  }
  log_warn(line);
  return true;
}

// The Status from save_store_file is discarded, so the caller never learns whether the write
// succeeded.
void write_envelopes_text(const std::string& path, const std::string& text) {
  // The service sends again what a crash loses, so no flush; a failure is logged and the
  // previous file stays.
  (void)save_store_file(path, text, Durability::kAtomic);
}

}  // namespace vyr
