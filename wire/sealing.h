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

#include "base/bytes.h"
#include "base/result.h"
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

// Ciphertext followed by the 16-byte tag. Failures carry the key source's error text, or for the
// cipher itself the text "aead: " followed by its description.
Result<Bytes> seal(StreamKeySource& keys, const SealPosition& at, ByteView plaintext);
// The plaintext of a sealed payload; the same error texts as seal.
Result<Bytes> open(StreamKeySource& keys, const SealPosition& at, ByteView sealed);

}  // namespace zerv::wire
