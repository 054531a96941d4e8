/*
 * Two Environment implementations share one acceptability rule: an empty name, a name with "=" or
 * NUL, or a value with NUL is refused. The process one reads with getenv and writes with setenv,
 * overwriting any value. The map one keeps variables in a std::map for tests. is_valid_utf8 is a
 * strict UTF-8 check.
 */
#include "vyr/config/environment.h"

#include <cstdlib>

namespace vyr {
namespace {

bool acceptable(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    std::string n(name);
    // getenv takes a C string: a name with NUL would be cut short and could match another
    // variable, so such a name reads as unset.
    if (n.find('\0') != std::string::npos) return std::nullopt;
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  bool set(std::string_view name, std::string_view value) override {
    if (!acceptable(name, value)) return false;
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
  }
};

}  // namespace

Environment& process_environment() {
  // A function-local static, so every caller shares one instance and its first construction is
  // thread-safe.
  static ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(std::string(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

bool MapEnvironment::set(std::string_view name, std::string_view value) {
  if (!acceptable(name, value)) return false;
  vars_[std::string(name)] = std::string(value);
  return true;
}

namespace config_detail {
// Rejects overlong forms through the per-length minimum, surrogates and values above 0x10FFFF. For
// example, bytes C0 80 decode to 0, which is below 0x80 and fails.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    // Keeps the lead byte's payload bits: for a 2-byte sequence the mask is 0xFF >> 3 = 0x1F.
    char32_t c = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace config_detail

}  // namespace vyr
