/*
 * Builds the client's Config at start: load_config starts from the production defaults, takes
 * config.json only when it parses as a whole, moves bases left by older clients to production,
 * then lets VYR_* variables and the chosen env replace only bases still at the production default,
 * and trims both bases last. validate_endpoints accepts a pair only over TLS and only when both
 * hosts are the build's production or development hosts. config_to_save keeps a legacy secret only
 * while it matches the live one. read_dotenv fills variables not already set from a .env file in
 * the given directory.
 */
#include "vyr/config/config.h"

#include "vyr/config/build_constants.h"
#include "vyr/config/tokens.h"
#include "vyr/util/file.h"
#include "vyr/util/text.h"

namespace vyr {
namespace {

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The host part of a base: after the first "://", up to the first "/" and then the first "?",
// ASCII letters lower-cased; a port or user part stays in it.
std::string host_of(std::string_view base) {
  size_t scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('?'));
  return ascii_lower(rest);
}

// A variable's value when it is set and valid text.
std::optional<std::string> text_var(const Env& env, const std::string& name) {
  return env.get(name);
}

}  // namespace

Endpoints Endpoints::from_build() {
  return Endpoints{build::kProdHttpBase, build::kProdWsBase, build::kDevHttpBase,
                   build::kDevWsBase};
}

// Only the new id is trimmed before it is compared, so the queue keeps first-request order and
// ignores blank ids and repeats.
void queue_pending_follow(Config& config, std::string_view topic_id) {
  std::string t(trim_white_space(topic_id));
  if (t.empty()) return;
  for (const auto& p : config.pending_follows)
    if (p == t) return;
  config.pending_follows.push_back(std::move(t));
}

// Only the bases are set; every other field keeps Config's defaults.
Config default_config(const Endpoints& endpoints) {
  Config c;
  c.http_base = endpoints.prod_http;
  c.ws_base = endpoints.prod_ws;
  return c;
}

