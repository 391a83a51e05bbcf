#pragma once
// Results handed to the host: byte buffers and C strings, both allocated here.

#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "zerv_stack.h"

namespace zerv::ffi {

inline constexpr ZervBuffer kEmptyBuffer{nullptr, 0, 0};

// The largest byte range any entry point takes: room for the Welcome or saved state of a group of
// tens of thousands of members, far below what would strain memory or the encoders.
inline constexpr size_t kMaxInputBytes = size_t{64} << 20;

// The host's byte range as a view (a null pointer reads as empty). A range over kMaxInputBytes
// sets the last error "input too large (N bytes, at most M)" and gives nothing.
std::optional<ByteView> host_input(const uint8_t* data, size_t len);

// Copies bytes into a new host-owned buffer (len == cap; empty content gives non-null data with cap 0).
ZervBuffer to_buffer(ByteView bytes);

// A buffer for the host, written in place rather than built elsewhere and copied: allocate()
// makes it, release() hands it over, and one never released is freed with this object.
class HostBuffer {
 public:
  HostBuffer() = default;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer() { zerv_buffer_free(buffer_); }

  uint8_t* allocate(size_t n);
  ZervBuffer release() { return std::exchange(buffer_, kEmptyBuffer); }

 private:
  ZervBuffer buffer_ = kEmptyBuffer;
};
// Copies text into a new C string; zero bytes become '?' so the text survives NUL termination.
char* to_c_string(std::string_view text);

}  // namespace zerv::ffi
