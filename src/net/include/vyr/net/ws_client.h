// A WebSocket client over TLS (RFC 6455) for the gateway, with Boost.Beast kept out of this
// header. TLS checks the peer's certificate against the system trust store (plus SSL_CERT_FILE,
// which OpenSSL's default paths honour), sends SNI and verifies the host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyr::net {

inline constexpr std::chrono::milliseconds kWsIdleTimeout{30000};

struct WsRequest {
  bool tls = true;
  std::string host;  // name or address as in the URL (IPv6 without brackets)
  uint16_t port = 443;
  std::string target;  // path and query
  // Headers set after the client's own handshake headers; a name already there is replaced
  // (so "User-Agent" replaces the client library's).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound on name resolution, TCP connect, TLS and the WebSocket handshake together.
  std::chrono::milliseconds timeout{30000};
  // Keep-alive of the open connection: after half of this without anything from the peer a
  // ping goes out, and when the other half passes with still nothing (no pong either) the
  // connection fails as dead, so a peer gone without closing (suspend, a NAT that forgot the
  // flow) is noticed. Zero turns it off.
  std::chrono::milliseconds idle_timeout{kWsIdleTimeout};
};

// A refused or failed attempt. http_status is the status of an answered but refused handshake,
// 0 for every other failure.
struct WsConnectError {
  int http_status = 0;
  std::string text;
};

struct WsItem {
  enum class Kind {
    kText,     // a text message
    kBinary,   // a binary message
    kEnded,    // the connection was closed (normally after the peer's close frame)
    kError,    // a read error; `data` holds its text
    kNothing,  // nothing arrived within the wait
  };
  Kind kind = Kind::kNothing;
  std::string data;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Waits at most `wait` for the next message (milliseconds::max(): no bound of its own; the
  // keep-alive still ends the wait on a dead peer). Pings are answered and the peer's close is
  // answered by the client itself; neither is reported. After kEnded or kError the connection
  // is finished and every further call answers the same. The error texts of a dead peer, a text
  // message that is not UTF-8 and a message over the size limit say so. Only one thread at a
  // time calls it. The wait sleeps until something happens: no timer of its own runs except
  // the one for a bounded `wait`.
  virtual WsItem next(std::chrono::milliseconds wait) = 0;
  // Ends the wait of the next() that runs now, or else of the next one to come, at once with
  // kNothing. Any thread, also while next() runs; the connection must outlive the call.
  virtual void wake() = 0;
};

struct WsConnectResult {
  std::unique_ptr<WsConnection> connection;  // set on success
  WsConnectError error;                      // meaningful when connection is null
};

// One connection attempt. Blocks for at most request.timeout.
WsConnectResult ws_connect(const WsRequest& request);

}  // namespace vyr::net
