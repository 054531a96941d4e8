// Service request helpers: how one signed-in call to the service's HTTPS API is built, sent and
// turned into a value or one ApiError.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyr/net/http_client.h"

namespace vyr {

// The failure of one service call.
struct ApiError {
  enum class Kind {
    kUnauthorized,  // HTTP 401 or 403, or no well-shaped session
    kServerTooOld,  // HTTP 501
    kMessage,       // the reply's JSON "error", the status digits, or a client / JSON reader text
  };
  Kind kind = Kind::kMessage;
  std::string message;  // kMessage only
  // Where it came from, for a caller that may try the request again (api_error_may_pass): the
  // reply's HTTP status (classify_http_error sets it; 0 when no reply was read), and whether a
  // request that got no reply failed for a reason that may pass (net::HttpClient::Failure).
  uint16_t status = 0;
  bool no_reply = false;

  static ApiError unauthorized() { return {Kind::kUnauthorized, ""}; }
  static ApiError server_too_old() { return {Kind::kServerTooOld, ""}; }
  static ApiError text(std::string m) { return {Kind::kMessage, std::move(m)}; }
  bool operator==(const ApiError&) const = default;
};

// "unauthorized", "server too old", or the message unchanged.
std::string api_error_text(const ApiError& error);

// Whether the same request may succeed later: no reply for a reason that may pass, or a reply of
// 408, 429 or 5xx other than 501. Never for a refusal (401, 403, 404, …), a reply that did not
// read, or a failure of the client's own (a reply over its size bound).
bool api_error_may_pass(const ApiError& error);

// A value or an ApiError.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok()
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

// 401/403 unauthorized, 501 server too old; otherwise the body's JSON "error" string (also "")
// when the body is a JSON object holding one, else the status as three digits.
ApiError classify_http_error(uint16_t status, std::string_view body);

// The normalised session when it looks valid and begins "vyr_sess_"; else unauthorized.
ApiResult<std::string> require_session(std::string_view session);

// What one signed-in call needs, taken from the application state under its lock and then used
// without any lock.
struct ApiContext {
  std::string http_base;                    // the service's API base, as configured
  std::shared_ptr<net::HttpClient> client;  // the process's one client
  std::string session;                      // normalised
  // The account of `session` as the service named it; "" while it has not.
  std::string account_id;
};

// The reply of a request: any status.
struct ApiReply {
  uint16_t status = 0;
  std::string body;  // UTF-8; invalid sequences replaced by U+FFFD
};

// Sends `method` to trim_base_url(http_base) + `path` (already percent-encoded by the caller)
// with Accept "application/json", Authorization "Bearer {session}" and, with a body, the body's
// compact JSON and Content-Type "application/json". Unauthorized without sending when the
// session is not well shaped; the client's error text on a transport failure. Blocks.
ApiResult<ApiReply> build_api_request(const net::HttpClient& client, std::string_view http_base,
                                      std::string_view session, std::string_view method,
                                      std::string_view path, const nlohmann::json* body = nullptr);

// build_api_request, then: non-2xx → classify_http_error; 2xx → the body parsed as one JSON
// value (an empty 204 body fails with the JSON reader's text).
ApiResult<nlohmann::json> api_request_json(const net::HttpClient& client,
                                           std::string_view http_base, std::string_view session,
                                           std::string_view method, std::string_view path,
                                           const nlohmann::json* body = nullptr);

// Same, taking everything from an ApiContext.
ApiResult<nlohmann::json> api_request_json(const ApiContext& ctx, std::string_view method,
                                           std::string_view path,
                                           const nlohmann::json* body = nullptr);

// Replaces every invalid UTF-8 sequence with U+FFFD (maximal subparts, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vyr
