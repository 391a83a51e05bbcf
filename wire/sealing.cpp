#include "wire/sealing.h"

#include "crypto/crypto.h"

namespace zerv::wire {
namespace {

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
  put_be32(nonce.data() + 8, static_cast<uint32_t>(at.epoch));
  return nonce;
}

Result<Bytes> seal(StreamKeySource& keys, const SealPosition& at, ByteView plaintext) {
  auto key = keys.stream_key(at.stream_type);
  if (!key) return std::unexpected(key.error());
  const auto nonce = seal_nonce(at);
  auto sealed = crypto::aead_seal(crypto::AeadAlg::kChaCha20Poly1305, *key, nonce, {}, plaintext);
  if (!sealed) return aead_failure(sealed.error());
  return sealed;
}

Result<Bytes> open(StreamKeySource& keys, const SealPosition& at, ByteView sealed) {
  auto key = keys.stream_key(at.stream_type);
  if (!key) return std::unexpected(key.error());
  const auto nonce = seal_nonce(at);
  auto plain = crypto::aead_open(crypto::AeadAlg::kChaCha20Poly1305, *key, nonce, {}, sealed);
  if (!plain) return aead_failure(plain.error());
  return plain;
}

}  // namespace zerv::wire
