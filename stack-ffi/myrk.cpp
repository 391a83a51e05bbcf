// The signalling client's exported functions.

#include "myrk/client.h"
#include "stack-ffi/client_entry.h"
#include "zerv_stack.h"

using zerv::myrk::MyrkClient;

extern "C" {

ZERV_API uint32_t myrk_client_create(void) noexcept {
  return zerv::ffi::registry<MyrkClient>().insert();
}

ZERV_API void myrk_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<MyrkClient>().remove(client);
}

ZERV_API void myrk_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<MyrkClient>(client);
}

ZERV_API char* myrk_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) noexcept {
  return zerv::ffi::accept_on_client<MyrkClient>(client, epoch, data, len, format);
}

}  // extern "C"
