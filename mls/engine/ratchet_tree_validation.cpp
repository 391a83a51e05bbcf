// Validation of a ratchet tree and its leaves: parent hashes, leaf contents and capabilities,
// keys unique across the tree, and the members' signatures, checked on further threads as well
// when there are many.
#include "mls/engine/ratchet_tree.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mls/engine/codec.h"
#include "mls/engine/proposals.h"
#include "mls/engine/ratchet_tree_internal.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
using namespace tree_detail;

namespace {

// Below this many leaves a second thread costs more than it saves; each further thread takes at
// least as many again.
constexpr size_t kParallelSignatureThreshold = 16;
// The most threads that check signatures besides the caller's.
constexpr size_t kMaxSignatureWorkers = 7;

bool listed(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Checks on one leaf that need nothing but the leaf and the group's requirements.
Result<void> check_leaf_content(const LeafNode& leaf, const TreeCheck& check) {
  const Capabilities& caps = leaf.capabilities;
  if (!listed(caps.credentials, leaf.credential.type())) {
    return fail("leaf credential type not in its capabilities");
  }
  if (has_duplicate_extensions(leaf.extensions)) return fail("leaf has duplicate extensions");
  if (std::optional<uint16_t> t = first_unlisted(extension_types(leaf.extensions), caps.extensions,
                                                 is_default_extension_type)) {
    return fail("leaf extension " + std::to_string(*t) + " not in its capabilities");
  }
  if (check.required != nullptr) {
    if (std::optional<uint16_t> t = first_unlisted(check.required->extension_types,
                                                   caps.extensions, is_default_extension_type)) {
      return fail("leaf lacks required extension " + std::to_string(*t));
    }
    if (std::optional<uint16_t> t = first_unlisted(check.required->proposal_types, caps.proposals,
                                                   is_default_proposal_type)) {
      return fail("leaf lacks required proposal " + std::to_string(*t));
    }
    if (std::optional<uint16_t> t =
            first_unlisted(check.required->credential_types, caps.credentials)) {
      return fail("leaf lacks required credential " + std::to_string(*t));
    }
  }
  if (const Lifetime* life = leaf.lifetime(); life != nullptr && check.now != kSkipLifetimeCheck) {
    if (check.now < life->not_before || check.now > life->not_after) {
      return fail("leaf lifetime does not cover the current time");
    }
  }
  return {};
}

}  // namespace

Result<void> sign_leaf_node(LeafNode& leaf, ByteView group_id, LeafIndex index,
                            const crypto::Ed25519SigningKey& signature_private_key) {
  Result<Bytes> sig = suite::sign_with_label(signature_private_key, "LeafNodeTBS",
                                             leaf.to_be_signed(group_id, index.value));
  if (!sig) return fail("signing leaf node: ", sig.error());
  leaf.signature = std::move(*sig);
  return {};
}

bool verify_leaf_node_signature(const LeafNode& leaf, ByteView group_id, LeafIndex index) {
  return suite::verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                  leaf.to_be_signed(group_id, index.value), leaf.signature);
}


// ---- validation ----

bool RatchetTree::parent_hash_valid(NodeIndex p) const {
  const ParentNode* node = parent(p);
  if (node == nullptr) return false;
  int links = 0;
  for (bool left_side : {true, false}) {
    NodeIndex c = left_side ? left_of(p) : right_of(p);
    NodeIndex s = left_side ? right_of(p) : left_of(p);
    // D must be the one member of C's resolution that is not one of P's unmerged leaves under C.
    LeafSpan span = leaf_span(c);
    std::vector<NodeIndex> unmerged;
    for (uint32_t u : node->unmerged_leaves) {
      if (span.contains(u)) unmerged.emplace_back(LeafIndex(u));
    }
    std::vector<NodeIndex> res;
    if (!resolution_within(c, unmerged.size() + 1, res) || res.size() != unmerged.size() + 1) {
      continue;
    }
    std::optional<NodeIndex> d;
    size_t matched = 0;
    for (NodeIndex r : res) {
      if (std::binary_search(unmerged.begin(), unmerged.end(), r)) {
        ++matched;
      } else {
        d = r;
      }
    }
    if (!d || matched != unmerged.size()) continue;
    const Node& dn = *slot(*d);
    const Bytes* d_hash =
        dn.leaf() != nullptr ? dn.leaf()->parent_hash() : &dn.parent()->parent_hash;
    if (d_hash == nullptr) continue;
    if (*d_hash == parent_hash(p, s)) ++links;
  }
  return links == 1;
}

Result<void> RatchetTree::verify_parent_hashes() const {
  for (uint32_t x = 1; x < nodes_.size(); x += 2) {
    if (nodes_[x] && !parent_hash_valid(NodeIndex(x))) {
      return fail("parent node " + std::to_string(x) + " is not parent-hash valid");
    }
  }
  return {};
}

Result<void> RatchetTree::validate_leaf(const LeafNode& leaf, uint8_t expected_source,
                                        std::optional<LeafIndex> replacing,
                                        const TreeCheck& check) const {
  if (leaf.source_type() != expected_source) return fail("leaf node has the wrong source");
  if (replacing && this->leaf(*replacing) == nullptr) return fail("replaced leaf is blank");
  if (!verify_leaf_node_signature(leaf, check.group_id, replacing.value_or(LeafIndex(0)))) {
    return fail("leaf node signature invalid");
  }
  if (Result<void> r = check_leaf_content(leaf, check); !r) return r;
  if (Result<void> r = check_credential_types(leaf, replacing); !r) return r;
  if (has_encryption_key(leaf.encryption_key)) return fail("encryption key already in the tree");
  if (has_signature_key(leaf.signature_key, replacing)) {
    return fail("signature key already in the tree");
  }
  return {};
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& node) const {
  for (uint32_t i = 0; i < leaf_count_; ++i) {
    const LeafNode* l = leaf(LeafIndex(i));
    if (l != nullptr && *l == node) return LeafIndex(i);
  }
  return std::nullopt;
}

