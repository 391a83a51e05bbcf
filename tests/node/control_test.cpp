// Control messages: the record, sending, and what a receiving node does with each opcode.
#include "node/control.h"

#include <gtest/gtest.h>

#include "base/cbor_writer.h"
#include "node_fixture.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::node::ControlOpcode;
using zerv::node::ControlPayload;
using zerv::testing::decode;
using zerv::testing::encode;
using zerv::testing::Member;
using Op = ControlOpcode;

// Builds the event a node reports for an accepted control message. The request id and args default
// to 0 and empty, which is what most sends below carry, and the args appear base64-encoded.
json control_event(uint32_t from, const char* opcode, int code, uint32_t tid, uint32_t rid = 0,
                   const char* args_b64 = "") {
  return {{"kind", "control"},    {"from", from},      {"opcode", opcode},    {"opcode_code", code},
          {"transition_id", tid}, {"request_id", rid}, {"args_b64", args_b64}};
}

// Expected event when a control message decodes but its transition id or sender does not fit the
// receiver's state. It is retryable and never fatal.
json reject_event(const std::string& reason) {
  return {{"kind", "error"},   {"code", 4},      {"code_hex", "0x0004"}, {"class", 3},
          {"retryable", true}, {"fatal", false}, {"reason", reason}};
}

// Expected event for a control message refused on policy grounds: bad encoding, unknown opcode, or
// a sender that does not own the stream. Unlike a rejection it is not retryable.
json policy_event(const char* reason) {
  return {{"kind", "error"},    {"code", 8},      {"code_hex", "0x0008"}, {"class", 4},
          {"retryable", false}, {"fatal", false}, {"reason", reason}};
}

TEST(ControlPayload, EncodingAndRoundTrip) {
  // Fields in order are op, rid, sid, tid, alen and args. Here alen is 2, matching the two args
  // bytes, so the payload is consistent and round-trips.
  ControlPayload c{1, 2, 3, 4, 2, {0xAB, 0xCD}};
  const Bytes encoded = zerv::node::encode_control(c);
  // The exact bytes fix the key order and the integer widths, so any change in the encoder's
  // layout fails here before it reaches another node.
  EXPECT_EQ(zerv::to_hex(encoded),
            "a6"
            "626f7001"
            "6372696402"
            "6373696403"
            "6374696404"
            "64616c656e02"
            "646172677342abcd");
  auto back = zerv::node::decode_control(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ControlPayload, DecodeRules) {
  // Writes CBOR directly so that the tests can produce maps that encode_control never would: other
  // key orders, extra keys, missing keys or out-of-range values.
  auto build = [](auto&& fill) {
    zerv::cbor::Writer w;
    fill(w);
    return w.take();
  };
  // Reverse order plus an unknown entry decodes.
  const Bytes reordered = build([](zerv::cbor::Writer& w) {
    // Seven entries: the six known keys in reverse, plus "zzz" holding an empty map. Decoding
    // matches keys by name and passes over the unknown one.
    w.map(7);
    w.text("args");
    w.bytes(Bytes{1});
    w.text("alen");
    w.uint(1);
    w.text("zzz");
    w.map(0);
    w.text("tid");
    w.uint(9);
    w.text("sid");
    w.uint(8);
    w.text("rid");
    w.uint(7);
    w.text("op");
    w.uint(3);
  });
  auto ok = zerv::node::decode_control(reordered);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->transition_id, 9u);

  // alen says 3 but args holds 2 bytes, so decoding refuses the payload. It gives the shared
  // length-mismatch reason rather than trusting either length.
  ControlPayload mismatch{1, 0, 0, 0, 3, {1, 2}};
  auto bad = zerv::node::decode_control(zerv::node::encode_control(mismatch));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "payload_size/content_length/args_length mismatch");

  // Only "op" is present, and a map missing the other keys does not decode.
  const Bytes missing = build([](zerv::cbor::Writer& w) {
    w.map(1);
    w.text("op");
    w.uint(1);
  });
  EXPECT_FALSE(zerv::node::decode_control(missing));
  // Every other key is valid, but 70000 does not fit the 16-bit opcode, so decoding fails rather
  // than yielding a payload.
  const Bytes wide_op = build([](zerv::cbor::Writer& w) {
    w.map(6);
    w.text("op");
    w.uint(70000);
    w.text("rid");
    w.uint(0);
    w.text("sid");
    w.uint(0);
    w.text("tid");
    w.uint(0);
    w.text("alen");
    w.uint(0);
    w.text("args");
    w.bytes(Bytes{});
  });
  EXPECT_FALSE(zerv::node::decode_control(wide_op));
}

