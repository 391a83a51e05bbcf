/*
 * Implements the node's lifecycle moves, its transition bookkeeping and the outbound path.
 * change_state is where the state changes, and it queues a StateChanged event. The bootstraps walk
 * the node from IDLE through CONNECTING and ESTABLISHING_GROUP to ACTIVE. adopt_proposal and
 * apply_transition keep pending_transition_id_, proposer_ and last_transition_id_ in step;
 * apply_transition also drops the epoch's replay windows and ciphers. seal_and_frame checks state
 * and key admission before taking a sequence number.
 */
#include "node/node.h"

#include <string>

#include "wire/envelope.h"

namespace zerv::node {

void Node::change_state(NodeState target) {
  // Returning early keeps a no-op change from queueing an event.
  if (target == state_) return;
  const NodeState from = state_;
  // A forbidden target still queues an event, going from the old state to FAILED.
  state_ = transition_allowed(from, target) ? target : NodeState::kFailed;
  push_event(StateChanged{from, state_});
}

// A creator is a joiner with pending id 0, which leaves pending_transition_id_ untouched.
bool Node::bootstrap_creator(uint64_t epoch) { return bootstrap_joiner(epoch, 0); }

bool Node::bootstrap_joiner(uint64_t epoch, uint32_t pending_transition_id) {
  if (state_ != NodeState::kIdle) return false;
  // Each step goes through transition_allowed; true is returned once the node was IDLE, whatever
  // state the steps end in.
  change_state(NodeState::kConnecting);
  change_state(NodeState::kEstablishingGroup);
  epoch_ = epoch;
  if (pending_transition_id != 0) pending_transition_id_ = pending_transition_id;
  change_state(NodeState::kActive);
  return true;
}

void Node::adopt_proposal(uint32_t transition_id, uint32_t proposer) {
  // Concurrent proposals of one transition: the lowest member id stays the proposer.
  if (pending_transition_id_ == transition_id && proposer >= proposer_.value_or(UINT32_MAX)) return;
  pending_transition_id_ = transition_id;
  proposer_ = proposer;
}

void Node::apply_transition(uint32_t transition_id) {
  // The epoch advances by exactly one whatever the id, and the replay windows and ciphers of the
  // old epoch are cleared.
  ++epoch_;
  last_transition_id_ = transition_id;
  pending_transition_id_ = 0;
  proposer_.reset();
  in_windows_.clear();
  ciphers_.clear();
  push_event(EpochAdvanced{epoch_, transition_id});
}

wire::SendResult<Bytes> Node::seal_and_frame(wire::StreamKeySource& keys, uint32_t caller_tag,
                                             uint8_t stream_type, uint32_t stream_id,
                                             uint16_t flags, ByteView plaintext,
                                             uint8_t payload_format) {
  // Checked before the key source is touched, so a refused send uses up no sequence number.
  if (!can_send(state_)) {
    return std::unexpected(
        wire::SendError::invalid_state("cannot send in state " + std::string(state_name(state_))));
  }
  if (auto ok = keys.admit({group_id_, epoch_}, stream_type, wire::KeyUse::kSeal); !ok) {
    return std::unexpected(wire::SendError::mls(ok.error().message));
  }
  // Used up at once: a failure below must not let the number be sealed again.
  auto seq = keys.next_seq(stream_type, stream_id);
  if (!seq) return std::unexpected(wire::SendError::mls(seq.error().message));

  wire::OutboundHeader header;
  header.group_id = group_id_;
  header.epoch = epoch_;
  // Frames carry the last applied transition id, which receivers compare when the transition-bound
  // flag is set.
  header.transition_id = last_transition_id_;
  header.stream_type = stream_type;
  header.stream_id = stream_id;
  header.flags = flags;
  header.seq = *seq;
  header.payload_format = payload_format;
  return wire::seal_and_frame(keys, caller_tag, header, plaintext, &ciphers_);
}

wire::SendResult<Bytes> Node::send_control(wire::StreamKeySource& keys, uint32_t caller_tag,
                                           ControlOpcode opcode, uint32_t transition_id,
                                           uint32_t request_id, ByteView args) {
  // The sender records itself as proposer of its own PREPARE, subject to the lowest-id rule.
  if (opcode == ControlOpcode::kPrepareTransition) adopt_proposal(transition_id, member_id_);
  if (opcode == ControlOpcode::kAbortTransition) {
    pending_transition_id_ = 0;
    proposer_.reset();
  }

  ControlPayload c;
  c.opcode = static_cast<uint16_t>(opcode);
  c.request_id = request_id;
  c.sender_id = member_id_;
  c.transition_id = transition_id;
  c.args_length = static_cast<uint32_t>(args.size());
  c.args.assign(args.begin(), args.end());
  // Control payloads always use format 0 and the member's lane-0 stream, member id × 100.
  return seal_and_frame(keys, caller_tag, static_cast<uint8_t>(wire::StreamType::kControl),
                        stream_id_for(member_id_, wire::StreamType::kControl),
                        control_flags(opcode), encode_control(c), 0);
}

std::string Node::drain_events_json() {
  // take_events empties the queue first, so each event is handed over only once.
  const std::vector<NodeEvent> events = take_events();
  return events_to_json(events);
}

}  // namespace zerv::node
