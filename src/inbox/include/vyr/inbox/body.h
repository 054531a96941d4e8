// Opening a message: the body download behind the `fetch_body` command, its SHA-256 check, the
// catch-up and decryption of bodies of end-to-end encrypted topics, and rendering.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vyr/render/body.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::inbox {

using render::BodyView;

// Warning of an encrypted body while this computer holds no group for its topic.
inline constexpr std::string_view kWaitingForKeys = "Waiting for keys.";

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Adds a copy of `id` to data.read_ids; true when it was not there yet.
// REQUIRES: the caller holds the AppData lock.
bool mark_read(AppData& data, std::string_view id);

// Decrypted bodies, in memory only. The group keeps the key of each message read (within its
// bound), so a body opens again from the device after a restart; this keeps the plaintext so that
// the next opening of the envelope needs neither the commit log nor the device.
// An entry is found only with the digest of the very ciphertext it came from. The oldest entries
// go first beyond the limits; a single body above the byte limit is not kept. Thread safe.
class BodyCache {
 public:
  // Default: at most the envelope store's 200 entries and 32 MiB of plaintext in all.
  explicit BodyCache(size_t max_entries = 200, size_t max_bytes = size_t{32} << 20);

  std::optional<std::string> find(const std::string& envelope_id,
                                  const std::string& ciphertext_sha256);
  void put(const std::string& envelope_id, const std::string& ciphertext_sha256,
           std::string plaintext);

  size_t size() const;
  size_t bytes() const;

  // Held while one encrypted body is looked up, caught up, decrypted and kept, so a second
  // opening of the same envelope at the same time waits and then finds the plaintext here
  // instead of catching up and decrypting it a second time.
  std::mutex& opening() { return opening_mu_; }

 private:
  struct Entry {
    std::string id;
    std::string digest;
    std::string plaintext;
  };
  void drop(std::list<Entry>::iterator it);

  size_t max_entries_;
  size_t max_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> by_id_;  // guarded by mu_
  size_t bytes_ = 0;                                                   // guarded by mu_
  std::mutex opening_mu_;
};

// The `fetch_body` command: finds the envelope `id` in the store (byte for byte), marks it read
// and writes read.json before any download, downloads GET /v1/messages/{id}/body with the
// topic's token (else the API token, else the session) and renders it. A body of an "e2e_mls"
// topic is decrypted first with this computer's device, catching up with the topic's commit log
// (signed in only) when the device is not in the group or is behind the message's epoch.
//
// Fails with "not_found", the ApiError text of a non-2xx reply (logged at ERROR as
// "http GET {url} status {status}") or the HTTP client's text (a transport failure is logged as
// "http GET {url} error {text}"). Takes the AppData lock only before the download; blocks on the
// network and the device. Any task thread.
Result<BodyView> fetch_body(AppState& state, BodyCache& cache, const std::string& id);

}  // namespace vyr::inbox
