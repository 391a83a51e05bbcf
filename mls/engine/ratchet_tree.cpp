// The ratchet tree: construction and encoding, access and the key index, changes of nodes and
// leaves, resolutions and paths. Its journal, hashes and validation have files of their own.
#include "mls/engine/ratchet_tree.h"

#include <algorithm>
#include <string>
#include <utility>

#include "mls/engine/codec.h"
#include "mls/engine/ratchet_tree_internal.h"

namespace zerv::mls {
using namespace tree_detail;

// ---- construction and encoding ----

const NodeSlot RatchetTree::kBlank;

// A new tree has one leaf, node 0; resize_leaves sizes the hash cache before set_node indexes the
// creator's keys.
RatchetTree::RatchetTree(LeafNode creator) {
  resize_leaves(1);
  set_node(NodeIndex(0), Node{std::move(creator)});
}

Result<RatchetTree> RatchetTree::from_nodes(std::vector<NodeSlot> nodes) {
  // The shape is checked before anything is built: the tree must be non-empty, must end in a
  // non-blank node, and must be no wider than kMaxLeaves allows.
  if (nodes.empty()) return fail("ratchet tree is empty");
  if (!nodes.back()) return fail("ratchet tree ends with a blank node");
  if (nodes.size() > tree_math::node_width(kMaxLeaves)) return fail("ratchet tree too large");
  // leaves is the smallest power of two whose width covers the nodes; for 5 nodes, widths 1 and 3
  // are too small and 4 leaves (7 nodes) fit.
  uint32_t leaves = 1;
  while (tree_math::node_width(leaves) < nodes.size()) leaves *= 2;

  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // A hash cached in a slot belonged to the tree the slot came from.
    nodes[i].box_->hash_ok = false;
    // Even indices must hold leaves and odd ones parents; a slot whose kind disagrees rejects the
    // whole tree.
    bool leaf_slot = i % 2 == 0;
    if (leaf_slot != (nodes[i]->leaf() != nullptr)) {
      return fail("ratchet tree node " + std::to_string(i) + " has the wrong type");
    }
    if (const ParentNode* p = nodes[i]->parent()) {
      LeafSpan span = leaf_span(NodeIndex(static_cast<uint32_t>(i)));
      for (size_t j = 0; j < p->unmerged_leaves.size(); ++j) {
        uint32_t u = p->unmerged_leaves[j];
        // Strictly increasing also rules out duplicates, and each unmerged leaf must lie under its
        // parent and below the leaf count.
        if (j > 0 && u <= p->unmerged_leaves[j - 1]) {
          return fail("unmerged leaves not in increasing order");
        }
        if (!span.contains(u) || u >= leaves) {
          return fail("unmerged leaf " + std::to_string(u) + " is not below its parent");
        }
      }
    }
  }
  // nodes_ is set before resize_leaves, and leaf_count_ is zeroed so the resize treats every node
  // as new and marks every dense cached hash stale.
  RatchetTree tree;
  tree.nodes_ = std::move(nodes);
  tree.leaf_count_ = 0;
  tree.resize_leaves(leaves);

  // Keys sorted first, so each goes in at the end of its map without a search.
  std::vector<std::pair<ByteView, uint32_t>> enc, sig;
  // Leaves give both an encryption and a signature key, parents only an encryption key; each key
  // maps to its node index.
  for (uint32_t x = 0; x < tree.nodes_.size(); ++x) {
    const NodeSlot& node = tree.nodes_[x];
    if (!node) continue;
    if (const LeafNode* l = node->leaf()) {
      enc.emplace_back(l->encryption_key, x);
      sig.emplace_back(l->signature_key, x);
    } else {
      enc.emplace_back(node->parent()->encryption_key, x);
    }
  }
  auto fill = [](KeyIndex& index, std::vector<std::pair<ByteView, uint32_t>>& keys) {
    sort_keys(keys);
    index.clear();
    for (const auto& [key, x] : keys) index.emplace_hint(index.end(), to_bytes(key), x);
  };
  fill(tree.encryption_keys_, enc);
  fill(tree.signature_keys_, sig);
  // Only leaves carry credentials, so this walk steps by two.
  for (uint32_t x = 0; x < tree.nodes_.size(); x += 2) {
    if (const NodeSlot& node = std::as_const(tree.nodes_)[x]) {
      tree.index_credentials(*node->leaf(), true);
    }
  }
  return tree;
}

