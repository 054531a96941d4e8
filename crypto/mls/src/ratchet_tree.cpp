/*
 * Holds the group's ratchet tree as a flat array of optional nodes, with parents at odd indices
 * and leaves at even ones. leaf_count_ is kept at a power of two and the array at that tree's node
 * width. from_nodes and decode pad a received list out to that width, while to_nodes and encode
 * trim trailing blanks back off. Adding, updating and removing leaves edit the array and the
 * unmerged-leaf lists, and removal shrinks the tree again. Resolutions, tree hashes and parent
 * hashes are read from this array, and the validators check parent hashes, unmerged leaves, key
 * uniqueness and leaf capabilities against it.
 */
#include "vyr/mls/ratchet_tree.h"

#include <algorithm>
#include <map>
#include <string>
#include <set>

#include "vyr/mls/crypto.h"

namespace vyr::mls {
namespace {

constexpr uint8_t kNodeTypeLeaf = 1;
constexpr uint8_t kNodeTypeParent = 2;

// The span of node indices covered by the subtree under `n`.
bool in_subtree(NodeIndex x, NodeIndex n) {
  // A node at level k spans half nodes on each side: for n = 3 at level 2, half is 3 and the span
  // is 0 to 6. The sum form avoids subtracting past zero.
  uint32_t half = (uint32_t{1} << tree::level(n)) - 1;
  return x + half >= n && x <= n + half;
}

// Returns the smallest power-of-two leaf count whose node width reaches the given number of
// entries.
uint32_t full_leaves_for_nodes(size_t entries) {
  uint32_t leaves = 1;
  while (tree::node_width(leaves) < entries) leaves *= 2;
  return leaves;
}

// Types in these fixed ranges count as supported without being listed in a leaf's capabilities.
bool default_extension(ExtensionType t) { return t >= 1 && t <= 5; }
bool default_proposal(ProposalType t) { return t >= 1 && t <= 7; }

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Result<Tree> Tree::from_nodes(const RatchetTree& nodes) {
  if (nodes.empty()) return err("ratchet tree is empty");
  if (!nodes.back()) return err("ratchet tree ends with a blank node");
  // Caps the size so the leaf count and node indices stay within 32 bits.
  if (nodes.size() > (size_t{1} << 31)) return err("ratchet tree is too large");
  Tree t;
  t.leaf_count_ = full_leaves_for_nodes(nodes.size());
  t.nodes_mut().assign(tree::node_width(t.leaf_count_), std::nullopt);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // A present node must match the kind its index implies, leaf or parent; blanks may sit
    // anywhere except the end.
    if (nodes[i]->is_leaf() != tree::is_leaf(static_cast<NodeIndex>(i))) {
      return err("ratchet tree has a node of the wrong type at index " + std::to_string(i));
    }
    t.nodes_mut()[i] = nodes[i];
  }
  return t;
}

Result<Tree> Tree::decode(ByteView bytes) {
  auto nodes = decode_from_bytes<RatchetTree>(bytes);
  if (!nodes) return std::move(nodes).take_error();
  return from_nodes(*nodes);
}

Tree Tree::with_leaf(LeafNode leaf) {
  Tree t;
  t.leaf_count_ = 1;
  t.nodes_mut().assign(1, Node{std::move(leaf)});
  return t;
}

RatchetTree Tree::to_nodes() const {
  size_t end = nodes().size();
  while (end > 0 && !nodes()[end - 1]) --end;
  return RatchetTree(nodes().begin(), nodes().begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes Tree::encode() const { return encode_to_bytes(to_nodes()); }

const LeafNode* Tree::leaf(LeafIndex i) const {
  NodeIndex n = tree::leaf_to_node(i);
  // Returns null for an index past the leaf count or a blank leaf; the bound check comes first, so
  // the array is never read out of range.
  if (i >= leaf_count_ || !nodes()[n]) return nullptr;
  return &nodes()[n]->leaf();
}

const ParentNode* Tree::parent_node(NodeIndex n) const {
  if (n >= nodes().size() || tree::is_leaf(n) || !nodes()[n]) return nullptr;
  return &nodes()[n]->parent();
}

ParentNode* Tree::parent_node_mut(NodeIndex n) {
  if (n >= nodes().size() || tree::is_leaf(n) || !nodes()[n]) return nullptr;
  return &std::get<ParentNode>(nodes_mut()[n]->value);
}

const Bytes& Tree::encryption_key(NodeIndex n) const {
  // Blank nodes get a reference to this static empty value, which stays valid for the program's
  // lifetime.
  static const Bytes kNone;
  if (blank(n)) return kNone;
  return nodes()[n]->is_leaf() ? nodes()[n]->leaf().encryption_key
                               : nodes()[n]->parent().encryption_key;
}

std::vector<NodeIndex> Tree::resolution(NodeIndex n, const std::vector<LeafIndex>& exclude) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> stack{n};
  // Depth-first, left before right, so the order matches the recursive definition.
  while (!stack.empty()) {
    NodeIndex x = stack.back();
    stack.pop_back();
    if (!blank(x)) {
      if (tree::is_leaf(x)) {
        if (!contains(exclude, tree::node_to_leaf(x))) out.push_back(x);
      } else {
        out.push_back(x);
        for (LeafIndex u : nodes()[x]->parent().unmerged_leaves) {
          // Entries naming no occupied leaf are faults that unmerged_leaves_valid() reports;
          // they never take part in a resolution.
          if (u >= leaf_count_ || blank(tree::leaf_to_node(u))) continue;
          if (!contains(exclude, u)) out.push_back(tree::leaf_to_node(u));
        }
      }
      continue;
    }
    // A blank leaf adds nothing. A blank parent is replaced by its children, right pushed before
    // left so left is popped first. For example, with root 3 blank, parent 1 present and nodes 4
    // to 6 blank, the result is 1 followed by its unmerged leaves.
    if (tree::is_leaf(x)) continue;
    stack.push_back(tree::right(x));
    stack.push_back(tree::left(x));
  }
  return out;
}

std::vector<Tree::PathStep> Tree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<PathStep> out;
  NodeIndex x = tree::leaf_to_node(leaf);
  NodeIndex r = root();
  while (x != r) {
    NodeIndex p = tree::parent(x, leaf_count_);
    NodeIndex s = tree::sibling(x, leaf_count_);
    // A step is kept only when the sibling's resolution is non-empty, so levels whose sibling
    // subtree is entirely blank are skipped.
    if (!resolution(s).empty()) out.push_back({p, s});
    x = p;
  }
  return out;
}

Bytes Tree::hash_rec(NodeIndex n, const std::vector<LeafIndex>* removed) const {
  Writer w;
  if (tree::is_leaf(n)) {
    LeafIndex li = tree::node_to_leaf(n);
    w.u8(kNodeTypeLeaf);
    // A leaf hashes its type, its leaf index, a presence byte and, if present, its full encoding;
    // leaves in removed count as blank.
    w.u32(li);
    bool present = !blank(n) && !(removed && contains(*removed, li));
    w.u8(present ? 1 : 0);
    if (present) mls::encode(w, nodes()[n]->leaf());
    return hash(w.bytes());
  }
  Bytes left = hash_rec(tree::left(n), removed);
  Bytes right = hash_rec(tree::right(n), removed);
  w.u8(kNodeTypeParent);
  if (blank(n)) {
    w.u8(0);
  } else if (removed) {
    ParentNode p = nodes()[n]->parent();
    // Leaves in removed are stripped from a copy of the unmerged list, so the stored node is
    // unchanged.
    std::erase_if(p.unmerged_leaves, [&](LeafIndex u) { return contains(*removed, u); });
    w.u8(1);
    mls::encode(w, p);
  } else {
    w.u8(1);
    mls::encode(w, nodes()[n]->parent());
  }
  // The child hashes come after the node's own fields; recursion descends one level per call.
  w.opaque(left);
  w.opaque(right);
  return hash(w.bytes());
}

Bytes Tree::tree_hash(NodeIndex n) const { return hash_rec(n, nullptr); }

Bytes Tree::tree_hash_without(NodeIndex n, const std::vector<LeafIndex>& removed) const {
  // An empty list takes the same path as tree_hash, so both give identical bytes.
  return hash_rec(n, removed.empty() ? nullptr : &removed);
}

// A blank parent contributes an empty key, an empty parent hash and the sibling's full tree hash.
// Otherwise the sibling is hashed as if p's unmerged leaves were blank.
Bytes Tree::parent_hash(NodeIndex p, NodeIndex s) const {
  const ParentNode* node = parent_node(p);
  Writer w;
  w.opaque(node ? node->encryption_key : Bytes{});
  w.opaque(node ? node->parent_hash : Bytes{});
  w.opaque(tree_hash_without(s, node ? node->unmerged_leaves : std::vector<LeafIndex>{}));
  return hash(w.bytes());
}

void Tree::extend() {
  // Doubles the leaf count, starting at one for an empty tree; resize fills the new nodes with
  // blanks.
  leaf_count_ = leaf_count_ == 0 ? 1 : leaf_count_ * 2;
  nodes_mut().resize(tree::node_width(leaf_count_));
}

LeafIndex Tree::add_leaf(LeafNode leaf) {
  LeafIndex i = 0;
  while (i < leaf_count_ && !blank(tree::leaf_to_node(i))) ++i;
  if (i == leaf_count_) extend();
  NodeIndex n = tree::leaf_to_node(i);
  // The direct path uses the possibly enlarged leaf count; each present parent on it records the
  // new leaf as unmerged.
  for (NodeIndex p : tree::direct_path(n, leaf_count_)) {
    if (ParentNode* pn = parent_node_mut(p)) pn->unmerged_leaves.push_back(i);
  }
  nodes_mut()[n] = Node{std::move(leaf)};
  return i;
}

void Tree::blank_direct_path(LeafIndex i) {
  for (NodeIndex p : tree::direct_path(tree::leaf_to_node(i), leaf_count_)) nodes_mut()[p].reset();
}

void Tree::update_leaf(LeafIndex i, LeafNode leaf) {
  nodes_mut()[tree::leaf_to_node(i)] = Node{std::move(leaf)};
  blank_direct_path(i);
}

void Tree::remove_leaf(LeafIndex i) {
  nodes_mut()[tree::leaf_to_node(i)].reset();
  blank_direct_path(i);
  truncate();
}

void Tree::truncate() {
  // Halves while the right half holds no leaves. Eight leaves with only 0 to 2 occupied shrink to
  // four, then stop because leaf 2 lies in the right half of four.
  while (leaf_count_ > 1) {
    uint32_t half = leaf_count_ / 2;
    bool right_empty = true;
    for (LeafIndex i = half; i < leaf_count_ && right_empty; ++i) {
      if (!blank(tree::leaf_to_node(i))) right_empty = false;
    }
    if (!right_empty) break;
    leaf_count_ = half;
    nodes_mut().resize(tree::node_width(leaf_count_));
  }
}

// No bounds check: n must already lie inside the array.
void Tree::set_node(NodeIndex n, std::optional<Node> node) { nodes_mut()[n] = std::move(node); }

bool Tree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes().size(); p += 2) {
    if (blank(p)) continue;
    const ParentNode& pn = nodes()[p]->parent();
    int found = 0;
    // Each child is tried as the node whose parent_hash should point at p, hashing p with the
    // other child as sibling.
    for (int side = 0; side < 2; ++side) {
      NodeIndex c = side == 0 ? tree::left(p) : tree::right(p);
      NodeIndex s = side == 0 ? tree::right(p) : tree::left(p);
      if (c >= nodes().size()) continue;
      Bytes ph = parent_hash(p, s);
      std::vector<NodeIndex> res = resolution(c);
      std::vector<NodeIndex> unmerged_in_c;
      for (LeafIndex u : pn.unmerged_leaves) {
        NodeIndex un = tree::leaf_to_node(u);
        if (in_subtree(un, c)) unmerged_in_c.push_back(un);
      }
      std::sort(unmerged_in_c.begin(), unmerged_in_c.end());
      for (NodeIndex d : res) {
        const Bytes* dph = nullptr;
        if (tree::is_leaf(d)) {
          const LeafNode& ln = nodes()[d]->leaf();
          // Only commit-sourced leaves carry a parent hash; other leaves cannot match.
          if (ln.leaf_node_source == LeafNodeSource::commit) dph = &ln.parent_hash;
        } else {
          dph = &nodes()[d]->parent().parent_hash;
        }
        if (!dph || *dph != ph) continue;
        std::vector<NodeIndex> rest;
        for (NodeIndex x : res) {
          if (x != d) rest.push_back(x);
        }
        std::sort(rest.begin(), rest.end());
        // A match also needs the rest of the child's resolution to equal p's unmerged leaves under
        // that child, compared sorted.
        if (rest == unmerged_in_c) ++found;
      }
    }
    // Exactly one match across both children is required for every present parent; a tree with no
    // present parents passes.
    if (found != 1) return false;
  }
  return true;
}

