// Reading and writing config.json. The reader is all-or-nothing: a file that breaks any rule is
// ignored as a whole, so a half-understood file can never overwrite good settings piecemeal.
#include "vyr/config/config.h"
#include "vyr/util/file.h"
#include "vyr/util/json.h"

namespace vyr {
// Record shapes of config.json for the strict reader (found by argument lookup).
const json::Schema<Subscription>& json_schema(const Subscription*) {
  static const json::Schema<Subscription> schema = [] {
    json::Schema<Subscription> s(
        "Subscription",
        {json::required("topic_id", &Subscription::topic_id),
         json::field("local_alias", &Subscription::local_alias),
         json::field("muted", &Subscription::muted), json::field("hidden", &Subscription::hidden),
         json::field_or("loudness", &Subscription::loudness, uint8_t{3}),
         json::field("digest", &Subscription::digest),
         json::field_omit_absent("token", &Subscription::token)});
    s.positional();
    return s;
  }();
  return schema;
}

const json::Schema<Config>& json_schema(const Config*) {
  static const json::Schema<Config> schema = [] {
    json::Schema<Config> s(
        "Config",
        {json::field("env", &Config::env),
         // A usable file without the key comes from an older client: run the legacy migration.
         json::field_or("endpoint_set", &Config::endpoint_set, false),
         json::field("http_base", &Config::http_base), json::field("ws_base", &Config::ws_base),
         json::field("topic_id", &Config::topic_id),
         json::field_omit_absent("token", &Config::token),
         json::field_omit_absent("session", &Config::session),
         json::field_omit_absent("device", &Config::device),
         json::field("subscriptions", &Config::subscriptions),
         json::field("group_by_run", &Config::group_by_run), json::field("dnd", &Config::dnd),
         json::field("preview_on_lock", &Config::preview_on_lock),
         json::field("keep_unfollowed", &Config::keep_unfollowed),
         json::field_omit_absent("diagnostics", &Config::diagnostics),
         json::field("pending_follows", &Config::pending_follows),
         json::field("pending_prefs", &Config::pending_prefs)});
    s.positional();
    return s;
  }();
  return schema;
}

Result<Config> parse_config_json(std::string_view text, const Endpoints& endpoints) {
  json::Reader reader(text);
  // Keys missing from a usable file keep these values (the production bases in particular).
  Config c = default_config(endpoints);
  VYR_TRY_STATUS(json::read_value(reader, c));
  VYR_TRY_STATUS(reader.finish());
  return c;
}

std::string config_json_text(const Config& c) { return json::to_pretty(c) + "\n"; }

Status write_config(const std::filesystem::path& path, const Config& config) {
  if (path.has_parent_path()) VYR_TRY_STATUS(create_private_dir(path.parent_path()));
  // Settings exist nowhere else: flushed before the save counts.
  return replace_file(path.string(), config_json_text(config), Durability::kDurable);
}

}  // namespace vyr
