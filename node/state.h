#pragma once
// The node's lifecycle states and which changes between them are allowed.

#include <cstdint>
#include <string_view>

namespace zerv::node {

enum class NodeState : uint8_t {
  kIdle = 0,
  kConnecting = 1,
  kEstablishingGroup = 2,
  kActive = 3,
  kResyncing = 4,
  kFailed = 5,
  kClosed = 6,  // named and numbered, but nothing enters it
};

// "IDLE", "CONNECTING", "ESTABLISHING_GROUP", "ACTIVE", "RESYNCING", "FAILED", "CLOSED".
std::string_view state_name(NodeState s);

// Whether a guarded change from `from` to `to` (different states) is allowed.
bool transition_allowed(NodeState from, NodeState to);

// States in which the node may send frames.
bool can_send(NodeState s);

}  // namespace zerv::node
