// Checking a commit's proposal list and applying it to the tree and group context.
#include "mls/engine/group.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/message_protection.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/transcript_hash.h"
#include "mls/engine/group_internal.h"

namespace zerv::mls {
using namespace group_detail;

// A snapshot of the current epoch's context and tree, together with the current time and the
// configured key package lifetime, against which proposal lists are checked.
EpochView Group::view() const {
  return {state_->context, state_->tree, now(), config_.max_key_package_lifetime};
}

// First checks the list against the current epoch, then applies it to tree. tree is changed in
// place step by step, so a failure part way through can leave it partly changed. ordered records
// the proposals in the order they were applied.
Result<Group::Applied> Group::apply_proposals(const std::vector<ResolvedProposal>& list,
                                              LeafIndex committer, RatchetTree& tree) const {
  const EpochState& cur = *state_;
  Result<ProposalPlan> plan = check_proposal_list(list, committer, view());
  if (!plan) return std::unexpected(plan.error());
  Applied a;
  a.context = cur.context;
  a.path_required = plan->path_required;
  a.psks = std::move(plan->psks);
  // Each leaf entering is checked against the tree as the changes before it left it.
  const EpochView next{a.context, tree, now(), config_.max_key_package_lifetime};

  // Applied in the fixed order: extensions, updates, removes, adds.
  if (const GroupContextExtensions* gce = plan->extensions) {
    a.context.extensions = gce->extensions;
    a.ordered.push_back(Proposal{*gce});
  }
  for (const auto& [from, leaf] : plan->updates) {
    if (Result<void> ok = validate_leaf_in_group(*leaf, next, from.value, from); !ok) {
      return fail("update: ", ok.error());
    }
    if (Result<void> ok = tree.update_leaf(from, *leaf); !ok) return std::unexpected(ok.error());
    // The private key for this member's own new encryption key is looked up among the keys it kept
    // for its own updates; a missing entry fails the whole commit.
    if (from == own_leaf()) {
      auto key = update_keys_.find(leaf->encryption_key);
      if (key == update_keys_.end()) return fail("own update with an unknown key");
      a.own_leaf_key = key->second;
    }
    a.ordered.push_back(Proposal{Update{*leaf}});
  }
  for (LeafIndex removed : plan->removes) {
    if (Result<void> ok = tree.remove_leaf(removed); !ok) return std::unexpected(ok.error());
    if (removed == own_leaf()) a.removes_self = true;
    a.ordered.push_back(Proposal{Remove{removed.value}});
  }
  for (const KeyPackage* kp : plan->adds) {
    // An added leaf has no index yet, so it is validated with leaf index 0 and with no leaf being
    // replaced.
    if (Result<void> ok = validate_leaf_in_group(kp->leaf_node, next, 0, {}); !ok) {
      return fail("add: ", ok.error());
    }
    // add_leaf returns the index where the leaf landed; added and added_key_packages stay
    // parallel, one entry per add.
    a.added.push_back(tree.add_leaf(kp->leaf_node));
    a.added_key_packages.push_back(*kp);
    a.ordered.push_back(Proposal{Add{*kp}});
  }
  // PSK proposals are listed last; they change neither the tree nor the context.
  for (const PreSharedKeyID& id : a.psks) a.ordered.push_back(Proposal{PreSharedKey{id}});

  // New group extensions must suit every member of the next epoch.
  if (plan->extensions) {
    // Runs only when the extensions change, and only after the updates, removes and adds, so it
    // covers the leaves that were added and skips the leaves that were removed.
    if (Result<void> ok = check_group_extensions(a.context.extensions, tree); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return a;
}

}  // namespace zerv::mls
