#include "stack-ffi/buffers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stack-ffi/last_error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZERV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZERV_ASAN)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace zerv::ffi {
namespace {

// Frame-sized buffers (one media packet: more than 1 KiB, at most 2 KiB) are made and given back
// for every frame, and glibc's per-thread cache stops at about 1 KiB, so each would take the
// arena's slow path. Each thread keeps the last few given back for its next ones instead. A block
// of this class is always kRecycledBlock bytes, whatever length its buffer shows. A parked block
// is poisoned for AddressSanitizer, so a host still reading a buffer it gave back is caught.
constexpr size_t kRecycledBlock = 2048;
constexpr int kParkedBlocks = 4;

bool recycled_class(size_t n) { return n > 1024 && n <= kRecycledBlock; }

// Trivially destructible, so it stays usable while the thread's other objects are destroyed. The
// first block parked registers the drain below, which frees the parked blocks and closes the
// list when the thread ends; anything given back after that is freed at once.
struct Parked {
  enum State : uint8_t { kUnused, kOpen, kClosed };
  void* blocks[kParkedBlocks];
  int count;
  State state;
};
constinit thread_local Parked t_parked{};

struct Drain {
  ~Drain() {
    while (t_parked.count > 0) std::free(t_parked.blocks[--t_parked.count]);
    t_parked.state = Parked::kClosed;
  }
};
thread_local Drain t_drain;

void* allocate_or_die(size_t n) {
  if (recycled_class(n) && t_parked.count > 0) {
    void* p = t_parked.blocks[--t_parked.count];
    ASAN_UNPOISON_MEMORY_REGION(p, kRecycledBlock);
    return p;
  }
  void* p = std::malloc(recycled_class(n) ? kRecycledBlock : n == 0 ? 1 : n);
  if (p == nullptr) std::abort();  // out of memory ends the process, as the interface promises
  return p;
}

void give_back(void* block, size_t cap) {
  if (recycled_class(cap) && t_parked.state != Parked::kClosed && t_parked.count < kParkedBlocks) {
    if (t_parked.state == Parked::kUnused) {
      (void)&t_drain;  // constructs it, so its destructor runs when this thread ends
      t_parked.state = Parked::kOpen;
    }
    ASAN_POISON_MEMORY_REGION(block, kRecycledBlock);
    t_parked.blocks[t_parked.count++] = block;
    return;
  }
  std::free(block);
}

}  // namespace

std::optional<ByteView> host_input(const uint8_t* data, size_t len) {
  if (len > kMaxInputBytes) {
    set_last_error("input too large (" + std::to_string(len) + " bytes, at most " +
                   std::to_string(kMaxInputBytes) + ")");
    return std::nullopt;
  }
  return data == nullptr ? ByteView{} : ByteView{data, len};
}

uint8_t* HostBuffer::allocate(size_t n) {
  zerv_buffer_free(std::exchange(buffer_, kEmptyBuffer));
  if (n == 0) {
    // Success without content: non-null data that owns nothing (cap 0).
    static uint8_t no_content;
    buffer_ = ZervBuffer{&no_content, 0, 0};
  } else {
    buffer_ = ZervBuffer{static_cast<uint8_t*>(allocate_or_die(n)), n, n};
  }
  return buffer_.data;
}

ZervBuffer to_buffer(ByteView bytes) {
  HostBuffer out;
  uint8_t* data = out.allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return out.release();
}

char* to_c_string(std::string_view text) {
  auto* s = static_cast<char*>(allocate_or_die(text.size() + 1));
  for (size_t i = 0; i < text.size(); ++i) s[i] = text[i] == '\0' ? '?' : text[i];
  s[text.size()] = '\0';
  return s;
}

}  // namespace zerv::ffi

extern "C" {

ZERV_API void zerv_buffer_free(ZervBuffer buf) noexcept {
  if (buf.data != nullptr && buf.cap != 0) zerv::ffi::give_back(buf.data, buf.cap);
}

ZERV_API void zerv_string_free(char* s) noexcept { std::free(s); }

}  // extern "C"
