/*
 * Checks the key schedule pieces against the working group's vectors and against fixed ratchet
 * limits. Each vector test skips entries for other cipher suites, then asserts an exact count of
 * checked entries. The vectors cover sender-data keys and per-leaf ratchets, the chain of epoch
 * secrets, PSK secret combination, transcript hashes, and a Welcome decrypted step by step. The
 * RatchetWindow fixture probes one SecretTree's out-of-order window, its forward limit, and
 * agreement between sender and receiver.
 */
#include "vyr/mls/key_schedule.h"

#include <gtest/gtest.h>

#include "vector_support.h"
#include "vyr/mls/secret_tree.h"

namespace vyr::mls {
namespace {

using testing::hex;

TEST(MlsKeySchedule, SecretTreeVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/secret-tree.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    const auto& sd = v["sender_data"];
    // Key and nonce are derived from the sender-data secret together with the ciphertext given in
    // the vector.
    auto sdk = sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    ASSERT_OK(sdk);
    EXPECT_HEX_EQ(sdk->key, hex(sd["key"]));
    EXPECT_HEX_EQ(sdk->nonce, hex(sd["nonce"]));

    const auto& leaves = v["leaves"];
    // One tree for each entry, sized by the number of leaves the vector lists.
    SecretTree tree(SecretBytes(hex(v["encryption_secret"])), static_cast<uint32_t>(leaves.size()));
    for (uint32_t i = 0; i < leaves.size(); ++i) {
      for (const auto& g : leaves[i]) {
        uint32_t gen = g["generation"];
        // Both the handshake and the application ratchet of leaf i are asked for the same
        // generation.
        auto hs = tree.key_for(i, RatchetType::handshake, gen);
        auto app = tree.key_for(i, RatchetType::application, gen);
        ASSERT_OK(hs);
        ASSERT_OK(app);
        EXPECT_HEX_EQ(hs->key, hex(g["handshake_key"])) << i << "/" << gen;
        EXPECT_HEX_EQ(hs->nonce, hex(g["handshake_nonce"])) << i << "/" << gen;
        EXPECT_HEX_EQ(app->key, hex(g["application_key"])) << i << "/" << gen;
        EXPECT_HEX_EQ(app->nonce, hex(g["application_nonce"])) << i << "/" << gen;
        // Marks the generation used on both ratchets, as a receiver would after decrypting, before
        // the next listed generation of the same leaf is requested.
        tree.consume(i, RatchetType::handshake, gen);
        tree.consume(i, RatchetType::application, gen);
      }
    }
    ++checked;
  }
  // Exactly three entries use this suite; any other count fails.
  EXPECT_EQ(checked, 3u);
  testing::report("secret-tree.json", checked, skipped, "other cipher suites");
}

class RatchetWindow : public ::testing::Test {
 protected:
  // Four leaves, with limits {4, 10}. By the tests below, the first bounds how many older
  // generations stay available behind the newest one reached, and the second bounds how far ahead
  // a request may jump.
  SecretTree tree_{SecretBytes(Bytes(32, 7)), 4, SecretTreeLimits{4, 10}};
  // Every fixture request targets the application ratchet of leaf 2.
  Result<RatchetKey> get(uint32_t gen) { return tree_.key_for(2, RatchetType::application, gen); }
};

TEST_F(RatchetWindow, OutOfOrderKeysStayUntilConsumed) {
  // Jumping straight to generation 3 leaves generations 0 to 2 held as skipped keys.
  ASSERT_OK(get(3));
  // Skipped generations inside the window are kept, and a key survives a failed attempt.
  ASSERT_OK(get(1));
  ASSERT_OK(get(1));
  // Only consume removes a held key; afterwards the same generation is refused.
  tree_.consume(2, RatchetType::application, 1);
  auto again = get(1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "generation 1 already used or expired");
  // The sender's own ratchet of another leaf is untouched by all this.
  auto own = tree_.next_key(0, RatchetType::application);
  ASSERT_OK(own);
  EXPECT_EQ(own->generation, 0u);
}

TEST_F(RatchetWindow, LimitsAreEnforced) {
  struct Case {
    uint32_t generation;
    bool ok;
    const char* error;
  } steps[] = {
      {11, false, "generation 11 too far ahead"},
      {10, true, ""},
      {5, false, "generation 5 already used or expired"},  // left behind by the window of 4
      {6, true, ""},
      {21, true, ""},
      {UINT32_MAX, false, "generation 4294967295 too far ahead"},
  };
  // The steps run in order against one tree, so each outcome depends on the steps before it. 11 is
  // refused from the start and 10 is allowed. After that, 5 has fallen behind the window while 6
  // has not. 21 is within 10 of the ratchet's position after 10, and UINT32_MAX is refused.
  for (const auto& s : steps) {
    auto r = get(s.generation);
    EXPECT_EQ(r.ok(), s.ok) << s.generation;
    // The text is compared only when both the expectation and the result are failures; a mismatch
    // in ok is already reported above.
    if (!s.ok && !r.ok()) {
      EXPECT_EQ(r.error(), s.error);
    }
  }
  // Leaves are numbered 0 to 3, so index 4 is out of range.
  auto bad_leaf = tree_.key_for(4, RatchetType::handshake, 0);
  ASSERT_FALSE(bad_leaf.ok());
  EXPECT_EQ(bad_leaf.error(), "leaf index 4 out of range");
}

TEST_F(RatchetWindow, SenderAndReceiverAgree) {
  SecretTree receiver = tree_;  // a copy is an independent member's view
  // The sender advances with next_key, which hands out 0, 1, 2 in turn. The receiver asks for the
  // same generations by number and must get equal keys and nonces.
  for (uint32_t i = 0; i < 3; ++i) {
    auto s = tree_.next_key(1, RatchetType::handshake);
    auto r = receiver.key_for(1, RatchetType::handshake, i);
    ASSERT_OK(s);
    ASSERT_OK(r);
    EXPECT_EQ(s->generation, i);
    EXPECT_EQ(s->key, r->key);
    EXPECT_EQ(s->nonce, r->nonce);
  }
}

TEST(MlsKeySchedule, KeyScheduleVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/key-schedule.json");
  size_t checked = 0, skipped = 0, epochs = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    SecretBytes init(hex(v["initial_init_secret"]));
    uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      // The group context is rebuilt from the vector's fields, and its encoding is checked first,
      // because every secret below is derived from these bytes.
      GroupContext ctx;
      ctx.cipher_suite = kCipherSuite;
      ctx.group_id = hex(v["group_id"]);
      ctx.epoch = epoch;
      ctx.tree_hash = hex(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      Bytes ctx_bytes = encode_to_bytes(ctx);
      EXPECT_HEX_EQ(ctx_bytes, hex(e["group_context"]));

      // Each epoch combines the previous init secret with this epoch's commit secret and PSK
      // secret, bound to the context bytes.
      auto s = derive_epoch_secrets(init, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx_bytes);
      ASSERT_OK(s);
      EXPECT_HEX_EQ(s->joiner_secret, hex(e["joiner_secret"]));
      EXPECT_HEX_EQ(s->welcome_secret, hex(e["welcome_secret"]));
      EXPECT_HEX_EQ(s->init_secret, hex(e["init_secret"]));
      EXPECT_HEX_EQ(s->sender_data_secret, hex(e["sender_data_secret"]));
      EXPECT_HEX_EQ(s->encryption_secret, hex(e["encryption_secret"]));
      EXPECT_HEX_EQ(s->exporter_secret, hex(e["exporter_secret"]));
      EXPECT_HEX_EQ(s->epoch_authenticator, hex(e["epoch_authenticator"]));
      EXPECT_HEX_EQ(s->external_secret, hex(e["external_secret"]));
      EXPECT_HEX_EQ(s->confirmation_key, hex(e["confirmation_key"]));
      EXPECT_HEX_EQ(s->membership_key, hex(e["membership_key"]));
      EXPECT_HEX_EQ(s->resumption_psk, hex(e["resumption_psk"]));
      // Deriving the welcome secret from only the joiner secret and PSK secret must match the
      // value from the full derivation.
      auto w = welcome_secret(s->joiner_secret, hex(e["psk_secret"]));
      ASSERT_OK(w);
      EXPECT_EQ(*w, s->welcome_secret);

      // Only the public half of the derived external key pair is compared.
      auto ext = s->external_key_pair();
      ASSERT_OK(ext);
      EXPECT_HEX_EQ(ext->public_key, hex(e["external_pub"]));

      const auto& x = e["exporter"];
      auto exported = s->exporter(x["label"].get<std::string>(), hex(x["context"]),
                                  x["length"].get<uint16_t>());
      ASSERT_OK(exported);
      EXPECT_HEX_EQ(*exported, hex(x["secret"]));

      // The new init secret feeds the next epoch and the epoch counter advances, so the vector's
      // epochs must be listed in order from epoch 0.
      init = s->init_secret;
      ++epoch;
      ++epochs;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 1u);
  testing::report("key-schedule.json", checked, skipped, "other cipher suites");
  std::cout << "[vectors] key-schedule.json: " << epochs << " epochs" << std::endl;
}

TEST(MlsKeySchedule, PskSecretVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/psk_secret.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    std::vector<PskWithSecret> psks;
    for (const auto& p : v["psks"]) {
      PskWithSecret x;
      // Every PSK is typed external, and the list keeps the vector's order.
      x.id.psktype = PSKType::external;
      x.id.psk_id = hex(p["psk_id"]);
      x.id.psk_nonce = hex(p["psk_nonce"]);
      x.psk = SecretBytes(hex(p["psk"]));
      psks.push_back(std::move(x));
    }
    // Combines the whole list into one secret.
    auto s = psk_secret(psks);
    ASSERT_OK(s);
    EXPECT_HEX_EQ(*s, hex(v["psk_secret"])) << psks.size() << " psks";
    ++checked;
  }
  EXPECT_EQ(checked, 11u);
  testing::report("psk_secret.json", checked, skipped, "other cipher suites");
}

