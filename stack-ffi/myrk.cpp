// The signalling client's exported functions.

#include <string>

#include "myrk/client.h"
#include "stack-ffi/client_entry.h"
#include "stack-ffi/client_send.h"
#include "zerv_stack.h"

using zerv::myrk::MyrkClient;

extern "C" {

ZERV_API uint32_t myrk_client_create(void) noexcept {
  // Constructs a client with no arguments; the handle it returns is nonzero.
  return zerv::ffi::registry<MyrkClient>().insert();
}

ZERV_API void myrk_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<MyrkClient>().remove(client);
}

ZERV_API void myrk_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<MyrkClient>(client);
}

ZERV_API char *myrk_client_accept(uint32_t client, uint64_t epoch, const uint8_t *data, size_t len,
                                  uint8_t format) noexcept {
  return zerv::ffi::accept_on_client<MyrkClient>(client, epoch, data, len, format);
}

ZERV_API ZervBuffer myrk_client_send_with_args(uint32_t client, uint32_t node, uint32_t mls,
                                               uint32_t caller_tag, uint32_t signal_type,
                                               uint32_t role_claim, uint32_t request_id,
                                               const uint8_t *args, size_t args_len,
                                               uint8_t format) noexcept {
  zerv::ffi::clear_last_error();
  // An unknown signal type is refused before the args range or any handle is looked at, and the
  // last error text carries the number.
  if (!zerv::myrk::signal_type(signal_type)) {
    zerv::ffi::set_last_error("bad signal " + std::to_string(signal_type));
    return zerv::ffi::kEmptyBuffer;
  }
  const auto in = zerv::ffi::host_input(args, args_len);
  if (!in) return zerv::ffi::kEmptyBuffer;
  // The block is built once, before send_on_client, and the lambda below captures it by reference.
  const zerv::Bytes block(in->begin(),
                          in->end());  // sent as given: receivers check it
  // The format byte is mapped once and used both for send_on_client and for prepare_send, so the
  // two agree.
  const auto f = zerv::wire::payload_format(format);
  return zerv::ffi::send_on_client<MyrkClient>(
      client, node, mls, caller_tag, zerv::ffi::kSignalStream, f,
      [&](MyrkClient &c, const zerv::node::Node &n) {
        // The node's current epoch and member id are read inside the call, from the node that
        // send_on_client passes in.
        return c.prepare_send(n.epoch(), n.member_id(), signal_type, role_claim, request_id, block,
                              f);
      });
}

ZERV_API ZervBuffer myrk_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint32_t signal_type, uint32_t role_claim,
                                     uint32_t request_id, uint8_t format) noexcept {
  // Sending without arguments is the same call with a null args pointer and length 0.
  return myrk_client_send_with_args(client, node, mls, caller_tag, signal_type, role_claim,
                                    request_id, nullptr, 0, format);
}

}  // extern "C"
