/*
 * Checks the array-based tree arithmetic: node width, root, children, parent and sibling for every
 * node of each vector tree size, plus direct paths, copaths and common ancestors on an eight-leaf
 * tree.
 */
#include "vyr/mls/tree_math.h"

#include <gtest/gtest.h>

#include <optional>

#include "vector_support.h"

namespace vyr::mls::tree {
namespace {

// The vectors write null where a node has no such neighbour.
std::optional<uint32_t> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<uint32_t>();
}

TEST(MlsTreeMath, Vectors) {
  VYR_LOAD_VECTORS(vectors, "test-vectors/tree-math.json");
  size_t n = 0;
  for (const auto& v : vectors) {
    uint32_t leaves = v["n_leaves"];
    uint32_t width = node_width(leaves);
    ASSERT_EQ(width, v["n_nodes"].get<uint32_t>());
    ASSERT_EQ(root(leaves), v["root"].get<uint32_t>());
    NodeIndex r = root(leaves);
    for (NodeIndex x = 0; x < width; ++x) {
      std::optional<uint32_t> l, rt, p, s;
      // Leaves have no children and the root has no parent or sibling, so those stay empty and
      // must match null in the vector.
      if (!is_leaf(x)) {
        l = left(x);
        rt = right(x);
      }
      if (x != r) {
        p = parent(x, leaves);
        s = sibling(x, leaves);
      }
      EXPECT_EQ(l, opt(v["left"][x])) << leaves << " " << x;
      EXPECT_EQ(rt, opt(v["right"][x])) << leaves << " " << x;
      EXPECT_EQ(p, opt(v["parent"][x])) << leaves << " " << x;
      EXPECT_EQ(s, opt(v["sibling"][x])) << leaves << " " << x;
    }
    ++n;
  }
  EXPECT_EQ(n, vectors.size());
  testing::report("tree-math.json", n);
}

TEST(MlsTreeMath, PathsAndAncestors) {
  // Eight leaves: root 7; leaf 0 climbs 1, 3, 7 with copath 2, 5, 11.
  EXPECT_EQ(direct_path(0, 8), (std::vector<NodeIndex>{1, 3, 7}));
  EXPECT_EQ(copath(0, 8), (std::vector<NodeIndex>{2, 5, 11}));
  EXPECT_TRUE(direct_path(7, 8).empty());
  // Nodes 0 and 2 are leaves 0 and 1 under parent 1; node 3 is an ancestor of node 4; and a node
  // is its own common ancestor.
  EXPECT_EQ(common_ancestor(0, 2), 1u);
  EXPECT_EQ(common_ancestor(0, 14), 7u);
  EXPECT_EQ(common_ancestor(4, 6), 5u);
  EXPECT_EQ(common_ancestor(3, 4), 3u);
  EXPECT_EQ(common_ancestor(6, 6), 6u);
}

}  // namespace
}  // namespace vyr::mls::tree
