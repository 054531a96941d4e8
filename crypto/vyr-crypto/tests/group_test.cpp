/*
 * Drives the group operations of several devices end to end: founding, joining from a Welcome,
 * adding and removing members, staging and merging commits, and encrypting and decrypting
 * messages. A fixture opens each named device from its own directory for a single step and drops
 * it afterwards, so every step also exercises reloading state from disk. Devices share one
 * in-memory vault and a clock that reads the adjustable `now_`. Tests check epochs and exact error
 * texts, including refusals that must leave the group at its epoch. They also show that keys of
 * held messages survive commits and generation jumps, and that injected storage faults leave every
 * group whole.
 */
#include "vyr/crypto/group.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "crypto_test_support.h"
#include "vyr/mls/client.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/protection.h"

namespace vyr::crypto {
namespace {

using testing::MemoryVault;
using testing::TempDir;

constexpr char kTopic[] = "t_0123456789abcdef01234567";
// The dash in this message is a multi-byte character, so the expected text is held as a
// std::string built from an escape.
const std::string kIdText = "group id must be 1\u2013128 bytes";

// Several devices, each in its own directory, opened for one step at a time as the application
// does; their keys rest in one in-memory vault between steps.
class CryptoGroup : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before any device is opened if the slot cannot be installed
  // into the vault.
  void SetUp() override { ASSERT_OK(slot_.install(vault_)); }

  // Every call opens the directory afresh, so state from earlier steps is read back from disk and
  // the vault. `dev` cannot return an error value. It records the failure first and then aborts
  // the process, because a test cannot go on without a device.
  MlsDevice dev(const std::string& name) {
    DeviceOptions opts{&slot_, clock_};
    auto d = open_or_create_device(root_ / name, "desktop", opts);
    if (!d) {
      ADD_FAILURE() << "open " << name << ": " << d.error();
      std::abort();
    }
    return std::move(d).value();
  }
  uint64_t epoch(const std::string& name, std::string_view id = kTopic) {
    auto d = dev(name);
    auto e = group_epoch(d, id);
    // On error the all-ones value is returned, which never equals an expected epoch, so any
    // failure shows up as a mismatched number.
    return e ? *e : ~uint64_t{0};
  }
  Bytes key_package(const std::string& name) {
    auto d = dev(name);
    auto kp = create_key_package(d);
    EXPECT_OK(kp);
    // An empty result stands for failure; EXPECT_OK has already recorded why.
    return kp.ok() ? *kp : Bytes{};
  }
  // A key package with an x509 credential whose leaf supports basic and x509, as another
  // implementation may offer one: well formed and signed, but not verifiable by our members.
  Bytes x509_key_package() {
    // A fresh signature key that belongs to no device, so the package matches no member of any
    // group.
    auto signer = *mls::generate_signature_key_pair();
    mls::Credential cred;
    cred.credential_type = mls::kCredentialX509;
    cred.certificates = {mls::bytes_of("certificate")};
    auto b = *mls::build_key_package(signer, cred, now_);
    mls::KeyPackage& kp = b.key_package;
    // Adding x509 to the leaf's capabilities changes the signed content. That is why both the leaf
    // node and then the key package are re-signed below, in that order, since the key package
    // signature covers the leaf.
    kp.leaf_node.capabilities.credentials = {mls::kCredentialBasic, mls::kCredentialX509};
    kp.leaf_node.signature = *mls::SignWithLabel(signer.private_key, "LeafNodeTBS",
                                                 mls::leaf_node_tbs(kp.leaf_node, {}, 0));
    kp.signature =
        *mls::SignWithLabel(signer.private_key, "KeyPackageTBS", mls::key_package_tbs(kp));
    return mls::encode_to_bytes(kp);
  }
  Bytes public_key(const std::string& name) { return dev(name).signer().public_key; }
  int64_t key_packages_of(const std::string& name) {
    auto d = dev(name);
    // A negative count marks a store read that failed.
    auto n = d.store().count_key_packages();
    return n ? *n : -1;
  }
  // `owner` founds the group and adds each of `members`, who join from their Welcomes; every
  // earlier member applies each later commit.
  void make_group(const std::string& owner, const std::vector<std::string>& members,
                  std::string_view id = kTopic) {
    {
      auto o = dev(owner);
      ASSERT_OK(create_group(o, id));
    }
    std::vector<std::string> joined;
    for (const auto& m : members) {
      Bytes kp = key_package(m);
      auto o = dev(owner);
      auto out = add_member(o, id, kp);
      ASSERT_OK(out);
      // Members already joined must apply the commit before the newcomer joins, so all stay at the
      // same epoch. With members {b, c} the owner ends at epoch 2.
      for (const auto& j : joined) {
        auto d = dev(j);
        ASSERT_OK(apply_commit(d, id, out->commit));
      }
      auto d = dev(m);
      auto got = join_from_welcome(d, out->welcome);
      ASSERT_OK(got);
      EXPECT_EQ(*got, std::string(id));
      joined.push_back(m);
    }
  }
  Bytes encrypt(const std::string& name, std::string_view text, std::string_view id = kTopic) {
    auto d = dev(name);
    auto m = encrypt_message(d, id, mls::bytes_of(text));
    EXPECT_OK(m);
    return m.ok() ? *m : Bytes{};
  }

