/*
 * Reads environment variables through Env: get() treats a value that is not well-formed UTF-8 as
 * unset, and get_non_blank() also drops values that are blank after trimming. Three sources supply
 * get_raw and set_if_unset: the process's environment, an in-memory map for tests, and an overlay
 * that adds variables over another Env without changing it.
 */
#include "vyr/util/env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vyr/util/file.h"
#include "vyr/util/text.h"

namespace vyr {

std::optional<std::string> Env::get(const std::string& name) const {
  auto raw = get_raw(name);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::string> Env::get_non_blank(const std::string& name) const {
  auto v = get(name);
  // Blankness is judged on a trimmed view, but the untrimmed value is returned: " /x " comes back
  // as is, while "\t " gives nullopt.
  if (!v || trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

namespace {

class ProcessEnv : public Env {
 public:
  std::optional<std::string> get_raw(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  bool set_if_unset(const std::string& name, const std::string& value) override {
    // The getenv check makes the return say whether this call set the value: false when the name
    // already exists.
    if (std::getenv(name.c_str()) != nullptr) return false;
    return ::setenv(name.c_str(), value.c_str(), 0) == 0;
  }

  Result<std::string> current_dir() const override {
    std::string buf(256, '\0');
    for (;;) {
      // getcwd fails with ERANGE when the buffer is too small; the buffer then doubles from 256 to
      // 512, 1024 and so on until the path fits.
      if (::getcwd(buf.data(), buf.size()) != nullptr) {
        // Cuts the buffer at the path's terminating NUL.
        buf.resize(std::char_traits<char>::length(buf.c_str()));
        return buf;
      }
      if (errno != ERANGE) return err(os_error_text(errno));
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

Env& process_env() {
  static ProcessEnv env;
  return env;
}

std::optional<std::string> MemEnv::get_raw(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool MemEnv::set_if_unset(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  // emplace leaves an existing entry untouched and then returns false.
  return vars_.emplace(name, value).second;
}

Result<std::string> MemEnv::current_dir() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cwd_;
}

void MemEnv::set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  vars_[name] = value;
}

void MemEnv::unset(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  vars_.erase(name);
}

void MemEnv::set_current_dir(std::string cwd) {
  std::lock_guard<std::mutex> lock(mu_);
  cwd_ = std::move(cwd);
}

std::optional<std::string> OverlayEnv::get_raw(const std::string& name) const {
  // Variables beneath win: an added one is seen only while the lower Env lacks the name.
  if (auto v = below_.get_raw(name)) return v;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = added_.find(name);
  if (it == added_.end()) return std::nullopt;
  return it->second;
}

bool OverlayEnv::set_if_unset(const std::string& name, const std::string& value) {
  // Names already set below are refused, so added variables never shadow them.
  if (below_.get_raw(name)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return added_.emplace(name, value).second;
}

}  // namespace vyr
