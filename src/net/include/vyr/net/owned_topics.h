// The owner request pattern's shared pieces: the service's record of an owned topic, the list of
// the account's owned topics, and one id as a path segment. They live here, below both the
// accounts side (which follows owned topics) and the owner console (which manages them).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/net/api.h"
#include "vyr/util/json.h"

namespace vyr {

// One topic as the service reports it to its owner. Written with its eleven keys in this order.
struct OwnedTopic {
  std::string topic_id;
  std::string alias;
  std::string label;
  std::string visibility;
  std::string plan;
  bool frozen = false;
  bool publish_frozen = false;
  std::string crypto_mode;  // "e2e_mls" is encrypted; anything else is plain
  bool downgraded = false;
  std::optional<uint64_t> epoch;
  std::optional<std::string> publish_key;  // only in the reply that minted it

  bool operator==(const OwnedTopic&) const = default;
};
const json::Schema<OwnedTopic>& json_schema(const OwnedTopic*);

// The reply of GET /v1/topics.
struct TopicsList {
  std::vector<OwnedTopic> topics;
};
const json::Schema<TopicsList>& json_schema(const TopicsList*);

// Every key optional, unknown keys skipped, a repeated key refused, the type error naming
// "struct OwnedTopic" for a non-object.
Result<OwnedTopic> read_owned_topic(std::string_view text);
// The compact object with all eleven keys.
std::string write_owned_topic(const OwnedTopic& topic);
inline std::string owned_topic_to_json(const OwnedTopic& topic) { return write_owned_topic(topic); }

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte of the text becomes "%"
// and two upper-case hexadecimal digits, so an id always stays one path segment. An id that is
// exactly "." or ".." has its dots escaped too (%2E), since a bare dot segment would be
// normalised away on the way.
std::string encode_path_segment(std::string_view id);

// Reads a 2xx reply body as T over its whole text, or the JSON reader's text as the ApiError;
// any other status through classify_http_error.
template <class T>
ApiResult<T> read_api_reply(const ApiReply& reply) {
  if (reply.status < 200 || reply.status > 299)
    return classify_http_error(reply.status, reply.body);
  auto value = json::parse<T>(reply.body);
  if (!value.ok()) return ApiError::text(value.error());
  return std::move(value).value();
}

// build_api_request with the context, then read_api_reply<T>.
template <class T>
ApiResult<T> api_request_as(const ApiContext& ctx, std::string_view method, std::string_view path,
                            const nlohmann::json* body = nullptr) {
  if (!ctx.client) return ApiError::text("no HTTP client");
  auto reply = build_api_request(*ctx.client, ctx.http_base, ctx.session, method, path, body);
  if (!reply.ok()) return reply.error();
  return read_api_reply<T>(reply.value());
}

// One signed-in request whose 2xx reply is an OwnedTopic.
ApiResult<OwnedTopic> api_request_topic(const ApiContext& ctx, std::string_view method,
                                        std::string_view path,
                                        const nlohmann::json* body = nullptr);

// GET /v1/topics: the account's owned topics in the order of the reply.
ApiResult<std::vector<OwnedTopic>> fetch_owned_topics(const ApiContext& ctx);

}  // namespace vyr