  TempDir root_;
  VaultSlot slot_;
  // The vault outlives every device handle, which is how keys persist between steps.
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  uint64_t now_ = 1'800'000'000;
  // The lambda reads `now_` at every call, so a test can move time for later steps by assigning
  // `now_` (see the expiry case below).
  std::function<uint64_t()> clock_ = [this] { return now_; };
};

TEST_F(CryptoGroup, GroupIdLengthIsCheckedInBytesBeforeTheStore) {
  std::string three_byte;
  // The euro sign takes three bytes in UTF-8, so 43 of them make 129 bytes: too long, though only
  // 43 characters.
  for (int i = 0; i < 43; ++i) three_byte += "\u20ac";
  struct Case {
    std::string id;
    bool ok;
  };
  // Both bounds are probed: 0 and 129 bytes are refused, 128 ASCII bytes are the longest accepted.
  const Case cases[] = {{"", false},
                        {std::string(129, 'g'), false},
                        {three_byte, false},
                        {std::string(128, 'g'), true}};
  auto a = dev("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(check_group_id(c.id).ok(), c.ok);
    if (c.ok) {
      ASSERT_OK(create_group(a, c.id));
      EXPECT_EQ(group_epoch(a, c.id).value_or(99), 0u);
    } else {
      // Each operation reports the same length error, before touching the store.
      EXPECT_ERR(create_group(a, c.id), kIdText);
      EXPECT_ERR(group_epoch(a, c.id), kIdText);
      EXPECT_ERR(encrypt_message(a, c.id, Bytes{}), kIdText);
    }
  }
}

TEST_F(CryptoGroup, CreatedGroupSurvivesReopenAndRefusesASecondCreate) {
  {
    auto a = dev("a");
    ASSERT_OK(create_group(a, kTopic));
  }
  // `epoch` reopens the device, so this proves the created group was persisted.
  EXPECT_EQ(epoch("a"), 0u);
  {
    auto a = dev("a");
    // A refused second create leaves the existing group untouched, as the epoch check after this
    // scope shows.
    EXPECT_ERR(create_group(a, kTopic), "A group with the given GroupId already exists.");
    EXPECT_ERR(group_epoch(a, "t_other"), "no group t_other");
    EXPECT_ERR(encrypt_message(a, "t_other", Bytes{1}), "no group t_other");
  }
  EXPECT_EQ(epoch("a"), 0u);
}

TEST_F(CryptoGroup, KeyPackagesAreBareFreshAndStored) {
  Bytes one = key_package("b");
  Bytes two = key_package("b");
  // Two calls give different packages, and both are stored, so each call writes a new one.
  EXPECT_NE(one, two);
  EXPECT_EQ(key_packages_of("b"), 2);
  ASSERT_GE(one.size(), 4u);
  // The leading bytes are compared raw, showing the result is the key package itself rather than
  // one wrapped in an MLSMessage.
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
  auto kp = mls::decode_from_bytes<mls::KeyPackage>(one);
  ASSERT_OK(kp);
  // The lifetime starts one hour before the clock and ends 7257600 s (84 days) after it.
  EXPECT_EQ(kp->leaf_node.lifetime.not_before, now_ - 3600);
  EXPECT_EQ(kp->leaf_node.lifetime.not_after, now_ + 7257600);
  EXPECT_TRUE(kp->extensions.empty());
  EXPECT_EQ(kp->leaf_node.signature_key, public_key("b"));
  EXPECT_EQ(kp->leaf_node.credential.identity, mls::bytes_of("desktop"));
}

TEST_F(CryptoGroup, MembersExchangeMessagesAcrossReopens) {
  make_group("a", {"b", "c"});
  EXPECT_EQ(epoch("a"), 2u);
  EXPECT_EQ(epoch("b"), 2u);
  EXPECT_EQ(epoch("c"), 2u);
  struct Case {
    std::string from, to, text;
  };
  const Case cases[] = {{"a", "b", "first body"},
                        {"a", "c", "second"},
                        {"b", "a", ""},
                        {"c", "b", std::string(5000, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to);
    Bytes m = encrypt(c.from, c.text);
    auto d = dev(c.to);
    auto plain = decrypt_message(d, kTopic, m);
    ASSERT_OK(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), c.text);
    // The same message opens again (a body opened before a restart): its key stays kept.
    EXPECT_OK(decrypt_message(d, kTopic, m));
  }
  // Keys rest in the vault while every device is closed.
  EXPECT_EQ(vault_->blobs.size(), 3u);
}

TEST_F(CryptoGroup, MessagesOfTheWrongKindAreRefused) {
  make_group("a", {"b"});
  Bytes app = encrypt("a", "hello");
  Bytes kp_c = key_package("c");
  AddMemberOutput added;
  {
    auto a = dev("a");
    auto out = add_member(a, kTopic, kp_c);
    ASSERT_OK(out);
    // The commit adding c is never applied by b, so b stays at epoch 1 while the cut-short commit
    // case runs.
    added = *out;
  }
  mls::MLSMessage wrapped_kp;
  // A key package wrapped as an MLSMessage is well formed but has a wire format neither call
  // accepts.
  wrapped_kp.message = *mls::decode_from_bytes<mls::KeyPackage>(kp_c);
  const Bytes kp_message = mls::encode_to_bytes(wrapped_kp);
  auto b = dev("b");
  struct Case {
    const char* name;
    Bytes message;
    const char* decrypt_error;
    const char* apply_error;
  };
  const Case cases[] = {
      {"welcome", added.welcome, "Wrong wire format", "Wrong wire format"},
      {"group info", added.group_info, "Wrong wire format", "Wrong wire format"},
      {"key package", kp_message, "Wrong wire format", "Wrong wire format"},
      {"three bytes", Bytes{0x00, 0x01, 0x00}, "The message is cut short.",
       "The commit is cut short."},
      {"a commit cut short", Bytes(added.commit.begin(), added.commit.end() - 10),
       "The message is cut short.", "The commit is cut short."},
      {"nothing", Bytes{}, "The message is empty.", "The commit is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR(decrypt_message(b, kTopic, c.message), c.decrypt_error);
    EXPECT_ERR(apply_commit(b, kTopic, c.message), c.apply_error);
  }
  // None of the refused inputs moved b off epoch 1.
  EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 1u);
  // An application message is processed by apply_commit and its plaintext dropped.
  EXPECT_ERR(apply_commit(b, kTopic, app), "not a commit");
  EXPECT_OK(decrypt_message(b, kTopic, app));
  // A commit given to decrypt_message is merged all the same.
  EXPECT_ERR(decrypt_message(b, kTopic, added.commit), "commit applied; no application plaintext");
  EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 2u);
}

