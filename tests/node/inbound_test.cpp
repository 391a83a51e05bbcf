// Inbound processing: each check in its order with its exact reason, replay marks, and the
// attacks the checks exist for.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::testing::decode;
using zerv::testing::encode;
using zerv::testing::Member;
using zerv::wire::FrameEnvelope;

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

json error_event(uint16_t code, const std::string& reason) {
  auto info = zerv::wire::lookup_error(code);
  return {{"kind", "error"},
          {"code", code},
          {"code_hex",
           [&] {
             char t[8];
             std::snprintf(t, sizeof t, "0x%04X", code);
             return std::string(t);
           }()},
          {"class", info->error_class},
          {"retryable", info->retryable},
          {"fatal", false},  // no received frame fails a node
          {"reason", reason}};
}

json state_event(const char* from, const char* to) {
  return {{"kind", "state_changed"}, {"from", from}, {"to", to}};
}

// Each case edits a genuine audio frame from member 1 (epoch 5) before member 2 receives it.
TEST(Inbound, EachCheckWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(FrameEnvelope&)> edit;
    json expected;
  };
  const Case cases[] = {
      {"version", [](FrameEnvelope& e) { e.version = 2; },
       json::array({error_event(1, "version != 1")})},
      {"group", [](FrameEnvelope& e) { e.group_id[15] ^= 1; },
       json::array({error_event(2, "group_id")})},
      {"short group", [](FrameEnvelope& e) { e.group_id.resize(8); },
       json::array({error_event(2, "group_id")})},
      {"epoch", [](FrameEnvelope& e) { e.epoch = 6; },
       json::array({error_event(3, "got 6, expected 5"), state_event("ACTIVE", "RESYNCING")})},
      {"payload size", [](FrameEnvelope& e) { e.payload_size += 1; },
       json::array(
           {error_event(8, "payload size: payload_size/content_length/args_length mismatch")})},
      {"stream type", [](FrameEnvelope& e) { e.stream_type = 4; },
       json::array({error_event(8, "unknown stream_type")})},
      {"transition binding",
       [](FrameEnvelope& e) {
         e.flags = 0x0011;
         e.transition_id = 3;
       },
       json::array({error_event(4, "got tid=3, expected 0")})},
      {"payload", [](FrameEnvelope& e) { e.payload[0] ^= 1; },
       json::array({error_event(6, "aead open: aead: authentication failed")})},
      // Checks run in order: the first failing one is the only one reported.
      {"version before group",
       [](FrameEnvelope& e) {
         e.version = 0;
         e.group_id.clear();
         e.epoch = 1;
       },
       json::array({error_event(1, "version != 1")})},
      {"epoch before size",
       [](FrameEnvelope& e) {
         e.epoch = 1;
         e.payload_size = 0;
       },
       json::array({error_event(3, "got 1, expected 5"), state_event("ACTIVE", "RESYNCING")})},
  };
  for (const Case& c : cases) {
    Member a(1), b(2);
    FrameEnvelope e = decode(a.send(1, kHello));
    c.edit(e);
    EXPECT_EQ(b.receive(encode(e)), c.expected) << c.name;
  }
}

TEST(Inbound, MalformedFrames) {
  Member b(2);
  for (const Bytes& bad : {Bytes{}, Bytes{0xA0}, Bytes{0x01, 0x02}, Bytes{0xBF}}) {
    json events = b.receive(bad);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], 8);
    EXPECT_TRUE(events[0]["reason"].get<std::string>().starts_with("frame decode: CBOR decode: "))
        << events[0]["reason"];
  }
  EXPECT_EQ(b.node.state(), zerv::node::NodeState::kActive);
}

TEST(Inbound, AcceptedPayloadEvent) {
  Member a(1), b(2);
  EXPECT_EQ(b.receive(a.send(2, kHello, 0x0007, 1)),
            json::parse(R"([{"kind":"payload_received","stream_type":"text","stream_type_code":2,)"
                        R"("stream_id":101,"sequence_no":1,"flags":7,"codec":1,)"
                        R"("plaintext_b64":"aGVsbG8="}])"));
}

TEST(Inbound, GroupIdWithExtraBytesPasses) {
  Member a(1), b(2);
  FrameEnvelope e = decode(a.send(1, kHello));
  e.group_id.insert(e.group_id.end(), {1, 2, 3, 4});
  json events = b.receive(encode(e));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "payload_received");
}

TEST(Inbound, UnknownPayloadFormatReportedAsZero) {
  Member a(1), b(2);
  json events = b.receive(a.send(1, kHello, 0x0001, 9));
  EXPECT_EQ(events[0]["codec"], 0);
}

