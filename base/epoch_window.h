#pragma once
// A window of recent keys that belongs to one epoch: binding it to another epoch, earlier or
// later, empties it. The text and signalling clients drop repeats through one each.

#include <cstddef>
#include <cstdint>

#include "base/duplicate_window.h"

namespace zerv {

template <class Key, class Hash>
class EpochWindow {
 public:
  explicit EpochWindow(size_t capacity) : window_(capacity) {}

  // Binds the window to `epoch`; an epoch other than the bound one empties it first.
  void bind(uint64_t epoch) {
    if (bound_ && epoch == epoch_) return;
    window_.clear();
    epoch_ = epoch;
    bound_ = true;
  }

  // Adds `k` unless it is already in the window; false when it was.
  bool add(const Key& k) {
    if (window_.contains(k)) return false;
    window_.insert(k);
    return true;
  }

  // Back to unbound and empty.
  void reset() {
    window_.clear();
    bound_ = false;
    epoch_ = 0;
  }

 private:
  DuplicateWindow<Key, Hash> window_;
  bool bound_ = false;
  uint64_t epoch_ = 0;
};

}  // namespace zerv
