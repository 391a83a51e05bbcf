// Fuzz target for the MLS participant's entry points that take bytes from outside: a received
// protocol message, a Welcome, a key package to invite, and a saved state to restore. The first
// byte picks the entry point; the rest is the input. A small real group is made once, and every
// input leaves it as it found it (held and pending commits are cleared after each call).

#include <cstdint>
#include <cstdlib>

#include "zerv_stack.h"

namespace {

struct Group {
  uint32_t creator = 0;
  uint32_t member = 0;
  uint32_t outsider = 0;  // never joined: Welcomes are tried on it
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
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Group g = make_group();
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  const size_t len = size - 1;
  const uint64_t epoch = zerv_mls_epoch(g.member);
  switch (data[0] & 3) {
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
  }
  // Nothing unauthenticated may move the group on.
  if (zerv_mls_epoch(g.member) != epoch) std::abort();
  return 0;
}
