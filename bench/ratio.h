#pragma once
// A benchmark read as a ratio against a baseline timed in the same run. The two alternate in
// batches, so both see the same machine however busy it is. Each benchmark that uses this reports
// the counters ns (ours, per operation), <baseline>_ns and x_<baseline> (ours / baseline); its
// Time column is one batch of both.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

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

// Runs `ours` and then `baseline` opts.batch times each per iteration. `untimed(batch)` runs before
// each batch, off the clock, for whatever the next batch consumes (messages to open, say).
template <class Ours, class Baseline, class Untimed>
void against(benchmark::State& state, const std::string& baseline_name, Ours ours,
             Baseline baseline, Untimed untimed, RatioOptions opts = {}) {
  double ours_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    untimed(opts.batch);
    state.ResumeTiming();
    const double start = seconds(opts.clock);
    for (int i = 0; i < opts.batch; ++i) ours();
    const double middle = seconds(opts.clock);
    for (int i = 0; i < opts.batch; ++i) baseline();
    const double end = seconds(opts.clock);
    ours_seconds += middle - start;
    baseline_seconds += end - middle;
  }
  const double ops = static_cast<double>(state.iterations()) * opts.batch;
  state.counters["ns"] = ours_seconds / ops * 1e9;
  state.counters[baseline_name + "_ns"] = baseline_seconds / ops * 1e9;
  state.counters["x_" + baseline_name] = ours_seconds / baseline_seconds;
}

template <class Ours, class Baseline>
void against(benchmark::State& state, const std::string& baseline_name, Ours ours,
             Baseline baseline, RatioOptions opts = {}) {
  against(state, baseline_name, ours, baseline, [](int) {}, opts);
}

}  // namespace zerv::bench
