// The process environment as the settings code sees it: a seam so tests never touch the real one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when unset. The value may be any bytes (callers that need
  // text check it themselves).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets the variable; false when the environment cannot take it (a name with "=" or NUL,
  // a value with NUL).
  virtual bool set(std::string_view name, std::string_view value) = 0;
};

// The real process environment. set() is not safe while other threads read the environment;
// it is only used at start-up, before any task exists.
Environment& process_environment();

// A map-backed environment for tests.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  bool set(std::string_view name, std::string_view value) override;
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace vyr
