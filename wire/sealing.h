#pragma once
// Sealing of frame payloads: ChaCha20-Poly1305 under the stream key of the frame's stream type.
//
// The nonce holds the sequence number, the stream id and the low 32 bits of the epoch (each
// big-endian, in that order). Every member derives the same key for a stream type in an epoch, so
// the sequence number alone would repeat a nonce as soon as two members' streams, or a node that
// advanced its epoch before its key source did, reached the same number. With the stream id and
// epoch in the nonce, a frame whose "sid" or "ep" was edited in transit no longer opens.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "wire/stream_key_source.h"

namespace zerv::wire {

inline constexpr size_t kSealTagSize = 16;

// What, besides the key, a sealed payload is bound to.
struct SealPosition {
  uint8_t stream_type = 0;
  uint32_t stream_id = 0;
  uint64_t epoch = 0;
  uint32_t seq = 0;
};

std::array<uint8_t, 12> seal_nonce(const SealPosition& at);

// Stream keys made ready for the cipher, kept between frames so that a stream pays the key set-up
// once per key rather than once per frame. Each use asks the key source for the key as before and
// prepares it again whenever it differs from the one kept. Owned by one node and used under its
// lock; not thread-safe.
class StreamCiphers {
 public:
  // The key of at.stream_type from keys, prepared for use.
  Result<crypto::AeadContext*> get(StreamKeySource& keys, uint8_t stream_type, KeyUse use);
  // Drops every prepared key; OpenSSL cleanses their schedules.
  void clear();

 private:
  struct Slot {
    SecretBytes key;
    std::optional<crypto::AeadContext> cipher;
  };
  std::array<Slot, 8> slots_;  // by stream type (0 to 3) and use
};

// Ciphertext followed by the 16-byte tag. Failures carry the key source's error text, or for the
// cipher itself the text "aead: " followed by its description. With ciphers, the key is prepared
// once for many frames.
Result<Bytes> seal(StreamKeySource& keys, const SealPosition& at, ByteView plaintext,
                   StreamCiphers* ciphers = nullptr);
// The plaintext of a sealed payload; the same error texts as seal.
Result<Bytes> open(StreamKeySource& keys, const SealPosition& at, ByteView sealed,
                   StreamCiphers* ciphers = nullptr);

}  // namespace zerv::wire
