// The records of the owner console: what the service answers to the owner's requests and what
// the commands answer to the page. Each is read by the strict record reader; its writer keeps
// the declared key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/json.h"

namespace vyr::owner {

// The shown-once answer of a key or grant mint: four optional texts, then whatever else the
// service sent (a repeated extra key keeps its last value; a repeated named key is refused).
// Written as token, publish_key, key_id, grant_id (string or null), then the extra keys in
// ascending byte order.
struct SecretOnce {
  std::optional<std::string> token;
  std::optional<std::string> publish_key;
  std::optional<std::string> key_id;
  std::optional<std::string> grant_id;
  json::JsonMap rest;
};
const json::Schema<SecretOnce>& json_schema(const SecretOnce*);
Result<SecretOnce> read_secret_once(std::string_view text);
std::string write_secret_once(const SecretOnce& secret);

// The service's record of an invitation. Object or positional array; unknown keys dropped.
struct InviteResult {
  std::string topic_id;
  std::string email;
  std::string role;
  std::string next;
  std::optional<std::string> listen_key;
  std::optional<std::string> grant_id;
  std::optional<std::string> publish_key;
  std::optional<std::string> key_id;
  bool sent = false;
};
const json::Schema<InviteResult>& json_schema(const InviteResult*);

// The reply of a topic deletion request.
struct DeleteResult {
  std::string topic_id;
  std::string deleted_at;
  bool already_deleted = false;
  uint64_t publish_keys = 0;
  uint64_t grants = 0;
  uint64_t messages = 0;
  uint64_t rows = 0;
  bool remaining = false;
};
const json::Schema<DeleteResult>& json_schema(const DeleteResult*);

// How one message fared. Object or positional array.
struct MessageStats {
  std::string id;
  std::string topic_id;
  uint64_t delivered = 0;
  uint64_t fanout_attempted = 0;
  uint64_t fanout_gone = 0;
  uint64_t opens = 0;
  uint64_t unique_opens = 0;
};
const json::Schema<MessageStats>& json_schema(const MessageStats*);

// GET /v1/topics/{id}/grants: the topic's listen grants. The members the topics view reads are
// required with their types; other members of the reply and of each grant are carried through.
struct Grant {
  std::string grant_id;
  std::string prefix;
  std::string created_at;
  json::JsonMap rest;
};
const json::Schema<Grant>& json_schema(const Grant*);

struct GrantList {
  std::optional<std::string> topic_id;
  std::vector<Grant> grants;
  json::JsonMap rest;
};
const json::Schema<GrantList>& json_schema(const GrantList*);

// The account's usage meter. A missing member takes its default ("" for plan and period, null for
// limits and used); plan and period must be strings when present, limits and used may be any JSON
// value, null included, and pass through as generic values (object keys come out in ascending
// byte order).
struct UsageMeter {
  std::string plan;
  std::string period;
  json::JsonValue limits;
  json::JsonValue used;
};
const json::Schema<UsageMeter>& json_schema(const UsageMeter*);

// One signed-in session of the account, as the service lists it.
struct Session {
  std::string id;
  std::string client;
  std::string label;
  bool current = false;
  std::optional<std::string> client_version;
  std::optional<std::string> user_agent;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> created_at;
  std::optional<std::string> expires_at;
};
const json::Schema<Session>& json_schema(const Session*);

struct SessionList {
  std::vector<Session> sessions;
};
const json::Schema<SessionList>& json_schema(const SessionList*);

// One row of the sessions view, ready to show.
struct DeviceRow {
  std::string id;
  std::string title;
  std::string version;
  bool current = false;
  std::string activity;
  std::string user_agent;
  std::string confirm;
};
const json::Schema<DeviceRow>& json_schema(const DeviceRow*);

// The age of an RFC 3339 time at `now_unix` seconds as "{n}s", "{n}m", "{n}h" or "{n}d" (largest
// whole unit, a future time counts as 0s); "" when the text cannot be used.
std::string relative_age(std::string_view timestamp, int64_t now_unix);

// Current sessions first, the others in the service's order (stable).
std::vector<Session> sort_sessions_current_first(std::vector<Session> sessions);

// The row of one session at `now_unix`.
DeviceRow device_row(const Session& session, int64_t now_unix);

// The three shapes of the sessions view, as JSON text.
std::string devices_view_loaded(const std::vector<DeviceRow>& rows);
std::string devices_view_failed(std::string_view message);
std::string devices_view_unsupported();

}  // namespace vyr::owner