TEST_F(CryptoGroup, ApplyCommitReturnsTheNewEpochAndAStaleCommitChangesNothing) {
  make_group("a", {"b"});
  Bytes kp_c = key_package("c");
  Bytes commit;
  {
    auto a = dev("a");
    auto out = add_member(a, kTopic, kp_c);
    ASSERT_OK(out);
    commit = out->commit;
  }
  auto b = dev("b");
  auto e = apply_commit(b, kTopic, commit);
  ASSERT_OK(e);
  EXPECT_EQ(*e, 2u);
  EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 2u);
  EXPECT_FALSE(apply_commit(b, kTopic, commit).ok());
  EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 2u);
}

TEST_F(CryptoGroup, AddMemberOutputsBelongToTheirEpochs) {
  make_group("a", {"b", "c"});
  {
    auto a = dev("a");
    // Removing c blanks leaf 2; the epoch goes from 2 to 3.
    auto out = remove_member(a, kTopic, public_key("c"));  // epoch 2 -> 3
    ASSERT_OK(out);
  }
  ASSERT_EQ(epoch("a"), 3u);
  Bytes kp = key_package("d");
  auto a = dev("a");
  auto out = add_member(a, kTopic, kp);
  ASSERT_OK(out);
  EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 4u);

  auto gi = mls::decode_from_bytes<mls::MLSMessage>(out->group_info);
  ASSERT_OK(gi);
  ASSERT_EQ(gi->wire_format(), mls::WireFormat::group_info);
  const auto& info = std::get<mls::GroupInfo>(gi->message);
  // The GroupInfo describes epoch 3, the epoch the commit was built in, not epoch 4 that the
  // commit produces.
  EXPECT_EQ(info.group_context.epoch, 3u);
  ASSERT_EQ(info.extensions.size(), 1u);
  EXPECT_EQ(info.extensions[0].extension_type, 0x0004);  // external_pub
  // Signer leaf 0 is a, the founder.
  EXPECT_EQ(info.signer, 0u);

  auto commit = mls::decode_from_bytes<mls::MLSMessage>(out->commit);
  ASSERT_OK(commit);
  EXPECT_EQ(commit->wire_format(), mls::WireFormat::public_message);
  // The commit is sent in the clear and carries the epoch it was made in.
  EXPECT_EQ(std::get<mls::PublicMessage>(commit->message).content.epoch, 3u);
  auto welcome = mls::decode_from_bytes<mls::MLSMessage>(out->welcome);
  ASSERT_OK(welcome);
  EXPECT_EQ(welcome->wire_format(), mls::WireFormat::welcome);

  auto before = mls::Tree::decode(out->ratchet_tree);
  auto after = mls::Tree::decode(out->ratchet_tree_after);
  ASSERT_OK(before);
  ASSERT_OK(after);
  // Epoch 3: a and b (c's leaf blank); epoch 4: d fills the blank leaf.
  EXPECT_NE(before->leaf(0), nullptr);
  EXPECT_EQ(before->leaf(2), nullptr);
  ASSERT_NE(after->leaf(2), nullptr);
  EXPECT_EQ(after->leaf(2)->signature_key, public_key("d"));
}

TEST_F(CryptoGroup, AddMemberRefusesBadKeyPackagesBeforeLoadingTheGroup) {
  make_group("a", {"b"});
  Bytes kp = key_package("c");
  Bytes extra = kp;
  extra.push_back(0x42);
  struct Case {
    const char* name;
    Bytes key_package;
    uint64_t at;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"truncated", Bytes(kp.begin(), kp.begin() + 40), now_, "The key package is cut short."},
      {"cut at its last byte", Bytes(kp.begin(), kp.end() - 1), now_,
       "The key package is cut short."},
      {"empty", Bytes{}, now_, "The key package is empty."},
      {"x509 credential the members cannot verify", x509_key_package(), now_,
       "The x509 credential of leaf 2 is not supported by the member at leaf 0."},
      {"expired", kp, now_ + 7257601, "The lifetime of the leaf node is not valid."},
      {"already a member", key_package("b"), now_,
       "A key package's signature key already belongs to a member of the group."},
      {"extra bytes after it", extra, now_, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t saved = now_;
    // `now_` is moved only for this case and restored afterward, so the expired case does not leak
    // into the others.
    now_ = c.at;
    {
      auto a = dev("a");
      const uint64_t before = group_epoch(a, kTopic).value_or(0);
      auto out = add_member(a, kTopic, c.key_package);
      if (c.error) {
        EXPECT_ERR(out, c.error);
        // A refused package leaves the epoch unchanged.
        EXPECT_EQ(group_epoch(a, kTopic).value_or(0), before);
      } else {
        ASSERT_OK(out);
        EXPECT_EQ(group_epoch(a, kTopic).value_or(0), before + 1);
      }
    }
    now_ = saved;
  }
}

