/*
 * Turns a ConnectionStatus into its JSON object and back. Writing puts "kind" first, followed only
 * by the one extra key that kind carries. Reading accepts the keys in any order, collects them,
 * and only after the whole object checks which keys the kind needs and which it must not have.
 * connection_kind_name holds the one table of kind names, used both to write a kind and, through
 * kKinds, to look one up when reading.
 */
#include "vyr/records/connection_status.h"

namespace vyr {

namespace {

using Kind = ConnectionStatus::Kind;

// Every kind, so that reading can find a kind by comparing written names.
constexpr Kind kKinds[] = {Kind::kNotConfigured, Kind::kOffline,      Kind::kConnecting,
                           Kind::kConnected,     Kind::kReconnecting, Kind::kAuthRequired,
                           Kind::kServerTooOld};

// The kinds that carry a detail text; kReconnecting is the only kind with seconds.
bool has_detail(Kind k) { return k == Kind::kOffline || k == Kind::kAuthRequired; }

}  // namespace

std::string_view connection_kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNotConfigured:
      return "not_configured";
    case Kind::kOffline:
      return "offline";
    case Kind::kConnecting:
      return "connecting";
    case Kind::kConnected:
      return "connected";
    case Kind::kReconnecting:
      return "reconnecting";
    case Kind::kAuthRequired:
      return "auth_required";
    case Kind::kServerTooOld:
      return "server_too_old";
  }
  // Reached only for a value outside the enumerators, which is then written as not_configured.
  return "not_configured";
}

void write_connection_status_json(json::Writer& w, const ConnectionStatus& status) {
  w.begin_object();
  w.key("kind");
  w.string(connection_kind_name(status.kind));
  if (has_detail(status.kind)) {
    w.key("detail");
    w.string(status.detail);
  } else if (status.kind == Kind::kReconnecting) {
    w.key("seconds");
    w.unsigned_int(status.seconds);
  }
  w.end_object();
}

std::string connection_status_json(const ConnectionStatus& status) {
  // Compact, e.g. {"kind":"offline","detail":"…"} on one line.
  json::Writer w(false);
  write_connection_status_json(w, status);
  return w.take();
}

void json_write(json::Writer& w, const ConnectionStatus& status) {
  write_connection_status_json(w, status);
}

Status json_read(json::Reader& r, ConnectionStatus& status) {
  VYR_TRY_STATUS(r.begin_object("internally tagged enum ConnectionStatus"));
  std::optional<Kind> kind;
  std::optional<std::string> detail;
  std::optional<uint64_t> seconds;
  std::string key;
  // Each key is taken as it comes. A repeated or unknown key fails at once, before the rest of the
  // object is read.
  for (;;) {
    auto more = r.next_key(&key);
    if (!more.ok()) return std::move(more).take_error();
    if (!*more) break;
    if (key == "kind") {
      if (kind) return r.error_here("duplicate field `kind`", true);
      VYR_TRY_STATUS(r.colon());
      std::string name;
      VYR_TRY_STATUS(r.read_string(&name));
      for (Kind k : kKinds) {
        // The names are distinct, so at most one kind matches.
        if (connection_kind_name(k) == name) kind = k;
      }
      if (!kind) {
        return r.error_here("unknown variant " + json::backtick_quote(name) +
                            ", expected one of `not_configured`, `offline`, `connecting`, "
                            "`connected`, `reconnecting`, `auth_required`, `server_too_old`");
      }
    } else if (key == "detail") {
      if (detail) return r.error_here("duplicate field `detail`", true);
      VYR_TRY_STATUS(r.colon());
      detail.emplace();
      VYR_TRY_STATUS(r.read_string(&*detail));
    } else if (key == "seconds") {
      if (seconds) return r.error_here("duplicate field `seconds`", true);
      VYR_TRY_STATUS(r.colon());
      seconds.emplace();
      VYR_TRY_STATUS(r.read_unsigned(&*seconds, UINT64_MAX, "u64"));
    } else {
      return r.error_here("unknown field " + json::backtick_quote(key));
    }
  }
  // Closes the object, ignoring any error from doing so, then reports the message at the reader's
  // position.
  auto fail_after_close = [&](std::string message) -> Status {
    (void)r.end_object();
    return r.error_here(std::move(message));
  };
  if (!kind) return fail_after_close("missing field `kind`");
  if (has_detail(*kind) && !detail) return fail_after_close("missing field `detail`");
  if (*kind == Kind::kReconnecting && !seconds) return fail_after_close("missing field `seconds`");
  // A key that is valid for some kind but not this one is refused as unknown. For example,
  // {"kind":"connected","seconds":3} fails with "unknown field `seconds`", and when both keys are
  // present detail is the one named.
  if ((detail && !has_detail(*kind)) || (seconds && *kind != Kind::kReconnecting)) {
    return fail_after_close(std::string("unknown field `") + (detail ? "detail" : "seconds") + "`");
  }
  VYR_TRY_STATUS(r.end_object());
  status.kind = *kind;
  // Both fields are reset, so the result keeps no detail or seconds left over from what status
  // held before.
  status.detail = has_detail(*kind) ? std::move(*detail) : std::string();
  status.seconds = *kind == Kind::kReconnecting ? *seconds : 0;
  return {};
}

}  // namespace vyr