TEST(ControlPayload, CoordinatorClaims) {
  // Each true case contains byte 0x00 immediately followed by 0xF5, anywhere in the args. Each
  // false case lacks that adjacent pair: 0xF4 in its place, the reverse order, a lone 0x00, or
  // nothing.
  EXPECT_TRUE(zerv::node::is_coordinator_claim(Bytes{0xA1, 0x00, 0xF5}));
  EXPECT_TRUE(zerv::node::is_coordinator_claim(Bytes{0x00, 0xF5}));
  EXPECT_TRUE(zerv::node::is_coordinator_claim(Bytes{0x42, 0x99, 0x00, 0xF5, 0x01}));
  EXPECT_FALSE(zerv::node::is_coordinator_claim(Bytes{0xA1, 0x00, 0xF4}));
  EXPECT_FALSE(zerv::node::is_coordinator_claim(Bytes{0xF5, 0x00}));
  EXPECT_FALSE(zerv::node::is_coordinator_claim(Bytes{0x00}));
  EXPECT_FALSE(zerv::node::is_coordinator_claim(Bytes{}));
}

TEST(ControlSend, FrameFieldsAndSenderEffects) {
  Member a(7);
  // The arguments are opcode, transition id, request id and args. Sending PREPARE records
  // transition 9 as pending on the sender itself, before any receiver sees it.
  const Bytes frame = a.control(Op::kPrepareTransition, 9, 42, Bytes{0xEE});
  EXPECT_EQ(a.node.pending_transition_id(), 9u);
  const auto e = decode(frame);
  EXPECT_EQ(e.stream_type, 0);
  // Member 7's control stream is 700, just as member 2's is 200 in the tests below.
  EXPECT_EQ(e.stream_id, 700u);
  // The first frame on the stream carries sequence 1. PREPARE and EXECUTE frames carry flag bit
  // 0x0010, and an ACK frame differs from them only by that bit.
  EXPECT_EQ(e.flags, 0x001B);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(decode(a.control(Op::kAck, 0)).flags, 0x000B);
  EXPECT_EQ(decode(a.control(Op::kExecuteTransition, 9)).flags, 0x001B);
  EXPECT_EQ(a.node.epoch(), 5u);  // sending EXECUTE does not apply the transition
  // Sending ABORT for the pending id clears it on the sender, as receiving one does on a receiver.
  a.control(Op::kAbortTransition, 9);
  EXPECT_EQ(a.node.pending_transition_id(), 0u);
}

TEST(ControlSend, PrepareFromIdleFailsButKeepsPending) {
  zerv::node::Node n(1, zerv::testing::test_group());
  zerv::testing::FixedKeys keys;
  // In IDLE the send itself fails. The pending id is still recorded, as the next check shows.
  auto out = n.send_control(keys, 0, Op::kPrepareTransition, 4, 0, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "invalid state: cannot send in state IDLE");
  EXPECT_EQ(n.pending_transition_id(), 4u);
}

// When several members propose the same transition id, the receiver keeps the lowest member id as
// proposer. A higher proposer's PREPARE is still delivered as an event but does not replace the
// proposer.
TEST(ControlReceive, PrepareTieBreakKeepsLowestProposer) {
  Member m7(7), m3(3), m5(5), r(1);
  EXPECT_EQ(r.receive(m7.control(Op::kPrepareTransition, 9)),
            json::array({control_event(7, "PREPARE_TRANSITION", 1, 9)}));
  EXPECT_EQ(r.node.proposer(), 7u);
  r.receive(m3.control(Op::kPrepareTransition, 9));
  EXPECT_EQ(r.node.proposer(), 3u);
  EXPECT_EQ(r.receive(m5.control(Op::kPrepareTransition, 9)),
            json::array({control_event(5, "PREPARE_TRANSITION", 1, 9)}));
  EXPECT_EQ(r.node.proposer(), 3u);
  EXPECT_EQ(r.node.pending_transition_id(), 9u);
}

