// The parts of the state model that the owner routes read and change.
#include "state.h"

namespace vyr::devservice {

// This returns a copy of the account id instead of a pointer, because the lock is released when
// the function returns.
std::optional<std::string> State::account_of(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.revoked) return std::nullopt;
  return it->second.account_id;
}

std::vector<std::string> State::live_sessions_of(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, s] : sessions_)
    if (s.account_id == account_id && !s.revoked) out.push_back(token);
  return out;
}

std::optional<std::string> State::topic_owner(const std::string& topic_id) const {
  std::lock_guard lock(mu_);
  const Topic* t = find_topic(topic_id);
  if (!t) return std::nullopt;
  return t->owner;
}

std::vector<std::string> State::topics_owned_by(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : topics_)
    if (t.owner == account_id) out.push_back(id);
  return out;
}

std::optional<std::string> State::message_topic(const std::string& message_id) const {
  std::lock_guard lock(mu_);
  // Only messages with a non-empty key are indexed, so an envelope without a text id is never
  // found here.
  auto it = message_index_.find(message_id);
  if (it == message_index_.end()) return std::nullopt;
  return messages_[it->second].topic_id;
}

std::optional<State::TopicFacts> State::topic_facts(const std::string& topic_id) const {
  std::lock_guard lock(mu_);
  const Topic* t = find_topic(topic_id);
  if (!t) return std::nullopt;
  TopicFacts f{t->alias, t->label, t->is_private, t->members.size(), 0, 0};
  // Message counts and stored bytes are found by scanning every stored message, because messages
  // are not grouped by topic.
  for (const auto& m : messages_) {
    if (m.topic_id != topic_id) continue;
    ++f.messages;
    f.stored_bytes += m.body.size();
  }
  return f;
}

Status State::set_topic_alias(const std::string& topic_id, const std::string& alias) {
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  t->alias = alias;
  return ok_status();
}

std::size_t State::remove_topic(const std::string& topic_id) {
  std::lock_guard lock(mu_);
  // An unknown topic returns 0 and leaves the messages untouched. Erasing the topic also drops its
  // commits and key packages.
  if (!topics_.erase(topic_id)) return 0;
  std::size_t removed = 0;
  std::vector<Message> kept;
  for (auto& m : messages_) {
    if (m.topic_id == topic_id) {
      ++removed;
    } else {
      kept.push_back(std::move(m));
    }
  }
  messages_ = std::move(kept);
  // Removing messages shifts the positions of the rest, so the index is rebuilt. When a key
  // repeats, the later message overwrites the earlier one, so each key keeps its latest index.
  message_index_.clear();
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (!messages_[i].key.empty()) message_index_[messages_[i].key] = i;
  return removed;
}

}  // namespace vyr::devservice
