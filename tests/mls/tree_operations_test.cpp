// Add, Update and Remove applied to recorded trees, compared byte for byte and by tree hash.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/vectors.h"
#include "mls/engine/codec.h"
#include "mls/engine/proposals.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

using zerv::testing::hex;

// Each case gives a recorded tree and its hash, one encoded proposal with its sender, and the tree
// and hash expected after applying it.
TEST(TreeOperations, MatchesVectors) {
  ZERV_LOAD_MLS_VECTORS(all, "tree-operations.json");
  const auto cases = zerv::testing::suite_cases(all, kCipherSuite);
  ASSERT_FALSE(cases.empty()) << "no case of this cipher suite";
  for (const auto& [n, c] : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    Result<RatchetTree> tree = RatchetTree::decode(hex(c["tree_before"]));
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(to_hex(tree->tree_hash()), c["tree_hash_before"].get<std::string>());

    Result<Proposal> proposal = decode_all<Proposal>(hex(c["proposal"]));
    ASSERT_TRUE(proposal) << proposal.error().message;
    LeafIndex sender(c["proposal_sender"].get<uint32_t>());
    // add_leaf's result is not captured, so on the Add branch applied keeps its default value for
    // the check below.
    Result<void> applied;
    if (const auto* add = proposal->get_if<Add>()) {
      tree->add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = proposal->get_if<Update>()) {
      // An Update replaces the sender's own leaf, so the recorded sender index decides which leaf
      // changes.
      applied = tree->update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal->content)) {
      applied = tree->remove_leaf(LeafIndex(remove->removed));
    } else {
      FAIL() << "unexpected proposal type " << proposal->type();
    }
    ASSERT_TRUE(applied) << applied.error().message;
    // Comparing the full encoding as well as the hash catches differences in blank nodes or
    // trailing layout that the hash check alone might not pinpoint.
    EXPECT_EQ(to_hex(tree->encode()), c["tree_after"].get<std::string>());
    EXPECT_EQ(to_hex(tree->tree_hash()), c["tree_hash_after"].get<std::string>());
  }
}

}  // namespace
}  // namespace zerv::mls
