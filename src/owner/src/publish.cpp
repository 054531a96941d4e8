// Publishing a message to an owned topic: end-to-end encrypted for the topic's group when this
// computer holds it, plain JSON otherwise, and never plain to a topic that is encrypted.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "request.h"
#include "vyr/config/config.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"

namespace vyr::owner {

using detail::failed;
using detail::trimmed;
using Json = nlohmann::json;

namespace {

// Header values come from the user: a control character would end the header early or smuggle
// another one in, so it is refused before anything is built.
std::optional<std::string> header_refusal(const PublishInput& in) {
  const std::pair<const char*, const std::string*> values[] = {
      {"title", &in.title}, {"preview", &in.preview}, {"return URL", &in.return_url}};
  for (const auto& [name, value] : values) {
    const bool bad = std::any_of(value->begin(), value->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    if (bad) return std::string("the ") + name + " holds a line break or another control character";
  }
  return std::nullopt;
}

Result<std::string> read_publish_result(const net::HttpResponse& reply) {
  if (reply.status < 200 || reply.status > 299)
    return err(api_error_text(classify_http_error(reply.status, utf8_lossy(reply.body))));
  Json v;
  try {
    v = Json::parse(reply.body);
  } catch (const Json::exception& e) {
    return err(e.what());
  }
  if (!v.is_object()) return err("invalid type: expected struct PublishResult");
  std::string id;
  if (auto it = v.find("id"); it != v.end()) {
    if (!it->is_string()) return err("invalid type: expected a string for id");
    id = it->get<std::string>();
  }
  json::Writer w(false);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.end_object();
  return w.take();
}

constexpr char kPlainMode[] = "none";
constexpr char kEncryptedMode[] = "e2e_mls";

struct Sealed {
  uint64_t epoch = 0;
  crypto::Bytes message;
};

}  // namespace

Result<std::string> owner_publish(AppState& state, const PublishInput& raw) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  PublishInput in = raw;
  in.topic_id = trimmed(raw.topic_id);
  in.title = trimmed(raw.title);
  in.body_type = trimmed(raw.body_type);
  in.return_url = trimmed(raw.return_url);
  in.preview = trimmed(raw.preview);
  if (auto refusal = header_refusal(in)) return err(*refusal);
  const std::string dir = state.lock()->data_dir;

  // A message goes out in plain only to a topic the service's listing names as plain; a plain
  // publish therefore never opens the encryption device.
  auto topics = fetch_owned_topics(*ctx);
  std::optional<std::string> mode;
  if (topics.ok()) {
    auto found = std::find_if(topics.value().begin(), topics.value().end(),
                              [&in](const OwnedTopic& t) { return t.topic_id == in.topic_id; });
    if (found != topics.value().end()) mode = found->crypto_mode;
  }
  const bool plain = mode && *mode == kPlainMode;

  // Every other case needs this computer's group: holding it shows the topic is encrypted.
  // Holding it and failing to encrypt is an error, never a reason to fall back to plain.
  std::optional<Sealed> sealed;
  if (!plain) {
    auto device = crypto::open_device(e2e::desktop_device_dir(dir));
    std::optional<crypto::GroupStanding> standing;
    if (device.ok())
      if (auto st = crypto::group_standing(*device, in.topic_id); st.ok() && st->active)
        standing = *st;
    if (standing) {
      const uint64_t epoch = standing->epoch;
      auto message = crypto::encrypt_message(
          *device, in.topic_id,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.body.data()),
                                   in.body.size()));
      if (!message.ok()) {
        if (auto fault = e2e::device_store_fault(dir)) return err(*fault + " Nothing was sent.");
        return err("Could not encrypt this message (" + message.error() + "). Nothing was sent.");
      }
      sealed = Sealed{epoch, std::move(*message)};
    } else if (auto fault = e2e::device_fault(dir)) {
      // Whether this computer holds the group is not known while its store cannot be used or
      // its key cannot be read.
      return err(*fault + " Nothing was sent.");
    } else if (mode && *mode == kEncryptedMode) {
      return err(
          "This topic is end-to-end encrypted and this computer is not in its group, so the "
          "message was not sent. Catch up or ask to join first.");
    } else if (!topics.ok()) {
      return err("Could not tell whether this topic is end-to-end encrypted (" +
                 api_error_text(topics.error()) + "), so the message was not sent.");
    } else if (!mode) {
      return err(
          "This topic is not among this account's topics, so whether it is end-to-end encrypted "
          "is not known and the message was not sent.");
    } else {
      return err("This topic's encryption mode \"" + *mode +
                 "\" is not known here, so the message was not sent.");
    }
  }

  net::HttpRequest req;
  req.method = "POST";
  req.url = trim_base_url(ctx->http_base) + "/v1/topics/" + encode_path_segment(in.topic_id) +
            "/messages";
  req.headers.push_back({"Authorization", "Bearer " + ctx->session});
  req.headers.push_back({"Accept", "application/json"});
  if (sealed) {
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    req.headers.push_back({"X-Vyr-Body-Type", "mls"});
    req.headers.push_back({"X-Vyr-Epoch", std::to_string(sealed->epoch)});
    req.headers.push_back({"X-Vyr-Cipher-Suite", kCipherSuiteName});
    if (!in.title.empty()) req.headers.push_back({"X-Vyr-Title", in.title});
    if (!in.preview.empty()) req.headers.push_back({"X-Vyr-Preview", in.preview});
    if (!in.return_url.empty()) req.headers.push_back({"X-Vyr-Return-Url", in.return_url});
    req.body = std::string(sealed->message.begin(), sealed->message.end());
  } else {
    req.headers.push_back({"X-Vyr-Title", in.title});
    req.headers.push_back({"X-Vyr-Body-Type", in.body_type == "json" ? "json" : "markdown"});
    req.headers.push_back({"Content-Type", "application/json"});
    if (!in.return_url.empty()) req.headers.push_back({"X-Vyr-Return-Url", in.return_url});
    json::Writer w(false);
    w.begin_object();
    w.key("kind");
    w.string("text");
    w.key("text");
    w.string(in.body);
    w.end_object();
    req.body = w.take();
  }
  if (!ctx->client) return err("no HTTP client");
  auto reply = ctx->client->send(req);
  if (!reply.ok()) return std::move(reply).take_error();
  return read_publish_result(*reply);
}

}  // namespace vyr::owner
