#pragma once
// A window of the most recent keys for dropping repeats: a hash set for lookup and a ring of the
// keys in arrival order, so the oldest leaves first once the window is full. Both start with room
// for kInitialRoom keys and grow up to the window as keys arrive.
//
// Keys come from other members, so the set hashes with a per-process random key: a sender cannot
// choose keys that pile up in one bucket.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace zerv {

// A 64-bit mix (splitmix64 finaliser) of the value and this process's random key.
uint64_t keyed_hash(uint64_t value) noexcept;

// keyed_hash as the hasher of a container whose keys other members choose.
struct KeyedHash {
  size_t operator()(uint64_t value) const noexcept { return keyed_hash(value); }
};

template <class Key, class Hash>
class DuplicateWindow {
 public:
  static constexpr size_t kInitialRoom = 1024;

  explicit DuplicateWindow(size_t capacity) : capacity_(capacity) {
    seen_.reserve(kInitialRoom);
    ring_.reserve(kInitialRoom);
  }

  bool contains(const Key& k) const { return seen_.contains(k); }
  size_t size() const { return seen_.size(); }

  // Adds a key that is not in the window; once the window is full the oldest key leaves.
  void insert(const Key& k) {
    if (ring_.size() < capacity_) {
      ring_.push_back(k);
    } else {
      seen_.erase(ring_[oldest_]);
      ring_[oldest_] = k;
      oldest_ = (oldest_ + 1) % capacity_;
    }
    seen_.insert(k);
  }

  void clear() {
    seen_.clear();
    ring_.clear();
    oldest_ = 0;
  }

 private:
  size_t capacity_;
  std::unordered_set<Key, Hash> seen_;
  std::vector<Key> ring_;  // arrival order, starting at oldest_ once full
  size_t oldest_ = 0;
};

}  // namespace zerv
