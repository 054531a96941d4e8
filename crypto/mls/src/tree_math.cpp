/*
 * Node-index arithmetic for an array-stored tree: both path functions walk parent links up to the
 * root of an n-leaf tree.
 */
#include "vyr/mls/tree_math.h"

namespace vyr::mls::tree {

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n) {
  std::vector<NodeIndex> d;
  NodeIndex r = root(n);
  while (x != r) {
    x = parent(x, n);
    d.push_back(x);
  }
  return d;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n) {
  std::vector<NodeIndex> out;
  NodeIndex r = root(n);
  while (x != r) {
    out.push_back(sibling(x, n));
    x = parent(x, n);
  }
  return out;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  uint32_t lx = level(x) + 1;
  uint32_t ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  // Neither index contains the other, so both are shifted right until they are equal. For example,
  // 0 and 2 meet after k=2, which gives 0+2-1=1.
  return (x << k) + (NodeIndex{1} << (k - 1)) - 1;
}

}  // namespace vyr::mls::tree
