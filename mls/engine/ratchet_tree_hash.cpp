// The ratchet tree's hashes (tree hash, cached per node; parent hash) and the merge of an
// UpdatePath, which sets the parent hashes along the sender's path.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "mls/engine/codec.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/engine/ratchet_tree_internal.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
using namespace tree_detail;

namespace {

// TreeHashInput of a leaf or parent position (blank when the node is null).
void write_leaf_input(TlsWriter& w, uint32_t leaf_index, const LeafNode* leaf) {
  // The leaf's index goes in whether or not the slot is blank, so blank leaves at different
  // positions hash differently; the presence byte then says whether a leaf encoding follows.
  w.u8(node_type::kLeaf);
  w.u32(leaf_index);
  w.u8(leaf != nullptr ? 1 : 0);
  if (leaf != nullptr) leaf->encode(w);
}

void write_parent_input(TlsWriter& w, const ParentNode* parent, ByteView left_hash,
                        ByteView right_hash) {
  // The node is written before the two child hashes, so a parent's hash covers its own content as
  // well as both subtrees.
  w.u8(node_type::kParent);
  w.u8(parent != nullptr ? 1 : 0);
  if (parent != nullptr) parent->encode(w);
  w.opaque(left_hash);
  w.opaque(right_hash);
}

// These one-off hashers build a fresh writer per call. hash_without uses them because it hashes a
// modified view of the tree that must not enter the cache.
Bytes hash_leaf_input(uint32_t leaf_index, const LeafNode* leaf) {
  TlsWriter w;
  write_leaf_input(w, leaf_index, leaf);
  return suite::hash(w.bytes());
}

Bytes hash_parent_input(const ParentNode* parent, ByteView left_hash, ByteView right_hash) {
  TlsWriter w;
  write_parent_input(w, parent, left_hash, right_hash);
  return suite::hash(w.bytes());
}

Bytes hash_parent_hash_input(ByteView encryption_key, ByteView parent_hash,
                             ByteView original_sibling_tree_hash) {
  TlsWriter w;
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.opaque(original_sibling_tree_hash);
  return suite::hash(w.bytes());
}

}  // namespace

// ---- hashes ----

// Set up on the first node that needs hashing: a lookup that finds every hash cached costs none.
struct RatchetTree::HashScratch {
  std::optional<crypto::Hasher> hasher;
  TlsWriter input;
};

RatchetTree::Hash RatchetTree::cached_hash(NodeIndex x) const {
  HashScratch scratch;
  return cached_hash(x, scratch);
}

// Nodes at kCachedLevel and above use the dense array, for example node 15 at slot 15 >> 4 = 0 and
// node 47 at slot 2. Non-blank nodes below that level keep their hash in their box. Blank nodes
// below the level are never stored, so they are rebuilt from their children on every lookup.
RatchetTree::Hash RatchetTree::cached_hash(NodeIndex x, HashScratch& scratch) const {
  const NodeSlot& node = slot(x);
  const bool dense = in_dense_cache(x);
  if (dense && hash_ok_[dense_index(x)]) return hashes_[dense_index(x)];
  if (!dense && node && node.box_->hash_ok) return node.box_->hash;
  if (x.is_leaf()) {
    scratch.input.clear();
    write_leaf_input(scratch.input, x.leaf().value, node ? node->leaf() : nullptr);
  } else {
    // Both children are hashed before the input is cleared, because the recursive calls reuse and
    // overwrite the same scratch buffer.
    const Hash l = cached_hash(left_of(x), scratch);
    const Hash r = cached_hash(right_of(x), scratch);
    scratch.input.clear();
    write_parent_input(scratch.input, node ? node->parent() : nullptr, l, r);
  }
  Hash out;
  // The hasher is created only on the first cache miss, so a lookup that is fully cached never
  // builds one.
  if (!scratch.hasher) scratch.hasher.emplace(suite::hasher());
  scratch.hasher->hash(scratch.input.bytes(), out.data());
  if (dense) {
    hashes_[dense_index(x)] = out;
    hash_ok_[dense_index(x)] = 1;
  } else if (node) {
    node.box_->hash = out;
    node.box_->hash_ok = true;
  }
  return out;
}

Bytes RatchetTree::tree_hash(NodeIndex x) const {
  // Indices past nodes_ but inside the width still hash, as blanks through slot(). Only indices
  // beyond the width give an empty result.
  if (x.value >= tree_math::node_width(leaf_count_)) return {};
  const Hash h = cached_hash(x);
  return Bytes(h.begin(), h.end());
}

Bytes RatchetTree::tree_hash() const {
  if (leaf_count_ == 0) return {};
  return tree_hash(tree_math::root(leaf_count_));
}