std::string trim_base_url(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string normalize_ws_base(std::string_view text) {
  std::string t = trim_base_url(text);
  static constexpr std::string_view kDefault = "/$default";
  if (t.size() >= kDefault.size() &&
      t.compare(t.size() - kDefault.size(), kDefault.size(), kDefault) == 0) {
    t.resize(t.size() - kDefault.size());
    while (!t.empty() && t.back() == '/') t.pop_back();
  }
  return t;
}

// The checks run in this order and the first failure is returned. The API and gateway hosts are
// matched separately, so a production API with a development gateway passes.
Status validate_endpoints(std::string_view http_base, std::string_view ws_base,
                          const Endpoints& endpoints) {
  if (!starts_with(http_base, "https://")) return err("http_base must be https:// (TLS only)");
  if (!starts_with(ws_base, "wss://")) return err("ws_base must be wss:// (TLS only)");
  if (ws_base.find("/$default") != std::string_view::npos) {
    return err("ws_base must not include /$default on the custom domain");
  }
  // Paths and letter case are ignored when hosts are compared, but a port or user part counts:
  // "api.x:8443" is not "api.x".
  std::string api = host_of(http_base), gw = host_of(ws_base);
  std::string prod_api = host_of(endpoints.prod_http), dev_api = host_of(endpoints.dev_http);
  std::string prod_gw = host_of(endpoints.prod_ws), dev_gw = host_of(endpoints.dev_ws);
  if ((api == prod_api || api == dev_api) && (gw == prod_gw || gw == dev_gw)) return ok_status();
  return err("unknown host " + api + " / " + gw + " (want " + dev_api + " or " + prod_api +
             ", and " + dev_gw + " or " + prod_gw + ")");
}

void migrate_legacy_topic(Config& config, std::string_view token) {
  if (config.subscriptions.empty()) {
    std::string_view topic = trim_white_space(config.topic_id);
    if (topic.empty()) return;
    Subscription s;
    s.topic_id = std::string(topic);
    s.digest = "off";
    s.token =
        token_looks_valid(token) ? std::optional<std::string>(std::string(token)) : config.token;
    config.subscriptions.push_back(std::move(s));
  }
  if (config.topic_id.empty()) config.topic_id = config.subscriptions.front().topic_id;
}

Config load_config(const std::filesystem::path& dir, const Endpoints& endpoints, const Env& env) {
  Config c = default_config(endpoints);
  // c is replaced only when the whole file parses. Otherwise it keeps the defaults set above.
  load_stored_file((dir / "config.json").string(), [&](std::string_view text) -> Status {
    auto parsed = parse_config_json(text, endpoints);
    if (!parsed.ok()) return std::move(parsed).take_error();
    c = std::move(parsed).value();
    return {};
  });

  // Settings of older clients: bases that were never chosen under the current rules.
  if (!c.endpoint_set) {
    // An old file with both bases blank, or exactly the development pair, is moved to production,
    // and any other pair stays as chosen. The flag is set either way, so a config saved from here
    // skips this step.
    bool both_empty = trim_white_space(c.http_base).empty() && trim_white_space(c.ws_base).empty();
    bool dev_pair = trim_base_url(c.http_base) == endpoints.dev_http &&
                    normalize_ws_base(c.ws_base) == endpoints.dev_ws;
    if (both_empty || dev_pair) {
      c.env = "prod";
      c.http_base = endpoints.prod_http;
      c.ws_base = endpoints.prod_ws;
    }
    c.endpoint_set = true;
  }

  // Environment overrides replace only what is still at the production default.
  bool http_from_var = false, ws_from_var = false;
  // A variable replaces a base only while that base still equals the production default, so a base
  // chosen in config.json wins over it. An empty variable is ignored.
  if (auto v = text_var(env, "VYR_HTTP_BASE");
      v && !v->empty() && c.http_base == endpoints.prod_http) {
    c.http_base = *v;
    http_from_var = true;
  }
  if (auto v = text_var(env, "VYR_WS_BASE"); v && !v->empty() && c.ws_base == endpoints.prod_ws) {
    c.ws_base = *v;
    ws_from_var = true;
  }
  if (auto v = text_var(env, "VYR_ENV"); v && !v->empty()) c.env = *v;
  // "", "prod" or "dev" in any case, after trimming, select a pair; any other env text leaves the
  // bases alone.
  std::string pair = ascii_lower(trim_white_space(c.env));
  const std::string* http_pair = nullptr;
  const std::string* ws_pair = nullptr;
  if (pair.empty() || pair == "prod") {
    http_pair = &endpoints.prod_http;
    ws_pair = &endpoints.prod_ws;
  } else if (pair == "dev") {
    http_pair = &endpoints.dev_http;
    ws_pair = &endpoints.dev_ws;
  }
  if (http_pair) {
    // With VYR_ENV=dev and no config.json, both bases are still the production defaults here, so
    // they become the development pair. A base set from a variable is left as it is.
    if (!http_from_var && c.http_base == endpoints.prod_http) c.http_base = *http_pair;
    if (!ws_from_var && c.ws_base == endpoints.prod_ws) c.ws_base = *ws_pair;
  }
  // VYR_TOPIC_ID is used only when no topic id came from the file, and it is taken as is, even
  // when empty.
  if (c.topic_id.empty()) {
    if (auto v = text_var(env, "VYR_TOPIC_ID")) c.topic_id = *v;
  }

  c.http_base = trim_base_url(c.http_base);
  c.ws_base = normalize_ws_base(c.ws_base);
  return c;
}

// A legacy secret is kept only when the live value is non-empty and equals the secret's normalised
// form. Legacy " Bearer x" with live "x" stays; with live "" or "y" it is dropped.
Config config_to_save(const Config& config, std::string_view token, std::string_view session,
                      std::string_view device_key) {
  Config out = config;
  auto keep_if_live = [](std::optional<std::string>& legacy, std::string_view live) {
    if (legacy && (live.empty() || normalize_token(*legacy) != live)) legacy.reset();
  };
  keep_if_live(out.token, token);
  keep_if_live(out.session, session);
  keep_if_live(out.device, device_key);
  return out;
}

// APPDATA is tried first, then XDG_CONFIG_HOME, each used directly; only HOME gets ".config" added
// beneath it.
Result<std::filesystem::path> application_dir(const Env& env) {
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME"}) {
    if (auto v = env.get_non_blank(name)) return std::filesystem::path(*v) / "app.quolen.vyr";
  }
  if (auto home = env.get_non_blank("HOME")) {
    return std::filesystem::path(*home) / ".config" / "app.quolen.vyr";
  }
  return err(
      "cannot find the application data folder: none of APPDATA, XDG_CONFIG_HOME, HOME is set");
}

Status create_private_dir(const std::filesystem::path& dir) {
  // Mode 0700 asks for a folder that only its owner can read, write and enter.
  return create_dir_all(dir.string(), 0700);
}

// A missing .env is not an error. A read failure or non-UTF-8 text is reported before any variable
// is set.
Status read_dotenv(const std::filesystem::path& dir, Env& env) {
  const std::string path = (dir / ".env").string();
  auto bytes = read_stored_file(path, kDotenvCap);
  if (!bytes.ok()) return err(path + " not read: " + bytes.error());
  if (!bytes.value().has_value()) return {};
  if (!is_valid_utf8(*bytes.value())) return err(path + " not read: not UTF-8 text");
  std::string_view rest = *bytes.value();
  while (!rest.empty()) {
    // A last line without a newline is still read.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_white_space(line);
    // Comments, blank lines and lines without "=" are skipped, while "A=" gives A the empty value.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_white_space(line.substr(0, eq));
    // `  KEY = "a b"  ` yields name "KEY" and value "a b". Quotes are stripped in any number from
    // both ends: `'"x"'` becomes "x".
    std::string value = strip_quotes(trim_white_space(line.substr(eq + 1)));
    if (name.empty()) continue;
    // A line the environment cannot take is skipped.
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    // Only variables the caller of the process has not set (an empty value counts as set).
    env.set_if_unset(std::string(name), value);
  }
  return {};
}

}  // namespace vyr
