// The member session's per-frame cost against the low-level calls a host makes for the same
// frame: one 120-byte audio frame from alice to bob, SFrame inside. The low-level road is
// zerv_sframe_encrypt, vokt_client_send, zerv_node_on_wire, vokt_client_accept and
// zerv_sframe_decrypt, with the host reading the two base64 fields it needs from the JSON in
// between; the session's road is zerv_session_send_audio, zerv_session_next_outgoing and
// zerv_session_receive. Both run interleaved in one loop; "x_low_level" is their ratio.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/bytes.h"
#include "ratio.h"
#include "zerv_stack.h"

namespace zerv {
namespace {

// The one frame both roads carry: 120 bytes, all 0x5c. The low-level road compares its decrypted
// output against it byte for byte.
const Bytes kFrame(120, 0x5c);

// Copies the buffer's len bytes into owned Bytes, then hands the buffer back through
// zerv_buffer_free, so each library result taken this way is freed once and callers keep only the
// copy.
Bytes take(ZervBuffer b) {
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

// The base64 value of `key` in a flat JSON text, as a host would pick it out.
Bytes field_b64(std::string_view json, std::string_view key) {
  // Matches only a string value. For key "opus_b64" the needle is "opus_b64":" and the value runs
  // from just after it up to the next quote.
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const size_t at = json.find(needle);
  // A missing key gives empty Bytes, and the road's later steps then work on an empty input.
  if (at == json.npos) return {};
  const size_t from = at + needle.size();
  // With no closing quote, find returns npos and substr clamps to the rest of the text. A value
  // that does not decode also gives empty Bytes.
  return base64::decode(json.substr(from, json.find('"', from) - from)).value_or(Bytes{});
}

// Each layer's handles for both sides. A handle of 0 means the layer was never created.
struct LowLevel {
  uint32_t mls_a = 0, mls_b = 0, node_a = 0, node_b = 0, vokt_a = 0, vokt_b = 0;
  uint32_t sframe_b = 0, encryptor_a = 0, sframe_a = 0;
  uint64_t rtp = 0;

  bool set_up() {
    const uint8_t alice[] = {'a'}, bob[] = {'b'};
    mls_a = zerv_mls_create(alice, 1);
    mls_b = zerv_mls_create(bob, 1);
    // Bob's key package goes to alice's invite, and bob must accept the resulting welcome before
    // any node or media state is built on the group.
    const Bytes kp = take(zerv_mls_export_key_package(mls_b));
    const Bytes welcome = take(zerv_mls_invite(mls_a, kp.data(), kp.size()));
    if (!zerv_mls_accept_welcome(mls_b, welcome.data(), welcome.size())) return false;
    uint8_t gid[16];
    // Both nodes take alice's group id, so they belong to one group.
    zerv_mls_group_id(mls_a, gid);
    node_a = zerv_node_create(1, gid);
    node_b = zerv_node_create(2, gid);
    zerv_node_bootstrap_creator(node_a, zerv_mls_epoch(mls_a));
    // Bob's events from the bootstrap are drained and freed unread, so frame() sees only the
    // events its own wire bytes produce.
    zerv_node_bootstrap_joiner(node_b, zerv_mls_epoch(mls_b), 0);
    zerv_string_free(zerv_node_drain_events(node_b));
    vokt_a = vokt_client_create();
    vokt_b = vokt_client_create();
    const std::string_view label = "bench media";
    const auto* l = reinterpret_cast<const uint8_t*>(label.data());
    sframe_a = zerv_sframe_session_create(mls_a, 0, l, label.size());
    sframe_b = zerv_sframe_session_create(mls_b, 0, l, label.size());
    encryptor_a = zerv_sframe_encryptor_create(mls_a, sframe_a, 1, 0, l, label.size());
    // Only the encryptor and bob's session are checked here; a 0 handle elsewhere shows up later
    // as a failed frame.
    return encryptor_a != 0 && sframe_b != 0;
  }

  bool frame() {
    const Bytes sealed =
        take(zerv_sframe_encrypt(encryptor_a, kFrame.data(), kFrame.size(), nullptr, 0));
    const Bytes sent =
        take(vokt_client_send(vokt_a, node_a, mls_a, 0, 1, 960 * ++rtp, sealed.data(),
                              sealed.size(), 0));
    // The first 4 bytes of the send result are skipped before the node reads it, so anything of 4
    // bytes or fewer counts as a failed frame.
    if (sent.size() <= 4) return false;
    char* events = zerv_node_on_wire(node_b, mls_b, sent.data() + 4, sent.size() - 4);
    const Bytes payload = field_b64(events, "plaintext_b64");
    zerv_string_free(events);
    char* accepted = vokt_client_accept(vokt_b, 1, payload.data(), payload.size(), 0);
    const Bytes opus = field_b64(accepted, "opus_b64");
    zerv_string_free(accepted);
    uint32_t from = 0;
    const Bytes plain =
        take(zerv_sframe_decrypt(sframe_b, opus.data(), opus.size(), nullptr, 0, &from));
    // The frame counts only if the decrypted bytes equal kFrame exactly.
    return plain == kFrame;
  }
};

struct Sessions {
  uint32_t alice = 0, bob = 0;
  uint64_t rtp = 0;

  bool set_up() {
    alice = zerv_session_create(reinterpret_cast<const uint8_t*>("alice"), 5, 1, nullptr);
    bob = zerv_session_create(reinterpret_cast<const uint8_t*>("bob"), 3, 2, nullptr);
    if (!zerv_session_create_group(alice)) return false;
    const Bytes kp = take(zerv_session_key_package(bob));
    if (!zerv_session_propose_add(alice, kp.data(), kp.size())) return false;
    // 200 ticks (now = 1, 11, …, 1991). After each tick every message alice has queued is passed
    // to bob, until bob reaches epoch 1.
    for (uint64_t now = 1; now < 2000; now += 10) {
      zerv_string_free(zerv_session_tick(alice, now));
      zerv_string_free(zerv_session_tick(bob, now));
      uint8_t plane = 0;
      uint32_t to = 0;
      // Pulls until next_outgoing returns a buffer with null data, which marks an empty queue.
      for (ZervBuffer out; (out = zerv_session_next_outgoing(alice, &plane, &to)).data;) {
        zerv_string_free(zerv_session_receive(bob, out.data, out.len));
        zerv_buffer_free(out);
      }
    }
    return zerv_session_epoch(bob) == 1;
  }

  bool frame() {
    if (!zerv_session_send_audio(alice, kFrame.data(), kFrame.size(), 960 * ++rtp, 0)) {
      return false;
    }
    uint8_t plane = 0;
    uint32_t to = 0;
    // Only one outgoing message is taken per frame. The plane and recipient it reports are
    // ignored.
    ZervBuffer out = zerv_session_next_outgoing(alice, &plane, &to);
    char* events = zerv_session_receive(bob, out.data, out.len);
    // Success here means an audio event appears in bob's event JSON. The bytes are not compared,
    // unlike LowLevel::frame.
    const bool ok = std::string_view(events).find("\"kind\":\"audio\"") != std::string_view::npos;
    zerv_string_free(events);
    zerv_buffer_free(out);
    return ok;
  }
};

void BM_SessionAudioFrameAgainstLowLevelCalls(benchmark::State& state) {
  LowLevel low;
  Sessions session;
  // Both set-ups run before any timing, and a failure in either skips the whole benchmark.
  if (!low.set_up() || !session.set_up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  bool ok = true;
  // ok is combined with &=, so one failed frame on either road is reported once, after the run.
  bench::against(
      state, "low_level", [&] { ok &= session.frame(); }, [&] { ok &= low.frame(); });
  if (!ok) state.SkipWithError("a frame did not arrive");
}
BENCHMARK(BM_SessionAudioFrameAgainstLowLevelCalls);

}  // namespace
}  // namespace zerv
