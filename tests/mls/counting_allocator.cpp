/*
 * Replaces the global operator new and delete with malloc and free wrappers that keep the bytes in
 * use and the peak in atomics. Before each block is freed they also call a hook, if one is set.
 * Every count uses malloc_usable_size, so the totals reflect the real block sizes rather than the
 * sizes requested, and allocate and release add and subtract the same figure for a block.
 */
#include "mls/counting_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace zerv::mls::testing::heap {
namespace {

std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};
std::atomic<FreeHook> g_free_hook{nullptr};

void* allocate(size_t n) {
  // A zero-byte request still gets a block, so new returns a distinct non-null pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before this block, so the size is added once more to get the total
  // after it.
  const size_t now = g_current.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                     malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads peak, and the loop retries until peak is at least
  // now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  const size_t n = malloc_usable_size(p);
  // The hook sees the block and its size while it is still allocated, before the count drops.
  if (FreeHook hook = g_free_hook.load(std::memory_order_relaxed)) hook(p, n);
  g_current.fetch_sub(n, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

size_t current_bytes() { return g_current.load(std::memory_order_relaxed); }
size_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() { g_peak.store(current_bytes(), std::memory_order_relaxed); }
void set_free_hook(FreeHook hook) { g_free_hook.store(hook, std::memory_order_relaxed); }

}  // namespace zerv::mls::testing::heap

using zerv::mls::testing::heap::allocate;
using zerv::mls::testing::heap::release;

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The sized forms ignore the size passed in, because release counts with malloc_usable_size to
// match allocate.
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