Result<RatchetTree> RatchetTree::decode(ByteView ratchet_tree_value) {
  Result<std::vector<NodeSlot>> nodes = decode_ratchet_tree(ratchet_tree_value);
  if (!nodes) return fail("ratchet tree: ", nodes.error());
  return from_nodes(std::move(*nodes));
}

std::span<const NodeSlot> RatchetTree::used_nodes() const {
  // Trailing blanks are dropped, so an encoding never ends in a blank node.
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  return std::span(nodes_).first(end);
}

std::vector<NodeSlot> RatchetTree::to_nodes() const {
  auto used = used_nodes();
  return {used.begin(), used.end()};
}

void RatchetTree::mark_changed(NodeIndex x) {
  // Nodes past the kept encoding are encoded anew in any case, so only indices inside it need
  // recording.
  if (x.value >= kept_.nodes()) return;
  kept_.changed.push_back(x.value);
  // Bounded even if the tree is never encoded again: past this, a rewrite is due anyway.
  if (kept_.changed.size() > nodes_.size() + 64) kept_ = {};
}

void RatchetTree::refresh_kept() const {
  std::vector<uint32_t>& changed = kept_.changed;
  // Sorting and removing duplicates lets for_each_encoded visit each changed index once, in the
  // increasing order its merge needs.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const size_t used = used_nodes().size();
  const size_t kept = std::min(kept_.nodes(), used);
  // With 80 used nodes, all kept, and 10 changed, 10 × 8 = 80 ≤ 80 and the kept bytes stay; an
  // 11th change forces a rewrite.
  const size_t stale =
      static_cast<size_t>(std::lower_bound(changed.begin(), changed.end(), kept) - changed.begin());
  // Written afresh once more than an eighth of it would be encoded anew on every use.
  if (kept > 0 && (used - kept + stale) * 8 <= used) return;
  KeptEncoding fresh;
  TlsWriter w;
  w.reserve(kept_.bytes.size());
  // at holds each entry's start offset plus one final end offset, so entry x spans at[x] to
  // at[x+1].
  fresh.at.reserve(used + 1);
  for (const NodeSlot& node : used_nodes()) {
    fresh.at.push_back(w.size());
    w.u8(node ? 1 : 0);
    if (node) node->encode(w);
  }
  fresh.at.push_back(w.size());
  fresh.bytes = w.take();
  // The fresh encoding starts with an empty changed list.
  kept_ = std::move(fresh);
}

// Calls chunk(bytes) for the entries of the used nodes in order: runs of unchanged ones straight
// from the kept encoding, each changed or new one encoded anew.
template <class F>
void RatchetTree::for_each_encoded(F&& chunk) const {
  const size_t used = used_nodes().size();
  const size_t kept = std::min(kept_.nodes(), used);
  const ByteView bytes = kept_.bytes;
  TlsWriter entry;
  // entry is reused for each node, so a chunk view of it is valid only during that call.
  auto anew = [&](size_t x) {
    entry = TlsWriter();
    const NodeSlot& node = nodes_[x];
    entry.u8(node ? 1 : 0);
    if (node) node->encode(entry);
    chunk(ByteView(entry.bytes()));
  };
  size_t x = 0;
  // changed is sorted and unique after refresh_kept; with kept 10 and changed {3, 7} this gives
  // kept bytes 0–2, node 3 anew, 4–6, node 7 anew, then 8–9.
  for (uint32_t changed : kept_.changed) {
    if (changed >= kept) break;
    if (changed > x) chunk(bytes.subspan(kept_.at[x], kept_.at[changed] - kept_.at[x]));
    anew(changed);
    x = changed + size_t{1};
  }
  if (x < kept) chunk(bytes.subspan(kept_.at[x], kept_.at[kept] - kept_.at[x]));
  // Nodes beyond the kept encoding are encoded one at a time.
  for (x = std::max(x, kept); x < used; ++x) anew(x);
}

size_t RatchetTree::nodes_length() const {
  // refresh_kept must run first so changed is sorted and the kept encoding is current.
  refresh_kept();
  size_t length = 0;
  for_each_encoded([&](ByteView b) { length += b.size(); });
  return length;
}

size_t RatchetTree::encoded_size() const {
  const size_t length = nodes_length();
  // The size is a varint length prefix plus the node bytes.
  return TlsWriter::varint_size(length) + length;
}

// The same bytes as encode_ratchet_tree(used_nodes()).
void RatchetTree::encode(TlsWriter& w) const {
  const size_t length = nodes_length();
  // The length must be known first because its varint prefix comes before the node bytes, so the
  // nodes are walked twice.
  w.reserve(TlsWriter::varint_size(length) + length);
  w.varint(length);
  for_each_encoded([&](ByteView b) { w.raw(b); });
}

