// Inbound processing: the checks every received frame passes, in order, and the interpretation
// of control messages. Each outcome is an event; nothing here reports failures any other way.
#include <algorithm>
#include <string>

#include "node/node.h"
#include "wire/envelope.h"
#include "wire/error_catalogue.h"
#include "wire/payload_format.h"
#include "wire/sealing.h"

namespace zerv::node {
namespace {

using namespace wire::error_code;

// The group check compares 16 bytes: the first 16 of "gid", zero-padded when shorter.
bool same_group(const GroupId& ours, ByteView gid) {
  GroupId theirs{};
  std::copy_n(gid.begin(), std::min(gid.size(), theirs.size()), theirs.begin());
  return theirs == ours;
}

// A stream's window before its first frame: numbering starts at 1, so only 0 counts as seen.
const ReplayWindow& fresh_window() {
  static const ReplayWindow window(0);
  return window;
}

}  // namespace

void Node::raise(wire::ErrorCode code, std::string reason) {
  const auto info = wire::lookup_error(code);
  ErrorRaised e;
  e.code = code;
  if (info) {
    e.error_class = info->error_class;
    e.retryable = info->retryable;
  }
  // A wrong version or group is fatal in the catalogue, but such a frame needs no key: if it
  // failed the node, anyone who can reach the host could silence the member. The frame is
  // dropped and the node goes on, so the event says it is not fatal.
  e.fatal = false;
  e.reason = std::move(reason);
  push_event(std::move(e));
}

void Node::receive_frame(wire::StreamKeySource& keys, ByteView frame) {
  auto decoded = wire::decode_envelope(frame);
  if (!decoded) {
    raise(kStreamPolicyViolation, "frame decode: " + decoded.error().text());
    return;
  }
  wire::FrameEnvelope& e = *decoded;

  if (e.version != 1) {
    raise(kUnsupportedVersion, "version != 1");
    return;
  }
  if (!same_group(group_id_, e.group_id)) {
    raise(kUnknownGroup, "group_id");
    return;
  }
  if (e.epoch != epoch_) {
    raise(kEpochMismatch,
          "got " + std::to_string(e.epoch) + ", expected " + std::to_string(epoch_));
    // Only an active node resyncs; a node not yet in service or failed stays where it is.
    if (state_ == NodeState::kActive) change_state(NodeState::kResyncing);
    return;
  }
  if (e.payload_size != e.payload.size()) {
    raise(kStreamPolicyViolation, "payload size: " + wire::CodecError::length_mismatch().text());
    return;
  }
  if (e.stream_type > static_cast<uint8_t>(wire::StreamType::kSignal)) {
    raise(kStreamPolicyViolation, "unknown stream_type");
    return;
  }
  const bool control = e.stream_type == static_cast<uint8_t>(wire::StreamType::kControl);
  if (!control && (e.flags & kFlagTransitionBound) != 0 && e.transition_id != last_transition_id_) {
    raise(kTransitionMismatch, "got tid=" + std::to_string(e.transition_id) + ", expected " +
                                   std::to_string(last_transition_id_));
    return;
  }

  const StreamKey stream = stream_key_of(e.stream_type, e.stream_id);
  const auto found = in_windows_.find(stream);
  if (found == in_windows_.end() && in_windows_.size() >= kMaxStreams) {
    raise(kStreamPolicyViolation,
          "too many streams in this epoch (at most " + std::to_string(kMaxStreams) + ")");
    return;
  }
  // Frames may arrive out of order: any number inside the window that has not been seen passes.
  const ReplayWindow& window = found == in_windows_.end() ? fresh_window() : found->second;
  if (!window.check(e.seq)) {
    std::string reason = "st=" + std::to_string(e.stream_type) +
                         " sid=" + std::to_string(e.stream_id) + " seq=" + std::to_string(e.seq) +
                         " hw=" + std::to_string(window.highest());
    if (window.behind(e.seq)) {
      reason += ": older than the replay window of " + std::to_string(kReplayWindowSize);
    }
    raise(kReplayDetected, std::move(reason));
    return;
  }

  // The member's keys must be those of the node's group and epoch, and may refuse to open (a
  // restored member does not deliver data frames it may have delivered before).
  if (auto ok = keys.admit({group_id_, epoch_}, e.stream_type, wire::KeyUse::kOpen); !ok) {
    raise(kDecryptFailed, "aead open: " + ok.error().message);
    return;
  }
  const wire::SealPosition at{e.stream_type, e.stream_id, e.epoch, e.seq};
  auto plaintext = wire::open(keys, at, e.payload, &ciphers_);
  if (!plaintext) {
    raise(kDecryptFailed, "aead open: " + plaintext.error().message);
    return;
  }
  // Only an authenticated frame is recorded (and adds a table entry): a forged frame with a huge
  // "seq" must not shut its stream for the rest of the epoch.
  in_windows_.try_emplace(stream, 0).first->second.record(e.seq);

  if (control) {
    receive_control(*plaintext, e.stream_id);
    return;
  }
  PayloadReceived p;
  p.stream_type = e.stream_type;
  p.stream_id = e.stream_id;
  p.seq = e.seq;
  p.flags = e.flags;
  p.payload_format = static_cast<uint8_t>(wire::payload_format(e.payload_format));
  p.plaintext = std::move(*plaintext);
  push_event(std::move(p));
}

void Node::reject_control(ControlOpcode opcode, uint32_t transition_id) {
  raise(kTransitionMismatch, "control tid=" + std::to_string(transition_id) + " not valid for " +
                                 std::string(opcode_text_name(opcode)) +
                                 " (last=" + std::to_string(last_transition_id_) +
                                 ", pending=" + std::to_string(pending_transition_id_) + ")");
}

void Node::receive_control(ByteView plaintext, uint32_t stream_id) {
  auto decoded = decode_control(plaintext);
  if (!decoded) {
    raise(kStreamPolicyViolation, "control decode");
    return;
  }
  ControlPayload& c = *decoded;
  if (!is_opcode(c.opcode)) {
    raise(kStreamPolicyViolation, "unknown opcode");
    return;
  }
  const auto opcode = static_cast<ControlOpcode>(c.opcode);
  const uint32_t sender = c.sender_id;
  const uint32_t tid = c.transition_id;
  // A member speaks on its own control stream: the sender id names it.
  if (sender > kMaxMemberId || stream_id_for(sender, wire::StreamType::kControl) != stream_id) {
    raise(kStreamPolicyViolation, "control sender " + std::to_string(sender) +
                                      " does not own stream sid=" + std::to_string(stream_id));
    return;
  }
  const bool pending_matches = pending_transition_id_ != 0 && pending_transition_id_ == tid;
  // EXECUTE and ABORT count only from the member that proposed the transition (when the node
  // knows it: a joiner told of a pending transition learns no proposer).
  const bool from_proposer = !proposer_ || *proposer_ == sender;
  const auto reject_sender = [&] {
    raise(kTransitionMismatch,
          std::string(opcode_text_name(opcode)) + " tid=" + std::to_string(tid) + " from member " +
              std::to_string(sender) + ", proposed by member " + std::to_string(*proposer_));
  };

  switch (opcode) {
    case ControlOpcode::kPrepareTransition: {
      // The next id, or one a little further on: never one that blocks every later id.
      const bool in_window =
          last_transition_id_ == 0 || tid - last_transition_id_ <= kTransitionWindow;
      if (tid <= last_transition_id_ || !in_window) return reject_control(opcode, tid);
      if (pending_transition_id_ != 0 && pending_transition_id_ != tid) {
        return reject_control(opcode, tid);
      }
      adopt_proposal(tid, sender);
      break;
    }
    case ControlOpcode::kReadyForTransition:
      if (!pending_matches) return reject_control(opcode, tid);
      break;
    case ControlOpcode::kExecuteTransition:
      if (!pending_matches) return reject_control(opcode, tid);
      if (!from_proposer) return reject_sender();
      apply_transition(tid);
      break;
    case ControlOpcode::kAbortTransition:
      if (!pending_matches) return reject_control(opcode, tid);
      if (!from_proposer) return reject_sender();
      pending_transition_id_ = 0;
      proposer_.reset();
      break;
    case ControlOpcode::kGroupStateDigestResponse:
      if (state_ == NodeState::kResyncing) change_state(NodeState::kActive);
      break;
    case ControlOpcode::kCapabilitiesAdvertise:
      if (is_coordinator_claim(c.args)) push_event(CoordinatorClaim{sender});
      break;
    case ControlOpcode::kGroupStateDigestRequest:
    case ControlOpcode::kReportInvalidCommit:
    case ControlOpcode::kAck:
    case ControlOpcode::kNack:
      break;
  }
  push_event(ControlReceived{sender, c.opcode, tid, c.request_id, std::move(c.args)});
}

}  // namespace zerv::node
