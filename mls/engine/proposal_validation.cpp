/*
 * Validates proposals at two points: one at a time as they are received (check_received_proposal),
 * and as the full list a commit covers (check_proposal_list). check_proposal_list checks each
 * proposal on its own and the conflicts between them. It returns a ProposalPlan whose pointers
 * point into the list's elements, so the list must outlive the plan. The leaf checks that depend
 * on the tree, validate_leaf_in_group, and the check of new group extensions against every member,
 * check_group_extensions, are left to the caller, which runs them while it applies the changes.
 */
#include "mls/engine/proposal_validation.h"

#include <algorithm>
#include <set>
#include <string>

#include "mls/engine/key_package_builder.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

bool listed(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// What a GroupContextExtensions proposal may carry, before it is held against the members.
Result<void> check_extension_list(const std::vector<Extension>& extensions) {
  // The parse results of the two get_extension calls below are discarded: they serve only to
  // refuse a malformed RequiredCapabilities or ExternalSenders body.
  if (has_duplicate_extensions(extensions)) return fail("duplicate group extension");
  for (const Extension& ext : extensions) {
    if (ext.extension_type == extension_type::kRatchetTree) {
      return fail("ratchet_tree is not a group context extension");
    }
  }
  if (Result<std::optional<RequiredCapabilities>> rc =
          get_extension<RequiredCapabilities>(extensions);
      !rc) {
    return std::unexpected(rc.error());
  }
  if (Result<std::optional<ExternalSenders>> es = get_extension<ExternalSenders>(extensions); !es) {
    return std::unexpected(es.error());
  }
  return {};
}

}  // namespace

// Update, remove, external_init and group_context_extensions force an update path; add and psk do
// not.
bool requires_path(uint16_t type) {
  return type == proposal_type::kUpdate || type == proposal_type::kRemove ||
         type == proposal_type::kExternalInit || type == proposal_type::kGroupContextExtensions;
}

// Each occupied leaf must list every non-default group extension type. If RequiredCapabilities is
// present, the leaf must also list each non-default required extension and proposal type.
// Credential types have no default exemption: each required credential type must be listed.
Result<void> check_group_extensions(const std::vector<Extension>& extensions,
                                    const RatchetTree& tree) {
  Result<std::optional<RequiredCapabilities>> rc = get_extension<RequiredCapabilities>(extensions);
  if (!rc) return std::unexpected(rc.error());
  for (LeafIndex l : tree.occupied_leaves()) {
    const Capabilities& caps = tree.leaf(l)->capabilities;
    for (const Extension& ext : extensions) {
      if (!is_default_extension_type(ext.extension_type) &&
          !listed(caps.extensions, ext.extension_type)) {
        return fail("a member does not support a new group extension");
      }
    }
    if (*rc) {
      for (uint16_t t : (*rc)->extension_types) {
        if (!is_default_extension_type(t) && !listed(caps.extensions, t)) {
          return fail("a member lacks a newly required extension type");
        }
      }
      for (uint16_t t : (*rc)->proposal_types) {
        if (!is_default_proposal_type(t) && !listed(caps.proposals, t)) {
          return fail("a member lacks a newly required proposal type");
        }
      }
      for (uint16_t t : (*rc)->credential_types) {
        if (!listed(caps.credentials, t)) {
          return fail("a member lacks a newly required credential type");
        }
      }
    }
  }
  return {};
}

