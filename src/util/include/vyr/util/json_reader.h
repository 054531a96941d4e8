// The strict pull reader over JSON text.
//
// The reader is strict in the way the service and our own files expect: exact field names,
// exact types, required vs optional fields, a record's own rule for unknown keys (skipped or
// carried) and for repeated keys (a declared field twice is refused; carried keys and maps keep
// the last value), and the positional (array) form only where a record allows it. Its error
// texts have the familiar shapes, e.g.
//   "missing field `id` at line 1 column 12"
//   "duplicate field `id` at line 1 column 15"
//   "invalid type: string \"x\", expected a boolean at line 1 column 12"
//   "expected value at line 1 column 1", "EOF while parsing a value at line 1 column 0"
// where the column counts the bytes consumed on the line when the fault was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/json_value.h"
#include "vyr/util/result.h"

namespace vyr::json {

// What the next value in the text is, as far as its first byte tells.
enum class Next { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject, kOther, kEnd };

// Pull reader over one JSON text. Every failing call returns one line of error text, positioned
// (" at line L column C") unless the reader was made without positions.
class Reader {
 public:
  // REQUIRES: text outlives the reader.
  // with_positions false leaves the " at line L column C" suffix off every error (used when the
  // text was produced from an already parsed value).
  explicit Reader(std::string_view text, bool with_positions = true);

  // Skips white space; says what comes next without consuming it.
  Next peek();

  // Scalars. Each skips leading white space and refuses any other kind of value with
  // "invalid type: <found>, expected <expected>".
  Status read_string(std::string* out);  // expected "a string"
  Status read_bool(bool* out);           // expected "a boolean"
  // An integer in [0, max]; a negative integer or one above max is an invalid value, a number
  // with a fraction or exponent an invalid type. `expected` names the type ("u64", "u8").
  Status read_unsigned(uint64_t* out, uint64_t max, std::string_view expected);
  Status read_signed(int64_t* out, int64_t min, int64_t max, std::string_view expected);
  Status read_double(double* out);  // any number; expected "f64"
  // Consumes a null and yields true; yields false (consuming nothing) for any other value.
  Result<bool> take_null();
  // Any JSON value.
  Status read_any(JsonValue* out);
  Status read_any(nlohmann::json* out);
  // Checks and passes over one value of any kind.
  Status skip();

  // Objects: begin_object, then next_key until it yields false, colon() before each value,
  // then end_object. begin_object refuses a non-object with the invalid-type text naming
  // `expected` (e.g. "a map", "struct Config").
  Status begin_object(std::string_view expected);
  // Reads the next key into *key and yields true, or yields false at the closing brace (which
  // stays for end_object).
  Result<bool> next_key(std::string* key);
  Status colon();
  Status end_object();

  // Arrays: begin_array, next_element until it yields false (the element itself is then read
  // by the caller), end_array.
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();

  // Succeeds when only white space is left ("trailing characters" otherwise).
  Status finish();

  // Closes an object holding one enum variant after its value: "}" must come next
  // ("expected value" otherwise, "EOF while parsing an object" at the end).
  Status end_variant_object();

  // `message` positioned at the bytes consumed so far (after skipping white space when
  // skip_space is set): for faults found by the caller, such as a duplicate field.
  Error error_here(std::string message, bool skip_space = false);

  // The invalid-type error for the value that comes next, consuming its scalar form as a
  // stricter reader would before giving up (EOF and junk give their own syntax errors).
  Error invalid_type(std::string_view expected);

  bool with_positions() const { return with_positions_; }

 private:
  struct Number;
  int peek_byte() const;
  bool skip_space();
  Error error_at(size_t index, std::string_view message) const;
  Error error(std::string_view message) const;       // at the bytes consumed
  Error peek_error(std::string_view message) const;  // at the next byte
  Status parse_ident(std::string_view rest);
  Status parse_string(std::string* out);
  Status parse_escape(std::string* out);
  Status parse_hex4(uint32_t* out);
  Status parse_number(bool positive, Number* out);
  Status parse_any(nlohmann::json* out);  // out may be null: check only
  Status enter();
  void leave() { ++remaining_depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  bool with_positions_;
  std::vector<bool> firsts_;  // per open container: no element or key read yet
  int remaining_depth_ = 128;
};

// The text a found value is named by in error texts, e.g. string "x" with escapes. A value whose
// quoted form would pass kQuotedTextBytes (text.h) keeps only its start and says its full length:
// "xxx"... (1048576 bytes).
std::string debug_quote(std::string_view s);

// "`name`" for a name read from the input (an unknown variant or field), cut like debug_quote:
// "`xxx`... (1048576 bytes)".
std::string backtick_quote(std::string_view name);

}  // namespace vyr::json
