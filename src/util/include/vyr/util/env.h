// The process environment behind an interface, so tests can inject variables and the current
// directory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyr/util/result.h"

namespace vyr {

class Env {
 public:
  virtual ~Env() = default;

  // The raw bytes of variable `name`, or nullopt when it is not set.
  virtual std::optional<std::string> get_raw(const std::string& name) const = 0;

  // Sets variable `name` to `value` unless it is already set (the .env rule: the real
  // environment wins). Returns true when it set the variable.
  virtual bool set_if_unset(const std::string& name, const std::string& value) = 0;

  // The current directory, or the operating system's error text.
  virtual Result<std::string> current_dir() const = 0;

  // The value of `name` when it is set and is valid UTF-8 text; otherwise nullopt.
  std::optional<std::string> get(const std::string& name) const;

  // The value of `name` when it is set, valid text and not blank after trimming White_Space
  // (the value is returned untrimmed); otherwise nullopt.
  std::optional<std::string> get_non_blank(const std::string& name) const;
};

// The real process environment. Thread safety: lookups may run on any thread; set_if_unset only
// during start-up, before other threads read the environment (setenv is not thread-safe).
Env& process_env();

// An in-memory environment for tests. Thread safe.
class MemEnv : public Env {
 public:
  MemEnv() = default;
  explicit MemEnv(std::map<std::string, std::string> vars, std::string cwd = "/work")
      : vars_(std::move(vars)), cwd_(std::move(cwd)) {}

  std::optional<std::string> get_raw(const std::string& name) const override;
  bool set_if_unset(const std::string& name, const std::string& value) override;
  Result<std::string> current_dir() const override;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  void set_current_dir(std::string cwd);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;  // guarded by mu_
  std::string cwd_ = "/work";                // guarded by mu_
};

// `below` as it will be once some variables are added, without adding them: lookups see the
// variables of `below` first, then those set through this object, which stay in memory and never
// reach `below`. Start-up uses it to see what .env will set before the set-up hook sets it.
// `below` must outlive this object. Thread safe when `below` is.
class OverlayEnv : public Env {
 public:
  explicit OverlayEnv(const Env& below) : below_(below) {}

  std::optional<std::string> get_raw(const std::string& name) const override;
  // Adds `name` unless `below` or this object already has it.
  bool set_if_unset(const std::string& name, const std::string& value) override;
  Result<std::string> current_dir() const override { return below_.current_dir(); }

 private:
  const Env& below_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> added_;  // guarded by mu_
};

}  // namespace vyr
