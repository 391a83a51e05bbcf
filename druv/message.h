#pragma once
// DruvMessage: one chat text (or other content) with its sender and message id, in CBOR,
// Protobuf or FlatBuffers.

#include <cstdint>

#include "base/bytes.h"
#include "wire/codec_error.h"
#include "wire/payload_format.h"

namespace zerv::druv {

struct DruvMessage {
  uint64_t message_id = 0;
  uint32_t sender_id = 0;
  uint64_t timestamp_ms = 0;
  uint32_t request_id = 0;
  uint8_t flags = 0;
  uint8_t content_type = 0;
  uint32_t content_length = 0;  // must equal content.size()
  Bytes content;

  bool operator==(const DruvMessage&) const = default;
};

Bytes encode_message(const DruvMessage& m, wire::PayloadFormat format);
// Fails with the decode kind (diagnostic behind "CBOR decode: " for every encoding) or, when
// content_length differs from the content's length, the length-mismatch kind.
wire::CodecResult<DruvMessage> decode_message(ByteView bytes, wire::PayloadFormat format);

}  // namespace zerv::druv
