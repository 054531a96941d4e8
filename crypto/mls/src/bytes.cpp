/*
 * Byte helpers: wiping and constant-time comparison through OpenSSL, plus lowercase hex encoding
 * and a decoder that takes either case.
 */
#include "vyr/mls/bytes.h"

#include <openssl/crypto.h>

namespace vyr::mls {

void secure_wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without their data being touched; the size check reveals only
  // lengths, never contents.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (uint8_t b : v) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return err("hex text has an odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    // The offset is that of the pair's first character: for "0g" it reports 0 although the bad
    // digit is at 1.
    if (hi < 0 || lo < 0) return err("hex text has a bad digit at " + std::to_string(2 * i));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vyr::mls
