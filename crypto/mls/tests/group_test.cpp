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

// Builds a party with a fresh signature key pair and a key package whose credential carries `name`
// as its identity. The `group` member stays default-constructed until `Group::create` or
// `Group::join` fills it.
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
  // Starting from `party` keeps the signer and the key package consistent, so that only the
  // credential and the listed credential types have to be replaced afterwards.
  Party p = party(name);
  KeyPackage& kp = p.kp.key_package;
  kp.leaf_node.credential = std::move(credential);
  kp.leaf_node.capabilities.credentials = std::move(supported);
  // The leaf signature covers the credential and capabilities just changed, so it is computed
  // again over the edited leaf; without this the key package would carry a leaf signature that no
  // longer matches its contents.
  kp.leaf_node.signature =
      *SignWithLabel(p.signer.private_key, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0));
  // The key package signature covers the leaf, including its new signature, so it has to come
  // after the leaf is signed.
  kp.signature = *SignWithLabel(p.signer.private_key, "KeyPackageTBS", key_package_tbs(kp));
  // `encoded` and `ref` are derived from the final signed key package. `ref` is computed from
  // `encoded`, so both must follow the two signatures, in this order.
  p.kp.encoded = encode_to_bytes(kp);
  p.kp.ref = KeyPackageRef(p.kp.encoded);
  return p;
}

// An x509 credential with `cert` as its only certificate. The tests only need its credential type
// to differ from a basic credential.
Credential x509(const std::string& cert) {
  Credential c;
  c.credential_type = kCredentialX509;
  c.certificates = {bytes_of(cert)};
  return c;
}

// Only the identity is set; the credential type stays at whatever `Credential` defaults to.
Credential basic(const std::string& identity) {
  Credential c;
  c.identity = bytes_of(identity);
  return c;
}

// The map is captured by value, so the returned lookup stays usable after the argument is gone. An
// id missing from the map yields nullopt, which commit and process report as an unavailable
// pre-shared key.
ExternalPskLookup psk_store(std::map<Bytes, Bytes> m) {
  return [m](ByteView id) -> std::optional<SecretBytes> {
    // The map is keyed by `Bytes`, so the viewed id is copied into one before the search.
    auto it = m.find(Bytes(id.begin(), id.end()));
    if (it == m.end()) return std::nullopt;
    return SecretBytes(it->second);
  };
}

// The nonce is always `kHashLength` bytes of 7. Two calls with the same id therefore produce
// identical PreSharedKeyIDs, which the "one psk twice" case relies on.
Proposal external_psk(const std::string& id) {
  PreSharedKeyID psk;
  psk.psktype = PSKType::external;
  psk.psk_id = bytes_of(id);
  psk.psk_nonce = Bytes(kHashLength, 7);
  return Proposal{PreSharedKey{psk}};
}

