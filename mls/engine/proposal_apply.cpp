// Checking a commit's proposal list and applying it to the tree and group context.
#include "mls/engine/group.h"

#include <algorithm>
#include <chrono>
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

Result<Group::Applied> Group::apply_proposals(const std::vector<ResolvedProposal>& list,
                                              LeafIndex committer, bool /*has_path*/) const {
  const EpochState& cur = *state_;
  Applied a;
  a.context = cur.context;

  const GroupContextExtensions* gce = nullptr;
  std::vector<std::pair<LeafIndex, const LeafNode*>> updates;
  std::vector<LeafIndex> removes;
  std::vector<const KeyPackage*> adds;
  std::set<uint32_t> touched;
  std::set<Bytes> psk_ids;
  std::set<Bytes> add_keys;
  a.path_required = list.empty();

  for (const ResolvedProposal& rp : list) {
    uint16_t type = rp.proposal.type();
    if (requires_path(type)) a.path_required = true;
    std::optional<uint32_t> sender = rp.sender.leaf_index();
    if (!sender && type != proposal_type::kAdd) {
      return fail("proposal of type " + std::to_string(type) + " from a non-member");
    }
    switch (type) {
      case proposal_type::kAdd: {
        const KeyPackage& kp = std::get<Add>(rp.proposal.content).key_package;
        if (Result<void> ok = validate_key_package(kp, now()); !ok) {
          return fail("add: ", ok.error());
        }
        if (kp.version != cur.context.version || kp.cipher_suite != cur.context.cipher_suite) {
          return fail("add: key package does not match the group's version and suite");
        }
        if (!add_keys.insert(kp.leaf_node.signature_key).second) {
          return fail("two adds of the same client");
        }
        adds.push_back(&kp);
        break;
      }
      case proposal_type::kUpdate: {
        LeafIndex from(*sender);
        if (from == committer) return fail("commit covers an update from the committer");
        if (!touched.insert(from.value).second) return fail("two changes to the same leaf");
        if (!cur.tree.leaf(from)) return fail("update from a blank leaf");
        updates.emplace_back(from, &std::get<Update>(rp.proposal.content).leaf_node);
        break;
      }
      case proposal_type::kRemove: {
        LeafIndex removed(std::get<Remove>(rp.proposal.content).removed);
        if (!cur.tree.leaf(removed)) return fail("remove of a blank or missing leaf");
        if (removed == committer) return fail("commit removes the committer");
        if (!touched.insert(removed.value).second) return fail("two changes to the same leaf");
        removes.push_back(removed);
        break;
      }
      case proposal_type::kPsk: {
        const PreSharedKeyID& id = std::get<PreSharedKey>(rp.proposal.content).psk;
        if (id.psk_nonce.size() != kHashSize) return fail("psk nonce of the wrong length");
        if (const auto* res = std::get_if<ResumptionPskId>(&id.psk);
            res && res->usage != resumption_psk_usage::kApplication) {
          return fail("resumption PSK for reinit or branch outside those operations");
        }
        if (!psk_ids.insert(encode_one(id)).second) return fail("the same PSK twice");
        a.psks.push_back(id);
        break;
      }
      case proposal_type::kReInit:
        return fail("ReInit proposals are not supported");
      case proposal_type::kExternalInit:
        return fail("ExternalInit outside an external commit");
      case proposal_type::kGroupContextExtensions:
        if (gce) return fail("more than one GroupContextExtensions proposal");
        gce = &std::get<GroupContextExtensions>(rp.proposal.content);
        break;
      default:
        return fail("unsupported proposal type " + std::to_string(type));
    }
  }

  // Applied in the fixed order: extensions, updates, removes, adds.
  a.tree = cur.tree;
  if (gce) {
    if (has_duplicate_extensions(gce->extensions)) return fail("duplicate group extension");
    for (const Extension& ext : gce->extensions) {
      if (ext.extension_type == extension_type::kRatchetTree) {
        return fail("ratchet_tree is not a group context extension");
      }
    }
    if (Result<std::optional<RequiredCapabilities>> rc =
            get_extension<RequiredCapabilities>(gce->extensions);
        !rc) {
      return std::unexpected(rc.error());
    }
    if (Result<std::optional<ExternalSenders>> es = get_extension<ExternalSenders>(gce->extensions);
        !es) {
      return std::unexpected(es.error());
    }
    a.context.extensions = gce->extensions;
    a.ordered.push_back(Proposal{*gce});
  }
  for (const auto& [from, leaf] : updates) {
    if (leaf->source_type() != leaf_node_source::kUpdate) {
      return fail("update leaf source is not update");
    }
    if (leaf->encryption_key == cur.tree.leaf(from)->encryption_key) {
      return fail("update keeps the old encryption key");
    }
    if (Result<void> ok = validate_leaf_in_group(*leaf, a.tree, a.context, from.value, from); !ok) {
      return fail("update: ", ok.error());
    }
    if (Result<void> ok = a.tree.update_leaf(from, *leaf); !ok) return std::unexpected(ok.error());
    if (from == own_leaf()) {
      auto key = update_keys_.find(leaf->encryption_key);
      if (key == update_keys_.end()) return fail("own update with an unknown key");
      a.own_leaf_key = key->second;
    }
    a.ordered.push_back(Proposal{Update{*leaf}});
  }
  for (LeafIndex removed : removes) {
    if (Result<void> ok = a.tree.remove_leaf(removed); !ok) return std::unexpected(ok.error());
    if (removed == own_leaf()) a.removes_self = true;
    a.ordered.push_back(Proposal{Remove{removed.value}});
  }
  for (const KeyPackage* kp : adds) {
    if (Result<void> ok = validate_leaf_in_group(kp->leaf_node, a.tree, a.context, 0, {}); !ok) {
      return fail("add: ", ok.error());
    }
    a.added.push_back(a.tree.add_leaf(kp->leaf_node));
    a.added_key_packages.push_back(*kp);
    a.ordered.push_back(Proposal{Add{*kp}});
  }
  for (const PreSharedKeyID& id : a.psks) a.ordered.push_back(Proposal{PreSharedKey{id}});

  // New group extensions must suit every member of the next epoch.
  if (gce) {
    if (Result<void> ok = check_group_extensions(a.context.extensions, a.tree); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return a;
}


}  // namespace zerv::mls