// A member's own PREPARE counts as a proposal in the tie-break. A higher id (9) leaves it in
// place, and a lower one (2) takes over.
TEST(ControlReceive, OwnPrepareMakesThisMemberTheProposer) {
  Member r(4), m9(9), m2(2);
  r.control(Op::kPrepareTransition, 2);
  EXPECT_EQ(r.node.proposer(), 4u);
  r.receive(m9.control(Op::kPrepareTransition, 2));
  EXPECT_EQ(r.node.proposer(), 4u);
  r.receive(m2.control(Op::kPrepareTransition, 2));
  EXPECT_EQ(r.node.proposer(), 2u);
}

TEST(ControlReceive, Rejections) {
  // Each case names the opcode and tid that member 2 sends, the state set up on receiver 1
  // beforehand, and the exact rejection reason.
  struct Case {
    const char* name;
    Op op;
    uint32_t tid;
    void (*prepare)(Member&);
    const char* reason;
  };
  auto none = [](Member&) {};
  // The receiver has applied transition 5; or member 3 has proposed transition 8 to it.
  auto applied_5 = [](Member& r) {
    // Discarding the events from applying transition 5 leaves only the rejection to compare.
    r.advance(5);
    r.node.take_events();
  };
  auto pending_8_from_3 = [](Member& r) {
    Member proposer(3);
    r.receive(proposer.control(Op::kPrepareTransition, 8));
  };
  const Case cases[] = {
      {"prepare not above last", Op::kPrepareTransition, 5, applied_5,
       "control tid=5 not valid for PrepareTransition (last=5, pending=0)"},
      {"prepare while another pending", Op::kPrepareTransition, 9, pending_8_from_3,
       "control tid=9 not valid for PrepareTransition (last=0, pending=8)"},
      {"ready without pending", Op::kReadyForTransition, 4, none,
       "control tid=4 not valid for ReadyForTransition (last=0, pending=0)"},
      {"execute for another tid", Op::kExecuteTransition, 4, pending_8_from_3,
       "control tid=4 not valid for ExecuteTransition (last=0, pending=8)"},
      {"abort without pending", Op::kAbortTransition, 0, none,
       "control tid=0 not valid for AbortTransition (last=0, pending=0)"},
      // No member can announce an id that leaves no room for later ones, nor take over another
      // member's transition.
      {"prepare beyond the window", Op::kPrepareTransition, 22, applied_5,
       "control tid=22 not valid for PrepareTransition (last=5, pending=0)"},
      {"prepare of the last id", Op::kPrepareTransition, UINT32_MAX, applied_5,
       "control tid=4294967295 not valid for PrepareTransition (last=5, pending=0)"},
      {"execute from another than the proposer", Op::kExecuteTransition, 8, pending_8_from_3,
       "ExecuteTransition tid=8 from member 2, proposed by member 3"},
      {"abort from another than the proposer", Op::kAbortTransition, 8, pending_8_from_3,
       "AbortTransition tid=8 from member 2, proposed by member 3"},
  };
  // Fresh members for each case, so no pending id or replay mark carries over between cases.
  for (const Case& c : cases) {
    Member s(2), r(1);
    c.prepare(r);
    // The applied_5 setup moves the receiver's epoch. Sender and both key sources follow it so the
    // frame passes the epoch check and opens, and the control rules are what decide.
    s.node.set_epoch(r.node.epoch());
    s.keys.set_epoch(r.node.epoch());
    r.keys.set_epoch(r.node.epoch());
    // A rejected message must leave the pending transition exactly as it was, whether that is 0 or
    // 8.
    const uint32_t pending = r.node.pending_transition_id();
    EXPECT_EQ(r.receive(s.control(c.op, c.tid)), json::array({reject_event(c.reason)})) << c.name;
    EXPECT_EQ(r.node.pending_transition_id(), pending) << c.name;
  }
}

