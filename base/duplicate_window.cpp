/*
 * Hashes values by adding a per-process random key before a fixed 64-bit mix.
 */
#include "base/duplicate_window.h"

#include <random>

namespace zerv {
namespace {

uint64_t process_key() {
  // Drawn once, on first use, by combining two std::random_device draws.
  static const uint64_t key = [] {
    std::random_device rd;
    return uint64_t{rd()} << 32 | rd();
  }();
  return key;
}

}  // namespace

uint64_t keyed_hash(uint64_t value) noexcept {
  uint64_t z = value + process_key() + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace zerv
