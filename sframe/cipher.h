#pragma once
// One KID's AES-GCM key, prepared once, with its salt: seals frames for an encryptor and opens
// them for a session. The additional data is the caller's metadata followed by the header, the
// order all peers of this system use (with empty metadata it is the header alone).

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "sframe/error.h"
#include "sframe/header.h"
#include "sframe/kdf.h"

namespace zerv::sframe {

// The salt XOR the counter as a 12-byte big-endian number.
std::array<uint8_t, kSaltSize> frame_nonce(ByteView salt, uint64_t ctr);

class FrameKey {
 public:
  using Direction = crypto::AeadContext::Direction;
  FrameKey(uint64_t kid, Suite suite, const KeyMaterial& material, Direction direction);

  uint64_t kid() const { return kid_; }

  // Header, ciphertext and tag of payload under counter ctr.
  SframeResult<Bytes> seal(uint64_t ctr, ByteView payload, ByteView metadata);
  // The payload of a frame whose header (already decoded, with this key's KID) starts it.
  SframeResult<Bytes> open(const Header& header, ByteView frame, ByteView metadata);

 private:
  uint64_t kid_;
  SecretBytes salt_;
  crypto::AeadContext aead_;
};

}  // namespace zerv::sframe
