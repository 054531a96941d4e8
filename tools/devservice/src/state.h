// The service's state model: accounts, sessions, topics with their tokens, messages (envelope,
// body bytes, content type), per-topic commit logs and key packages. One mutex guards it all;
// every operation is one short locked section, so the network threads never wait long.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vyr/devservice/dev_service.h"
#include "vyr/util/result.h"

namespace vyr::devservice {

using ojson = nlohmann::ordered_json;

// What a read of a topic's resources comes to.
enum class Outcome { kOk, kNotFound, kUnauthorized, kForbidden };

// The status and JSON body of an answer of the account resources.
struct JsonAnswer {
  int status = 200;
  std::string json;
};

// Compact JSON text; invalid UTF-8 in a text is replaced rather than thrown on.
std::string dump_json(const ojson& value);

class State {
 public:
  // The whole model as JSON, and back (the state file). load_json replaces the whole model, and
  // only once all of `j` has read: on an error the model stays as it was.
  ojson to_json() const;
  Status load_json(const ojson& j);

  Result<std::string> create_account(const std::string& email);
  Result<std::string> create_session(const std::string& account_id);
  Status revoke_session(const std::string& token);
  // Sign-in: the account of an e-mail address, made when there is none yet.
  Result<std::string> account_for_email(const std::string& email);
  // The account id and e-mail of a live session.
  std::optional<std::pair<std::string, std::string>> session_account(
      const std::string& token) const;

  Result<TopicInfo> create_topic(const TopicSpec& spec);
  Status set_list_shape(const std::string& topic_id, ListShape shape);
  Status grant_topic(const std::string& topic_id, const std::string& account_id);
  Status add_topic_token(const std::string& topic_id, const std::string& token);

  // Builds and stores the message; `envelope_json` of the result is the frame to push.
  Result<Published> publish(const PublishSpec& spec);

  Result<std::uint64_t> append_commit_entry(const std::string& topic_id,
                                            const std::string& entry_json);
  Status add_key_package(const std::string& topic_id, const std::string& key_package_b64);
  bool topic_exists(const std::string& topic_id) const;

  // The reads of the API. `credentials` are the presented tokens (bearer, query token); empty
  // ones are ignored.
  Outcome messages_reply(const std::string& topic_id, const std::vector<std::string>& credentials,
                         std::string& json_out) const;
  Outcome body_reply(const std::string& message_id, const std::vector<std::string>& credentials,
                     std::string& bytes_out, std::optional<std::string>& content_type_out) const;
  Outcome commits_reply(const std::string& topic_id, const std::vector<std::string>& credentials,
                        std::uint64_t since, std::string& json_out) const;
  Outcome gateway_access(const std::string& topic_id,
                         const std::vector<std::string>& credentials) const;

  // What the owner routes need of the model (their own state lives in OwnerBook).
  std::optional<std::string> account_of(const std::string& session) const;  // live sessions only
  std::vector<std::string> live_sessions_of(const std::string& account_id) const;
  std::optional<std::string> topic_owner(const std::string& topic_id) const;
  std::vector<std::string> topics_owned_by(const std::string& account_id) const;
  std::optional<std::string> message_topic(const std::string& message_id) const;
  struct TopicFacts {
    std::string alias, label;
    bool is_private = false;
    std::size_t members = 0, messages = 0, stored_bytes = 0;
  };
  std::optional<TopicFacts> topic_facts(const std::string& topic_id) const;
  Status set_topic_alias(const std::string& topic_id, const std::string& alias);
  // Removes the topic and its messages; the number of messages removed.
  std::size_t remove_topic(const std::string& topic_id);
  // Accounts, devices and follows (state_accounts.cpp). `session` / `device_key` are the
  // presented bearer ("" when none); `body` the request body text.
  JsonAnswer mint_device();
  JsonAnswer merge_device(const std::string& session, const std::string& body);
  JsonAnswer put_device_follows(const std::string& device_key, const std::string& body);
  JsonAnswer account_follows(const std::string& session) const;
  JsonAnswer put_account_follows(const std::string& session, const std::string& body);
  JsonAnswer me(const std::string& session) const;
  JsonAnswer owned_topics(const std::string& session) const;
  JsonAnswer account_grant(const std::string& session, const std::string& topic_id,
                           const std::string& body);
  JsonAnswer profile(const std::string& session) const;
  JsonAnswer put_profile(const std::string& session, const std::string& body);
  JsonAnswer settings(const std::string& session) const;
  JsonAnswer put_settings(const std::string& session, const std::string& body);
  // Admin side: the follow lists as JSON arrays, and scene setting.
  Result<std::string> admin_account_follows(const std::string& account_id) const;
  Status admin_set_account_follows(const std::string& account_id, const std::string& follows_json);
  Result<std::string> admin_device_follows(const std::string& device_key) const;
  Status admin_set_profile(const std::string& account_id, const std::string& profile_json);
  Status admin_set_settings(const std::string& account_id, const std::string& settings_json);

 private:
  struct Session {
    std::string account_id;
    bool revoked = false;
  };
  struct Topic {
    std::string id, alias, label;
    bool is_private = false;
    std::vector<std::string> tokens;
    std::string owner;
    std::set<std::string> members;
    ListShape shape = ListShape::kObject;
    std::vector<ojson> commits;
    std::vector<std::string> key_packages;
  };
  struct Message {
    std::string key;  // the envelope's id when it is a text, else empty (not fetchable)
    std::string topic_id;
    ojson envelope;
    std::string body;
    std::optional<std::string> content_type;
  };

  struct Device {
    std::string id;
    std::string merged_into;  // account id once merged
    ojson follows = ojson::array();
  };
  struct AccountData {
    ojson follows = ojson::array();
    std::string display_name, avatar_url;
    ojson settings = ojson::object();
  };
  // The account of a live session, or nullptr.
  const std::string* session_account_locked(const std::string& session) const;
  AccountData& account_data_locked(const std::string& account_id);

  Outcome access(const Topic& topic, const std::vector<std::string>& credentials) const;
  Topic* find_topic(const std::string& id);
  const Topic* find_topic(const std::string& id) const;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::map<std::string, std::string> accounts_;  // id -> email
  std::map<std::string, Session> sessions_;      // token -> session
  std::map<std::string, Topic> topics_;
  std::vector<Message> messages_;                     // publish order
  std::map<std::string, std::size_t> message_index_;  // key -> latest index in messages_
  std::map<std::string, Device> devices_;             // device key -> device
  std::map<std::string, AccountData> account_data_;   // account id -> follows, profile, settings
};

}  // namespace vyr::devservice