// The window is inclusive. With last=5 the event shows 21 is accepted, and the rejection cases
// refuse 22, so kTransitionWindow is 16 here.
TEST(ControlReceive, PrepareWithinTheWindowIsAccepted) {
  Member s(2), r(1);
  r.advance(5);
  s.advance(5);
  r.node.take_events();
  EXPECT_EQ(r.receive(s.control(Op::kPrepareTransition, 5 + zerv::node::kTransitionWindow)),
            json::array({control_event(2, "PREPARE_TRANSITION", 1, 21)}));
}

// A member's control messages name it as sender and travel on its own control stream: one that
// names another member (the proposer, say) is refused, whatever it asks for.
TEST(ControlReceive, SenderMustOwnTheStream) {
  // Member 3's PREPARE makes 8 pending with 3 as proposer. Member 2 then tries to abort it while
  // naming another member as sender.
  Member s(2), r(1);
  r.receive(Member(3).control(Op::kPrepareTransition, 8));
  // 2 + 2^30 agrees with 2 except in bit 30, so the refusal shows the whole sender id is compared
  // with the stream's owner.
  for (uint32_t claimed : {3u, 2u + (1u << 30)}) {
    ControlPayload c{static_cast<uint16_t>(Op::kAbortTransition), 0, claimed, 8, 0, {}};
    // The frame is sealed with member 2's keys on its own stream 200 with the transition flags, so
    // only the sender id inside the payload is wrong.
    auto out = s.node.seal_and_frame(s.keys, 0, 0, 200, 0x001B, zerv::node::encode_control(c), 0);
    ASSERT_TRUE(out);
    const std::string reason =
        "control sender " + std::to_string(claimed) + " does not own stream sid=200";
    // The receiver takes the sealed output without its first four bytes, the same slicing
    // BadPayloads uses.
    EXPECT_EQ(r.receive(Bytes(out->begin() + 4, out->end())),
              json::array({policy_event(reason.c_str())}));
    // The refused ABORT leaves transition 8 pending.
    EXPECT_EQ(r.node.pending_transition_id(), 8u);
  }
}

TEST(ControlReceive, ExecuteAppliesBeforeDelivering) {
  Member s(2), r(1);
  r.receive(s.control(Op::kPrepareTransition, 3));
  // Applying the transition comes first: epoch_advanced (5 to 6) is reported before the EXECUTE
  // event itself, and the request id 77 is passed through.
  EXPECT_EQ(r.receive(s.control(Op::kExecuteTransition, 3, 77)),
            json::array({json{{"kind", "epoch_advanced"}, {"epoch", 6}, {"transition_id", 3}},
                         control_event(2, "EXECUTE_TRANSITION", 3, 3, 77)}));
  EXPECT_EQ(r.node.epoch(), 6u);
  EXPECT_EQ(r.node.last_transition_id(), 3u);
  EXPECT_EQ(r.node.pending_transition_id(), 0u);
  EXPECT_FALSE(r.node.proposer());
  // The same EXECUTE again, now in the new epoch: no pending transition any more.
  s.advance(3);
  r.keys.set_epoch(6);
  EXPECT_EQ(r.receive(s.control(Op::kExecuteTransition, 3)),
            json::array({reject_event(
                "control tid=3 not valid for ExecuteTransition (last=3, pending=0)")}));
}

TEST(ControlReceive, AbortClearsPending) {
  Member s(2), r(1);
  r.receive(s.control(Op::kPrepareTransition, 3));
  // ABORT is delivered as an event, and it clears both the pending id and the proposer.
  EXPECT_EQ(r.receive(s.control(Op::kAbortTransition, 3)),
            json::array({control_event(2, "ABORT_TRANSITION", 4, 3)}));
  EXPECT_EQ(r.node.pending_transition_id(), 0u);
  EXPECT_FALSE(r.node.proposer());
}

