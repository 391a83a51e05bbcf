#pragma once
// What the parts of RatchetTree share but do not publish: where a node's leaves lie, its
// children, and the two searches every part makes.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mls/engine/ratchet_tree.h"
#include "mls/engine/tree_math.h"

namespace zerv::mls::tree_detail {

// Largest tree width accepted: node indices must fit in 32 bits.
inline constexpr uint32_t kMaxLeaves = uint32_t{1} << 31;

struct LeafSpan {
  uint32_t first;  // first leaf under the node
  uint64_t end;    // one past the last leaf under the node
  bool contains(uint32_t leaf) const { return leaf >= first && leaf < end; }
};

inline LeafSpan leaf_span(NodeIndex x) {
  uint32_t k = tree_math::level(x);
  uint64_t first_node = uint64_t{x.value} - ((uint64_t{1} << k) - 1);
  return {static_cast<uint32_t>(first_node / 2), first_node / 2 + (uint64_t{1} << k)};
}

inline NodeIndex left_of(NodeIndex x) { return *tree_math::left(x); }
inline NodeIndex right_of(NodeIndex x) { return *tree_math::right(x); }

// Lists of leaves are kept sorted: hostile trees may carry long unmerged lists.
inline bool contains_leaf(std::span<const LeafIndex> sorted, uint32_t leaf) {
  return std::binary_search(sorted.begin(), sorted.end(), LeafIndex(leaf));
}

// The byte order of two keys (negative, zero or positive), as RatchetTree::KeyLess orders them.
// Sorting a tree's keys is most of building its key index: the first eight bytes, which almost
// always differ, are compared as one big-endian number before any call to memcmp.
inline int compare_keys(ByteView a, ByteView b) {
  const size_t common = std::min(a.size(), b.size());
  if (common >= 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// (key, owner) pairs in key order, owners in increasing order among equal keys.
inline void sort_keys(std::vector<std::pair<ByteView, uint32_t>>& keys) {
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const int c = compare_keys(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
}

// Finds a repeated key among (key, owner) pairs; returns the owner of one copy or nullopt.
inline std::optional<uint32_t> find_duplicate(std::vector<std::pair<ByteView, uint32_t>>& keys) {
  sort_keys(keys);
  for (size_t i = 1; i < keys.size(); ++i) {
    if (std::ranges::equal(keys[i - 1].first, keys[i].first)) return keys[i].second;
  }
  return std::nullopt;
}

}  // namespace zerv::mls::tree_detail
