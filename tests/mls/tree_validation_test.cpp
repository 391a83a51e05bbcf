// Recorded trees: per-node tree hashes and resolutions, parent-hash validity of every parent,
// leaf signatures, and the whole joiner's check.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/vectors.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

using zerv::testing::hex;

// Each case gives an encoded tree, its group id, and per-node tree hashes and resolutions; every
// non-blank node must also pass its own validity check.
TEST(TreeValidation, MatchesVectors) {
  ZERV_LOAD_MLS_VECTORS(all, "tree-validation.json");
  const auto cases = zerv::testing::suite_cases(all, kCipherSuite);
  ASSERT_FALSE(cases.empty()) << "no case of this cipher suite";
  for (const auto& [n, c] : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    Result<RatchetTree> tree = RatchetTree::decode(hex(c["tree"]));
    ASSERT_TRUE(tree) << tree.error().message;
    Bytes group_id = hex(c["group_id"]);

    // Both lists are indexed by node below, so their lengths must equal the tree's node count
    // first.
    ASSERT_EQ(tree->node_count(), c["tree_hashes"].size());
    ASSERT_EQ(tree->node_count(), c["resolutions"].size());
    for (uint32_t i = 0; i < tree->node_count(); ++i) {
      EXPECT_EQ(to_hex(tree->tree_hash(NodeIndex(i))), c["tree_hashes"][i].get<std::string>())
          << "node " << i;
      std::vector<uint32_t> res;
      for (NodeIndex x : tree->resolution(NodeIndex(i))) res.push_back(x.value);
      EXPECT_EQ(res, c["resolutions"][i].get<std::vector<uint32_t>>()) << "node " << i;
      if (!tree->is_blank(NodeIndex(i))) {
        // Odd indices are parent nodes, checked by parent hash; even indices are leaves, whose
        // signatures are checked over the group id.
        if (i % 2 == 1) {
          EXPECT_TRUE(tree->parent_hash_valid(NodeIndex(i))) << "parent " << i;
        } else {
          EXPECT_TRUE(tree->leaf_signature_valid(NodeIndex(i).leaf(), group_id)) << "leaf " << i;
        }
      }
    }
    Bytes root_hash = tree->tree_hash();
    // The whole joiner's check runs against the tree's own root hash, so it tests validity rather
    // than hash agreement.
    Result<void> valid = tree->validate({group_id, root_hash, kSkipLifetimeCheck});
    EXPECT_TRUE(valid) << valid.error().message;

    // The same tree under another group id must fail on the leaves signed in the group.
    bool group_bound = false;
    // Leaves whose source is not a key package are the ones signed in the group; group_bound
    // records whether any exist.
    for (LeafIndex l : tree->occupied_leaves()) {
      group_bound |= tree->leaf(l)->source_type() != leaf_node_source::kKeyPackage;
    }
    if (group_bound) {
      // Appending a zero byte gives a group id that differs from the recorded one, which must
      // break those leaves' signatures.
      Bytes other = group_id;
      other.push_back(0);
      EXPECT_FALSE(tree->validate({other, root_hash, kSkipLifetimeCheck}));
    }
  }
}

}  // namespace
}  // namespace zerv::mls
