// The audio road of one 120-byte Opus frame through the C interface: vokt_client_send on the
// sender's node, then zerv_node_on_wire on the receiver's node down to its JSON event. It is read
// against a bare ChaCha20-Poly1305 seal and open of the same 120 bytes through OpenSSL, each
// context keyed once and given only a new nonce per frame, as a tuned host would run it
// (x_chacha20poly1305).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "ratio.h"
#include "zerv_stack.h"

namespace zerv {
namespace {

const Bytes kPlaintext(120, 0x5c);

void check(int rc) {
  if (rc <= 0) std::abort();
}

// A sealing and an opening context, keyed once, and a frame counter for the nonce.
struct BareChaCha {
  BareChaCha() {
    const Bytes key(32, 1);
    check(EVP_CipherInit_ex(seal_ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1));
    check(EVP_CipherInit_ex(open_ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 0));
  }
  ~BareChaCha() {
    EVP_CIPHER_CTX_free(seal_ctx);
    EVP_CIPHER_CTX_free(open_ctx);
  }
  void seal_open() {
    std::array<uint8_t, 12> nonce{};
    ++counter;
    for (size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
    int n = 0;
    check(EVP_EncryptInit_ex(seal_ctx, nullptr, nullptr, nullptr, nonce.data()));
    check(EVP_EncryptUpdate(seal_ctx, sealed.data(), &n, kPlaintext.data(),
                            static_cast<int>(kPlaintext.size())));
    check(EVP_EncryptFinal_ex(seal_ctx, sealed.data() + n, &n));
    check(EVP_CIPHER_CTX_ctrl(seal_ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + 120));
    check(EVP_DecryptInit_ex(open_ctx, nullptr, nullptr, nullptr, nonce.data()));
    check(EVP_DecryptUpdate(open_ctx, opened.data(), &n, sealed.data(), 120));
    check(EVP_CIPHER_CTX_ctrl(open_ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + 120));
    check(EVP_DecryptFinal_ex(open_ctx, opened.data() + n, &n));
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX* seal_ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ctx = EVP_CIPHER_CTX_new();
  uint64_t counter = 0;
  std::array<uint8_t, 136> sealed{};
  std::array<uint8_t, 120> opened{};
};

Bytes take(ZervBuffer b) {
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

void BM_AudioSendThenOnWire120(benchmark::State& state) {
  const uint8_t alice[] = {'a'}, bob[] = {'b'};
  const uint32_t mls_a = zerv_mls_create(alice, 1), mls_b = zerv_mls_create(bob, 1);
  const Bytes kp = take(zerv_mls_export_key_package(mls_b));
  const Bytes welcome = take(zerv_mls_invite(mls_a, kp.data(), kp.size()));
  if (!zerv_mls_accept_welcome(mls_b, welcome.data(), welcome.size())) {
    state.SkipWithError("group setup failed");
    return;
  }
  uint8_t gid[16];
  zerv_mls_group_id(mls_a, gid);
  const uint32_t node_a = zerv_node_create(1, gid), node_b = zerv_node_create(2, gid);
  zerv_node_bootstrap_creator(node_a, zerv_mls_epoch(mls_a));
  zerv_node_bootstrap_joiner(node_b, zerv_mls_epoch(mls_b), 0);
  zerv_string_free(zerv_node_drain_events(node_b));
  const uint32_t vokt = vokt_client_create();

  BareChaCha bare;
  uint32_t rtp = 0;
  bool ok = true;
  bench::against(
      state, "chacha20poly1305",
      [&] {
        ZervBuffer sent = vokt_client_send(vokt, node_a, mls_a, 0, 1, 960 * ++rtp,
                                           kPlaintext.data(), kPlaintext.size(), 0);
        ok &= sent.len > 4;
        char* events = zerv_node_on_wire(node_b, mls_b, sent.data + 4, sent.len - 4);
        ok &= std::strstr(events, "plaintext_b64") != nullptr;
        zerv_string_free(events);
        zerv_buffer_free(sent);
      },
      [&] { bare.seal_open(); });
  if (!ok) state.SkipWithError("a frame did not arrive");
  vokt_client_destroy(vokt);
  zerv_node_destroy(node_a);
  zerv_node_destroy(node_b);
  zerv_mls_destroy(mls_a);
  zerv_mls_destroy(mls_b);
}
BENCHMARK(BM_AudioSendThenOnWire120);

}  // namespace
}  // namespace zerv
