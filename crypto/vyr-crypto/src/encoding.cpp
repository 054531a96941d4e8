/*
 * Converts between bytes and standard base64 or lower-case hexadecimal text. The encoders write
 * whole groups first and then pad the tail, while the decoders check the length first and map each
 * character through a value helper, passing that helper's error on unchanged. The string_view
 * overloads view the characters as bytes and call the span versions.
 */
#include "vyr/crypto/encoding.h"

namespace vyr::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBadBase64[] = "bad base64";
constexpr char kHexDigits[] = "0123456789abcdef";

// Views the characters as unsigned bytes without copying, so the span is valid only while the
// caller's text lives.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // (n + 2) / 3 * 4 rounds up to whole groups: 4 bytes reserve 8 characters, one full group and
  // one padded one.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, read as four 6-bit indices from the high end; 0x4D616E gives
    // 19, 22, 5, 46.
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the second character holds the byte's low 2 bits
    // followed by four zero bits.
    uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<uint8_t> base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return uint8_t{62};
  if (c == '/') return uint8_t{63};
  return err(kBadBase64);
}

Result<Bytes> base64_decode(std::string_view text) {
  // Checked before any group is read, so "abc" fails at once; empty text passes and gives no
  // bytes.
  if (text.size() % 4 != 0) return err(kBadBase64);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    std::string_view group = text.substr(g, 4);
    int pads = 0;
    // Counts "=" anywhere in the group; one in the first two places still reaches base64_value
    // below and fails there.
    for (char c : group) pads += c == '=' ? 1 : 0;
    uint8_t v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      if (k >= 2 && group[k] == '=') continue;  // a pad counts as 0 in the last two places
      auto value = base64_value(group[k]);
      if (!value.ok()) return std::move(value).take_error();
      v[k] = *value;
    }
    out.push_back(static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)));
    // One pad drops the third byte and two drop the second as well; "TQ==" gives v = 19, 16, 0, 0
    // and yields only 0x4D.
    if (pads <= 1) out.push_back(static_cast<uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    if (pads == 0) out.push_back(static_cast<uint8_t>(((v[2] & 0x03) << 6) | v[3]));
  }
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half indexes the digit table first, so 0xAB becomes "ab".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

Result<uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return err("public key hex is invalid");
}

Result<Bytes> decode_public_key_hex(std::string_view text) {
  // The length is checked before any digit, so "zzz" reports the odd length, not the invalid
  // digit.
  if (text.size() % 2 != 0) return err("public key hex is odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    auto hi = hex_value(text[i]);
    if (!hi.ok()) return std::move(hi).take_error();
    auto lo = hex_value(text[i + 1]);
    if (!lo.ok()) return std::move(lo).take_error();
    out.push_back(static_cast<uint8_t>((*hi << 4) | *lo));
  }
  return out;
}

}  // namespace vyr::crypto
