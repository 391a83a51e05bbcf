#pragma once
// What a node tells its host, queued as events and handed over as a compact JSON array.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "node/state.h"

namespace zerv::node {

struct StateChanged {
  NodeState from;
  NodeState to;
};

struct PayloadReceived {
  uint8_t stream_type = 0;
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  uint16_t flags = 0;
  uint8_t payload_format = 0;  // 0, 1 or 2
  Bytes plaintext;
};

struct ControlReceived {
  uint32_t sender = 0;
  uint16_t opcode = 0;  // always a known opcode
  uint32_t transition_id = 0;
  uint32_t request_id = 0;
  Bytes args;
};

struct ErrorRaised {
  uint16_t code = 0;
  uint8_t error_class = 0;
  bool retryable = false;
  bool fatal = false;
  std::string reason;
};

struct EpochAdvanced {
  uint64_t epoch = 0;
  uint32_t transition_id = 0;
};

struct CoordinatorClaim {
  uint32_t claimant = 0;
};

// The kinds a node queues. The interface reserves two more names (coordinator_election_needed,
// became_coordinator) that nothing here emits: there is no coordinator role to elect.
using NodeEvent = std::variant<StateChanged, PayloadReceived, ControlReceived, ErrorRaised,
                               EpochAdvanced, CoordinatorClaim>;

// One JSON object per event, "kind" first, members in fixed order, no whitespace.
void append_event_json(std::string& out, const NodeEvent& event);
// "[" events "]" separated by ",".
std::string events_to_json(std::span<const NodeEvent> events);

}  // namespace zerv::node
