// The JSON writer and the number and quoting formats shared with the reader's error texts.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "utf8.h"
#include "vyr/util/json.h"
#include "vyr/util/text.h"

namespace vyr::json {

// Builds the text from the shortest digits that `std::to_chars` gives back as the same double,
// then chooses where the point goes. For example, 1234.5 gives "1.2345e+03", so digits is "12345"
// with kk=4 and k=-1, which yields "1234.5".
std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // `std::from_chars` does not accept a leading '+', so the sign is skipped before parsing "e+03".
  // A '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  // kk is how many digits stand before the decimal point. length is the count of significant
  // digits.
  const int kk = exp10 + 1;
  const int k = kk - length;
  // This branch handles whole numbers of up to 16 digits. For 1500, digits is "15", kk=4 and k=2,
  // which gives "1500.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// How debug_quote writes the character `cp`, whose UTF-8 form is `bytes`.
std::string escaped(uint32_t cp, std::string_view bytes) {
  switch (cp) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case 0:
      return "\\0";
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
    return hex;
  }
  return std::string(bytes);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    // n is the byte length of the UTF-8 sequence at i, and cp is its code point. A result of 0
    // marks an invalid byte.
    size_t n = utf8::sequence_length(s, i, &cp);
    std::string piece;
    if (n == 0) {  // not reachable for texts the reader produced; keep the text readable
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[i]));
      piece = hex;
      n = 1;
    } else {
      piece = escaped(cp, s.substr(i, n));
    }
    // The closing quote must still fit: past the cap the quote ends here and says how long the
    // value was.
    if (out.size() + piece.size() + 1 > kQuotedTextBytes)
      return out + '"' + cut_text_note(s.size());
    out += piece;
    i += n;
  }
  out += '"';
  return out;
}

std::string backtick_quote(std::string_view name) {
  // The marks take two of the bytes.
  if (name.size() + 2 <= kQuotedTextBytes) return "`" + std::string(name) + "`";
  return "`" + std::string(take_bytes(name, kQuotedTextBytes - 2)) + "`" +
         cut_text_note(name.size());
}

namespace {

// Plain bytes (printable ASCII other than '"' and '\\', and whole UTF-8 sequences) are copied
// a run at a time; only the bytes that need a change are looked at one by one.
void append_escaped(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t run = 0;  // start of the pending plain run
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes that are printable ASCII, other than the quote and backslash, only extend the pending
    // run.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8::sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    // The plain run before this byte is flushed first, so output order matches input order.
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        // A lone byte that is not valid UTF-8 is replaced, so the output stays valid UTF-8.
        if (c >= 0x80) {
          out->append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out->append(hex);
        }
    }
    // The next plain run starts just past the byte that was escaped.
    run = ++i;
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

}  // namespace

Writer::Writer(bool pretty) : pretty_(pretty) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

// This runs before every value and key. At top level it writes nothing. After a key, the key's own
// call has already written the comma and indent.
void Writer::before_value() {
  if (levels_.empty()) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.back().has_value) out_.push_back(',');
  if (pretty_) newline_indent();
  levels_.back().has_value = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

// The comma before a key comes from before_value. after_key_ then stops the value that follows
// from adding another.
void Writer::key(std::string_view k) {
  before_value();
  append_escaped(&out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

// The level is popped before indenting, so the closing brace lines up with the parent. An empty
// object stays "{}" even in pretty mode.
void Writer::end_object() {
  bool had = !levels_.empty() && levels_.back().has_value;
  if (!levels_.empty()) levels_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void Writer::end_array() {
  bool had = !levels_.empty() && levels_.back().has_value;
  if (!levels_.empty()) levels_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(&out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::unsigned_int(uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
}

void Writer::signed_int(int64_t v) {
  before_value();
  out_.append(std::to_string(v));
}

// JSON has no NaN or infinity literals, so non-finite values become null. format_double's "NaN"
// and "inf" forms appear only in texts.
void Writer::floating(double v) {
  before_value();
  out_.append(std::isfinite(v) ? format_double(v) : "null");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::any(const JsonValue& v) { any(v.get()); }

void Writer::any(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      unsigned_int(v.get<uint64_t>());
      return;
    case T::number_integer:
      signed_int(v.get<int64_t>());
      return;
    case T::number_float:
      floating(v.get<double>());
      return;
    case T::string:
      string(v.get_ref<const std::string&>());
      return;
    case T::array:
      begin_array();
      for (const auto& item : v) any(item);
      end_array();
      return;
    case T::object:
      begin_object();
      // Keys come in the object's own iteration order, which nlohmann::json keeps sorted.
      for (const auto& [k, item] : v.items()) {
        key(k);
        any(item);
      }
      end_object();
      return;
    // Null, binary and discarded values all fall through to a single null.
    case T::null:
    case T::binary:
    case T::discarded:
      break;
  }
  null();
}

}  // namespace vyr::json
