#pragma once
// The outbound path's last step: seal a payload and wrap it in an envelope behind the caller's
// four-byte tag. Choosing the header (state, counters, epoch) is the node's business.

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.h"
#include "wire/codec_error.h"
#include "wire/sealing.h"
#include "wire/stream_key_source.h"

namespace zerv::wire {

struct SendError {
  enum class Kind : uint8_t { kCodec, kMls, kInvalidState };

  Kind kind = Kind::kInvalidState;
  CodecError codec;    // kCodec
  std::string detail;  // kMls: the key source's error text; kInvalidState: the reason

  static SendError from_codec(CodecError e) { return {Kind::kCodec, std::move(e), {}}; }
  static SendError mls(std::string text) { return {Kind::kMls, {}, std::move(text)}; }
  static SendError invalid_state(std::string text) {
    return {Kind::kInvalidState, {}, std::move(text)};
  }

  // "codec: <CodecError text>", "mls: <text>" or "invalid state: <text>".
  std::string text() const;
};

template <class T>
using SendResult = std::expected<T, SendError>;

// Everything of the envelope except the payload and its size.
struct OutboundHeader {
  ByteView group_id;
  uint64_t epoch = 0;
  uint32_t transition_id = 0;
  uint8_t stream_type = 0;
  uint32_t stream_id = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint8_t payload_format = 0;
};

// `caller_tag` (little-endian) followed by the encoded envelope of version 1 holding the sealed
// plaintext. Fails only when the key source or the cipher does (kind kMls). See seal() for ciphers.
SendResult<Bytes> seal_and_frame(StreamKeySource& keys, uint32_t caller_tag,
                                 const OutboundHeader& header, ByteView plaintext,
                                 StreamCiphers* ciphers = nullptr);

}  // namespace zerv::wire
