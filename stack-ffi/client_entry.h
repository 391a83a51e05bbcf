#pragma once
// Entry code shared by the audio, signalling and text clients' exported functions.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "wire/payload_format.h"

namespace zerv::ffi {

inline constexpr std::string_view kBadClientResult = R"({"status":"error","reason":"bad client"})";

template <class Client>
void reset_client(uint32_t handle) {
  auto ref = registry<Client>().lookup(handle);
  if (!ref) return;
  std::lock_guard lock(ref->mutex);
  ref->object.reset();
}

// Accept functions clear the last error, never set it, and answer in JSON on every path; a range
// over the interface's limit is refused in the result before it is read.
template <class Client>
char* accept_on_client(uint32_t handle, uint64_t epoch, const uint8_t* data, size_t len,
                       uint8_t format) {
  clear_last_error();
  auto ref = registry<Client>().lookup(handle);
  if (!ref) return to_c_string(kBadClientResult);
  if (len > kMaxInputBytes) {
    return to_c_string(Client::error_result("input too large (" + std::to_string(len) +
                                            " bytes, at most " + std::to_string(kMaxInputBytes) +
                                            ")"));
  }
  const ByteView in = data == nullptr ? ByteView{} : ByteView{data, len};
  std::string json;
  {
    std::lock_guard lock(ref->mutex);
    json = ref->object.accept(epoch, in, wire::payload_format(format));
  }
  return to_c_string(json);
}

}  // namespace zerv::ffi
