// Media frames of 100 bytes (audio) and 1,200 bytes (a video packet): the frame layer against bare
// AES-128-GCM through OpenSSL with a context keyed once, measured in the same run. The figure to
// watch is x_aes_gcm of SframeCApiEncryptDecrypt/1200: the whole road through the C interface over
// the bare pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "sframe/encryptor.h"
#include "sframe/kdf.h"
#include "sframe/session.h"
#include "ratio.h"
#include "zerv_stack.h"

namespace zerv {
namespace {

constexpr sframe::Suite kSuite = sframe::Suite::kAes128GcmSha256;
constexpr uint64_t kEpoch = 1;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void check(int rc) {
  if (rc <= 0) std::abort();
}

// A context keyed once; each operation sets the nonce, as a frame layer would at best.
Ctx keyed(bool seal, const Bytes& key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr, seal));
  return ctx;
}

// Header-sized additional data, like a frame's.
const uint8_t kAad[5] = {0x99, 0x01, 0x23, 0x45, 0x67};

void bare_seal(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, const Bytes& pt, uint8_t* out) {
  int n = 0;
  check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce));
  check(EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad));
  check(EVP_EncryptUpdate(ctx, out, &n, pt.data(), static_cast<int>(pt.size())));
  check(EVP_EncryptFinal_ex(ctx, out + n, &n));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + pt.size()));
}

void bare_open(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, const Bytes& ct, uint8_t* out) {
  const int body = static_cast<int>(ct.size() - 16);
  int n = 0;
  check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce));
  check(EVP_DecryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad));
  check(EVP_DecryptUpdate(ctx, out, &n, ct.data(), body));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(ct.data()) + body));
  check(EVP_DecryptFinal_ex(ctx, out + n, &n));
}

void BM_Baseline_AesGcmSeal(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2), pt(static_cast<size_t>(state.range(0)), 0xab);
  Ctx ctx = keyed(true, key);
  Bytes out(pt.size() + 16);
  for (auto _ : state) {
    bare_seal(ctx.get(), nonce.data(), pt, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_AesGcmSeal)->Arg(100)->Arg(1200);

void BM_Baseline_AesGcmOpen(benchmark::State& state) {
  const Bytes key(16, 1), nonce(12, 2), pt(static_cast<size_t>(state.range(0)), 0xab);
  Bytes ct(pt.size() + 16);
  bare_seal(keyed(true, key).get(), nonce.data(), pt, ct.data());
  Ctx ctx = keyed(false, key);
  Bytes out(pt.size());
  for (auto _ : state) {
    bare_open(ctx.get(), nonce.data(), ct, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_AesGcmOpen)->Arg(100)->Arg(1200);

void BM_SframeEncrypt(benchmark::State& state) {
  const SecretBytes base = crypto::random_secret(sframe::kBaseKeySize);
  auto enc = sframe::SframeEncryptor::create(base, kEpoch, 0x1234, kSuite);
  const Bytes pt(static_cast<size_t>(state.range(0)), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(enc->encrypt(pt, {}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SframeEncrypt)->Arg(100)->Arg(1200);

void BM_SframeDecrypt(benchmark::State& state) {
  const SecretBytes base = crypto::random_secret(sframe::kBaseKeySize);
  auto enc = sframe::SframeEncryptor::create(base, kEpoch, 0x1234, kSuite);
  const Bytes pt(static_cast<size_t>(state.range(0)), 0xab);
  // Each frame is accepted once per session, so frames come from a batch and a used-up batch
  // goes to a fresh session (made outside the timing).
  std::vector<Bytes> frames;
  for (int i = 0; i < 4096; ++i) frames.push_back(*enc->encrypt(pt, {}));
  auto session = std::make_unique<sframe::SframeSession>(base, kEpoch, kSuite);
  size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      session = std::make_unique<sframe::SframeSession>(base, kEpoch, kSuite);
      next = 0;
      state.ResumeTiming();
    }
    auto got = session->decrypt(frames[next++], {});
    if (!got) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SframeDecrypt)->Arg(100)->Arg(1200);

// Encrypting and then decrypting a frame through the C interface (handle lookups, locks, the
// host-owned result buffers) against a bare seal and open of the same frame with contexts keyed
// once (x_aes_gcm).
void BM_SframeCApiEncryptDecrypt(benchmark::State& state) {
  constexpr std::string_view kId = "bench", kLabel = "bench media";
  const uint32_t mls = zerv_mls_create(reinterpret_cast<const uint8_t*>(kId.data()), kId.size());
  const auto* label = reinterpret_cast<const uint8_t*>(kLabel.data());
  const uint32_t sending = zerv_sframe_session_create(mls, 0, label, kLabel.size());
  const uint32_t enc = zerv_sframe_encryptor_create(mls, sending, 1, 0, label, kLabel.size());
  uint32_t receiving = zerv_sframe_session_create(mls, 0, label, kLabel.size());
  if (mls == 0 || enc == 0 || receiving == 0) std::abort();
  const Bytes pt(static_cast<size_t>(state.range(0)), 0xab);

  const Bytes key(16, 1);
  Ctx seal_ctx = keyed(true, key), open_ctx = keyed(false, key);
  Bytes ct(pt.size() + 16), opened(pt.size());
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  bool ok = true;
  bench::against(
      state, "aes_gcm",
      [&] {
        ZervBuffer sealed = zerv_sframe_encrypt(enc, pt.data(), pt.size(), nullptr, 0);
        ZervBuffer out = zerv_sframe_decrypt(receiving, sealed.data, sealed.len, nullptr, 0, nullptr);
        ok &= out.len == pt.size();
        zerv_buffer_free(out);
        zerv_buffer_free(sealed);
      },
      [&] {
        ++counter;
        for (size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
        bare_seal(seal_ctx.get(), nonce.data(), pt, ct.data());
        bare_open(open_ctx.get(), nonce.data(), ct, opened.data());
      });
  if (!ok) state.SkipWithError("a frame did not open");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  zerv_sframe_encryptor_free(enc);
  zerv_sframe_session_free(sending);
  zerv_sframe_session_free(receiving);
  zerv_mls_destroy(mls);
}
BENCHMARK(BM_SframeCApiEncryptDecrypt)->Arg(100)->Arg(1200);

}  // namespace
}  // namespace zerv
