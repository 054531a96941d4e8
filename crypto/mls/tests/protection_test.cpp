/*
 * Checks MLS message protection: signed FramedContent wrapped as PublicMessage or PrivateMessage,
 * tested against interop vectors and against hand-made faults. Content is first signed with
 * sign_content into AuthenticatedContent. It is then wrapped either by protect_public with the
 * membership key or by protect_private with a SecretTree and the sender data secret; the unprotect
 * functions reverse this, and verify_content_signature checks the result against the group
 * context. A SecretTree remembers which key generations it has handed out, so tests that reopen a
 * sealed message build a fresh receiver tree, while the fixture keeps one receiver_ across calls
 * to observe replay refusal.
 */
#include "vyr/mls/protection.h"

#include <gtest/gtest.h>

#include "vector_support.h"

namespace vyr::mls {
namespace {

using testing::hex;

// The bytes of the raw proposal, commit or application data a FramedContent carries.
Bytes body_bytes(const FramedContent& c) {
  // Index 0 holds raw bytes and is returned as is; index 1 and any other index are re-encoded, so
  // comparing with the vector's raw field also checks that decoding then encoding a Proposal or
  // Commit gives back the same bytes.
  switch (c.content.index()) {
    case 0:
      return std::get<Bytes>(c.content);
    case 1:
      return encode_to_bytes(std::get<Proposal>(c.content));
    default:
      return encode_to_bytes(std::get<Commit>(c.content));
  }
}

TEST(MlsProtection, MessageProtectionVectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/message-protection.json");
  size_t checked = 0, skipped = 0;
  for (const auto& v : vectors) {
    // Only entries of the suite this build implements are used; the others are counted and
    // reported as skipped.
    if (v["cipher_suite"] != kCipherSuite) {
      ++skipped;
      continue;
    }
    GroupContext ctx;
    ctx.group_id = hex(v["group_id"]);
    ctx.epoch = v["epoch"];
    ctx.tree_hash = hex(v["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
    Bytes sig_priv = hex(v["signature_priv"]);
    Bytes sig_pub = hex(v["signature_pub"]);
    SecretBytes encryption_secret(hex(v["encryption_secret"]));
    Bytes sender_data_secret = hex(v["sender_data_secret"]);
    Bytes membership_key = hex(v["membership_key"]);

    // Each kind is read in raw and private form; the public form is read only for proposal and
    // commit, because application data is never sent in a PublicMessage.
    for (std::string kind : {"proposal", "commit", "application"}) {
      SCOPED_TRACE(kind);
      Bytes raw = hex(v[kind]);
      FramedContent fc;
      fc.group_id = ctx.group_id;
      fc.epoch = ctx.epoch;
      // Leaf 1 is the sender the given private messages must come from, as checked below.
      fc.sender = Sender{SenderType::member, 1};
      if (kind == "proposal") {
        auto p = decode_from_bytes<Proposal>(raw);
        ASSERT_OK(p);
        fc.content = *p;
      } else if (kind == "commit") {
        auto c = decode_from_bytes<Commit>(raw);
        ASSERT_OK(c);
        fc.content = *c;
      } else {
        fc.content = raw;
      }

      // Stays empty for application data, which has no given PublicMessage to take a tag from.
      Bytes tag;
      if (kind != "application") {
        // The given PublicMessage verifies and carries the raw content.
        auto msg = decode_from_bytes<MLSMessage>(hex(v[kind + "_pub"]));
        ASSERT_OK(msg);
        auto ac = unprotect_public(std::get<PublicMessage>(msg->message), ctx, membership_key);
        ASSERT_OK(ac);
        EXPECT_TRUE(verify_content_signature(*ac, sig_pub, ctx));
        EXPECT_HEX_EQ(body_bytes(ac->content), raw);
        tag = ac->auth.confirmation_tag;
      }

      // Our own PublicMessage verifies; application data is refused.
      auto signed_pub = sign_content(WireFormat::public_message, fc, sig_priv, ctx);
      ASSERT_OK(signed_pub);
      // The tag is set after signing, copied from the given message so the re-protected message
      // carries the same tag.
      signed_pub->auth.confirmation_tag = tag;
      auto pub = protect_public(*signed_pub, ctx, membership_key);
      if (kind == "application") {
        ASSERT_FALSE(pub.ok());
        EXPECT_EQ(pub.error(), "application messages must be encrypted");
      } else {
        ASSERT_OK(pub);
        // Wrapping in an MLSMessage and encoding then decoding it shows the protected message
        // survives the wire form and still passes unprotect_public.
        auto back = decode_from_bytes<MLSMessage>(encode_to_bytes(MLSMessage{1, *pub}));
        ASSERT_OK(back);
        auto ac = unprotect_public(std::get<PublicMessage>(back->message), ctx, membership_key);
        ASSERT_OK(ac);
        EXPECT_TRUE(verify_content_signature(*ac, sig_pub, ctx));
      }

      // The given PrivateMessage decrypts and verifies.
      auto priv_msg = decode_from_bytes<MLSMessage>(hex(v[kind + "_priv"]));
      ASSERT_OK(priv_msg);
      // Two leaves are enough for sender leaf 1; a new tree is built for each kind because opening
      // a message consumes its key generation in the tree.
      SecretTree tree(encryption_secret, 2);
      auto ac =
          unprotect_private(std::get<PrivateMessage>(priv_msg->message), tree, sender_data_secret);
      ASSERT_OK(ac);
      EXPECT_EQ(ac->content.sender, (Sender{SenderType::member, 1}));
      EXPECT_TRUE(verify_content_signature(*ac, sig_pub, ctx));
      EXPECT_HEX_EQ(body_bytes(ac->content), raw);

      // Our own PrivateMessage decrypts for a fresh member and verifies.
      auto signed_priv = sign_content(WireFormat::private_message, fc, sig_priv, ctx);
      ASSERT_OK(signed_priv);
      // Takes the confirmation tag recovered from the given private message, so the round trip
      // below can be compared whole with operator==.
      signed_priv->auth.confirmation_tag = ac->auth.confirmation_tag;
      // Sender and receiver trees are separate objects built from the same secret: protecting
      // advances the sender's ratchet, and the receiver must derive the same key on its own.
      SecretTree sender(encryption_secret, 2);
      auto priv = protect_private(*signed_priv, sender, sender_data_secret, 7);
      ASSERT_OK(priv);
      SecretTree receiver(encryption_secret, 2);
      auto mine = unprotect_private(*priv, receiver, sender_data_secret);
      ASSERT_OK(mine);
      EXPECT_TRUE(verify_content_signature(*mine, sig_pub, ctx));
      // The decrypted content equals what was signed, tag included, so encryption and decryption
      // lose and add nothing.
      EXPECT_EQ(*mine, *signed_priv);
    }
    ++checked;
  }
  // Exactly one entry in the file matches the implemented suite; none or two would mean the vector
  // file or kCipherSuite changed.
  EXPECT_EQ(checked, 1u);
  testing::report("message-protection.json", checked, skipped, "other cipher suites");
}

// A member of a two-leaf group with one application message protected from leaf 0.
class PrivateMessageFixture : public ::testing::Test {
 protected:
  // Leaf 0 signs and seals "hello" with a tree of its own, leaving receiver_ untouched, so every
  // test starts with that message's key not yet opened.
  void SetUp() override {
    key_ = *generate_signature_key_pair();
    ctx_.group_id = bytes_of("group");
    ctx_.epoch = 3;
    FramedContent fc;
    fc.group_id = ctx_.group_id;
    fc.epoch = ctx_.epoch;
    fc.sender = Sender{SenderType::member, 0};
    fc.content = bytes_of("hello");
    content_ = *sign_content(WireFormat::private_message, fc, key_.private_key, ctx_);
    SecretTree sender(secret_, 2);
    message_ = *protect_private(content_, sender, sds_, 4);
  }

  // Goes through the shared receiver_, so a generation consumed by one call stays consumed for the
  // next.
  Result<AuthenticatedContent> open(const PrivateMessage& m) {
    return unprotect_private(m, receiver_, sds_);
  }

  SignatureKeyPair key_;
  GroupContext ctx_;
  SecretBytes secret_{Bytes(32, 1)};
  Bytes sds_ = Bytes(32, 2);
  // Built from secret_, which is declared earlier; members initialise in declaration order, so
  // moving receiver_ above secret_ would build it from a not-yet-initialised secret.
  SecretTree receiver_{secret_, 2};
  AuthenticatedContent content_;
  PrivateMessage message_;
};

TEST_F(PrivateMessageFixture, TamperingIsDetectedAndKeepsTheKey) {
  struct Case {
    const char* name;
    void (*mutate)(PrivateMessage&);
    const char* error;
  } cases[] = {
      // The first bytes of the ciphertext key the sender data; the rest only the content.
      {"ciphertext start", [](PrivateMessage& m) { m.ciphertext.front() ^= 1; },
       "sender data failed to decrypt"},
      {"ciphertext end", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; },
       "message content failed to decrypt"},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; },
       "sender data failed to decrypt"},
      {"epoch", [](PrivateMessage& m) { m.epoch++; }, "sender data failed to decrypt"},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(1); },
       "message content failed to decrypt"},
  };
  // Each case mutates its own copy, so message_ stays genuine. The epoch is in the sender data
  // AAD, so changing it breaks the sender data; the authenticated data enters only the content
  // AAD, as seal_raw's two AADs show.
  for (const auto& c : cases) {
    PrivateMessage m = message_;
    c.mutate(m);
    auto r = open(m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // None of the failures consumed the key: the genuine message still opens, once.
  auto good = open(message_);
  ASSERT_OK(good);
  EXPECT_EQ(*good, content_);
  EXPECT_TRUE(verify_content_signature(*good, key_.public_key, ctx_));
  auto replay = open(message_);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), "generation 0 already used or expired");
}

