// Index arithmetic of the array representation of a ratchet tree: leaves at even node indices,
// parents at odd ones, trees of 2^k leaves. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace vyr::mls::tree {

using NodeIndex = uint32_t;
using LeafIndex = uint32_t;

constexpr NodeIndex leaf_to_node(LeafIndex leaf) { return 2 * leaf; }
// REQUIRES: is_leaf(x)
constexpr LeafIndex node_to_leaf(NodeIndex x) { return x / 2; }
constexpr bool is_leaf(NodeIndex x) { return (x & 1) == 0; }

// floor(log2(x)), with log2(0) = 0.
constexpr uint32_t log2(uint32_t x) {
  uint32_t k = 0;
  while (x >> (k + 1)) ++k;
  return k;
}

// Leaves are level 0, their parents level 1, and so on.
constexpr uint32_t level(NodeIndex x) {
  uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}

// Nodes needed for `n` leaves.
constexpr uint32_t node_width(uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

// REQUIRES: n >= 1
constexpr NodeIndex root(uint32_t n) { return (NodeIndex{1} << log2(node_width(n))) - 1; }

// REQUIRES: !is_leaf(x)
constexpr NodeIndex left(NodeIndex x) { return x ^ (NodeIndex{1} << (level(x) - 1)); }
constexpr NodeIndex right(NodeIndex x) { return x ^ (NodeIndex{3} << (level(x) - 1)); }

// REQUIRES: x != root(n)
constexpr NodeIndex parent(NodeIndex x, uint32_t /*n*/) {
  uint32_t k = level(x);
  NodeIndex b = (x >> (k + 1)) & 1;
  return (x | (NodeIndex{1} << k)) ^ (b << (k + 1));
}

// REQUIRES: x != root(n)
constexpr NodeIndex sibling(NodeIndex x, uint32_t n) {
  NodeIndex p = parent(x, n);
  return x < p ? right(p) : left(p);
}

// The nodes from x's parent up to the root, leaf side first.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n);
// The siblings of x and of each node of its direct path but the root, leaf side first.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n);
// The lowest node whose subtree holds both x and y.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);

}  // namespace vyr::mls::tree