TEST(MlsKeySchedule, TranscriptHashVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/transcript-hashes.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    auto content = decode_from_bytes<AuthenticatedContent>(hex(v["authenticated_content"]));
    ASSERT_OK(content);
    ASSERT_EQ(content->content.content_type(), ContentType::commit);
    // The order of these steps matters. The confirmed hash comes from the earlier interim hash and
    // the commit content. The tag comes from the confirmation key over that confirmed hash. The
    // next interim hash comes from the confirmed hash and the tag.
    Bytes confirmed = confirmed_transcript_hash(hex(v["interim_transcript_hash_before"]), *content);
    EXPECT_HEX_EQ(confirmed, hex(v["confirmed_transcript_hash_after"]));
    EXPECT_HEX_EQ(confirmation_tag(hex(v["confirmation_key"]), confirmed),
                  content->auth.confirmation_tag);
    EXPECT_HEX_EQ(interim_transcript_hash(confirmed, content->auth.confirmation_tag),
                  hex(v["interim_transcript_hash_after"]));
    ++checked;
  }
  EXPECT_EQ(checked, 1u);
  testing::report("transcript-hashes.json", checked, skipped, "other cipher suites");
}

}  // namespace
}  // namespace vyr::mls

namespace vyr::mls {
namespace {

// The lower half's pieces of a join, chained: HPKE-decrypt the GroupSecrets, derive the welcome
// key, AEAD-decrypt the GroupInfo, verify its signature, and re-derive its confirmation tag.
TEST(MlsKeySchedule, WelcomeVectorsDecryptWithTheseParts) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/welcome.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    auto kp_msg = decode_from_bytes<MLSMessage>(hex(v["key_package"]));
    auto welcome_msg = decode_from_bytes<MLSMessage>(hex(v["welcome"]));
    ASSERT_OK(kp_msg);
    ASSERT_OK(welcome_msg);
    // std::get throws std::bad_variant_access if the decoded message is of another kind.
    const auto& kp = std::get<KeyPackage>(kp_msg->message);
    const auto& welcome = std::get<Welcome>(welcome_msg->message);
    Bytes ref = KeyPackageRef(encode_to_bytes(kp));
    const EncryptedGroupSecrets* mine = nullptr;
    // Finds this joiner's entry by key package reference; since the loop never breaks, the last
    // match wins.
    for (const auto& s : welcome.secrets)
      if (s.new_member == ref) mine = &s;
    ASSERT_NE(mine, nullptr);

