// A small client for the service's tests and benchmark: HTTPS requests and WebSocket
// connections over real sockets, with the CA check and host-name check on (no Beast in here).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::devservice::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Endpoint {
  std::uint16_t port = 0;
  std::string host = "localhost";  // the name checked against the certificate (and SNI)
  std::string address;             // where to connect; empty: host ("localhost" = 127.0.0.1)
  bool tls = true;
  std::string ca_file;  // trust anchors; empty: none at all (every chain then fails)
};

struct HttpReply {
  int status = 0;
  std::string body;
  Headers headers;
  std::optional<std::string> header(const std::string& name) const;
};

// One request on a fresh connection. Errors name the failed step ("handshake: …").
Result<HttpReply> http_request(const Endpoint& at, const std::string& method,
                               const std::string& target, const Headers& headers = {},
                               const std::string& body = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes and reads until the server closes (or the time-out): for malformed requests.
Result<std::string> raw_exchange(const Endpoint& at, const std::string& bytes,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct WsFrame {
  bool binary = false;
  std::string bytes;
};

class WsClient {
 public:
  struct Connect {
    std::unique_ptr<WsClient> client;  // set on success
    int refused_status = 0;            // the HTTP status of a refused upgrade
    std::string refused_body;
    std::string error;  // any other failure
  };
  static Connect connect(const Endpoint& at, const std::string& target, const Headers& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsClient();

  // The next data frame; "timeout" when none arrives in time (the connection stays usable),
  // "closed: …" when the connection ended.
  Result<WsFrame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a ping and waits for the pong.
  Status ping(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyr::devservice::testing
