/*
 * Builds signed-in requests to the service, sends them through the HttpClient and turns the
 * replies into ApiResult values. build_api_request checks the session, sets the Accept,
 * Authorization and, for a body, Content-Type headers, and returns the status with a body made
 * valid UTF-8. api_request_json adds the status check through classify_http_error and a strict
 * parse of exactly one JSON value. api_error_text and api_error_may_pass read an ApiError back,
 * for display and for deciding whether to try again.
 */
#include "vyr/net/api.h"

#include <nlohmann/json.hpp>

#include "vyr/config/config.h"
#include "vyr/config/tokens.h"
#include "vyr/util/json.h"
#include "vyr/util/text.h"

namespace vyr {
namespace {

using Json = nlohmann::json;

// One JSON value followed only by white space, or the strict reader's one-line error.
ApiResult<Json> parse_json_value(std::string_view text) {
  json::Reader reader(text);
  Json value;
  Status s = reader.read_any(&value);
  // finish() refuses anything but white space after the value, so "{} x" fails while "{} " passes.
  if (s.ok()) s = reader.finish();
  if (!s.ok()) return ApiError::text(s.error());
  return value;
}

}  // namespace

std::string api_error_text(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::kUnauthorized:
      return "unauthorized";
    case ApiError::Kind::kServerTooOld:
      return "server too old";
    case ApiError::Kind::kMessage:
      break;
  }
  return error.message;
}

namespace {

ApiError classify_reply(uint16_t status, std::string_view body) {
  // These statuses are classified without reading the body.
  if (status == 401 || status == 403) return ApiError::unauthorized();
  if (status == 501) return ApiError::server_too_old();
  // Without exceptions, a body that is not JSON yields a value that is not an object and falls
  // through to the bare status.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto it = j.find("error");
    // The service's own code ("follow_limit") as it is; a faulty service's megabytes are cut, as
    // the text goes into log lines and error texts.
    if (it != j.end() && it->is_string()) return ApiError::text(cut_text(it->get<std::string>()));
  }
  // Padded to three digits, so status 7 gives "007" while 404 stays "404".
  std::string digits = std::to_string(status);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return ApiError::text(digits);
}

}  // namespace

ApiError classify_http_error(uint16_t status, std::string_view body) {
  ApiError e = classify_reply(status, body);
  // The status is set here, after classifying, so api_error_may_pass can tell an HTTP refusal from
  // a send that got no reply (status 0).
  e.status = status;
  return e;
}

bool api_error_may_pass(const ApiError& error) {
  if (error.status == 0) return error.no_reply;
  // For example, 503 passes, while 501 and 404 do not.
  return error.status == 408 || error.status == 429 ||
         (error.status >= 500 && error.status <= 599 && error.status != 501);
}

ApiResult<std::string> require_session(std::string_view session) {
  std::string t = normalize_token(session);
  // rfind at position 0 is a prefix test: the token must start with "vyr_sess_".
  if (!token_looks_valid(t) || t.rfind("vyr_sess_", 0) != 0) return ApiError::unauthorized();
  return t;
}

ApiResult<ApiReply> build_api_request(const net::HttpClient& client, std::string_view http_base,
                                      std::string_view session, std::string_view method,
                                      std::string_view path, const Json* body) {
  auto s = require_session(session);
  if (!s.ok()) return s.error();
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = trim_base_url(http_base) + std::string(path);
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"Authorization", "Bearer " + s.value()});
  if (body) {
    // Compact output; invalid UTF-8 in strings is replaced rather than thrown on.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto reply = client.send(req);
  // A transport failure becomes a plain message with status 0.
  if (!reply.ok()) return ApiError::text(reply.error());
  return ApiReply{reply.value().status, utf8_lossy(reply.value().body)};
}

ApiResult<Json> api_request_json(const net::HttpClient& client, std::string_view http_base,
                                 std::string_view session, std::string_view method,
                                 std::string_view path, const Json* body) {
  auto reply = build_api_request(client, http_base, session, method, path, body);
  if (!reply.ok()) return reply.error();
  const ApiReply& r = reply.value();
  if (r.status < 200 || r.status > 299) return classify_http_error(r.status, r.body);
  return parse_json_value(r.body);
}

ApiResult<Json> api_request_json(const ApiContext& ctx, std::string_view method,
                                 std::string_view path, const Json* body) {
  if (!ctx.client) return ApiError::text("no HTTP client");
  return api_request_json(*ctx.client, ctx.http_base, ctx.session, method, path, body);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    // Narrowing the first continuation byte refuses overlong forms (E0, F0), surrogates (ED) and
    // code points past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Bytes 80 to C1 and F5 to FF never start a sequence.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Only the bytes that were checked are consumed, so "\xE2\x82A" yields one U+FFFD and then
    // "A".
    i += k;
  }
  return out;
}

}  // namespace vyr
