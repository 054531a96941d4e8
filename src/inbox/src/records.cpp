/*
 * Defines how envelopes, connection status and digest batches are read from and written to JSON.
 * Envelope and Pending register field schemas with the shared json layer, and Envelope keeps keys
 * it does not know in extra, which envelope_crypto_mode then searches. DigestMode is read from
 * either its bare name or a one-key object, but written only as the name. The digest store is read
 * as an object with a "pending" key or as a one-element array, and it is always written back as
 * the object form. Connection status has a display text and a JSON form whose extra keys depend on
 * its kind.
 */
#include "vyr/inbox/records.h"

#include <nlohmann/json.hpp>

#include "vyr/util/text.h"

namespace vyr::inbox {

const json::Schema<Envelope>& json_schema(const Envelope*) {
  using E = Envelope;
  // The schema is built once, on first use; C++ makes the initialization of a function-local
  // static run once even across threads. Only id is required, and every other field may be absent.
  static const json::Schema<E> schema = [] {
    json::Schema<E> s("Envelope",
                      {json::required("id", &E::id), json::field("topic_id", &E::topic_id),
                       json::field("topic_alias", &E::topic_alias),
                       json::field("topic_label", &E::topic_label), json::field("ts", &E::ts),
                       json::field("title", &E::title), json::field("body_bytes", &E::body_bytes),
                       json::field("sha256", &E::sha256), json::field("tags", &E::tags),
                       json::field("schema", &E::schema), json::field("body_type", &E::body_type),
                       json::field("preview", &E::preview), json::field("path", &E::path),
                       json::field("run_id", &E::run_id),
                       json::field("return_url", &E::return_url),
                       json::field("delivered", &E::delivered), json::field("opens", &E::opens),
                       json::field("unique_opens", &E::unique_opens)});
    // Keys that match no listed field go to extra, which is where envelope_crypto_mode looks for
    // crypto settings.
    s.carry(&E::extra);
    return s;
  }();
  return schema;
}

Result<Envelope> read_envelope_json(std::string_view text) { return json::parse<Envelope>(text); }

Result<Envelope> read_envelope_value(const nlohmann::json& value) {
  return json::parse_value<Envelope>(value);
}

Result<std::vector<Envelope>> read_envelope_list(std::string_view text) {
  return json::parse<std::vector<Envelope>>(text);
}

std::string envelopes_json_text(const std::vector<Envelope>& store) { return json::to_pretty(store); }

// The nested form {"crypto": {"mode": ...}} is checked first. If it is missing or has no string
// mode, a flat "crypto_mode" string is tried. Example: {"crypto": {"mode": 5}, "crypto_mode": "x"}
// gives "x", and with neither key the result is empty.
std::optional<std::string> envelope_crypto_mode(const Envelope& e) {
  if (e.extra.empty()) return std::nullopt;
  if (auto it = e.extra.find("crypto"); it != e.extra.end()) {
    const nlohmann::json& v = it->second.get();
    if (v.is_object()) {
      auto m = v.find("mode");
      if (m != v.end() && m->is_string()) return m->get<std::string>();
    }
  }
  if (auto it = e.extra.find("crypto_mode"); it != e.extra.end()) {
    const nlohmann::json& v = it->second.get();
    if (v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

std::string status_text(const ConnectionStatus& s) {
  using K = ConnectionStatus::Kind;
  switch (s.kind) {
    case K::kNotConfigured: return "Not configured";
    // Only offline and auth required add their detail after a colon, and only when the detail is
    // non-empty.
    case K::kOffline: return s.detail.empty() ? "Offline" : "Offline: " + s.detail;
    case K::kConnecting: return "Connecting\u2026";
    case K::kConnected: return "Connected";
    case K::kReconnecting: return "Reconnecting (" + std::to_string(s.seconds) + "s)";
    case K::kAuthRequired:
      return s.detail.empty() ? "Auth required" : "Auth required: " + s.detail;
    case K::kServerTooOld: return "Server too old";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "";
}

void write_connection_status_json(json::Writer& w, const ConnectionStatus& s) {
  using K = ConnectionStatus::Kind;
  // Indexed by the enum's numeric value, so this order must follow the declaration order of
  // ConnectionStatus::Kind, and a new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {"not_configured", "offline",       "connecting",
                                                "connected",      "reconnecting",  "auth_required",
                                                "server_too_old"};
  w.begin_object();
  w.key("kind");
  w.string(kNames[static_cast<int>(s.kind)]);
  // Only offline and auth_required carry detail, and only reconnecting carries seconds. Every
  // other kind is written as {"kind": ...} alone.
  if (s.kind == K::kOffline || s.kind == K::kAuthRequired) {
    w.key("detail");
    w.string(s.detail);
  } else if (s.kind == K::kReconnecting) {
    w.key("seconds");
    w.unsigned_int(s.seconds);
  }
  w.end_object();
}

DigestMode parse_digest_mode(std::string_view text) {
  // Lenient: the text is trimmed and lowercased, so " Daily " gives daily. Anything unrecognized,
  // the empty string included, is off.
  std::string t = ascii_lower(trim_white_space(text));
  if (t == "hourly") return DigestMode::kHourly;
  if (t == "daily") return DigestMode::kDaily;
  return DigestMode::kOff;
}

std::string_view digest_mode_name(DigestMode mode) {
  switch (mode) {
    case DigestMode::kHourly: return "hourly";
    case DigestMode::kDaily: return "daily";
    case DigestMode::kOff: break;
  }
  return "off";
}

namespace {

// The mode's exact name, as digest.json writes it.
Status digest_mode_from_name(json::Reader& r, const std::string& name, DigestMode* out) {
  // Unlike parse_digest_mode, this match is exact and case-sensitive, so "Hourly" is an error
  // here.
  if (name == "off") *out = DigestMode::kOff;
  else if (name == "hourly") *out = DigestMode::kHourly;
  else if (name == "daily") *out = DigestMode::kDaily;
  else
    return r.error_here("unknown variant `" + name +
                        "`, expected one of `off`, `hourly`, `daily`");
  return {};
}

}  // namespace

// The text form, or the one-key object form {"hourly": null}.
Status json_read(json::Reader& r, DigestMode& mode) {
  if (r.peek() == json::Next::kString) {
    std::string name;
    VYR_TRY_STATUS(r.read_string(&name));
    return digest_mode_from_name(r, name, &mode);
  }
  // In the object form the key names the mode and its value must be null, as in {"daily": null}.
  // An empty object is an error, and so is any non-null value.
  if (r.peek() != json::Next::kObject) return r.invalid_type("enum DigestMode");
  VYR_TRY_STATUS(r.begin_object("enum DigestMode"));
  std::string name;
  auto more = r.next_key(&name);
  if (!more.ok()) return std::move(more).take_error();
  if (!*more) return r.error_here("invalid type: map, expected enum DigestMode");
  VYR_TRY_STATUS(digest_mode_from_name(r, name, &mode));
  VYR_TRY_STATUS(r.colon());
  auto null = r.take_null();
  if (!null.ok()) return std::move(null).take_error();
  if (!*null) return r.invalid_type("unit variant");
  return r.end_object();
}

void json_write(json::Writer& w, const DigestMode& mode) { w.string(digest_mode_name(mode)); }

const json::Schema<Pending>& json_schema(const Pending*) {
  using P = Pending;
  static const json::Schema<P> schema = [] {
    // topic_id, mode and bucket are required; titles, count and alias may be missing.
    json::Schema<P> s("Pending", {json::required("topic_id", &P::topic_id),
                                  json::required("mode", &P::mode),
                                  json::required("bucket", &P::bucket),
                                  json::field("titles", &P::titles),
                                  json::field("count", &P::count),
                                  json::field("alias", &P::alias)});
    s.positional();
    return s;
  }();
  return schema;
}

namespace {

using OrderedPending = std::map<std::string, Pending>;

// Entries are read into a std::map first, so they arrive in key order, and only then replace what
// out held. If reading fails, the macro returns before out is cleared, so out keeps its old
// content.
Status read_pending_map(json::Reader& r, PendingMap* out) {
  OrderedPending m;
  VYR_TRY_STATUS(json::read_value(r, m));
  out->clear();
  for (auto& [k, v] : m) out->insert_or_assign(k, std::move(v));
  return {};
}

}  // namespace

Result<PendingMap> read_digest_store(std::string_view text) {
  json::Reader r(text);
  PendingMap map;
  json::Next next = r.peek();
  // Object form: unknown keys are skipped, a second "pending" is an error, and a store without
  // "pending" yields an empty map.
  if (next == json::Next::kObject) {
    VYR_TRY_STATUS(r.begin_object("struct Store"));
    bool seen = false;
    std::string key;
    for (;;) {
      auto more = r.next_key(&key);
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) break;
      VYR_TRY_STATUS(r.colon());
      if (key == "pending") {
        if (seen) return r.error_here("duplicate field `pending`", true);
        seen = true;
        VYR_TRY_STATUS(read_pending_map(r, &map));
      } else {
        VYR_TRY_STATUS(r.skip());
      }
    }
    VYR_TRY_STATUS(r.end_object());
  } else if (next == json::Next::kArray) {
    VYR_TRY_STATUS(r.begin_array("struct Store"));
    auto more = r.next_element();
    if (!more.ok()) return std::move(more).take_error();
    if (*more) {
      VYR_TRY_STATUS(read_pending_map(r, &map));
      auto extra = r.next_element();
      if (!extra.ok()) return std::move(extra).take_error();
      if (*extra) return r.error_here("trailing characters");
    }
    VYR_TRY_STATUS(r.end_array());
  } else {
    return r.invalid_type("struct Store");
  }
  VYR_TRY_STATUS(r.finish());
  return map;
}

// Always writes the object form {"pending": {...}}, which read_digest_store reads back. Entries
// follow the map's own iteration order.
std::string digest_json_text(const PendingMap& pending) {
  json::Writer w(true);
  w.begin_object();
  w.key("pending");
  w.begin_object();
  for (const auto& [key, batch] : pending) {
    w.key(key);
    json::write_value(w, batch);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace vyr::inbox
