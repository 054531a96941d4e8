// The pull reader. Its faults and their positions follow the usual strict reader of this format
// byte for byte: a fault found at a byte not yet consumed ("peek" faults) is reported one column
// further than one found after consuming it, and type faults are reported after the offending
// scalar has been read whole.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

#include "utf8.h"
#include "vyr/util/json.h"

namespace vyr::json {

namespace {

// The fault texts are fixed strings that callers and tests compare against, so their wording is
// part of the reader's behaviour.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// kind says which one of u, i or f holds the value. describe() renders the value for "invalid
// type" and "invalid value" messages.
struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case kUnsigned:
        return "integer `" + std::to_string(u) + "`";
      case kSigned:
        return "integer `" + std::to_string(i) + "`";
      case kFloat:
        break;
    }
    return "floating point `" + format_double(f) + "`";
  }
};

Reader::Reader(std::string_view text, bool with_positions)
    : text_(text), with_positions_(with_positions) {}

int Reader::peek_byte() const {
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Returns false when only whitespace remains, which every reader method turns into an EOF fault.
bool Reader::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

Error Reader::error_at(size_t index, std::string_view message) const {
  if (!with_positions_) return err(std::string(message));
  size_t line_start = 0;
  size_t line = 1;
  for (size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return err(std::string(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(index - line_start));
}

Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

// Reports the byte at pos_ as if it were consumed, clamped to the end of the text. This gives the
// one-column-further position described in the file's header.
Error Reader::peek_error(std::string_view message) const {
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

// With skip_space_first, leading whitespace is passed over so the position lands on the next
// token.
Error Reader::error_here(std::string message, bool skip_space_first) {
  if (skip_space_first) skip_space();
  return error(message);
}

// Classifies the next value by its first byte without consuming it; anything else is kOther.
Next Reader::peek() {
  if (!skip_space()) return Next::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Next::kNull;
    case 't':
      return Next::kTrue;
    case 'f':
      return Next::kFalse;
    case '"':
      return Next::kString;
    case '[':
      return Next::kArray;
    case '{':
      return Next::kObject;
    default:
      break;
  }
  return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Next::kNumber : Next::kOther;
}

// The caller has consumed the first letter. Each byte is consumed before it is compared, so a
// mismatch is reported just after it, and running out gives an EOF fault.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error(kEofValue);
    if (text_[pos_++] != expected) return error(kExpectedIdent);
  }
  return {};
}

// With fewer than four bytes left, pos_ jumps to the end and EOF is reported without looking at
// the digits. A bad digit is reported just after it.
Status Reader::parse_hex4(uint32_t* out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return error(kEofString);
  }
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_]));
    ++pos_;
    if (h < 0) return error(kInvalidEscape);
    n = (n << 4) | static_cast<uint32_t>(h);
  }
  *out = n;
  return {};
}

Status Reader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return error(kEofString);
  char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out->push_back(c);
      return {};
    case 'b':
      out->push_back('\b');
      return {};
    case 'f':
      out->push_back('\f');
      return {};
    case 'n':
      out->push_back('\n');
      return {};
    case 'r':
      out->push_back('\r');
      return {};
    case 't':
      out->push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return error(kInvalidEscape);
  }
  uint32_t n = 0;
  VYR_TRY_STATUS(parse_hex4(&n));
  if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (pos_ >= text_.size()) return error(kEofString);
    if (text_[pos_++] != '\\') return error(kEndOfHexEscape);
    if (pos_ >= text_.size()) return error(kEofString);
    if (text_[pos_++] != 'u') return error(kEndOfHexEscape);
    uint32_t low = 0;
    VYR_TRY_STATUS(parse_hex4(&low));
    if (low < 0xDC00 || low > 0xDFFF) return error(kLoneSurrogate);
    n = 0x10000 + (((n - 0xD800) << 10) | (low - 0xDC00));
  }
  utf8::append(out, n);
  return {};
}

