/*
 * Turns a connection status into its short display line, appending a non-empty detail after a
 * colon for the offline and auth-required kinds and the retry delay in seconds for reconnecting.
 */
#include "vyr/inbox/records.h"

namespace vyr::inbox {

std::string status_text(const ConnectionStatus& s) {
  using K = ConnectionStatus::Kind;
  switch (s.kind) {
    case K::kNotConfigured:
      return "Not configured";
    case K::kOffline:
      return s.detail.empty() ? "Offline" : "Offline: " + s.detail;
    case K::kConnecting:
      return "Connecting\u2026";
    case K::kConnected:
      return "Connected";
    case K::kReconnecting:
      return "Reconnecting (" + std::to_string(s.seconds) + "s)";
    case K::kAuthRequired:
      return s.detail.empty() ? "Auth required" : "Auth required: " + s.detail;
    case K::kServerTooOld:
      return "Server too old";
  }
  return "";
}

}  // namespace vyr::inbox
