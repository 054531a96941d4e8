// Group state machine scenarios in memory: handshake wire formats, PSKs, group context
// extensions, the refusals of proposal-list validation, and Welcomes without a tree.
#include "vyr/mls/group.h"

#include <gtest/gtest.h>

#include <functional>

#include "vector_support.h"
#include "vyr/mls/protection.h"

namespace vyr::mls {
namespace {

constexpr uint64_t kNow = 1'800'000'000;
const Bytes kGroupId = bytes_of("group");

struct Party {
  SignatureKeyPair signer;
  KeyPackageBundle kp;
  Group group;
};

Party party(const std::string& name) {
  Party p;
  p.signer = *generate_signature_key_pair();
  Credential c;
  c.identity = bytes_of(name);
  p.kp = *build_key_package(p.signer, c, kNow);
  return p;
}

// A party whose leaf holds `credential` and lists `supported` as the credential types it can
// verify, signed again as its maker would.
Party party_with(const std::string& name, Credential credential,
                 std::vector<CredentialType> supported) {
  Party p = party(name);
  KeyPackage& kp = p.kp.key_package;
  kp.leaf_node.credential = std::move(credential);
  kp.leaf_node.capabilities.credentials = std::move(supported);
  kp.leaf_node.signature =
      *SignWithLabel(p.signer.private_key, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0));
  kp.signature = *SignWithLabel(p.signer.private_key, "KeyPackageTBS", key_package_tbs(kp));
  p.kp.encoded = encode_to_bytes(kp);
  p.kp.ref = KeyPackageRef(p.kp.encoded);
  return p;
}

Credential x509(const std::string& cert) {
  Credential c;
  c.credential_type = kCredentialX509;
  c.certificates = {bytes_of(cert)};
  return c;
}

Credential basic(const std::string& identity) {
  Credential c;
  c.identity = bytes_of(identity);
  return c;
}

ExternalPskLookup psk_store(std::map<Bytes, Bytes> m) {
  return [m](ByteView id) -> std::optional<SecretBytes> {
    auto it = m.find(Bytes(id.begin(), id.end()));
    if (it == m.end()) return std::nullopt;
    return SecretBytes(it->second);
  };
}

Proposal external_psk(const std::string& id) {
  PreSharedKeyID psk;
  psk.psktype = PSKType::external;
  psk.psk_id = bytes_of(id);
  psk.psk_nonce = Bytes(kHashLength, 7);
  return Proposal{PreSharedKey{psk}};
}

class GroupTest : public ::testing::Test {
 protected:
  // A founds the group with `config`; B joins through A's first commit.
  void found(GroupConfig config = {}) {
    a_ = party("a");
    b_ = party("b");
    auto g = Group::create(kGroupId, a_.kp.key_package.leaf_node, a_.kp.encryption_private_key,
                           a_.signer.private_key, {}, config);
    ASSERT_OK(g);
    a_.group = *g;
    auto c = commit(a_, {Proposal{Add{b_.kp.key_package}}});
    ASSERT_TRUE(c.welcome.has_value());
    auto j = Group::join(std::get<Welcome>(c.welcome->message), b_.kp, b_.signer.private_key,
                         std::nullopt, nullptr, config);
    ASSERT_OK(j);
    b_.group = *j;
  }
  CommitResult commit(Party& p, const std::vector<Proposal>& props,
                      const ExternalPskLookup& psks = nullptr) {
    Group next;
    auto r = p.group.commit(props, psks, kNow, next);
    EXPECT_OK(r);
    if (!r.ok()) return {};
    p.group = next;
    return *r;
  }
  Status receive(Party& p, const MLSMessage& m, const ExternalPskLookup& psks = nullptr) {
    Group next;
    auto r = p.group.process(m, psks, next);
    if (!r.ok()) return std::move(r).take_error();
    p.group = next;
    return ok_status();
  }
  void expect_in_step(const Party& x, const Party& y) {
    EXPECT_EQ(x.group.epoch(), y.group.epoch());
    EXPECT_EQ(x.group.secrets().epoch_authenticator, y.group.secrets().epoch_authenticator);
    EXPECT_EQ(x.group.tree(), y.group.tree());
  }
  Party a_, b_;
};

TEST_F(GroupTest, HandshakeAsPrivateMessage) {
  GroupConfig config;
  config.encrypt_handshake = true;
  found(config);
  Party c = party("c");
  auto add = commit(a_, {Proposal{Add{c.kp.key_package}}});
  EXPECT_EQ(add.commit.wire_format(), WireFormat::private_message);
  ASSERT_OK(receive(b_, add.commit));
  expect_in_step(a_, b_);
  auto rem = commit(a_, {Proposal{Remove{2}}});
  ASSERT_OK(receive(b_, rem.commit));
  expect_in_step(a_, b_);
  // B commits too (an empty commit refreshes its path); A follows.
  auto empty = commit(b_, {});
  ASSERT_OK(receive(a_, empty.commit));
  expect_in_step(a_, b_);
}

TEST_F(GroupTest, PreSharedKeys) {
  GroupConfig config;
  config.resumption_psks_kept = 2;
  found(config);
  auto psks = psk_store({{bytes_of("ext"), Bytes(32, 1)}});

  // An external PSK: B without it fails and stays where it was; with another value the
  // confirmation tag gives it away; with the right one it follows.
  auto c1 = commit(a_, {external_psk("ext")}, psks);
  uint64_t before = b_.group.epoch();
  EXPECT_EQ(receive(b_, c1.commit).error(),
            "A pre-shared key referenced by the commit is not available.");
  EXPECT_EQ(receive(b_, c1.commit, psk_store({{bytes_of("ext"), Bytes(32, 2)}})).error(),
            "The computed confirmation tag does not match the expected one.");
  EXPECT_EQ(b_.group.epoch(), before);
  ASSERT_OK(receive(b_, c1.commit, psks));
  expect_in_step(a_, b_);

  // A resumption PSK of the previous epoch.
  PreSharedKeyID res;
  res.psktype = PSKType::resumption;
  res.usage = ResumptionPSKUsage::application;
  res.psk_group_id = kGroupId;
  res.psk_epoch = a_.group.epoch() - 1;
  res.psk_nonce = Bytes(kHashLength, 9);
  auto c2 = commit(a_, {Proposal{PreSharedKey{res}}});
  ASSERT_OK(receive(b_, c2.commit));
  expect_in_step(a_, b_);

  // A joiner gets the external PSK through its Welcome.
  Party c = party("c");
  auto c3 = commit(a_, {Proposal{Add{c.kp.key_package}}, external_psk("ext")}, psks);
  ASSERT_OK(receive(b_, c3.commit, psks));
  auto j = Group::join(std::get<Welcome>(c3.welcome->message), c.kp, c.signer.private_key,
                       std::nullopt, psks, config);
  ASSERT_OK(j);
  EXPECT_EQ(j->secrets().epoch_authenticator, a_.group.secrets().epoch_authenticator);
}

TEST_F(GroupTest, ResumptionPsksBeyondTheKeptEpochsAreRefused) {
  found();  // the default keeps no past epochs
  PreSharedKeyID res;
  res.psktype = PSKType::resumption;
  res.psk_group_id = kGroupId;
  res.psk_epoch = 0;
  res.psk_nonce = Bytes(kHashLength, 9);
  Group next;
  auto r = a_.group.commit({Proposal{PreSharedKey{res}}}, nullptr, kNow, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "A pre-shared key referenced by the commit is not available.");
}

TEST_F(GroupTest, GroupContextExtensions) {
  found();
  // required_capabilities with no requirements is accepted by everyone.
  Extension none{kExtensionRequiredCapabilities, {0x00, 0x00, 0x00}};
  auto c = commit(a_, {Proposal{GroupContextExtensions{{none}}}});
  ASSERT_OK(receive(b_, c.commit));
  expect_in_step(a_, b_);
  EXPECT_EQ(b_.group.context().extensions, std::vector<Extension>{none});

  struct Case {
    const char* name;
    std::vector<Extension> extensions;
    std::string text;
  };
  const Case cases[] = {
      {"required extension nobody supports",
       {{kExtensionRequiredCapabilities, {0x02, 0xff, 0x00, 0x00, 0x00}}},
       "The leaf node does not support all required capabilities."},
      {"required credential type nobody supports",
       {{kExtensionRequiredCapabilities, {0x00, 0x00, 0x02, 0x00, 0x02}}},
       "The leaf node does not support all required capabilities."},
      {"unknown extension in the context",
       {{0xff00, {}}},
       "A member does not support the group's extensions."},
  };
  for (const auto& k : cases) {
    Group next;
    auto r = a_.group.commit({Proposal{GroupContextExtensions{k.extensions}}}, nullptr, kNow, next);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error(), k.text) << k.name;
  }
}

