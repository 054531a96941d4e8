/*
 * Checks TreeKEM update paths: merging a received path into the public tree, decrypting it with
 * each member's private keys, and creating a new path that every other member can read.
 * TreeKemCase gathers one vector entry's tree, context and per-leaf private keys, and each path is
 * applied to copies so every sender starts from the same tree. The tamper test confirms that
 * merge_update_path refuses a path whose node key was changed or whose node list is short.
 */
#include "vyr/mls/treekem.h"

#include <gtest/gtest.h>

#include "vector_support.h"

namespace vyr::mls {
namespace {

using testing::hex;
using testing::report;

struct TreeKemCase {
  Tree tree;
  Bytes group_id;
  GroupContext context;  // tree hash filled per use
  std::map<LeafIndex, TreePrivateKeys> privs;
  std::map<LeafIndex, Bytes> signature_privs;

  // Encodes the context with the tree hash after the merge, since the tree hash changes with each
  // path.
  Bytes context_for(ByteView tree_hash) const {
    GroupContext c = context;
    c.tree_hash.assign(tree_hash.begin(), tree_hash.end());
    return encode_to_bytes(c);
  }
};

TEST(TreeKemVectors, ProcessAndCreateUpdatePaths) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/treekem.json");
  size_t checked = 0, skipped = 0, paths = 0;
  for (size_t k = 0; k < vectors.size(); ++k) {
    const auto& v = vectors[k];
    if (v["cipher_suite"].get<int>() != kCipherSuite) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("entry " + std::to_string(k));
    TreeKemCase c;
    auto tree = Tree::decode(hex(v["ratchet_tree"]));
    ASSERT_OK(tree);
    c.tree = *tree;
    c.group_id = hex(v["group_id"]);
    c.context.group_id = c.group_id;
    c.context.epoch = v["epoch"].get<uint64_t>();
    c.context.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
    for (const auto& lp : v["leaves_private"]) {
      LeafIndex i = lp["index"].get<uint32_t>();
      TreePrivateKeys p;
      p.own_leaf = i;
      // A leaf's own key sits at its leaf's node index; each path secret gives the key pair of the
      // node it names.
      p.keys[tree::leaf_to_node(i)] = SecretBytes(hex(lp["encryption_priv"]));
      for (const auto& ps : lp["path_secrets"]) {
        auto kp = node_key_pair(hex(ps["path_secret"]));
        ASSERT_OK(kp);
        p.keys[ps["node"].get<uint32_t>()] = kp->private_key;
      }
      EXPECT_TRUE(p.consistent_with(c.tree)) << "private state of leaf " << i;
      c.privs[i] = p;
      c.signature_privs[i] = hex(lp["signature_priv"]);
    }

    for (const auto& up : v["update_paths"]) {
      LeafIndex sender = up["sender"].get<uint32_t>();
      SCOPED_TRACE("sender " + std::to_string(sender));
      auto path = decode_from_bytes<UpdatePath>(hex(up["update_path"]));
      ASSERT_OK(path);
      Tree merged = c.tree;
      ASSERT_OK(merge_update_path(merged, sender, *path));
      EXPECT_TRUE(merged.parent_hashes_valid());
      EXPECT_HEX_EQ(merged.root_hash(), hex(up["tree_hash_after"]));
      Bytes ctx = c.context_for(merged.root_hash());
      for (auto& [j, priv] : c.privs) {
        if (j == sender) continue;
        // A copy, since decryption updates the private keys and each path must start from the
        // member's state before it.
        TreePrivateKeys p = priv;
        SecretBytes decrypted;
        auto commit = decrypt_update_path(merged, p, sender, *path, {}, ctx, &decrypted);
        ASSERT_OK(commit);
        EXPECT_HEX_EQ(decrypted, hex(up["path_secrets"][j]));
        EXPECT_HEX_EQ(*commit, hex(up["commit_secret"]));
      }

      // Our own path from the same sender must be readable by every other member.
      Tree mine = c.tree;
      TreePrivateKeys sp = c.privs[sender];
      auto created =
          create_update_path(mine, sp, sender, *c.tree.leaf(sender), c.signature_privs[sender],
                             c.group_id, {}, [&](ByteView th) { return c.context_for(th); });
      ASSERT_OK(created);
      EXPECT_TRUE(sp.consistent_with(mine));
      Tree theirs = c.tree;
      ASSERT_OK(merge_update_path(theirs, sender, created->path));
      // The sender's tree after creation must equal what a receiver gets by merging the created
      // path.
      EXPECT_EQ(theirs, mine);
      EXPECT_TRUE(theirs.parent_hashes_valid());
      Bytes ctx2 = c.context_for(theirs.root_hash());
      for (auto& [j, priv] : c.privs) {
        if (j == sender) continue;
        TreePrivateKeys p = priv;
        auto commit = decrypt_update_path(theirs, p, sender, created->path, {}, ctx2);
        ASSERT_OK(commit);
        EXPECT_HEX_EQ(*commit, created->commit_secret);
        EXPECT_TRUE(p.consistent_with(theirs));
      }
      ++paths;
    }
    ++checked;
  }
  report("treekem.json", checked, skipped, "other cipher suites");
  std::cout << "[vectors] treekem.json: " << paths << " update paths processed and re-created"
            << std::endl;
  EXPECT_GT(checked, 0u);
}

// A path whose leaf claims another parent hash, or that has too few nodes, is refused.
TEST(TreeKemFaults, TamperedPathsAreRefused) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/treekem.json");
  for (const auto& v : vectors) {
    if (v["cipher_suite"].get<int>() != kCipherSuite) continue;
    auto tree = Tree::decode(hex(v["ratchet_tree"]));
    ASSERT_OK(tree);
    const auto& up = v["update_paths"][0];
    auto path = decode_from_bytes<UpdatePath>(hex(up["update_path"]));
    ASSERT_OK(path);
    // Without path nodes there is nothing to flip or pop.
    if (path->nodes.empty()) continue;
    LeafIndex sender = up["sender"].get<uint32_t>();
    UpdatePath wrong_hash = *path;
    // Flips one bit of the first path node's key, so the parent hashes recomputed along the path
    // no longer match.
    wrong_hash.nodes[0].encryption_key[3] ^= 0x40;
    UpdatePath short_path = *path;
    short_path.nodes.pop_back();
    for (const UpdatePath* p : {&wrong_hash, &short_path}) {
      Tree t = *tree;
      EXPECT_FALSE(merge_update_path(t, sender, *p).ok());
    }
    // One entry of the implemented suite is enough for this check.
    return;
  }
}

}  // namespace
}  // namespace vyr::mls