    // HPKE-decrypts with the init private key, passing the encrypted GroupInfo as the context,
    // which ties the secrets to that GroupInfo.
    auto gs_bytes = DecryptWithLabel(hex(v["init_priv"]), "Welcome", welcome.encrypted_group_info,
                                     mine->encrypted_group_secrets.kem_output,
                                     mine->encrypted_group_secrets.ciphertext);
    ASSERT_OK(gs_bytes);
    auto gs = decode_from_bytes<GroupSecrets>(*gs_bytes);
    ASSERT_OK(gs);

    // zero_secret() is the PSK secret here and again in the epoch derivation below.
    auto ws = welcome_secret(gs->joiner_secret, zero_secret());
    ASSERT_OK(ws);
    auto wk = welcome_key(*ws);
    ASSERT_OK(wk);
    // The GroupInfo is opened with the welcome key and nonce and empty additional data.
    auto gi_bytes = aead_open(wk->key, wk->nonce, {}, welcome.encrypted_group_info);
    ASSERT_OK(gi_bytes);
    auto gi = decode_from_bytes<GroupInfo>(*gi_bytes);
    ASSERT_OK(gi);
    EXPECT_TRUE(
        VerifyWithLabel(hex(v["signer_pub"]), "GroupInfoTBS", group_info_tbs(*gi), gi->signature));

    auto epoch = epoch_secrets_from_joiner(gs->joiner_secret, zero_secret(),
                                           encode_to_bytes(gi->group_context));
    ASSERT_OK(epoch);
    EXPECT_HEX_EQ(
        confirmation_tag(epoch->confirmation_key, gi->group_context.confirmed_transcript_hash),
        gi->confirmation_tag);
    ++checked;
  }
  // Exactly one entry of this suite is expected.
  EXPECT_EQ(checked, 1u);
  testing::report("welcome.json", checked, skipped, "other cipher suites");
}

}  // namespace
}  // namespace vyr::mls