bool RatchetTree::leaf_signature_valid(LeafIndex i, ByteView group_id) const {
  const LeafNode* l = leaf(i);
  return l != nullptr && verify_leaf_node_signature(*l, group_id, i);
}

namespace {

// Checks every member's leaf signature, on further threads as well when there are many, one per
// core beside the caller's: the workers start at once and draw leaves from a shared counter
// while the caller makes the cheaper structural checks, then the caller draws too. Results land
// per leaf, so the reported failure does not depend on scheduling. Only immutable tree content is
// read concurrently.
class SignatureChecks {
 public:
  SignatureChecks(const RatchetTree& tree, const std::vector<LeafIndex>& members,
                  ByteView group_id, size_t parallel_threshold)
      : tree_(tree), members_(members), group_id_(group_id), ok_(members.size(), 0) {
    const size_t cores = std::max(std::thread::hardware_concurrency(), 2u);
    const size_t workers =
        std::min({cores - 1, kMaxSignatureWorkers, members.size() / parallel_threshold});
    try {
      for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No further thread available: those running and the caller verify everything.
    }
  }
  SignatureChecks(const SignatureChecks&) = delete;
  SignatureChecks& operator=(const SignatureChecks&) = delete;
  ~SignatureChecks() {
    stop_.store(true, std::memory_order_relaxed);
    join();
  }

  // Verifies what is left, waits for the workers, and names the first member that failed.
  Result<void> finish() {
    run();
    join();
    for (size_t k = 0; k < members_.size(); ++k) {
      if (!ok_[k]) return fail("leaf " + std::to_string(members_[k].value) + " signature invalid");
    }
    return {};
  }

 private:
  void run() {
    for (size_t k; !stop_.load(std::memory_order_relaxed) &&
                   (k = next_.fetch_add(1, std::memory_order_relaxed)) < members_.size();) {
      ok_[k] = tree_.leaf_signature_valid(members_[k], group_id_) ? 1 : 0;
    }
  }

  const RatchetTree& tree_;
  const std::vector<LeafIndex>& members_;
  ByteView group_id_;
  std::vector<uint8_t> ok_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;

  void join() {
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace

Result<void> RatchetTree::validate(const TreeCheck& check) const {
  std::vector<LeafIndex> members = occupied_leaves();
  if (members.empty()) return fail("ratchet tree has no members");
  SignatureChecks signatures(*this, members, check.group_id, kParallelSignatureThreshold);
  if (!check.tree_hash.empty() && !equal_ct(tree_hash(), check.tree_hash)) {
    return fail("ratchet tree hash mismatch");
  }

  // Unmerged leaves name members below the parent, listed at every non-blank node in between.
  for (uint32_t x = 1; x < nodes_.size(); x += 2) {
    const ParentNode* p = parent(NodeIndex(x));
    if (p == nullptr) continue;
    for (uint32_t u : p->unmerged_leaves) {
      if (leaf(LeafIndex(u)) == nullptr) return fail("unmerged leaf is blank");
      for (NodeIndex a : tree_math::direct_path(NodeIndex(LeafIndex(u)), leaf_count_)) {
        if (a.value == x) break;
        const ParentNode* mid = parent(a);
        if (mid != nullptr &&
            !std::binary_search(mid->unmerged_leaves.begin(), mid->unmerged_leaves.end(), u)) {
          return fail("unmerged leaf missing from an intermediate node");
        }
      }
    }
  }

  std::vector<std::pair<ByteView, uint32_t>> enc_keys;
  std::vector<std::pair<ByteView, uint32_t>> sig_keys;
  for (uint32_t x = 0; x < nodes_.size(); ++x) {
    if (nodes_[x]) enc_keys.emplace_back(encryption_key(NodeIndex(x)), x);
  }
  for (LeafIndex i : members) sig_keys.emplace_back(leaf(i)->signature_key, i.value);
  if (find_duplicate(enc_keys)) return fail("duplicate encryption key in the tree");
  if (find_duplicate(sig_keys)) return fail("duplicate signature key in the tree");

  // Every member must support every credential type in use.
  std::vector<uint16_t> in_use;
  for (LeafIndex i : members) {
    uint16_t t = leaf(i)->credential.type();
    if (!listed(in_use, t)) in_use.push_back(t);
  }
  for (LeafIndex i : members) {
    const LeafNode& l = *leaf(i);
    if (Result<void> r = check_leaf_content(l, check); !r) {
      return fail("leaf " + std::to_string(i.value) + ": ", r.error());
    }
    for (uint16_t t : in_use) {
      if (!listed(l.capabilities.credentials, t)) {
        return fail("leaf " + std::to_string(i.value) + " does not support credential type " +
                    std::to_string(t) + " in use");
      }
    }
  }

  if (Result<void> ph = verify_parent_hashes(); !ph) return ph;
  return signatures.finish();
}

}  // namespace zerv::mls
