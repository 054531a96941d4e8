#include "vyr/inbox/body.h"

#include <openssl/evp.h>

#include <iterator>
#include <vector>

#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/net/api.h"
#include "vyr/records/envelope.h"
#include "vyr/records/read_marks.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

namespace {

constexpr std::string_view kEncryptedMode = "e2e_mls";

render::EnvelopeFacts facts_of(const Envelope& e) {
  return render::EnvelopeFacts{e.id, envelope_crypto_mode(e), e.sha256, e.body_type, e.preview};
}

// A Content-Type is taken only when it is visible ASCII and tabs; an empty one stays empty.
std::string body_content_type(const net::HttpResponse& reply) {
  const std::string* ct = reply.header("Content-Type");
  if (ct == nullptr) return std::string(render::DEFAULT_BODY_CONTENT_TYPE);
  for (unsigned char c : *ct) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string(render::DEFAULT_BODY_CONTENT_TYPE);
  }
  return *ct;
}

// The token sent with the body request: the topic's own, else the API token, else the session
// (which is checked only when the header is built).
std::string body_token(const AppData& data, platform::CredentialStore* store,
                       const std::string& topic) {
  for (const Subscription& sub : data.config.subscriptions) {
    if (sub.topic_id != topic) continue;
    std::string t;
    if (store != nullptr) {
      t = topic_token(*store, topic, sub.token);
    } else if (sub.token && token_looks_valid(*sub.token)) {
      t = normalize_token(*sub.token);
    }
    if (!t.empty() && token_looks_valid(t)) return t;
    break;
  }
  if (token_looks_valid(data.token)) return data.token;
  return data.session;
}

BodyView refusal(const std::string& id, std::string content_type, bool sha_ok,
                 std::string_view warning) {
  return BodyView{id, std::move(content_type), "", sha_ok, std::string(warning)};
}

struct Copies {
  Envelope envelope;
  std::string topic;
  std::string token;
  Config config;
  std::string session;
  std::string data_dir;
};

// Brings the device as far as this message needs and decrypts it. Nothing is reported: a body
// that stays closed is answered by its warning.
std::optional<std::string> open_encrypted(AppState& state, const Copies& c,
                                          std::string_view ciphertext) {
  const auto message = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ciphertext.data()),
                                                ciphertext.size());
  // A message of the group's epoch (or an older one) needs nothing from the commit log.
  if (auto held = e2e::decrypt_without_log(c.data_dir, c.topic, message)) {
    if (!held->ok()) return std::nullopt;
    return std::string((*held)->begin(), (*held)->end());
  }
  std::vector<json::JsonValue> log;
  if (auto session = require_session(c.session); session.ok() && state.http_client) {
    ApiContext ctx{c.config.http_base, state.http_client, session.value()};
    if (auto list = e2e::fetch_topic_commits(ctx, c.topic); list.ok()) {
      log = std::move(list).value();
      // A change this computer made and the service took is merged before anything is read.
      (void)e2e::settle_staged_commit(c.data_dir, c.topic, log);
    }
    if (!e2e::in_topic_group(c.data_dir, c.topic)) {
      // A device whose key the keyring keeps out of reach joins nothing and reads nothing.
      if (e2e::device_key_fault(c.data_dir)) return std::nullopt;
      for (const auto& entry : log) {
        const std::string welcome = e2e::commit_entry_text(entry, "welcome");
        if (welcome.empty()) continue;
        // Only a Welcome into this topic's group is joined; any other is refused.
        if (e2e::apply_topic_welcome(c.data_dir, c.topic, welcome).ok()) break;
      }
    }
  }

  // Decrypt with the group as it stands first: catching up is needed only for a message ahead
  // of the group.
  auto plain = e2e::decrypt_topic_message(c.data_dir, c.topic, message);
  if (!plain.ok() && !log.empty()) {
    const auto wanted = e2e::message_epoch(message);
    const auto held = e2e::topic_group_epoch(c.data_dir, c.topic);
    if (wanted && held && *wanted > *held) {
      // Only as far as the message's epoch: later commits are for later bodies.
      (void)e2e::apply_log_commits(c.data_dir, c.topic, log, wanted);
      plain = e2e::decrypt_topic_message(c.data_dir, c.topic, message);
    }
  }
  if (!plain.ok()) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

