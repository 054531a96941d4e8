/*
 * Cleans up after topics stop being followed. scrub_unfollowed drops the stored envelopes, read
 * marks and digest entries of topics no subscription names, and saves each file it changed.
 * forget_topic_token and release_topic_key remove a topic's key from the credential store and from
 * the settings, unless an account still waits to take the topic as a follow, in which case the key
 * is kept. end_waiting_follows removes those waiting follows and saves the pending list.
 */
#include "vyr/inbox/unfollow.h"

#include <algorithm>
#include <unordered_set>

#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/state.h"
#include "vyr/records/read_marks.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

size_t scrub_unfollowed(AppData& data, bool force) {
  if (data.config.keep_unfollowed) return 0;
  std::unordered_set<std::string> followed;
  for (const auto& s : data.config.subscriptions) {
    std::string id(trim_white_space(s.topic_id));
    if (!id.empty()) followed.insert(std::move(id));
  }
  // Without force, an empty subscription list scrubs nothing; with force, every envelope that
  // carries a topic id goes, while envelopes with an empty topic id always stay.
  if (!force && followed.empty()) return 0;

  size_t removed = 0;
  EnvelopeList kept;
  for (auto& e : data.envelopes) {
    // Followed ids are trimmed, but the envelope's topic id is compared as it stands.
    if (!e.topic_id.empty() && !followed.count(e.topic_id)) {
      data.envelope_ids.erase(e.id);
      data.read_ids.erase(e.id);
      ++removed;
    } else {
      kept.push_back(std::move(e));
    }
  }
  data.envelopes = std::move(kept);
  // Set even when nothing was removed.
  data.envelope_edits.other = true;

  const size_t batches = data.digest.size();
  std::erase_if(data.digest,
                [&followed](const auto& entry) { return !followed.count(entry.first); });

  // The envelope file and read marks are saved only when an envelope went; the digest is saved
  // only when its entry count dropped.
  if (removed > 0) {
    write_envelopes_json(data);
    save_read_ids(data.data_dir, data.read_ids);
    log_info("feed: scrubbed " + std::to_string(removed) + " envelope(s) from unfollowed topics");
  }
  if (data.digest.size() != batches) write_digest_json(data);
  return removed;
}

bool waits_as_follow(const AppData& data, std::string_view topic_id) {
  return std::any_of(
      data.account_pending.begin(), data.account_pending.end(), [&](const AccountPending& p) {
        return std::any_of(p.follows.begin(), p.follows.end(),
                           [&](const PendingFollow& f) { return f.topic_id == topic_id; });
      });
}

Status end_waiting_follows(AppData& data, std::string_view topic_id) {
  bool ended = false;
  for (auto& p : data.account_pending)
    ended |= std::erase_if(p.follows,
                           [&](const PendingFollow& f) { return f.topic_id == topic_id; }) > 0;
  // Nothing is saved when no waiting follow matched.
  if (!ended) return ok_status();
  // Accounts left with no follows are dropped before the save, whose status is returned.
  std::erase_if(data.account_pending, [](const AccountPending& p) { return p.empty(); });
  return save_account_pending(data.data_dir, data.account_pending);
}

void release_topic_key(platform::CredentialStore* store, AppData& data, std::string_view topic_id) {
  // Any subscription still naming the topic, compared exactly and untrimmed, keeps its key.
  if (std::any_of(data.config.subscriptions.begin(), data.config.subscriptions.end(),
                  [&](const Subscription& s) { return s.topic_id == topic_id; }))
    return;
  forget_topic_token(store, data, topic_id, std::nullopt);
}

void forget_topic_token(platform::CredentialStore* store, AppData& data, std::string_view topic_id,
                        const std::optional<std::string>& token) {
  const std::string id(trim_white_space(topic_id));
  if (!id.empty() && waits_as_follow(data, id)) {
    // Without its key the account that takes the follow could read nothing of the topic.
    if (store && token && token_looks_valid(normalize_token(*token)) &&
        topic_token(*store, id, std::nullopt).empty())
      store_topic_token(*store, id, normalize_token(*token));
  } else if (!id.empty()) {
    if (store) {
      auto removed = store->remove(kKeychainService, topic_entry(id));
      // A locked keyring keeps the key; the forget goes on, but the key is not gone.
      if (!removed.ok() && !removed.missing())
        log_warn("key of topic " + id + " stays in the credential store: " + removed.error().text);
    }
    for (auto& s : data.config.subscriptions)
      if (s.topic_id == id) s.token.reset();
  }
  // The shared token is cleared only when it equals the trimmed given token and no subscription
  // still holds it, either in its settings or in the credential store.
  if (!token) return;
  const std::string t(trim_white_space(*token));
  if (t.empty() || t != data.token) return;
  // Tokens live in the credential store; a copy in the settings counts as well.
  for (const auto& s : data.config.subscriptions) {
    if (s.token && trim_white_space(*s.token) == t) return;
    if (store && normalize_token(keychain_get(*store, topic_entry(s.topic_id)).value_or("")) == t)
      return;
  }
  data.token.clear();
}

}  // namespace vyr::inbox
