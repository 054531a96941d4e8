// The owner side of the service: what the topic owner manages beyond the core model (flags,
// keys, grants, the public profile, account keys, session descriptions, delivery counters).
// Guarded by its own mutex; the owner routes hold it for one short section at a time and never
// while they call into State.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyr/devservice/dev_service.h"

namespace vyr::devservice {

struct OwnerBook {
  struct Key {
    std::string id, prefix, secret, created_at;
  };
  struct TopicSide {
    std::uint64_t seq = 0;  // creation order, for the list
    bool frozen = false, publish_frozen = false, downgraded = false;
    std::string crypto_mode;
    std::optional<std::uint64_t> epoch;
    std::string description, homepage, avatar_type, avatar;
    nlohmann::ordered_json socials = nlohmann::ordered_json::array();  // as the owner sent them
    std::vector<Key> publish_keys, grants;
    int delete_rounds = 0;  // further DELETE requests that still answer remaining
    std::uint64_t rows_deleted = 0;
  };
  struct Stats {
    std::uint64_t delivered = 0, fanout_attempted = 0, fanout_gone = 0, opens = 0;
    std::set<std::string> openers;
  };

  std::mutex mu;
  // Protected by mu.
  std::uint64_t next_seq = 1;
  std::map<std::string, TopicSide> topics;
  std::map<std::string, std::string> deleted;            // topic id -> deleted_at
  std::map<std::string, std::vector<Key>> account_keys;  // by account id
  std::map<std::string, SessionDescription> sessions;    // by session token
  std::map<std::string, std::string> session_ids;        // token -> "ses_…"
  std::map<std::string, Stats> stats;                    // by message id

  // The side of a topic, made with its defaults on first use. REQUIRES: mu held.
  TopicSide& side(const std::string& topic_id) {
    auto [it, made] = topics.try_emplace(topic_id);
    if (made) it->second.seq = next_seq++;
    return it->second;
  }
};

}  // namespace vyr::devservice
