/*
 * Defines the JSON schemas for the owner-side records and turns sessions into rows for a device
 * list. Each json_schema overload builds its schema once, as a function-local static, and returns
 * it by reference. relative_age turns an RFC 3339 timestamp into a coarse age such as "5m".
 * device_row uses relative_age to build a DeviceRow from a Session. The devices_view functions
 * then write the loaded, failed or unsupported state of that view as compact JSON.
 */
#include "vyr/owner/records.h"

#include <algorithm>

#include "vyr/util/text.h"

namespace vyr::owner {

// The pointer argument only picks the overload and is never read. The lambda runs once, on the
// first call, because a function-local static is initialized a single time even when several
// threads call at once.
const json::Schema<SecretOnce>& json_schema(const SecretOnce*) {
  static const json::Schema<SecretOnce> s = [] {
    json::Schema<SecretOnce> schema("SecretOnce",
                                    {json::field("token", &SecretOnce::token),
                                     json::field("publish_key", &SecretOnce::publish_key),
                                     json::field("key_id", &SecretOnce::key_id),
                                     json::field("grant_id", &SecretOnce::grant_id)});
    // The rest member is handed to carry, so it holds what the schema gathers beyond the four
    // named fields.
    schema.carry(&SecretOnce::rest);
    return schema;
  }();
  return s;
}

Result<SecretOnce> read_secret_once(std::string_view text) { return json::parse<SecretOnce>(text); }

std::string write_secret_once(const SecretOnce& secret) { return json::to_compact(secret); }

const json::Schema<InviteResult>& json_schema(const InviteResult*) {
  static const json::Schema<InviteResult> s = [] {
    json::Schema<InviteResult> schema(
        "InviteResult",
        {json::field("topic_id", &InviteResult::topic_id),
         json::field("email", &InviteResult::email), json::field("role", &InviteResult::role),
         json::field("next", &InviteResult::next),
         json::field("listen_key", &InviteResult::listen_key),
         json::field("grant_id", &InviteResult::grant_id),
         json::field("publish_key", &InviteResult::publish_key),
         json::field("key_id", &InviteResult::key_id), json::field("sent", &InviteResult::sent)});
    schema.positional(/*missing_take_defaults=*/true);
    return schema;
  }();
  return s;
}

const json::Schema<DeleteResult>& json_schema(const DeleteResult*) {
  // This schema needs no extra setup, so it is built directly rather than through a lambda.
  static const json::Schema<DeleteResult> s(
      "DeleteResult",
      {json::field("topic_id", &DeleteResult::topic_id),
       json::field("deleted_at", &DeleteResult::deleted_at),
       json::field("already_deleted", &DeleteResult::already_deleted),
       json::field("publish_keys", &DeleteResult::publish_keys),
       json::field("grants", &DeleteResult::grants),
       json::field("messages", &DeleteResult::messages), json::field("rows", &DeleteResult::rows),
       json::field("remaining", &DeleteResult::remaining)});
  return s;
}

const json::Schema<MessageStats>& json_schema(const MessageStats*) {
  static const json::Schema<MessageStats> s = [] {
    json::Schema<MessageStats> schema(
        "MessageStats",
        {json::field("id", &MessageStats::id), json::field("topic_id", &MessageStats::topic_id),
         json::field("delivered", &MessageStats::delivered),
         json::field("fanout_attempted", &MessageStats::fanout_attempted),
         json::field("fanout_gone", &MessageStats::fanout_gone),
         json::field("opens", &MessageStats::opens),
         json::field("unique_opens", &MessageStats::unique_opens)});
    schema.positional(/*missing_take_defaults=*/true);
    return schema;
  }();
  return s;
}

const json::Schema<Grant>& json_schema(const Grant*) {
  static const json::Schema<Grant> s = [] {
    // All three fields are required here, so parsing fails when any one is absent.
    json::Schema<Grant> schema("Grant", {json::required("grant_id", &Grant::grant_id),
                                         json::required("prefix", &Grant::prefix),
                                         json::required("created_at", &Grant::created_at)});
    schema.carry(&Grant::rest);
    return schema;
  }();
  return s;
}

const json::Schema<GrantList>& json_schema(const GrantList*) {
  static const json::Schema<GrantList> s = [] {
    json::Schema<GrantList> schema("GrantList",
                                   {json::field_omit_absent("topic_id", &GrantList::topic_id),
                                    json::required("grants", &GrantList::grants)});
    schema.carry(&GrantList::rest);
    return schema;
  }();
  return s;
}

const json::Schema<UsageMeter>& json_schema(const UsageMeter*) {
  static const json::Schema<UsageMeter> s = [] {
    json::Schema<UsageMeter> schema(
        "UsageMeter",
        {json::field("plan", &UsageMeter::plan), json::field("period", &UsageMeter::period),
         json::field("limits", &UsageMeter::limits), json::field("used", &UsageMeter::used)});
    schema.positional(/*missing_take_defaults=*/true);
    return schema;
  }();
  return s;
}

const json::Schema<Session>& json_schema(const Session*) {
  static const json::Schema<Session> s(
      "Session",
      {json::required("id", &Session::id), json::required("client", &Session::client),
       json::required("label", &Session::label), json::required("current", &Session::current),
       json::field("client_version", &Session::client_version),
       json::field("user_agent", &Session::user_agent),
       json::field("last_seen_at", &Session::last_seen_at),
       json::field("created_at", &Session::created_at),
       json::field("expires_at", &Session::expires_at)});
  return s;
}

const json::Schema<SessionList>& json_schema(const SessionList*) {
  static const json::Schema<SessionList> s("SessionList",
                                           {json::required("sessions", &SessionList::sessions)});
  return s;
}

const json::Schema<DeviceRow>& json_schema(const DeviceRow*) {
  static const json::Schema<DeviceRow> s(
      "DeviceRow",
      {json::field("id", &DeviceRow::id), json::field("title", &DeviceRow::title),
       json::field("version", &DeviceRow::version), json::field("current", &DeviceRow::current),
       json::field("activity", &DeviceRow::activity),
       json::field("user_agent", &DeviceRow::user_agent),
       json::field("confirm", &DeviceRow::confirm)});
  return s;
}

namespace {

// Reads exactly n ASCII digits starting at index at. It returns false if the text is too short or
// holds a non-digit, and out is then left untouched. Since n is at most 4, the int cannot
// overflow.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day falls last. Tracing
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4*146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

}  // namespace

std::string relative_age(std::string_view timestamp, int64_t now_unix) {
  // The layout must match YYYY-MM-DDTHH:MM:SS exactly. A length of 19 or less is rejected because
  // a zone must follow the seconds.
  const std::string t = trimmed(timestamp);
  if (t.size() <= 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return "";
  int year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, &year) || !digits(t, 5, 2, &month) || !digits(t, 8, 2, &day) ||
      !digits(t, 11, 2, &hour) || !digits(t, 14, 2, &minute) || !digits(t, 17, 2, &second))
    return "";
  // Each field is checked only against its own range. A second of 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return "";
  size_t i = 19;
  // Fractional seconds are skipped, not used. A dot must be followed by at least one digit.
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return "";
  }
  int64_t offset = 0;
  std::string_view zone = std::string_view(t).substr(i);
  // The rest must be exactly Z or z, or +hh:mm or -hh:mm; any other suffix yields an empty string.
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, &oh) || !digits(zone, 4, 2, &om) || oh > 23 || om > 59) return "";
    // For "-05:00" the offset is -18000, and subtracting it below adds five hours to reach UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return "";
  }
  const int64_t instant =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // A timestamp later than now_unix clamps to 0, giving "0s".
  const int64_t age = std::max<int64_t>(0, now_unix - instant);
  // Each unit is truncated, so 90 seconds gives "1m" and 7199 seconds gives "1h".
  if (age < 60) return std::to_string(age) + "s";
  if (age < 3600) return std::to_string(age / 60) + "m";
  if (age < 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}

