#pragma once
// A node with a fixed-key source standing in for its member's MLS participant.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/fixed_keys.h"
#include "node/node.h"
#include "wire/envelope.h"

namespace zerv::testing {

inline node::GroupId test_group() {
  node::GroupId g;
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

struct Member {
  explicit Member(uint32_t id, uint64_t epoch = 5) : node(id, test_group()), keys(epoch) {
    node.bootstrap_creator(epoch);
    node.take_events();
  }

  // The frame alone, without the caller's tag.
  Bytes send(uint8_t stream_type, ByteView plaintext, uint16_t flags = 0x0001,
             uint8_t payload_format = 0) {
    const uint32_t lane = stream_type == 1 ? 2 : stream_type == 2 ? 1 : stream_type;
    auto out = node.seal_and_frame(keys, 0, stream_type, node.member_id() * 100 + lane, flags,
                                   plaintext, payload_format);
    EXPECT_TRUE(out) << out.error().text();
    return out ? Bytes(out->begin() + 4, out->end()) : Bytes{};
  }
  Bytes control(node::ControlOpcode op, uint32_t tid, uint32_t rid = 0, ByteView args = {}) {
    auto out = node.send_control(keys, 0, op, tid, rid, args);
    EXPECT_TRUE(out) << out.error().text();
    return out ? Bytes(out->begin() + 4, out->end()) : Bytes{};
  }
  // Processes a frame and returns the drained events as parsed JSON.
  nlohmann::json receive(ByteView frame) {
    node.receive_frame(keys, frame);
    return nlohmann::json::parse(node.drain_events_json());
  }
  // Moves this member's node and keys to the next epoch together, as a host does.
  void advance(uint32_t tid) {
    node.apply_transition(tid);
    keys.set_epoch(node.epoch());
  }

  node::Node node;
  FixedKeys keys;
};

inline wire::FrameEnvelope decode(ByteView frame) {
  auto e = wire::decode_envelope(frame);
  EXPECT_TRUE(e) << e.error().text();
  return e ? *e : wire::FrameEnvelope{};
}

inline Bytes encode(const wire::FrameEnvelope& e) { return wire::encode_envelope(e); }

}  // namespace zerv::testing
