#pragma once
// VoktPayload: one Opus frame with the metadata the receiving audio client orders it by, in CBOR,
// Protobuf or FlatBuffers.

#include <cstdint>

#include "base/bytes.h"
#include "wire/codec_error.h"
#include "wire/payload_format.h"

namespace zerv::vokt {

struct VoktPayload {
  uint32_t media_source_id = 0;
  uint32_t rtp_sequence = 0;
  uint64_t rtp_timestamp = 0;
  uint32_t key_phase = 0;  // low 32 bits of the sender's epoch
  Bytes opus_frame;

  bool operator==(const VoktPayload&) const = default;
};

Bytes encode_payload(const VoktPayload& p, wire::PayloadFormat format);
// Fails with the decode kind; the client reports its diagnostic behind "decode: ".
wire::CodecResult<VoktPayload> decode_payload(ByteView bytes, wire::PayloadFormat format);

}  // namespace zerv::vokt