Bytes RatchetTree::encode() const {
  TlsWriter w;
  encode(w);
  return w.take();
}

// ---- access ----

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  // Both bounds are needed: nodes_ may be shorter than the leaf count, since trailing blanks take
  // no slots.
  for (uint32_t i = 0; i < leaf_count_ && 2 * size_t{i} < nodes_.size(); ++i) {
    if (nodes_[2 * size_t{i}]) out.emplace_back(i);
  }
  return out;
}

const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  // A leaf index past the leaf count reads as blank instead of failing.
  if (i.value >= leaf_count_) return nullptr;
  const NodeSlot& n = slot(NodeIndex(i));
  return n ? n->leaf() : nullptr;
}

const ParentNode* RatchetTree::parent(NodeIndex x) const {
  const NodeSlot& n = slot(x);
  return n ? n->parent() : nullptr;
}

ByteView RatchetTree::encryption_key(NodeIndex x) const {
  // An index out of range or a blank node gives an empty key.
  if (x.value >= nodes_.size() || !nodes_[x.value]) return {};
  const Node& n = *nodes_[x.value];
  if (const LeafNode* l = n.leaf()) return l->encryption_key;
  return n.parent()->encryption_key;
}

bool RatchetTree::indexed_elsewhere(const KeyIndex& index, ByteView key,
                                    std::optional<uint32_t> except) {
  // This is true when any node other than except holds the key; with no except, every entry
  // counts.
  auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second != except) return true;
  }
  return false;
}

bool RatchetTree::has_encryption_key(ByteView key, std::optional<NodeIndex> except) const {
  std::optional<uint32_t> x;
  if (except) x = except->value;
  return indexed_elsewhere(encryption_keys_, key, x);
}

bool RatchetTree::has_signature_key(ByteView key, std::optional<LeafIndex> except) const {
  std::optional<uint32_t> x;
  // Signature keys are indexed by node index, so leaf i is looked up as node 2i.
  if (except) x = NodeIndex(*except).value;
  return indexed_elsewhere(signature_keys_, key, x);
}

void RatchetTree::index_node(uint32_t x, bool add) {
  const NodeSlot& node = slot(NodeIndex(x));
  if (!node) return;
  // Removal erases only x's own entry among those sharing the key, since several nodes may hold
  // the same key.
  auto edit = [&](KeyIndex& index, ByteView key) {
    if (add) {
      index.emplace(to_bytes(key), x);
      return;
    }
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == x) {
        index.erase(it);
        return;
      }
    }
  };
  if (const LeafNode* l = node->leaf()) {
    edit(encryption_keys_, l->encryption_key);
    edit(signature_keys_, l->signature_key);
    index_credentials(*l, add);
  } else {
    edit(encryption_keys_, node->parent()->encryption_key);
  }
}

void RatchetTree::index_credentials(const LeafNode& leaf, bool add) {
  // An entry is erased when its count reaches zero, so iteration sees only types still in use.
  auto count = [&](std::map<uint16_t, uint32_t>& index, uint16_t type) {
    if (add) {
      ++index[type];
    } else if (auto it = index.find(type); it != index.end() && --it->second == 0) {
      index.erase(it);
    }
  };
  count(credential_users_, leaf.credential.type());
  // A type listed twice still counts once for this member.
  std::vector<uint16_t> listed = leaf.capabilities.credentials;
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  for (uint16_t type : listed) count(credential_supporters_, type);
}

Result<void> RatchetTree::check_credential_types(const LeafNode& leaf,
                                                 std::optional<LeafIndex> replacing) const {
  // The replaced leaf's own counts are taken out below, since that member is leaving.
  const LeafNode* replaced = replacing ? this->leaf(*replacing) : nullptr;
  auto lists = [](const LeafNode& l, uint16_t type) {
    return std::ranges::find(l.capabilities.credentials, type) != l.capabilities.credentials.end();
  };
  auto count = [](const std::map<uint16_t, uint32_t>& index, uint16_t type) -> uint32_t {
    auto it = index.find(type);
    return it == index.end() ? 0 : it->second;
  };
  uint32_t others = 0;
  // Every leaf adds one user, so this sum is the number of members.
  for (const auto& [type, users] : credential_users_) others += users;
  const uint16_t type = leaf.credential.type();
  uint32_t supporters = count(credential_supporters_, type);
  if (replaced != nullptr) {
    --others;
    if (lists(*replaced, type)) --supporters;
  }
  // The leaf's type must be listed by every member; for example, with 3 members and 2 of them
  // listing it, 2 ≠ 3 fails.
  if (supporters != others) return fail("credential type not supported by every member");
  for (const auto& [used, users] : credential_users_) {
    // A type used only by the replaced leaf need not be listed by the new leaf.
    const bool only_replaced =
        replaced != nullptr && users == 1 && replaced->credential.type() == used;
    if (!only_replaced && !lists(leaf, used)) {
      return fail("leaf does not support the credential type " + std::to_string(used) +
                  " of a member");
    }
  }
  return {};
}