TEST(ControlReceive, DigestResponseEndsResync) {
  Member s(2), r(1);
  // In ACTIVE the response is only delivered.
  EXPECT_EQ(r.receive(s.control(Op::kGroupStateDigestResponse, 0)),
            json::array({control_event(2, "GROUP_STATE_DIGEST_RESPONSE", 6, 0)}));
  r.node.change_state(zerv::node::NodeState::kResyncing);
  // Drops the state change made by change_state itself, so only the effects of receiving remain.
  r.node.take_events();
  // While RESYNCING, the response first moves the node back to ACTIVE, reported before the control
  // event.
  EXPECT_EQ(r.receive(s.control(Op::kGroupStateDigestResponse, 0)),
            json::array({json{{"kind", "state_changed"}, {"from", "RESYNCING"}, {"to", "ACTIVE"}},
                         control_event(2, "GROUP_STATE_DIGEST_RESPONSE", 6, 0)}));
}

TEST(ControlReceive, CoordinatorClaim) {
  Member s(4), r(1);
  // Args containing the claim pattern add a coordinator_claim event naming the sender, ahead of
  // the usual control event.
  EXPECT_EQ(r.receive(s.control(Op::kCapabilitiesAdvertise, 0, 0, Bytes{0xA1, 0x00, 0xF5})),
            json::array({json{{"kind", "coordinator_claim"}, {"claimant", 4}},
                         control_event(4, "CAPABILITIES_ADVERTISE", 8, 0, 0, "oQD1")}));
  // With 0xF4 in place of 0xF5 only the control event remains.
  EXPECT_EQ(r.receive(s.control(Op::kCapabilitiesAdvertise, 0, 0, Bytes{0xA1, 0x00, 0xF4})),
            json::array({control_event(4, "CAPABILITIES_ADVERTISE", 8, 0, 0, "oQD0")}));
}

TEST(ControlReceive, PlainOpcodesOnlyDeliverAndOwnMessagesCount) {
  Member s(2), r(1);
  const std::pair<Op, const char*> plain[] = {
      {Op::kGroupStateDigestRequest, "GROUP_STATE_DIGEST_REQUEST"},
      {Op::kReportInvalidCommit, "REPORT_INVALID_COMMIT"},
      {Op::kAck, "ACK"},
      {Op::kNack, "NACK"}};
  for (auto [op, name] : plain) {
    // These opcodes change no node state. Tid 12, rid 34 and the args pass through unchanged, and
    // opcode_code is the enum's numeric value.
    EXPECT_EQ(r.receive(s.control(op, 12, 34, Bytes{1, 2, 3})),
              json::array({control_event(2, name, static_cast<int>(op), 12, 34, "AQID")}));
  }
  // A node accepts control messages carrying its own member id.
  Member twin(1);
  // Member 1 receiving from another member 1 sees its own id as sender and still accepts the
  // message.
  EXPECT_EQ(r.receive(twin.control(Op::kAck, 0))[0]["from"], 1);
}

// Control payloads that open but do not decode, sealed with the group's control key.
TEST(ControlReceive, BadPayloads) {
  Member s(2), r(1);
  auto frame_with = [&](const Bytes& plaintext) {
    // Seals on member 2's control stream with the ACK flags, so every frame opens and only the
    // plaintext is at fault.
    auto out = s.node.seal_and_frame(s.keys, 0, 0, 200, 0x000B, plaintext, 0);
    return Bytes(out->begin() + 4, out->end());
  };
  ControlPayload mismatch{9, 0, 2, 0, 3, {1, 2}};
  // Any payload decode failure, whether a length mismatch or a lone 0xFF, is reported with the
  // bare reason "control decode", not the decoder's own text.
  EXPECT_EQ(r.receive(frame_with(zerv::node::encode_control(mismatch))),
            json::array({policy_event("control decode")}));
  EXPECT_EQ(r.receive(frame_with(Bytes{0xFF})), json::array({policy_event("control decode")}));
  // These payloads decode, but the opcode is not one the node handles, which gives a separate
  // reason.
  for (uint16_t op : {0, 11, 65535}) {
    ControlPayload unknown{op, 0, 2, 0, 0, {}};
    EXPECT_EQ(r.receive(frame_with(zerv::node::encode_control(unknown))),
              json::array({policy_event("unknown opcode")}));
  }
}

}  // namespace
