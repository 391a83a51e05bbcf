#pragma once
// MyrkSignal: one membership or media signal with its CBOR argument block, in CBOR, Protobuf or
// FlatBuffers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "wire/codec_error.h"
#include "wire/payload_format.h"

namespace zerv::myrk {

enum class SignalType : uint32_t {
  kJoin = 100,
  kLeave = 101,
  kRoleChange = 102,
  kMute = 200,
  kUnmute = 201,
  kStreamStart = 300,
  kStreamStop = 301,
  kCodecUpdate = 400,
};

// The type of a code, or nullopt for a code that is not a signal type (0 included).
std::optional<SignalType> signal_type(uint32_t code);
// "JOIN", "LEAVE", "ROLE_CHANGE", "MUTE", "UNMUTE", "STREAM_START", "STREAM_STOP", "CODEC_UPDATE".
std::string_view signal_type_name(SignalType t);

struct MyrkSignal {
  uint32_t signal_type = 0;  // any code; the client refuses those that are not a SignalType
  uint32_t request_id = 0;
  uint32_t sender_id = 0;
  uint32_t role_claim = 0;   // carried and reported, never checked
  uint32_t args_length = 0;  // must equal args.size()
  Bytes args;

  bool operator==(const MyrkSignal&) const = default;
};

Bytes encode_signal(const MyrkSignal& s, wire::PayloadFormat format);
// Fails with the decode kind (diagnostic behind "CBOR decode: " for every encoding) or, when
// args_length differs from the block's length, the length-mismatch kind.
wire::CodecResult<MyrkSignal> decode_signal(ByteView bytes, wire::PayloadFormat format);

}  // namespace zerv::myrk
