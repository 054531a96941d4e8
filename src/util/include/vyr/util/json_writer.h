// The JSON text writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/json_value.h"

namespace vyr::json {

// JSON text writer: compact, or pretty with two-space indentation in which an empty object or
// array is written "{}" / "[]". Never fails: a non-finite number is written as null and a text
// that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
class Writer {
 public:
  explicit Writer(bool pretty);

  void begin_object();
  void key(std::string_view k);  // REQUIRES: inside an object, before each value
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view s);
  void boolean(bool b);
  void unsigned_int(uint64_t v);
  void signed_int(int64_t v);
  void floating(double v);
  void null();
  void any(const JsonValue& v);
  void any(const nlohmann::json& v);

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  struct Level {
    bool has_value = false;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Number formats shared with other code that must write JSON-compatible texts.
// Shortest round-trip form: 1.0, 1.5, 1e20, 1.234e-7.
std::string format_double(double v);

}  // namespace vyr::json