// Precondition: the opening quote is consumed. Runs of plain bytes are appended in one call each;
// the loop stops at a quote, a backslash or a control byte below 0x20.
Status Reader::parse_string(std::string* out) {
  out->clear();
  for (;;) {
    size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    out->append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return error(kEofString);
    char b = text_[pos_++];
    if (b == '"') {
      // Checked once the string is whole, as the position of this fault is after it.
      if (!utf8::valid(*out)) return error("invalid unicode code point");
      return {};
    }
    if (b == '\\') {
      VYR_TRY_STATUS(parse_escape(out));
      continue;
    }
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Precondition: for a negative number the '-' is already consumed, so start steps back one byte to
// include it in the text given to from_chars.
Status Reader::parse_number(bool positive, Number* out) {
  size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return error(kEofValue);
  char c = text_[pos_++];
  uint64_t sig = 0;
  bool is_float = false;
  // A leading zero may not be followed by a digit, so "01" is invalid, while "0", "0.5" and "0e3"
  // are accepted.
  if (c == '0') {
    if (is_digit(peek_byte())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek_byte())) {
      uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Stops before sig * 10 + d would pass UINT64_MAX. 18446744073709551615 still fits; one more
      // digit makes the number a float read from its text.
      if (sig > (UINT64_MAX - d) / 10) {
        is_float = true;  // too long for an integer: read as a floating point number
        while (is_digit(peek_byte())) ++pos_;
        break;
      }
      sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return error(kInvalidNumber);
  }
  if (peek_byte() == '.') {
    ++pos_;
    is_float = true;
    size_t digits = 0;
    while (is_digit(peek_byte())) {
      ++pos_;
      ++digits;
    }
    // "1." at the end of the text is an EOF fault, while "1.x" is an invalid number.
    if (digits == 0) return peek_error(pos_ < text_.size() ? kInvalidNumber : kEofValue);
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    is_float = true;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    // The exponent needs at least one digit, and the byte is consumed before it is checked.
    if (pos_ >= text_.size()) return error(kEofValue);
    if (!is_digit(text_[pos_++])) return error(kInvalidNumber);
    while (is_digit(peek_byte())) ++pos_;
  }
  if (is_float) {
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // from_chars reports both overflow and underflow as out of range, leaving v unusable.
    if (ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow reads as zero. Tell them apart by the decimal
      // magnitude of the text.
      std::string_view num(first, static_cast<size_t>(last - first));
      if (num.front() == '-') num.remove_prefix(1);
      size_t epos = num.find_first_of("eE");
      std::string_view mant = num.substr(0, epos);
      long long exp = 0;
      if (epos != std::string_view::npos) {
        std::string_view e = num.substr(epos + 1);
        bool neg = !e.empty() && e.front() == '-';
        if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
        for (char d : e) {
          exp = exp * 10 + (d - '0');
          // The exponent is capped once it passes 100000, so a very long exponent cannot overflow
          // exp; the sign of magnitude is all that matters.
          if (exp > 100000) break;
        }
        if (neg) exp = -exp;
      }
      size_t dot = mant.find('.');
      std::string_view ip = mant.substr(0, dot);
      while (ip.size() > 1 && ip.front() == '0') ip.remove_prefix(1);
      long long magnitude;
      // For "1e400", magnitude = 0 + 400 > 0, so it is out of range. For "123e-400", 2 - 400 < 0,
      // and for "0.001e-400", -2 - 1 - 400 < 0; both read as zero.
      if (ip != "0") {
        magnitude = static_cast<long long>(ip.size()) - 1 + exp;
      } else {
        std::string_view frac = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
        size_t zeros = 0;
        while (zeros < frac.size() && frac[zeros] == '0') ++zeros;
        magnitude = -static_cast<long long>(zeros) - 1 + exp;
      }
      if (magnitude > 0) return error("number out of range");
      v = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != last || !std::isfinite(v)) {
      return error("number out of range");
    }
    out->kind = Number::kFloat;
    out->f = v;
    return {};
  }
  if (positive) {
    out->kind = Number::kUnsigned;
    out->u = sig;
  } else if (sig == 0 || sig > (uint64_t{1} << 63)) {
    out->kind = Number::kFloat;
    out->f = -static_cast<double>(sig);
  } else {
    out->kind = Number::kSigned;
    // 2^63 cannot be negated as an int64, so "-9223372036854775808" is mapped directly to
    // INT64_MIN.
    out->i = sig == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(sig);
  }
  return {};
}

// Reads the offending scalar whole, so the fault is positioned after it, as the header requires. A
// fault found while reading it is returned instead. Arrays and objects are only named, not
// consumed.
Error Reader::invalid_type(std::string_view expected) {
  if (!skip_space()) return peek_error(kEofValue);
  std::string found;
  switch (text_[pos_]) {
    case 'n': {
      ++pos_;
      auto st = parse_ident("ull");
      if (!st.ok()) return std::move(st).take_error();
      found = "null";
      break;
    }
    case 't': {
      ++pos_;
      auto st = parse_ident("rue");
      if (!st.ok()) return std::move(st).take_error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      ++pos_;
      auto st = parse_ident("alse");
      if (!st.ok()) return std::move(st).take_error();
      found = "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      auto st = parse_string(&s);
      if (!st.ok()) return std::move(st).take_error();
      found = "string " + debug_quote(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      bool positive = text_[pos_] != '-';
      if (!positive) {
        ++pos_;
      } else if (!is_digit(text_[pos_])) {
        return peek_error(kExpectedValue);
      }
      Number n;
      auto st = parse_number(positive, &n);
      if (!st.ok()) return std::move(st).take_error();
      found = n.describe();
      break;
    }
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Anything other than a string is reported through invalid_type. After the opening quote,
// parse_string fills out.
Status Reader::read_string(std::string* out) {
  if (!skip_space()) return peek_error(kEofValue);
  if (text_[pos_] != '"') return invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

Status Reader::read_bool(bool* out) {
  if (!skip_space()) return peek_error(kEofValue);
  if (text_[pos_] == 't') {
    ++pos_;
    VYR_TRY_STATUS(parse_ident("rue"));
    *out = true;
    return {};
  }
  if (text_[pos_] == 'f') {
    ++pos_;
    VYR_TRY_STATUS(parse_ident("alse"));
    *out = false;
    return {};
  }
  return invalid_type("a boolean");
}

// A float gives "invalid type", while a negative or too-large integer gives "invalid value". With
// max 255, "300" fails as invalid value: integer `300`.
Status Reader::read_unsigned(uint64_t* out, uint64_t max, std::string_view expected) {
  if (!skip_space()) return peek_error(kEofValue);
  bool positive = text_[pos_] != '-';
  if (!positive || is_digit(text_[pos_])) {
    if (!positive) ++pos_;
    Number n;
    VYR_TRY_STATUS(parse_number(positive, &n));
    if (n.kind == Number::kFloat) {
      return error("invalid type: " + n.describe() + ", expected " + std::string(expected));
    }
    if (n.kind == Number::kSigned || n.u > max) {
      return error("invalid value: " + n.describe() + ", expected " + std::string(expected));
    }
    *out = n.u;
    return {};
  }
  return invalid_type(expected);
}

Status Reader::read_signed(int64_t* out, int64_t min, int64_t max, std::string_view expected) {
  if (!skip_space()) return peek_error(kEofValue);
  bool positive = text_[pos_] != '-';
  if (!positive || is_digit(text_[pos_])) {
    if (!positive) ++pos_;
    Number n;
    VYR_TRY_STATUS(parse_number(positive, &n));
    if (n.kind == Number::kFloat) {
      return error("invalid type: " + n.describe() + ", expected " + std::string(expected));
    }
    // An unsigned result fits when it is no more than max; a negative one must lie in [min, max].
    bool fits = n.kind == Number::kSigned ? (n.i >= min && n.i <= max)
                                          : (n.u <= static_cast<uint64_t>(max));
    if (!fits) {
      return error("invalid value: " + n.describe() + ", expected " + std::string(expected));
    }
    *out = n.kind == Number::kSigned ? n.i : static_cast<int64_t>(n.u);
    return {};
  }
  return invalid_type(expected);
}

// Integers are accepted too and converted, so "3" reads as 3.0.
Status Reader::read_double(double* out) {
  if (!skip_space()) return peek_error(kEofValue);
  bool positive = text_[pos_] != '-';
  if (!positive || is_digit(text_[pos_])) {
    if (!positive) ++pos_;
    Number n;
    VYR_TRY_STATUS(parse_number(positive, &n));
    *out = n.kind == Number::kFloat    ? n.f
           : n.kind == Number::kSigned ? static_cast<double>(n.i)
                                       : static_cast<double>(n.u);
    return {};
  }
  return invalid_type("f64");
}

// Returns false without consuming anything when the next value is not null, including at the end
// of the text, so the caller can go on to read the value.
Result<bool> Reader::take_null() {
  if (!skip_space() || text_[pos_] != 'n') return false;
  ++pos_;
  VYR_TRY_STATUS(parse_ident("ull"));
  return true;
}

// Each object or array nesting uses up one level, and the fault fires when the count reaches zero.
// It is checked before the bracket is consumed.
Status Reader::enter() {
  if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  if (!skip_space()) return peek_error(kEofValue);
  if (text_[pos_] != '{') return invalid_type(expected);
  VYR_TRY_STATUS(enter());
  ++pos_;
  // One entry per open container records whether no entry has been read yet; it decides whether a
  // comma is required or forbidden.
  firsts_.push_back(true);
  return {};
}

// Returns false at '}' without consuming it, so the caller then calls end_object. A comma is
// accepted only before a later key.
Result<bool> Reader::next_key(std::string* key) {
  if (!skip_space()) return peek_error(kEofObject);
  char c = text_[pos_];
  if (c == '}') return false;
  bool first = !firsts_.empty() && firsts_.back();
  // For "{,}", first is true, so the comma is not accepted and "key must be a string" is reported.
  if (c == ',' && !first) {
    ++pos_;
    if (!skip_space()) return peek_error(kEofValue);
    c = text_[pos_];
  } else if (first) {
    firsts_.back() = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    VYR_TRY_STATUS(parse_string(key));
    return true;
  }
  // A comma directly followed by '}', as in {"a":1,}, is a trailing comma.
  if (c == '}') return peek_error(kTrailingComma);
  return peek_error("key must be a string");
}

Status Reader::colon() {
  if (!skip_space()) return peek_error(kEofObject);
  if (text_[pos_] != ':') return peek_error("expected `:`");
  ++pos_;
  return {};
}

Status Reader::end_object() {
  if (!skip_space()) return peek_error(kEofObject);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    if (!firsts_.empty()) firsts_.pop_back();
    leave();
    return {};
  }
  // Reached when the caller stops before the object ends: a comma gives "trailing comma", anything
  // else "trailing characters".
  return peek_error(c == ',' ? kTrailingComma : kTrailingCharacters);
}

Status Reader::begin_array(std::string_view expected) {
  if (!skip_space()) return peek_error(kEofValue);
  if (text_[pos_] != '[') return invalid_type(expected);
  VYR_TRY_STATUS(enter());
  ++pos_;
  firsts_.push_back(true);
  return {};
}

// Same protocol as next_key: false at ']' without consuming it, and a comma is needed between
// elements.
Result<bool> Reader::next_element() {
  if (!skip_space()) return peek_error(kEofList);
  char c = text_[pos_];
  if (c == ']') return false;
  bool first = !firsts_.empty() && firsts_.back();
  if (c == ',' && !first) {
    ++pos_;
    if (!skip_space()) return peek_error(kEofValue);
    c = text_[pos_];
  } else if (first) {
    firsts_.back() = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  if (c == ']') return peek_error(kTrailingComma);
  return true;
}

Status Reader::end_array() {
  if (!skip_space()) return peek_error(kEofList);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    if (!firsts_.empty()) firsts_.pop_back();
    leave();
    return {};
  }
  // Past the comma, a ']' makes the comma a trailing one; any other value means the caller stopped
  // before the array ended.
  if (c == ',') {
    ++pos_;
    bool more = skip_space();
    return peek_error(more && text_[pos_] == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return peek_error("expected `,` or `]`");
}

// Faults here point at pos_ itself, not one column further as peek faults do.
Status Reader::end_variant_object() {
  if (!skip_space()) return error(kEofObject);
  if (text_[pos_] != '}') return error(kExpectedValue);
  ++pos_;
  if (!firsts_.empty()) firsts_.pop_back();
  leave();
  return {};
}

// Any non-whitespace after the last value is a fault.
Status Reader::finish() {
  if (skip_space()) return peek_error(kTrailingCharacters);
  return {};
}

// With out null the value is only checked and skipped; this is how skip() works. Nesting goes
// through begin_array and begin_object, so the depth limit applies here too.
Status Reader::parse_any(nlohmann::json* out) {
  if (!skip_space()) return peek_error(kEofValue);
  char c = text_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      VYR_TRY_STATUS(parse_ident("ull"));
      if (out) *out = nullptr;
      return {};
    case 't':
      ++pos_;
      VYR_TRY_STATUS(parse_ident("rue"));
      if (out) *out = true;
      return {};
    case 'f':
      ++pos_;
      VYR_TRY_STATUS(parse_ident("alse"));
      if (out) *out = false;
      return {};
    case '"': {
      ++pos_;
      std::string s;
      VYR_TRY_STATUS(parse_string(&s));
      if (out) *out = std::move(s);
      return {};
    }
    case '[': {
      // The bracket was just seen, so the empty expected text is never shown.
      VYR_TRY_STATUS(begin_array(""));
      if (out) *out = nlohmann::json::array();
      for (;;) {
        auto more = next_element();
        if (!more.ok()) return std::move(more).take_error();
        if (!*more) break;
        if (out) {
          nlohmann::json item;
          VYR_TRY_STATUS(parse_any(&item));
          out->push_back(std::move(item));
        } else {
          VYR_TRY_STATUS(parse_any(nullptr));
        }
      }
      return end_array();
    }
    case '{': {
      VYR_TRY_STATUS(begin_object(""));
      if (out) *out = nlohmann::json::object();
      std::string key;
      for (;;) {
        auto more = next_key(&key);
        if (!more.ok()) return std::move(more).take_error();
        if (!*more) break;
        VYR_TRY_STATUS(colon());
        if (out) {
          nlohmann::json item;
          VYR_TRY_STATUS(parse_any(&item));
          (*out)[key] = std::move(item);  // a later key replaces an earlier one
        } else {
          VYR_TRY_STATUS(parse_any(nullptr));
        }
      }
      return end_object();
    }
    default:
      break;
  }
  // Numbers keep their kind, so a json value holds unsigned, signed or floating-point values as
  // read.
  bool positive = c != '-';
  if (!positive) {
    ++pos_;
  } else if (!is_digit(c)) {
    return peek_error(kExpectedValue);
  }
  Number n;
  VYR_TRY_STATUS(parse_number(positive, &n));
  if (out) {
    switch (n.kind) {
      case Number::kUnsigned:
        *out = n.u;
        break;
      case Number::kSigned:
        *out = n.i;
        break;
      case Number::kFloat:
        *out = n.f;
        break;
    }
  }
  return {};
}

Status Reader::read_any(nlohmann::json* out) { return parse_any(out); }

Status Reader::read_any(JsonValue* out) { return parse_any(&out->get()); }

Status Reader::skip() { return parse_any(nullptr); }

// ---- values ------------------------------------------------------------------------------------

JsonValue::JsonValue() : v_(std::make_unique<nlohmann::json>()) {}
// v_ is set by every constructor and is never null, even after a move.
JsonValue::JsonValue(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
JsonValue::JsonValue(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
JsonValue::JsonValue(const JsonValue& other) : v_(std::make_unique<nlohmann::json>(*other.v_)) {}
// Moves the contents into a new allocation, so other keeps a valid, non-null value.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : v_(std::make_unique<nlohmann::json>(std::move(*other.v_))) {}
// Assignment copies or moves contents into the existing allocation; the pointer itself is kept.
JsonValue& JsonValue::operator=(const JsonValue& other) {
  *v_ = *other.v_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  *v_ = std::move(*other.v_);
  return *this;
}
JsonValue::~JsonValue() = default;

std::string JsonValue::dump() const { return value_text(*v_); }

// Compares the held values, not the pointers.
bool operator==(const JsonValue& a, const JsonValue& b) { return *a.v_ == *b.v_; }

std::string value_text(const nlohmann::json& v) {
  Writer w(false);
  w.any(v);
  return w.take();
}

}  // namespace vyr::json
