// The whole road of one 120-byte payload: seal-and-frame on the sender's node, then
// zerv_node_on_wire on the receiver's node down to its JSON event. The bare ChaCha20-Poly1305
// seal and open of the same 120 bytes is the baseline it is read against (target: at most 4x).
#include "node/node.h"

#include <benchmark/benchmark.h>

#include <mutex>

#include "crypto/crypto.h"
#include "mls/participant.h"
#include "session/participant_keys.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace zerv {
namespace {

const Bytes kPlaintext(120, 0x5c);

void BM_Baseline_ChaCha20Poly1305SealOpen120(benchmark::State& state) {
  const Bytes key(32, 1), nonce(12, 2);
  for (auto _ : state) {
    auto sealed = crypto::aead_seal(crypto::AeadAlg::kChaCha20Poly1305, key, nonce, {}, kPlaintext);
    auto opened = crypto::aead_open(crypto::AeadAlg::kChaCha20Poly1305, key, nonce, {}, *sealed);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Baseline_ChaCha20Poly1305SealOpen120);

Bytes take(ZervBuffer b) {
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

void BM_NodeSealFrameOnWire120(benchmark::State& state) {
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

  for (auto _ : state) {
    // The sender's side as a client send runs it: look up, lock node then participant, seal and
    // frame, hand the host a buffer.
    ZervBuffer sent;
    {
      auto n = ffi::registry<node::Node>().lookup(node_a);
      auto m = ffi::registry<mls::MlsParticipant>().lookup(mls_a);
      std::lock_guard node_lock(n->mutex);
      std::lock_guard mls_lock(m->mutex);
      session::ParticipantKeys keys(m->object);
      auto out = n->object.seal_and_frame(keys, 0, 1, 102, 0x0001, kPlaintext, 0);
      sent = ffi::to_buffer(*out);
    }
    char* events = zerv_node_on_wire(node_b, mls_b, sent.data + 4, sent.len - 4);
    benchmark::DoNotOptimize(events);
    zerv_string_free(events);
    zerv_buffer_free(sent);
  }
  zerv_node_destroy(node_a);
  zerv_node_destroy(node_b);
  zerv_mls_destroy(mls_a);
  zerv_mls_destroy(mls_b);
}
BENCHMARK(BM_NodeSealFrameOnWire120);

}  // namespace
}  // namespace zerv