// Fixture holding two parties, A and B. Most tests start with `found`, then drive commits through
// `commit` and deliveries through `receive`.
class GroupTest : public ::testing::Test {
 protected:
  // A founds the group with `config`; B joins through A's first commit.
  void found(GroupConfig config = {}) {
    // Fresh parties for every test, so no key material carries over between tests.
    a_ = party("a");
    b_ = party("b");
    auto g = Group::create(kGroupId, a_.kp.key_package.leaf_node, a_.kp.encryption_private_key,
                           a_.signer.private_key, {}, config);
    ASSERT_OK(g);
    a_.group = *g;
    // A's first commit adds B; committing an Add is what produces the Welcome that B needs to
    // join.
    auto c = commit(a_, {Proposal{Add{b_.kp.key_package}}});
    ASSERT_TRUE(c.welcome.has_value());
    // With no tree passed, B takes the tree from the Welcome. That only works while the config
    // includes the ratchet tree extension, as `TreeFromTheExtensionOrTheCaller` shows.
    auto j = Group::join(std::get<Welcome>(c.welcome->message), b_.kp, b_.signer.private_key,
                         std::nullopt, nullptr, config);
    ASSERT_OK(j);
    b_.group = *j;
  }
  // The commit is built into a scratch `next`, and `p.group` is replaced only on success. A
  // refused commit therefore leaves the party's state as it was, and the helper returns an empty
  // `CommitResult` after `EXPECT_OK` records the failure.
  CommitResult commit(Party& p, const std::vector<Proposal>& props,
                      const ExternalPskLookup& psks = nullptr) {
    Group next;
    auto r = p.group.commit(props, psks, kNow, next);
    EXPECT_OK(r);
    if (!r.ok()) return {};
    p.group = next;
    return *r;
  }
  // Same pattern as `commit`: the party moves to `next` only when processing succeeds. That is why
  // a failed receive leaves the epoch unchanged, as `PreSharedKeys` checks.
  Status receive(Party& p, const MLSMessage& m, const ExternalPskLookup& psks = nullptr) {
    Group next;
    auto r = p.group.process(m, psks, next);
    if (!r.ok()) return std::move(r).take_error();
    p.group = next;
    return ok_status();
  }
  // Equal epoch, epoch authenticator and tree mean both parties derived the same key schedule from
  // the same tree.
  void expect_in_step(const Party& x, const Party& y) {
    EXPECT_EQ(x.group.epoch(), y.group.epoch());
    EXPECT_EQ(x.group.secrets().epoch_authenticator, y.group.secrets().epoch_authenticator);
    EXPECT_EQ(x.group.tree(), y.group.tree());
  }
  Party a_, b_;
};

