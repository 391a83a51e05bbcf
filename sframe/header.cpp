#include "sframe/header.h"

namespace zerv::sframe {
namespace {

// Bytes of the shortest big-endian form of a value of 8 or more.
size_t minimal_length(uint64_t value) {
  size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// The 4-bit field for a value: the value itself below 8, else 1xxx with the length minus one.
// Appends the value's bytes when it needs them.
uint8_t field(uint64_t value, EncodedHeader& out) {
  if (value < 8) return static_cast<uint8_t>(value);
  const size_t n = minimal_length(value);
  for (size_t i = 0; i < n; ++i) {
    out.bytes[out.size++] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  }
  return static_cast<uint8_t>(0x8 | (n - 1));
}

uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

EncodedHeader encode_header(uint64_t kid, uint64_t ctr) {
  EncodedHeader out;
  out.size = 1;
  const uint8_t k = field(kid, out);
  const uint8_t c = field(ctr, out);
  out.bytes[0] = static_cast<uint8_t>(k << 4 | c);
  return out;
}

std::optional<Header> decode_header(ByteView frame) {
  if (frame.empty()) return std::nullopt;
  const uint8_t config = frame[0];
  const bool kid_extended = (config & 0x80) != 0;
  const bool ctr_extended = (config & 0x08) != 0;
  const size_t kid_len = kid_extended ? ((config >> 4) & 0x7) + 1 : 0;
  const size_t ctr_len = ctr_extended ? (config & 0x7) + 1 : 0;
  const size_t size = 1 + kid_len + ctr_len;
  if (frame.size() < size) return std::nullopt;
  Header h;
  h.kid = kid_extended ? read_be(frame.data() + 1, kid_len) : (config >> 4) & 0x7;
  h.ctr = ctr_extended ? read_be(frame.data() + 1 + kid_len, ctr_len) : config & 0x7;
  h.size = size;
  h.canonical = (!kid_extended || (h.kid >= 8 && kid_len == minimal_length(h.kid))) &&
                (!ctr_extended || (h.ctr >= 8 && ctr_len == minimal_length(h.ctr)));
  return h;
}

}  // namespace zerv::sframe
