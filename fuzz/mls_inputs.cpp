// Fuzz target for the MLS participant's entry points that take bytes from outside: a received
// protocol message, a Welcome, a key package to invite (with the commit left pending, or applied
// at once), and a saved state to restore. The first byte picks the entry point (0 message,
// 1 Welcome, 2 invite_full, 3 saved state, 4 invite); the rest is the input. A small real group
// is made once, and every input leaves it as it found it (held and pending commits are cleared
// after each call; the one-member group that invite grows is put back from its saved state).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zerv_stack.h"

namespace {

struct Group {
  uint32_t creator = 0;
  uint32_t member = 0;
  uint32_t outsider = 0;  // never joined: Welcomes are tried on it
  uint32_t solo = 0;      // alone in its group: invite applies its commit at once
  uint8_t solo_state[1 << 16] = {};
  size_t solo_state_len = 0;
};

uint32_t must(uint32_t handle) {
  if (handle == 0) std::abort();
  return handle;
}

Group make_group() {
  Group g;
  g.creator = must(zerv_mls_create(reinterpret_cast<const uint8_t*>("a"), 1));
  g.member = must(zerv_mls_create(reinterpret_cast<const uint8_t*>("b"), 1));
  g.outsider = must(zerv_mls_create(reinterpret_cast<const uint8_t*>("c"), 1));
  ZervBuffer kp = zerv_mls_export_key_package(g.member);
  ZervBuffer welcome = zerv_mls_invite(g.creator, kp.data, kp.len);
  if (welcome.data == nullptr || !zerv_mls_accept_welcome(g.member, welcome.data, welcome.len)) {
    std::abort();
  }
  zerv_buffer_free(kp);
  zerv_buffer_free(welcome);
  g.solo = must(zerv_mls_create(reinterpret_cast<const uint8_t*>("d"), 1));
  ZervBuffer state = zerv_mls_export_state(g.solo);
  if (state.data == nullptr || state.len > sizeof g.solo_state) std::abort();
  std::memcpy(g.solo_state, state.data, state.len);
  g.solo_state_len = state.len;
  zerv_buffer_free(state);
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Group g = make_group();
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  const size_t len = size - 1;
  const uint64_t epoch = zerv_mls_epoch(g.member);
  switch (data[0] % 5) {
    case 0:
      zerv_mls_process_message(g.member, in, len);
      zerv_mls_clear_pending_commit(g.member);
      break;
    case 1:
      if (zerv_mls_accept_welcome(g.outsider, in, len)) std::abort();  // no Welcome is for it
      break;
    case 2:
      zerv_buffer_free(zerv_mls_invite_full(g.creator, in, len));
      zerv_mls_clear_pending_commit(g.creator);
      break;
    case 3:
      if (uint32_t h = zerv_mls_restore_state(in, len)) zerv_mls_destroy(h);
      break;
    case 4: {
      const uint64_t before = zerv_mls_epoch(g.solo);
      ZervBuffer welcome = zerv_mls_invite(g.solo, in, len);
      const bool invited = welcome.data != nullptr;
      zerv_buffer_free(welcome);
      if (zerv_mls_epoch(g.solo) != before + (invited ? 1 : 0)) std::abort();
      if (invited) {
        zerv_mls_destroy(g.solo);
        g.solo = must(zerv_mls_restore_state(g.solo_state, g.solo_state_len));
      }
      break;
    }
  }
  // Nothing unauthenticated may move the group on.
  if (zerv_mls_epoch(g.member) != epoch) std::abort();
  return 0;
}
