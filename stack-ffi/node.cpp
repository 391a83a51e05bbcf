// The node's entry points. Lock order: node, then MLS participant; released in reverse.

#include "node/node.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "mls/participant.h"
#include "session/participant_keys.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace {

using zerv::ByteView;
using zerv::mls::MlsParticipant;
using zerv::node::Node;
namespace ffi = zerv::ffi;

constexpr std::string_view kBadHandles = "bad node/mls handle";

// Runs op on the locked node, or returns `missing` for an unregistered handle (last error
// untouched).
template <class R, class Op>
R with_node(uint32_t node, R missing, Op&& op) {
  auto entry = ffi::registry<Node>().lookup(node);
  if (!entry) return missing;
  std::lock_guard lock(entry->mutex);
  return op(entry->object);
}

}  // namespace

extern "C" {

ZERV_API uint32_t zerv_node_create(uint32_t member_id, const uint8_t* group_id) noexcept {
  ffi::clear_last_error();
  if (group_id == nullptr) {
    // The group id must address 16 bytes; a null pointer is refused rather than read.
    ffi::set_last_error("group_id is null");
    return 0;
  }
  // The limit is checked before any object exists, so a refused id never gets a handle.
  if (member_id > zerv::node::kMaxMemberId) {
    ffi::set_last_error("member_id " + std::to_string(member_id) +
                        " too large: stream ids would wrap (at most " +
                        std::to_string(zerv::node::kMaxMemberId) + ")");
    return 0;
  }
  zerv::node::GroupId id;
  std::copy_n(group_id, id.size(), id.begin());
  // The node is built inside its registry entry from member_id and the copied group id, and the
  // handle it returns is never 0.
  return ffi::registry<Node>().insert(member_id, id);
}

ZERV_API void zerv_node_destroy(uint32_t node) noexcept { ffi::registry<Node>().remove(node); }

ZERV_API int32_t zerv_node_state(uint32_t node) noexcept {
  // -1 stands for an unknown handle; any other value is the node's state cast to int32.
  return with_node(node, int32_t{-1}, [](Node& n) { return static_cast<int32_t>(n.state()); });
}

ZERV_API uint64_t zerv_node_epoch(uint32_t node) noexcept {
  return with_node(node, uint64_t{0}, [](Node& n) { return n.epoch(); });
}

ZERV_API uint32_t zerv_node_last_transition_id(uint32_t node) noexcept {
  return with_node(node, uint32_t{0}, [](Node& n) { return n.last_transition_id(); });
}

ZERV_API bool zerv_node_set_epoch(uint32_t node, uint64_t epoch) noexcept {
  return with_node(node, false, [&](Node& n) {
    n.set_epoch(epoch);
    return true;
  });
}

ZERV_API bool zerv_node_bootstrap_creator(uint32_t node, uint64_t epoch) noexcept {
  // A creator bootstraps as a joiner with pending transition id 0, so both go through the same
  // state check and error text.
  return zerv_node_bootstrap_joiner(node, epoch, 0);
}

ZERV_API bool zerv_node_bootstrap_joiner(uint32_t node, uint64_t epoch,
                                         uint32_t pending_transition_id) noexcept {
  ffi::clear_last_error();
  auto entry = ffi::registry<Node>().lookup(node);
  if (!entry) {
    ffi::set_last_error("bad node handle");
    return false;
  }
  std::lock_guard lock(entry->mutex);
  Node& n = entry->object;
  // bootstrap_joiner reports a refusal only as false; the state named in the error is read after
  // the refused call, while the lock is still held.
  if (n.bootstrap_joiner(epoch, pending_transition_id)) return true;
  ffi::set_last_error("invalid state: cannot bootstrap in state " +
                      std::string(zerv::node::state_name(n.state())));
  return false;
}

ZERV_API bool zerv_node_apply_transition(uint32_t node, uint32_t transition_id) noexcept {
  return with_node(node, false, [&](Node& n) {
    // True here only means that the handle was found.
    n.apply_transition(transition_id);
    return true;
  });
}

ZERV_API ZervBuffer zerv_node_send_control(uint32_t node, uint32_t mls, uint32_t caller_tag,
                                           uint16_t opcode, uint32_t transition_id,
                                           uint32_t request_id, const uint8_t* args,
                                           size_t args_len) noexcept {
  ffi::clear_last_error();
  // The opcode is checked before the cast to ControlOpcode below, so only known values reach the
  // node.
  if (!zerv::node::is_opcode(opcode)) {
    char text[24];
    // 24 bytes are enough: "bad opcode 0x", four hex digits and the terminator take 18.
    std::snprintf(text, sizeof text, "bad opcode 0x%04X", static_cast<unsigned>(opcode));
    ffi::set_last_error(text);
    return ffi::kEmptyBuffer;
  }
  const std::optional<ByteView> in = ffi::host_input(args, args_len);
  if (!in) return ffi::kEmptyBuffer;
  auto n = ffi::registry<Node>().lookup(node);
  auto m = ffi::registry<MlsParticipant>().lookup(mls);
  // Both handles are looked up before either lock is taken, and one message covers a miss of
  // either handle.
  if (!n || !m) {
    ffi::set_last_error(kBadHandles);
    return ffi::kEmptyBuffer;
  }
  // Node first, then participant, as the file's lock order requires; the guards release in reverse
  // when the function returns.
  std::lock_guard node_lock(n->mutex);
  std::lock_guard mls_lock(m->mutex);
  // The keys are built from the locked participant and live only while both locks are held.
  zerv::session::ParticipantKeys keys(m->object);
  auto sent =
      n->object.send_control(keys, caller_tag, static_cast<zerv::node::ControlOpcode>(opcode),
                             transition_id, request_id, *in);
  if (!sent) {
    // This error type gives its message through text(), unlike the message field of the MLS
    // results.
    ffi::set_last_error(sent.error().text());
    return ffi::kEmptyBuffer;
  }
  return ffi::to_buffer(*sent);
}

ZERV_API char* zerv_node_on_wire(uint32_t node, uint32_t mls, const uint8_t* data,
                                 size_t len) noexcept {
  ffi::clear_last_error();
  const std::optional<ByteView> in = ffi::host_input(data, len);
  // Every failure returns an allocated "[]" rather than null, so the host always gets a string.
  if (!in) return ffi::to_c_string("[]");
  auto n = ffi::registry<Node>().lookup(node);
  auto m = ffi::registry<MlsParticipant>().lookup(mls);
  if (!n || !m) {
    ffi::set_last_error(kBadHandles);
    return ffi::to_c_string("[]");
  }
  std::lock_guard node_lock(n->mutex);
  std::lock_guard mls_lock(m->mutex);
  zerv::session::ParticipantKeys keys(m->object);
  // The outcome of receive_frame is not returned directly; whatever it queued is read back by
  // draining the node's events under the same locks.
  n->object.receive_frame(keys, *in);
  return ffi::to_c_string(n->object.drain_events_json());
}

ZERV_API char* zerv_node_drain_events(uint32_t node) noexcept {
  auto entry = ffi::registry<Node>().lookup(node);
  if (!entry) return ffi::to_c_string("[]");
  // The events are drained under the node's lock, but the C string is made after that lock is
  // released.
  std::string json;
  {
    std::lock_guard lock(entry->mutex);
    json = entry->object.drain_events_json();
  }
  return ffi::to_c_string(json);
}

}  // extern "C"