// With `encrypt_handshake` set, commits travel as private messages, and the same add, remove and
// empty-commit sequence must still keep A and B in step.
TEST_F(GroupTest, HandshakeAsPrivateMessage) {
  GroupConfig config;
  config.encrypt_handshake = true;
  found(config);
  Party c = party("c");
  auto add = commit(a_, {Proposal{Add{c.kp.key_package}}});
  EXPECT_EQ(add.commit.wire_format(), WireFormat::private_message);
  ASSERT_OK(receive(b_, add.commit));
  expect_in_step(a_, b_);
  // Leaf 2 is C's, added by the previous commit; C never joins, so only A and B need to agree.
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
  // Two past epochs are kept so that the resumption PSK of the previous epoch, used below, can be
  // found.
  config.resumption_psks_kept = 2;
  found(config);
  auto psks = psk_store({{bytes_of("ext"), Bytes(32, 1)}});

  // An external PSK: B without it fails and stays where it was; with another value the
  // confirmation tag gives it away; with the right one it follows.
  auto c1 = commit(a_, {external_psk("ext")}, psks);
  // Recorded before the failed attempts, so that afterwards it can be shown that neither of them
  // moved B forward.
  uint64_t before = b_.group.epoch();
  EXPECT_EQ(receive(b_, c1.commit).error(),
            "A pre-shared key referenced by the commit is not available.");
  // The same id with a different secret is accepted as available, so the mismatch only surfaces
  // when the confirmation tag is checked.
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
  // A is at epoch 2 here: `found` reaches 1 and c1 reaches 2. So this names epoch 1, which
  // `resumption_psks_kept` still holds.
  res.psk_epoch = a_.group.epoch() - 1;
  res.psk_nonce = Bytes(kHashLength, 9);
  // No lookup is passed, because a resumption PSK comes from the kept epochs rather than from the
  // caller.
  auto c2 = commit(a_, {Proposal{PreSharedKey{res}}});
  ASSERT_OK(receive(b_, c2.commit));
  expect_in_step(a_, b_);

  // A joiner gets the external PSK through its Welcome.
  Party c = party("c");
  // One commit both adds C and uses the external PSK. B needs the lookup to follow it, and C needs
  // it in `join`.
  auto c3 = commit(a_, {Proposal{Add{c.kp.key_package}}, external_psk("ext")}, psks);
  ASSERT_OK(receive(b_, c3.commit, psks));
  auto j = Group::join(std::get<Welcome>(c3.welcome->message), c.kp, c.signer.private_key,
                       std::nullopt, psks, config);
  ASSERT_OK(j);
  // A matching epoch authenticator shows that C derived the same epoch secrets as A, PSK included.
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
  // A is at epoch 1 and names epoch 0, which the default configuration did not keep, so the commit
  // is refused before anything changes.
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
  // B's context now holds exactly the extension list committed by A.
  EXPECT_EQ(b_.group.context().extensions, std::vector<Extension>{none});

  struct Case {
    const char* name;
    std::vector<Extension> extensions;
    std::string text;
  };
  // Each case commits straight on `a_.group` into a scratch state, so every case starts from the
  // same epoch and a refused case leaves nothing behind.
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
  // Built again with B's own signer and credential, so this key package has B's signature key even
  // though `party` generated a new one.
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
  // The store holds "x", so the "one psk twice" case is refused for the duplicate rather than for
  // a missing key.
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
  // Leaves made with `party_with` list both types. Leaves from plain `party` list whatever the
  // default key package lists, which the case names call basic-only.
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
    // The cases are const, so the parties are copied to let their group states be assigned.
    Party a = k.founder, b = k.member, c = k.added;
    auto g = Group::create(kGroupId, a.kp.key_package.leaf_node, a.kp.encryption_private_key,
                           a.signer.private_key, {}, {});
    ASSERT_OK(g);
    Group next;
    // This first commit always adds B; only the later add of C differs from case to case.
    auto add_b = g->commit({Proposal{Add{b.kp.key_package}}}, nullptr, kNow, next);
    ASSERT_OK(add_b);
    a.group = next;
    auto joined_b = Group::join(std::get<Welcome>(add_b->welcome->message), b.kp,
                                b.signer.private_key, std::nullopt, nullptr, {});
    ASSERT_OK(joined_b);
    b.group = *joined_b;

    // `next` is reused as the output of the second commit; `a.group` itself is not reassigned
    // before the check below.
    auto add_c = a.group.commit({Proposal{Add{c.kp.key_package}}}, nullptr, kNow, next);
    if (!k.error.empty()) {
      ASSERT_FALSE(add_c.ok());
      EXPECT_EQ(add_c.error(), k.error);
      // A refused add leaves A at epoch 1, the epoch that B's add produced.
      EXPECT_EQ(a.group.epoch(), 1u);
      continue;
    }
    ASSERT_OK(add_c);
    // In the accepted case, B must also follow the add and C must be able to join from the
    // Welcome.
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
    // A public message with only group id, epoch, sender and content set. The sender type alone
    // decides which refusal text comes back.
    PublicMessage pm;
    pm.content.group_id = kGroupId;
    pm.content.epoch = b_.group.epoch();
    pm.content.sender = Sender{c.type, 0};
    pm.content.content = Proposal{Remove{0}};
    EXPECT_EQ(receive(b_, MLSMessage{kProtocolVersionMls10, pm}).error(), c.text);
  }
  // Every field besides the group id is left at its default, and the group id mismatch is what
  // gets reported.
  PublicMessage other;
  other.content.group_id = bytes_of("other");
  EXPECT_EQ(receive(b_, MLSMessage{kProtocolVersionMls10, other}).error(),
            "The message belongs to another group.");
}

TEST(GroupWelcome, TreeFromTheExtensionOrTheCaller) {
  GroupConfig config;
  // Without the extension the Welcome carries no tree, so the joiner must be handed one.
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
  // `next` is A's state after the commit, so its tree is the one the GroupInfo names.
  auto with_tree = Group::join(w, b.kp, b.signer.private_key, next.tree(), nullptr, config);
  ASSERT_OK(with_tree);
  // A tree that differs from the one the GroupInfo names is refused.
  Tree wrong = next.tree();
  // Dropping leaf 1 changes the tree hash, so join must refuse this tree.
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
  // B adopts `next` so that it keeps the private key of the leaf it proposed. Without it, B could
  // not follow the commit that takes up its update.
  auto upd = b_.group.propose_update(next);
  ASSERT_OK(upd);
  b_.group = next;
  ASSERT_OK(receive(a_, *upd));
  ASSERT_OK(receive(c, *upd));
  // An empty proposal list still commits the cached Update by reference.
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
  // A single committed proposal shows that one of the two conflicting proposals was left out
  // instead of the commit failing.
  EXPECT_EQ(std::get<Commit>(cm.content).proposals.size(), 1u);
  ASSERT_OK(receive(b_, c3.commit));
  expect_in_step(a_, b_);
  ASSERT_OK(receive(c, c3.commit));
  // C is no longer active, so the Remove, received first, is the proposal that was kept.
  EXPECT_FALSE(c.group.active());
}

