// The topic's public profile (soul) and avatar, owner side.
#include "request.h"
#include "vyr/owner/owner.h"

namespace vyr::owner {

using detail::failed;
using detail::segment;
using Json = nlohmann::json;

namespace {

// The upload's type: as given when it begins "image/" (bytes compared, nothing trimmed),
// otherwise image/png.
std::string avatar_content_type(std::string_view given) {
  if (given.size() >= 6 && given.substr(0, 6) == "image/") return std::string(given);
  return "image/png";
}

// A header value taken from the page must not be able to add headers or break the request.
bool has_control_bytes(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

Result<std::string> owner_put_soul(AppState& state, std::string_view topic_id,
                                   std::string_view description, std::string_view homepage) {
  Json body = {{"description", std::string(description)}, {"homepage", std::string(homepage)}};
  return detail::pass_through(state, "PUT", "/v1/topics/" + segment(topic_id) + "/soul", &body);
}

Result<std::string> owner_delete_avatar(AppState& state, std::string_view topic_id) {
  return detail::pass_through(state, "DELETE", "/v1/topics/" + segment(topic_id) + "/avatar");
}

Result<std::string> owner_put_avatar(AppState& state, std::string_view topic_id,
                                     std::string_view content_type,
                                     const std::vector<uint8_t>& bytes) {
  if (bytes.size() > AVATAR_MAX_BYTES) return err("too_large");
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string type = avatar_content_type(content_type);
  if (has_control_bytes(type)) return err("invalid content type");
  const std::string path = "/v1/topics/" + segment(topic_id) + "/avatar";
  auto session = require_session(ctx->session);
  if (!session.ok()) return failed(session.error());
  if (!ctx->client) return err("no HTTP client");

  // Not JSON, so not through the JSON request helper; and no Accept header.
  net::HttpRequest req;
  req.method = "PUT";
  req.url = trim_base_url(ctx->http_base) + path;
  req.headers.push_back({"Authorization", "Bearer " + session.value()});
  req.headers.push_back({"Content-Type", type});
  req.body = std::string(bytes.begin(), bytes.end());
  auto reply = ctx->client->send(req);
  if (!reply.ok()) return err(reply.error());
  const ApiReply r{reply.value().status, utf8_lossy(reply.value().body)};
  if (r.status < 200 || r.status > 299) return failed(classify_http_error(r.status, r.body));
  auto value = read_api_reply<json::JsonValue>(r);
  if (!value.ok()) return failed(value.error());
  return value.value().dump();
}

}  // namespace vyr::owner
