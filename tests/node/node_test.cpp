// Node lifecycle: the state table, bootstraps, transitions and outbound sequence numbers.
#include "node/node.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <variant>

#include "node_fixture.h"

namespace {

using zerv::Bytes;
using zerv::node::EpochAdvanced;
using zerv::node::Node;
using zerv::node::NodeEvent;
using zerv::node::NodeState;
using zerv::node::StateChanged;
using zerv::testing::FixedKeys;
using zerv::testing::Member;
using S = NodeState;

// Collects the (from, to) pair of each event. Every event is expected to be a StateChanged; any
// other kind fails the test and is left out of the result.
std::vector<std::pair<S, S>> state_changes(const std::vector<NodeEvent>& events) {
  std::vector<std::pair<S, S>> out;
  for (const NodeEvent& e : events) {
    const auto* c = std::get_if<StateChanged>(&e);
    EXPECT_NE(c, nullptr);
    if (c) out.emplace_back(c->from, c->to);
  }
  return out;
}

TEST(NodeState, AllowedPairsAreExactlyTheTable) {
  const std::set<std::pair<S, S>> allowed = {
      {S::kIdle, S::kConnecting},
      {S::kIdle, S::kFailed},
      {S::kConnecting, S::kEstablishingGroup},
      {S::kEstablishingGroup, S::kActive},
      {S::kEstablishingGroup, S::kFailed},
      {S::kActive, S::kResyncing},
      {S::kResyncing, S::kActive},
      {S::kResyncing, S::kFailed},
  };
  // Every ordered pair of distinct values 0 through 6 is cast to a state and checked:
  // transition_allowed must be true exactly for the pairs in the set, so a new allowed move needs
  // an entry there too.
  for (int f = 0; f <= 6; ++f) {
    for (int t = 0; t <= 6; ++t) {
      const auto from = static_cast<S>(f), to = static_cast<S>(t);
      // Same-state pairs are skipped here; the next test shows that a request for the current
      // state produces no event.
      if (from == to) continue;
      EXPECT_EQ(zerv::node::transition_allowed(from, to), allowed.contains({from, to}))
          << zerv::node::state_name(from) << " -> " << zerv::node::state_name(to);
    }
  }
}

TEST(NodeState, ForbiddenChangesEndInFailed) {
  Node n(1, zerv::testing::test_group());
  n.change_state(S::kIdle);  // unchanged: no event
  EXPECT_TRUE(n.take_events().empty());
  n.change_state(S::kActive);  // IDLE may not jump to ACTIVE
  EXPECT_EQ(n.state(), S::kFailed);
  // A forbidden request made while already FAILED still reports an event, FAILED to FAILED, unlike
  // the direct request for FAILED on the next line.
  n.change_state(S::kActive);
  n.change_state(S::kFailed);  // FAILED to FAILED is "unchanged": no event
  EXPECT_EQ(state_changes(n.take_events()),
            (std::vector<std::pair<S, S>>{{S::kIdle, S::kFailed}, {S::kFailed, S::kFailed}}));
}

TEST(NodeBootstrap, CreatorFromIdle) {
  Node n(1, zerv::testing::test_group());
  // The creator walks through each allowed step, CONNECTING, ESTABLISHING_GROUP and ACTIVE,
  // emitting one event per step and taking the given epoch.
  n.bootstrap_creator(7);
  EXPECT_EQ(n.state(), S::kActive);
  EXPECT_EQ(n.epoch(), 7u);
  EXPECT_EQ(state_changes(n.take_events()),
            (std::vector<std::pair<S, S>>{{S::kIdle, S::kConnecting},
                                          {S::kConnecting, S::kEstablishingGroup},
                                          {S::kEstablishingGroup, S::kActive}}));
}

TEST(NodeBootstrap, OnlyOnceAndOnlyFromIdle) {
  Node n(1, zerv::testing::test_group());
  ASSERT_TRUE(n.bootstrap_creator(7));
  n.take_events();
  // A second bootstrap of either kind returns false and leaves state, epoch, pending transition
  // and the event queue untouched.
  EXPECT_FALSE(n.bootstrap_creator(9));
  EXPECT_FALSE(n.bootstrap_joiner(9, 4));
  EXPECT_EQ(n.state(), S::kActive);
  EXPECT_EQ(n.epoch(), 7u);
  EXPECT_EQ(n.pending_transition_id(), 0u);
  EXPECT_TRUE(n.take_events().empty());
}

TEST(NodeBootstrap, JoinerRecordsPendingTransition) {
  Node n(2, zerv::testing::test_group());
  // A joiner becomes ACTIVE at once with transition 12 pending but not yet applied, so
  // last_transition_id stays 0.
  n.bootstrap_joiner(3, 12);
  EXPECT_EQ(n.state(), S::kActive);
  EXPECT_EQ(n.epoch(), 3u);
  EXPECT_EQ(n.pending_transition_id(), 12u);
  EXPECT_EQ(n.last_transition_id(), 0u);
  Node m(3, zerv::testing::test_group());
  // A transition id of 0 means nothing is pending.
  m.bootstrap_joiner(3, 0);
  EXPECT_EQ(m.pending_transition_id(), 0u);
}

TEST(NodeTransition, ApplyAdvancesAndRestartsCounters) {
  Member a(1, 7);
  EXPECT_EQ(zerv::testing::decode(a.send(1, Bytes{1})).seq, 1u);
  EXPECT_EQ(zerv::testing::decode(a.send(1, Bytes{1})).seq, 2u);
  // Transition 5 is prepared first; advance then applies it, moving epoch 7 to 8, recording 5 as
  // the last transition, clearing the pending one and emitting a single EpochAdvanced.
  a.node.send_control(a.keys, 0, zerv::node::ControlOpcode::kPrepareTransition, 5, 0, {});
  a.advance(5);  // node and keys together, as a host moves node and participant
  EXPECT_EQ(a.node.epoch(), 8u);
  EXPECT_EQ(a.node.last_transition_id(), 5u);
  EXPECT_EQ(a.node.pending_transition_id(), 0u);
  EXPECT_EQ(a.node.state(), S::kActive);
  auto events = a.node.take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& adv = std::get<EpochAdvanced>(events[0]);
  EXPECT_EQ(adv.epoch, 8u);
  EXPECT_EQ(adv.transition_id, 5u);
  // In the new epoch the stream's numbering restarts at 1, and frames carry both the new epoch and
  // the transition id.
  const auto e = zerv::testing::decode(a.send(1, Bytes{1}));
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.epoch, 8u);
  EXPECT_EQ(e.transition_id, 5u);
}

