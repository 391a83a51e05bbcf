/*
 * Encodes bytes as Base64 by turning each 3-byte group into four 6-bit indices into kAlphabet.
 * Decoding goes through the reverse table kValues and rejects any text that would not re-encode to
 * itself. append is the core writer, and encode is append on an empty string.
 */
#include "base/base64.h"

#include <array>

namespace zerv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the reverse table at compile time, with -1 for every byte outside the alphabet. That
// includes '=', so padding found among the data characters is rejected as invalid.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

void append(std::string& out, ByteView bytes) {
  const size_t from = out.size();
  // Sizes the output once, rounding up to whole groups: 4 input bytes take (4 + 2) / 3 * 4 = 8
  // characters.
  out.resize(from + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + from;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kAlphabet[n >> 18];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = kAlphabet[n & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    *p++ = kAlphabet[n >> 18];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string encode(ByteView bytes) {
  std::string out;
  append(out, bytes);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 length is not a multiple of 4");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_chars = text.size() - padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const int8_t v = kValues[static_cast<uint8_t>(text[i])];
    if (v < 0) return fail("invalid base64 character at index " + std::to_string(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == 2) {
    // Two data characters carry 12 bits: the top 8 are the byte and the low 4 must be zero.
    if (acc & 0xF) return fail("non-zero trailing bits in base64");
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (padding == 1) {
    if (acc & 0x3) return fail("non-zero trailing bits in base64");
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace zerv::base64