bool Tree::unmerged_leaves_valid() const {
  for (NodeIndex p = 1; p < nodes().size(); p += 2) {
    if (blank(p)) continue;
    for (LeafIndex u : nodes()[p]->parent().unmerged_leaves) {
      NodeIndex un = tree::leaf_to_node(u);
      // Each unmerged leaf must be in range, present and below p, and every present parent between
      // it and p must list it too.
      if (u >= leaf_count_ || blank(un) || !in_subtree(un, p)) return false;
      for (NodeIndex a = tree::parent(un, leaf_count_); a != p; a = tree::parent(a, leaf_count_)) {
        if (!blank(a) && !contains(nodes()[a]->parent().unmerged_leaves, u)) return false;
      }
    }
  }
  return true;
}

bool Tree::keys_unique() const {
  std::set<Bytes> hpke;
  std::set<Bytes> sig;
  for (NodeIndex n = 0; n < nodes().size(); ++n) {
    if (blank(n)) continue;
    // Encryption keys must differ across all present nodes, leaves and parents alike; signature
    // keys must differ across leaves.
    if (!hpke.insert(encryption_key(n)).second) return false;
    if (tree::is_leaf(n) && !sig.insert(nodes()[n]->leaf().signature_key).second) return false;
  }
  return true;
}

