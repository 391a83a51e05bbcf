#pragma once
// Checks of proposals against the epoch they are meant for. Each is a free function over a
// read-only view of that epoch, so what a commit or a received proposal must satisfy can be tried
// without a whole group; applying what passed is the group's business.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mls/engine/extension.h"
#include "mls/engine/group_context.h"
#include "mls/engine/key_package.h"
#include "mls/engine/key_package_builder.h"
#include "mls/engine/leaf_node.h"
#include "mls/engine/messages.h"
#include "mls/engine/proposals.h"
#include "mls/engine/ratchet_tree.h"

namespace zerv::mls {

// What the checks read of an epoch: its context, its tree and the time lifetimes are held to.
struct EpochView {
  const GroupContext& context;
  const RatchetTree& tree;
  uint64_t now = 0;  // seconds since the Unix epoch
  uint64_t max_key_package_lifetime = kMaxKeyPackageLifetime;  // of key packages in Adds
};

// A proposal with its sender, and its reference when a commit covers it by reference.
struct ListedProposal {
  Proposal proposal;
  Sender sender;
  std::optional<ProposalRef> ref;
};

// A leaf about to enter the group at leaf_index (0 for an Add's, whose place is not known yet):
// its own content and signature, the group's version, suite, extensions and required
// capabilities, credential types both ways with every other member, and keys new to the tree
// (`replacing` is the leaf it takes over, whose keys do not count).
Result<void> validate_leaf_in_group(const LeafNode& leaf, const EpochView& epoch,
                                    uint32_t leaf_index, std::optional<LeafIndex> replacing);

// Whether every member of tree supports these group extensions and meets the capabilities they
// require.
Result<void> check_group_extensions(const std::vector<Extension>& extensions,
                                    const RatchetTree& tree);

// Whether a proposal type makes the commit that covers it carry a path.
bool requires_path(uint16_t type);

// A commit's proposal list, checked as a whole before any of it is applied, sorted into the order
// it applies: extensions, updates, removes, adds, then the PSKs. The pointers point into list.
struct ProposalPlan {
  const GroupContextExtensions* extensions = nullptr;
  std::vector<std::pair<LeafIndex, const LeafNode*>> updates;
  std::vector<LeafIndex> removes;
  std::vector<const KeyPackage*> adds;
  std::vector<PreSharedKeyID> psks;
  bool path_required = false;
};
Result<ProposalPlan> check_proposal_list(std::span<const ListedProposal> list,
                                         LeafIndex committer, const EpochView& epoch);

// The checks one received proposal passes on arrival; those that depend on the other proposals
// of a commit wait for check_proposal_list.
Result<void> check_received_proposal(const Proposal& proposal, const Sender& sender,
                                     const EpochView& epoch);

}  // namespace zerv::mls