TEST_F(GroupTest, LateApplicationMessagesWithinTheWindow) {
  found();
  std::vector<MLSMessage> sent;
  for (int i = 0; i < 4; ++i) {
    Group next;
    // Generations 0 to 3 are sent; A adopts each next state so every message uses a new key.
    auto m = a_.group.encrypt(bytes_of("m" + std::to_string(i)), {}, next);
    ASSERT_OK(m);
    a_.group = next;
    sent.push_back(*m);
  }
  // Delivered out of order: opening 3 first makes B derive and keep the keys of 0, 1 and 2 until
  // they are used.
  for (int i : {3, 0, 2, 1}) {
    Group next;
    auto r = b_.group.process(sent[i], nullptr, next);
    ASSERT_OK(r);
    EXPECT_EQ(r->application_data, bytes_of("m" + std::to_string(i)));
    b_.group = next;
  }
  // Each message opens once.
  Group next;
  // The key of generation 2 was used above and, with the default configuration, is not kept for a
  // second read.
  EXPECT_FALSE(b_.group.process(sent[2], nullptr, next).ok());
}

// A success is turned into a string that no error equals, so an unexpected open fails the
// comparison with a readable value.
std::string error_of(const Result<Bytes>& r) { return r.ok() ? "(opened)" : r.error(); }

