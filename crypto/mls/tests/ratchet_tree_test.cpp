/*
 * Checks the ratchet tree against interop vectors and against single faults. TreeOperations
 * applies one Add, Update or Remove proposal to a decoded tree and compares the encoding and root
 * hash. TreeValidation checks per-node resolutions and tree hashes plus the tree-wide parent-hash,
 * unmerged-leaf and key-uniqueness checks. TreeFaults takes a valid tree from the vectors and
 * breaks one thing per test; the last tests cover decoding errors and how adding and removing
 * leaves grow and shrink the tree.
 */
#include "vyr/mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include "vector_support.h"

namespace vyr::mls {
namespace {

using testing::hex;
using testing::report;

TEST(RatchetTreeVectors, TreeOperations) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/tree-operations.json");
  size_t checked = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE("entry " + std::to_string(checked));
    auto before = Tree::decode(hex(v["tree_before"]));
    ASSERT_OK(before);
    EXPECT_HEX_EQ(before->root_hash(), hex(v["tree_hash_before"]));
    auto proposal = decode_from_bytes<Proposal>(hex(v["proposal"]));
    ASSERT_OK(proposal);
    // A copy, so the decoded before-tree stays as it was.
    Tree t = *before;
    LeafIndex sender = v["proposal_sender"].get<uint32_t>();
    // Add ignores the sender and takes the leftmost free leaf; Update replaces the sender's own
    // leaf; Remove names its leaf in the proposal.
    if (auto* add = std::get_if<Add>(&proposal->content)) {
      t.add_leaf(add->key_package.leaf_node);
    } else if (auto* upd = std::get_if<Update>(&proposal->content)) {
      t.update_leaf(sender, upd->leaf_node);
    } else if (auto* rem = std::get_if<Remove>(&proposal->content)) {
      t.remove_leaf(rem->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_HEX_EQ(t.encode(), hex(v["tree_after"]));
    EXPECT_HEX_EQ(t.root_hash(), hex(v["tree_hash_after"]));
    ++checked;
  }
  report("tree-operations.json", checked);
  // Every entry must be checked, since this file has no suite filter.
  EXPECT_EQ(checked, vectors.size());
}

TEST(RatchetTreeVectors, TreeValidation) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/tree-validation.json");
  size_t checked = 0, skipped = 0;
  for (size_t k = 0; k < vectors.size(); ++k) {
    const auto& v = vectors[k];
    if (v["cipher_suite"].get<int>() != kCipherSuite) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("entry " + std::to_string(k));
    auto t = Tree::decode(hex(v["tree"]));
    ASSERT_OK(t);
    const auto& res = v["resolutions"];
    const auto& hashes = v["tree_hashes"];
    // Node indices run over the whole node array, parents included, with one resolution and one
    // hash per node.
    for (NodeIndex n = 0; n < res.size(); ++n) {
      auto expect = res[n].get<std::vector<uint32_t>>();
      EXPECT_EQ(t->resolution(n), std::vector<NodeIndex>(expect.begin(), expect.end()))
          << "resolution of node " << n;
      EXPECT_HEX_EQ(t->tree_hash(n), hex(hashes[n])) << "tree hash of node " << n;
    }
    EXPECT_TRUE(t->parent_hashes_valid());
    EXPECT_TRUE(t->unmerged_leaves_valid());
    EXPECT_TRUE(t->keys_unique());
    Bytes group_id = hex(v["group_id"]);
    for (LeafIndex i = 0; i < t->leaf_count(); ++i) {
      if (const LeafNode* l = t->leaf(i)) {
        Status s = validate_leaf_node(*l, group_id, i, {});
        EXPECT_OK(s) << "leaf " << i;
      }
    }
    ++checked;
  }
  report("tree-validation.json", checked, skipped, "other cipher suites");
  EXPECT_GT(checked, 0u);
}

// A small fixture: a valid tree from the vectors, then one fault at a time.
class TreeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    VYR_LOAD_VECTORS(vectors, "test-vectors/tree-validation.json");
    // The unmerged-leaves entry of suite 1 (get_tree(7) plus one add) has parents to break.
    for (const auto& v : vectors) {
      if (v["cipher_suite"].get<int>() != kCipherSuite) continue;
      auto t = Tree::decode(hex(v["tree"]));
      // A fatal failure in SetUp fails the test, and gtest then skips its body.
      ASSERT_OK(t);
      // The first tree of the implemented suite with at least eight leaves has parents deep enough
      // to break.
      if (t->leaf_count() >= 8) {
        tree_ = *t;
        return;
      }
    }
    FAIL() << "no suitable tree";
  }
  Tree tree_;
};