std::optional<LeafIndex> Tree::find_leaf(const LeafNode& leaf) const {
  for (LeafIndex i = 0; i < leaf_count_; ++i) {
    const LeafNode* l = this->leaf(i);
    if (l && *l == leaf) return i;
  }
  return std::nullopt;
}

std::optional<LeafIndex> Tree::find_signature_key(ByteView signature_key) const {
  for (LeafIndex i = 0; i < leaf_count_; ++i) {
    const LeafNode* l = leaf(i);
    if (l && equal_ct(l->signature_key, signature_key)) return i;
  }
  return std::nullopt;
}

Status validate_leaf_node(const LeafNode& leaf, ByteView group_id, LeafIndex index,
                          const std::vector<Extension>& group_extensions) {
  // The signature covers leaf_node_tbs, which binds the group id and index only for leaves not
  // from key packages.
  if (!VerifyWithLabel(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index),
                       leaf.signature)) {
    return err("The leaf node signature is not valid.");
  }
  return validate_leaf_capabilities(leaf, group_extensions);
}

Status validate_leaf_capabilities(const LeafNode& leaf,
                                  const std::vector<Extension>& group_extensions) {
  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.credential_type)) {
    return err("The leaf node's credential type is not listed in its capabilities.");
  }
  for (const Extension& e : leaf.extensions) {
    // A leaf's own extensions pass if their type is in the default range or listed in its
    // capabilities.
    if (!default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type)) {
      return err("A leaf node extension is not supported in the leaf's capabilities.");
    }
  }
  for (const Extension& e : group_extensions) {
    // Every required-capabilities extension in the group list is parsed and checked, and trailing
    // bytes make it malformed.
    if (e.extension_type != kExtensionRequiredCapabilities) continue;
    // struct { ExtensionType extension_types<V>; ProposalType proposal_types<V>;
    //          CredentialType credential_types<V>; } RequiredCapabilities;
    Reader r(e.extension_data);
    std::vector<ExtensionType> ext;
    std::vector<ProposalType> props;
    std::vector<CredentialType> creds;
    if (!mls::decode(r, ext) || !mls::decode(r, props) || !mls::decode(r, creds) ||
        !r.expect_end("required capabilities")) {
      return err("The required capabilities extension is malformed.");
    }
    for (ExtensionType t : ext) {
      if (!default_extension(t) && !contains(caps.extensions, t)) {
        return err("The leaf node does not support all required capabilities.");
      }
    }
    for (ProposalType t : props) {
      if (!default_proposal(t) && !contains(caps.proposals, t)) {
        return err("The leaf node does not support all required capabilities.");
      }
    }
    // Credential types have no default range, so each required one must be listed explicitly.
    for (CredentialType t : creds) {
      if (!contains(caps.credentials, t)) {
        return err("The leaf node does not support all required capabilities.");
      }
    }
  }
  return ok_status();
}

