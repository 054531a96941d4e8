/*
 * Gathers envelope titles into per-key digest batches and hands out the batches whose period has
 * ended. append_to_digest files a title under the period bucket of `now`, pushing out a batch of
 * another mode or bucket; due_digest_keys lists the batches whose bucket lies behind `now`;
 * take_due_pending then removes them from the map one at a time.
 */
#include "vyr/inbox/digest.h"

#include <limits>

#include "vyr/inbox/notify.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

std::optional<Pending> append_to_digest(PendingMap& digest, const std::string& key, DigestMode mode,
                                        std::string_view title, std::string_view display_name,
                                        uint64_t now) {
  // For example, a period of 3600 and now = 7300 give bucket 2; due_digest_keys reports this batch
  // once now / 3600 reaches 3, that is from 10800 on.
  const uint64_t bucket = now / digest_period_secs(mode);
  std::string_view trimmed = trim_white_space(title);
  std::string kept =
      trimmed.empty() ? std::string("(untitled)") : take_chars(trimmed, NOTIFY_TEXT_CHARS);

  // A batch of another period or mode leaves first: the period of a batch is fixed by its
  // first envelope.
  std::optional<Pending> pushed_out;
  if (auto it = digest.find(key); it != digest.end()) {
    if (it->second.mode != mode || it->second.bucket != bucket) {
      pushed_out = std::move(it->second);
      digest.erase(it);
    }
  }
  // After a push-out the key is absent, so a fresh default batch is made; a batch of the same mode
  // and bucket is extended in place.
  auto [it, inserted] = digest.try_emplace(key);
  Pending& batch = it->second;
  if (inserted) batch.topic_id = key;
  batch.mode = mode;
  batch.bucket = bucket;
  std::string_view alias = trim_white_space(display_name);
  if (!alias.empty()) batch.alias = std::string(alias);
  // The count saturates at the uint32_t maximum instead of wrapping.
  if (batch.count < std::numeric_limits<uint32_t>::max()) ++batch.count;
  // Only the newest DIGEST_MAX_TITLES titles are kept, the oldest going first, while the count
  // still includes every envelope.
  if (batch.titles.size() >= DIGEST_MAX_TITLES) batch.titles.erase(batch.titles.begin());
  batch.titles.push_back(std::move(kept));
  return pushed_out;
}

std::vector<std::string> due_digest_keys(const PendingMap& digest, uint64_t now) {
  std::vector<std::string> keys;
  for (const auto& [key, batch] : digest) {
    // Batches in kOff mode or with no envelopes never come due here.
    if (batch.mode == DigestMode::kOff || batch.count == 0) continue;
    if (batch.bucket < now / digest_period_secs(batch.mode)) keys.push_back(key);
  }
  return keys;
}

std::optional<Pending> take_due_pending(std::vector<std::string>& keys, PendingMap& digest) {
  while (!keys.empty()) {
    std::string key = std::move(keys.front());
    keys.erase(keys.begin());
    auto it = digest.find(key);
    // A key already taken or erased since the list was made is skipped.
    if (it == digest.end()) continue;
    Pending p = std::move(it->second);
    digest.erase(it);
    return p;
  }
  return std::nullopt;
}

}  // namespace vyr::inbox