TEST(Inbound, TransitionBitOnlyOnNonControlStreams) {
  Member a(1), b(2);
  b.node.apply_transition(2);
  b.keys.set_epoch(6);
  a.node.apply_transition(3);
  a.keys.set_epoch(6);
  b.node.take_events();
  a.node.take_events();
  // Without the bit the transition id is not compared.
  EXPECT_EQ(b.receive(a.send(1, kHello, 0x0001))[0]["kind"], "payload_received");
  EXPECT_EQ(b.receive(a.send(1, kHello, 0x0011))[0]["reason"], "got tid=3, expected 2");
}

TEST(Inbound, EpochMismatchWhileResyncingAddsOnlyTheError) {
  Member a(1, 6), b(2, 5);
  EXPECT_EQ(b.receive(a.send(1, kHello)),
            json::array({error_event(3, "got 6, expected 5"), state_event("ACTIVE", "RESYNCING")}));
  EXPECT_EQ(b.receive(a.send(1, kHello)), json::array({error_event(3, "got 6, expected 5")}));
}

// A frame that needs no key (wrong version, group or epoch) never fails a node, in any state:
// the node reports it and goes on sending and receiving. Only an ACTIVE node resyncs.
TEST(Inbound, UnauthenticatedFramesNeverFailANode) {
  Member a(1), b(2);
  const auto forged = [&](const std::function<void(FrameEnvelope&)>& edit) {
    FrameEnvelope e = decode(a.send(1, kHello));
    edit(e);
    return encode(e);
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(b.receive(forged([](FrameEnvelope& e) { e.version = 3; })),
              json::array({error_event(1, "version != 1")}));
    EXPECT_EQ(b.receive(forged([](FrameEnvelope& e) { e.group_id[0] ^= 1; })),
              json::array({error_event(2, "group_id")}));
  }
  EXPECT_EQ(b.node.state(), zerv::node::NodeState::kActive);
  EXPECT_EQ(b.receive(a.send(1, kHello))[0]["kind"], "payload_received");
  EXPECT_EQ(a.receive(b.send(1, kHello))[0]["kind"], "payload_received");

  Member c(3, 6);
  zerv::testing::FixedKeys keys(0);
  zerv::node::Node idle(2, zerv::testing::test_group());
  idle.receive_frame(keys, c.send(1, kHello));
  EXPECT_EQ(json::parse(idle.drain_events_json()),
            json::array({error_event(3, "got 6, expected 0")}));
  EXPECT_EQ(idle.state(), zerv::node::NodeState::kIdle);
  EXPECT_TRUE(idle.bootstrap_creator(5));
}

// Stream ids are the sender's choice: a node keeps marks for a bounded number of streams per
// epoch. Known streams go on; the next epoch has room again.
TEST(Inbound, StreamsPerEpochAreBounded) {
  Member a(1), b(2);
  const auto frame_on = [&](uint32_t sid) {
    auto out = a.node.seal_and_frame(a.keys, 0, 1, sid, 0x0001, kHello, 0);
    EXPECT_TRUE(out);
    return Bytes(out->begin() + 4, out->end());
  };
  for (uint32_t sid = 0; sid < zerv::node::kMaxStreams; ++sid) {
    b.node.receive_frame(b.keys, frame_on(sid));
    ASSERT_EQ(b.node.take_events().size(), 1u);
  }
  EXPECT_EQ(b.receive(frame_on(1u << 31)),
            json::array({error_event(8, "too many streams in this epoch (at most 16384)")}));
  EXPECT_EQ(b.receive(frame_on(7))[0]["kind"], "payload_received");
  a.advance(1);
  b.advance(1);
  b.node.take_events();
  EXPECT_EQ(b.receive(frame_on(1u << 31))[0]["kind"], "payload_received");
}

// Each stream keeps a window of 1024 sequence numbers: frames overtaken by later ones still
// pass, each number at most once, and a forged frame marks nothing.
TEST(Inbound, ReorderedFramesPassOnceInsideTheWindow) {
  Member a(5), b(2);
  std::vector<Bytes> frames(1);  // frames[seq]
  for (int seq = 1; seq <= 1030; ++seq) frames.push_back(a.send(1, kHello));
  const auto kind_of = [&](const Bytes& frame) { return b.receive(frame)[0]["kind"]; };
  const auto reason_of = [&](const Bytes& frame) { return b.receive(frame)[0]["reason"]; };

  EXPECT_EQ(kind_of(frames[1030]), "payload_received");
  EXPECT_EQ(kind_of(frames[7]), "payload_received");  // the oldest number inside the window
  EXPECT_EQ(b.receive(frames[7]), json::array({error_event(5, "st=1 sid=502 seq=7 hw=1030")}));
  EXPECT_EQ(reason_of(frames[6]),
            "st=1 sid=502 seq=6 hw=1030: older than the replay window of 1024");
  EXPECT_EQ(reason_of(frames[1030]), "st=1 sid=502 seq=1030 hw=1030");

  FrameEnvelope forged = decode(frames[500]);
  forged.payload[0] ^= 1;
  EXPECT_EQ(b.receive(encode(forged))[0]["code"], 6);
  EXPECT_EQ(kind_of(frames[500]), "payload_received");
  EXPECT_EQ(reason_of(frames[500]), "st=1 sid=502 seq=500 hw=1030");

  // Numbering starts at 1: 0 does not pass, not even as a stream's first frame.
  FrameEnvelope zero = decode(Member(6).send(1, kHello));
  zero.seq = 0;
  EXPECT_EQ(reason_of(encode(zero)), "st=1 sid=602 seq=0 hw=0");
}

