#include "vyr/e2e/catch_up.h"

#include <nlohmann/json.hpp>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/desktop.h"
#include "vyr/util/text.h"

namespace vyr::e2e {

ApiResult<std::vector<json::JsonValue>> fetch_topic_commits(const ApiContext& ctx,
                                                            std::string_view topic_id) {
  const std::string path = "/v1/topics/" + percent_encode_segment(topic_id) + "/commits?since=0";
  auto reply = api_request_json(ctx, "GET", path);
  if (!reply.ok()) return reply.error();
  std::vector<json::JsonValue> out;
  const nlohmann::json& body = reply.value();
  if (!body.is_object()) return out;
  auto it = body.find("commits");
  if (it == body.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& entry : *it) out.emplace_back(entry);
  return out;
}

std::string commit_entry_text(const json::JsonValue& entry, std::string_view key) {
  const nlohmann::json& v = entry.get();
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<std::string> apply_topic_welcome(const std::string& data_dir, std::string_view welcome_b64,
                                        crypto::DeviceOptions options) {
  auto device = open_desktop_device(data_dir, options);
  if (!device.ok()) return std::move(device).take_error();
  auto bytes = crypto::base64_decode(welcome_b64);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return crypto::join_from_welcome(*device, *bytes);
}

Result<uint64_t> apply_topic_commit(const std::string& data_dir, std::string_view topic_id,
                                    std::string_view commit_b64, crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::move(device).take_error();
  auto bytes = crypto::base64_decode(commit_b64);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return crypto::apply_commit(*device, topic_id, *bytes);
}

}  // namespace vyr::e2e
