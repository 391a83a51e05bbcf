/*
 * Checks the array arithmetic of a left-balanced binary tree, where leaves sit at even node
 * indices and parents at odd ones, so a tree of n leaves spans node_width(n) indices. Recorded
 * vectors fix the width, the root and the left, right, parent and sibling of every node for
 * several leaf counts. Direct paths and copaths on an 8-leaf tree are checked by hand,
 * common_ancestor is checked against a brute-force search over direct paths, and the largest leaf
 * count is checked to keep every index within 32 bits.
 */
#include "mls/engine/tree_math.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/vectors.h"

namespace zerv::mls {
namespace {

namespace tm = tree_math;

// Directory holding the recorded vector files.
std::filesystem::path vectors() { return zerv::testing::mls_vector_dir(); }

// The vectors write null where a node has no such neighbour, for example a leaf's children, so
// null maps to nullopt.
std::optional<uint32_t> expected(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<uint32_t>();
}

// Turns an optional node into an optional plain number, so it compares directly with expected().
std::optional<uint32_t> value(std::optional<NodeIndex> n) {
  if (!n) return std::nullopt;
  return n->value;
}

TEST(TreeMath, MatchesVectors) {
  auto file = vectors() / "tree-math.json";
  ZERV_REQUIRE_VECTOR_FILE(file);
  auto cases = zerv::testing::load_json(file);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    uint32_t n = c["n_leaves"].get<uint32_t>();
    SCOPED_TRACE("n_leaves " + std::to_string(n));
    // Width is compared as 64-bit because a tree of 2^31 leaves needs 2^32 - 1 indices.
    EXPECT_EQ(tm::node_width(n), c["n_nodes"].get<uint64_t>());
    EXPECT_EQ(tm::root(n).value, c["root"].get<uint32_t>());
    // Every index in the tree is checked, including leaves, whose left and right must be absent.
    for (uint32_t i = 0; i < tm::node_width(n); ++i) {
      NodeIndex x(i);
      EXPECT_EQ(value(tm::left(x)), expected(c["left"][i])) << "left " << i;
      EXPECT_EQ(value(tm::right(x)), expected(c["right"][i])) << "right " << i;
      EXPECT_EQ(value(tm::parent(x, n)), expected(c["parent"][i])) << "parent " << i;
      EXPECT_EQ(value(tm::sibling(x, n)), expected(c["sibling"][i])) << "sibling " << i;
    }
  }
}

// Paths and common ancestors checked against their definitions on an 8-leaf tree.
TEST(TreeMath, PathsAndCommonAncestor) {
  const uint32_t n = 8;
  auto to_values = [](const std::vector<NodeIndex>& v) {
    std::vector<uint32_t> out;
    for (NodeIndex x : v) out.push_back(x.value);
    return out;
  };
  // Leaf 0 is node 0; its parents climb 1, 3, 7, and its copath holds the siblings of 0, 1 and 3,
  // which are 2, 5 and 11.
  EXPECT_EQ(to_values(tm::direct_path(NodeIndex(LeafIndex(0)), n)),
            (std::vector<uint32_t>{1, 3, 7}));
  EXPECT_EQ(to_values(tm::copath(NodeIndex(LeafIndex(0)), n)), (std::vector<uint32_t>{2, 5, 11}));
  // Node 10 is leaf 5; its copath holds the siblings of 10, 9 and 11, which are 8, 13 and 3.
  EXPECT_EQ(to_values(tm::direct_path(NodeIndex(10), n)), (std::vector<uint32_t>{9, 11, 7}));
  EXPECT_EQ(to_values(tm::copath(NodeIndex(10), n)), (std::vector<uint32_t>{8, 13, 3}));
  EXPECT_TRUE(tm::direct_path(tm::root(n), n).empty());
  EXPECT_TRUE(tm::copath(tm::root(n), n).empty());
  // In a one-leaf tree node 0 is itself the root, so it has no path.
  EXPECT_TRUE(tm::direct_path(NodeIndex(0), 1).empty());
  // An 8-leaf tree has width 15, so index 15 is the first one past its end.
  EXPECT_EQ(tm::parent(NodeIndex(15), n), std::nullopt);  // outside the tree

  // Against the lowest shared node of the two direct paths, for every pair of nodes.
  for (uint32_t a = 0; a < tm::node_width(n); ++a) {
    for (uint32_t b = 0; b < tm::node_width(n); ++b) {
      auto pa = tm::direct_path(NodeIndex(a), n);
      pa.insert(pa.begin(), NodeIndex(a));
      auto pb = tm::direct_path(NodeIndex(b), n);
      pb.insert(pb.begin(), NodeIndex(b));
      std::optional<NodeIndex> lowest;
      for (NodeIndex x : pa) {
        if (std::find(pb.begin(), pb.end(), x) != pb.end()) {
          lowest = x;
          break;
        }
      }
      // The root ends every list, so a shared node always exists.
      ASSERT_TRUE(lowest);
      EXPECT_EQ(tm::common_ancestor(NodeIndex(a), NodeIndex(b)), *lowest) << a << "," << b;
    }
  }
}

TEST(TreeMath, LargestTreeStaysInRange) {
  // 2^31 leaves is the largest count whose width, 2^32 - 1, still leaves every node index within
  // uint32_t.
  const uint32_t n = uint32_t{1} << 31;
  EXPECT_EQ(tm::node_width(n), (uint64_t{1} << 32) - 1);
  EXPECT_EQ(tm::root(n).value, (uint32_t{1} << 31) - 1);
  // 0xFFFFFFFE is 2 * (2^31 - 1), the node of the last leaf; it lies 31 levels below the root.
  NodeIndex last(uint32_t{0xFFFFFFFE});
  EXPECT_EQ(tm::direct_path(last, n).size(), 31u);
  EXPECT_EQ(tm::direct_path(last, n).back(), tm::root(n));
}

}  // namespace
}  // namespace zerv::mls
