// The working group's Welcome and passive-client vectors, run through the group state machine.
#include "vyr/mls/group.h"

#include <gtest/gtest.h>

#include "vector_support.h"

namespace vyr::mls {
namespace {

using testing::hex;
using testing::report;

// Builds a joiner's bundle from one vector entry. The key package must arrive wrapped in an
// MLSMessage. The stored encoding and the reference are recomputed from a re-encoding of the
// decoded package, and the encryption private key is set only when the entry carries one.
Result<KeyPackageBundle> bundle_from(const nlohmann::json& v) {
  auto msg = decode_from_bytes<MLSMessage>(hex(v["key_package"]));
  if (!msg) return std::move(msg).take_error();
  auto* kp = std::get_if<KeyPackage>(&msg->message);
  if (!kp) return err("not a key package");
  KeyPackageBundle b;
  b.key_package = *kp;
  b.encoded = encode_to_bytes(*kp);
  b.ref = KeyPackageRef(b.encoded);
  b.init_private_key = SecretBytes(hex(v["init_priv"]));
  if (v.contains("encryption_priv"))
    b.encryption_private_key = SecretBytes(hex(v["encryption_priv"]));
  return b;
}

// Unwraps a Welcome from its MLSMessage; any other message kind is returned as an error, not a
// crash.
Result<Welcome> welcome_from(const nlohmann::json& v) {
  auto msg = decode_from_bytes<MLSMessage>(hex(v));
  if (!msg) return std::move(msg).take_error();
  auto* w = std::get_if<Welcome>(&msg->message);
  if (!w) return err("not a welcome");
  return *w;
}

// Opens each Welcome with the joiner's bundle, checks the GroupInfo signature against the signer's
// public key, and recomputes the confirmation tag from the joiner secret.
TEST(GroupVectors, Welcome) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/welcome.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"].get<int>() != kCipherSuite) {
      ++skipped;
      continue;
    }
    auto kpb = bundle_from(v);
    ASSERT_OK(kpb);
    auto w = welcome_from(v["welcome"]);
    ASSERT_OK(w);
    auto opened = open_welcome(*w, *kpb, nullptr);
    ASSERT_OK(opened);
    const GroupInfo& gi = opened->group_info;
    EXPECT_TRUE(
        VerifyWithLabel(hex(v["signer_pub"]), "GroupInfoTBS", group_info_tbs(gi), gi.signature));
    // The epoch secrets depend on the joiner secret, the PSK secret found while opening, and the
    // encoded group context; a wrong input at any of the three shows up as a tag mismatch below.
    auto secrets = epoch_secrets_from_joiner(opened->secrets.joiner_secret, opened->psk_secret,
                                             encode_to_bytes(gi.group_context));
    ASSERT_OK(secrets);
    EXPECT_HEX_EQ(
        confirmation_tag(secrets->confirmation_key, gi.group_context.confirmed_transcript_hash),
        gi.confirmation_tag);
    ++checked;
  }
  report("welcome.json", checked, skipped, "other cipher suites");
  // Fails when every entry was skipped, so a file with no entry for this suite cannot pass
  // silently.
  EXPECT_GT(checked, 0u);
}

// Joins from the vector's Welcome, then follows every epoch and compares epoch authenticators.
void run_passive_client(const char* file) {
  VYR_LOAD_VECTORS(vectors, std::string("test-vectors/") + file);
  size_t checked = 0, skipped = 0, epochs = 0;
  for (size_t k = 0; k < vectors.size(); ++k) {
    const auto& v = vectors[k];
    if (v["cipher_suite"].get<int>() != kCipherSuite) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(std::string(file) + " entry " + std::to_string(k));
    // External PSKs of this entry, keyed by id bytes; the lambda below captures this map by
    // reference, and both live only for the current entry.
    std::map<Bytes, SecretBytes> store;
    for (const auto& p : v["external_psks"]) store[hex(p["psk_id"])] = SecretBytes(hex(p["psk"]));
    // Returns std::nullopt for any id that the vector does not list.
    ExternalPskLookup psks = [&](ByteView id) -> std::optional<SecretBytes> {
      auto it = store.find(Bytes(id.begin(), id.end()));
      if (it == store.end()) return std::nullopt;
      return it->second;
    };
    auto kpb = bundle_from(v);
    ASSERT_OK(kpb);
    auto w = welcome_from(v["welcome"]);
    ASSERT_OK(w);
    std::optional<Tree> tree;
    // A null ratchet_tree leaves the optional empty, and join is called without an explicit tree.
    if (!v["ratchet_tree"].is_null()) {
      auto t = Tree::decode(hex(v["ratchet_tree"]));
      ASSERT_OK(t);
      tree = *t;
    }
    GroupConfig config;
    config.resumption_psks_kept = 1000;
    auto joined = Group::join(*w, *kpb, SecretBytes(hex(v["signature_priv"])), tree, psks, config);
    ASSERT_OK(joined);
    Group g = std::move(*joined);
    EXPECT_HEX_EQ(g.secrets().epoch_authenticator, hex(v["initial_epoch_authenticator"]));
    size_t e = 0;
    for (const auto& ep : v["epochs"]) {
      SCOPED_TRACE("epoch step " + std::to_string(e++));
      // Proposals are processed first, one by one, so the group holds them when the epoch's commit
      // arrives. Each result goes into a fresh Group and replaces g only after its assertion
      // passes.
      for (const auto& p : ep["proposals"]) {
        auto msg = decode_from_bytes<MLSMessage>(hex(p));
        ASSERT_OK(msg);
        Group next;
        auto r = g.process(*msg, psks, next);
        ASSERT_OK(r);
        g = std::move(next);
      }
      auto msg = decode_from_bytes<MLSMessage>(hex(ep["commit"]));
      ASSERT_OK(msg);
      Group next;
      auto r = g.process(*msg, psks, next);
      ASSERT_OK(r);
      EXPECT_EQ(r->kind, ProcessedMessage::Kind::commit);
      g = std::move(next);
      EXPECT_HEX_EQ(g.secrets().epoch_authenticator, hex(ep["epoch_authenticator"]));
      // The stored form carries everything the next step needs.
      auto back = Group::deserialize(g.serialize());
      ASSERT_OK(back);
      // Continuing from the restored state means any field that serialize drops shows up as a
      // failure in a later epoch.
      g = std::move(*back);
      ++epochs;
    }
    ++checked;
  }
  report(file, checked, skipped, "other cipher suites");
  std::cout << "[vectors] " << file << ": " << epochs << " epochs followed" << std::endl;
  EXPECT_GT(checked, 0u);
}

TEST(GroupVectors, PassiveClientWelcome) { run_passive_client("passive-client-welcome.json"); }
TEST(GroupVectors, PassiveClientHandlingCommit) {
  run_passive_client("passive-client-handling-commit.json");
}

}  // namespace
}  // namespace vyr::mls