Result<void> validate_leaf_in_group(const LeafNode& leaf, const EpochView& epoch,
                                    uint32_t leaf_index, std::optional<LeafIndex> replacing) {
  const GroupContext& context = epoch.context;
  const RatchetTree& tree = epoch.tree;
  // leaf_index is passed through; adds pass 0 because their place is not yet known.
  if (Result<void> ok = validate_leaf_node_alone(leaf, context.group_id, leaf_index, epoch.now);
      !ok) {
    return ok;
  }
  const Capabilities& caps = leaf.capabilities;
  if (!listed(caps.versions, context.version) || !listed(caps.cipher_suites, context.cipher_suite)) {
    return fail("leaf does not support the group's version and cipher suite");
  }
  Result<std::optional<RequiredCapabilities>> required =
      get_extension<RequiredCapabilities>(context.extensions);
  if (!required) return std::unexpected(required.error());
  if (*required) {
    if (first_unlisted((*required)->extension_types, caps.extensions, is_default_extension_type)) {
      return fail("leaf lacks a required extension type");
    }
    if (first_unlisted((*required)->proposal_types, caps.proposals, is_default_proposal_type)) {
      return fail("leaf lacks a required proposal type");
    }
    if (first_unlisted((*required)->credential_types, caps.credentials)) {
      return fail("leaf lacks a required credential type");
    }
  }
  if (first_unlisted(extension_types(context.extensions), caps.extensions,
                     is_default_extension_type)) {
    return fail("leaf does not support the group's extensions");
  }
  // replacing excludes the leaf being replaced, so an update is not refused for clashing with the
  // leaf it replaces.
  if (Result<void> ok = tree.check_credential_types(leaf, replacing); !ok) return ok;
  if (tree.has_signature_key(leaf.signature_key, replacing)) {
    return fail("signature key already used in the group");
  }
  std::optional<NodeIndex> except;
  // The encryption-key check excludes the node of the replaced leaf in the same way.
  if (replacing) except = NodeIndex(*replacing);
  if (tree.has_encryption_key(leaf.encryption_key, except)) {
    return fail("encryption key already used in the group");
  }
  return {};
}

Result<ProposalPlan> check_proposal_list(std::span<const ListedProposal> list,
                                         LeafIndex committer, const EpochView& epoch) {
  const GroupContext& context = epoch.context;
  const RatchetTree& tree = epoch.tree;
  ProposalPlan plan;
  std::set<uint32_t> touched;
  std::set<Bytes> psk_ids;
  std::set<Bytes> add_keys;
  // An empty commit exists to send a path.
  plan.path_required = list.empty();

  for (const ListedProposal& rp : list) {
    const uint16_t type = rp.proposal.type();
    if (requires_path(type)) plan.path_required = true;
    std::optional<uint32_t> sender = rp.sender.leaf_index();
    // Only an Add may come from a non-member sender; every other type needs a member leaf index.
    if (!sender && type != proposal_type::kAdd) {
      return fail("proposal of type " + std::to_string(type) + " from a non-member");
    }
    switch (type) {
      case proposal_type::kAdd: {
        const KeyPackage& kp = rp.proposal.get<Add>().key_package;
        if (Result<void> ok = validate_key_package(kp, epoch.now, epoch.max_key_package_lifetime);
            !ok) {
          return fail("add: ", ok.error());
        }
        if (kp.version != context.version || kp.cipher_suite != context.cipher_suite) {
          return fail("add: key package does not match the group's version and suite");
        }
        // Adds are told apart by the signature key of their leaf node. Only adds within the same
        // list are compared here; a clash with existing members is found later, by
        // validate_leaf_in_group.
        if (!add_keys.insert(kp.leaf_node.signature_key).second) {
          return fail("two adds of the same client");
        }
        plan.adds.push_back(&kp);
        break;
      }
      case proposal_type::kUpdate: {
        LeafIndex from(*sender);
        // touched keeps each leaf to at most one update or remove: an update from leaf 3 together
        // with a remove of leaf 3 fails on the second.
        if (from == committer) return fail("commit covers an update from the committer");
        if (!touched.insert(from.value).second) return fail("two changes to the same leaf");
        const LeafNode* old = tree.leaf(from);
        if (!old) return fail("update from a blank leaf");
        const LeafNode& leaf = rp.proposal.get<Update>().leaf_node;
        if (leaf.source_type() != leaf_node_source::kUpdate) {
          return fail("update leaf source is not update");
        }
        if (leaf.encryption_key == old->encryption_key) {
          return fail("update keeps the old encryption key");
        }
        plan.updates.emplace_back(from, &leaf);
        break;
      }
      case proposal_type::kRemove: {
        LeafIndex removed(rp.proposal.get<Remove>().removed);
        // A remove is checked for a blank leaf before touched is consulted.
        if (!tree.leaf(removed)) return fail("remove of a blank or missing leaf");
        if (removed == committer) return fail("commit removes the committer");
        if (!touched.insert(removed.value).second) return fail("two changes to the same leaf");
        plan.removes.push_back(removed);
        break;
      }
      case proposal_type::kPsk: {
        const PreSharedKeyID& id = rp.proposal.get<PreSharedKey>().psk;
        // The nonce must be exactly kHashSize bytes long.
        if (id.psk_nonce.size() != kHashSize) return fail("psk nonce of the wrong length");
        if (const auto* res = std::get_if<ResumptionPskId>(&id.psk);
            res && res->usage != resumption_psk_usage::kApplication) {
          return fail("resumption PSK for reinit or branch outside those operations");
        }
        // Duplicates are compared on their encoded bytes, so two IDs that differ only in their
        // nonce count as distinct.
        if (!psk_ids.insert(encode_one(id)).second) return fail("the same PSK twice");
        plan.psks.push_back(id);
        break;
      }
      case proposal_type::kReInit:
        return fail("ReInit proposals are not supported");
      case proposal_type::kExternalInit:
        return fail("ExternalInit outside an external commit");
      case proposal_type::kGroupContextExtensions:
        // At most one GroupContextExtensions proposal is allowed; the plan points at the one found
        // in the list.
        if (plan.extensions) return fail("more than one GroupContextExtensions proposal");
        plan.extensions = &rp.proposal.get<GroupContextExtensions>();
        if (Result<void> ok = check_extension_list(plan.extensions->extensions); !ok) {
          return std::unexpected(ok.error());
        }
        break;
      default:
        return fail("unsupported proposal type " + std::to_string(type));
    }
  }
  return plan;
}

