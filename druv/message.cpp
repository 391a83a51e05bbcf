#include "druv/message.h"

#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "base/flatbuffers_table.h"
#include "base/proto_wire.h"
#include "schemas/druv_message_generated.h"

namespace zerv::druv {
namespace {

using FbMessage = fb::DruvMessage;
using wire::CodecError;
using wire::CodecResult;

Bytes encode_cbor(const DruvMessage& m) {
  cbor::Writer w;
  // Keys with their heads take 24 bytes; the integers at most 9 each.
  w.reserve(1 + 24 + 7 * 9 + cbor::head_size(m.content.size()) + m.content.size());
  w.map(8);
  w.text("mid");
  w.uint(m.message_id);
  w.text("sid");
  w.uint(m.sender_id);
  w.text("ts");
  w.uint(m.timestamp_ms);
  w.text("rid");
  w.uint(m.request_id);
  w.text("fl");
  w.uint(m.flags);
  w.text("ct");
  w.uint(m.content_type);
  w.text("len");
  w.uint(m.content_length);
  w.text("body");
  w.bytes(m.content);
  return w.take();
}

CodecResult<DruvMessage> decode_cbor(ByteView bytes) {
  DruvMessage m;
  const cbor::Field fields[] = {
      cbor::field("mid", m.message_id),     cbor::field("sid", m.sender_id),
      cbor::field("ts", m.timestamp_ms),    cbor::field("rid", m.request_id),
      cbor::field("fl", m.flags),           cbor::field("ct", m.content_type),
      cbor::field("len", m.content_length), cbor::byte_string_field("body", m.content),
  };
  cbor::Reader r(bytes);
  if (auto ok = cbor::read_record(r, fields); !ok) return wire::decode_failure(ok.error());
  return m;
}

Bytes encode_protobuf(const DruvMessage& m) {
  using namespace protowire;
  protowire::Writer w(uint_field_size(1, m.message_id) + uint_field_size(2, m.sender_id) +
                      uint_field_size(3, m.timestamp_ms) + uint_field_size(4, m.request_id) +
                      uint_field_size(5, m.flags) + uint_field_size(6, m.content_type) +
                      uint_field_size(7, m.content_length) + bytes_field_size(8, m.content.size()));
  w.uint(1, m.message_id);
  w.uint(2, m.sender_id);
  w.uint(3, m.timestamp_ms);
  w.uint(4, m.request_id);
  w.uint(5, m.flags);
  w.uint(6, m.content_type);
  w.uint(7, m.content_length);
  w.bytes(8, m.content);
  return w.take();
}

CodecResult<DruvMessage> decode_protobuf(ByteView bytes) {
  DruvMessage m;
  const protowire::Field fields[] = {
      protowire::field(1, "message_id", m.message_id),
      protowire::field(2, "sender_id", m.sender_id),
      protowire::field(3, "timestamp_ms", m.timestamp_ms),
      protowire::field(4, "request_id", m.request_id),
      protowire::field(5, "flags", m.flags),
      protowire::field(6, "content_type", m.content_type),
      protowire::field(7, "content_length", m.content_length),
      protowire::field(8, "content", m.content),
  };
  if (auto ok = protowire::read_message(bytes, "DruvMessage", fields); !ok) {
    return wire::decode_failure(ok.error());
  }
  return m;
}

Bytes encode_flatbuffers(const DruvMessage& m) {
  flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
  // The content vector is written even when empty.
  auto content = b.CreateVector(m.content.data(), m.content.size());
  b.Finish(fb::CreateDruvMessage(b, m.message_id, m.sender_id, m.timestamp_ms, m.request_id,
                                 m.flags, m.content_type, m.content_length, content));
  return fbs::take_finished(b);
}

CodecResult<DruvMessage> decode_flatbuffers(ByteView bytes) {
  fbs::TableReader t(bytes);
  if (auto ok = t.open_root("DruvMessage"); !ok) return wire::decode_failure(ok.error());
  DruvMessage m;
  const bool fields_ok = t.scalar(FbMessage::VT_MESSAGE_ID, m.message_id) &&
                         t.scalar(FbMessage::VT_SENDER_ID, m.sender_id) &&
                         t.scalar(FbMessage::VT_TIMESTAMP_MS, m.timestamp_ms) &&
                         t.scalar(FbMessage::VT_REQUEST_ID, m.request_id) &&
                         t.scalar(FbMessage::VT_FLAGS, m.flags) &&
                         t.scalar(FbMessage::VT_CONTENT_TYPE, m.content_type) &&
                         t.scalar(FbMessage::VT_CONTENT_LEN, m.content_length) &&
                         t.bytes(FbMessage::VT_CONTENT, m.content);
  if (!fields_ok) return std::unexpected(CodecError::length_mismatch());
  return m;
}

}  // namespace

Bytes encode_message(const DruvMessage& m, wire::PayloadFormat format) {
  switch (format) {
    case wire::PayloadFormat::kProtobuf:
      return encode_protobuf(m);
    case wire::PayloadFormat::kFlatbuffers:
      return encode_flatbuffers(m);
    case wire::PayloadFormat::kCbor:
      break;
  }
  return encode_cbor(m);
}

CodecResult<DruvMessage> decode_message(ByteView bytes, wire::PayloadFormat format) {
  auto checked = [](CodecResult<DruvMessage> m) -> CodecResult<DruvMessage> {
    if (m && m->content_length != m->content.size())
      return std::unexpected(CodecError::length_mismatch());
    return m;
  };
  switch (format) {
    case wire::PayloadFormat::kProtobuf:
      return checked(decode_protobuf(bytes));
    case wire::PayloadFormat::kFlatbuffers:
      return checked(decode_flatbuffers(bytes));
    case wire::PayloadFormat::kCbor:
      break;
  }
  return checked(decode_cbor(bytes));
}

}  // namespace zerv::druv
