// The one connection status of live delivery, and its JSON form: an object whose key "kind"
// names the kind, followed by "detail" (offline, auth_required) or "seconds" (reconnecting).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr {

struct ConnectionStatus {
  enum class Kind {
    kNotConfigured,  // a base address is empty or no topic is followed
    kOffline,        // detail: why a backfill failed
    kConnecting,     // at the start of each sync generation
    kConnected,      // a gateway handshake was accepted
    kReconnecting,   // seconds: the wait before the next attempt
    kAuthRequired,   // detail
    kServerTooOld,
  };

  Kind kind = Kind::kNotConfigured;
  std::string detail;    // offline and auth_required only
  uint64_t seconds = 0;  // reconnecting only

  static ConnectionStatus not_configured() { return {Kind::kNotConfigured, {}, 0}; }
  static ConnectionStatus offline(std::string detail) {
    return {Kind::kOffline, std::move(detail), 0};
  }
  static ConnectionStatus connecting() { return {Kind::kConnecting, {}, 0}; }
  static ConnectionStatus connected() { return {Kind::kConnected, {}, 0}; }
  static ConnectionStatus reconnecting(uint64_t seconds) {
    return {Kind::kReconnecting, {}, seconds};
  }
  static ConnectionStatus auth_required(std::string detail) {
    return {Kind::kAuthRequired, std::move(detail), 0};
  }
  static ConnectionStatus server_too_old() { return {Kind::kServerTooOld, {}, 0}; }

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// "not_configured", "offline", "connecting", "connected", "reconnecting", "auth_required" or
// "server_too_old".
std::string_view connection_kind_name(ConnectionStatus::Kind kind);

// Writes the status object into `w` (compact or pretty as the writer is).
void write_connection_status_json(json::Writer& w, const ConnectionStatus& status);

// Compact JSON text of the status, e.g. {"kind":"reconnecting","seconds":5}.
std::string connection_status_json(const ConnectionStatus& status);

// The JSON forms, so a ConnectionStatus can be a field of other records. The reader takes the
// object form written above: "kind" is required and names a known kind ("unknown variant `x`,
// expected one of ..." otherwise), "detail" is required for offline and auth_required, "seconds"
// for reconnecting; other keys are refused.
void json_write(json::Writer& w, const ConnectionStatus& status);
Status json_read(json::Reader& r, ConnectionStatus& status);

}  // namespace vyr
