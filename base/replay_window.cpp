/*
 * Tracks one counter stream with a 1024-bit ring indexed by counter mod 1024, plus the highest
 * accepted counter. Every comparison is modulo 2^64, so the stream may wrap past zero. record
 * advances highest_ and clears the slots it passes over, so no stale bit marks a new counter as
 * seen.
 */
#include "base/replay_window.h"

namespace zerv {
namespace {

constexpr uint64_t kNewestAhead = (uint64_t{1} << 63) - 1;

bool is_newer(uint64_t ctr, uint64_t highest) {
  const uint64_t ahead = ctr - highest;  // modulo 2^64
  return ahead >= 1 && ahead <= kNewestAhead;
}

bool in_window(uint64_t ctr, uint64_t highest) {
  // Subtracting the window's low edge maps the window to 0 to 1023. With highest 5000, the edge is
  // 3977: counter 3977 gives 0 and lies inside, while 3976 wraps to 2^64 - 1 and lies outside.
  return ctr - (highest - (kReplayWindowSize - 1)) < kReplayWindowSize;
}

}  // namespace

ReplayWindow::ReplayWindow(uint64_t ctr) : highest_(ctr) { set(ctr); }

bool ReplayWindow::seen(uint64_t ctr) const {
  const uint64_t slot = ctr % kReplayWindowSize;
  return (bits_[slot / 64] >> (slot % 64)) & 1;
}
void ReplayWindow::set(uint64_t ctr) {
  const uint64_t slot = ctr % kReplayWindowSize;
  bits_[slot / 64] |= uint64_t{1} << (slot % 64);
}
void ReplayWindow::clear(uint64_t ctr) {
  const uint64_t slot = ctr % kReplayWindowSize;
  bits_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
}

bool ReplayWindow::check(uint64_t ctr) const {
  if (is_newer(ctr, highest_)) return true;
  return in_window(ctr, highest_) && !seen(ctr);
}

bool ReplayWindow::behind(uint64_t ctr) const {
  return !is_newer(ctr, highest_) && !in_window(ctr, highest_);
}

bool ReplayWindow::record(uint64_t ctr) {
  if (is_newer(ctr, highest_)) {
    const uint64_t ahead = ctr - highest_;
    // A jump of 1024 or more leaves no old counter in the window, so every bit goes. A smaller
    // jump clears only the slots it passes, at most 1023.
    if (ahead >= kReplayWindowSize) {
      bits_.fill(0);
    } else {
      // The counters between the old and the new highest enter the window unseen.
      for (uint64_t c = highest_ + 1; c != ctr; ++c) clear(c);
    }
    highest_ = ctr;
    set(ctr);
    return true;
  }
  if (!in_window(ctr, highest_) || seen(ctr)) return false;
  set(ctr);
  return true;
}

}  // namespace zerv
