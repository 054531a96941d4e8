// HttpClient: the one HTTPS client of the process (libcurl underneath, kept out of this header).
// Every request carries the User-Agent, is bounded by a total time-out, follows at most 10
// redirects, goes through the proxies of the standard environment variables, and reuses
// connections, DNS answers and TLS sessions across requests through one shared cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE (any token is passed on)
  std::string url;
  // Sent exactly as listed (after the User-Agent). No header is added on the request's behalf:
  // without an Accept or Content-Type entry none is sent.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final response (after redirects)
  std::string body;                 // raw bytes

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string user_agent;                    // Default: "vyr-{os}/{version}" of this build
  std::chrono::milliseconds timeout{30000};  // whole request, connect to last body byte
  long max_redirects = 10;
  size_t max_body_bytes = 64u << 20;  // a larger reply fails instead of exhausting memory
  // A kept connection idle longer than this is closed instead of reused (whole seconds). Well
  // below the idle time-outs of common servers and load balancers (60 s and more).
  std::chrono::seconds max_idle_reuse{20};
  // Trust anchors. Both files are loaded explicitly (libcurl reads no variable by itself).
  std::string system_ca_file = "/etc/ssl/certs/ca-certificates.crt";
  std::string extra_ca_file;  // SSL_CERT_FILE when set
  // Proxies; empty = none. Chosen by the request URL's scheme, else all_proxy.
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;

  // Options with SSL_CERT_FILE and the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
  // NO_PROXY, upper case first, then lower case) taken from `getenv` (returns nullopt when unset).
  static HttpClientOptions from_environment(
      const std::function<std::optional<std::string>(const char*)>& getenv);
};

class HttpClient {
 public:
  // Builds the client; fails with one line when a CA file cannot be read or libcurl cannot start.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. Any status is a success here. Fails, before
  // sending anything, when a header name or value holds CR, LF or NUL; fails with the client's
  // one-line error text on address, connection, TLS, time-out, redirect or body-size errors.
  // A request goes out at most once: a connection lost after sending and before the reply is
  // this call's error, never a second send. A kept connection that its server ended while it lay
  // idle is never written on: the call goes out on a new one.
  // Safe to call from many threads at once; blocks for at most the time-out.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Why a send failed, for a caller that may try again. kNoReply: the request got no reply for a
  // reason that may pass (address, connection, TLS, time-out, a connection lost before the
  // reply). kRefused: this client refused the request or its reply and will again (a bad header
  // or method, the quit, a reply over max_body_bytes, a refused or endless redirect).
  enum class Failure { kNoReply, kRefused };
  // send(), also telling why it failed in `*failure` (untouched on success). `failure` may be
  // null.
  Result<HttpResponse> send(const HttpRequest& request, Failure* failure) const;

  // Refuses every later send with "not sent: Vyr is quitting", before anything goes out; a
  // request already under way runs on to its end. For the end of the process, so that no task
  // starts a call the process will not live to see answered. Any thread; for good.
  void close();

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyr::net
