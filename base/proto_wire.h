#pragma once
// Protocol Buffers (proto3) wire format for the payload records: a reader driven by a table of
// fields, and the varint the writer (base/record_codec.h) needs.
//
// The readers of the payloads must report fixed diagnostics ("failed to decode Protobuf message:
// VoktPayload.media_source_id: invalid wire type: LengthDelimited (expected Varint)"), which no
// runtime produces, so the wire format is read here. Unknown fields are skipped (groups nested at
// most kMaxGroupNesting deep); a later occurrence of a field replaces an earlier one.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zerv::protowire {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType w);

inline constexpr size_t kMaxGroupNesting = 100;
inline constexpr std::string_view kDecodeFailure = "failed to decode Protobuf message: ";

// How a known field's value is stored. Integers keep the low bits of the varint that fit.
enum class FieldKind : uint8_t { kUint64, kUint32, kUint8, kBytes };

struct Field {
  uint32_t number = 0;
  std::string_view name;
  FieldKind kind = FieldKind::kUint64;
  void* out = nullptr;
};

inline Field field(uint32_t number, std::string_view name, uint64_t& out) {
  return {number, name, FieldKind::kUint64, &out};
}
inline Field field(uint32_t number, std::string_view name, uint32_t& out) {
  return {number, name, FieldKind::kUint32, &out};
}
inline Field field(uint32_t number, std::string_view name, uint8_t& out) {
  return {number, name, FieldKind::kUint8, &out};
}
inline Field field(uint32_t number, std::string_view name, Bytes& out) {
  return {number, name, FieldKind::kBytes, &out};
}

// Reads `input` as the message named `message` into the fields' targets; a field that does not
// occur keeps its value (callers start from the all-default record). The failure text is the
// complete diagnostic, starting with kDecodeFailure.
Result<void> read_message(ByteView input, std::string_view message, std::span<const Field> fields);

inline size_t varint_size(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Writes `v` as a varint at `at` (room for varint_size(v) bytes); returns the byte after it.
inline uint8_t* put_varint(uint8_t* at, uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
  return at;
}

}  // namespace zerv::protowire
