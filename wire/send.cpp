/*
 * Seals an outbound payload and writes it as a version-1 envelope behind the caller's four-byte
 * tag. SendError::text renders each error kind with its prefix.
 */
#include "wire/send.h"

#include "wire/envelope.h"
#include "wire/sealing.h"

namespace zerv::wire {

std::string SendError::text() const {
  switch (kind) {
    case Kind::kCodec:
      return "codec: " + codec.text();
    case Kind::kMls:
      return "mls: " + detail;
    case Kind::kInvalidState:
      return "invalid state: " + detail;
  }
  // Reached only by a kind value outside the enum, which is rendered as invalid state.
  return "invalid state: " + detail;
}

SendResult<Bytes> seal_and_frame(StreamKeySource& keys, uint32_t caller_tag,
                                 const OutboundHeader& header, ByteView plaintext,
                                 StreamCiphers* ciphers) {
  // The nonce uses the same stream type, stream id, epoch and sequence number that the envelope
  // carries. A receiver building its SealPosition from the envelope therefore gets the same nonce.
  const SealPosition at{header.stream_type, header.stream_id, header.epoch, header.seq};
  auto sealed = seal(keys, at, plaintext, ciphers);
  // Any seal failure, from the key source or the cipher, becomes kind kMls carrying the message
  // text.
  if (!sealed) return std::unexpected(SendError::mls(sealed.error().message));

  FrameEnvelope e;
  e.version = 1;
  e.group_id.assign(header.group_id.begin(), header.group_id.end());
  e.epoch = header.epoch;
  e.transition_id = header.transition_id;
  e.stream_type = header.stream_type;
  e.stream_id = header.stream_id;
  e.flags = header.flags;
  e.seq = header.seq;
  // The payload size is the sealed size, which is the plaintext size plus 16.
  e.payload_size = static_cast<uint32_t>(sealed->size());
  e.payload = std::move(*sealed);
  e.payload_format = header.payload_format;

  // The tag is little-endian: 0x11223344 becomes 44 33 22 11.
  Bytes out{static_cast<uint8_t>(caller_tag), static_cast<uint8_t>(caller_tag >> 8),
            static_cast<uint8_t>(caller_tag >> 16), static_cast<uint8_t>(caller_tag >> 24)};
  append_envelope(e, out);
  return out;
}

}  // namespace zerv::wire
