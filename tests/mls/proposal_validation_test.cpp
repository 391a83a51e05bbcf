// The checks a commit's proposals pass, tried on a bare epoch (a tree and a context) with no group
// around them.
#include "mls/engine/proposal_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group_fixture.h"

namespace zerv::mls::testing {
namespace {

// Alice (leaf 0), Bob (leaf 1) and Carol (leaf 2) in a tree of their key packages' leaves.
struct Epoch {
  // Dave is never put in the tree, so his key package serves as a fresh joiner.
  Member alice{"alice"}, bob{"bob"}, carol{"carol"}, dave{"dave"};
  // Alice's leaf is leaf 0, and the constructor adds Bob at leaf 1 and Carol at leaf 2. The tree
  // is then four leaves wide, with leaf 3 blank.
  RatchetTree tree{alice.kp.leaf_node};
  GroupContext context;

  Epoch() {
    tree.add_leaf(bob.kp.leaf_node);
    tree.add_leaf(carol.kp.leaf_node);
    context.version = kProtocolVersion;
    context.cipher_suite = kCipherSuite;
    context.group_id = to_bytes(as_bytes("group"));
    context.epoch = 1;
    // The hash is taken after all adds so the context describes the tree as it stands. It is not
    // refreshed when a test later edits the tree.
    context.tree_hash = tree.tree_hash();
  }
  // Tests call this again after changing the tree, so each check sees the tree at that moment.
  EpochView view() const { return {context, tree, kNow}; }
};

// Builds a listed proposal sent by member `leaf`, with the last field left empty.
ListedProposal by(uint32_t leaf, Proposal p) { return {std::move(p), Sender::member(leaf), {}}; }

TEST(ProposalValidation, ListsAreCheckedAsAWhole) {
  Epoch e;
  const Proposal remove_carol{Remove{2}};
  const Proposal add_dave{Add{e.dave.kp}};
  Bytes short_nonce(5, 1);
  struct Case {
    std::string name;
    std::vector<ListedProposal> list;
    std::string error;  // empty: accepted
  };
  // Only the first case is accepted. Its one removal and one add are what the accepted branch
  // below expects to find in the plan.
  const std::vector<Case> cases = {
      {"remove and add", {by(0, remove_carol), by(1, add_dave)}, ""},
      {"committer removed", {by(1, Proposal{Remove{0}})}, "removes the committer"},
      {"same leaf twice", {by(0, remove_carol), by(1, remove_carol)}, "same leaf"},
      {"blank leaf removed", {by(0, Proposal{Remove{3}})}, "blank or missing"},
      {"leaf beyond the tree", {by(0, Proposal{Remove{1u << 30}})}, "blank or missing"},
      {"same client added twice", {by(0, add_dave), by(1, add_dave)}, "same client"},
      {"non-member removing",
       {{remove_carol, Sender{NewMemberProposalSender{}}, {}}},
       "from a non-member"},
      {"committer's own update",
       {by(0, Proposal{Update{e.alice.kp.leaf_node}})},
       "update from the committer"},
      {"update keeping its source", {by(1, Proposal{Update{e.bob.kp.leaf_node}})}, "not update"},
      {"two extension changes",
       {by(0, Proposal{GroupContextExtensions{}}), by(1, Proposal{GroupContextExtensions{}})},
       "more than one"},
      {"tree as a group extension",
       {by(0, Proposal{GroupContextExtensions{{Extension{extension_type::kRatchetTree, {}}}}})},
       "ratchet_tree"},
      {"short psk nonce",
       {by(0, Proposal{PreSharedKey{PreSharedKeyID{ExternalPskId{{1}}, short_nonce}}})},
       "nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaf 0 commits in every case. So "committer removed" has Bob remove leaf 0, and the update
    // cases tell Alice's own update apart from Bob's.
    Result<ProposalPlan> plan = check_proposal_list(c.list, LeafIndex(0), e.view());
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      EXPECT_EQ(plan->removes.size(), 1u);
      EXPECT_EQ(plan->adds.size(), 1u);
      // A list with a removal must still require an update path.
      EXPECT_TRUE(plan->path_required);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_NE(plan.error().message.find(c.error), std::string::npos) << plan.error().message;
    }
  }
  // An empty commit exists for its path.
  Result<ProposalPlan> empty = check_proposal_list({}, LeafIndex(0), e.view());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->path_required);
}

// Key uniqueness goes through the tree's index: it must follow removals, replacements and a
// rollback exactly.
TEST(ProposalValidation, NewLeafKeysMustBeNewToTheTree) {
  Epoch e;
  const LeafNode& carol = e.carol.kp.leaf_node;
  // Dave's keys appear nowhere in the tree, so his leaf passes.
  EXPECT_TRUE(validate_leaf_in_group(e.dave.kp.leaf_node, e.view(), 0, {}).has_value());
  // Carol's leaf already sits at leaf 2, so offering it again is refused for its reused signature
  // key.
  Result<void> again = validate_leaf_in_group(carol, e.view(), 0, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("signature key already used"), std::string::npos);
  // Carol's own keys do not count against the leaf that replaces hers.
  EXPECT_TRUE(validate_leaf_in_group(carol, e.view(), 2, LeafIndex(2)).has_value());

  // Marks the point that rollback below returns the tree and its key index to.
  e.tree.begin_changes();
  ASSERT_TRUE(e.tree.remove_leaf(LeafIndex(2)).has_value());
  // Once leaf 2 is removed, Carol's keys no longer count as used.
  EXPECT_TRUE(validate_leaf_in_group(carol, e.view(), 0, {}).has_value());
  e.tree.add_leaf(e.dave.kp.leaf_node);
  // Adding Dave puts his keys in the index, so his leaf is now refused.
  EXPECT_FALSE(validate_leaf_in_group(e.dave.kp.leaf_node, e.view(), 0, {}).has_value());
  e.tree.rollback();
  // After the rollback Carol is back and Dave is gone, and the index must say so in both
  // directions.
  EXPECT_FALSE(validate_leaf_in_group(carol, e.view(), 0, {}).has_value());
  EXPECT_TRUE(validate_leaf_in_group(e.dave.kp.leaf_node, e.view(), 0, {}).has_value());
}

TEST(ProposalValidation, ReceivedProposalsAreCheckedOnArrival) {
  Epoch e;
  struct Case {
    std::string name;
    Proposal proposal;
    Sender sender;
    std::string error;
  };
  // Each proposal is checked alone against the unchanged tree. Leaf 5 lies beyond the four-leaf
  // width, and Bob's key-package leaf is not a valid Update leaf.
  const std::vector<Case> cases = {
      {"member removes a member", Proposal{Remove{2}}, Sender::member(1), ""},
      {"new member proposes its addition", Proposal{Add{e.dave.kp}},
       Sender{NewMemberProposalSender{}}, ""},
      {"new member removes", Proposal{Remove{2}}, Sender{NewMemberProposalSender{}},
       "only propose its own addition"},
      {"removal of a blank leaf", Proposal{Remove{5}}, Sender::member(1), "blank or missing"},
      {"update with a key package leaf", Proposal{Update{e.bob.kp.leaf_node}}, Sender::member(1),
       "not update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike check_proposal_list, this has no committer: only the sender and the epoch are given.
    Result<void> ok = check_received_proposal(c.proposal, c.sender, e.view());
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().message;
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_NE(ok.error().message.find(c.error), std::string::npos) << ok.error().message;
    }
  }
}

}  // namespace
}  // namespace zerv::mls::testing