TEST(NodeTransition, SetEpochChangesOnlyTheEpoch) {
  Member a(1, 7);
  a.send(1, Bytes{1});
  // set_epoch emits no event and leaves the state alone.
  a.node.set_epoch(100);
  EXPECT_TRUE(a.node.take_events().empty());
  EXPECT_EQ(a.node.state(), S::kActive);
  // Its keys are still those of epoch 7: a frame of epoch 100 is neither sealed nor opened.
  auto out = a.node.seal_and_frame(a.keys, 0, 1, 102, 1, Bytes{1}, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "mls: fixed keys: frame of epoch 100, keys of 7");
  // Back in the keys' epoch, the stream's numbers continue: they belong to the keys.
  a.node.set_epoch(7);
  const auto e = zerv::testing::decode(a.send(1, Bytes{1}));
  // Sequence 2 follows the one frame sent before, so set_epoch did not reset the counter.
  EXPECT_EQ(e.seq, 2u);
  EXPECT_EQ(e.epoch, 7u);
}

TEST(NodeSend, CountersPerStreamTypeAndId) {
  Member a(4);
  // Strips the 4-byte prefix the same way Member::send does, then reads the sequence number.
  auto seq_of = [&](uint8_t st, uint32_t sid) {
    auto out = a.node.seal_and_frame(a.keys, 0, st, sid, 0, {}, 0);
    EXPECT_TRUE(out);
    return zerv::testing::decode(zerv::ByteView(*out).subspan(4)).seq;
  };
  // Counters are kept per (stream type, stream id) pair: changing either one starts a new count at
  // 1, and going back resumes the old count.
  EXPECT_EQ(seq_of(1, 402), 1u);
  EXPECT_EQ(seq_of(1, 402), 2u);
  EXPECT_EQ(seq_of(1, 403), 1u);  // other stream id
  EXPECT_EQ(seq_of(2, 402), 1u);  // same stream id, other stream type
  EXPECT_EQ(seq_of(1, 402), 3u);
}

