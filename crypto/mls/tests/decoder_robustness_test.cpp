#include <gtest/gtest.h>

#include <random>

#include "vector_support.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/messages.h"

namespace vyr::mls {
namespace {

using testing::hex;

// Decodes `in` as T; an accepted input must re-encode to exactly itself, since the codec takes
// only shortest length headers and no stray bytes. A refusal must carry its text.
template <class T>
void expect_canonical_or_refused(const Bytes& in) {
  auto v = decode_from_bytes<T>(in);
  if (!v.ok()) {
    EXPECT_FALSE(v.error().empty());
    return;
  }
  EXPECT_EQ(to_hex(encode_to_bytes(*v)), to_hex(in));
}

// The libFuzzer target runs outside the test suite; this is its seeded, bounded cousin: valid
// messages with bytes flipped, inserted and dropped.
TEST(MlsDecoderRobustness, MutatedMessagesAreRefusedOrCanonical) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/messages.json");
  ASSERT_FALSE(vectors.empty());
  std::mt19937 rng(20260413);
  size_t runs = 0;
  for (size_t i = 0; i < 10; ++i) {
    for (const char* field :
         {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_commit",
          "private_message", "ratchet_tree", "commit", "group_secrets"}) {
      Bytes seed = hex(vectors[i][field]);
      for (int m = 0; m < 40; ++m) {
        Bytes in = seed;
        std::uniform_int_distribution<size_t> pos(0, in.size() - 1);
        switch (m % 3) {
          case 0:
            in[pos(rng)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos(rng)),
                      static_cast<uint8_t>(rng()));
            break;
          default:
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos(rng)));
            break;
        }
        expect_canonical_or_refused<MLSMessage>(in);
        expect_canonical_or_refused<RatchetTree>(in);
        expect_canonical_or_refused<Commit>(in);
        expect_canonical_or_refused<GroupSecrets>(in);
        ++runs;
      }
    }
  }
  std::cout << "[robustness] " << runs << " mutated inputs through 4 decoders" << std::endl;
}

}  // namespace
}  // namespace vyr::mls