Bytes RatchetTree::hash_without(NodeIndex x, std::span<const LeafIndex> removed) const {
  LeafSpan span = leaf_span(x);
  // removed is sorted, so the first entry at or after the span's first leaf decides whether any
  // entry lies in the subtree. For example, with removed = {3, 9} and a node over leaves 4 to 7,
  // the search finds 9, which is outside the span, so the cached hash is returned.
  auto first = std::lower_bound(removed.begin(), removed.end(), LeafIndex(span.first));
  if (first == removed.end() || !span.contains(first->value)) return tree_hash(x);
  if (x.is_leaf()) return hash_leaf_input(x.leaf().value, nullptr);
  std::optional<ParentNode> trimmed;
  // A copy is trimmed, leaving the stored node untouched. A blank parent stays blank in the hash.
  if (const ParentNode* p = parent(x)) {
    trimmed = *p;
    std::erase_if(trimmed->unmerged_leaves, [&](uint32_t u) { return contains_leaf(removed, u); });
  }
  Bytes l = hash_without(left_of(x), removed);
  Bytes r = hash_without(right_of(x), removed);
  return hash_parent_input(trimmed ? &*trimmed : nullptr, l, r);
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex copath_child) const {
  const ParentNode* node = parent(p);
  if (node == nullptr) return {};
  LeafSpan span = leaf_span(copath_child);
  std::vector<LeafIndex> removed;
  // The leaves are collected in the order of unmerged_leaves, and hash_without's binary searches
  // need that order to be sorted.
  for (uint32_t u : node->unmerged_leaves) {
    if (span.contains(u)) removed.emplace_back(u);
  }
  return hash_parent_hash_input(node->encryption_key, node->parent_hash,
                                hash_without(copath_child, removed));
}

std::vector<Bytes> RatchetTree::path_parent_hashes(std::span<const PathStep> steps,
                                                   std::span<const Bytes> keys,
                                                   Bytes& leaf_parent_hash) const {
  // Top down: each node's field is the parent hash of the next filtered node above it. Once the
  // path is set, its nodes have no unmerged leaves, so the sibling hash is the current one.
  std::vector<Bytes> fields(steps.size());
  Bytes above;
  // The i-- > 0 test walks from the top step down to 0 without unsigned underflow. With three
  // steps, fields[2] is empty, fields[1] is the hash over step 2, fields[0] is the hash over step
  // 1, and the leaf gets the hash over step 0.
  for (size_t i = steps.size(); i-- > 0;) {
    fields[i] = above;
    above = hash_parent_hash_input(keys[i], fields[i], tree_hash(steps[i].copath_child));
  }
  // For an empty path this is empty.
  leaf_parent_hash = std::move(above);
  return fields;
}

// ---- update paths ----

Result<void> RatchetTree::merge_update_path(LeafIndex sender, const UpdatePath& path) {
  if (sender.value >= leaf_count_) return fail("update path sender outside the tree");
  const Bytes* signed_hash = path.leaf_node.parent_hash();
  // Only a leaf whose parent_hash() is non-null, that is a commit-source leaf, is accepted.
  if (signed_hash == nullptr) return fail("update path leaf node source is not commit");
  std::vector<PathStep> steps = filtered_path(sender);
  if (path.nodes.size() != steps.size()) {
    return fail("update path has " + std::to_string(path.nodes.size()) + " nodes, expected " +
                std::to_string(steps.size()));
  }
  std::vector<Bytes> keys;
  keys.reserve(steps.size());
  for (const UpdatePathNode& n : path.nodes) keys.push_back(n.encryption_key);

  std::vector<std::pair<ByteView, uint32_t>> fresh;
  // The owners are all 0 because only a repeat among the new keys matters here.
  for (const Bytes& k : keys) fresh.emplace_back(k, 0);
  fresh.emplace_back(path.leaf_node.encryption_key, 0);
  if (find_duplicate(fresh)) return fail("update path repeats a public key");
  // Through the key index: a logarithmic lookup per fresh key, not a pass over the tree.
  for (const auto& entry : fresh) {
    // No exception is passed, so the sender's current leaf key and its current path keys count as
    // taken too.
    if (has_encryption_key(entry.first)) return fail("update path public key already in the tree");
  }

  Bytes leaf_hash;
  std::vector<Bytes> fields = path_parent_hashes(steps, keys, leaf_hash);
  // Every check runs before any change to the tree, so a failure leaves the tree as it was.
  if (!equal_ct(leaf_hash, *signed_hash)) return fail("update path parent hash mismatch");
  set_path(sender, steps, keys, std::move(fields), path.leaf_node);
  return {};
}

void RatchetTree::set_path(LeafIndex sender, std::span<const PathStep> steps,
                           std::span<const Bytes> keys, std::vector<Bytes> parent_hashes,
                           LeafNode leaf) {
  // Blanking first leaves the parents that the filtered path skips blank. The ones it names are
  // then set with empty unmerged lists, which path_parent_hashes assumed.
  blank_path(sender);
  for (size_t i = 0; i < steps.size(); ++i) {
    // steps, keys and parent_hashes must have equal lengths, because each step takes its key and
    // field by the same index.
    set_node(steps[i].node, Node{ParentNode{keys[i], std::move(parent_hashes[i]), {}}});
  }
  set_node(NodeIndex(sender), Node{std::move(leaf)});
}

}  // namespace zerv::mls
