/*
 * Binds VoktPayload to the generic wire::PayloadCodec through a descriptor table, so
 * encode_payload and decode_payload only forward to the codec with the chosen format. Each entry
 * in PayloadTable pairs a member with two name strings, a number and its FlatBuffers vtable slot.
 * The table also supplies its own FlatBuffers encoder and the error for an unreadable FlatBuffers
 * field.
 */
#include "vokt/payload.h"

#include "base/flatbuffers_table.h"
#include "schemas/vokt_payload_generated.h"
#include "wire/payload_codec.h"

namespace zerv::vokt {
namespace {

using FbPayload = fb::VoktPayload;

struct PayloadTable {
  using Record = VoktPayload;
  static constexpr std::string_view kName = "VoktPayload";
  static constexpr std::tuple kFields{
      record::field(&VoktPayload::media_source_id, "msid", 1, "media_source_id",
                    FbPayload::VT_MEDIA_SOURCE_ID),
      record::field(&VoktPayload::rtp_sequence, "seq", 2, "rtp_sequence",
                    FbPayload::VT_RTP_SEQUENCE),
      record::field(&VoktPayload::rtp_timestamp, "ts", 3, "rtp_timestamp",
                    FbPayload::VT_RTP_TIMESTAMP),
      record::field(&VoktPayload::key_phase, "kp", 4, "key_phase", FbPayload::VT_KEY_PHASE),
      record::field(&VoktPayload::opus_frame, "opus", 5, "opus_frame", FbPayload::VT_OPUS_FRAME),
  };

  // The vector is created before CreateVoktPayload starts, because FlatBuffers needs nested
  // objects finished before the table that refers to them begins. The builder is the per-thread
  // one from fbs::thread_builder.
  static Bytes encode_flatbuffers(const VoktPayload& p) {
    flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
    // The frame vector is written even when empty.
    auto opus = b.CreateVector(p.opus_frame.data(), p.opus_frame.size());
    b.Finish(fb::CreateVoktPayload(b, p.media_source_id, p.rtp_sequence, p.rtp_timestamp,
                                   p.key_phase, opus));
    return fbs::take_finished(b);
  }

  // The codec reports this as a decode failure when a FlatBuffers field cannot be read.
  static wire::CodecError flatbuffers_field_error() {
    return wire::CodecError::decode("flatbuffers field error");
  }
};

using Codec = wire::PayloadCodec<PayloadTable>;

}  // namespace

Bytes encode_payload(const VoktPayload& p, wire::PayloadFormat format) {
  return Codec::encode(p, format);
}

wire::CodecResult<VoktPayload> decode_payload(ByteView bytes, wire::PayloadFormat format) {
  return Codec::decode(bytes, format);
}

}  // namespace zerv::vokt
