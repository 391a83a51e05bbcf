/*
 * Runs simulated time and decides arrivals: the scheduler pops the earliest action, breaking ties
 * by scheduling order, while the network draws each link's fixed media base once and keeps
 * per-link last arrivals so control stays ordered and media that is not held back stays first in
 * first out.
 */
#include "sim/network.h"

#include <algorithm>

namespace zerv::sim {

void Scheduler::at(Micros t, std::function<void()> action) {
  // Times in the past are raised to now, so time never runs backwards.
  queue_.push(Item{std::max(t, now_), order_++, std::move(action)});
}

void Scheduler::run(const std::function<void(Micros)>& on_step) {
  while (!queue_.empty()) {
    Item item = queue_.top();
    queue_.pop();
    now_ = item.t;
    if (on_step) on_step(now_);
    item.action();
  }
}

Micros Network::control_arrival(int from, int to, Micros now) {
  Micros& last = control_last_[{from, to}];
  last = std::max(now + rng_.between(kControlMin, kControlMax), last);
  return last;
}

Micros Network::link_base(int from, int to) {
  auto [it, fresh] = base_.try_emplace({from, to}, 0);
  // The base stops 5 ms short of kMediaMax, leaving room for the jitter added in media.
  if (fresh) it->second = rng_.between(kMediaMin, kMediaMax - 5 * kMs);
  return it->second;
}

MediaFate Network::media(int from, int to, Micros now) {
  MediaFate fate;
  const Micros base = link_base(from, to);
  if (rng_.chance(loss_)) {
    fate.dropped = true;
    return fate;
  }
  Micros& last = media_last_[{from, to}];
  Micros arrival = now + base + rng_.between(0, 5 * kMs);
  if (rng_.chance(reorder_)) {
    // Held back: later frames of the link overtake it.
    fate.reordered = true;
    arrival += rng_.between(kReorderMin, kReorderMax);
  } else {
    arrival = std::max(arrival, last);
    last = arrival;
  }
  fate.arrivals.push_back(arrival);
  if (rng_.chance(dup_)) fate.arrivals.push_back(arrival + rng_.between(1 * kMs, 30 * kMs));
  return fate;
}

}  // namespace zerv::sim