// Encrypts `plaintext` as the PrivateMessageContent of an application message from leaf 0, the
// way a misbehaving member could: the keys are right, the content is not.
PrivateMessage seal_raw(const SecretBytes& secret, ByteView sds, ByteView group_id, uint64_t epoch,
                        ByteView plaintext) {
  // A fresh two-leaf tree from the same secret gives the first application key of leaf 0,
  // generation 0, the same one a receiver derives.
  SecretTree tree(secret, 2);
  auto key = *tree.next_key(0, RatchetType::application);
  // The content AAD holds the group id, the epoch, a fixed byte and empty authenticated data; the
  // zero-padding case opening successfully shows a receiver builds the same AAD.
  Writer aad;
  aad.opaque(group_id);
  aad.u64(epoch);
  aad.u8(1);
  aad.opaque({});
  PrivateMessage m;
  m.group_id = Bytes(group_id.begin(), group_id.end());
  m.epoch = epoch;
  m.ciphertext = *aead_seal(key.key, key.nonce, aad.bytes(), plaintext);  // reuse guard 0
  // The sender data holds leaf 0, the generation of the key just taken, then four zero bytes. Its
  // AAD omits the authenticated data, and its key is derived from the ciphertext, so the content
  // must be sealed first.
  Writer sd;
  sd.u32(0);
  sd.u32(key.generation);
  sd.raw(Bytes(4, 0));
  Writer sd_aad;
  sd_aad.opaque(group_id);
  sd_aad.u64(epoch);
  sd_aad.u8(1);
  auto sdk = *sender_data_key(sds, m.ciphertext);
  m.encrypted_sender_data = *aead_seal(sdk.key, sdk.nonce, sd_aad.bytes(), sd.bytes());
  return m;
}

