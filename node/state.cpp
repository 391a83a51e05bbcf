/*
 * Names the node's lifecycle states, decides which guarded state changes are allowed, and says in
 * which states frames may be sent. Allowed changes run from IDLE through CONNECTING and
 * ESTABLISHING_GROUP to ACTIVE, with ACTIVE and RESYNCING alternating, and FAILED and CLOSED end
 * the line.
 */
#include "node/state.h"

namespace zerv::node {

std::string_view state_name(NodeState s) {
  switch (s) {
    case NodeState::kIdle:
      return "IDLE";
    case NodeState::kConnecting:
      return "CONNECTING";
    case NodeState::kEstablishingGroup:
      return "ESTABLISHING_GROUP";
    case NodeState::kActive:
      return "ACTIVE";
    case NodeState::kResyncing:
      return "RESYNCING";
    case NodeState::kFailed:
      return "FAILED";
    case NodeState::kClosed:
      return "CLOSED";
  }
  // Reached only for a value outside the enumerators, which then reads as FAILED.
  return "FAILED";
}

bool transition_allowed(NodeState from, NodeState to) {
  using S = NodeState;
  switch (from) {
    case S::kIdle:
      return to == S::kConnecting || to == S::kFailed;
    case S::kConnecting:
      return to == S::kEstablishingGroup;
    case S::kEstablishingGroup:
      return to == S::kActive || to == S::kFailed;
    case S::kActive:
      return to == S::kResyncing;
    case S::kResyncing:
      return to == S::kActive || to == S::kFailed;
    case S::kFailed:
    case S::kClosed:
      return false;
  }
  // An out-of-range value allows no change at all.
  return false;
}

bool can_send(NodeState s) {
  // Sending already opens in ESTABLISHING_GROUP, before ACTIVE, and continues while resyncing.
  return s == NodeState::kEstablishingGroup || s == NodeState::kActive ||
         s == NodeState::kResyncing;
}

}  // namespace zerv::node
