#pragma once
// Random operation sequences checked step by step against a small reference model, with the
// failing sequence shrunk before it is reported.
//
// A suite supplies: `generate(rng)` for a fresh sequence (it may run the sequence as it goes to
// steer the choices, but returns plain data), and `check(ops)`, which runs a sequence on a fresh
// object beside a fresh model and returns the first disagreement as text. A failure is reported
// with its seed and the shortest sequence that still fails: chunks are dropped while the failure
// persists, halving the chunk size down to single operations.
//
// ZERV_MODEL_SEQUENCES overrides the number of sequences per suite; ZERV_MODEL_SEED the first
// seed (sequence k uses seed + k), so a reported seed can be run alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zerv::model {

// splitmix64: small, and the same numbers on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for test choices; n > 0.
  uint64_t below(uint64_t n) { return next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  T pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t state_;
};

inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The shortest sub-sequence (in order) that `fails` still accepts, found greedily.
template <class Op>
std::vector<Op> shrink(std::vector<Op> ops,
                       const std::function<bool(const std::vector<Op>&)>& fails) {
  for (size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i + chunk <= ops.size();) {
        std::vector<Op> candidate(ops.begin(), ops.begin() + i);
        candidate.insert(candidate.end(), ops.begin() + i + chunk, ops.end());
        if (fails(candidate)) {
          ops = std::move(candidate);
          progress = true;
        } else {
          i += chunk;
        }
      }
    }
  }
  return ops;
}

// Runs `sequences` seeded sequences; on the first failure reports the seed, the disagreement and
// the shrunk sequence (each operation through `describe`).
template <class Op>
void run_sequences(uint64_t default_sequences, const std::function<std::vector<Op>(Rng&)>& generate,
                   const std::function<std::optional<std::string>(const std::vector<Op>&)>& check,
                   const std::function<std::string(const Op&)>& describe) {
  const uint64_t count = env_number("ZERV_MODEL_SEQUENCES", default_sequences);
  const uint64_t first = env_number("ZERV_MODEL_SEED", 1);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    Rng rng(seed);
    const std::vector<Op> ops = generate(rng);
    const std::optional<std::string> failure = check(ops);
    if (!failure) continue;
    const std::vector<Op> minimal =
        shrink<Op>(ops, [&](const std::vector<Op>& c) { return check(c).has_value(); });
    std::ostringstream report;
    report << "seed " << seed << " (ZERV_MODEL_SEED=" << seed
           << " ZERV_MODEL_SEQUENCES=1): " << *failure << "\nshrunk from " << ops.size() << " to "
           << minimal.size() << " operations:\n";
    for (size_t i = 0; i < minimal.size(); ++i)
      report << "  " << i << ": " << describe(minimal[i]) << "\n";
    report << "which fails with: " << check(minimal).value_or("(passes?)");
    ADD_FAILURE() << report.str();
    return;
  }
}

}  // namespace zerv::model
