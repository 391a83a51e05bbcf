// The audio client's exported functions.

#include "stack-ffi/client_entry.h"
#include "vokt/client.h"
#include "zerv_stack.h"

using zerv::vokt::VoktClient;

extern "C" {

ZERV_API uint32_t vokt_client_create(void) noexcept {
  return zerv::ffi::registry<VoktClient>().insert();
}

ZERV_API void vokt_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<VoktClient>().remove(client);
}

ZERV_API void vokt_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<VoktClient>(client);
}

ZERV_API char* vokt_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) noexcept {
  return zerv::ffi::accept_on_client<VoktClient>(client, epoch, data, len, format);
}

}  // extern "C"
