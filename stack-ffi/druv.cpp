// The text client's exported functions.

#include "druv/client.h"
#include "stack-ffi/client_entry.h"
#include "zerv_stack.h"

using zerv::druv::DruvClient;

extern "C" {

ZERV_API uint32_t druv_client_create(void) noexcept {
  return zerv::ffi::registry<DruvClient>().insert();
}

ZERV_API void druv_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<DruvClient>().remove(client);
}

ZERV_API void druv_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<DruvClient>(client);
}

ZERV_API char* druv_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) noexcept {
  return zerv::ffi::accept_on_client<DruvClient>(client, epoch, data, len, format);
}

}  // extern "C"
