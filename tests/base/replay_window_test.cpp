// The replay window's acceptance rules, as counter sequences fed to one KID's window. Every step
// is checked first (which must not change anything) and then recorded.
#include "base/replay_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zerv {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf = uint64_t{1} << 63;

struct Step {
  uint64_t ctr;
  bool accepted;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;  // the first step opens the window and is always accepted
};

const Sequence kSequences[] = {
    {"duplicate", {{0, true}, {0, false}}},
    {"older_once", {{5, true}, {3, true}, {3, false}, {5, false}, {4, true}}},
    {"window_edge", {{2000, true}, {976, false}, {977, true}, {977, false}, {1999, true}}},
    // Opening at 0, the window covers 2^64 - 1023 ... 0.
    {"wraps_below_zero",
     {{0, true},
      {1, true},
      {0, false},
      {kMax, true},
      {kMax, false},
      {kMax - 1021, true},
      {kMax - 1022, false}}},
    {"newer_up_to_half",
     {{0, true}, {kHalf, false}, {kHalf + 1, false}, {kHalf - 1, true}, {kHalf, true}, {0, false}}},
    {"wraps_above_max", {{kMax, true}, {0, true}, {kMax, false}, {kMax - 1, true}, {1, true}}},
    {"slide_forgets", {{0, true}, {1024, true}, {0, false}, {1, true}, {1, false}}},
    // Slots reused after a slide must read as unseen: 4 and 1028 share a slot.
    {"slide_clears_skipped", {{4, true}, {5, true}, {1030, true}, {1028, true}, {1029, true}}},
    {"jump_clears_all",
     {{0, true}, {3, true}, {5000, true}, {4099, true}, {3977, true}, {3976, false}}},
    {"far_ahead",
     {{0, true}, {uint64_t{1} << 62, true}, {0, false}, {(uint64_t{1} << 62) - 1, true}}},
};

TEST(ReplayWindow, AcceptanceRules) {
  for (const Sequence& s : kSequences) {
    ReplayWindow window(s.steps.front().ctr);
    for (size_t i = 1; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      EXPECT_EQ(window.check(step.ctr), step.accepted) << s.name << " step " << i;
      EXPECT_EQ(window.check(step.ctr), step.accepted) << s.name << " step " << i << " recheck";
      EXPECT_EQ(window.record(step.ctr), step.accepted) << s.name << " step " << i;
    }
  }
}

// Refused counters are either seen (inside the window) or behind it; only the latter are behind.
TEST(ReplayWindow, BehindIsOlderThanTheWindow) {
  ReplayWindow window(2000);
  for (auto [ctr, behind] : {std::pair<uint64_t, bool>{976, true},
                             {0, true},
                             {977, false},
                             {1999, false},
                             {2000, false},
                             {2001, false}}) {
    EXPECT_EQ(window.behind(ctr), behind) << ctr;
  }
}

}  // namespace
}  // namespace zerv
