#include "stack-ffi/buffers.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "stack-ffi/last_error.h"

namespace zerv::ffi {
namespace {

void* allocate_or_die(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();  // out of memory ends the process, as the interface promises
  return p;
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
  if (buf.data != nullptr && buf.cap != 0) std::free(buf.data);
}

ZERV_API void zerv_string_free(char* s) noexcept { std::free(s); }

}  // extern "C"