BodyView encrypted_road(AppState& state, BodyCache& cache, const Copies& c,
                        const std::string& body) {
  const std::string digest = sha256_hex(body);
  std::optional<std::string> plain;
  {
    std::lock_guard opening(cache.opening());
    plain = cache.find(c.envelope.id, digest);
    if (!plain) {
      plain = open_encrypted(state, c, body);
      if (plain) cache.put(c.envelope.id, digest, *plain);
    }
  }
  if (!plain) {
    // A store that takes no write opens no body, nor does a key the keyring keeps out of reach:
    // that, not the body or a missing membership, is what to mend.
    if (auto fault = e2e::device_fault(c.data_dir))
      return refusal(c.envelope.id, "application/octet-stream", true, *fault);
    const bool member = e2e::in_topic_group(c.data_dir, c.topic);
    return refusal(c.envelope.id, "application/octet-stream", true,
                   member ? render::kEncryptedUnreadable : kWaitingForKeys);
  }
  // The digest is of the ciphertext as served; the plaintext is not checked again.
  if (!c.envelope.sha256.empty() && c.envelope.sha256 != digest) {
    return refusal(c.envelope.id, "text/markdown", false, render::kShaMismatch);
  }
  render::EnvelopeFacts facts = facts_of(c.envelope);
  facts.crypto_mode = "none";
  facts.body_type = "markdown";
  facts.sha256.clear();
  return render::render_body(facts, *plain, "text/markdown");
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return "";  // only when OpenSSL cannot run at all; matches no envelope
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool mark_read(AppData& data, std::string_view id) { return data.read_ids.emplace(id).second; }

BodyCache::BodyCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

void BodyCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->plaintext.size();
  by_id_.erase(it->id);
  order_.erase(it);
}

std::optional<std::string> BodyCache::find(const std::string& envelope_id,
                                           const std::string& ciphertext_sha256) {
  std::lock_guard l(mu_);
  auto it = by_id_.find(envelope_id);
  if (it == by_id_.end() || it->second->digest != ciphertext_sha256) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->plaintext;
}

void BodyCache::put(const std::string& envelope_id, const std::string& ciphertext_sha256,
                    std::string plaintext) {
  std::lock_guard l(mu_);
  if (auto it = by_id_.find(envelope_id); it != by_id_.end()) drop(it->second);
  if (plaintext.size() > max_bytes_ || max_entries_ == 0) return;
  while (!order_.empty() &&
         (order_.size() >= max_entries_ || bytes_ + plaintext.size() > max_bytes_)) {
    drop(std::prev(order_.end()));
  }
  bytes_ += plaintext.size();
  order_.push_front(Entry{envelope_id, ciphertext_sha256, std::move(plaintext)});
  by_id_[envelope_id] = order_.begin();
}

size_t BodyCache::size() const {
  std::lock_guard l(mu_);
  return order_.size();
}

size_t BodyCache::bytes() const {
  std::lock_guard l(mu_);
  return bytes_;
}

Result<BodyView> fetch_body(AppState& state, BodyCache& cache, const std::string& id) {
  Copies c;
  {
    auto data = state.lock();
    const Envelope* found = nullptr;
    for (const Envelope& e : data->envelopes) {
      if (e.id == id) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) return err("not_found");
    c.envelope = clone_envelope(*found);
    // Read before any download: an envelope counts as opened even when its body fails.
    mark_read(*data, id);
    save_read_ids(data->data_dir, data->read_ids);
    c.topic = c.envelope.topic_id.empty() ? data->config.topic_id : c.envelope.topic_id;
    c.token = body_token(*data, state.credentials.get(), c.topic);
    c.config = clone_config(data->config);
    c.session = data->session;
    c.data_dir = data->data_dir;
  }

  const std::string url =
      trim_base_url(c.config.http_base) + "/v1/messages/" + percent_encode_segment(id) + "/body";
  if (!state.http_client) return err("http client unavailable");
  net::HttpRequest request;
  request.url = url;
  if (token_looks_valid(c.token)) {
    request.headers.push_back({"Authorization", "Bearer " + normalize_token(c.token)});
  }
  auto reply = state.http_client->send(request);
  if (!reply.ok()) {
    log_error("http GET " + url + " error " + reply.error());
    return std::move(reply).take_error();
  }
  if (reply->status < 200 || reply->status > 299) {
    log_error("http GET " + url + " status " + std::to_string(reply->status));
    return err(api_error_text(classify_http_error(reply->status, utf8_lossy(reply->body))));
  }
  const std::string content_type = body_content_type(*reply);
  const std::string& body = reply->body;

  if (envelope_crypto_mode(c.envelope) == std::optional<std::string>(kEncryptedMode)) {
    return encrypted_road(state, cache, c, body);
  }
  return render::render_body(facts_of(c.envelope), body, content_type);
}

}  // namespace vyr::inbox
