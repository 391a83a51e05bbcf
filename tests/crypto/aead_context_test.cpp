// Prepared AEAD contexts: the same bytes as the one-shot functions for every nonce, additional
// data given in parts, and a failed open that leaves the context usable.
#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace zerv::crypto {
namespace {

TEST(AeadContext, MatchesOneShotSealingAndSurvivesFailures) {
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    const Bytes key = random_bytes(aead_key_size(alg));
    auto sealer = AeadContext::create(alg, key, AeadContext::Direction::kSeal);
    auto opener = AeadContext::create(alg, key, AeadContext::Direction::kOpen);
    ASSERT_TRUE(sealer && opener);
    const Bytes head = {1, 2, 3}, tail = {4, 5}, joined = {1, 2, 3, 4, 5};
    for (size_t len : {0, 1, 16, 1200}) {
      const Bytes nonce = random_bytes(kAeadNonceSize), pt = random_bytes(len);
      Bytes sealed(len + kAeadTagSize);
      ASSERT_TRUE(sealer->seal(nonce, {head, {}, tail}, pt, sealed.data()));
      EXPECT_EQ(sealed, *aead_seal(alg, key, nonce, joined, pt)) << len;

      Bytes forged = sealed;
      forged.back() ^= 1;
      Bytes out(len, 0xee);
      EXPECT_FALSE(opener->open(nonce, {joined}, forged, out.data()));
      EXPECT_EQ(out, Bytes(len, 0)) << "no unauthenticated plaintext is left behind";
      ASSERT_TRUE(opener->open(nonce, {joined}, sealed, out.data()));
      EXPECT_EQ(out, pt);
    }
  }
  EXPECT_FALSE(
      AeadContext::create(AeadAlg::kAes128Gcm, Bytes(32, 0), AeadContext::Direction::kSeal));
}

}  // namespace
}  // namespace zerv::crypto