TEST(NodeSend, EmptyPlaintextAndFrameFields) {
  Member a(5);
  // An empty plaintext still yields a 16-byte payload. The stream id 502 is member 5 times 100
  // plus lane 2, which Member::send picks for stream type 1.
  const auto e = zerv::testing::decode(a.send(1, {}, 0x0001, 2));
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.payload_size, 16u);
  EXPECT_EQ(e.payload.size(), 16u);
  EXPECT_EQ(e.stream_id, 502u);
  EXPECT_EQ(e.payload_format, 2);
  const auto group = zerv::testing::test_group();
  EXPECT_EQ(e.group_id, zerv::Bytes(group.begin(), group.end()));
}

TEST(NodeSend, RefusedOutsideSendingStates) {
  struct Case {
    void (*prepare)(Node&);
    const char* text;
  };
  // Each case moves a fresh IDLE node by allowed steps only, so the refusal comes from the state
  // and not from a failed transition.
  const Case cases[] = {
      {[](Node&) {}, "invalid state: cannot send in state IDLE"},
      {[](Node& n) { n.change_state(S::kConnecting); },
       "invalid state: cannot send in state CONNECTING"},
      {[](Node& n) { n.change_state(S::kFailed); }, "invalid state: cannot send in state FAILED"},
  };
  for (const Case& c : cases) {
    Node n(1, zerv::testing::test_group());
    c.prepare(n);
    FixedKeys keys;
    auto out = n.seal_and_frame(keys, 0, 1, 102, 1, Bytes{1}, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.text);
    // The state check comes before any key use, so a refused send touches the keys not at all.
    EXPECT_EQ(keys.calls(), 0);  // nothing sealed
  }
  // ESTABLISHING_GROUP and RESYNCING may send.
  for (S s : {S::kEstablishingGroup, S::kResyncing}) EXPECT_TRUE(zerv::node::can_send(s));
}

TEST(NodeSend, AStreamThatUsedEveryNumberSendsNoMore) {
  // Wrapping to 0 would seal under (key, nonce) pairs already used in this epoch.
  Member a(1);
  // Setting the last sequence to UINT32_MAX - 1 makes the next send use UINT32_MAX. The send after
  // that is refused instead of wrapping around.
  a.keys.set_last_seq(1, 102, UINT32_MAX - 1);
  EXPECT_EQ(zerv::testing::decode(a.send(1, Bytes{1})).seq, UINT32_MAX);
  auto out = a.node.seal_and_frame(a.keys, 0, 1, 102, 1, Bytes{1}, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "mls: fixed keys: sequence numbers used up");
}

TEST(NodeSend, KeyFailureStillUsesTheSequenceNumber) {
  Member a(1);
  // With the keys set to fail, the error is passed on with the prefix "mls: ".
  a.keys.fail_with("mls engine: export: broken");
  auto out = a.node.seal_and_frame(a.keys, 0, 1, 102, 1, Bytes{1}, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "mls: mls engine: export: broken");
  a.keys.heal();
  // Sequence 2 shows that the failed attempt still used number 1.
  EXPECT_EQ(zerv::testing::decode(a.send(1, Bytes{1})).seq, 2u);
}

}  // namespace
