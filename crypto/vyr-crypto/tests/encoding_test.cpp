/*
 * Checks the base64 and hex helpers against fixed vectors, a table of inputs the base64 decoder
 * must accept or refuse, and the exact error strings each helper returns. It ends with a round
 * trip of all 256 byte values through both encodings. Hex decoding is reached only through
 * `decode_public_key_hex`, so its errors carry that prefix.
 */
#include "vyr/crypto/encoding.h"

#include <gtest/gtest.h>

namespace vyr::crypto {
namespace {

// Copies each character as one byte, so expected plaintexts can be written as string literals.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Vectors) {
  const std::pair<const char*, const char*> rfc[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rfc) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(*back, bytes_of(plain)) << encoded;
  }
  // The three bytes are chosen so that every 6-bit group is 62 or 63, so the encoding uses only
  // `+` and `/`. Those two symbols are the ones the URL-safe case below must refuse.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(*base64_decode("+/+/"), high);
}

TEST(Base64, DecoderRules) {
  const struct {
    const char* text;
    bool ok;
    const char* plain;
  } cases[] = {
      {"YWJj", true, "abc"},      {"YQ==", true, "a"},
      {"YQ==YWJj", true, "aabc"},  // a padded group may stand in the middle
      {"YW=j", true, "a`"},        // one pad: two bytes; "=" counts as 0, "j" is dropped
      {"YWI", false, ""},         {"YW J", false, ""},
      {"Y===", false, ""},        {"=QWE", false, ""},
      {"YW-_", false, ""},  // URL-safe alphabet
      {"YWJj\n", false, ""},      {"YWJjYQ=\n", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Plaintext is compared only when both the table and the decoder say success; a mismatch in
    // `ok` is already reported by the check above.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, bytes_of(c.plain)) << c.text;
    } else if (!r.ok()) {
      EXPECT_EQ(r.error(), "bad base64") << c.text;
    }
  }
  // `/` is the last symbol of the alphabet, so its value bounds the range at 63. `=` is padding
  // and has no value of its own.
  EXPECT_EQ(*base64_value('/'), 63);
  EXPECT_EQ(base64_value('=').error(), "bad base64");
}

TEST(Hex, Vectors) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xAB}), "00ab");
  EXPECT_EQ(hex_lower(Bytes{}), "");
  // Upper- and lower-case hex digits are both accepted, while `hex_lower` writes only lower case.
  EXPECT_EQ(*decode_public_key_hex("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(*decode_public_key_hex(""), Bytes{});
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "public key hex is odd length"},
      {"zz", "public key hex is invalid"},
      {"0g", "public key hex is invalid"},
      {" 0", "public key hex is invalid"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(decode_public_key_hex(text).error(), error) << text;
  EXPECT_EQ(std::string_view("public key hex is odd length").size(), 28u);
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // All 256 byte values make a full round trip through both encoders, covering every hex pair and
  // every base64 symbol position.
  EXPECT_EQ(*decode_public_key_hex(hex_lower(all)), all);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace vyr::crypto
