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

// Memory a frame operation writes its result into, handed out by the caller: the C interface gives
// the host's own buffer, so a frame is written once rather than built and copied.
class Output {
 public:
  // Memory for n bytes, which the caller owns from then on.
  virtual uint8_t* allocate(size_t n) = 0;

 protected:
  ~Output() = default;
};

// An output that is a byte string.
class BytesOutput final : public Output {
 public:
  uint8_t* allocate(size_t n) override {
    bytes.resize(n);
    return bytes.data();
  }
  Bytes bytes;
};

// What write(out) wrote, as a byte string, or its error.
template <class Write>
SframeResult<Bytes> write_bytes(Write&& write) {
  BytesOutput out;
  if (auto ok = write(out); !ok) return std::unexpected(ok.error());
  return std::move(out.bytes);
}

// The salt XOR the counter as a 12-byte big-endian number.
std::array<uint8_t, kSaltSize> frame_nonce(ByteView salt, uint64_t ctr);

class FrameKey {
 public:
  using Direction = crypto::AeadContext::Direction;
  FrameKey(uint64_t kid, Suite suite, const KeyMaterial& material, Direction direction);

  uint64_t kid() const { return kid_; }

  // Header, ciphertext and tag of payload under counter ctr.
  SframeResult<void> seal(uint64_t ctr, ByteView payload, ByteView metadata, Output& out);
  // The payload of a frame whose header (already decoded, with this key's KID) starts it. On
  // failure the output, if it was handed out, holds no plaintext.
  SframeResult<void> open(const Header& header, ByteView frame, ByteView metadata, Output& out);

  // The same as byte strings.
  SframeResult<Bytes> seal(uint64_t ctr, ByteView payload, ByteView metadata) {
    return write_bytes([&](Output& out) { return seal(ctr, payload, metadata, out); });
  }
  SframeResult<Bytes> open(const Header& header, ByteView frame, ByteView metadata) {
    return write_bytes([&](Output& out) { return open(header, frame, metadata, out); });
  }

 private:
  uint64_t kid_;
  SecretBytes salt_;
  crypto::AeadContext aead_;
};

}  // namespace zerv::sframe
