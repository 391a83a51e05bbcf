#pragma once
// Protocol Buffers (proto3) wire format for the payload records: a reader driven by a table of
// fields and a small writer.
//
// The readers of the payloads must report fixed diagnostics ("failed to decode Protobuf message:
// VoktPayload.media_source_id: invalid wire type: LengthDelimited (expected Varint)"), which no
// runtime produces, so the wire format is read here. Unknown fields are skipped (groups nested at
// most kMaxGroupNesting deep); a later occurrence of a field replaces an earlier one.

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

size_t varint_size(uint64_t v);

// Writes fields in the order called into a buffer of the exact size the caller computed with
// uint_field_size and bytes_field_size; zero integers and empty byte strings are left out, as
// proto3 does for default values. A size that does not match what was written is a broken
// invariant and ends the process.
class Writer {
 public:
  explicit Writer(size_t size);
  void uint(uint32_t number, uint64_t value);
  void bytes(uint32_t number, ByteView value);
  Bytes take();

 private:
  void make_room(size_t n) const;
  void varint(uint64_t v);
  Bytes out_;
  uint8_t* next_;
  uint8_t* end_;
};

// Encoded size of uint(number, value) and bytes(number, value).
size_t uint_field_size(uint32_t number, uint64_t value);
size_t bytes_field_size(uint32_t number, size_t length);

}  // namespace zerv::protowire