TEST_F(CryptoGroup, RemoveMemberFindsTheMemberByItsExactKey) {
  make_group("a", {"b"});
  Bytes b_key = public_key("b");
  auto a = dev("a");
  struct Case {
    const char* name;
    Bytes key;
    const char* error;
  };
  const Case cases[] = {
      {"unknown key", Bytes(32, 7), "member not in the group"},
      {"prefix of a member's key", Bytes(b_key.begin(), b_key.begin() + 31),
       "member not in the group"},
      {"empty key", Bytes{}, "member not in the group"},
      {"own key", a.signer().public_key, "The commit removes its own committer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR(remove_member(a, kTopic, c.key), c.error);
    // None of the refused removals advanced a past epoch 1.
    EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 1u);
  }
  auto out = remove_member(a, kTopic, b_key);
  ASSERT_OK(out);
  EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 2u);
  auto gi = mls::decode_from_bytes<mls::MLSMessage>(out->group_info);
  ASSERT_OK(gi);
  // As with add_member, the GroupInfo is from the epoch before the removal.
  EXPECT_EQ(std::get<mls::GroupInfo>(gi->message).group_context.epoch, 1u);
}

// Messages read or sent between staging a commit and merging it keep their keys: the merge
// takes them from the group as it stands, not from the staging snapshot, so one this device
// sent since still opens (the snapshot never held its key), and one read since opens again.
TEST_F(CryptoGroup, MessagesBetweenStagingAndMergingKeepTheirKeys) {
  make_group("a", {"b"});
  const Bytes kp = key_package("c");
  // A message is sent before staging so that a's sender ratchet has advanced before the snapshot.
  encrypt("a", "before");
  {
    auto a = dev("a");
    // Staging does not change the group's epoch, so b's and a's messages below are still at epoch
    // 1.
    ASSERT_OK(stage_add_member(a, kTopic, kp));
  }
  const Bytes from_b = encrypt("b", "from b");
  const Bytes from_a = encrypt("a", "from a");
  {
    auto a = dev("a");
    ASSERT_OK(decrypt_message(a, kTopic, from_b));
    // b's message was read before the merge; the checks below show its key and the key of a's own
    // later message both survive it.
    ASSERT_OK(merge_pending_commit(a, kTopic));
  }
  auto a = dev("a");
  EXPECT_OK(decrypt_message(a, kTopic, from_b));
  auto own = decrypt_message(a, kTopic, from_a);
  EXPECT_OK(own);
  if (own.ok()) {
    EXPECT_EQ(std::string(own->begin(), own->end()), "from a");
  }
}

TEST_F(CryptoGroup, AStagedCommitLeavesTheGroupUntilItIsMergedOrDropped) {
  make_group("a", {"b"});  // both at epoch 1
  const Bytes kp = key_package("c");
  auto stage = [&] {
    auto a = dev("a");
    return stage_add_member(a, kTopic, kp);
  };
  auto pending = [&]() -> std::optional<uint64_t> {
    auto a = dev("a");
    auto p = pending_commit(a, kTopic);
    EXPECT_OK(p);
    // Empty when nothing is staged, and also when the call failed; the failure is already recorded
    // by EXPECT_OK.
    return p.ok() && p->has_value() ? std::optional<uint64_t>((*p)->epoch) : std::nullopt;
  };

  // Staged: the group stays, the staged commit survives a reopen, a second one is refused.
  auto staged = stage();
  ASSERT_OK(staged);
  // The staged commit reports the epoch it would create, one past the group's current epoch 1.
  EXPECT_EQ(staged->epoch, 2u);
  EXPECT_FALSE(staged->welcome.empty());
  EXPECT_EQ(epoch("a"), 1u);
  EXPECT_EQ(pending(), 2u);
  // Only one commit may be staged per group.
  EXPECT_ERR(stage(), kCommitAlreadyStaged);
  {
    auto a = dev("a");
    auto groups = groups_with_pending_commit(a);
    ASSERT_OK(groups);
    EXPECT_EQ(*groups, std::vector<std::string>{kTopic});
  }

  // Merged: the epoch the commit made, the same as another member reaches by applying it.
  {
    auto a = dev("a");
    auto merged = merge_pending_commit(a, kTopic);
    ASSERT_OK(merged);
    EXPECT_EQ(*merged, 2u);
    // After a merge nothing is staged, so a second merge fails.
    EXPECT_ERR(merge_pending_commit(a, kTopic), "no staged commit");
  }
  {
    auto b = dev("b");
    // b reaches the same epoch by applying the commit a staged, which shows the merged state
    // matches.
    ASSERT_OK(apply_commit(b, kTopic, staged->commit));
  }
  EXPECT_FALSE(pending());
  {
    auto a = dev("a");
    auto msg = encrypt_message(a, kTopic, mls::bytes_of("after"));
    ASSERT_OK(msg);
    auto b = dev("b");
    ASSERT_OK(decrypt_message(b, kTopic, *msg));
  }

  // Another member's commit for the same epoch wins: the staged one is dropped with it.
  {
    auto a = dev("a");
    ASSERT_OK(stage_remove_member(a, kTopic, public_key("b")));
  }
  const Bytes kp2 = key_package("d");
  Bytes other;
  {
    auto b = dev("b");
    // b commits to the same epoch that a's staged removal targets.
    auto out = add_member(b, kTopic, kp2);
    ASSERT_OK(out);
    other = out->commit;
  }
  {
    auto a = dev("a");
    // Applying b's commit moves a to epoch 3 and drops the staged removal, since it was built for
    // the old epoch.
    ASSERT_OK(apply_commit(a, kTopic, other));
  }
  EXPECT_FALSE(pending());
  EXPECT_EQ(epoch("a"), 3u);

  // Dropped on purpose.
  {
    auto a = dev("a");
    ASSERT_OK(stage_remove_member(a, kTopic, public_key("b")));
    // Discarding drops the staged commit without advancing the epoch.
    ASSERT_OK(discard_pending_commit(a, kTopic));
  }
  EXPECT_FALSE(pending());
  EXPECT_EQ(epoch("a"), 3u);
}

