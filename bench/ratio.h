#pragma once
// A benchmark read as a ratio against a baseline timed in the same run. The two alternate in
// batches, so both see the same machine however busy it is. Each benchmark that uses this reports
// the counters ns (ours, per operation), <baseline>_ns and x_<baseline> (ours / baseline); its
// Time column is one batch of both.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <type_traits>

namespace zerv::bench {

enum class Clock {
  kThreadCpu,  // the calling thread's CPU time: single-threaded work on a shared machine
  kWall,       // elapsed time: work spread over threads
};

inline double seconds(Clock clock) {
  timespec t{};
  clock_gettime(clock == Clock::kWall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct RatioOptions {
  int batch = 64;  // operations per timed batch, enough that reading the clock costs little
  Clock clock = Clock::kThreadCpu;
};

struct NoUntimedWork {
  void operator()(int) const {}
};

// Runs `ours` and `baseline` opts.batch times each per iteration, which of them goes first
// alternating from one iteration to the next, so neither always starts on caches the other warmed.
// `untimed(batch)` runs before each pair of batches, off the clock, for whatever the next batch
// consumes (messages to open, say).
template <class Ours, class Baseline, class Untimed = NoUntimedWork>
void against(benchmark::State& state, const std::string& baseline_name, Ours ours,
             Baseline baseline, Untimed untimed = {}, RatioOptions opts = {}) {
  double ours_seconds = 0;
  double baseline_seconds = 0;
  auto timed = [&](auto& op) {
    const double start = seconds(opts.clock);
    for (int i = 0; i < opts.batch; ++i) op();
    return seconds(opts.clock) - start;
  };
  bool ours_first = true;
  for (auto _ : state) {
    if constexpr (!std::is_same_v<Untimed, NoUntimedWork>) {
      state.PauseTiming();
      untimed(opts.batch);
      state.ResumeTiming();
    }
    if (ours_first) {
      ours_seconds += timed(ours);
      baseline_seconds += timed(baseline);
    } else {
      baseline_seconds += timed(baseline);
      ours_seconds += timed(ours);
    }
    ours_first = !ours_first;
  }
  const double ops = static_cast<double>(state.iterations()) * opts.batch;
  state.counters["ns"] = ours_seconds / ops * 1e9;
  state.counters[baseline_name + "_ns"] = baseline_seconds / ops * 1e9;
  state.counters["x_" + baseline_name] = ours_seconds / baseline_seconds;
}

template <class Ours, class Baseline>
void against(benchmark::State& state, const std::string& baseline_name, Ours ours,
             Baseline baseline, RatioOptions opts) {
  against(state, baseline_name, ours, baseline, NoUntimedWork{}, opts);
}

}  // namespace zerv::bench
