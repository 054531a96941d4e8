// The owner request pattern's small steps, shared by every command file.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "vyr/net/owned_topics.h"
#include "vyr/state/app_state.h"
#include "vyr/util/text.h"

namespace vyr::owner::detail {

inline std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// A trimmed id as one path segment.
inline std::string segment(std::string_view id) {
  return encode_path_segment(trim_white_space(id));
}

inline Error failed(const ApiError& e) { return err(api_error_text(e)); }

// "/v1/topics/{id}{tail}" with the trimmed id as one segment.
inline std::string topic_path(std::string_view topic_id, std::string_view tail) {
  return "/v1/topics/" + segment(topic_id) + std::string(tail);
}

// The application directory, copied under the lock.
inline std::string data_dir_of(AppState& state) { return state.lock()->data_dir; }

// The string under `key` of a reply object, else "" (a missing key, another type, no object).
inline std::string text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Compact JSON of a value built on the spot or passed on: keys in ascending byte order.
inline std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pass-through form: the signed-in context, one request, the reply's JSON value as it came.
inline Result<std::string> pass_through(AppState& state, std::string_view method,
                                        const std::string& path,
                                        const nlohmann::json* body = nullptr) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto reply = api_request_json(*ctx, method, path, body);
  if (!reply.ok()) return failed(reply.error());
  return dump(reply.value());
}

// One signed-in request whose 2xx reply is read as T and answered by its writer.
template <class T>
Result<std::string> typed_request(AppState& state, std::string_view method, const std::string& path,
                                  const nlohmann::json* body = nullptr) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto reply = api_request_as<T>(*ctx, method, path, body);
  if (!reply.ok()) return failed(reply.error());
  return json::to_compact(reply.value());
}

}  // namespace vyr::owner::detail
