/*
 * Cleans up pasted credential text and judges it by prefix and length. normalize_token trims
 * blanks, strips quote runs and one case-insensitive "Bearer " prefix. token_looks_valid and
 * first_valid_token normalize again, so callers may pass raw text. token_hint counts characters in
 * decode_at steps, so a malformed byte counts as one character.
 */
#include "vyr/config/tokens.h"

#include <cstdint>

#include "vyr/util/text.h"

namespace vyr {
namespace {

// Decodes the character starting at s[i]; a byte that does not begin a well-formed sequence
// counts as one character. Returns its length in bytes.
size_t decode_at(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  // Only the lead byte's bit pattern and each continuation byte's 10xxxxxx tag are checked. For
  // example, C3 A9 gives len 2, and then (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    *out = 0xFFFD;
    return 1;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      *out = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  *out = c;
  return len;
}

// Number of characters, counted as decode_at steps.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    i += decode_at(s, i, &c);
  }
  return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::string strip_quotes(std::string_view text) {
  // Any run of quote characters is removed from each end independently, whether or not the quotes
  // pair up.
  size_t begin = 0, end = text.size();
  while (begin < end && is_quote(text[begin])) ++begin;
  while (end > begin && is_quote(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string normalize_token(std::string_view text) {
  // Example: " 'Bearer  vyr_x' " loses its blanks, then its quotes, then "Bearer " and the blank
  // after it, leaving "vyr_x".
  std::string t = strip_quotes(trim_white_space(text));
  std::string out(trim_white_space(t));
  if (out.size() >= 7) {
    static constexpr std::string_view kBearer = "bearer ";
    bool match = true;
    for (size_t i = 0; i < 7; ++i) {
      char c = out[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kBearer[i]) match = false;
    }
    if (match) out = std::string(trim_white_space(std::string_view(out).substr(7)));
  }
  return out;
}

bool token_looks_valid(std::string_view text) {
  std::string t = normalize_token(text);
  size_t n = t.size();
  // Each kind needs 16 characters after its prefix. "vyr_pk_live_short" has 17 characters, and 17
  // − 12 = 5 fails. The n >= 7 and n >= 12 checks keep the subtractions from wrapping.
  if (n >= 9 && starts_with(t, "vyr_sess_")) return n >= 25;
  if (n < 7) return false;
  if (starts_with(t, "vyr_dk_")) return n >= 23;
  for (std::string_view kind : {"vyr_pk_", "vyr_sk_"}) {
    if (!starts_with(t, kind)) continue;
    std::string live = std::string(kind) + "live_";
    if (n >= 12 && starts_with(t, live)) return n - 12 >= 16;
    return n - 7 >= 16;
  }
  return n >= 24;
}

std::string token_hint(std::string_view text) {
  size_t count = scalar_count(text);
  if (count == 0) return "";
  // At 8 or fewer characters the head and tail would overlap, so only the ellipsis is shown;
  // "abcdefghij" gives "abcd…ghij".
  if (count <= 8) return "\u2026";
  // Byte offsets of the end of the 4th scalar and the start of the 4th from last.
  size_t i = 0, idx = 0, head_end = 0, tail_start = 0;
  while (i < text.size()) {
    if (idx == count - 4) tail_start = i;
    char32_t c;
    i += decode_at(text, i, &c);
    ++idx;
    if (idx == 4) head_end = i;
  }
  return std::string(text.substr(0, head_end)) + "\u2026" + std::string(text.substr(tail_start));
}

std::string first_valid_token(const std::optional<std::string>& stored,
                              const std::optional<std::string>& fallback) {
  for (const auto* candidate : {&stored, &fallback}) {
    if (!candidate->has_value()) continue;
    std::string t = normalize_token(**candidate);
    if (token_looks_valid(t)) return t;
  }
  return "";
}

}  // namespace vyr
