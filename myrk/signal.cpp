/*
 * Encodes and decodes MyrkSignal in each payload format through the generic payload codec,
 * configured by SignalTable. Its field list maps each member to a short key, a numeric tag, a long
 * name and a FlatBuffers vtable slot. kLength pairs args_length with args, and the FlatBuffers
 * encoder is written out by hand. Type codes are judged separately: signal_type accepts exactly
 * the eight enumerated values.
 */
#include "myrk/signal.h"

#include "base/flatbuffers_table.h"
#include "schemas/myrk_signal_generated.h"
#include "wire/payload_codec.h"

namespace zerv::myrk {
namespace {

using FbSignal = fb::MyrkSignal;

struct SignalTable {
  using Record = MyrkSignal;
  static constexpr std::string_view kName = "MyrkSignal";
  static constexpr std::tuple kFields{
      record::field(&MyrkSignal::signal_type, "t", 1, "signal_type", FbSignal::VT_SIGNAL_TYPE),
      record::field(&MyrkSignal::request_id, "rid", 2, "request_id", FbSignal::VT_REQUEST_ID),
      record::field(&MyrkSignal::sender_id, "sid", 3, "sender_id", FbSignal::VT_SENDER_ID),
      record::field(&MyrkSignal::role_claim, "rc", 4, "role_claim", FbSignal::VT_ROLE_CLAIM),
      record::field(&MyrkSignal::args_length, "alen", 5, "args_length", FbSignal::VT_ARGS_LEN),
      record::field(&MyrkSignal::args, "args", 6, "args", FbSignal::VT_ARGS),
  };
  static constexpr std::pair kLength{&MyrkSignal::args_length, &MyrkSignal::args};

  static Bytes encode_flatbuffers(const MyrkSignal& s) {
    flatbuffers::FlatBufferBuilder& b = fbs::thread_builder();
    // An empty block is left out altogether.
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> args;
    // The offset stays default-constructed (zero) for an empty block, and the generated
    // FlatBuffers builder treats a zero offset as an absent field.
    if (!s.args.empty()) args = b.CreateVector(s.args.data(), s.args.size());
    b.Finish(fb::CreateMyrkSignal(b, s.signal_type, s.request_id, s.sender_id, s.role_claim,
                                  s.args_length, args));
    return fbs::take_finished(b);
  }

  // On the FlatBuffers path a field problem is reported as the length-mismatch kind, the same kind
  // as a differing args_length.
  static wire::CodecError flatbuffers_field_error() { return wire::CodecError::length_mismatch(); }
};

using Codec = wire::PayloadCodec<SignalTable>;

}  // namespace

// The codes are sparse, so this is a switch rather than a range check: 103 or 199 return nullopt
// even though they lie between valid codes.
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

// Every enumerator returns inside the switch; the trailing "UNKNOWN" is reached only by a value
// cast from a code outside the enum.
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
  return Codec::encode(s, format);
}

// signal_type is not judged here: an unknown code decodes, and the client refuses it later.
wire::CodecResult<MyrkSignal> decode_signal(ByteView bytes, wire::PayloadFormat format) {
  return Codec::decode(bytes, format);
}

}  // namespace zerv::myrk
