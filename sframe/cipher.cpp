/*
 * Builds and opens SFrame frames under one prepared key. frame_nonce mixes a frame's counter into
 * the key's salt. seal writes the header, ciphertext and tag into memory the caller's Output hands
 * out. open checks the length, then decrypts the bytes after the already-decoded header. Both
 * authenticate the metadata together with the header bytes.
 */
#include "sframe/cipher.h"

#include <algorithm>
#include <cstdlib>

namespace zerv::sframe {
namespace {

crypto::AeadContext prepare(Suite suite, const KeyMaterial& material,
                            crypto::AeadContext::Direction direction) {
  auto ctx = crypto::AeadContext::create(suite_params(suite).aead, material.key, direction);
  if (!ctx) std::abort();  // derivation always yields the suite's key length
  return std::move(*ctx);
}

}  // namespace

std::array<uint8_t, kSaltSize> frame_nonce(ByteView salt, uint64_t ctr) {
  std::array<uint8_t, kSaltSize> nonce{};
  for (size_t i = 0; i < kSaltSize && i < salt.size(); ++i) nonce[i] = salt[i];
  // The counter's low byte lands in the last nonce byte. For example, ctr 0x0102 XORs 0x02 into
  // the last byte and 0x01 into the one before it.
  for (size_t i = 0; i < 8; ++i) nonce[kSaltSize - 1 - i] ^= static_cast<uint8_t>(ctr >> (8 * i));
  return nonce;
}

FrameKey::FrameKey(uint64_t kid, Suite suite, const KeyMaterial& material, Direction direction)
    : kid_(kid), salt_(material.salt), aead_(prepare(suite, material, direction)) {}

SframeResult<void> FrameKey::seal(uint64_t ctr, ByteView payload, ByteView metadata,
                                  Output& out) {
  const EncodedHeader header = encode_header(kid_, ctr);
  const auto nonce = frame_nonce(salt_, ctr);
  // One allocation holds the header, the ciphertext (the payload's length) and the tag. The AEAD
  // writes directly after the copied header.
  uint8_t* frame = out.allocate(header.size + payload.size() + kTagSize);
  std::copy_n(header.bytes.begin(), header.size, frame);
  if (!aead_.seal(nonce, {metadata, header.view()}, payload, frame + header.size)) {
    return std::unexpected(SframeError::aead_encrypt());
  }
  return {};
}

SframeResult<void> FrameKey::open(const Header& header, ByteView frame, ByteView metadata,
                                  Output& out) {
  // Too short for a header plus a tag, so this is reported as a decrypt failure before any output
  // is handed out.
  if (frame.size() < header.size + kTagSize) return std::unexpected(SframeError::aead_decrypt());
  const auto nonce = frame_nonce(salt_, header.ctr);
  // The plaintext excludes the header and the tag. The subspan passed below still carries the tag
  // for verification.
  uint8_t* payload = out.allocate(frame.size() - header.size - kTagSize);
  if (!aead_.open(nonce, {metadata, frame.first(header.size)}, frame.subspan(header.size),
                  payload)) {
    return std::unexpected(SframeError::aead_decrypt());
  }
  return {};
}

}  // namespace zerv::sframe
