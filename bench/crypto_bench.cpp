// Costs of the primitives under the MLS engine and the frame layer. The bare AES-128-GCM seal of
// 100 bytes is the baseline the other figures are read against.
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include "crypto/hpke.h"
#include "mls/engine/suite.h"

namespace zerv {
namespace {

// One 100-byte payload of 0xab is shared by the seal, hash, sign and HPKE benchmarks, so their
// figures compare equal input sizes.
const Bytes kPayload(100, 0xab);

void BM_Baseline_Aes128GcmSeal100(benchmark::State& state) {
  // A 16-byte key fits AES-128. The same key and nonce are used in every iteration, so each
  // iteration seals identical input.
  const Bytes key(16, 1), nonce(12, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::aead_seal(crypto::AeadAlg::kAes128Gcm, key, nonce, {}, kPayload));
  }
}
BENCHMARK(BM_Baseline_Aes128GcmSeal100);

void BM_Aes128GcmOpen100(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2);
  // The ciphertext is sealed once, before timing starts. Only the open inside the loop is
  // measured.
  const Bytes ct = *crypto::aead_seal(crypto::AeadAlg::kAes128Gcm, key, nonce, {}, kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::aead_open(crypto::AeadAlg::kAes128Gcm, key, nonce, {}, ct));
  }
}
BENCHMARK(BM_Aes128GcmOpen100);

void BM_ChaCha20Poly1305Seal100(benchmark::State& state) {
  // ChaCha20-Poly1305 takes a 32-byte key, unlike the 16 bytes for AES-128-GCM above.
  const Bytes key(32, 1), nonce(12, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::aead_seal(crypto::AeadAlg::kChaCha20Poly1305, key, nonce, {}, kPayload));
  }
}
BENCHMARK(BM_ChaCha20Poly1305Seal100);

void BM_Sha256_100(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::hash(crypto::HashAlg::kSha256, kPayload));
}
BENCHMARK(BM_Sha256_100);

void BM_HkdfExpand32(benchmark::State& state) {
  const Bytes prk(32, 3), info(20, 4);
  for (auto _ : state) {
    // Asking for 32 bytes under SHA-256 equals one hash output, so HKDF-Expand needs a single HMAC
    // block.
    benchmark::DoNotOptimize(crypto::hkdf_expand(crypto::HashAlg::kSha256, prk, info, 32));
  }
}
BENCHMARK(BM_HkdfExpand32);

// One ratchet step of the secret tree derives a key, a nonce and the next secret.
void BM_DeriveTreeSecret(benchmark::State& state) {
  const Bytes secret(32, 5);
  // The generation increments on every iteration, so each call derives for a new generation
  // instead of repeating one input.
  uint32_t generation = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mls::suite::derive_tree_secret(secret, "key", generation++, 16));
  }
}
BENCHMARK(BM_DeriveTreeSecret);

void BM_X25519(benchmark::State& state) {
  // Both key pairs are generated outside the loop, so only the shared-secret computation is timed.
  const crypto::X25519KeyPair a = crypto::x25519_generate(), b = crypto::x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a.private_key, b.public_key));
}
BENCHMARK(BM_X25519);

void BM_Ed25519Sign(benchmark::State& state) {
  const crypto::Ed25519KeyPair kp = crypto::ed25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_sign(kp.private_key, kPayload));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const crypto::Ed25519KeyPair kp = crypto::ed25519_generate();
  // The signature is made once up front, and each iteration verifies that same signature.
  const Bytes sig = *crypto::ed25519_sign(kp.private_key, kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_verify(kp.public_key, kPayload, sig));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_HpkeSeal100(benchmark::State& state) {
  const crypto::hpke::KeyPair r = crypto::hpke::generate_key_pair();
  const Bytes info(40, 6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::hpke::seal(r.public_key, info, {}, kPayload));
  }
}
BENCHMARK(BM_HpkeSeal100);

void BM_HpkeOpen100(benchmark::State& state) {
  const crypto::hpke::KeyPair r = crypto::hpke::generate_key_pair();
  const Bytes info(40, 6);
  // The message is sealed once. Every iteration opens the same encapsulated key and ciphertext
  // with the recipient's private key.
  const crypto::hpke::Sealed s = *crypto::hpke::seal(r.public_key, info, {}, kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::hpke::open(s.enc, r.private_key, info, {}, s.ciphertext));
  }
}
BENCHMARK(BM_HpkeOpen100);

}  // namespace
}  // namespace zerv