// A lighter check made on receipt: nothing here compares keys against the tree. A new-member
// sender may propose only an Add. PSK, GroupContextExtensions and any other type pass unchecked
// here and are judged only in check_proposal_list.
Result<void> check_received_proposal(const Proposal& proposal, const Sender& sender,
                                     const EpochView& epoch) {
  const uint16_t type = proposal.type();
  if (std::holds_alternative<NewMemberProposalSender>(sender.content) &&
      type != proposal_type::kAdd) {
    return fail("a new member may only propose its own addition");
  }
  switch (type) {
    case proposal_type::kAdd: {
      const KeyPackage& kp = proposal.get<Add>().key_package;
      if (Result<void> ok = validate_key_package(kp, epoch.now, epoch.max_key_package_lifetime);
          !ok) {
        return fail("add: ", ok.error());
      }
      return {};
    }
    case proposal_type::kUpdate: {
      const std::optional<uint32_t> from = sender.leaf_index();
      // An update needs a member sender, since its leaf index is part of the leaf validation.
      if (!from) return fail("update from a non-member");
      const LeafNode& leaf = proposal.get<Update>().leaf_node;
      if (leaf.source_type() != leaf_node_source::kUpdate) {
        return fail("update leaf source is not update");
      }
      if (Result<void> ok = validate_leaf_node_alone(leaf, epoch.context.group_id, *from, epoch.now);
          !ok) {
        return fail("update: ", ok.error());
      }
      return {};
    }
    case proposal_type::kRemove:
      // The removed leaf must be occupied when the proposal arrives; check_proposal_list checks
      // this again when a commit applies it.
      if (!epoch.tree.leaf(LeafIndex(proposal.get<Remove>().removed))) {
        return fail("remove of a blank or missing leaf");
      }
      return {};
    case proposal_type::kReInit:
      return fail("ReInit proposals are not supported");
    case proposal_type::kExternalInit:
      return fail("ExternalInit outside an external commit");
    default:
      return {};
  }
}

}  // namespace zerv::mls
