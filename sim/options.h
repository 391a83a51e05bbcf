// Command line of the group-session simulator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zerv::sim {

// Test-only faults that make a run fail on purpose, so a passing verdict is known to mean
// something: one delivered payload altered, or one delivered frame silently dropped by the host.
enum class Fault { kNone, kCorrupt, kDrop };

struct Options {
  int members = 6;
  double seconds = 10.0;  // simulated time
  uint64_t seed = 1;
  double loss = 0.0;
  double reorder = 0.0;
  double dup = 0.0;
  bool attack = false;
  bool json = false;
  std::string svg;  // empty: no picture
  Fault fault = Fault::kNone;
  bool help = false;
};

// Parses the arguments after the program name; the error is a one-line explanation.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string usage();

}  // namespace zerv::sim
