/*
 * Seals and opens frame payloads with ChaCha20-Poly1305 under a 12-byte nonce built from the
 * frame's sequence number, stream id and epoch. seal and open get their cipher context through
 * StreamCiphers::get, which asks the key source every time and rebuilds a slot only when its key
 * changed. Without a caller's cache, a local StreamCiphers is used, so the key is prepared afresh
 * for that one frame. Key-source errors pass through unchanged, and cipher errors get the "aead: "
 * prefix.
 */
#include "wire/sealing.h"

#include "crypto/crypto.h"

namespace zerv::wire {
namespace {

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The cipher's own failures, in the text family of the key source's errors.
std::unexpected<Error> aead_failure(const Error& e) { return fail("aead: ", e); }

}  // namespace

std::array<uint8_t, 12> seal_nonce(const SealPosition& at) {
  std::array<uint8_t, 12> nonce{};
  put_be32(nonce.data(), at.seq);
  put_be32(nonce.data() + 4, at.stream_id);
  // Only the low 32 bits of the epoch enter the nonce.
  put_be32(nonce.data() + 8, static_cast<uint32_t>(at.epoch));
  return nonce;
}

Result<crypto::AeadContext*> StreamCiphers::get(StreamKeySource& keys, uint8_t stream_type,
                                                KeyUse use) {
  // The key is fetched before the slot is checked, so a failing key source fails the call even
  // when a prepared context exists.
  auto key = keys.stream_key(stream_type);
  if (!key) return std::unexpected(key.error());
  // There are two slots per stream type, with seal odd and open even. Stream type 3 for sealing
  // gives 7, and stream type 4 gives 8 or 9, which are past the eight slots.
  const size_t index = size_t{stream_type} * 2 + (use == KeyUse::kSeal ? 1 : 0);
  if (index >= slots_.size()) return fail("aead: unknown stream type");
  Slot& slot = slots_[index];
  // A slot is rebuilt when it is empty or when its kept key differs from the one just fetched.
  if (!slot.cipher || !equal_ct(slot.key, *key)) {
    auto cipher = crypto::AeadContext::create(
        crypto::AeadAlg::kChaCha20Poly1305, *key,
        use == KeyUse::kSeal ? crypto::AeadContext::Direction::kSeal
                             : crypto::AeadContext::Direction::kOpen);
    if (!cipher) return aead_failure(cipher.error());
    // The context and key are replaced together, so a slot's key always matches its context.
    slot.cipher = std::move(*cipher);
    slot.key = std::move(*key);
  }
  return &*slot.cipher;
}

void StreamCiphers::clear() {
  // Assigning an empty Slot destroys the kept key and its context.
  for (Slot& slot : slots_) slot = Slot{};
}

Result<Bytes> seal(StreamKeySource& keys, const SealPosition& at, ByteView plaintext,
                   StreamCiphers* ciphers) {
  StreamCiphers one_off;
  auto cipher = (ciphers ? *ciphers : one_off).get(keys, at.stream_type, KeyUse::kSeal);
  if (!cipher) return std::unexpected(cipher.error());
  // The output is the ciphertext, the same size as the plaintext, plus the 16-byte tag.
  Bytes sealed(plaintext.size() + kSealTagSize);
  // The associated data is empty, so the frame's position is bound only through the nonce.
  if (auto ok = (*cipher)->seal(seal_nonce(at), {}, plaintext, sealed.data()); !ok) {
    return aead_failure(ok.error());
  }
  return sealed;
}

Result<Bytes> open(StreamKeySource& keys, const SealPosition& at, ByteView sealed,
                   StreamCiphers* ciphers) {
  StreamCiphers one_off;
  auto cipher = (ciphers ? *ciphers : one_off).get(keys, at.stream_type, KeyUse::kOpen);
  if (!cipher) return std::unexpected(cipher.error());
  // Checked first so that the size subtraction below cannot wrap around.
  if (sealed.size() < kSealTagSize) return aead_failure(Error{"ciphertext too short"});
  Bytes plain(sealed.size() - kSealTagSize);
  if (auto ok = (*cipher)->open(seal_nonce(at), {}, sealed, plain.data()); !ok) {
    return aead_failure(ok.error());
  }
  return plain;
}

}  // namespace zerv::wire