TEST_F(CryptoGroup, RemovedMemberIsEvicted) {
  make_group("a", {"b", "c"});
  Bytes commit;
  {
    auto a = dev("a");
    auto out = remove_member(a, kTopic, public_key("b"));
    ASSERT_OK(out);
    commit = out->commit;
  }
  {
    auto c = dev("c");
    // c applies a's removal of b and reaches epoch 3 (two adds, then one remove).
    EXPECT_EQ(apply_commit(c, kTopic, commit).value_or(0), 3u);
  }
  auto b = dev("b");
  // The removed member can still apply the commit that removes it; only later use of the group is
  // refused.
  ASSERT_OK(apply_commit(b, kTopic, commit));
  EXPECT_ERR(encrypt_message(b, kTopic, mls::bytes_of("x")),
             "Tried to use a group after being evicted from it.");
  EXPECT_ERR(remove_member(b, kTopic, public_key("c")),
             "Tried to use a group after being evicted from it.");
  // The remaining members still talk.
  Bytes m = encrypt("a", "after");
  auto c = dev("c");
  auto plain = decrypt_message(c, kTopic, m);
  ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "after");
}

// Every message a device holds stays readable whatever order it is opened in and whatever
// commits the device applies before, its own messages included; each opens again once read.
TEST_F(CryptoGroup, HeldMessagesStayReadableInAnyOrderAndAcrossCommits) {
  enum class Commit { none, add_c, remove_b };
  struct Case {
    const char* name;
    std::string reader;
    int before;  // messages "a" sends before the commit
    Commit commit;
    // Message numbers run on across the commit, so the i-th message sent has body "m" + i
    // whichever side of the commit it falls.
    int after;  // messages "a" sends after it
    std::vector<int> order;
  };
  const Case cases[] = {
      {"ten bodies of one sender opened newest first",
       "b",
       10,
       Commit::none,
       0,
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"older bodies opened after a commit was applied", "b", 3, Commit::add_c, 2, {4, 0, 3, 2, 1}},
      {"the sender's own messages, across its own commit",
       "a",
       3,
       Commit::add_c,
       2,
       {4, 0, 3, 1, 2}},
      {"a removed member's messages from before its removal",
       "b",
       3,
       Commit::remove_b,
       0,
       {2, 0, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new group id so the cases do not share ratchet state, while reusing the
    // same devices.
    const std::string id = "t_held_" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}, id));
    std::vector<Bytes> sent;
    for (int i = 0; i < c.before; ++i) sent.push_back(encrypt("a", "m" + std::to_string(i), id));
    if (c.commit != Commit::none) {
      Bytes commit;
      {
        auto a = dev("a");
        if (c.commit == Commit::add_c) {
          Bytes kp = key_package("c");
          auto out = add_member(a, id, kp);
          ASSERT_OK(out);
          commit = out->commit;
        } else {
          auto out = remove_member(a, id, public_key("b"));
          ASSERT_OK(out);
          commit = out->commit;
        }
      }
      auto b = dev("b");
      // b applies the commit even when it is the one removed, so its reads below happen after its
      // eviction.
      ASSERT_OK(apply_commit(b, id, commit));
    }
    for (int i = 0; i < c.after; ++i) {
      sent.push_back(encrypt("a", "m" + std::to_string(c.before + i), id));
    }
    auto reader = dev(c.reader);
    // Indexes in `order` point into `sent`, which holds all before-commit messages and then the
    // after-commit ones.
    for (int i : c.order) {
      auto plain = decrypt_message(reader, id, sent[i]);
      EXPECT_OK(plain) << "message " << i;
      if (plain.ok()) {
        EXPECT_EQ(std::string(plain->begin(), plain->end()), "m" + std::to_string(i));
      }
    }
    // Read once, each opens again.
    EXPECT_OK(decrypt_message(reader, id, sent[c.order.front()]));
  }
}

