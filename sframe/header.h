#pragma once
// The frame header: a configuration byte, then the KID and the counter as minimal big-endian
// integers. Values below 8 travel inside the configuration byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace zerv::sframe {

inline constexpr size_t kMaxHeaderSize = 1 + 8 + 8;

struct EncodedHeader {
  std::array<uint8_t, kMaxHeaderSize> bytes{};
  size_t size = 0;
  ByteView view() const { return {bytes.data(), size}; }
};

EncodedHeader encode_header(uint64_t kid, uint64_t ctr);

struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
  size_t size = 0;  // bytes the header takes at the start of the frame
  // Whether the header is the one encode_header writes for (kid, ctr): the shortest form. Only
  // that form may authenticate, because the header closes the additional data after metadata of
  // any length; a longer form of the same values could otherwise take bytes from the metadata's
  // end and pass with other metadata.
  bool canonical = false;
};

// nullopt when the input is empty or shorter than the header its first byte announces.
std::optional<Header> decode_header(ByteView frame);

}  // namespace zerv::sframe
