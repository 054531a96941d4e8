/*
 * Tests the MLS wire codec. Varint length headers are checked against a vector file and against
 * hand-made bad headers. Opaque vectors, integer vectors and optionals make round trips, the
 * writer's choice of the shortest header is checked, and malformed input must give one-line
 * errors. Each failing case names the exact message that the Reader or decode_from_bytes reports.
 */
#include "vyr/mls/codec.h"

#include <gtest/gtest.h>

#include "vector_support.h"

namespace vyr::mls {
namespace {

using testing::hex;

TEST(MlsCodec, DeserializationVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/deserialization.json");
  size_t n = 0;
  for (const auto& v : vectors) {
    Bytes header = hex(v["vlbytes_header"]);
    Reader r(header);
    uint64_t len = 0;
    // Each header must decode to the listed length with no bytes left and re-encode to the same
    // bytes, so the writer must choose the same minimal form.
    ASSERT_TRUE(r.varint(len)) << r.error();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(len, v["length"].get<uint64_t>());
    Writer w;
    w.varint(len);
    EXPECT_EQ(to_hex(w.bytes()), to_hex(header));
    ++n;
  }
  EXPECT_EQ(n, vectors.size());
  testing::report("deserialization.json", n);
}

TEST(MlsCodec, BadLengthHeaders) {
  // The cases cover empty and cut-off headers, reserved prefixes, and lengths written in a longer
  // header than their value needs.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "EndOfStream"},
      {"40", "EndOfStream"},
      {"80ffff", "EndOfStream"},
      {"c0", "InvalidVectorLength (reserved length prefix)"},
      {"ffffffff", "InvalidVectorLength (reserved length prefix)"},
      {"4001", "InvalidVectorLength (non-minimal length)"},
      {"403f", "InvalidVectorLength (non-minimal length)"},
      {"80003fff", "InvalidVectorLength (non-minimal length)"},
      {"80000001", "InvalidVectorLength (non-minimal length)"},
  };
  for (const auto& c : cases) {
    Bytes in = *from_hex(c.input);
    Reader r(in);
    uint64_t len = 0;
    EXPECT_FALSE(r.varint(len)) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(MlsCodec, OpaqueVectorsAndOptionals) {
  Writer w;
  encode(w, Bytes{1, 2, 3});
  encode(w, std::vector<uint16_t>{7, 8});
  encode(w, std::optional<uint32_t>{});
  encode(w, std::optional<uint32_t>{5});
  // Vector headers count bytes, not elements, so two uint16 values get a length of four. An
  // optional is a presence byte followed by the value when present.
  EXPECT_EQ(to_hex(w.bytes()),
            "03010203"
            "0400070008"
            "00"
            "0100000005");

  Reader r(w.bytes());
  Bytes b;
  std::vector<uint16_t> v;
  std::optional<uint32_t> o1, o2;
  ASSERT_TRUE(decode(r, b) && decode(r, v) && decode(r, o1) && decode(r, o2)) << r.error();
  EXPECT_TRUE(r.expect_end("test"));
  EXPECT_EQ(b, (Bytes{1, 2, 3}));
  EXPECT_EQ(v, (std::vector<uint16_t>{7, 8}));
  EXPECT_FALSE(o1);
  EXPECT_EQ(o2, 5u);
}

TEST(MlsCodec, LongVectorUsesTheShortestHeader) {
  // The sizes straddle the header boundaries: one header byte below 64, two below 16384, and four
  // from 16384 up.
  for (size_t n : {63u, 64u, 16383u, 16384u}) {
    Bytes data(n, 0xab);
    Bytes enc = encode_to_bytes(data);
    size_t header = n < 64 ? 1 : n < 16384 ? 2 : 4;
    EXPECT_EQ(enc.size(), n + header) << n;
    auto back = decode_from_bytes<Bytes>(enc);
    ASSERT_OK(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(MlsCodec, MalformedInputFailsWithOneLine) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      // A hostile length prefix names more bytes than exist: refused before any allocation.
      {"bfffffff00", "EndOfStream"},
      {"0501020304", "EndOfStream"},
      // A vector of uint16 with an odd byte count leaves half an element.
      {"03000700", "EndOfStream"},
      {"0400070008ff", "TrailingData (1 byte after value)"},
  };
  for (const auto& c : cases) {
    Bytes in = *from_hex(c.input);
    // Every case decodes as a vector of uint16, so a length the body can't fill, a half element,
    // and bytes after the value each fail.
    auto r = decode_from_bytes<std::vector<uint16_t>>(in);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  Bytes bad_flag = *from_hex("02");
  // A presence flag other than zero or one is refused.
  auto o = decode_from_bytes<std::optional<uint8_t>>(bad_flag);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "DecodingError (optional flag 2)");
}

}  // namespace
}  // namespace vyr::mls
