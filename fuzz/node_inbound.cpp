// Fuzz target for a node's inbound processing.
//
// Build: configure with clang-19 and -DZERV_SANITIZE=ON -DZERV_FUZZ=ON; the target is
// fuzz_node_inbound.
//
// The first byte picks what the rest is: a raw frame, or the plaintext of a control message (or an
// application payload) sealed into a genuine frame, so that the control decoder and the transition
// logic are reached too. Besides "no crash", every call must drain to JSON that ends the queue,
// and no received frame may fail the node.

#include <cstdint>
#include <cstdlib>

#include "node/node.h"
#include "tests/common/fixed_keys.h"

namespace {

zerv::node::GroupId group() {
  zerv::node::GroupId g{};
  g[0] = 1;
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const zerv::ByteView rest(data + 1, size - 1);
  zerv::testing::FixedKeys keys(3);
  zerv::node::Node receiver(2, group());
  receiver.bootstrap_joiner(3, data[0] & 0x0F);

  zerv::Bytes frame;
  if ((data[0] >> 4) == 0) {
    frame.assign(rest.begin(), rest.end());
  } else {
    zerv::node::Node sender(1, group());
    sender.bootstrap_creator(3);
    const uint8_t stream_type = (data[0] >> 4) & 0x03;
    auto out = sender.seal_and_frame(keys, 0, stream_type, 100, 0x000B, rest, 0);
    if (!out) std::abort();
    frame.assign(out->begin() + 4, out->end());
  }
  // Twice: the second delivery exercises the replay path and state after the first.
  for (int i = 0; i < 2; ++i) {
    receiver.receive_frame(keys, frame);
    const std::string json = receiver.drain_events_json();
    if (json.empty() || json.front() != '[' || json.back() != ']') std::abort();
    if (!receiver.take_events().empty()) std::abort();
    if (receiver.state() == zerv::node::NodeState::kFailed) std::abort();
  }
  return 0;
}