// Messages the reader never sees (a jump of generations, up to the farthest a message may be
// ahead) leave every message it read before readable: the keys of the skipped generations have
// a bound of their own and never push out a read key.
TEST_F(CryptoGroup, AJumpOfGenerationsKeepsEveryBodyReadBefore) {
  // Each jump is a number of messages sent but never seen by b between the read messages and the
  // final one.
  const int jumps[] = {199, 250, 1000};
  int n = 0;
  for (int jump : jumps) {
    SCOPED_TRACE(jump);
    const std::string id = "t_jump_" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}, id));
    std::vector<Bytes> read;
    // b reads the first five messages, making them read keys that the jump must not push out.
    for (int i = 0; i < 5; ++i) read.push_back(encrypt("a", "m" + std::to_string(i), id));
    {
      auto b = dev("b");
      for (const auto& m : read) ASSERT_OK(decrypt_message(b, id, m));
    }
    {
      auto a = dev("a");
      // All unseen encryptions go in one transaction; the commit below writes them all at once.
      mls::Store::Transaction batch(a.store());  // one sync for all of them
      ASSERT_OK(batch.status());
      for (int i = 0; i < jump; ++i) ASSERT_OK(encrypt_message(a, id, mls::bytes_of("unseen")));
      ASSERT_OK(batch.commit());
    }
    // Only this message reaches b, so b must skip all the unseen generations to decrypt it.
    const Bytes after = encrypt("a", "after the jump", id);
    auto b = dev("b");
    auto plain = decrypt_message(b, id, after);
    ASSERT_OK(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "after the jump");
    for (size_t i = 0; i < read.size(); ++i) {
      auto again = decrypt_message(b, id, read[i]);
      EXPECT_OK(again) << "message " << i;
      if (again.ok()) {
        EXPECT_EQ(std::string(again->begin(), again->end()), "m" + std::to_string(i));
      }
    }
  }
}

TEST_F(CryptoGroup, JoinUsesOnlyAWelcomeForThisDevice) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}));
  Bytes kp_c = key_package("c");
  Bytes kp_d = key_package("d");
  AddMemberOutput for_c;
  {
    auto a = dev("a");
    auto out = add_member(a, kTopic, kp_c);
    ASSERT_OK(out);
    for_c = *out;
  }
  {
    auto d = dev("d");
    struct Case {
      const char* name;
      Bytes message;
      const char* error;
    };
    const Case cases[] = {
        {"commit", for_c.commit, "expected a welcome"},
        {"group info", for_c.group_info, "expected a welcome"},
        {"welcome for another device", for_c.welcome,
         "No matching key package was found in the key store."},
        {"garbage", Bytes{0, 1}, "The Welcome is cut short."},
        {"welcome cut short", Bytes(for_c.welcome.begin(), for_c.welcome.end() - 1),
         "The Welcome is cut short."},
        {"empty", Bytes{}, "The Welcome is empty."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_ERR(join_from_welcome(d, c.message), c.error);
    }
  }
  // Failed joins left d's one key package stored.
  EXPECT_EQ(key_packages_of("d"), 1);  // still there for the next Welcome
  {
    auto c = dev("c");
    EXPECT_EQ(join_from_welcome(c, for_c.welcome).value_or(""), kTopic);
    // The first join consumes c's key package, so the same Welcome cannot be used twice.
    EXPECT_ERR(join_from_welcome(c, for_c.welcome),
               "No matching key package was found in the key store.");
  }
  EXPECT_EQ(key_packages_of("c"), 0);
  // c joined at the epoch the adding commit made (b at 1, c at 2).
  EXPECT_EQ(epoch("c"), 2u);
}

TEST_F(CryptoGroup, NonUtf8GroupIdStaysStoredWithoutAnId) {
  const std::string id = "t_\xff\xfe";
  ASSERT_NO_FATAL_FAILURE(make_group("a", {}, id));
  Bytes kp = key_package("b");
  Bytes welcome;
  {
    auto a = dev("a");
    auto out = add_member(a, id, kp);
    ASSERT_OK(out);
    welcome = out->welcome;
  }
  auto b = dev("b");
  // The join reports an error, yet the group is stored: b can read its epoch by raw id.
  EXPECT_ERR(join_from_welcome(b, welcome), "group id is not utf-8");
  EXPECT_EQ(group_epoch(b, id).value_or(0), 1u);
}

// A group stored with another configuration runs with the library's after one load: its
// Welcomes carry the tree again.
TEST_F(CryptoGroup, LoadingRewritesTheConfiguration) {
  Bytes kp_b = key_package("b");
  Bytes kp_c = key_package("c");
  {
    auto a = dev("a");
    // A config that differs from the library's join config by leaving out the ratchet tree and
    // using other secret-tree limits.
    mls::GroupConfig other = GROUP_JOIN_CONFIG;
    other.ratchet_tree_extension = false;
    other.limits = mls::SecretTreeLimits{1, 10};
    // A client built directly on a's store persists the group under this other config.
    mls::Client engine(a.store(), a.signer(), a.credential(), other, clock_);
    ASSERT_OK(engine.create_group(mls::bytes_of(kTopic)));
    auto treeless = engine.add_member(mls::bytes_of(kTopic), kp_b);
    ASSERT_OK(treeless);
    auto b = dev("b");
    // Without the tree extension the Welcome carries no tree, so b cannot build its initial tree.
    EXPECT_ERR(join_from_welcome(b, *treeless->welcome),
               "No ratchet tree available to build initial tree after receiving a Welcome "
               "message.");
    auto record = a.store().read_group_data(mls::bytes_of(kTopic), "join_group_config");
    ASSERT_OK(record);
    EXPECT_EQ(**record, mls::encode_group_config(other));
    // Loading the group through the library rewrites the stored config to GROUP_JOIN_CONFIG, as
    // the next read shows.
    ASSERT_OK(group_epoch(a, kTopic));
    record = a.store().read_group_data(mls::bytes_of(kTopic), "join_group_config");
    EXPECT_EQ(**record, mls::encode_group_config(GROUP_JOIN_CONFIG));
  }
  EXPECT_EQ(key_packages_of("b"), 0);  // used up by the failed join
  auto a = dev("a");
  auto out = add_member(a, kTopic, kp_c);
  ASSERT_OK(out);
  auto c = dev("c");
  EXPECT_EQ(join_from_welcome(c, out->welcome).value_or(""), kTopic);
}