// Kept keys and past epochs stay within their bounds, the oldest going first, and survive the
// stored state.
TEST_F(GroupTest, KeptKeysAndPastEpochsStayWithinTheirBounds) {
  GroupConfig config;
  config.limits = {200, 1000};
  config.past_epochs_kept = 2;
  config.skipped_keys_limit = 5;
  config.read_keys_limit = 6;
  config.keep_message_keys = true;
  found(config);
  // Every state change is checked through the codec: deserializing must succeed and re-serializing
  // must give back the same bytes. The test then continues on the reloaded state, so the kept keys
  // must survive storage.
  auto stored = [](Party& p) {
    const Bytes bytes = p.group.serialize();
    auto back = Group::deserialize(bytes);
    ASSERT_OK(back);
    EXPECT_EQ(back->serialize(), bytes);
    p.group = *back;
  };
  // On failure an empty message is returned, so later opens fail instead of the lambda having no
  // value to return.
  auto send = [&](const std::string& text) {
    Group next;
    auto m = a_.group.encrypt(bytes_of(text), {}, next);
    EXPECT_OK(m);
    a_.group = next;
    return m.ok() ? *m : MLSMessage{};
  };
  // A successful open also stores and reloads the party, so each check below runs on a state that
  // went through the codec.
  auto open = [&](Party& p, const MLSMessage& m) -> Result<Bytes> {
    Group next;
    auto r = p.group.process(m, nullptr, next);
    if (!r) return std::move(r).take_error();
    p.group = next;
    stored(p);
    return r->application_data;
  };
  std::vector<MLSMessage> sent;
  // Ten messages, generations 0 to 9.
  for (int i = 0; i < 10; ++i) sent.push_back(send("m" + std::to_string(i)));
  // The sender keeps its newest 6 keys.
  EXPECT_EQ(a_.group.kept_keys(), 6u);
  // Keeping the newest 6 of A's 10 generations means 4 to 9 are kept, so generation 3 is refused
  // while 4 opens.
  EXPECT_EQ(error_of(open(a_, sent[3])),
            "The message was sent by this member and its key (generation 3) was not kept.");
  EXPECT_EQ(open(a_, sent[4]).value_or(Bytes{}), bytes_of("m4"));

  // Opening the newest derives 9 skipped keys, of which the newest 5 stay, and the read key.
  EXPECT_EQ(open(b_, sent[9]).value_or(Bytes{}), bytes_of("m9"));
  // Opening 9 first derives 0 to 8, which is 9 skipped keys. With a limit of 5, generations 4 to 8
  // stay, so 2 and 3 are refused below.
  EXPECT_EQ(b_.group.kept_keys(KeptKey::skipped), 5u);
  EXPECT_EQ(b_.group.kept_keys(KeptKey::read), 1u);
  EXPECT_EQ(error_of(open(b_, sent[2])), "generation 2 already used or expired");
  EXPECT_EQ(error_of(open(b_, sent[3])), "generation 3 already used or expired");
  EXPECT_EQ(open(b_, sent[4]).value_or(Bytes{}), bytes_of("m4"));
  // A message read before opens again: its key stays kept.
  EXPECT_EQ(open(b_, sent[9]).value_or(Bytes{}), bytes_of("m9"));

  // Three commits (one adds a member, one removes it): epochs 2 and 3 stay readable, epoch 1
  // is dropped with its keys.
  Party c = party("c");
  // The three commits make no change, add C at leaf 2, and remove it again.
  const std::vector<Proposal> changes[] = {
      {}, {Proposal{Add{c.kp.key_package}}}, {Proposal{Remove{2}}}};
  // Indexed by epoch 1 to 3; entry 0 stays unused.
  MLSMessage of_epoch[4];
  // Each pass sends one message in epoch e, then commits to e+1. Three passes take the group from
  // epoch 1 to 4, and with two past epochs kept, only 2 and 3 remain.
  for (uint64_t e = 1; e <= 3; ++e) {
    of_epoch[e] = send("e" + std::to_string(e));
    auto made = commit(a_, changes[e - 1]);
    ASSERT_OK(receive(b_, made.commit));
    stored(b_);
    stored(a_);
  }
  EXPECT_EQ(b_.group.past_epochs(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(error_of(open(b_, of_epoch[1])),
            "The message is from epoch 1, whose keys this member no longer keeps (the group is "
            "at epoch 4).");
  EXPECT_EQ(open(b_, of_epoch[2]).value_or(Bytes{}), bytes_of("e2"));
  // A, the sender, reads its own message of epoch 3 through the keys it keeps for that epoch.
  EXPECT_EQ(open(a_, of_epoch[3]).value_or(Bytes{}), bytes_of("e3"));
  EXPECT_LE(b_.group.kept_keys(KeptKey::skipped), 5u);
  EXPECT_LE(b_.group.kept_keys(KeptKey::read), 6u);
}

// A member's state as the first stored format wrote it (B of a two-member group, holding the
// keys of generations 0 to 2 after opening generation 3) and A's message of generation 1.
const char kFirstFormatState[] =
    "000000010001000103677270000000000000000120e9ffb8d0ca7df10154855fd4a7bd7e5901d3036f590a101cef"
    "ac414eeee19449207edc53f58bd1ec77768b18c01e8e515b9414da93d0554e52fa591a5c796d82a7004151414f01"
    "0120d10feefc038b2c1db335a0f8599c1965f90fc81fb70e936ea6f9f8997d8a6f30208b57890409437300b5ffe8"
    "6e386116c4ce89045c6c521c56dc6d1ad6e61b246f00010161020001020001000002000101000000006b49c3f000"
    "0000006bb89000004040e20e614298022ba9c939f03a2bacc489b584f203cb3a21738c0b7c500105f73d999b01fa"
    "358111bfb39bd18281164d246ef53ad9c6d9647f4f3e7286c09d530600010120c31065c32cff500c9fa360714bb0"
    "0ba70149fc0f83c5afe4f833acd4a35f9940206277ab5d6c9aa6094e008f3968bed6e287ae5db4301fb1e021b642"
    "cbe25236cd00010162020001020001000002000101000000006b49c3f0000000006bb89000004040087362931c5a"
    "a9823d0fbf0c8d97c4151aa115ab1363845caed3eae0902e070e23ea2b7c7cc4f806761f4ee7be15e5ea1c1007e0"
    "1806637caa6a3d38e61a830500000001000000010000000220ad3c530bb5bc85bda6d8914dccfa7046dc4a870773"
    "5b198c0cb01686ad1acc1720f0560bd2fad68c4ebadc892e98ae0295949fc017c3373335b86de5d183ca1eb82094"
    "107f021dc5cff4e697271b7392a8a3e48fcd7f941c7aa871a0497766b14b28206f9381721b12344ab09ea76cd33e"
    "b83d9588088ceb0d5c98d5780f45c07472cf20e5ccb367ba6ce3a8a599bdd70b5a4b021d87f83a66ef87dc218050"
    "bc99bcc08120f4d7aca08b1f7c216d3b14089041da79b40f2d866edb544474be01aa7a5756e8207af07cf6142ae9"
    "4e64361cda90a9e8a833f8da5354a8e48fc1c2fe5773002aac2037735c42f685b194aede97eeb9483b495dbd9970"
    "7e9f1afcdffe10169df211f620a24712b7754b4b5ee41fcca91a0310779bfe8148b417b290c6a204f8d330411520"
    "0eef5e75844b51024b0274742871983226308b97739c19e22eec3e3b5b959e80203ff20dc346989fe0ce48d870c5"
    "4746e528d5652b45f78203abaab6ade95de4c7202e32c2c8c017a5da2bb6138773759c5ede08513bcecd7eda070c"
    "bf76ce4039f020d899a92e1097e26e752f6ced3da3af3169d52e2591df57c0d60182b86f72f3ec00000002000000"
    "05000003e8000000010000000220cca534b6aa38052a28c87c189ccf1acbe741808d637c2a91627dfa66d4435484"
    "000000010000000001000000002085b98f4a7a6b8f52425abfa00be6c42f2141e69492d03bc76d6225c27ae1f3cb"
    "00000000010000000420445ae60c0f2c2183f1b64fff6687d2d2b3a6d2ef25b19fc540b97dbb888ec15600000003"
    "0000000010912488fd45ca4d964a9331d07dfa65b30cff67652ecc555b6d70a8147600000001108dfa6d07032ea8"
    "eb420e71a3c921d3960c1cdc5f64b0d363f1e72c7ae500000002102088688d480c6e35dae566f15608e6f50ca9e3"
    "d99f6513f414c8152d4620155813560d0121da08e54917fc6ad6b52e71531d3269d12a8eb27331f13004c6203123"
    "36b2f106fc020fdd3c69d4e528949d62c3f2640660df06321721bfcdde8800000000000000000000000000000000"
    "00000000000100000005000003e801";
const char kFirstFormatMessage[] =
    "0001000203677270000000000000000101001cd772326c67fdfdb760a98c9255e9f2f1940ffa3a532dcda4f2f0e1"
    "144055aa38782e12e4e0f26b446717dee73f1565c88492d066bc2de40f083d6f6114581d1d606981a844a295b737"
    "427db95515524990f50cb1ff24de74d8859e7fbe8ca09ca914a48f307768794184ba941ec60454c4568e";

TEST(GroupState, FirstFormatStillLoadsWithItsKeptKeys) {
  // The stored state must load as it is. Nothing is migrated before `deserialize` sees it.
  auto state = Group::deserialize(*from_hex(kFirstFormatState));
  ASSERT_OK(state);
  auto message = decode_from_bytes<MLSMessage>(*from_hex(kFirstFormatMessage));
  ASSERT_OK(message);
  Group next;
  // Generation 1 is opened with one of the keys the stored state kept, not with a newly derived
  // one.
  auto r = state->process(*message, nullptr, next);
  ASSERT_OK(r);
  EXPECT_EQ(r->application_data, bytes_of("m1"));
  // Written again in the current format, the rest of the kept keys come along.
  auto again = Group::deserialize(next.serialize());
  ASSERT_OK(again);
  // Of the three kept keys (generations 0 to 2), the one for generation 1 was used, which leaves
  // 2.
  EXPECT_EQ(again->kept_keys(), 2u);
}

// A reader's state as the second stored format wrote it (B of a two-member group whose
// configuration keeps read keys under one bound of 200 over all kept keys, after reading A's
// messages of generations 0 and 1), those two messages, and A's message of generation 252.
const char kSecondFormatState[] =
    "000000020001000103677270000000000000000120a1abe988da580eaa406f94bbe701d1a76985fa23b7a9a6e1"
    "11b33dbf8a42089f20f805ec171f4442406b431756422c8efafb5cfe4e6237b522c5dfa6bfdc01af6800415141"
    "4f01012097c0746933c62bc708eb3ea9678b010461b79ad650fb1df56e61fafcad41907320a2c618e4840c334d"
    "88a2a2442e93ee62166906ed20d89cc0f49c9353d577827300010161020001020001000002000101000000006b"
    "49c3f0000000006bb89000004040cc8ac7cded07dca7a320ecb901e2855f9c0fcc330ac9b86ece60b009692898"
    "f649ef105a3f57af16b6b8cbf2b0221d9a4f6403d5b3d3ced23285debb9b96a30e00010120b0d1ae20fb713e73"
    "d2547302afebff011e183793d446bcd12faa6dba318d8b372000c8f91f0663666f91fee1f94f9de17c13cd2b43"
    "feb8117737e9497419d21cb600010162020001020001000002000101000000006b49c3f0000000006bb8900000"
    "4040373716d0d844505c884d8be2790b8a175a9e06cbe93b75bd76226212b72642caa1041fbed435d2598aaaa8"
    "8867c30770773fa9d48bde4634e25834df83eff100000000010000000100000002204ef295e6a3b1018220ed03"
    "ac26c3eb59e6ca1f7556d2eee16f9b4fa50a6ceb93209e9180ed7363efeaf3adc2b57ad15283d96bb147bd0664"
    "6382252b3d86a454b920ca9ab50d844f78c7f91e7a9cd3ef58042516e884f1cbb097a129d8b1f83463d620ddfa"
    "ea3f905b364e15d270b618bc771687fa4b566b42881d5c7e0cb0f954822f2054020fe19a028a5bb1b0e3dcef6e"
    "940b87299bd51349201a73017fb0cea61c672098c7e202970c0f36a4aea23b8ad9d38138c9c533570e070c691b"
    "39b1fdfe77002029256a68100d414b259ec141d0abef49c35478f13248fb2e68bb4b311e16f01620a52146da05"
    "5809c2179cb315adf499b122dbe151cd764aa254c9f8d8c6543ae7201b7f9e6d942be4593fea00f3f5d2969f17"
    "2417f0c439be1d5a3d47054272f73c202d8187dbad5205b794d41fbcf93301cdeedcb11b6e07f74d8596f3309b"
    "2759f9201d7c9c016de6d9cbcd5467951f9998ecbb9c2cf9424d03df1754dc84960a18ce20f779d216881cbeec"
    "751effd0cbd6e94398402b95401cd53e9cde9620716426e620461c3102786ccae681044228d9c6c851bd2be1c9"
    "36874b106138a932cbcd6fde00000002000000c8000003e800000000000000020000000100000002201f362d28"
    "9b0060e91778d4738a7092ccca50352be773f04c5108d713fc2e1db000000001000000000100000000002061a4"
    "26aba6fa35cff0f9c5a8867860b8dffce7051b6a1134e81d81e844dcc86c00000000010000000002205cae5d1e"
    "9c602010381b841559a023e9ba11143d14db86ddc0a8a13f30e9431200000002000000001078b19d0dc0547621"
    "175fc06ac5f1dc930cca5f0fbe71a7005cfc6ae63a000000000000000000000001104219abd73eae3c87facb49"
    "668575f41c0cfb6c4b3ae77bd07a8dcd004300000000000000012011ee0b4198d34eb2cdc670ea48c3349a66b6"
    "bc805b59e0fd4e23f55410804ed12011b9f23ca0a68457de783d292a8fd0cd436804a5654cee344a0e3619e2cf"
    "7a6f00000000000000000000000000000000000000000001000000c8000003e801000000c8000000c801000000"
    "00";
const char kSecondFormatMessage0[] =
    "0001000203677270000000000000000101001c49137f269c27f8f93d70ce116fdacf18b58cd04e436fc26bab52"
    "64c94055bad5edfcfb66c401fdbc296eb29703cd7febafa5c18e38c9435bf0bc8c31a496575544db03181a1c35"
    "a1ee6899401900ce3e6e8982fda3bed4d0cfabba78bfa72561559a002d77d600dc172a70b25591a80b60b0a4";
const char kSecondFormatMessage1[] =
    "0001000203677270000000000000000101001cfdb2a9a26464cf872a167485fc31b445059c3d51164d9a754c38"
    "170b4055d1f96d0ea0e73b415203da09658eb7ca84ba5bd39a0379f0a8eacb2b51dd2a7fe434676d2a8cc78d65"
    "41d1a962924c899ea1d95c81c1ad84e83265a87f66624f7afa1bd75d3c9bf0f916a524d91bed1d1e4de07fb5";
const char kSecondFormatMessage252[] =
    "0001000203677270000000000000000101001c7d64dc9e511c0f9ac8d7771efd4cb4cc60b74d61a5cbc251a73f"
    "a1eb4057a5c4102f884a6c137feda9ae08bd6c6e07964a43f0e17aed7a2c6f1c6c7d1f0fc26127e2c4e6f4841d"
    "7ad89268562b15a05ce8df923714a0f0f247e851719f986a728fbcd5827f8d8a89cf07f933b2f4fd1ed5d94778"
    "7a";

// Keys kept by a state of the second format count as read keys: a jump of 250 generations
// after loading it leaves both messages read before readable, also once stored again.
TEST(GroupState, SecondFormatKeepsItsReadKeysAcrossAJump) {
  auto state = Group::deserialize(*from_hex(kSecondFormatState));
  ASSERT_OK(state);
  // The two keys read before storage are loaded as read keys, not as skipped ones.
  EXPECT_EQ(state->kept_keys(KeptKey::read), 2u);
  // The plaintext, or the error.
  auto open = [&](const char* hex) -> std::string {
    auto message = decode_from_bytes<MLSMessage>(*from_hex(hex));
    if (!message) return message.error();
    Group next;
    auto r = state->process(*message, nullptr, next);
    if (!r) return r.error();
    auto stored = Group::deserialize(next.serialize());
    if (!stored) return stored.error();
    *state = std::move(*stored);
    return std::string(r->application_data.begin(), r->application_data.end());
  };
  // After generations 0 and 1, opening 252 skips generations 2 to 251. The read keys of 0 and 1
  // must survive that jump and the store that follows.
  EXPECT_EQ(open(kSecondFormatMessage252), "m252");
  EXPECT_EQ(open(kSecondFormatMessage0), "m0");
  EXPECT_EQ(open(kSecondFormatMessage1), "m1");
}

TEST_F(GroupTest, StateSurvivesItsCodecAndRefusesGarbage) {
  found();
  Bytes s = b_.group.serialize();
  auto back = Group::deserialize(s);
  ASSERT_OK(back);
  EXPECT_EQ(back->serialize(), s);
  // Truncations to empty, 3 bytes, half, and all but the last byte must each be refused.
  for (size_t n : {size_t{0}, size_t{3}, s.size() / 2, s.size() - 1}) {
    auto cut = Group::deserialize(ByteView(s).subspan(0, n));
    ASSERT_FALSE(cut.ok());
    // Each refusal text must be a single line.
    EXPECT_EQ(cut.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace vyr::mls
