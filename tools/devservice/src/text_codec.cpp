/*
 * Small text and byte helpers for the service: base64 and hex encoding over OpenSSL, SHA-256
 * digests, random hex ids, percent and query-string decoding, UTC timestamps, ASCII
 * case-insensitive comparison, topic id checks and owner-only directory creation. The functions
 * keep no state and can be called in any order. The decoders return std::nullopt on malformed
 * input instead of partial output.
 */
#include "codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <ctime>

namespace vyr::devservice {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Maps one hex digit in either case to 0..15. Any other char gives -1, which callers treat as a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes each byte as two lowercase digits, high nibble first, so 0xAB becomes "ab" and the output
// is always 2*n chars long.
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Sized for the full padded output: every started group of 3 input bytes becomes 4 chars, so 2
  // bytes give (2+2)/3*4 = 4.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Trims to the length EVP_EncodeBlock reports, which leaves out its terminating NUL.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only padded input is accepted, so unpadded text of 2 or 3 chars fails here.
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    // Padding only in the last two places, and only at the end.
    const bool pad =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    // A '=' passes at index size-1, and at size-2 only when another '=' follows. Anywhere earlier
    // it fails, so "Y===" and a padded group in the middle are rejected.
    if (!alpha && !pad) return std::nullopt;
  }
  // EVP_DecodeBlock writes 3 bytes per 4 chars with padding included, so this is exactly its
  // output size.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative result is a decode failure reported by OpenSSL.
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the zero bytes that stand for padding.
  std::size_t len = static_cast<std::size_t>(n);
  // Example: a 4-char group ending in "==" decodes to 3 bytes; the two checks subtract 2, leaving
  // 1. With one '=' the group leaves 2.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is 32 bytes, so the result is always 64 hex chars.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

// Asking for n random bytes gives 2*n hex chars.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The OS source does not fail on Linux; a clock-seeded fallback keeps ids unique anyway.
    auto t = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    // In the fallback, each byte is the top 8 bits of a linear congruential state seeded from the
    // monotonic clock.
    for (auto& c : raw) {
      t = t * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(t >> 56);
    }
  }
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// form selects query-string rules, where a literal '+' means space. An escaped %2B still yields
// '+', because decoded bytes are never scanned again.
std::optional<std::string> percent_decode(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Needs two more chars after '%': at index i with size n, i+2 must be below n, so a trailing
      // "%" or "%2" fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just consumed.
      i += 2;
    } else if (form && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on '&', then splits each piece at its first '='. Pairs keep their order and duplicates
// are kept. One bad escape anywhere fails the whole query.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Drops the empty pieces that come from "a&&b" or a trailing '&'.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq), true);
    // A piece without '=' yields its key with an empty value. In "a=b=c" the value is "b=c".
    auto value = percent_decode(
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string now_iso8601() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // gmtime_r gets whole seconds; the remainder ms % 1000 becomes the three-digit fraction.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  // The result is UTC with millisecond precision and a literal Z suffix.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only ASCII A-Z; every other byte must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_topic_id(std::string_view id) {
  // A valid id is "t_" plus 24 lowercase hex digits, 26 chars in all. Uppercase hex is rejected.
  if (id.size() != 26 || id.substr(0, 2) != "t_") return false;
  bool nonzero = false;
  for (char c : id.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') nonzero = true;
  }
  // All-zero digits are refused: "t_" followed by 24 zeros is not an id, while the same string
  // ending in 1 is.
  return nonzero;
}

Status make_private_dir(const std::string& dir) {
  std::error_code ec;
  // An existing directory is returned untouched, and its mode is not tightened.
  if (std::filesystem::is_directory(dir, ec)) return ok_status();
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("create " + dir + ": " + ec.message());
  // Only the final directory is set to 0700; any parents created on the way keep their default
  // mode.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return err("chmod " + dir + ": " + ec.message());
  return ok_status();
}

}  // namespace vyr::devservice