// ---- mutation ----

void RatchetTree::resize_leaves(uint32_t leaves) {
  size_t width = tree_math::node_width(leaves);
  if (width < nodes_.size()) {
    // Removed nodes are recorded in the journal before their slots go.
    if (journal_) {
      for (size_t x = width; x < nodes_.size(); ++x) {
        if (nodes_[x]) record(NodeIndex(static_cast<uint32_t>(x)));
      }
    }
    // Keys are unindexed before the resize, because index_node reads the slot.
    for (size_t x = width; x < nodes_.size(); ++x) index_node(static_cast<uint32_t>(x), false);
    nodes_.resize(width);
    // Slots past the width are gone; grown back they are blank, whatever was kept for them.
    if (kept_.at.size() > width + 1) kept_.at.resize(width + 1);
  }
  // Growing adds only blanks, which need no slots.
  size_t dense = dense_size(width);
  hashes_.resize(dense);
  hash_ok_.resize(dense, 0);
  if (leaves > leaf_count_) {
    // Every node above the old tree is new; the old root keeps its hash.
    std::fill(hash_ok_.begin() +
                  static_cast<std::ptrdiff_t>(dense_size(tree_math::node_width(leaf_count_))),
              hash_ok_.end(), 0);
  }
  leaf_count_ = leaves;
}

void RatchetTree::invalidate_path(NodeIndex x) {
  // Marking the node changed makes the next encoding encode it anew.
  mark_changed(x);
  for (std::optional<NodeIndex> n = x; n; n = tree_math::parent(*n, leaf_count_)) {
    if (!in_dense_cache(*n)) {
      // Below the dense cache every node on the way is cleared: blanks there are never cached,
      // so a stale one says nothing about its ancestors.
      if (const NodeSlot& s = slot(*n)) s.box_->hash_ok = false;
      continue;
    }
    // In the dense cache a stale node always has stale ancestors, so the walk can stop there.
    uint8_t& ok = hash_ok_[dense_index(*n)];
    if (!ok) break;
    ok = 0;
  }
}

void RatchetTree::set_node(NodeIndex x, NodeSlot value) {
  // Recording comes first, then the old keys leave the index, the new ones enter, and the hashes
  // up the path go stale.
  record(x);
  index_node(x.value, false);
  if (x.value >= nodes_.size()) {
    if (!value) return;  // already blank, and no ancestor hash covers a change
    nodes_.resize(size_t{x.value} + 1);
  }
  nodes_[x.value] = std::move(value);
  index_node(x.value, true);
  invalidate_path(x);
}

void RatchetTree::blank_path(LeafIndex i) {
  // Already blank parents are skipped, so they are not recorded or invalidated.
  for (NodeIndex p : tree_math::direct_path(NodeIndex(i), leaf_count_)) {
    if (slot(p)) set_node(p, std::nullopt);
  }
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  // free is the leftmost blank leaf; if every leaf is taken the tree doubles, for example from 4
  // to 8 with the new leaf at 4.
  uint32_t free = 0;
  while (free < leaf_count_ && slot(NodeIndex(LeafIndex(free)))) ++free;
  if (free == leaf_count_) resize_leaves(leaf_count_ == 0 ? 1 : leaf_count_ * 2);
  // Each non-blank parent above the new leaf lists it as unmerged, inserted in sorted place to
  // keep the increasing order from_nodes requires.
  for (NodeIndex p : tree_math::direct_path(NodeIndex(LeafIndex(free)), leaf_count_)) {
    if (!slot(p)) continue;
    // These parents change in place rather than through set_node, so they are recorded and
    // invalidated here.
    record(p);
    auto& unmerged = nodes_[p.value]->parent()->unmerged_leaves;
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), free), free);
    invalidate_path(p);
  }
  set_node(NodeIndex(LeafIndex(free)), Node{std::move(leaf)});
  return LeafIndex(free);
}

