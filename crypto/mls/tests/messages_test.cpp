#include "vyr/mls/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "vector_support.h"
#include "vyr/mls/framing.h"

namespace vyr::mls {
namespace {

using testing::hex;

// Decodes `bytes` as T, re-encodes it and compares; returns the failure text or "".
template <class T>
std::string round_trip(const Bytes& bytes, std::optional<WireFormat> wire_format = {}) {
  auto v = decode_from_bytes<T>(bytes);
  if (!v) return "decode: " + v.error();
  if constexpr (std::is_same_v<T, MLSMessage>) {
    if (wire_format && v->wire_format() != *wire_format) return "wrong wire format";
  }
  Bytes again = encode_to_bytes(*v);
  if (again != bytes) return "re-encoding differs";
  // Equality of the decoded value with a decode of its own encoding checks operator==.
  auto twice = decode_from_bytes<T>(again);
  if (!twice || !(*twice == *v)) return "second decode differs";
  return "";
}

TEST(MlsMessages, VectorsRoundTripByteIdentically) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/messages.json");
  using Check = std::function<std::string(const Bytes&)>;
  const std::map<std::string, Check> checks = {
      {"mls_welcome",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::welcome); }},
      {"mls_group_info",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::group_info); }},
      {"mls_key_package",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::key_package); }},
      {"ratchet_tree", [](const Bytes& b) { return round_trip<RatchetTree>(b); }},
      {"group_secrets", [](const Bytes& b) { return round_trip<GroupSecrets>(b); }},
      {"add_proposal", [](const Bytes& b) { return round_trip<Add>(b); }},
      {"update_proposal", [](const Bytes& b) { return round_trip<Update>(b); }},
      {"remove_proposal", [](const Bytes& b) { return round_trip<Remove>(b); }},
      {"pre_shared_key_proposal", [](const Bytes& b) { return round_trip<PreSharedKey>(b); }},
      {"re_init_proposal", [](const Bytes& b) { return round_trip<ReInit>(b); }},
      {"external_init_proposal", [](const Bytes& b) { return round_trip<ExternalInit>(b); }},
      {"group_context_extensions_proposal",
       [](const Bytes& b) { return round_trip<GroupContextExtensions>(b); }},
      {"commit", [](const Bytes& b) { return round_trip<Commit>(b); }},
      {"public_message_application",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::public_message); }},
      {"public_message_proposal",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::public_message); }},
      {"public_message_commit",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::public_message); }},
      {"private_message",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, WireFormat::private_message); }},
  };
  size_t entries = 0, fields = 0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    for (const auto& [name, check] : checks) {
      ASSERT_TRUE(v.contains(name)) << "entry " << i << " lacks " << name;
      std::string failure = check(hex(v[name]));
      EXPECT_EQ(failure, "") << "entry " << i << " field " << name;
      ++fields;
    }
    ++entries;
  }
  EXPECT_EQ(entries, 300u);
  testing::report("messages.json", entries);
  std::cout << "[vectors] messages.json: " << fields << " fields round-tripped" << std::endl;
}

// Every strict prefix of a valid message must fail cleanly (mostly "EndOfStream"), never read
// past its input, and a trailing byte must be refused.
TEST(MlsMessages, TruncatedAndExtendedInputsFail) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/messages.json");
  ASSERT_FALSE(vectors.empty());
  for (const char* field : {"mls_welcome", "mls_key_package", "public_message_commit",
                            "private_message", "mls_group_info"}) {
    Bytes full = hex(vectors[0][field]);
    for (size_t n = 0; n < full.size(); ++n) {
      auto r = decode_from_bytes<MLSMessage>(ByteView(full.data(), n));
      ASSERT_FALSE(r.ok()) << field << " prefix " << n;
      EXPECT_FALSE(r.error().empty());
    }
    Bytes longer = full;
    longer.push_back(0);
    auto r = decode_from_bytes<MLSMessage>(longer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TrailingData (1 byte after value)");
  }
}

TEST(MlsMessages, UnknownSelectorsAreNamed) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"0001"
       "0009",
       "DecodingError (unknown wire format 9)"},
      {"0007"
       "0001",
       "DecodingError (unsupported protocol version 7)"},
      // A PublicMessage whose sender type is 9.
      {"0001"
       "0001"
       "00"
       "0000000000000000"
       "09",
       "DecodingError (unknown sender type 9)"},
  };
  for (const auto& c : cases) {
    auto r = decode_from_bytes<MLSMessage>(*from_hex(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error(), c.error);
  }
  auto p = decode_from_bytes<Proposal>(*from_hex("0063"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "DecodingError (unknown proposal type 99)");
  auto c = decode_from_bytes<Credential>(*from_hex("000300"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "DecodingError (unknown credential type 3)");
}

}  // namespace
}  // namespace vyr::mls

namespace vyr::mls {
namespace {

// Fault: each blank node is one byte on the wire but hundreds of bytes in memory, so a hostile
// tree of a few megabytes used to cost gigabytes. The decode budget refuses it.
TEST(MlsMessages, BlankHeavyTreeHitsTheDecodeBudget) {
  const size_t blanks = size_t{1} << 20;
  Bytes tree = {0x80, 0x10, 0x00, 0x00};  // vector header for 2^20 bytes
  tree.resize(tree.size() + blanks, 0x00);
  auto r = decode_from_bytes<RatchetTree>(tree);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DecodingError (input too large to decode)");

  // A small tree of blanks stays well inside the budget.
  Bytes small = {0x03, 0x00, 0x00, 0x00};
  auto ok = decode_from_bytes<RatchetTree>(small);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 3u);
}

}  // namespace
}  // namespace vyr::mls
