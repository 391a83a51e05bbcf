#include "vokt/payload.h"

#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "base/flatbuffers_table.h"
#include "base/proto_wire.h"
#include "schemas/vokt_payload_generated.h"

namespace zerv::vokt {
namespace {

using FbPayload = fb::VoktPayload;

Bytes encode_cbor(const VoktPayload& p) {
  cbor::Writer w;
  // Keys with their heads take 21 bytes; the integers at most 9 each.
  w.reserve(1 + 21 + 4 * 9 + cbor::head_size(p.opus_frame.size()) + p.opus_frame.size());
  w.map(5);
  w.text("msid");
  w.uint(p.media_source_id);
  w.text("seq");
  w.uint(p.rtp_sequence);
  w.text("ts");
  w.uint(p.rtp_timestamp);
  w.text("kp");
  w.uint(p.key_phase);
  w.text("opus");
  w.bytes(p.opus_frame);
  return w.take();
}

wire::CodecResult<VoktPayload> decode_cbor(ByteView bytes) {
  VoktPayload p;
  const cbor::Field fields[] = {
      cbor::field("msid", p.media_source_id),
      cbor::field("seq", p.rtp_sequence),
      cbor::field("ts", p.rtp_timestamp),
      cbor::field("kp", p.key_phase),
      cbor::byte_string_field("opus", p.opus_frame),
  };
  cbor::Reader r(bytes);
  if (auto ok = cbor::read_record(r, fields); !ok) return wire::decode_failure(ok.error());
  return p;
}

Bytes encode_protobuf(const VoktPayload& p) {
  using namespace protowire;
  protowire::Writer w(uint_field_size(1, p.media_source_id) + uint_field_size(2, p.rtp_sequence) +
                      uint_field_size(3, p.rtp_timestamp) + uint_field_size(4, p.key_phase) +
                      bytes_field_size(5, p.opus_frame.size()));
  w.uint(1, p.media_source_id);
  w.uint(2, p.rtp_sequence);
  w.uint(3, p.rtp_timestamp);
  w.uint(4, p.key_phase);
  w.bytes(5, p.opus_frame);
  return w.take();
}

wire::CodecResult<VoktPayload> decode_protobuf(ByteView bytes) {
  VoktPayload p;
  const protowire::Field fields[] = {
      protowire::field(1, "media_source_id", p.media_source_id),
      protowire::field(2, "rtp_sequence", p.rtp_sequence),
      protowire::field(3, "rtp_timestamp", p.rtp_timestamp),
      protowire::field(4, "key_phase", p.key_phase),
      protowire::field(5, "opus_frame", p.opus_frame),
  };
  if (auto ok = protowire::read_message(bytes, "VoktPayload", fields); !ok) {
    return wire::decode_failure(ok.error());
  }
  return p;
}

Bytes encode_flatbuffers(const VoktPayload& p) {
  flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
  // The frame vector is written even when empty.
  auto opus = b.CreateVector(p.opus_frame.data(), p.opus_frame.size());
  b.Finish(fb::CreateVoktPayload(b, p.media_source_id, p.rtp_sequence, p.rtp_timestamp, p.key_phase,
                                 opus));
  return fbs::take_finished(b);
}

wire::CodecResult<VoktPayload> decode_flatbuffers(ByteView bytes) {
  fbs::TableReader t(bytes);
  if (auto ok = t.open_root("VoktPayload"); !ok) return wire::decode_failure(ok.error());
  VoktPayload p;
  const bool fields_ok = t.scalar(FbPayload::VT_MEDIA_SOURCE_ID, p.media_source_id) &&
                         t.scalar(FbPayload::VT_RTP_SEQUENCE, p.rtp_sequence) &&
                         t.scalar(FbPayload::VT_RTP_TIMESTAMP, p.rtp_timestamp) &&
                         t.scalar(FbPayload::VT_KEY_PHASE, p.key_phase) &&
                         t.bytes(FbPayload::VT_OPUS_FRAME, p.opus_frame);
  if (!fields_ok) return std::unexpected(wire::CodecError::decode("flatbuffers field error"));
  return p;
}

}  // namespace

Bytes encode_payload(const VoktPayload& p, wire::PayloadFormat format) {
  switch (format) {
    case wire::PayloadFormat::kProtobuf:
      return encode_protobuf(p);
    case wire::PayloadFormat::kFlatbuffers:
      return encode_flatbuffers(p);
    case wire::PayloadFormat::kCbor:
      break;
  }
  return encode_cbor(p);
}

wire::CodecResult<VoktPayload> decode_payload(ByteView bytes, wire::PayloadFormat format) {
  switch (format) {
    case wire::PayloadFormat::kProtobuf:
      return decode_protobuf(bytes);
    case wire::PayloadFormat::kFlatbuffers:
      return decode_flatbuffers(bytes);
    case wire::PayloadFormat::kCbor:
      break;
  }
  return decode_cbor(bytes);
}

}  // namespace zerv::vokt
