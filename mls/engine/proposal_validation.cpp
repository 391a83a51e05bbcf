// Checks of leaves entering the group.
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

// ---------------------------------------------------------------------------------------------
// Validation of leaves and proposal lists.

Result<void> Group::validate_leaf_in_group(const LeafNode& leaf, const RatchetTree& tree,
                                           const GroupContext& context, uint32_t leaf_index,
                                           std::optional<LeafIndex> replacing) const {
  if (Result<void> ok = validate_leaf_node_alone(leaf, context.group_id, leaf_index, now()); !ok) {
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
  for (LeafIndex l : tree.occupied_leaves()) {
    if (replacing && l == *replacing) continue;
    const LeafNode* other = tree.leaf(l);
    if (!listed(other->capabilities.credentials, leaf.credential.type())) {
      return fail("a member does not support the leaf's credential type");
    }
    if (!listed(caps.credentials, other->credential.type())) {
      return fail("leaf does not support a member's credential type");
    }
  }
  if (tree.has_signature_key(leaf.signature_key, replacing)) {
    return fail("signature key already used in the group");
  }
  std::optional<NodeIndex> except;
  if (replacing) except = NodeIndex(*replacing);
  if (tree.has_encryption_key(leaf.encryption_key, except)) {
    return fail("encryption key already used in the group");
  }
  return {};
}


}  // namespace zerv::mls