std::vector<Session> sort_sessions_current_first(std::vector<Session> sessions) {
  // stable_partition moves current sessions to the front and keeps the original order within each
  // group.
  std::stable_partition(sessions.begin(), sessions.end(),
                        [](const Session& s) { return s.current; });
  return sessions;
}

DeviceRow device_row(const Session& s, int64_t now_unix) {
  DeviceRow row;
  row.id = s.id;
  row.title = trimmed(s.label);
  // A label that is empty or only white space falls back to a fixed title. The confirm text below
  // reuses that title.
  if (row.title.empty()) row.title = "Unknown client";
  if (s.client_version) {
    std::string v = trimmed(*s.client_version);
    // A version that trims to empty is left out, rather than shown as a bare "v".
    if (!v.empty()) row.version = "v" + v;
  }
  row.current = s.current;
  std::vector<std::string> parts;
  if (s.created_at) {
    std::string age = relative_age(*s.created_at, now_unix);
    // A timestamp that relative_age cannot parse is dropped silently, not shown as an error.
    if (!age.empty()) parts.push_back("signed in " + age);
  }
  if (s.last_seen_at) {
    std::string age = relative_age(*s.last_seen_at, now_unix);
    if (!age.empty()) parts.push_back("active " + age);
  }
  // The parts are joined with a middle dot, for example "signed in 3d · active 5m". If neither
  // timestamp parses, activity stays empty.
  for (size_t i = 0; i < parts.size(); ++i) row.activity += (i ? " \u00b7 " : "") + parts[i];
  // Only sessions whose client is "web" get a user agent, trimmed and passed to take_chars with a
  // limit of 60.
  if (s.client == "web") row.user_agent = take_chars(trimmed(s.user_agent.value_or("")), 60);
  row.confirm = "Sign out " + row.title + "?";
  return row;
}

std::string devices_view_loaded(const std::vector<DeviceRow>& rows) {
  json::Writer w(false);
  w.begin_object();
  w.key("state");
  w.string("loaded");
  w.key("rows");
  // Each row is written through the DeviceRow schema defined above.
  json::write_value(w, rows);
  w.key("confirm_body");
  // The same confirm_body is sent with every loaded view, alongside each row's own confirm title.
  w.string("It will need to sign in again.");
  w.end_object();
  return w.take();
}

std::string devices_view_failed(std::string_view message) {
  json::Writer w(false);
  w.begin_object();
  w.key("state");
  w.string("failed");
  w.key("message");
  // The message is written as a JSON string, so quotes or control characters in it are escaped by
  // the writer.
  w.string(message);
  w.end_object();
  return w.take();
}

// This state has no variable data, so it is a fixed literal rather than built with a Writer.
std::string devices_view_unsupported() { return R"({"state":"unsupported"})"; }

}  // namespace vyr::owner
