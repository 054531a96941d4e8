// The IPC command dispatcher: the table of command names, how their arguments are read, where
// each runs, and how the answer goes back to the page.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/app/app.h"
#include "vyr/platform/webview.h"
#include "vyr/util/result.h"

namespace vyr::app {

// The arguments of one invoke, read by key. Every reader answers the value or the exact
// invalid-args text for this command, e.g.
//   invalid args `muted` for command `set_topic_muted`: invalid type: string "x", expected a
//   boolean
class Args {
 public:
  Args(std::string command, std::string args_json);
  ~Args();
  Args(Args&&) noexcept;

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<uint32_t> whole_number(std::string_view key) const;
  // A JSON integer in the signed 64-bit range; a fraction or a larger number is refused.
  Result<int64_t> signed_number(std::string_view key) const;
  Result<std::vector<uint8_t>> byte_list(std::string_view key) const;
  // The raw JSON value of a key (for record-typed arguments read by their own reader), or the
  // missing-key error.
  Result<std::string> raw(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  std::unique_ptr<nlohmann::json> payload_;
};

// A command body answers its result as JSON text, or one line of error text.
using CommandBody = std::function<Result<std::string>(App& app, const Args& args)>;

enum class RunsOn { kTask, kMain };

struct Command {
  std::string name;
  RunsOn runs = RunsOn::kTask;
  CommandBody body;
};

// The command table. Later subsystems add their commands with add().
class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  void add(Command command);
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // invoke_handler: true when the name is in the table (the command has run, or its task has
  // started); false otherwise. Main thread. A Main command runs and replies before this
  // returns; every other body is spawned as its own task and replies when it ends.
  bool invoke_handler(platform::Invoke invoke);

  // What the web view's invoke handler is: invoke_handler, and "Command {} not found" for an
  // unknown name.
  void handle(platform::Invoke invoke);

 private:
  App& app_;
  std::vector<Command> commands_;  // looked up by length, then bytes
};

// The answer text of an unknown command.
std::string command_not_found(std::string_view name);

// The answer of a command run before the set-up hook has managed the state.
std::string state_not_managed(std::string_view command);

}  // namespace vyr::app