namespace {
std::string credential_type_name(CredentialType t) {
  switch (t) {
    case kCredentialBasic:
      return "basic";
    case kCredentialX509:
      return "x509";
    default:
      return std::to_string(t);
  }
}
}  // namespace

Status validate_credential_support(const Tree& tree) {
  // The types in use with the first leaf that holds each; in practice one or two, so checking
  // every leaf against them costs one pass over the tree.
  std::map<CredentialType, LeafIndex> in_use;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    // emplace keeps the first leaf found for each type, so errors name the lowest-indexed holder.
    if (const LeafNode* l = tree.leaf(i)) in_use.emplace(l->credential.credential_type, i);
  }
  for (LeafIndex j = 0; j < tree.leaf_count(); ++j) {
    const LeafNode* l = tree.leaf(j);
    if (!l) continue;
    // For example, with leaf 0 basic listing both types, leaf 3 x509 and leaf 5 listing only
    // basic, the error names the x509 credential of leaf 3 and the member at leaf 5.
    for (const auto& [type, holder] : in_use) {
      if (contains(l->capabilities.credentials, type)) continue;
      return err("The " + credential_type_name(type) + " credential of leaf " +
                 std::to_string(holder) + " is not supported by the member at leaf " +
                 std::to_string(j) + ".");
    }
  }
  return ok_status();
}

}  // namespace vyr::mls