TEST_F(TreeFaults, ChangedParentKeyBreaksParentHash) {
  ASSERT_TRUE(tree_.parent_hashes_valid());
  ParentNode* p = tree_.parent_node_mut(tree_.root());
  ASSERT_NE(p, nullptr);
  // Flipping one bit of the root's key changes the hash that the parent-hash fields below it must
  // match.
  p->encryption_key[0] ^= 1;
  EXPECT_FALSE(tree_.parent_hashes_valid());
}

TEST_F(TreeFaults, DuplicateKeysAndBadUnmergedLeavesAreFound) {
  ParentNode* p = tree_.parent_node_mut(tree_.root());
  ASSERT_NE(p, nullptr);
  Tree dup = tree_;
  // Copies keep tree_ intact: one gets a root sharing leaf 0's encryption key, the other an
  // unmerged leaf past the last leaf.
  dup.parent_node_mut(dup.root())->encryption_key = dup.leaf(0)->encryption_key;
  EXPECT_FALSE(dup.keys_unique());
  Tree bad = tree_;
  bad.parent_node_mut(bad.root())->unmerged_leaves.push_back(bad.leaf_count() + 3);
  EXPECT_FALSE(bad.unmerged_leaves_valid());
  // A joiner may meet such a tree: the other checks must run over it without harm, and the
  // bogus entries never show up in a resolution.
  bad.parent_node_mut(bad.root())->unmerged_leaves.push_back(0x80000001u);
  // Only that the call returns is checked; its result on such a tree does not matter.
  static_cast<void>(bad.parent_hashes_valid());
  for (NodeIndex n : bad.resolution(bad.root())) EXPECT_LT(n, bad.node_count());
}

TEST(RatchetTreeDecode, MalformedTreesFailWithOneLine) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each byte string must fail to decode, with an error message of a single line.
  const Case cases[] = {
      {"empty", {0x00}},
      {"trailing blank", {0x01, 0x00}},
      {"truncated", {0x05, 0x01, 0x01}},
      {"parent at leaf position", {0x04, 0x01, 0x02, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto t = Tree::decode(c.bytes);
    EXPECT_FALSE(t.ok()) << c.name;
    if (!t.ok()) {
      EXPECT_EQ(t.error().find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST(RatchetTreeShape, AddExtendsAndRemoveTruncates) {
  LeafNode a;
  a.encryption_key = {1};
  Tree t = Tree::with_leaf(a);
  for (uint8_t k = 2; k <= 5; ++k) {
    LeafNode l;
    l.encryption_key = {k};
    t.add_leaf(l);
  }
  // Five leaves give a count of eight, since the leaf count rounds up to a power of two.
  EXPECT_EQ(t.leaf_count(), 8u);
  t.remove_leaf(4);
  // Leaf 4 was the last occupied leaf, so removing it drops the blank right half and halves the
  // count to four.
  EXPECT_EQ(t.leaf_count(), 4u);
  // Leaf 1 has occupied leaves to its right, so removing it only blanks it.
  t.remove_leaf(1);
  EXPECT_EQ(t.leaf_count(), 4u);  // leaves 2 and 3 remain on the right
  LeafNode f;
  f.encryption_key = {9};
  f.signature_key = {7, 7};
  EXPECT_EQ(t.add_leaf(f), 1u);  // the leftmost blank is reused
  t.add_leaf(f);                 // a second leaf with the same key lands further right
  // Two leaves carry signature key {7,7}, and the lookup returns the lower index.
  EXPECT_EQ(t.find_signature_key(Bytes{7, 7}), std::optional<LeafIndex>(1));
  EXPECT_EQ(t.find_signature_key(Bytes{7}), std::nullopt);  // a prefix is no match
}

}  // namespace
}  // namespace vyr::mls
