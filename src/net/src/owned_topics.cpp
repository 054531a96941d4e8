/*
 * Maps an owned topic, and a list of them, to and from JSON by key, and wraps the API calls that
 * return them. Each schema is built once as a function-local static and returned by reference; the
 * pointer argument only picks the overload by type. encode_path_segment prepares a topic id for
 * use as a single URL path segment.
 */
#include "vyr/net/owned_topics.h"

#include <nlohmann/json.hpp>

#include "vyr/util/text.h"

namespace vyr {

const json::Schema<OwnedTopic>& json_schema(const OwnedTopic*) {
  // Built on the first call, once only under the language's rules for local statics; every later
  // call returns this same object.
  static const json::Schema<OwnedTopic> s(
      "OwnedTopic",
      {json::field("topic_id", &OwnedTopic::topic_id), json::field("alias", &OwnedTopic::alias),
       json::field("label", &OwnedTopic::label), json::field("visibility", &OwnedTopic::visibility),
       json::field("plan", &OwnedTopic::plan), json::field("frozen", &OwnedTopic::frozen),
       json::field("publish_frozen", &OwnedTopic::publish_frozen),
       json::field("crypto_mode", &OwnedTopic::crypto_mode),
       json::field("downgraded", &OwnedTopic::downgraded), json::field("epoch", &OwnedTopic::epoch),
       json::field("publish_key", &OwnedTopic::publish_key)});
  return s;
}

const json::Schema<TopicsList>& json_schema(const TopicsList*) {
  static const json::Schema<TopicsList> s("TopicsList",
                                          {json::field("topics", &TopicsList::topics)});
  return s;
}

Result<OwnedTopic> read_owned_topic(std::string_view text) { return json::parse<OwnedTopic>(text); }

std::string write_owned_topic(const OwnedTopic& topic) { return json::to_compact(topic); }

std::string encode_path_segment(std::string_view id) {
  // "." and ".." alone are dot segments: URL normalisation would remove them and the request
  // would reach another resource. Their dots are escaped so the id stays one segment.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  // Any other id goes to percent_encode_segment, including ones that merely contain dots, such as
  // "..x", which are not dot segments.
  return percent_encode_segment(id);
}

ApiResult<OwnedTopic> api_request_topic(const ApiContext& ctx, std::string_view method,
                                        std::string_view path, const nlohmann::json* body) {
  return api_request_as<OwnedTopic>(ctx, method, path, body);
}

ApiResult<std::vector<OwnedTopic>> fetch_owned_topics(const ApiContext& ctx) {
  auto list = api_request_as<TopicsList>(ctx, "GET", "/v1/topics");
  // A failed request passes its error through unchanged.
  if (!list.ok()) return list.error();
  // The vector is handed out with std::move, so it need not be copied out of the parsed list.
  return std::move(list.value().topics);
}

}  // namespace vyr