TEST_F(PrivateMessageFixture, ContentMustParseAndPaddingMustBeZero) {
  // application_data "hi", signature of 64 bytes, then padding.
  Bytes good = *from_hex(
      "026869"
      "4040");
  // Appends the 64 signature bytes the prefix announces, so the tail added next is read as
  // padding.
  good.resize(good.size() + 64, 0x11);
  struct Case {
    const char* name;
    Bytes tail;
    const char* error;
  } cases[] = {
      {"zero padding", Bytes(5, 0), nullptr},
      {"non-zero padding", Bytes{0, 0, 1}, "message padding is not zero"},
  };
  for (const auto& c : cases) {
    Bytes pt = concat(good, c.tail);
    // A fresh receiver per case, since seal_raw always uses generation 0 of leaf 0 and a shared
    // receiver would refuse the second case as a replay.
    SecretTree receiver(secret_, 2);
    auto r =
        unprotect_private(seal_raw(secret_, sds_, ctx_.group_id, ctx_.epoch, pt), receiver, sds_);
    if (c.error == nullptr) {
      ASSERT_OK(r);
      EXPECT_EQ(std::get<Bytes>(r->content.content), bytes_of("hi"));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  SecretTree receiver(secret_, 2);
  auto truncated = unprotect_private(
      seal_raw(secret_, sds_, ctx_.group_id, ctx_.epoch, *from_hex("0568")), receiver, sds_);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), "malformed message content: EndOfStream");
}

