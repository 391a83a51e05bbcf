// The audio client's exported functions.

#include "stack-ffi/client_entry.h"
#include "stack-ffi/client_send.h"
#include "stack-ffi/last_error.h"
#include "vokt/client.h"
#include "zerv_stack.h"

using zerv::vokt::VoktClient;

extern "C" {

// Returns a new handle from the audio client registry; vokt_client_destroy removes the same handle
// again.
ZERV_API uint32_t vokt_client_create(void) noexcept {
  return zerv::ffi::registry<VoktClient>().insert();
}

ZERV_API void vokt_client_destroy(uint32_t client) noexcept {
  zerv::ffi::registry<VoktClient>().remove(client);
}

ZERV_API void vokt_client_reset(uint32_t client) noexcept {
  zerv::ffi::reset_client<VoktClient>(client);
}

// Returns a heap string; the tests release it with zerv_string_free.
ZERV_API char *vokt_client_accept(uint32_t client, uint64_t epoch, const uint8_t *data, size_t len,
                                  uint8_t format) noexcept {
  return zerv::ffi::accept_on_client<VoktClient>(client, epoch, data, len, format);
}

ZERV_API ZervBuffer vokt_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint32_t media_source_id,
                                     uint64_t rtp_timestamp, const uint8_t *opus, size_t opus_len,
                                     uint8_t format) noexcept {
  // Cleared first, so an error message left by an earlier call is not mistaken for one from this
  // call.
  zerv::ffi::clear_last_error();
  const auto in = zerv::ffi::host_input(opus, opus_len);
  // A null pointer with length zero passes this check and sends an empty frame, as the concurrency
  // test does.
  if (!in) return zerv::ffi::kEmptyBuffer;
  // Checked before any handle is looked up, so an oversized frame is reported even when the
  // handles are unknown: 65537 bytes is refused, 65536 is the limit.
  if (in->size() > VoktClient::kMaxFrameBytes) {
    zerv::ffi::set_last_error(VoktClient::frame_too_large(in->size()));
    return zerv::ffi::kEmptyBuffer;
  }
  const zerv::Bytes frame(in->begin(),
                          in->end());  // copied before any lock is taken
  const auto f = zerv::wire::payload_format(format);
  // send_on_client looks up the client, node and member handles and calls the lambda with the
  // node, so the payload carries the node's current epoch.
  return zerv::ffi::send_on_client<VoktClient>(
      client, node, mls, caller_tag, zerv::ffi::kAudioStream, f,
      [&](VoktClient &c, const zerv::node::Node &n) {
        return c.prepare_send(n.epoch(), media_source_id, rtp_timestamp, frame, f);
      });
}

}  // extern "C"
