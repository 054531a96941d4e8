/*
 * Text helpers that work on UTF-8 by code point and tolerate bad bytes. White space is the Unicode
 * White_Space set, found by decoding with utf8::sequence_length. A byte that starts no well-formed
 * sequence counts as one character of its own and is never space. Trimming and splitting return
 * views into the input, and counting and cutting step over whole sequences, so a cut never splits
 * one. to_lower uses GLib's Unicode lowering on valid text and only ASCII lowering otherwise.
 */
#include "vyr/util/text.h"

#include <glib.h>

#include "utf8.h"

namespace vyr {

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range covers the remaining White_Space code points.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the White_Space character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = utf8::sequence_length(s, i, &cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

// Length of the White_Space character that ends at s[end - 1], or 0.
size_t space_before(std::string_view s, size_t end) {
  // Every White_Space code point encodes in at most 3 bytes, and the first start whose sequence
  // ends exactly at end decides. For U+3000 after "a" (end 4), starts 3 and 2 hold continuation
  // bytes and give 0, and start 1 gives length 3, which is space.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    uint32_t cp = 0;
    if (utf8::sequence_length(s, start, &cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = space_at(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    // Runs of spaces, and spaces at either end, produce no empty pieces.
    if (i > start) out.push_back(s.substr(start, i - start));
    i += n;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool is_valid_utf8(std::string_view s) { return utf8::valid(s); }

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = utf8::sequence_length(s, i);
    // A malformed byte counts as one character.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t taken = 0; taken < n && i < s.size(); ++taken) {
    size_t len = utf8::sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

std::string cut_text_note(size_t full_bytes) {
  return "... (" + std::to_string(full_bytes) + " bytes)";
}

std::string_view take_bytes(std::string_view s, size_t max_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8::sequence_length(s, i);
    if (len == 0) len = 1;
    // Example: take_bytes("aé", 2) keeps "a", since the 2-byte é at index 1 would end at byte 3.
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string cut_text(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The note is appended after the cut, so the result can be longer than max_bytes.
  return std::string(take_bytes(s, max_bytes)) + cut_text_note(s.size());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view s) {
  if (!utf8::valid(s)) return ascii_lower(s);
  // GLib returns a NUL-terminated text, so lower each run between NUL bytes on its own.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\0', start);
    // Example: "A\0B" is lowered as "A" and "B" and joined again with the NUL between them.
    std::string_view run = s.substr(start, end == std::string_view::npos ? end : end - start);
    gchar* lowered = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
    if (lowered == nullptr) return ascii_lower(s);
    out += lowered;
    g_free(lowered);
    if (end == std::string_view::npos) break;
    out.push_back('\0');
    start = end + 1;
  }
  return out;
}

std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Example: '/' gives "%2F"; reading c as unsigned keeps c >> 4 within the table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace vyr