TEST_F(PrivateMessageFixture, BlankSenderLeafIsRefusedBeforeItsRatchetMoves) {
  // The callback tells whether a leaf is in use. The refusal must come before leaf 0's ratchet
  // moves, which the second call proves by opening the same message with the same receiver_.
  auto blank =
      unprotect_private(message_, receiver_, sds_, [](uint32_t leaf) { return leaf != 0; });
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "sender leaf 0 is blank");
  auto member = unprotect_private(message_, receiver_, sds_, [](uint32_t) { return true; });
  ASSERT_OK(member);
}

TEST_F(PrivateMessageFixture, RefusesWhatMayNotBeSent) {
  SecretTree tree(secret_, 2);
  AuthenticatedContent c = content_;
  c.content.sender = Sender{SenderType::external, 0};
  EXPECT_FALSE(protect_private(c, tree, sds_).ok());
  c = content_;
  c.wire_format = WireFormat::public_message;
  EXPECT_FALSE(protect_private(c, tree, sds_).ok());
  c = content_;
  // Index 5 lies beyond the two leaves of the tree.
  c.content.sender.index = 5;
  auto r = protect_private(c, tree, sds_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "leaf index 5 out of range");
}

TEST(MlsProtection, MembershipTagIsChecked) {
  GroupContext ctx;
  ctx.group_id = bytes_of("g");
  auto key = *generate_signature_key_pair();
  FramedContent fc;
  fc.group_id = ctx.group_id;
  fc.content = Proposal{Remove{1}};
  auto ac = sign_content(WireFormat::public_message, fc, key.private_key, ctx);
  ASSERT_OK(ac);
  // Protected with one 32-byte membership key, then opened with a different key, and then with the
  // right key under another epoch; both fail, so the tag covers the context too.
  auto pub = protect_public(*ac, ctx, Bytes(32, 9));
  ASSERT_OK(pub);
  auto wrong = unprotect_public(*pub, ctx, Bytes(32, 8));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "membership tag failed to verify");
  GroupContext other = ctx;
  other.epoch = 1;
  EXPECT_FALSE(unprotect_public(*pub, other, Bytes(32, 9)).ok());
  auto right = unprotect_public(*pub, ctx, Bytes(32, 9));
  ASSERT_OK(right);
  EXPECT_TRUE(verify_content_signature(*right, key.public_key, ctx));
  // The signature binds the group context: the same content fails to verify under a context that
  // differs only in epoch.
  EXPECT_FALSE(verify_content_signature(*right, key.public_key, other));
}

}  // namespace
}  // namespace vyr::mls
