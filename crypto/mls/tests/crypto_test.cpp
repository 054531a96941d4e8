/*
 * Checks the MLS crypto layer against JSON vector files and with property tests. The vectors
 * exercise labeled hashing, expansion, secret and tree-secret derivation, labeled signing and
 * labeled HPKE encryption for the supported cipher suite. They also cover raw HPKE key derivation,
 * setup, sealing and export, while entries for other suites or modes are counted as skipped. The
 * remaining tests seal to several recipients, tamper with each HPKE input, match the Signer object
 * to one-shot signing, and bound the expand output length.
 */
#include "vyr/mls/crypto.h"

#include <gtest/gtest.h>

#include "vector_support.h"
#include "vyr/mls/hpke.h"

namespace vyr::mls {
namespace {

using testing::hex;

TEST(MlsCrypto, CryptoBasicsVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/crypto-basics.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    // Only kCipherSuite entries run, and the final check demands exactly one.
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    const auto& rh = v["ref_hash"];
    EXPECT_HEX_EQ(RefHash(rh["label"].get<std::string>(), hex(rh["value"])), hex(rh["out"]));

    const auto& ewl = v["expand_with_label"];
    auto e = ExpandWithLabel(hex(ewl["secret"]), ewl["label"].get<std::string>(),
                             hex(ewl["context"]), ewl["length"].get<uint16_t>());
    ASSERT_OK(e);
    EXPECT_HEX_EQ(*e, hex(ewl["out"]));

    const auto& ds = v["derive_secret"];
    auto d = DeriveSecret(hex(ds["secret"]), ds["label"].get<std::string>());
    ASSERT_OK(d);
    EXPECT_HEX_EQ(*d, hex(ds["out"]));

    const auto& dts = v["derive_tree_secret"];
    auto t = DeriveTreeSecret(hex(dts["secret"]), dts["label"].get<std::string>(),
                              dts["generation"].get<uint32_t>(), dts["length"].get<uint16_t>());
    ASSERT_OK(t);
    EXPECT_HEX_EQ(*t, hex(dts["out"]));

    const auto& swl = v["sign_with_label"];
    std::string label = swl["label"];
    Bytes content = hex(swl["content"]);
    // Both the vector's signature and a fresh one must verify. A label changed by one character
    // must break verification, which shows that the label is bound into what is signed.
    EXPECT_TRUE(VerifyWithLabel(hex(swl["pub"]), label, content, hex(swl["signature"])));
    auto pub = signature_public_key(hex(swl["priv"]));
    ASSERT_OK(pub);
    EXPECT_HEX_EQ(*pub, hex(swl["pub"]));
    auto sig = SignWithLabel(hex(swl["priv"]), label, content);
    ASSERT_OK(sig);
    EXPECT_TRUE(VerifyWithLabel(hex(swl["pub"]), label, content, *sig));
    EXPECT_FALSE(VerifyWithLabel(hex(swl["pub"]), label + "x", content, *sig));

    const auto& enc = v["encrypt_with_label"];
    label = enc["label"];
    Bytes ctx = hex(enc["context"]);
    // The vector's ciphertext must open. A fresh encryption uses a random ephemeral key, so it is
    // checked by opening it rather than by comparing bytes.
    auto pt = DecryptWithLabel(hex(enc["priv"]), label, ctx, hex(enc["kem_output"]),
                               hex(enc["ciphertext"]));
    ASSERT_OK(pt);
    EXPECT_HEX_EQ(*pt, hex(enc["plaintext"]));
    auto sealed = EncryptWithLabel(hex(enc["pub"]), label, ctx, hex(enc["plaintext"]));
    ASSERT_OK(sealed);
    auto again =
        DecryptWithLabel(hex(enc["priv"]), label, ctx, sealed->kem_output, sealed->ciphertext);
    ASSERT_OK(again);
    EXPECT_HEX_EQ(*again, hex(enc["plaintext"]));
    ++checked;
  }
  EXPECT_EQ(checked, 1u);
  testing::report("crypto-basics.json", checked, skipped, "other cipher suites");
}

TEST(MlsCrypto, HpkeVectors) {
  VYR_LOAD_VECTORS(vectors, "hpke-test-vectors.json");
  size_t checked = 0, skipped = 0, encryptions = 0, exports = 0;
  for (const auto& v : vectors) {
    // Only base mode with this library's KEM, KDF and AEAD identifiers runs.
    if (v["mode"] != 0 || v["kem_id"] != hpke::kKemId || v["kdf_id"] != hpke::kKdfId ||
        v["aead_id"] != hpke::kAeadId) {
      ++skipped;
      continue;
    }
    auto r = hpke::DeriveKeyPair(hex(v["ikmR"]));
    ASSERT_OK(r);
    EXPECT_HEX_EQ(r->private_key, hex(v["skRm"]));
    EXPECT_HEX_EQ(r->public_key, hex(v["pkRm"]));
    auto e = hpke::DeriveKeyPair(hex(v["ikmE"]));
    ASSERT_OK(e);
    EXPECT_HEX_EQ(e->private_key, hex(v["skEm"]));
    EXPECT_HEX_EQ(e->public_key, hex(v["pkEm"]));

    Bytes info = hex(v["info"]);
    // Seeding the sender with ikmE fixes its ephemeral key, so enc and the key schedule must equal
    // the vector's.
    auto s = hpke::setup_base_sender_with_seed(hex(v["pkRm"]), info, hex(v["ikmE"]));
    ASSERT_OK(s);
    EXPECT_HEX_EQ(s->enc, hex(v["enc"]));
    EXPECT_HEX_EQ(s->context.key(), hex(v["key"]));
    EXPECT_HEX_EQ(s->context.base_nonce(), hex(v["base_nonce"]));
    EXPECT_HEX_EQ(s->context.exporter_secret(), hex(v["exporter_secret"]));
    auto rc = hpke::setup_base_recipient(hex(v["enc"]), hex(v["skRm"]), info);
    ASSERT_OK(rc);

    // Encryptions go in order on one sender context and one receiver context. Each seal and open
    // advances the sequence number mixed into the nonce.
    for (const auto& x : v["encryptions"]) {
      Bytes aad = hex(x["aad"]);
      auto ct = s->context.seal(aad, hex(x["pt"]));
      ASSERT_OK(ct);
      EXPECT_HEX_EQ(*ct, hex(x["ct"]));
      auto pt = rc->open(aad, hex(x["ct"]));
      ASSERT_OK(pt);
      EXPECT_HEX_EQ(*pt, hex(x["pt"]));
      ++encryptions;
    }
    for (const auto& x : v["exports"]) {
      auto out = rc->export_secret(hex(x["exporter_context"]), x["L"].get<size_t>());
      ASSERT_OK(out);
      EXPECT_HEX_EQ(*out, hex(x["exported_value"]));
      // The single-shot receive_export must give the same value as exporting from the set-up
      // context.
      auto single = hpke::receive_export(hex(v["enc"]), hex(v["skRm"]), info,
                                         hex(x["exporter_context"]), x["L"].get<size_t>());
      ASSERT_OK(single);
      EXPECT_HEX_EQ(*single, hex(x["exported_value"]));
      ++exports;
    }
    ++checked;
  }
  EXPECT_GE(checked, 1u);
  testing::report("hpke-test-vectors.json", checked, skipped,
                  "modes or algorithms other than base/X25519/SHA-256/AES-128-GCM");
  std::cout << "[vectors] hpke-test-vectors.json: " << encryptions << " encryptions, " << exports
            << " exports" << std::endl;
}

TEST(MlsCrypto, SealingToSeveralRecipientsGivesEachItsOwnCiphertext) {
  std::vector<hpke::KeyPair> pairs;
  std::vector<ByteView> keys;
  for (int i = 0; i < 3; ++i) {
    auto kp = hpke::generate_key_pair();
    ASSERT_OK(kp);
    pairs.push_back(std::move(*kp));
  }
  for (const auto& kp : pairs) keys.push_back(kp.public_key);
  auto sealed = hpke::seal_base_each(keys, bytes_of("info"), bytes_of("aad"), bytes_of("secret"));
  ASSERT_OK(sealed);
  ASSERT_EQ(sealed->size(), pairs.size());
  // Each ciphertext must open with its own recipient's private key and fail with the other two.
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < pairs.size(); ++j) {
      auto r = hpke::open_base((*sealed)[i].enc, pairs[j].private_key, bytes_of("info"),
                               bytes_of("aad"), (*sealed)[i].ciphertext);
      EXPECT_EQ(r.ok(), i == j) << i << " opened by " << j;
      if (i == j && r.ok()) {
        EXPECT_EQ(*r, bytes_of("secret"));
      }
    }
  }
  EXPECT_NE((*sealed)[0].enc, (*sealed)[1].enc);  // a fresh ephemeral key each

  // The labeled form returns one ciphertext per key in input order, so index 2 opens with the
  // third private key.
  auto labeled = EncryptWithLabel(keys, "UpdatePathNode", bytes_of("ctx"), bytes_of("p"));
  ASSERT_OK(labeled);
  ASSERT_EQ(labeled->size(), keys.size());
  auto opened = DecryptWithLabel(pairs[2].private_key, "UpdatePathNode", bytes_of("ctx"),
                                 (*labeled)[2].kem_output, (*labeled)[2].ciphertext);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, bytes_of("p"));

  // An empty key list gives an empty result, not an error.
  auto none = hpke::seal_base_each({}, bytes_of("info"), {}, bytes_of("x"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // One bad key fails the whole batch rather than leaving a recipient out.
  std::vector<ByteView> bad = {keys[0], ByteView(keys[1].data(), 31)};
  EXPECT_FALSE(hpke::seal_base_each(bad, bytes_of("info"), {}, bytes_of("x")).ok());
}

TEST(MlsCrypto, TamperedInputsAreRefused) {
  auto kp = hpke::generate_key_pair();
  ASSERT_OK(kp);
  auto sealed =
      hpke::seal_base(kp->public_key, bytes_of("info"), bytes_of("aad"), bytes_of("hello"));
  ASSERT_OK(sealed);
  auto good = hpke::open_base(sealed->enc, kp->private_key, bytes_of("info"), bytes_of("aad"),
                              sealed->ciphertext);
  ASSERT_OK(good);
  EXPECT_EQ(*good, bytes_of("hello"));

  Bytes flipped = sealed->ciphertext;
  flipped[0] ^= 1;
  // Each case changes one input of an otherwise good open_base call, and all of them must fail.
  struct Case {
    const char* name;
    Bytes enc, info, aad, ct;
  } cases[] = {
      {"ciphertext", sealed->enc, bytes_of("info"), bytes_of("aad"), flipped},
      {"aad", sealed->enc, bytes_of("info"), bytes_of("other"), sealed->ciphertext},
      {"info", sealed->enc, bytes_of("nope"), bytes_of("aad"), sealed->ciphertext},
      {"short ciphertext", sealed->enc, bytes_of("info"), bytes_of("aad"), Bytes(3)},
      {"short enc", Bytes(31), bytes_of("info"), bytes_of("aad"), sealed->ciphertext},
      // The all-zero point is of low order: the shared secret would be zero.
      {"zero enc", Bytes(32), bytes_of("info"), bytes_of("aad"), sealed->ciphertext},
  };
  for (const auto& c : cases) {
    auto r = hpke::open_base(c.enc, kp->private_key, c.info, c.aad, c.ct);
    EXPECT_FALSE(r.ok()) << c.name;
  }

  // In export-only HPKE, sender and receiver derive the same 42-byte secret from enc without any
  // ciphertext.
  auto sent = hpke::send_export(kp->public_key, bytes_of("info"), bytes_of("ctx"), 42);
  ASSERT_OK(sent);
  auto received =
      hpke::receive_export(sent->enc, kp->private_key, bytes_of("info"), bytes_of("ctx"), 42);
  ASSERT_OK(received);
  EXPECT_EQ(*received, sent->secret);
  EXPECT_EQ(received->size(), 42u);

  auto sk = generate_signature_key_pair();
  ASSERT_OK(sk);
  auto sig = sign(sk->private_key, bytes_of("m"));
  ASSERT_OK(sig);
  EXPECT_TRUE(verify(sk->public_key, bytes_of("m"), *sig));
  EXPECT_FALSE(verify(sk->public_key, bytes_of("n"), *sig));
  // A signature cut by one byte must fail verification, and signing with a 31-byte key must fail.
  EXPECT_FALSE(verify(sk->public_key, bytes_of("m"), Bytes(sig->begin(), sig->end() - 1)));
  EXPECT_FALSE(sign(Bytes(31), bytes_of("m")).ok());
}

TEST(MlsCrypto, SignerMatchesSigningFromTheSeed) {
  auto kp = generate_signature_key_pair();
  ASSERT_OK(kp);
  auto signer = Signer::create(kp->private_key);
  ASSERT_OK(signer);
  EXPECT_EQ(signer->public_key(), kp->public_key);
  // Ed25519 is deterministic: both paths give the same bytes.
  EXPECT_EQ(*signer->sign(bytes_of("m")), *sign(kp->private_key, bytes_of("m")));
  EXPECT_EQ(*SignWithLabel(*signer, "L", bytes_of("c")),
            *SignWithLabel(kp->private_key, "L", bytes_of("c")));
  // A 31-byte seed is refused when the Signer is created, with a fixed message.
  auto bad = Signer::create(Bytes(31));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid Ed25519 private key");
}

TEST(MlsCrypto, ExpandRefusesOverlongOutput) {
  // Expansion is capped at 255 hash lengths, so one byte more must fail. check_cipher_suite also
  // refuses suite 2.
  EXPECT_TRUE(kdf_expand(Bytes(32), {}, 255 * kHashLength).ok());
  EXPECT_FALSE(kdf_expand(Bytes(32), {}, 255 * kHashLength + 1).ok());
  EXPECT_FALSE(check_cipher_suite(2).ok());
}

}  // namespace
}  // namespace vyr::mls
