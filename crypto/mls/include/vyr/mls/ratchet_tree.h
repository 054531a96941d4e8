// The public ratchet tree of a group: leaf and parent nodes in the array representation,
// resolutions, filtered direct paths, tree hashes, parent hashes, adding, updating and removing
// leaves with extension and truncation, and the checks a joiner runs on a tree it is given.
//
// A Tree is a value: copy it to try a change and keep the copy only on success. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/messages.h"
#include "vyr/mls/tree_math.h"
#include "vyr/util/result.h"

namespace vyr::mls {

using NodeIndex = tree::NodeIndex;

class Tree {
 public:
  Tree() = default;

  // A tree from the wire form (optional<Node> ratchet_tree<V>): the last entry must be a node,
  // leaves must sit at even and parents at odd positions; the tree is then filled with blanks
  // up to a power-of-two number of leaves. Fails with one line naming the fault.
  static Result<Tree> from_nodes(const RatchetTree& nodes);
  static Result<Tree> decode(ByteView bytes);
  // A one-member tree.
  static Tree with_leaf(LeafNode leaf);

  // The wire form without trailing blank nodes, and its encoding.
  RatchetTree to_nodes() const;
  Bytes encode() const;

  // Leaves of the full tree (always a power of two, at least 1).
  uint32_t leaf_count() const { return leaf_count_; }
  uint32_t node_count() const { return static_cast<uint32_t>(nodes().size()); }
  NodeIndex root() const { return tree::root(leaf_count_); }

  bool blank(NodeIndex n) const { return n >= nodes().size() || !nodes()[n].has_value(); }
  // Null when blank or out of range.
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex n) const;
  ParentNode* parent_node_mut(NodeIndex n);
  // The HPKE public key of a non-blank node (empty for a blank one).
  const Bytes& encryption_key(NodeIndex n) const;

  // Resolution of a node: itself when non-blank, plus a parent's unmerged leaves; the
  // resolutions of the children when blank. `exclude` leaves (new joiners) are left out.
  std::vector<NodeIndex> resolution(NodeIndex n, const std::vector<LeafIndex>& exclude = {}) const;
  // The direct path of `leaf` without nodes whose copath child has an empty resolution, and
  // the copath child of each kept node, in the same order (leaf side first).
  struct PathStep {
    NodeIndex node;
    NodeIndex copath_child;
  };
  std::vector<PathStep> filtered_direct_path(LeafIndex leaf) const;

  // Tree hash of node `n` (of the root when omitted).
  Bytes tree_hash(NodeIndex n) const;
  Bytes root_hash() const { return tree_hash(root()); }
  // Tree hash of `n` in the tree where every leaf of `removed` is blank and taken out of all
  // unmerged-leaf lists (the "original sibling tree hash").
  Bytes tree_hash_without(NodeIndex n, const std::vector<LeafIndex>& removed) const;
  // Hash(ParentHashInput) of parent `p` with copath child `s`.
  Bytes parent_hash(NodeIndex p, NodeIndex s) const;

  // Leftmost blank leaf (extending the tree when full), the unmerged lists of its non-blank
  // ancestors updated, the leaf set.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces the leaf and blanks its direct path.
  void update_leaf(LeafIndex i, LeafNode leaf);
  // Blanks the leaf and its direct path, then truncates.
  void remove_leaf(LeafIndex i);
  // Drops the right half while it holds no non-blank leaf.
  void truncate();
  // Sets a node (tests and path merges). REQUIRES: n < node_count(), kind matching position.
  void set_node(NodeIndex n, std::optional<Node> node);
  void blank_direct_path(LeafIndex i);

  // Every non-blank parent node is parent-hash valid (chained to a leaf).
  bool parent_hashes_valid() const;
  // Unmerged-leaf entries name non-blank descendant leaves, and every non-blank node between
  // such a leaf and the parent lists it too.
  bool unmerged_leaves_valid() const;
  // No HPKE key appears in two nodes; no signature key in two leaves.
  bool keys_unique() const;
  // Leaf `i` whose leaf node equals `leaf`.
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;
  // The lowest occupied leaf whose signature key has exactly these bytes.
  std::optional<LeafIndex> find_signature_key(ByteView signature_key) const;

  bool operator==(const Tree& o) const { return nodes() == o.nodes(); }

 private:
  void extend();
  Bytes hash_rec(NodeIndex n, const std::vector<LeafIndex>* removed) const;

  // Copies of a tree share the nodes until one of them changes (group states are copied on
  // every operation, and large trees are costly to copy).
  using Nodes = std::vector<std::optional<Node>>;
  const Nodes& nodes() const {
    static const Nodes kEmpty;
    return nodes_ ? *nodes_ : kEmpty;
  }
  Nodes& nodes_mut() {
    if (!nodes_) {
      nodes_ = std::make_shared<Nodes>();
    } else if (nodes_.use_count() > 1) {
      nodes_ = std::make_shared<Nodes>(*nodes_);
    }
    return *nodes_;
  }

  uint32_t leaf_count_ = 0;
  std::shared_ptr<Nodes> nodes_;
};

// Checks of one leaf node as it stands in a tree or is offered to it: the signature (over the
// group id and leaf index for update and commit leaves), that its extensions are listed in its
// capabilities, and that it supports the credential types and required capabilities of the
// group. The returned texts name the failed check.
Status validate_leaf_node(const LeafNode& leaf, ByteView group_id, LeafIndex index,
                          const std::vector<Extension>& group_extensions);
// The same checks without the signature.
Status validate_leaf_capabilities(const LeafNode& leaf,
                                  const std::vector<Extension>& group_extensions);

// That every member of `tree` supports the credential type of every other member, so a leaf
// with a credential type some member cannot verify, or one that cannot verify the credentials
// already in use, is refused wherever a leaf enters the tree.
Status validate_credential_support(const Tree& tree);

}  // namespace vyr::mls
