// Simulated time and the in-memory network: a queue of timed actions and the delivery model of
// the two planes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace zerv::sim {

using Micros = int64_t;  // simulated time since the start of the session
constexpr Micros kMs = 1000;
constexpr Micros kSecond = 1000 * kMs;

// The one random generator of a run. Every draw goes through it in a fixed order, so a seed
// decides the whole run.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint64_t next() { return gen_(); }
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(gen_() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool chance(double p) {
    return p > 0.0 && std::uniform_real_distribution<double>(0, 1)(gen_) < p;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(gen_());
    return out;
  }

 private:
  std::mt19937_64 gen_;
};

// Discrete-event scheduler: actions run in order of simulated time, ties in order of scheduling.
class Scheduler {
 public:
  Micros now() const { return now_; }
  void at(Micros t, std::function<void()> action);
  void after(Micros delay, std::function<void()> action) { at(now_ + delay, std::move(action)); }
  // Runs until no action is left. `on_step` sees the time before each action.
  void run(const std::function<void(Micros)>& on_step);

 private:
  struct Item {
    Micros t;
    uint64_t order;
    std::function<void()> action;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.t != b.t ? a.t > b.t : a.order > b.order;
    }
  };
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
  uint64_t order_ = 0;
  Micros now_ = 0;
};

// What the media plane does with one frame on one link.
struct MediaFate {
  bool dropped = false;
  std::vector<Micros> arrivals;  // one per copy that arrives; the first is the original
  bool reordered = false;
};

// The two planes between members:
// - control (control frames, commits, welcomes, key packages): reliable and ordered per link,
//   5 to 15 ms, like a signalling server over TCP;
// - media (audio, text and signal frames): 20 to 60 ms per link, first in first out unless a frame
//   is held back (--reorder), and frames may be lost (--loss) or doubled (--dup).
class Network {
 public:
  static constexpr Micros kControlMin = 5 * kMs;
  static constexpr Micros kControlMax = 15 * kMs;
  static constexpr Micros kMediaMin = 20 * kMs;
  static constexpr Micros kMediaMax = 60 * kMs;
  static constexpr Micros kReorderMin = 30 * kMs;
  static constexpr Micros kReorderMax = 100 * kMs;
  // No media frame is under way longer than this.
  static constexpr Micros kMediaWorst = kMediaMax + kReorderMax + 2 * kMs;

  Network(Rng& rng, double loss, double reorder, double dup)
      : rng_(rng), loss_(loss), reorder_(reorder), dup_(dup) {}

  Micros control_arrival(int from, int to, Micros now);
  MediaFate media(int from, int to, Micros now);

 private:
  Micros link_base(int from, int to);

  Rng& rng_;
  double loss_, reorder_, dup_;
  std::map<std::pair<int, int>, Micros> base_;          // per-link media latency
  std::map<std::pair<int, int>, Micros> control_last_;  // last control arrival per link
  std::map<std::pair<int, int>, Micros> media_last_;    // last in-order media arrival per link
};

}  // namespace zerv::sim