// A proposal is neither application data nor a commit, and is not kept: a kept proposal would
// block every later encryption of the group.
TEST_F(CryptoGroup, ProposalIsRefusedAndNotKept) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}));
  Bytes proposal;
  {
    auto a = dev("a");
    auto g = load_group(a, kTopic);
    ASSERT_OK(g);
    mls::FramedContent content;
    content.group_id = g->group_id();
    content.epoch = g->epoch();
    content.sender = mls::Sender{mls::SenderType::member, g->own_leaf()};
    // A Remove of leaf 1 (b), signed by a and protected as a public message at the current epoch,
    // so it passes framing checks.
    content.content = mls::Proposal{mls::Remove{1}};
    auto ac = mls::sign_content(mls::WireFormat::public_message, content, a.signer().private_key,
                                g->context());
    ASSERT_OK(ac);
    auto pm = mls::protect_public(*ac, g->context(), g->secrets().membership_key);
    ASSERT_OK(pm);
    mls::MLSMessage m;
    m.message = std::move(*pm);
    proposal = mls::encode_to_bytes(m);
  }
  auto b = dev("b");
  // Neither call accepts it, and b stays at epoch 1.
  EXPECT_ERR(decrypt_message(b, kTopic, proposal), "not an application message");
  EXPECT_ERR(apply_commit(b, kTopic, proposal), "not a commit");
  EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 1u);
  // b can still encrypt, which shows the proposal was not kept in b's group state.
  ASSERT_OK(encrypt_message(b, kTopic, mls::bytes_of("still sendable")));
}

// Refuses the n-th write statement prepared on a connection (counted by the authorizer), so a
// test can fail each write of an operation in turn.
class FailNthWrite {
 public:
  FailNthWrite(sqlite3* db, int n) : db_(db), remaining_(n) {
    // The authorizer is consulted as each statement is prepared; `this` is handed back as its
    // first argument.
    sqlite3_set_authorizer(db_, &FailNthWrite::authorize, this);
  }
  // The hook is removed with the object, so a later operation on the connection runs without it.
  ~FailNthWrite() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  bool fired() const { return fired_; }

 private:
  static int authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    auto* f = static_cast<FailNthWrite*>(self);
    // Only inserts, updates and deletes count; reads and other actions pass through.
    if (action != SQLITE_INSERT && action != SQLITE_UPDATE && action != SQLITE_DELETE) {
      return SQLITE_OK;
    }
    // Post-decrement: n = 0 refuses the first write, n = 2 the third. After firing, the counter
    // goes negative and never reaches zero again, so only one write is refused.
    if (f->remaining_-- == 0) {
      f->fired_ = true;
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  sqlite3* db_;
  int remaining_;
  bool fired_ = false;
};

// Failing any one write of add_member or apply_commit leaves the group at its epoch and usable;
// once no write fails, the operation goes through.
TEST_F(CryptoGroup, FailingEachWriteInTurnKeepsTheGroupWhole) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}));
  Bytes kp_c = key_package("c");
  AddMemberOutput added;
  {
    auto a = dev("a");
    int n = 0;
    // Each pass refuses one later write, until a pass with no refused write completes. The bound
    // of 50 stops the test if the operation never completes.
    for (;; ++n) {
      ASSERT_LT(n, 50);
      FailNthWrite fault(a.store().handle(), n);
      auto out = add_member(a, kTopic, kp_c);
      if (out.ok()) {
        EXPECT_FALSE(fault.fired());
        added = *out;
        break;
      }
      EXPECT_TRUE(fault.fired()) << out.error();
      // Each failed attempt must leave a at epoch 1, and the next attempt then starts from the
      // same group.
      EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 1u) << "after failing write " << n;
    }
    // At least one attempt failed, so add_member writes at least once.
    EXPECT_GT(n, 0);
    EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 2u);
  }
  {
    auto b = dev("b");
    int n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 50);
      FailNthWrite fault(b.store().handle(), n);
      auto e = apply_commit(b, kTopic, added.commit);
      if (e.ok()) {
        EXPECT_EQ(*e, 2u);
        break;
      }
      EXPECT_TRUE(fault.fired()) << e.error();
      EXPECT_EQ(group_epoch(b, kTopic).value_or(0), 1u) << "after failing write " << n;
    }
    EXPECT_GT(n, 0);
  }
  {
    auto c = dev("c");
    // c joins with the Welcome from the add that finally went through, showing the retries left a
    // group every member agrees on.
    ASSERT_OK(join_from_welcome(c, added.welcome));
  }
  Bytes m = encrypt("a", "whole");
  for (const char* reader : {"b", "c"}) {
    auto d = dev(reader);
    auto plain = decrypt_message(d, kTopic, m);
    ASSERT_OK(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "whole");
  }
}