TEST_F(GroupTest, ProposalListRefusals) {
  found();
  Party b_again = party("b");
  b_again.kp = *build_key_package(b_.signer, b_.kp.key_package.leaf_node.credential, kNow);
  ReInit reinit;
  reinit.group_id = kGroupId;
  struct Case {
    const char* name;
    std::vector<Proposal> proposals;
    std::string text;
  };
  const Case cases[] = {
      {"reinit", {Proposal{reinit}}, "ReInit proposals are not supported."},
      {"external init",
       {Proposal{ExternalInit{Bytes(32, 1)}}},
       "External commits are not supported."},
      {"remove self", {Proposal{Remove{0}}}, "The commit removes its own committer."},
      {"remove blank",
       {Proposal{Remove{7}}},
       "The member that should be removed can not be found."},
      {"remove twice",
       {Proposal{Remove{1}}, Proposal{Remove{1}}},
       "The commit contains more than one Update or Remove for one member."},
      {"add an existing member",
       {Proposal{Add{b_again.kp.key_package}}},
       "A key package's signature key already belongs to a member of the group."},
      {"two context extension lists",
       {Proposal{GroupContextExtensions{}}, Proposal{GroupContextExtensions{}}},
       "The commit contains more than one GroupContextExtensions."},
      {"one psk twice",
       {external_psk("x"), external_psk("x")},
       "The commit names one pre-shared key twice."},
  };
  auto psks = psk_store({{bytes_of("x"), Bytes(32, 3)}});
  for (const auto& c : cases) {
    Group next;
    auto r = a_.group.commit(c.proposals, psks, kNow, next);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // Replacing B in one commit is allowed: the Remove frees its signature key.
  auto ok = commit(a_, {Proposal{Remove{1}}, Proposal{Add{b_again.kp.key_package}}});
  EXPECT_TRUE(ok.welcome.has_value());
}

// Every member must be able to verify every other member's credential: a leaf is refused when
// one member does not list its credential type, or when it does not list a type in use.
TEST(GroupCredentials, EveryMemberSupportsEveryCredentialTypeInUse) {
  const std::vector<CredentialType> both = {kCredentialBasic, kCredentialX509};
  struct Case {
    const char* name;
    Party founder;
    Party member;
    Party added;
    std::string error;  // empty: the add is accepted and the newcomer joins
  };
  const Case cases[] = {
      {"x509 key package into a basic-only group", party("a"), party("b"),
       party_with("c", x509("cert-c"), both),
       "The x509 credential of leaf 2 is not supported by the member at leaf 0."},
      {"x509 key package when one member is basic-only", party_with("a", basic("a"), both),
       party("b"), party_with("c", x509("cert-c"), both),
       "The x509 credential of leaf 2 is not supported by the member at leaf 1."},
      {"basic-only key package into a group using x509", party_with("a", x509("cert-a"), both),
       party_with("b", basic("b"), both), party("c"),
       "The x509 credential of leaf 0 is not supported by the member at leaf 2."},
      {"x509 key package into a group that supports it", party_with("a", basic("a"), both),
       party_with("b", basic("b"), both), party_with("c", x509("cert-c"), both), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Party a = k.founder, b = k.member, c = k.added;
    auto g = Group::create(kGroupId, a.kp.key_package.leaf_node, a.kp.encryption_private_key,
                           a.signer.private_key, {}, {});
    ASSERT_OK(g);
    Group next;
    auto add_b = g->commit({Proposal{Add{b.kp.key_package}}}, nullptr, kNow, next);
    ASSERT_OK(add_b);
    a.group = next;
    auto joined_b = Group::join(std::get<Welcome>(add_b->welcome->message), b.kp,
                                b.signer.private_key, std::nullopt, nullptr, {});
    ASSERT_OK(joined_b);
    b.group = *joined_b;

    auto add_c = a.group.commit({Proposal{Add{c.kp.key_package}}}, nullptr, kNow, next);
    if (!k.error.empty()) {
      ASSERT_FALSE(add_c.ok());
      EXPECT_EQ(add_c.error(), k.error);
      EXPECT_EQ(a.group.epoch(), 1u);
      continue;
    }
    ASSERT_OK(add_c);
    ASSERT_OK(b.group.process(add_c->commit, nullptr, next));
    EXPECT_OK(Group::join(std::get<Welcome>(add_c->welcome->message), c.kp, c.signer.private_key,
                          std::nullopt, nullptr, {}));
  }
}

TEST_F(GroupTest, SendersOutsideTheGroupAreRefused) {
  found();
  struct Case {
    SenderType type;
    std::string text;
  };
  const Case cases[] = {
      {SenderType::external, "Messages from external senders are not supported."},
      {SenderType::new_member_proposal, "Messages from external senders are not supported."},
      {SenderType::new_member_commit, "External commits are not supported."},
  };
  for (const auto& c : cases) {
    PublicMessage pm;
    pm.content.group_id = kGroupId;
    pm.content.epoch = b_.group.epoch();
    pm.content.sender = Sender{c.type, 0};
    pm.content.content = Proposal{Remove{0}};
    EXPECT_EQ(receive(b_, MLSMessage{kProtocolVersionMls10, pm}).error(), c.text);
  }
  PublicMessage other;
  other.content.group_id = bytes_of("other");
  EXPECT_EQ(receive(b_, MLSMessage{kProtocolVersionMls10, other}).error(),
            "The message belongs to another group.");
}

TEST(GroupWelcome, TreeFromTheExtensionOrTheCaller) {
  GroupConfig config;
  config.ratchet_tree_extension = false;
  Party a = party("a"), b = party("b");
  auto g = Group::create(kGroupId, a.kp.key_package.leaf_node, a.kp.encryption_private_key,
                         a.signer.private_key, {}, config);
  ASSERT_OK(g);
  Group next;
  auto c = g->commit({Proposal{Add{b.kp.key_package}}}, nullptr, kNow, next);
  ASSERT_OK(c);
  const auto& w = std::get<Welcome>(c->welcome->message);
  auto no_tree = Group::join(w, b.kp, b.signer.private_key, std::nullopt, nullptr, config);
  ASSERT_FALSE(no_tree.ok());
  EXPECT_EQ(no_tree.error(),
            "No ratchet tree available to build initial tree after receiving a Welcome message.");
  auto with_tree = Group::join(w, b.kp, b.signer.private_key, next.tree(), nullptr, config);
  ASSERT_OK(with_tree);
  // A tree that differs from the one the GroupInfo names is refused.
  Tree wrong = next.tree();
  wrong.remove_leaf(1);
  auto bad = Group::join(w, b.kp, b.signer.private_key, wrong, nullptr, config);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "The tree hash of the ratchet tree does not match the GroupInfo.");
}

TEST_F(GroupTest, ProposalsFromMembersAreCommittedByReference) {
  found();
  Party c = party("c");
  auto add = commit(a_, {Proposal{Add{c.kp.key_package}}});
  ASSERT_OK(receive(b_, add.commit));
  auto j = Group::join(std::get<Welcome>(add.welcome->message), c.kp, c.signer.private_key,
                       std::nullopt, nullptr, {});
  ASSERT_OK(j);
  c.group = *j;

  // B updates its leaf; everyone caches the proposal; A's commit carries it by reference and
  // B takes up the key it proposed.
  Group next;
  auto upd = b_.group.propose_update(next);
  ASSERT_OK(upd);
  b_.group = next;
  ASSERT_OK(receive(a_, *upd));
  ASSERT_OK(receive(c, *upd));
  auto c1 = commit(a_, {});
  ASSERT_OK(receive(b_, c1.commit));
  ASSERT_OK(receive(c, c1.commit));
  expect_in_step(a_, b_);
  expect_in_step(a_, c);
  auto c2 = commit(b_, {});  // B's new leaf key works for its own path too
  ASSERT_OK(receive(a_, c2.commit));
  ASSERT_OK(receive(c, c2.commit));
  expect_in_step(a_, c);

  // B proposes removing C while C proposes its own Update: one commit cannot hold both, so
  // A keeps the first and leaves the other out instead of failing.
  auto rem = b_.group.propose(Proposal{Remove{2}}, next);
  ASSERT_OK(rem);
  b_.group = next;
  auto cupd = c.group.propose_update(next);
  ASSERT_OK(cupd);
  c.group = next;
  for (Party* p : {&a_, &c}) ASSERT_OK(receive(*p, *rem));
  for (Party* p : {&a_, &b_}) ASSERT_OK(receive(*p, *cupd));
  auto c3 = commit(a_, {});
  auto cm = std::get<PublicMessage>(c3.commit.message).content;
  EXPECT_EQ(std::get<Commit>(cm.content).proposals.size(), 1u);
  ASSERT_OK(receive(b_, c3.commit));
  expect_in_step(a_, b_);
  ASSERT_OK(receive(c, c3.commit));
  EXPECT_FALSE(c.group.active());
}

TEST_F(GroupTest, LateApplicationMessagesWithinTheWindow) {
  found();
  std::vector<MLSMessage> sent;
  for (int i = 0; i < 4; ++i) {
    Group next;
    auto m = a_.group.encrypt(bytes_of("m" + std::to_string(i)), {}, next);
    ASSERT_OK(m);
    a_.group = next;
    sent.push_back(*m);
  }
  for (int i : {3, 0, 2, 1}) {
    Group next;
    auto r = b_.group.process(sent[i], nullptr, next);
    ASSERT_OK(r);
    EXPECT_EQ(r->application_data, bytes_of("m" + std::to_string(i)));
    b_.group = next;
  }
  // Each message opens once.
  Group next;
  EXPECT_FALSE(b_.group.process(sent[2], nullptr, next).ok());
}

TEST_F(GroupTest, StateSurvivesItsCodecAndRefusesGarbage) {
  found();
  Bytes s = b_.group.serialize();
  auto back = Group::deserialize(s);
  ASSERT_OK(back);
  EXPECT_EQ(back->serialize(), s);
  for (size_t n : {size_t{0}, size_t{3}, s.size() / 2, s.size() - 1}) {
    auto cut = Group::deserialize(ByteView(s).subspan(0, n));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace vyr::mls
