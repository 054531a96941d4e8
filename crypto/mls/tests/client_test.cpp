// In-process scenarios of several clients, each with its own store in a temporary directory.
#include "vyr/mls/client.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "vector_support.h"
#include "vyr/mls/protection.h"

namespace vyr::mls {
namespace {

namespace fs = std::filesystem;

// All scenarios use this one group id; each test has its own directory, so the ids never clash
// between tests.
const Bytes kGroup = bytes_of("t_0123456789abcdef01234567");

// Fields are destroyed in reverse order, so the client, constructed from *store, goes before the
// store.
struct Member {
  std::unique_ptr<Store> store;
  std::unique_ptr<Client> client;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name so separate runs and tests use
    // separate files. It is wiped both before and after each test.
    dir_ = fs::temp_directory_path() /
           ("vyr-mls-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each member gets its own SQLite file, a fresh signature key pair written to that store, and a
  // credential whose identity is its name.
  Member make(const std::string& name) {
    Member m;
    auto s = Store::open((dir_ / (name + ".sqlite")).string());
    EXPECT_OK(s);
    m.store = std::move(*s);
    auto kp = generate_signature_key_pair();
    EXPECT_TRUE(kp.ok());
    EXPECT_TRUE(m.store->write_signature_key(*kp).ok());
    Credential c;
    c.identity = bytes_of(name);
    m.client = std::make_unique<Client>(*m.store, std::move(*kp), c);
    return m;
  }
  uint64_t epoch(Member& m) {
    auto g = m.client->load_group(kGroup);
    EXPECT_OK(g);
    // UINT64_MAX marks a failed load, so the caller's epoch comparison fails instead of matching
    // by chance.
    return g.ok() ? g->epoch() : UINT64_MAX;
  }
  Bytes stored_state(Member& m) {
    auto g = m.store->read_group(kGroup);
    EXPECT_TRUE(g.ok() && *g);
    // These are the raw serialized bytes from the store, used to prove that a failed operation
    // wrote nothing. Empty bytes stand for a missing group.
    return (g.ok() && *g) ? (*g)->serialize() : Bytes{};
  }
  // Sends `text` from one member and checks that each receiver reads it.
  void say(Member& from, std::vector<Member*> to, const std::string& text) {
    auto msg = from.client->encrypt(kGroup, bytes_of(text));
    ASSERT_OK(msg);
    // Each receiver must report an application message carrying exactly the sent bytes, including
    // the empty string.
    for (Member* m : to) {
      auto r = m->client->process(kGroup, *msg);
      ASSERT_OK(r);
      EXPECT_EQ(r->kind, ProcessedMessage::Kind::application);
      EXPECT_EQ(r->application_data, bytes_of(text));
    }
  }

  fs::path dir_;
};

// One group moves through its epochs: creation gives 0, adding B gives 1, adding C gives 2 and
// removing B gives 3.
TEST_F(ClientTest, AddJoinTalkAddRemoveEvict) {
  Member a = make("a"), b = make("b"), c = make("c");
  ASSERT_OK(a.client->create_group(kGroup));
  EXPECT_EQ(epoch(a), 0u);
  EXPECT_EQ(a.client->create_group(kGroup).error(),
            "A group with the given GroupId already exists.");

  auto kb = b.client->create_key_package();
  ASSERT_OK(kb);
  auto add_b = a.client->add_member(kGroup, kb->encoded);
  ASSERT_OK(add_b);
  ASSERT_TRUE(add_b->welcome.has_value());
  EXPECT_EQ(add_b->epoch, 1u);
  auto joined = b.client->join(*add_b->welcome);
  ASSERT_OK(joined);
  EXPECT_EQ(*joined, kGroup);
  // B's join consumes its only key package.
  EXPECT_EQ(*b.store->count_key_packages(), 0);
  say(a, {&b}, "hello b");
  say(b, {&a}, "hello a");
  say(a, {&b}, "");

  auto kc = c.client->create_key_package();
  ASSERT_OK(kc);
  auto add_c = a.client->add_member(kGroup, kc->encoded);
  ASSERT_OK(add_c);
  // B, already a member, advances by processing the commit, while C joins from the Welcome made by
  // that same commit.
  auto rb = b.client->process(kGroup, add_c->commit);
  ASSERT_OK(rb);
  EXPECT_EQ(rb->kind, ProcessedMessage::Kind::commit);
  EXPECT_EQ(rb->epoch, 2u);
  ASSERT_OK(c.client->join(*add_c->welcome));
  say(c, {&a, &b}, "hi from c");
  say(b, {&a, &c}, "hi from b");

  // The same Welcome again finds its key package used up.
  EXPECT_EQ(c.client->join(*add_c->welcome).error(),
            "No matching key package was found in the key store.");

  // Leaf 1 is where B was placed. A removal carries no Welcome because nobody joins.
  auto rem = a.client->remove_member(kGroup, 1);
  ASSERT_OK(rem);
  EXPECT_FALSE(rem->welcome.has_value());
  ASSERT_OK(c.client->process(kGroup, rem->commit));
  auto rb2 = b.client->process(kGroup, rem->commit);
  ASSERT_OK(rb2);
  // B processes its own removal without error but is marked inactive, after which encrypting for
  // the group is refused.
  EXPECT_FALSE(rb2->active);
  EXPECT_EQ(b.client->encrypt(kGroup, bytes_of("x")).error(),
            "Tried to use a group after being evicted from it.");
  say(a, {&c}, "after removal");

  // A stale commit replayed changes nothing.
  Bytes before = stored_state(c);
  // The epoch-2 commit no longer applies at epoch 3. C's stored bytes must be unchanged and its
  // epoch must stay at 3.
  EXPECT_FALSE(c.client->process(kGroup, add_c->commit).ok());
  EXPECT_EQ(stored_state(c), before);
  EXPECT_EQ(epoch(c), 3u);

  // An evicted member can be added again and join over its old, inactive state.
  auto kb2 = b.client->create_key_package();
  ASSERT_OK(kb2);
  auto again = a.client->add_member(kGroup, kb2->encoded);
  ASSERT_OK(again);
  ASSERT_OK(c.client->process(kGroup, again->commit));
  // B's join succeeds even though the store still holds its inactive state for the same group id.
  ASSERT_OK(b.client->join(*again->welcome));
  say(b, {&a, &c}, "back again");
}

// The add returns the epoch-0 GroupInfo and tree along with the post-commit tree, and a later
// export must match the post-commit tree.
TEST_F(ClientTest, ExportedGroupInfoAndTreesBelongToTheirEpochs) {
  Member a = make("a"), b = make("b");
  ASSERT_OK(a.client->create_group(kGroup));
  auto kb = b.client->create_key_package();
  ASSERT_OK(kb);
  auto add = a.client->add_member(kGroup, kb->encoded);
  ASSERT_OK(add);
  auto gi = decode_from_bytes<MLSMessage>(add->group_info);
  ASSERT_OK(gi);
  const auto& info = std::get<GroupInfo>(gi->message);
  EXPECT_EQ(info.group_context.epoch, 0u);
  ASSERT_EQ(info.extensions.size(), 1u);
  // The single extension carries the epoch's external public key.
  EXPECT_EQ(info.extensions[0].extension_type, kExtensionExternalPub);
  auto before = Tree::decode(add->ratchet_tree);
  auto after = Tree::decode(add->ratchet_tree_after);
  ASSERT_OK(before);
  ASSERT_OK(after);
  EXPECT_EQ(before->root_hash(), info.group_context.tree_hash);
  EXPECT_NE(after->leaf(1), nullptr);
  auto exported = a.client->export_group_info(kGroup);
  ASSERT_OK(exported);
  EXPECT_EQ(exported->ratchet_tree, add->ratchet_tree_after);

  // The export is signed by A's leaf and names the epoch's external key.
  auto now = decode_from_bytes<MLSMessage>(exported->group_info);
  ASSERT_OK(now);
  const auto& exp_gi = std::get<GroupInfo>(now->message);
  auto ag = a.client->load_group(kGroup);
  ASSERT_OK(ag);
  EXPECT_TRUE(VerifyWithLabel(ag->tree().leaf(exp_gi.signer)->signature_key, "GroupInfoTBS",
                              group_info_tbs(exp_gi), exp_gi.signature));
  EXPECT_EQ(exp_gi.confirmation_tag, ag->confirmation_tag());
  auto ext = ag->secrets().external_key_pair();
  ASSERT_OK(ext);
  Writer pub;
  pub.opaque(ext->public_key);
  // The extension data must equal the external public key in opaque encoding, byte for byte.
  EXPECT_EQ(exp_gi.extensions.at(0).extension_data, pub.bytes());
}

// Any byte string handed in as a commit, Welcome, key package or tree fails with one line and
// leaves the stored state as it was.
TEST_F(ClientTest, BadInputFailsCleanly) {
  Member a = make("a"), b = make("b"), c = make("c");
  ASSERT_OK(a.client->create_group(kGroup));
  auto kb = b.client->create_key_package();
  ASSERT_OK(kb);
  auto add_b = a.client->add_member(kGroup, kb->encoded);
  ASSERT_OK(add_b);
  ASSERT_OK(b.client->join(*add_b->welcome));
  auto kc = c.client->create_key_package();
  ASSERT_OK(kc);
  auto add_c = a.client->add_member(kGroup, kc->encoded);
  ASSERT_OK(add_c);
  auto msg = a.client->encrypt(kGroup, bytes_of("m"));
  ASSERT_OK(msg);

  auto one_line = [](const std::string& e) {
    return !e.empty() && e.find('\n') == std::string::npos;
  };
  // Truncations at every length and single-bit flips spread over each input.
  auto variants = [](const Bytes& good) {
    std::vector<Bytes> out;
    // Step sizes grow with the input, so any input yields about 97 truncations and 61 flips
    // whatever its length. n stays below the size, so the full input is never among them.
    for (size_t n = 0; n < good.size(); n += 1 + good.size() / 97)
      out.emplace_back(good.begin(), good.begin() + n);
    for (size_t i = 0; i < good.size(); i += 1 + good.size() / 61) {
      Bytes f = good;
      f[i] ^= 0x10;
      out.push_back(f);
    }
    return out;
  };
  Bytes b_state = stored_state(b);
  // A commit and an application message both go to B. Every variant must fail and leave B's stored
  // state byte-identical.
  for (const Bytes* good : {&add_c->commit, &*msg}) {
    for (const Bytes& bad : variants(*good)) {
      auto r = b.client->process(kGroup, bad);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(one_line(r.error())) << r.error();
      ASSERT_EQ(stored_state(b), b_state);
    }
  }
  for (const Bytes& bad : variants(kc->encoded)) {
    auto r = a.client->add_member(kGroup, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(one_line(r.error())) << r.error();
  }
  // A damaged Welcome or tree may still be accepted, so only a failure is checked for a one-line
  // error.
  for (const Bytes& bad : variants(*add_c->welcome)) {
    auto r = c.client->join(bad);
    if (!r.ok()) {
      EXPECT_TRUE(one_line(r.error())) << r.error();
    }
  }
  for (const Bytes& bad : variants(add_c->ratchet_tree_after)) {
    auto t = Tree::decode(bad);
    if (!t.ok()) {
      EXPECT_TRUE(one_line(t.error())) << t.error();
    }
  }
  // The good commit still applies after all of that.
  ASSERT_OK(b.client->process(kGroup, add_c->commit));
}

TEST_F(ClientTest, FailedJoinStillConsumesTheKeyPackage) {
  Member a = make("a"), b = make("b");
  ASSERT_OK(a.client->create_group(kGroup));
  auto kb = b.client->create_key_package();
  ASSERT_OK(kb);
  auto add = a.client->add_member(kGroup, kb->encoded);
  ASSERT_OK(add);
  auto w = decode_from_bytes<MLSMessage>(*add->welcome);
  ASSERT_OK(w);
  auto& welcome = std::get<Welcome>(w->message);
  // Flipping the last byte of the encrypted GroupInfo makes decryption fail after the key package
  // has already been consumed. No group state is written.
  welcome.encrypted_group_info.back() ^= 1;
  auto r = b.client->join(encode_to_bytes(*w));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not decrypt the Welcome message.");
  EXPECT_EQ(*b.store->count_key_packages(), 0);
  auto g = b.store->read_group(kGroup);
  ASSERT_OK(g);
  EXPECT_FALSE(g->has_value());
  // Other message kinds are not Welcomes.
  EXPECT_EQ(b.client->join(add->commit).error(), "expected a welcome");
  // process looks up a stored group by id, and B has none, so the Welcome is refused with that id
  // in the message.
  EXPECT_EQ(b.client->process(kGroup, *add->welcome).error(),
            "no group " + std::string(kGroup.begin(), kGroup.end()));
}

TEST_F(ClientTest, ProposalsByReferenceAndPendingProposalBlocksSending) {
  Member a = make("a"), b = make("b"), c = make("c");
  ASSERT_OK(a.client->create_group(kGroup));
  auto kb = b.client->create_key_package();
  ASSERT_OK(kb);
  auto add_b = a.client->add_member(kGroup, kb->encoded);
  ASSERT_OK(add_b);
  ASSERT_OK(b.client->join(*add_b->welcome));

  // B proposes adding C; A caches it and commits it by reference.
  auto kc = c.client->create_key_package();
  ASSERT_OK(kc);
  auto bg = b.client->load_group(kGroup);
  ASSERT_OK(bg);
  // The proposal is built by hand as B's signed PublicMessage at B's current epoch and protected
  // with the membership key.
  FramedContent fc;
  fc.group_id = kGroup;
  fc.epoch = bg->epoch();
  fc.sender = Sender{SenderType::member, bg->own_leaf()};
  fc.content = Proposal{Add{kc->key_package}};
  auto ac =
      sign_content(WireFormat::public_message, fc, b.client->signer().private_key, bg->context());
  ASSERT_OK(ac);
  auto pm = protect_public(*ac, bg->context(), bg->secrets().membership_key);
  ASSERT_OK(pm);
  Bytes proposal = encode_to_bytes(MLSMessage{kProtocolVersionMls10, *pm});
  // Dropped when the caller does not keep proposals: nothing blocks sending then.
  auto dropped = a.client->process(kGroup, proposal, false);
  ASSERT_OK(dropped);
  EXPECT_EQ(dropped->kind, ProcessedMessage::Kind::proposal);
  EXPECT_TRUE(a.client->load_group(kGroup)->pending_proposals().empty());
  // With the default argument the proposal is kept pending, which blocks encrypt until a commit
  // clears it.
  auto r = a.client->process(kGroup, proposal);
  ASSERT_OK(r);
  EXPECT_EQ(r->kind, ProcessedMessage::Kind::proposal);
  EXPECT_EQ(a.client->encrypt(kGroup, bytes_of("x")).error(),
            "Can't create message because a pending proposal exists.");
  // B rejects its own proposal as coming from itself.
  EXPECT_EQ(b.client->process(kGroup, proposal).error(), "The message was sent by this member.");
  // A commit with no new proposals includes the cached one by reference and yields C's Welcome.
  auto commit = a.client->commit(kGroup, {});
  ASSERT_OK(commit);
  auto cm = decode_from_bytes<MLSMessage>(commit->commit);
  ASSERT_OK(cm);
  const auto& content = std::get<PublicMessage>(cm->message).content;
  EXPECT_TRUE(std::get<Commit>(content.content).proposals.at(0).is_reference());
  ASSERT_OK(c.client->join(*commit->welcome));
  say(c, {&a}, "joined by reference");
}

// Opens one file through two handles to check that migrations do not rerun, the journal stays in
// delete mode, and an immediate begin on one handle makes the other handle's begin fail.
TEST(StoreTest, JournalMigrationsAndImmediateTransactions) {
  fs::path dir = fs::temp_directory_path() / ("vyr-mls-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "mls.sqlite").string();
  {
    auto s1 = Store::open(path);
    ASSERT_OK(s1);
    EXPECT_EQ((*s1)->schema_version(), kSchemaVersion);
    // The second handle gets 50 as its busy time-out, so a contested begin fails instead of
    // waiting long.
    auto s2 = Store::open(path, 50);
    ASSERT_OK(s2);
    EXPECT_EQ((*s2)->schema_version(), kSchemaVersion);  // a second open applies nothing twice

    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((*s1)->handle(), "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "delete");
    sqlite3_finalize(st);

    // The second writer waits out its busy time-out and then fails, instead of corrupting.
    ASSERT_OK((*s1)->begin());
    // begin on s2 fails while s1 only holds an open transaction, which shows that begin takes the
    // write lock at once rather than at the first write.
    Status busy = (*s2)->begin();
    EXPECT_FALSE(busy.ok());
    ASSERT_OK((*s1)->commit());
    ASSERT_OK((*s2)->begin());
    (*s2)->rollback();

    // A caller's outer transaction can take an inner operation back with it.
    auto kp = generate_signature_key_pair();
    ASSERT_OK(kp);
    ASSERT_OK((*s1)->begin());
    {
      // Inside s1's outer transaction, the inner commit does not make the write durable, so the
      // outer rollback removes it.
      Store::Transaction inner(**s1);
      ASSERT_OK(inner.status());
      ASSERT_OK((*s1)->write_signature_key(*kp));
      ASSERT_OK(inner.commit());
    }
    (*s1)->rollback();
    auto gone = (*s1)->read_signature_key(kp->public_key);
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());

    // Outside any transaction the write persists and reads back the same private key.
    ASSERT_OK((*s1)->write_signature_key(*kp));
    auto back = (*s1)->read_signature_key(kp->public_key);
    ASSERT_OK(back);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->private_key, kp->private_key);
    // The table answers the caller's own SQL by its documented columns.
    std::string sql = std::string("SELECT provider_version FROM ") + kSignatureKeyTable;
    sqlite3_prepare_v2((*s1)->handle(), sql.c_str(), -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kSignatureKeyProviderVersion);
    sqlite3_finalize(st);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyr::mls
