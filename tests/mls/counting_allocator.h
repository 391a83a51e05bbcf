#pragma once
// This test program replaces the global operator new and delete (counting_allocator.cpp): every
// heap block is counted, so a test can read the bytes in use and the peak since a reset, and a
// test may look at each block as it is freed.

#include <cstddef>

namespace zerv::mls::testing::heap {

// Bytes in heap blocks now, and the most at any time since reset_peak().
size_t current_bytes();
size_t peak_bytes();
// Starts a new peak at the current figure.
void reset_peak();

// Called with each block about to be freed (nullptr: none). One hook at a time.
using FreeHook = void (*)(const void* block, size_t size);
void set_free_hook(FreeHook hook);

// The peak heap growth while `f` runs, over what was in use when it started.
template <class F>
size_t peak_growth(F&& f) {
  const size_t start = current_bytes();
  reset_peak();
  f();
  return peak_bytes() - start;
}

}  // namespace zerv::mls::testing::heap
