/*
 * Matches each invoke from the page to a registered command by exact name, parses its JSON
 * arguments into Args, and settles the invoke's reply with the body's text or error. A body runs
 * either at once on the calling thread or in a task started through App. Args turns the payload
 * into typed values and words each failure as "invalid args `key` for command `name`: …". Commands
 * are kept in the order they were added, and lookups take the first match.
 */
#include "vyr/app/dispatcher.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>

namespace vyr::app {
namespace {

using nlohmann::json;

// The JSON reader's name for a value it did not expect ("string \"x\"", "integer `5`", ...).
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    // A float whose dump has no point or exponent gets ".0" appended, so 5.0 shows as `5.0` and
    // not `5`. Non-finite values are left as dumped.
    case json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = json(d).dump();
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// A whole number of `bits` bits from a JSON value, or the reader's explanation.
Result<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view type_name) {
  // Both kinds of JSON integer are accepted. An unsigned value above `max`, or a signed value
  // below zero or above it, is an invalid value; any other kind is an invalid type. With max 255,
  // -1 gives "invalid value: integer `-1`, expected u8".
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max)
      return err("invalid value: " + unexpected(v) + ", expected " + std::string(type_name));
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return err("invalid value: " + unexpected(v) + ", expected " + std::string(type_name));
    return static_cast<uint64_t>(n);
  }
  return err(invalid_type(v, type_name));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string state_not_managed(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// The parse does not throw. Text that fails to parse, or that parses to anything but an object,
// becomes an empty object, so every required key then reads as missing.
Args::Args(std::string command, std::string args_json)
    : command_(std::move(command)),
      payload_(std::make_unique<json>(json::parse(args_json, nullptr, false))) {
  if (!payload_->is_object()) *payload_ = json::object();
}
Args::~Args() = default;
Args::Args(Args&&) noexcept = default;

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

// Declares `it` and `v` in the calling method and returns a missing-key error from it, so a method
// using it must not declare those names itself.
#define VYR_ARG_LOOKUP(key)                                                                        \
  auto it = payload_->find(std::string(key));                                                      \
  if (it == payload_->end())                                                                       \
    return err(invalid(key, "command " + command_ + " missing required key " + std::string(key))); \
  const json& v = *it

Result<std::string> Args::text(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  if (!v.is_string()) return err(invalid(key, invalid_type(v, "a string")));
  return v.get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto it = payload_->find(std::string(key));
  // An absent key and a null value both give an empty optional; only a present value that is not a
  // string is an error.
  if (it == payload_->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(invalid(key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  if (!v.is_boolean()) return err(invalid(key, invalid_type(v, "a boolean")));
  return v.get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  auto it = payload_->find(std::string(key));
  if (it == payload_->end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return err(invalid(key, invalid_type(*it, "a boolean")));
  return std::optional<bool>(it->get<bool>());
}

// Goes through read_unsigned with a 32-bit bound. For example, 4294967296 or -1 is an invalid
// value for u32, and 3.0 is an invalid type.
Result<uint32_t> Args::whole_number(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  auto n = read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return err(invalid(key, n.error()));
  return static_cast<uint32_t>(*n);
}

Result<int64_t> Args::signed_number(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused. A negative value
  // arrives as a signed integer and is returned as it is.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX))
      return err(invalid(key, "invalid value: " + unexpected(v) + ", expected i64"));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return err(invalid(key, invalid_type(v, "i64")));
}

// Each element must be an integer from 0 to 255. The first bad element fails the whole list, and
// its message does not name its position.
Result<std::vector<uint8_t>> Args::byte_list(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  if (!v.is_array()) return err(invalid(key, invalid_type(v, "a sequence")));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto n = read_unsigned(e, 255, "u8");
    if (!n) return err(invalid(key, n.error()));
    out.push_back(static_cast<uint8_t>(*n));
  }
  return out;
}

// Gives the value as the JSON library serialises it again, not the text exactly as it was sent.
Result<std::string> Args::raw(std::string_view key) const {
  VYR_ARG_LOOKUP(key);
  return v.dump();
}

#undef VYR_ARG_LOOKUP

// Names are not checked for duplicates; a later command with an existing name is never found by
// lookup.
void Dispatcher::add(Command command) { commands_.push_back(std::move(command)); }

bool Dispatcher::has(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name.size() == name.size() && c.name == name) return true;
  return false;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

// Returns false only when no command matches, leaving the reply for the caller. After a match it
// returns true, and the reply is settled by the run or rejected when the task cannot start.
bool Dispatcher::invoke_handler(platform::Invoke invoke) {
  const Command* cmd = nullptr;
  for (const auto& c : commands_) {
    // Exact and case-sensitive: length first, then the bytes.
    if (c.name.size() == invoke.command.size() && c.name == invoke.command) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) return false;
  // The reply is copied before `invoke` is moved into the closure, so that a failed spawn still
  // has a reply to reject.
  platform::Reply invoke_reply = invoke.reply;
  auto run = [this, body = cmd->body, invoke = std::move(invoke)]() mutable {
    // Args are built inside the run, so for kTask commands the JSON is parsed on the task's
    // thread.
    Args args(invoke.command, std::move(invoke.args_json));
    // The initial error is always replaced, either by the body's result or by the catch below.
    Result<std::string> r = err("command failed");
    try {
      r = body(app_, args);
    } catch (const std::exception& e) {
      // A body must not throw; if one does, its invoke fails and nothing else does.
      r = err(std::string("command failed: ") + e.what());
    }
    if (r.ok()) {
      invoke.reply.resolve(std::move(r).value());
    } else {
      invoke.reply.reject(r.error());
    }
  };
  // A kMain command runs synchronously on the thread that called handle.
  if (cmd->runs == RunsOn::kMain) {
    run();
  } else {
    platform::Reply reply = invoke_reply;
    if (!app_.spawn("ipc " + cmd->name, std::move(run)))
      reply.reject("could not start the command `" + cmd->name + "`");
  }
  return true;
}

// The reply and the name are taken before `invoke` is moved away, so an unknown command is still
// rejected with "Command {name} not found".
void Dispatcher::handle(platform::Invoke invoke) {
  platform::Reply reply = invoke.reply;
  std::string name = invoke.command;
  if (!invoke_handler(std::move(invoke))) reply.reject(command_not_found(name));
}

}  // namespace vyr::app
