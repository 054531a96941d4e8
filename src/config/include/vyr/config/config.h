// Settings: the Config record, config.json, the endpoint pairs and the environment overrides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/env.h"
#include "vyr/util/result.h"

namespace vyr {

// One followed topic. Fields are in config.json's key order.
struct Subscription {
  std::string topic_id;  // required in config.json
  std::string local_alias;
  bool muted = false;
  bool hidden = false;
  uint8_t loudness = 3;  // 0..5 as written by the commands; any 0..255 is read unchanged
  std::string digest;    // "off", "hourly", "daily"; anything else counts as off
  // Read from older files so the secret can move into the credential store; written back only
  // while that move has not succeeded.
  std::optional<std::string> token;

  bool operator==(const Subscription&) const = default;
};

// The persisted settings. Fields are in config.json's key order.
struct Config {
  std::string env = "prod";
  bool endpoint_set = true;
  std::string http_base;
  std::string ws_base;
  std::string topic_id;
  // Legacy secrets (see Subscription::token): present only while not yet moved into the
  // credential store.
  std::optional<std::string> token;
  std::optional<std::string> session;
  std::optional<std::string> device;
  std::vector<Subscription> subscriptions;
  bool group_by_run = false;
  bool dnd = false;
  bool preview_on_lock = false;
  bool keep_unfollowed = false;
  std::optional<bool> diagnostics;           // absent counts as on
  std::vector<std::string> pending_follows;  // followed signed out: for the next sign-in's account
  std::vector<std::string> pending_prefs;
  // What waits for one account (its switches, topics followed and unfollowed while it was signed
  // in) lives in account_pending.json under that account; config.json keeps its shape, which older
  // clients read positionally too (their pending_follows count as followed signed out).

  bool operator==(const Config&) const = default;
};

// The production and development endpoint pairs. Fixed when the program is built; the core is
// constructed with them so tests can point at their own service.
struct Endpoints {
  std::string prod_http;
  std::string prod_ws;
  std::string dev_http;
  std::string dev_ws;

  // The pairs compiled into this build (CMake cache variables).
  static Endpoints from_build();
};

// Appends the trimmed topic id to pending_follows unless it is empty or already there.
void queue_pending_follow(Config& config, std::string_view topic_id);

// The Config defaults: env "prod", endpoint_set true, the production pair, nothing else set.
Config default_config(const Endpoints& endpoints);

// Trim white space, then remove every trailing "/".
std::string trim_base_url(std::string_view text);

// trim_base_url, then remove one trailing "/$default" and again every trailing "/".
std::string normalize_ws_base(std::string_view text);

// Checks both (already normalised) bases: TLS schemes, no "/$default", hosts of the two pairs.
// Returns the first failing check's message.
Status validate_endpoints(std::string_view http_base, std::string_view ws_base,
                          const Endpoints& endpoints);

// Turns the single topic_id of older settings into a subscription (with `token` when it looks
// valid, else the Config's own token) and fills topic_id from the first subscription.
void migrate_legacy_topic(Config& config, std::string_view token);

// Parses config.json text. Any fault (not JSON, trailing text, duplicate key, wrong type, a
// subscription without topic_id, a loudness outside 0..255) rejects the whole text. `defaults`
// supplies the bases used when a usable file lacks them.
Result<Config> parse_config_json(std::string_view text, const Endpoints& endpoints);

// Reads `dir`/config.json (defaults when missing; an unusable file is kept aside as damaged with
// one WARN, see load_stored_file, and the defaults are used), migrates legacy endpoints, applies
// the VYR_* environment overrides and normalises both bases. Writes no settings.
Config load_config(const std::filesystem::path& dir, const Endpoints& endpoints, const Env& env);

// The JSON text written for `config`: keys in declaration order, absent optionals omitted,
// two-space indentation, final line feed.
std::string config_json_text(const Config& config);

// Writes `config` to `path` through a temporary of its own beside it (see replace_file), flushed,
// and a replacing rename. The parent directory is created (0700) when missing; the files are 0600.
// On failure the old file is untouched, the temporary file is gone and the error reads "cannot save
// <path>: <system text>".
Status write_config(const std::filesystem::path& path, const Config& config);

// What config.json receives: a copy of `config` in which a legacy secret (token, session,
// device) is kept only while it still names the live value given here (so a sign-out or a
// replaced token never resurrects an old copy). Secrets that live in the credential store are
// never written.
Config config_to_save(const Config& config, std::string_view token, std::string_view session,
                      std::string_view device_key);

// ---- Files and folders ----

// The application directory: $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config (the first
// that is set to a non-blank value), joined with "app.quolen.vyr".
Result<std::filesystem::path> application_dir(const Env& env);

// Creates `dir` and its missing ancestors; the directories it creates get mode 0700 (an existing
// directory keeps its mode).
Status create_private_dir(const std::filesystem::path& dir);

// The largest .env read: a file of a few settings, never more.
inline constexpr size_t kDotenvCap = size_t{1} << 20;

// Reads `dir`/.env: NAME=VALUE lines ("#" comments, blank lines and lines without "=" skipped;
// name and value trimmed, the value's surrounding quotes stripped) and sets each variable that
// is not set yet. A missing file sets nothing and is no error. A file that cannot be read, is not
// a regular file, is larger than kDotenvCap or is not UTF-8 sets nothing and returns one line
// saying why. Lines the environment cannot take (NUL, "=" in the name) are skipped.
Status read_dotenv(const std::filesystem::path& dir, Env& env);

}  // namespace vyr
