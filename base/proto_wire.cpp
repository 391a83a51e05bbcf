/*
 * Decodes a proto3 message against a table of known fields. read_message reads each key and finds
 * its field, first by direct index and then by a scan. A known field's value is stored by
 * read_value and any other field is stepped over by skip_field. Every read checks the Cursor
 * against end, so truncated input yields a diagnostic and never a read past the buffer. The
 * helpers return Problem, and read_message prefixes kDecodeFailure, adding message.field when the
 * field is known.
 */
#include "base/proto_wire.h"

#include <optional>

namespace zerv::protowire {
namespace {

// Diagnostics are built only on the failure path; nullopt means success.
using Problem = std::optional<std::string>;

struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  size_t remaining() const { return static_cast<size_t>(end - p); }
};

// At most ten bytes, the tenth holding only bit 63; a varint cut by the end is invalid too.
bool read_varint(Cursor& c, uint64_t& out) {
  // A single byte below 0x80 is a whole varint, so it skips the loop.
  if (c.p != c.end && *c.p < 0x80) {  // the common one-byte case
    out = *c.p++;
    return true;
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (c.p == c.end) return false;
    const uint8_t b = *c.p++;
    // The tenth byte may carry only bit 63, so anything above 1 would overflow 64 bits or continue
    // past ten bytes.
    if (i == 9 && b > 1) return false;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = value;
      return true;
    }
  }
  return false;
}

Problem invalid_varint() { return std::string("invalid varint"); }

Problem read_key(Cursor& c, uint32_t& number, WireType& wire_type) {
  uint64_t key = 0;
  if (!read_varint(c, key)) return invalid_varint();
  // Keys wider than 32 bits are refused, so the field number after the shift by 3 fits in 29 bits.
  if (key > 0xFFFFFFFFu) return "invalid key value: " + std::to_string(key);
  const uint64_t w = key & 7;
  // Only wire types 0 to 5 exist. Key 0x0A, for example, gives type 2 and number 1.
  if (w > 5) return "invalid wire type value: " + std::to_string(w);
  wire_type = static_cast<WireType>(w);
  number = static_cast<uint32_t>(key >> 3);
  if (number == 0) return std::string("invalid tag value: 0");
  return std::nullopt;
}

// Skips the value of an unknown field. `depth_left` bounds the nesting of groups.
Problem skip_field(Cursor& c, WireType wire_type, uint32_t number, size_t depth_left) {
  if (depth_left == 0) return std::string("recursion limit reached");
  uint64_t length = 0;
  switch (wire_type) {
    case WireType::kVarint:
      if (!read_varint(c, length)) return invalid_varint();
      // Reading the varint already consumed its bytes, so nothing is left to skip.
      length = 0;
      break;
    case WireType::kSixtyFourBit:
      length = 8;
      break;
    case WireType::kThirtyTwoBit:
      length = 4;
      break;
    case WireType::kLengthDelimited:
      if (!read_varint(c, length)) return invalid_varint();
      break;
    case WireType::kStartGroup:
      // A group is skipped field by field until its end tag, which must carry the same number.
      // Each nested group uses one level of depth_left, so deep nesting stops at the limit instead
      // of exhausting the stack.
      for (;;) {
        uint32_t inner = 0;
        WireType inner_type{};
        if (auto p = read_key(c, inner, inner_type)) return p;
        if (inner_type == WireType::kEndGroup) {
          if (inner != number) return std::string("unexpected end group tag");
          break;
        }
        if (auto p = skip_field(c, inner_type, inner, depth_left - 1)) return p;
      }
      break;
    case WireType::kEndGroup:
      return std::string("unexpected end group tag");
  }
  // The length is compared with remaining() before p moves, so a huge length can never carry the
  // pointer past end.
  if (length > c.remaining()) return std::string("buffer underflow");
  c.p += length;
  return std::nullopt;
}

Problem expect(WireType found, WireType expected) {
  if (found == expected) return std::nullopt;
  return "invalid wire type: " + std::string(wire_type_name(found)) + " (expected " +
         std::string(wire_type_name(expected)) + ")";
}

Problem read_value(Cursor& c, WireType wire_type, const Field& f) {
  if (f.kind == FieldKind::kBytes) {
    if (auto p = expect(wire_type, WireType::kLengthDelimited)) return p;
    uint64_t length = 0;
    if (!read_varint(c, length)) return invalid_varint();
    if (length > c.remaining()) return std::string("buffer underflow");
    // For kBytes, the field() helper set out to point at a Bytes.
    static_cast<Bytes*>(f.out)->assign(c.p, c.p + length);
    c.p += length;
    return std::nullopt;
  }
  if (auto p = expect(wire_type, WireType::kVarint)) return p;
  uint64_t v = 0;
  if (!read_varint(c, v)) return invalid_varint();
  switch (f.kind) {
    case FieldKind::kUint64:
      *static_cast<uint64_t*>(f.out) = v;
      break;
    case FieldKind::kUint32:
      *static_cast<uint32_t*>(f.out) = static_cast<uint32_t>(v);
      break;
    case FieldKind::kUint8:
      *static_cast<uint8_t*>(f.out) = static_cast<uint8_t>(v);
      break;
    case FieldKind::kBytes:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view wire_type_name(WireType w) {
  switch (w) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for values outside the six enumerators, which read_key never produces.
  return "Unknown";
}

Result<void> read_message(ByteView input, std::string_view message, std::span<const Field> fields) {
  Cursor c{input.data(), input.data() + input.size()};
  while (c.p != c.end) {
    uint32_t number = 0;
    WireType wire_type{};
    if (auto p = read_key(c, number, wire_type)) return fail(std::string(kDecodeFailure) + *p);
    // Tables list fields 1, 2, 3, … in order, so the number is usually the index plus one.
    const Field* known = nullptr;
    // Number 0 would wrap here, but read_key already refused it. With fields numbered 1, 2, 3,
    // number 3 hits fields[2] without a scan.
    if (number - 1 < fields.size() && fields[number - 1].number == number) {
      known = &fields[number - 1];
    } else {
      for (const Field& f : fields) {
        if (f.number == number) {
          known = &f;
          break;
        }
      }
    }
    if (known == nullptr) {
      // Unknown fields are skipped rather than refused, so a message with extra fields still
      // decodes.
      if (auto p = skip_field(c, wire_type, number, kMaxGroupNesting)) {
        return fail(std::string(kDecodeFailure) + *p);
      }
      continue;
    }
    if (auto p = read_value(c, wire_type, *known)) {
      std::string text(kDecodeFailure);
      // A diagnostic for a known field names it as message.field, then gives the reason.
      text.append(message).append(".").append(known->name).append(": ").append(*p);
      return fail(std::move(text));
    }
  }
  return {};
}

}  // namespace zerv::protowire
