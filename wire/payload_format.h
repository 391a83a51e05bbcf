#pragma once
// The encoding of an application payload. It travels in the envelope's "pf" and comes back to the
// clients as the code of the frame that carried the payload.

#include <cstdint>

namespace zerv::wire {

enum class PayloadFormat : uint8_t { kCbor = 0, kProtobuf = 1, kFlatbuffers = 2 };

// Codes without an encoding of their own (3 to 255) mean CBOR.
inline PayloadFormat payload_format(uint8_t code) {
  return code <= 2 ? static_cast<PayloadFormat>(code) : PayloadFormat::kCbor;
}

}  // namespace zerv::wire
