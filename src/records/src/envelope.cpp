#include "vyr/records/envelope.h"

#include <nlohmann/json.hpp>

#include "vyr/util/file.h"

namespace vyr {

const json::Schema<Envelope>& json_schema(const Envelope*) {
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

void write_envelopes_text(const std::string& path, const std::string& text) {
  // The service sends again what a crash loses, so no flush; a failure is logged and the
  // previous file stays.
  (void)save_store_file(path, text, Durability::kAtomic);
}

}  // namespace vyr