Result<void> RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
  if (this->leaf(i) == nullptr) return fail("update of a blank leaf");
  // The direct path is blanked before the leaf is replaced.
  blank_path(i);
  set_node(NodeIndex(i), Node{std::move(leaf)});
  return {};
}

Result<void> RatchetTree::remove_leaf(LeafIndex i) {
  if (leaf(i) == nullptr) return fail("removal of a blank leaf");
  set_node(NodeIndex(i), std::nullopt);
  blank_path(i);
  // Truncating after blanking drops trailing blank leaves.
  truncate();
  return {};
}

void RatchetTree::truncate() {
  // With 8 leaves and leaf 2 the rightmost member, last is 3 and the tree shrinks to 4 leaves.
  uint32_t last = leaf_count_;
  while (last > 0 && !slot(NodeIndex(LeafIndex(last - 1)))) --last;
  // Keep the smallest power-of-two width that still holds the rightmost member.
  uint32_t leaves = 1;
  while (leaves < last) leaves *= 2;
  if (leaves < leaf_count_) resize_leaves(leaves);
}

// ---- resolution and paths ----

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x,
                                               std::span<const LeafIndex> excluded_leaves) const {
  // The excluded leaves are copied and sorted once for the contains_leaf lookups below.
  std::vector<LeafIndex> excluded(excluded_leaves.begin(), excluded_leaves.end());
  std::sort(excluded.begin(), excluded.end());
  std::vector<NodeIndex> out;
  // A non-blank leaf resolves to itself, a non-blank parent to itself plus its unmerged leaves,
  // and a blank parent to its children's resolutions, left then right.
  auto walk = [&](auto& self, NodeIndex n) -> void {
    if (const NodeSlot& node = slot(n)) {
      if (node->leaf() != nullptr) {
        if (!contains_leaf(excluded, n.leaf().value)) out.push_back(n);
        return;
      }
      out.push_back(n);
      for (uint32_t u : node->parent()->unmerged_leaves) {
        if (!contains_leaf(excluded, u)) out.emplace_back(LeafIndex(u));
      }
      return;
    }
    // Nothing is stored from n's leftmost descendant on: the padding of the tree.
    if (n.is_leaf() || leaf_span(n).first * size_t{2} >= nodes_.size()) return;
    self(self, left_of(n));
    self(self, right_of(n));
  };
  walk(walk, x);
  return out;
}

bool RatchetTree::resolution_within(NodeIndex x, size_t limit, std::vector<NodeIndex>& out) const {
  // The walk stops once more than limit nodes are gathered and returns false, so a wide blank
  // subtree is not walked in full; excluded leaves are not filtered here.
  if (out.size() > limit) return false;
  if (const NodeSlot& node = slot(x)) {
    out.push_back(x);
    if (const ParentNode* p = node->parent()) {
      for (uint32_t u : p->unmerged_leaves) out.emplace_back(LeafIndex(u));
    }
    return out.size() <= limit;
  }
  if (x.is_leaf()) return true;
  return resolution_within(left_of(x), limit, out) && resolution_within(right_of(x), limit, out);
}

bool RatchetTree::subtree_empty(NodeIndex x) const {
  if (slot(x)) return false;
  // Nothing is stored from x's leftmost descendant on.
  if (leaf_span(x).first * size_t{2} >= nodes_.size()) return true;
  if (x.is_leaf()) return true;
  return subtree_empty(left_of(x)) && subtree_empty(right_of(x));
}

std::vector<PathStep> RatchetTree::filtered_path(LeafIndex i) const {
  std::vector<PathStep> steps;
  if (i.value >= leaf_count_) return steps;
  NodeIndex child(i);
  for (std::optional<NodeIndex> p = tree_math::parent(child, leaf_count_); p;
       child = *p, p = tree_math::parent(*p, leaf_count_)) {
    // The copath child is the sibling of child under p; when child is the left child, the sibling
    // is the right one.
    NodeIndex copath_child = child < *p ? right_of(*p) : left_of(*p);
    // Parents whose copath subtree is empty are left out of the filtered path.
    if (!subtree_empty(copath_child)) steps.push_back({*p, copath_child});
  }
  return steps;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex i) const {
  std::vector<NodeIndex> out;
  for (const PathStep& s : filtered_path(i)) out.push_back(s.node);
  return out;
}

}  // namespace zerv::mls
