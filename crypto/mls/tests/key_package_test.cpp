/*
 * Tests key package building and validation against a fixed clock. The fixture makes one signing
 * key pair and one bundle for each test. The mutation test copies that package, changes one thing,
 * re-signs through resign where needed, and expects validate_key_package to return an exact error
 * text or success. The last test checks that two packages from the same signer get distinct keys
 * and references.
 */
#include "vyr/mls/key_package.h"

#include <gtest/gtest.h>

#include <functional>

#include "vector_support.h"

namespace vyr::mls {
namespace {

// Fixed time used for both building and validation, so lifetime checks do not depend on the system
// clock.
constexpr uint64_t kNow = 1'800'000'000;

class KeyPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = generate_signature_key_pair();
    ASSERT_OK(s);
    signer_ = std::move(*s);
    Credential c;
    c.identity = bytes_of("desktop");
    auto b = build_key_package(signer_, c, kNow);
    ASSERT_OK(b);
    bundle_ = std::move(*b);
  }
  // Signs the leaf (unless told not to) and then the key package again after a change.
  void resign(KeyPackage& kp, bool leaf = true) {
    if (leaf) {
      // Every case signs the leaf over leaf_node_tbs with the same empty second argument and zero
      // third argument.
      kp.leaf_node.signature =
          *SignWithLabel(signer_.private_key, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0));
    }
    // The package signature covers the current leaf, so it is redone last, even when the leaf
    // signature is left stale.
    kp.signature = *SignWithLabel(signer_.private_key, "KeyPackageTBS", key_package_tbs(kp));
  }
  SignatureKeyPair signer_;
  KeyPackageBundle bundle_;
};

TEST_F(KeyPackageTest, BuiltPackageIsValidAndShaped) {
  const KeyPackage& kp = bundle_.key_package;
  EXPECT_TRUE(validate_key_package(kp, kNow).ok());
  ASSERT_GE(bundle_.encoded.size(), 4u);
  // The encoding must begin with these fixed four bytes.
  EXPECT_EQ(Bytes(bundle_.encoded.begin(), bundle_.encoded.begin() + 4), (Bytes{0, 1, 0, 1}));
  // The built lifetime is placed relative to the creation time: it starts 3600 before kNow and
  // ends 7257600 after it.
  EXPECT_EQ(kp.leaf_node.lifetime.not_before, kNow - 3600);
  EXPECT_EQ(kp.leaf_node.lifetime.not_after, kNow + 7257600);
  EXPECT_EQ(bundle_.ref, KeyPackageRef(bundle_.encoded));
  EXPECT_NE(kp.init_key, kp.leaf_node.encryption_key);
  // The bundle survives its own codec with the reference recomputed.
  auto back = decode_from_bytes<KeyPackageBundle>(encode_to_bytes(bundle_));
  ASSERT_OK(back);
  EXPECT_EQ(back->ref, bundle_.ref);
  EXPECT_EQ(back->init_private_key, bundle_.init_private_key);
}

TEST_F(KeyPackageTest, MutationsYieldTheExactTexts) {
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> mutate;
    std::string text;  // empty: valid
  };
  // Most cases call resign after the edit, so that only the rule under test fails rather than a
  // signature check. The leaf-signature case re-signs only the outer package, so the stale leaf
  // signature is the first error found.
  const std::vector<Case> cases = {
      {"key package signature", [](KeyPackage& kp) { kp.signature[5] ^= 1; },
       "The key package signature is not valid."},
      {"leaf signature",
       [&](KeyPackage& kp) {
         kp.leaf_node.credential.identity = bytes_of("other");
         // Passing false keeps the old leaf signature over the old identity, while the outer
         // package signature matches the edited leaf.
         resign(kp, false);
       },
       "The leaf node signature is not valid."},
      {"expired",
       [&](KeyPackage& kp) {
         kp.leaf_node.lifetime = {kNow - 100, kNow - 1};
         resign(kp);
       },
       "The lifetime of the leaf node is not valid."},
      {"not yet valid",
       [&](KeyPackage& kp) {
         kp.leaf_node.lifetime = {kNow + 1, kNow + 100};
         resign(kp);
       },
       "The lifetime of the leaf node is not valid."},
      {"update source has no lifetime",
       [&](KeyPackage& kp) {
         kp.leaf_node.leaf_node_source = LeafNodeSource::update;
         resign(kp);
       },
       "The lifetime of the leaf node is missing."},
      {"init key equals encryption key",
       [&](KeyPackage& kp) {
         kp.init_key = kp.leaf_node.encryption_key;
         resign(kp);
       },
       "The init key and the encryption key are equal."},
      {"version",
       [&](KeyPackage& kp) {
         kp.version = 2;
         resign(kp);
       },
       "The protocol version is not valid."},
      {"ratchet tree extension",
       [&](KeyPackage& kp) {
         kp.extensions.push_back({kExtensionRatchetTree, {}});
         resign(kp);
       },
       "The provided extension list contains an extension of type 2 that is not allowed in key "
       "packages."},
      {"unlisted extension",
       [&](KeyPackage& kp) {
         kp.extensions.push_back({kExtensionLastResort, {}});
         resign(kp);
       },
       "A key package extension is not supported in the leaf's capabilities."},
      {"listed last resort",
       [&](KeyPackage& kp) {
         // Listing the extension in the leaf's capabilities is the only difference from the
         // previous case, and it turns that error into success.
         kp.leaf_node.capabilities.extensions.push_back(kExtensionLastResort);
         kp.extensions.push_back({kExtensionLastResort, {}});
         resign(kp);
       },
       ""},
  };
  for (const auto& c : cases) {
    KeyPackage kp = bundle_.key_package;
    c.mutate(kp);
    Status s = validate_key_package(kp, kNow);
    // An empty text means the case must validate.
    if (c.text.empty()) {
      EXPECT_OK(s) << c.name;
    } else {
      // ASSERT ends the test before error() is read from a status that is ok.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.text) << c.name;
    }
  }
}

TEST_F(KeyPackageTest, TwoPackagesHaveFreshKeys) {
  auto other = build_key_package(signer_, bundle_.key_package.leaf_node.credential, kNow);
  ASSERT_OK(other);
  EXPECT_NE(other->key_package.init_key, bundle_.key_package.init_key);
  EXPECT_NE(other->key_package.leaf_node.encryption_key,
            bundle_.key_package.leaf_node.encryption_key);
  EXPECT_NE(other->ref, bundle_.ref);
}

}  // namespace
}  // namespace vyr::mls
