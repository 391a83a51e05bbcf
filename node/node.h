#pragma once
// One member's session engine for one group: lifecycle state, epoch and transition ids, the
// inbound replay windows, and the queue of events for the host. Outbound sequence numbers belong to
// the key source (the member's participant), which outlives any node made for it.
//
// A node holds no lock and no reference to the key source: the caller serialises access and hands
// in the key source (the member's MLS participant) for each call that seals or opens.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/duplicate_window.h"
#include "base/replay_window.h"
#include "node/control.h"
#include "node/events.h"
#include "node/state.h"
#include "wire/envelope.h"
#include "wire/error_catalogue.h"
#include "wire/send.h"
#include "wire/stream_key_source.h"

namespace zerv::node {

inline constexpr size_t kGroupIdSize = 16;
using GroupId = std::array<uint8_t, kGroupIdSize>;

// Each member owns the stream ids member id × 100 + lane, one lane per stream type. Text and audio
// take the lanes in the opposite order to their stream type numbers; this is the one place that
// pairs the two.
inline constexpr uint32_t lane_of(wire::StreamType type) {
  switch (type) {
    case wire::StreamType::kControl:
      return 0;
    case wire::StreamType::kText:
      return 1;
    case wire::StreamType::kAudio:
      return 2;
    case wire::StreamType::kSignal:
      return 3;
  }
  return 0;
}
// The largest member id whose stream ids do not wrap around 2^32: above it two members would
// share stream ids, and with them the nonces of their frames.
inline constexpr uint32_t kMaxMemberId = (UINT32_MAX - 3) / 100;
inline uint32_t stream_id_for(uint32_t member_id, wire::StreamType type) {
  return member_id * 100u + lane_of(type);
}
// The member whose streams include `stream_id`.
inline uint32_t member_of_stream(uint32_t stream_id) { return stream_id / 100u; }

// The one flag bit with a meaning here: on a non-control stream it binds the frame to the
// sender's last transition id.
inline constexpr uint16_t kFlagTransitionBound = 0x0010;
// The flags the clients' frames carry for the receiving hosts; the library reads none of them.
inline constexpr uint16_t kAudioFlags = 0x0001;
inline constexpr uint16_t kTextFlags = 0x0007;  // text and signalling frames alike

// A PREPARE_TRANSITION may name at most this many ids past the last applied transition, so no
// member can announce an id that leaves no room for the ones after it.
inline constexpr uint32_t kTransitionWindow = 16;
// Streams a node keeps replay windows for in one epoch; frames of further streams are refused.
inline constexpr size_t kMaxStreams = 16384;

class Node {
 public:
  Node(uint32_t member_id, const GroupId& group_id) : member_id_(member_id), group_id_(group_id) {}

  uint32_t member_id() const { return member_id_; }
  const GroupId& group_id() const { return group_id_; }
  NodeState state() const { return state_; }
  uint64_t epoch() const { return epoch_; }
  uint32_t last_transition_id() const { return last_transition_id_; }
  uint32_t pending_transition_id() const { return pending_transition_id_; }
  // The member whose PREPARE_TRANSITION set the pending transition, when one did.
  std::optional<uint32_t> proposer() const { return proposer_; }

  // Overwrites the epoch only: no event, marks kept.
  void set_epoch(uint64_t epoch) { epoch_ = epoch; }
  // Both bring an IDLE node to ACTIVE at `epoch`; from any other state they change nothing and
  // return false.
  bool bootstrap_creator(uint64_t epoch);
  // A non-zero pending id records a transition the group announced but has not executed.
  bool bootstrap_joiner(uint64_t epoch, uint32_t pending_transition_id);
  // Next epoch under `transition_id`; checks nothing and leaves the state alone.
  void apply_transition(uint32_t transition_id);
  // Forgets the pending transition without a frame: its proposer went silent, so no EXECUTE or
  // ABORT will come. Its id may be proposed again.
  void abandon_transition() {
    pending_transition_id_ = 0;
    proposer_.reset();
  }
  // Guarded change: an unchanged state does nothing, a forbidden one ends in FAILED.
  void change_state(NodeState target);

  // The outbound path: takes the stream's next sequence number from the key source, seals the
  // payload and frames it. Returns `caller_tag` (little-endian) followed by the frame. The key
  // source must be in the node's group and epoch.
  wire::SendResult<Bytes> seal_and_frame(wire::StreamKeySource& keys, uint32_t caller_tag,
                                         uint8_t stream_type, uint32_t stream_id, uint16_t flags,
                                         ByteView plaintext, uint8_t payload_format);
  // Applies the sender-side effect of the opcode (kept even if sending fails), then sends the
  // control message on this member's control stream.
  wire::SendResult<Bytes> send_control(wire::StreamKeySource& keys, uint32_t caller_tag,
                                       ControlOpcode opcode, uint32_t transition_id,
                                       uint32_t request_id, ByteView args);

  // Checks and opens one received frame; every outcome becomes events.
  void receive_frame(wire::StreamKeySource& keys, ByteView frame);

  // Takes every queued event, leaving the queue empty.
  std::vector<NodeEvent> take_events() { return std::exchange(events_, {}); }
  // take_events() as a JSON array.
  std::string drain_events_json();

 private:
  using StreamKey = uint64_t;  // stream type in the high half, stream id in the low half
  static StreamKey stream_key_of(uint8_t stream_type, uint32_t stream_id) {
    return (static_cast<uint64_t>(stream_type) << 32) | stream_id;
  }

  template <class Event>
  void push_event(Event&& event) {
    events_.emplace_back(std::in_place_type<std::decay_t<Event>>, std::forward<Event>(event));
  }
  // Queues an error event with the catalogue's class. Nothing received fails a node, so the
  // event is never fatal, whatever the catalogue says of the code.
  void raise(wire::ErrorCode code, std::string reason);
  // Makes `transition_id` the pending transition, proposed by `proposer` unless a lower member
  // id proposed the same one.
  void adopt_proposal(uint32_t transition_id, uint32_t proposer);
  void receive_control(ByteView plaintext, uint32_t stream_id);
  void reject_control(ControlOpcode opcode, uint32_t transition_id);

  uint32_t member_id_;
  GroupId group_id_;
  NodeState state_ = NodeState::kIdle;
  uint64_t epoch_ = 0;
  uint32_t last_transition_id_ = 0;
  uint32_t pending_transition_id_ = 0;
  std::optional<uint32_t> proposer_;  // known proposer of the pending transition
  // Each stream's replay window. Keys are chosen by other members: hashed with a key they do not
  // know, at most kMaxStreams.
  std::unordered_map<StreamKey, ReplayWindow, KeyedHash> in_windows_;
  wire::StreamCiphers ciphers_;  // the epoch's stream keys, prepared once
  std::vector<NodeEvent> events_;
};

}  // namespace zerv::node