// One forged frame with a huge "seq" must not shut the stream: the mark moves only once a payload
// has opened.
TEST(Inbound, ForgedHighSequenceDoesNotBlockTheStream) {
  Member a(1), b(2);
  const Bytes genuine = a.send(1, kHello);
  FrameEnvelope forged = decode(genuine);
  forged.seq = 0xFFFFFFFF;
  EXPECT_EQ(b.receive(encode(forged))[0]["code"], 6);
  EXPECT_EQ(b.receive(genuine)[0]["kind"], "payload_received");
  // And a genuine frame with a higher sequence number whose payload was damaged in transit
  // leaves the mark where it was.
  const Bytes next = a.send(1, kHello);
  FrameEnvelope damaged = decode(next);
  damaged.payload.back() ^= 0x80;
  EXPECT_EQ(b.receive(encode(damaged))[0]["code"], 6);
  EXPECT_EQ(b.receive(next)[0]["kind"], "payload_received");
}

// A captured frame re-sent with another "sid" or "ep" would pass the replay check as a new
// stream; it must not open. "fl" and "tid" are not bound to the payload.
TEST(Inbound, EditedHeaderFields) {
  Member a(1), b(2);
  const Bytes frame = a.send(1, kHello);
  b.receive(frame);
  FrameEnvelope e = decode(frame);
  e.stream_id = 777;
  EXPECT_EQ(b.receive(encode(e))[0]["reason"], "aead open: aead: authentication failed");

  // The epoch: both sides one epoch on, the captured frame relabelled.
  Member c(1, 5), d(2, 5);
  const Bytes old = c.send(1, kHello);
  d.advance(1);
  d.node.take_events();
  FrameEnvelope relabelled = decode(old);
  relabelled.epoch = 6;
  d.keys.set_epoch(5);  // even with the old key still in hand
  EXPECT_EQ(d.receive(encode(relabelled))[0]["code"], 6);

  FrameEnvelope flags = decode(a.send(1, kHello));
  flags.flags = 0x0100;
  flags.transition_id = 99;
  EXPECT_EQ(b.receive(encode(flags))[0]["kind"], "payload_received");
}

TEST(Inbound, PayloadOfAnotherEpochKeyDoesNotOpen) {
  Member a(1), b(2);
  b.keys.set_epoch(6);  // participant moved on, node did not
  EXPECT_EQ(b.receive(a.send(1, kHello))[0]["code"], 6);
}

TEST(Inbound, KeySourceFailureIsADecryptError) {
  Member a(1), b(2);
  b.keys.fail_with("mls engine: export: gone");
  EXPECT_EQ(b.receive(a.send(1, kHello)),
            json::array({error_event(6, "aead open: mls engine: export: gone")}));
}

TEST(Inbound, StreamsAreMarkedSeparately) {
  Member a(1), c(3), b(2);
  EXPECT_EQ(b.receive(a.send(1, kHello))[0]["kind"], "payload_received");
  EXPECT_EQ(b.receive(c.send(1, kHello))[0]["kind"], "payload_received");
  EXPECT_EQ(b.receive(a.send(2, kHello))[0]["kind"], "payload_received");
}

TEST(Inbound, QueuedEventsComeFirst) {
  Member a(1);
  zerv::node::Node fresh(2, zerv::testing::test_group());
  zerv::testing::FixedKeys keys(5);
  fresh.bootstrap_creator(5);
  fresh.receive_frame(keys, a.send(1, kHello));
  json events = json::parse(fresh.drain_events_json());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], state_event("IDLE", "CONNECTING"));
  EXPECT_EQ(events[2], state_event("ESTABLISHING_GROUP", "ACTIVE"));
  EXPECT_EQ(events[3]["kind"], "payload_received");
  EXPECT_EQ(fresh.drain_events_json(), "[]");
}

}  // namespace
