#pragma once
// A replay window over one stream of counters (an SFrame KID's, a frame stream's sequence
// numbers): the highest accepted counter H and which of the 1024 counters H - 1023 ... H
// (modulo 2^64) have been accepted. Each counter is accepted at most once.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zerv {

inline constexpr uint64_t kReplayWindowSize = 1024;

class ReplayWindow {
 public:
  // A window whose first accepted counter is ctr.
  explicit ReplayWindow(uint64_t ctr);

  // Whether ctr would be accepted now: newer than H by 1 to 2^63 - 1, or inside the window and not
  // yet seen. Changes nothing.
  bool check(uint64_t ctr) const;
  // Records ctr if check(ctr) holds; returns whether it did.
  bool record(uint64_t ctr);

  // Whether ctr is neither newer than H nor inside the window: too old to judge.
  bool behind(uint64_t ctr) const;

  uint64_t highest() const { return highest_; }

 private:
  static constexpr size_t kWords = kReplayWindowSize / 64;
  bool seen(uint64_t ctr) const;
  void set(uint64_t ctr);
  void clear(uint64_t ctr);

  uint64_t highest_;
  std::array<uint64_t, kWords> bits_{};  // bit (ctr mod 1024) for each counter in the window
};

}  // namespace zerv
