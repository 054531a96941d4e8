// The encryption library's text encodings: standard base64 (RFC 4648 alphabet, "=" padding, no
// line breaks) and hexadecimal for signature public keys. Each decoder reports one fixed text
// for every fault. All functions are pure and thread safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::crypto {

using Bytes = std::vector<uint8_t>;

// Base64 of `bytes`: 4 characters per 3 bytes; a final byte gives 2 characters and "==", a final
// pair 3 characters and "=". Empty input gives empty text.
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The 6-bit value of one character of the standard alphabet; any other character (blank, line
// break, "-", "_", "=") fails with "bad base64".
Result<uint8_t> base64_value(char c);

// The bytes of base64 `text`. Fails with "bad base64" when the length is not a multiple of 4 or
// a character is outside the alphabet. Each group of 4 yields 3 bytes, or 2 when it holds one
// "=", or 1 when it holds two; "=" may stand only in a group's last two places, a padded group
// need not be the last one, and bits left over in a padded group are ignored.
Result<Bytes> base64_decode(std::string_view text);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The 4-bit value of 0-9, a-f or A-F; any other character fails with "public key hex is invalid".
Result<uint8_t> hex_value(char c);

// The bytes of hexadecimal `text`: an odd length fails with "public key hex is odd length", a
// character outside 0-9, a-f, A-F with "public key hex is invalid". Any even length is accepted,
// the empty text included; the caller checks the key's length where it matters.
Result<Bytes> decode_public_key_hex(std::string_view text);

}  // namespace vyr::crypto