// A join that fails at any write stores no group; a failure after the key package was consumed
// keeps it consumed, one before keeps it.
TEST_F(CryptoGroup, FailingEachWriteOfAJoinStoresNoGroup) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {}));
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 20);
    // Each round uses a new device and key package, because a failed join may consume the package.
    const std::string name = "c" + std::to_string(n);
    Bytes kp = key_package(name);
    Bytes welcome;
    {
      auto a = dev("a");
      auto out = add_member(a, kTopic, kp);
      ASSERT_OK(out);
      welcome = out->welcome;
    }
    auto c = dev(name);
    FailNthWrite fault(c.store().handle(), n);
    auto id = join_from_welcome(c, welcome);
    if (id.ok()) {
      EXPECT_FALSE(fault.fired());
      // The join needs more than one write: no failure occurred before n reached 2.
      EXPECT_GT(n, 1);
      break;
    }
    EXPECT_TRUE(fault.fired()) << id.error();
    // Whatever write was refused, the failed join stored no group.
    EXPECT_ERR(group_epoch(c, kTopic), std::string("no group ") + kTopic);
    auto left = c.store().count_key_packages();
    ASSERT_OK(left);
    // Only refusing the first write (n = 0) keeps the key package; any later failure comes after
    // it was consumed.
    EXPECT_EQ(*left, n == 0 ? 1 : 0) << "after failing write " << n;
  }
}

// Two operations on one directory at once must not both use the same sender generation: each
// holds its write transaction from its first read to its end, so one waits for the other.
TEST_F(CryptoGroup, ConcurrentOperationsOnOneDirectorySerialise) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}));
  constexpr int kPerThread = 15;
  std::mutex mu;
  std::vector<Bytes> sent;  // in the order the encryptions finished
  std::atomic<int> ready{0};
  auto worker = [&] {
    // Each thread opens its own device handle on the same directory.
    auto a = dev("a");
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();  // start both loops together
    for (int i = 0; i < kPerThread; ++i) {
      auto m = encrypt_message(a, kTopic, mls::bytes_of("m"));
      std::lock_guard<std::mutex> lock(mu);
      // The lock guards `sent`; pushes record the order in which encryptions finished.
      if (m.ok()) sent.push_back(*m);
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  // All 30 encryptions succeeded; none failed while waiting for the other thread.
  ASSERT_EQ(sent.size(), 2u * kPerThread);
  auto b = dev("b");
  int decrypted = 0;
  for (const auto& m : sent) decrypted += decrypt_message(b, kTopic, m).ok() ? 1 : 0;
  // Every message decrypts, so no two messages used the same sender generation.
  EXPECT_EQ(decrypted, 2 * kPerThread);
}

// Storage faults come from a trigger that refuses writes of one table.
TEST_F(CryptoGroup, StoreRefusingWritesFailsEveryGroupOperation) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {"b"}));
  Bytes m = encrypt("b", "x");
  auto a = dev("a");
  auto exec = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(a.store().handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  };
  // TEMP triggers live only on this connection and fire before an insert into `group_data`.
  exec(
      "CREATE TEMP TRIGGER refuse_config BEFORE INSERT ON main.group_data "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  // Reading a group whose configuration record is current writes nothing.
  EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 1u);
  // Creating a group writes a config record into `group_data`, so the trigger refuses it.
  EXPECT_ERR(create_group(a, "t_new"), "disk refused");
  exec("DROP TRIGGER refuse_config");

  exec(
      "CREATE TEMP TRIGGER refuse_group BEFORE UPDATE ON main.groups "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  exec(
      "CREATE TEMP TRIGGER refuse_group_insert BEFORE INSERT ON main.groups "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  // With `groups` refused, a removal fails when writing the new state, and a create fails at its
  // group insert.
  EXPECT_ERR(remove_member(a, kTopic, public_key("b")),
             "Error writing updated group data to storage.");
  EXPECT_ERR(create_group(a, "t_new"), "Error accessing the storage.");
  exec("DROP TRIGGER refuse_group");
  exec("DROP TRIGGER refuse_group_insert");
  // The failed removal left the epoch unchanged.
  EXPECT_EQ(group_epoch(a, kTopic).value_or(0), 1u);
  auto plain = decrypt_message(a, kTopic, m);  // nothing was used up by the failures
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, Bytes{'x'});

  // Key packages are kept in their own table; refusing inserts there makes creating one fail with
  // the store's generic message.
  exec(
      "CREATE TEMP TRIGGER refuse_kp BEFORE INSERT ON main.key_packages "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  EXPECT_ERR(create_key_package(a), "Accessing storage failed.");
}

TEST_F(CryptoGroup, StorageFailureWhileReadingAGroupGivesTheDiagnosticForm) {
  ASSERT_NO_FATAL_FAILURE(make_group("a", {}));
  auto a = dev("a");
  // Overwriting the stored state with a single zero byte makes the next load fail while reading
  // the group.
  ASSERT_EQ(sqlite3_exec(a.store().handle(), "UPDATE groups SET state = x'00'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto e = group_epoch(a, kTopic);
  ASSERT_FALSE(e.ok());
  // rfind from position 0 returns 0 only when the error starts with the given prefix.
  EXPECT_EQ(e.error().rfind("StorageError { message: \"", 0), 0u) << e.error();
}

}  // namespace
}  // namespace vyr::crypto
