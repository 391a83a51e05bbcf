// Three members move to the next epoch through PREPARE / READY / EXECUTE control frames.
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::node::ControlOpcode;
using zerv::testing::Member;

json kinds(const json& events) {
  json out = json::array();
  for (const json& e : events) out.push_back(e["kind"]);
  return out;
}

TEST(Transition, ThreeNodesPrepareReadyExecute) {
  Member a(1, 10), b(2, 10), c(3, 10);
  constexpr uint32_t kTid = 1;

  // The proposer announces; the others adopt it with A as the proposer.
  const Bytes prepare = a.control(ControlOpcode::kPrepareTransition, kTid, 100);
  for (Member* m : {&b, &c}) {
    EXPECT_EQ(m->receive(prepare)[0]["opcode"], "PREPARE_TRANSITION");
    EXPECT_EQ(m->node.pending_transition_id(), kTid);
    EXPECT_EQ(m->node.proposer(), 1u);
  }

  // Both answer; the proposer and the other member see both answers.
  const Bytes ready_b = b.control(ControlOpcode::kReadyForTransition, kTid, 101);
  const Bytes ready_c = c.control(ControlOpcode::kReadyForTransition, kTid, 102);
  EXPECT_EQ(a.receive(ready_b)[0]["from"], 2);
  EXPECT_EQ(a.receive(ready_c)[0]["from"], 3);
  EXPECT_EQ(c.receive(ready_b)[0]["opcode"], "READY_FOR_TRANSITION");
  EXPECT_EQ(b.receive(ready_c)[0]["opcode"], "READY_FOR_TRANSITION");

  // EXECUTE moves every receiver one epoch on, before it reports the message.
  const Bytes execute = a.control(ControlOpcode::kExecuteTransition, kTid, 103);
  for (Member* m : {&b, &c}) {
    const json events = m->receive(execute);
    EXPECT_EQ(kinds(events), json::parse(R"(["epoch_advanced","control"])"));
    EXPECT_EQ(events[0], (json{{"kind", "epoch_advanced"}, {"epoch", 11}, {"transition_id", 1}}));
    EXPECT_EQ(events[1]["opcode"], "EXECUTE_TRANSITION");
    EXPECT_EQ(m->node.epoch(), 11u);
    EXPECT_EQ(m->node.last_transition_id(), kTid);
    m->keys.set_epoch(11);  // the host merges the commit into the participant
  }
  // The proposer's host applies the transition itself.
  EXPECT_EQ(a.node.epoch(), 10u);
  a.advance(kTid);
  EXPECT_EQ(a.node.drain_events_json(),
            R"([{"kind":"epoch_advanced","epoch":11,"transition_id":1}])");

  // All three talk in the new epoch, streams starting at 1 again, bound to the transition.
  const Bytes audio = a.send(1, Bytes{1, 2, 3}, 0x0011);
  EXPECT_EQ(zerv::testing::decode(audio).seq, 1u);
  for (Member* m : {&b, &c}) {
    const json events = m->receive(audio);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "payload_received");
    EXPECT_EQ(events[0]["sequence_no"], 1);
  }
  EXPECT_EQ(a.receive(c.send(2, Bytes{9}, 0x0017))[0]["plaintext_b64"], "CQ==");
  // A straggler from the old epoch now sends the node to resync.
  EXPECT_EQ(b.receive(ready_c)[0]["reason"], "got 10, expected 11");
  EXPECT_EQ(b.node.state(), zerv::node::NodeState::kResyncing);
}

}  // namespace
