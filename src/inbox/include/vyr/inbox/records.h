// The inbox's records: one envelope, the connection status, and one digest batch, with their
// JSON forms (envelopes.json, the status object of "vyr-state", digest.json).
//
// These records are shared with the rest of the client; until the shared record library
// carries them, the inbox defines them here under the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr::inbox {

// The metadata of one published message. Only `id` is required; every key the client does not
// name is carried in `extra` and written back after the 18 named keys.
struct Envelope {
  std::string id;
  std::string topic_id;
  std::optional<std::string> topic_alias;
  std::optional<std::string> topic_label;
  std::string ts;
  std::string title;
  uint64_t body_bytes = 0;
  std::string sha256;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> schema;
  std::optional<std::string> body_type;
  std::optional<std::string> preview;
  std::optional<std::vector<std::string>> path;
  std::optional<std::string> run_id;
  std::optional<std::string> return_url;
  std::optional<uint64_t> delivered;
  std::optional<uint64_t> opens;
  std::optional<uint64_t> unique_opens;
  json::JsonMap extra;
};

const json::Schema<Envelope>& json_schema(const Envelope*);

// One Envelope from JSON text: an object, nothing but white space after it. Errors are the
// record reader's positioned texts ("missing field `id` at line 1 column 12").
Result<Envelope> read_envelope_json(std::string_view text);
// One Envelope from an already parsed value (a backfill page element); errors carry no position.
Result<Envelope> read_envelope_value(const nlohmann::json& value);
// The whole of envelopes.json: an array of envelopes and nothing else. Any fault fails it all.
Result<std::vector<Envelope>> read_envelope_list(std::string_view text);
// envelopes.json text for a store: pretty, all 18 keys always written, no final line feed.
std::string envelopes_json_text(const std::vector<Envelope>& store);

// An independent deep copy (the record is a value type; kept for the callers that name it).
inline Envelope clone_envelope(const Envelope& e) { return e; }

// "crypto"."mode" when it is a text, else "crypto_mode" when it is a text, else nothing.
std::optional<std::string> envelope_crypto_mode(const Envelope& e);

// The one live-delivery status of the application.
struct ConnectionStatus {
  enum class Kind { kNotConfigured, kOffline, kConnecting, kConnected, kReconnecting,
                    kAuthRequired, kServerTooOld };
  Kind kind = Kind::kNotConfigured;
  std::string detail;    // offline, auth_required
  uint64_t seconds = 0;  // reconnecting

  static ConnectionStatus not_configured() { return {Kind::kNotConfigured, {}, 0}; }
  static ConnectionStatus offline(std::string d) { return {Kind::kOffline, std::move(d), 0}; }
  static ConnectionStatus connecting() { return {Kind::kConnecting, {}, 0}; }
  static ConnectionStatus connected() { return {Kind::kConnected, {}, 0}; }
  static ConnectionStatus reconnecting(uint64_t s) { return {Kind::kReconnecting, {}, s}; }
  static ConnectionStatus auth_required(std::string d) {
    return {Kind::kAuthRequired, std::move(d), 0};
  }
  static ConnectionStatus server_too_old() { return {Kind::kServerTooOld, {}, 0}; }
  bool operator==(const ConnectionStatus&) const = default;
};

// The tray's words for a status ("Connecting…", "Reconnecting (5s)", "Offline: {}", …); also
// the text of the INFO line "connection {}".
std::string status_text(const ConnectionStatus& status);
// Compact JSON object: "kind", then "detail" (offline, auth_required) or "seconds"
// (reconnecting).
void write_connection_status_json(json::Writer& w, const ConnectionStatus& status);

enum class DigestMode : uint8_t { kOff = 0, kHourly = 1, kDaily = 2 };

// digest.json's text form of a mode, or the one-key object form {"hourly": null}.
Status json_read(json::Reader& r, DigestMode& mode);
void json_write(json::Writer& w, const DigestMode& mode);

// Trimmed, ASCII-lowered: "hourly" and "daily" pick those modes; every other text is off.
DigestMode parse_digest_mode(std::string_view text);
// "off", "hourly", "daily".
std::string_view digest_mode_name(DigestMode mode);

// One topic's pending digest batch.
struct Pending {
  std::string topic_id;
  DigestMode mode = DigestMode::kOff;
  uint64_t bucket = 0;
  std::vector<std::string> titles;
  uint32_t count = 0;
  std::string alias;
  bool operator==(const Pending&) const = default;
};

const json::Schema<Pending>& json_schema(const Pending*);

using PendingMap = std::unordered_map<std::string, Pending>;

// digest.json: {"pending": {key: Pending, ...}} (or the one-element array form). Any fault fails
// the whole text.
Result<PendingMap> read_digest_store(std::string_view text);
// digest.json text: pretty, no final line feed.
std::string digest_json_text(const PendingMap& pending);

}  // namespace vyr::inbox
