// The text client's exported functions.

#include "base/utf8.h"
#include "druv/client.h"
#include "stack-ffi/client_entry.h"
#include "stack-ffi/client_send.h"
#include "zerv_stack.h"

using zerv::druv::DruvClient;

extern "C" {

// Registers a new text client and returns the handle that the other druv_client functions take.
ZERV_API uint32_t druv_client_create(void) noexcept {
  return zerv::ffi::registry<DruvClient>().insert();
}

ZERV_API void druv_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<DruvClient>().remove(client);
}

// The client's state is reset under its lock, but the handle stays registered, unlike destroy; an
// unknown handle is ignored.
ZERV_API void druv_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<DruvClient>(client);
}

ZERV_API char *druv_client_accept(uint32_t client, uint64_t epoch, const uint8_t *data, size_t len,
                                  uint8_t format) noexcept {
  // This always answers in JSON, including a bad-client reply for an unknown handle; the host
  // frees the string with zerv_string_free.
  return zerv::ffi::accept_on_client<DruvClient>(client, epoch, data, len, format);
}

ZERV_API ZervBuffer druv_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint64_t message_id, const uint8_t *text,
                                     size_t text_len, uint8_t format) noexcept {
  // Cleared first so that a failure from an earlier call is not reported here; each failure below
  // returns an empty buffer and sets it.
  zerv::ffi::clear_last_error();
  // A null pointer reads as empty text; text over kMaxInputBytes fails here.
  const auto in = zerv::ffi::host_input(text, text_len);
  if (!in) return zerv::ffi::kEmptyBuffer;
  // The text is checked before the handles: invalid text is reported whatever
  // they are.
  if (auto bad = zerv::utf8::validate(*in)) {
    zerv::ffi::set_last_error("utf8: " + bad->describe());
    return zerv::ffi::kEmptyBuffer;
  }
  const zerv::Bytes body(in->begin(), in->end());
  const auto f = zerv::wire::payload_format(format);
  return zerv::ffi::send_on_client<DruvClient>(
      client, node, mls, caller_tag, zerv::ffi::kTextStream, f,
      [&](DruvClient &c, const zerv::node::Node &n) {
        // This runs with the client, node and participant all locked, so the message is built for
        // the same epoch and member id the frame is sealed under.
        return c.prepare_send(n.epoch(), n.member_id(), message_id, body, f);
      });
}

}  // extern "C"
