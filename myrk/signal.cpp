#include "myrk/signal.h"

#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "base/flatbuffers_table.h"
#include "base/proto_wire.h"
#include "schemas/myrk_signal_generated.h"

namespace zerv::myrk {
namespace {

using FbSignal = fb::MyrkSignal;
using wire::CodecError;
using wire::CodecResult;

Bytes encode_cbor(const MyrkSignal& s) {
  cbor::Writer w;
  // Keys with their heads take 20 bytes; the integers at most 5 each.
  w.reserve(1 + 20 + 5 * 5 + cbor::head_size(s.args.size()) + s.args.size());
  w.map(6);
  w.text("t");
  w.uint(s.signal_type);
  w.text("rid");
  w.uint(s.request_id);
  w.text("sid");
  w.uint(s.sender_id);
  w.text("rc");
  w.uint(s.role_claim);
  w.text("alen");
  w.uint(s.args_length);
  w.text("args");
  w.bytes(s.args);
  return w.take();
}

CodecResult<MyrkSignal> decode_cbor(ByteView bytes) {
  MyrkSignal s;
  const cbor::Field fields[] = {
      cbor::field("t", s.signal_type),    cbor::field("rid", s.request_id),
      cbor::field("sid", s.sender_id),    cbor::field("rc", s.role_claim),
      cbor::field("alen", s.args_length), cbor::byte_string_field("args", s.args),
  };
  cbor::Reader r(bytes);
  if (auto ok = cbor::read_record(r, fields); !ok) return wire::decode_failure(ok.error());
  return s;
}

Bytes encode_protobuf(const MyrkSignal& s) {
  using namespace protowire;
  protowire::Writer w(uint_field_size(1, s.signal_type) + uint_field_size(2, s.request_id) +
                      uint_field_size(3, s.sender_id) + uint_field_size(4, s.role_claim) +
                      uint_field_size(5, s.args_length) + bytes_field_size(6, s.args.size()));
  w.uint(1, s.signal_type);
  w.uint(2, s.request_id);
  w.uint(3, s.sender_id);
  w.uint(4, s.role_claim);
  w.uint(5, s.args_length);
  w.bytes(6, s.args);
  return w.take();
}

CodecResult<MyrkSignal> decode_protobuf(ByteView bytes) {
  MyrkSignal s;
  const protowire::Field fields[] = {
      protowire::field(1, "signal_type", s.signal_type),
      protowire::field(2, "request_id", s.request_id),
      protowire::field(3, "sender_id", s.sender_id),
      protowire::field(4, "role_claim", s.role_claim),
      protowire::field(5, "args_length", s.args_length),
      protowire::field(6, "args", s.args),
  };
  if (auto ok = protowire::read_message(bytes, "MyrkSignal", fields); !ok) {
    return wire::decode_failure(ok.error());
  }
  return s;
}

Bytes encode_flatbuffers(const MyrkSignal& s) {
  flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
  // An empty block is left out altogether.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> args;
  if (!s.args.empty()) args = b.CreateVector(s.args.data(), s.args.size());
  b.Finish(fb::CreateMyrkSignal(b, s.signal_type, s.request_id, s.sender_id, s.role_claim,
                                s.args_length, args));
  return fbs::take_finished(b);
}

CodecResult<MyrkSignal> decode_flatbuffers(ByteView bytes) {
  fbs::TableReader t(bytes);
  if (auto ok = t.open_root("MyrkSignal"); !ok) return wire::decode_failure(ok.error());
  MyrkSignal s;
  const bool fields_ok = t.scalar(FbSignal::VT_SIGNAL_TYPE, s.signal_type) &&
                         t.scalar(FbSignal::VT_REQUEST_ID, s.request_id) &&
                         t.scalar(FbSignal::VT_SENDER_ID, s.sender_id) &&
                         t.scalar(FbSignal::VT_ROLE_CLAIM, s.role_claim) &&
                         t.scalar(FbSignal::VT_ARGS_LEN, s.args_length) &&
                         t.bytes(FbSignal::VT_ARGS, s.args);
  if (!fields_ok) return std::unexpected(CodecError::length_mismatch());
  return s;
}

}  // namespace

std::optional<SignalType> signal_type(uint32_t code) {
  switch (code) {
    case 100:
    case 101:
    case 102:
    case 200:
    case 201:
    case 300:
    case 301:
    case 400:
      return static_cast<SignalType>(code);
    default:
      return std::nullopt;
  }
}

std::string_view signal_type_name(SignalType t) {
  switch (t) {
    case SignalType::kJoin:
      return "JOIN";
    case SignalType::kLeave:
      return "LEAVE";
    case SignalType::kRoleChange:
      return "ROLE_CHANGE";
    case SignalType::kMute:
      return "MUTE";
    case SignalType::kUnmute:
      return "UNMUTE";
    case SignalType::kStreamStart:
      return "STREAM_START";
    case SignalType::kStreamStop:
      return "STREAM_STOP";
    case SignalType::kCodecUpdate:
      return "CODEC_UPDATE";
  }
  return "UNKNOWN";
}

Bytes encode_signal(const MyrkSignal& s, wire::PayloadFormat format) {
  switch (format) {
    case wire::PayloadFormat::kProtobuf:
      return encode_protobuf(s);
    case wire::PayloadFormat::kFlatbuffers:
      return encode_flatbuffers(s);
    case wire::PayloadFormat::kCbor:
      break;
  }
  return encode_cbor(s);
}

CodecResult<MyrkSignal> decode_signal(ByteView bytes, wire::PayloadFormat format) {
  auto checked = [](CodecResult<MyrkSignal> s) -> CodecResult<MyrkSignal> {
    if (s && s->args_length != s->args.size())
      return std::unexpected(CodecError::length_mismatch());
    return s;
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

}  // namespace zerv::myrk
