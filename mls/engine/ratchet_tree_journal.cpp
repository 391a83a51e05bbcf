// The ratchet tree's journal: the changes made since begin_changes, kept or rolled back, handed
// out as the changes a staged commit carries, applied again on merge, and their stored form.
#include "mls/engine/ratchet_tree.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "mls/engine/codec.h"
#include "mls/engine/ratchet_tree_internal.h"

namespace zerv::mls {
using namespace tree_detail;

void RatchetTree::record(NodeIndex x) {
  if (journal_) journal_->push_back({x.value, slot(x)});
}

void RatchetTree::begin_changes() {
  journal_.emplace();
  journal_leaves_ = leaf_count_;
}

void RatchetTree::keep_changes() { journal_.reset(); }

void RatchetTree::rollback() {
  if (!journal_) return;
  std::vector<Change> changes = std::move(*journal_);
  journal_.reset();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // A node dropped by truncation comes back with the width that held it.
    while (it->index >= tree_math::node_width(leaf_count_)) {
      resize_leaves(std::max(1u, leaf_count_ * 2));
    }
    index_node(it->index, false);
    if (it->index >= nodes_.size()) {
      if (!it->old) continue;  // still blank beyond the stored slots
      nodes_.resize(size_t{it->index} + 1);
    }
    nodes_[it->index] = std::move(it->old);
    index_node(it->index, true);
    invalidate_path(NodeIndex(it->index));
  }
  while (leaf_count_ < journal_leaves_) resize_leaves(std::max(1u, leaf_count_ * 2));
  if (leaf_count_ > journal_leaves_) resize_leaves(journal_leaves_);
}

RatchetTree::Changes RatchetTree::changes() const {
  Changes out;
  out.leaf_count = leaf_count_;
  if (!journal_) return out;
  std::vector<uint32_t> touched;
  touched.reserve(journal_->size());
  for (const Change& c : *journal_) {
    if (c.index < tree_math::node_width(leaf_count_)) touched.push_back(c.index);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (uint32_t x : touched) out.nodes.emplace_back(x, slot(NodeIndex(x)));
  return out;
}

Result<void> RatchetTree::apply_changes(const Changes& changes) {
  const uint32_t leaves = changes.leaf_count;
  if (leaves == 0 || leaves > kMaxLeaves || (leaves & (leaves - 1)) != 0) {
    return fail("tree changes of an impossible width");
  }
  const size_t width = tree_math::node_width(leaves);
  uint64_t seated = 0;
  for (const auto& [x, node] : changes.nodes) {
    if (x >= width) return fail("tree change outside the tree");
    if (node && (x % 2 == 0) != (node->leaf() != nullptr)) {
      return fail("tree change puts a node of the wrong kind");
    }
    if (node && x % 2 == 0) ++seated;
  }
  // The tree grows only to seat new leaves, each in the leftmost free slot, so it never needs
  // more than the smallest power of two holding the old width and one slot per leaf changed. A
  // wider tree would be sized by a number, not by the nodes that fill it.
  if (leaves > leaf_count_ && leaves > std::bit_ceil(uint64_t{leaf_count_} + seated)) {
    return fail("tree changes widen the tree beyond the leaves they seat");
  }
  const bool outer = !journal_;
  if (outer) begin_changes();
  if (leaves != leaf_count_) resize_leaves(leaves);
  for (const auto& [x, node] : changes.nodes) set_node(NodeIndex(x), node);
  if (outer) keep_changes();
  return {};
}

void RatchetTree::Changes::encode(TlsWriter& w) const {
  w.u32(leaf_count);
  w.vec([&](TlsWriter& v) {
    for (const auto& [x, node] : nodes) {
      v.u32(x);
      v.boolean(node.has_value());
      if (node) node->encode(v);
    }
  });
}

RatchetTree::Changes RatchetTree::Changes::decode(TlsReader& r) {
  Changes c;
  c.leaf_count = r.u32();
  r.for_each_in_vec([&](TlsReader& v) {
    const uint32_t x = v.u32();
    NodeSlot node;
    if (v.boolean()) node = Node::decode(v);
    if (!v.ok()) return;
    if (!c.nodes.empty() && x <= c.nodes.back().first) {
      v.fail("tree changes out of order");
      return;
    }
    c.nodes.emplace_back(x, std::move(node));
  });
  return c;
}

}  // namespace zerv::mls
