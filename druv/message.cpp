/*
 * Describes DruvMessage once, as a field table that wire::PayloadCodec uses to encode and decode
 * it in each payload format. Each entry ties a member to two names, a field number and its
 * FlatBuffers vtable offset. kLength pairs content_length with content for the codec. The table
 * also supplies its own FlatBuffers encoder and the error reported when a FlatBuffers field check
 * fails.
 */
#include "druv/message.h"

#include "base/flatbuffers_table.h"
#include "schemas/druv_message_generated.h"
#include "wire/payload_codec.h"

namespace zerv::druv {
namespace {

using FbMessage = fb::DruvMessage;

struct MessageTable {
  using Record = DruvMessage;
  static constexpr std::string_view kName = "DruvMessage";
  static constexpr std::tuple kFields{
      record::field(&DruvMessage::message_id, "mid", 1, "message_id", FbMessage::VT_MESSAGE_ID),
      record::field(&DruvMessage::sender_id, "sid", 2, "sender_id", FbMessage::VT_SENDER_ID),
      record::field(&DruvMessage::timestamp_ms, "ts", 3, "timestamp_ms",
                    FbMessage::VT_TIMESTAMP_MS),
      record::field(&DruvMessage::request_id, "rid", 4, "request_id", FbMessage::VT_REQUEST_ID),
      record::field(&DruvMessage::flags, "fl", 5, "flags", FbMessage::VT_FLAGS),
      record::field(&DruvMessage::content_type, "ct", 6, "content_type",
                    FbMessage::VT_CONTENT_TYPE),
      record::field(&DruvMessage::content_length, "len", 7, "content_length",
                    FbMessage::VT_CONTENT_LEN),
      record::field(&DruvMessage::content, "body", 8, "content", FbMessage::VT_CONTENT),
  };
  // The pair holds the declared length and the bytes it must match; a decoded message where they
  // differ fails as a length mismatch.
  static constexpr std::pair kLength{&DruvMessage::content_length, &DruvMessage::content};

  static Bytes encode_flatbuffers(const DruvMessage& m) {
    flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
    // The content vector is written even when empty.
    auto content = b.CreateVector(m.content.data(), m.content.size());
    b.Finish(fb::CreateDruvMessage(b, m.message_id, m.sender_id, m.timestamp_ms, m.request_id,
                                   m.flags, m.content_type, m.content_length, content));
    return fbs::take_finished(b);
  }

  // A failing FlatBuffers field check is reported as the length-mismatch kind, one of the two
  // failures decode_message documents.
  static wire::CodecError flatbuffers_field_error() { return wire::CodecError::length_mismatch(); }
};

using Codec = wire::PayloadCodec<MessageTable>;

}  // namespace

Bytes encode_message(const DruvMessage& m, wire::PayloadFormat format) {
  return Codec::encode(m, format);
}

wire::CodecResult<DruvMessage> decode_message(ByteView bytes, wire::PayloadFormat format) {
  return Codec::decode(bytes, format);
}

}  // namespace zerv::druv
