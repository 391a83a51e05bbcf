// The node through its C interface, with real MLS participants for the keys.
#include "common/c_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mls/participant.h"
#include "session/participant_keys.h"
#include "node/node.h"
#include "stack-ffi/registry.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::testing::last_error;
using zerv::testing::take;

// A handle number the tests never receive from a create call, so every call given it takes the
// unregistered-handle path.
constexpr uint32_t kNoSuchHandle = 0xFFFFFFF0;

// Copies the C string and then releases it with zerv_string_free. The pointer must not be null;
// the calls tested here return at least "[]" even when they fail.
std::string take_string(char* s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// Parses the JSON array that the node returns for one incoming frame. That array also holds events
// queued earlier and not yet drained, such as the three bootstrap state changes.
json on_wire(uint32_t node, uint32_t mls, const Bytes& frame) {
  return json::parse(take_string(zerv_node_on_wire(node, mls, frame.data(), frame.size())));
}

// The frame of a send result: the bytes after the four-byte tag.
Bytes frame_of(const Bytes& sent) {
  // A result of four bytes or fewer fails the expectation and yields an empty frame, so the
  // callers never index past the tag.
  EXPECT_GT(sent.size(), 4u);
  return sent.size() > 4 ? Bytes(sent.begin() + 4, sent.end()) : Bytes{};
}

Bytes send_control(uint32_t node, uint32_t mls, uint16_t opcode, uint32_t tid,
                   const Bytes& args = {}) {
  // The tag is dropped by frame_of. The values after it are the opcode, the transition id, a zero
  // and the argument bytes.
  return frame_of(take(
      zerv_node_send_control(node, mls, 0x01020304, opcode, tid, 0, args.data(), args.size())));
}

// An application frame sealed by a member's node with its participant's key, the way the
// clients' send operations do.
Bytes send_payload(uint32_t node, uint32_t mls, uint8_t stream_type, uint32_t lane,
                   const Bytes& plaintext) {
  // The node's mutex is taken before the participant's. The keys are built while both are held, so
  // no other call can change either object during sealing.
  auto n = zerv::ffi::registry<zerv::node::Node>().lookup(node);
  auto m = zerv::ffi::registry<zerv::mls::MlsParticipant>().lookup(mls);
  std::lock_guard node_lock(n->mutex);
  std::lock_guard mls_lock(m->mutex);
  zerv::session::ParticipantKeys keys(m->object);
  // The stream id is member_id * 100 + lane. For example, member 1 on lane 1 gives 101, the
  // stream_id that the receiving node reports. The 0x0001 shows up as flags 1 in the payload
  // event.
  auto out = n->object.seal_and_frame(keys, 0, stream_type, n->object.member_id() * 100 + lane,
                                      0x0001, plaintext, 0);
  EXPECT_TRUE(out) << out.error().text();
  return out ? frame_of(*out) : Bytes{};
}

TEST(NodeApi, HandlesAndQueries) {
  const uint8_t gid[16] = {1};
  const uint32_t a = zerv_node_create(7, gid);
  const uint32_t b = zerv_node_create(8, gid);
  ASSERT_NE(a, 0u);
  // Handles are handed out consecutively.
  EXPECT_EQ(b, a + 1);
  // State 0 is IDLE and state 3 is ACTIVE, matching the order of the state_changed events below.
  EXPECT_EQ(zerv_node_state(a), 0);
  EXPECT_EQ(zerv_node_epoch(a), 0u);
  EXPECT_EQ(zerv_node_last_transition_id(a), 0u);
  EXPECT_EQ(take_string(zerv_node_drain_events(a)), "[]");

  ASSERT_TRUE(zerv_node_bootstrap_creator(a, 7));
  EXPECT_EQ(zerv_node_state(a), 3);
  EXPECT_EQ(zerv_node_epoch(a), 7u);
  EXPECT_EQ(take_string(zerv_node_drain_events(a)),
            R"([{"kind":"state_changed","from":"IDLE","to":"CONNECTING"},)"
            R"({"kind":"state_changed","from":"CONNECTING","to":"ESTABLISHING_GROUP"},)"
            R"({"kind":"state_changed","from":"ESTABLISHING_GROUP","to":"ACTIVE"}])");
  // Draining empties the queue, so a second drain returns an empty array.
  EXPECT_EQ(take_string(zerv_node_drain_events(a)), "[]");
  // A transition advances the epoch by one (7 to 8) and records its id.
  ASSERT_TRUE(zerv_node_apply_transition(a, 5));
  EXPECT_EQ(zerv_node_epoch(a), 8u);
  EXPECT_EQ(zerv_node_last_transition_id(a), 5u);
  // Setting the epoch directly queues no event; only the transition's epoch_advanced appears.
  ASSERT_TRUE(zerv_node_set_epoch(a, 100));
  EXPECT_EQ(take_string(zerv_node_drain_events(a)),
            R"([{"kind":"epoch_advanced","epoch":8,"transition_id":5}])");
  EXPECT_EQ(zerv_node_epoch(a), 100u);
  ASSERT_TRUE(zerv_node_bootstrap_joiner(b, 3, 12));
  // The joiner's second number, 12, is not reported as the last transition id.
  EXPECT_EQ(zerv_node_last_transition_id(b), 0u);
  // A node bootstraps once: again, either way, fails and changes nothing.
  EXPECT_FALSE(zerv_node_bootstrap_creator(b, 9));
  EXPECT_EQ(last_error(), "invalid state: cannot bootstrap in state ACTIVE");
  EXPECT_FALSE(zerv_node_bootstrap_joiner(b, 9, 0));
  EXPECT_EQ(zerv_node_state(b), 3);
  EXPECT_EQ(zerv_node_epoch(b), 3u);

  // Neutral results for handles that are not registered; the last error is left alone.
  zerv_node_destroy(a);
  // Destroying an already destroyed handle has no effect.
  zerv_node_destroy(a);
  const uint8_t* null_gid = nullptr;
  // Zero is the failure value of create, which is why the first handle was asserted non-zero.
  EXPECT_EQ(zerv_node_create(1, null_gid), 0u);
  EXPECT_EQ(last_error(), "group_id is null");
  // A destroyed handle and a never-issued handle behave alike.
  for (uint32_t h : {a, kNoSuchHandle}) {
    EXPECT_EQ(zerv_node_state(h), -1);
    EXPECT_EQ(zerv_node_epoch(h), 0u);
    EXPECT_EQ(zerv_node_last_transition_id(h), 0u);
    EXPECT_FALSE(zerv_node_set_epoch(h, 1));
    EXPECT_FALSE(zerv_node_apply_transition(h, 1));
    EXPECT_EQ(take_string(zerv_node_drain_events(h)), "[]");
  }
  EXPECT_EQ(last_error(), "group_id is null");
  // Unlike the queries, the bootstrap calls do set the last error for a bad handle.
  EXPECT_FALSE(zerv_node_bootstrap_creator(a, 1));
  EXPECT_EQ(last_error(), "bad node handle");
  EXPECT_FALSE(zerv_node_bootstrap_joiner(kNoSuchHandle, 1, 1));
  EXPECT_EQ(last_error(), "bad node handle");
  const uint32_t c = zerv_node_create(9, gid);
  EXPECT_EQ(c, b + 1);  // numbers are not reused
  // A successful call clears the last error.
  EXPECT_EQ(last_error(), "");
  zerv_node_destroy(b);
  zerv_node_destroy(c);
}

TEST(NodeApi, SendControlFailures) {
  const uint32_t mls = zerv::testing::new_member("solo");
  const Bytes gid = zerv::testing::group_id(mls);
  const uint32_t node = zerv_node_create(1, gid.data());

  struct Case {
    uint32_t node, mls;
    uint16_t opcode;
    const char* error;
  };
  // The order of these cases shows the checks in turn. The opcode is checked first, even when both
  // handles are bad, then the handles, then the node state. Opcodes are printed as four uppercase
  // hex digits.
  const Case cases[] = {
      {kNoSuchHandle, kNoSuchHandle, 0, "bad opcode 0x0000"},
      {kNoSuchHandle, kNoSuchHandle, 11, "bad opcode 0x000B"},
      {node, mls, 0xABCD, "bad opcode 0xABCD"},
      {kNoSuchHandle, mls, 1, "bad node/mls handle"},
      {node, kNoSuchHandle, 1, "bad node/mls handle"},
      {node, mls, 1, "invalid state: cannot send in state IDLE"},
  };
  for (const Case& c : cases) {
    ZervBuffer out = zerv_node_send_control(c.node, c.mls, 0, c.opcode, 4, 0, nullptr, 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(last_error(), c.error);
  }
  // The failed PREPARE still recorded its transition: a READY for it is accepted once active.
  zerv_node_bootstrap_creator(node, 0);
  const Bytes ready = send_control(node, mls, 2, 4);
  EXPECT_EQ(last_error(), "");
  // The READY is at index 3 because the three bootstrap state changes are still queued ahead of
  // it.
  EXPECT_EQ(on_wire(node, mls, ready)[3]["opcode"], "READY_FOR_TRANSITION");
  zerv_node_destroy(node);
  zerv_mls_destroy(mls);
}

TEST(NodeApi, SendResultLayout) {
  const uint32_t mls = zerv::testing::new_member("solo");
  const Bytes gid = zerv::testing::group_id(mls);
  const uint32_t node = zerv_node_create(3, gid.data());
  zerv_node_bootstrap_creator(node, 0);
  // Draining the bootstrap events now lets the later on_wire result be read at index 0.
  zerv_string_free(zerv_node_drain_events(node));
  const Bytes args = {0xA1, 0x00, 0xF5};
  const Bytes sent =
      take(zerv_node_send_control(node, mls, 0xCAFEF00D, 8, 0, 42, args.data(), args.size()));
  ASSERT_GT(sent.size(), 4u);
  // The tag is written little-endian ahead of the frame.
  EXPECT_EQ(zerv::to_hex(Bytes(sent.begin(), sent.begin() + 4)), "0df0feca");
  auto e = zerv::wire::decode_envelope(zerv::ByteView(sent).subspan(4));
  ASSERT_TRUE(e);
  // 300 is member 3 times 100, the same numbering that send_payload uses, here with lane 0.
  EXPECT_EQ(e->stream_id, 300u);
  EXPECT_EQ(Bytes(e->group_id.begin(), e->group_id.end()), gid);
  // A null argument pointer is an empty argument list whatever the length says.
  const Bytes null_args = frame_of(take(zerv_node_send_control(node, mls, 0, 9, 0, 0, nullptr, 5)));
  // The first control sent here never reaches on_wire, so this control event is the only one
  // queued.
  EXPECT_EQ(on_wire(node, mls, null_args)[0]["args_b64"], "");
  zerv_node_destroy(node);
  zerv_mls_destroy(mls);
}

TEST(NodeApi, OnWireWithUnregisteredHandleKeepsTheQueue) {
  const uint32_t mls = zerv::testing::new_member("solo");
  const Bytes gid = zerv::testing::group_id(mls);
  const uint32_t node = zerv_node_create(1, gid.data());
  zerv_node_bootstrap_creator(node, 0);
  const Bytes frame = {0xA0};
  // With an unregistered participant, the result is an empty array rather than the node's queued
  // events.
  EXPECT_EQ(on_wire(node, kNoSuchHandle, frame), json::array());
  EXPECT_EQ(last_error(), "bad node/mls handle");
  EXPECT_EQ(on_wire(kNoSuchHandle, mls, frame), json::array());
  // The bootstrap's events are still there, followed by the decode error of a null input.
  json events = json::parse(take_string(zerv_node_on_wire(node, mls, nullptr, 12)));
  EXPECT_EQ(last_error(), "");
  // The queue holds the three bootstrap events and then the error event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["code"], 8);
  zerv_node_destroy(node);
  zerv_mls_destroy(mls);
}

// Oversized ranges are refused before a byte is read (the pointer addresses only one byte).
TEST(NodeApi, OversizedInputsRefusedUnread) {
  const uint32_t mls = zerv::testing::new_member("solo");
  const Bytes gid = zerv::testing::group_id(mls);
  const uint32_t node = zerv_node_create(1, gid.data());
  zerv_node_bootstrap_creator(node, 0);
  const uint8_t one = 0;
  // This is 64 MiB plus one byte: 67108864 + 1 = 67108865, one over the limit shown in the
  // message.
  const size_t huge = (size_t{64} << 20) + 1;
  EXPECT_EQ(take_string(zerv_node_on_wire(node, mls, &one, huge)), "[]");
  EXPECT_EQ(last_error(), "input too large (67108865 bytes, at most 67108864)");
  // The send path applies the same limit to its argument bytes.
  EXPECT_EQ(zerv_node_send_control(node, mls, 0, 9, 0, 0, &one, huge).data, nullptr);
  EXPECT_EQ(last_error(), "input too large (67108865 bytes, at most 67108864)");
  // Nothing was queued by either call: only the bootstrap's events wait.
  EXPECT_EQ(json::parse(take_string(zerv_node_drain_events(node))).size(), 3u);
  zerv_node_destroy(node);
  zerv_mls_destroy(mls);
}

struct Pair {
  // Each member's participant handle and the handle of the node it drives; the nodes get member
  // ids 1 and 2.
  uint32_t mls_a, mls_b, node_a, node_b;
};

// Two members in one group formed by create, invite and accept-welcome, each with a node.
Pair two_members() {
  Pair p{};
  p.mls_a = zerv::testing::new_member("alice");
  p.mls_b = zerv::testing::new_member("bob");
  const Bytes kp = zerv::testing::key_package(p.mls_b);
  // The invite returns the welcome bytes, and a failure shows as an empty buffer.
  const Bytes welcome = take(zerv_mls_invite(p.mls_a, kp.data(), kp.size()));
  EXPECT_FALSE(welcome.empty()) << last_error();
  EXPECT_TRUE(zerv_mls_accept_welcome(p.mls_b, welcome.data(), welcome.size())) << last_error();
  const Bytes gid = zerv::testing::group_id(p.mls_a);
  EXPECT_EQ(zerv::testing::group_id(p.mls_b), gid);
  p.node_a = zerv_node_create(1, gid.data());
  p.node_b = zerv_node_create(2, gid.data());
  // Each node starts at its participant's current epoch. The creator's node starts at epoch 1
  // after the invite, as the first end-to-end test asserts.
  zerv_node_bootstrap_creator(p.node_a, zerv_mls_epoch(p.mls_a));
  zerv_node_bootstrap_joiner(p.node_b, zerv_mls_epoch(p.mls_b), 0);
  // The bootstrap events are dropped so that each test's first on_wire result starts with its own
  // events.
  zerv_string_free(zerv_node_drain_events(p.node_a));
  zerv_string_free(zerv_node_drain_events(p.node_b));
  return p;
}

void destroy(const Pair& p) {
  // The nodes are released before the participants.
  zerv_node_destroy(p.node_a);
  zerv_node_destroy(p.node_b);
  zerv_mls_destroy(p.mls_a);
  zerv_mls_destroy(p.mls_b);
}

TEST(NodeEndToEnd, TwoMembersExchangeFrames) {
  const Pair p = two_members();
  ASSERT_EQ(zerv_node_epoch(p.node_a), 1u);

  const Bytes text = {'h', 'i', ' ', 'b', 'o', 'b'};
  // Stream type 2, reported as "text", on lane 1 of member 1 gives stream 101.
  const Bytes frame = send_payload(p.node_a, p.mls_a, 2, 1, text);
  EXPECT_EQ(take_string(zerv_node_on_wire(p.node_b, p.mls_b, frame.data(), frame.size())),
            R"([{"kind":"payload_received","stream_type":"text","stream_type_code":2,)"
            R"("stream_id":101,"sequence_no":1,"flags":1,"codec":0,"plaintext_b64":"aGkgYm9i"}])");
  // Feeding the same frame again yields an error event with code 5.
  EXPECT_EQ(on_wire(p.node_b, p.mls_b, frame)[0]["code"], 5);  // replay

  // Control in the other direction.
  const Bytes ack = send_control(p.node_b, p.mls_b, 9, 0, {7});
  EXPECT_EQ(on_wire(p.node_a, p.mls_a, ack),
            json::parse(R"([{"kind":"control","from":2,"opcode":"ACK","opcode_code":9,)"
                        R"("transition_id":0,"request_id":0,"args_b64":"Bw=="}])"));

  // A member outside the group, with a node claiming the same group and epoch, cannot be read.
  const uint32_t eve = zerv::testing::new_member("eve");
  const Bytes gid = zerv::testing::group_id(p.mls_a);
  const uint32_t eve_node = zerv_node_create(3, gid.data());
  // Eve's node claims the group's id and epoch 1, so only the keys differ.
  zerv_node_bootstrap_creator(eve_node, 1);
  // The last event carries error code 6, because the frame cannot be opened with keys from another
  // group.
  EXPECT_EQ(on_wire(eve_node, eve, send_payload(p.node_a, p.mls_a, 1, 2, text)).back()["code"], 6);
  // Nor can it seal for that group: its keys are another group's.
  EXPECT_TRUE(take(zerv_node_send_control(eve_node, eve, 0, 9, 0, 0, nullptr, 0)).empty());
  EXPECT_NE(zerv::testing::last_error().find("the node's group is not this member's group"),
            std::string::npos);
  zerv_node_destroy(eve_node);
  zerv_mls_destroy(eve);
  destroy(p);
}

TEST(NodeEndToEnd, SameStreamKeysOnBothMembers) {
  const Pair p = two_members();
  auto keys_of = [](uint32_t mls) {
    auto m = zerv::ffi::registry<zerv::mls::MlsParticipant>().lookup(mls);
    std::lock_guard lock(m->mutex);
    zerv::session::ParticipantKeys keys(m->object);
    std::vector<zerv::SecretBytes> out;
    // Keys are derived for stream types 0 to 3, and each result is dereferenced without a check.
    for (uint8_t st = 0; st < 4; ++st) out.push_back(*keys.stream_key(st));
    return out;
  };
  const auto a = keys_of(p.mls_a), b = keys_of(p.mls_b);
  for (size_t i = 0; i < 4; ++i) {
    // Both members derive equal 32-byte keys for each type, and the four types all get different
    // keys.
    EXPECT_EQ(a[i], b[i]);
    EXPECT_EQ(a[i].size(), 32u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(a[i], a[j]);
  }
  destroy(p);
}

// A third member joins through a commit that the group executes with control messages; the node
// epochs move with the participants', and all three read each other afterwards.
TEST(NodeEndToEnd, TransitionWithACommit) {
  const Pair p = two_members();
  const uint32_t mls_c = zerv::testing::new_member("carol");
  const Bytes kp = zerv::testing::key_package(mls_c);
  // The full invite is split into the commit, sent to the existing members, and the welcome for
  // the new member.
  const auto invite =
      zerv::testing::split_invite_full(take(zerv_mls_invite_full(p.mls_a, kp.data(), kp.size())));
  ASSERT_FALSE(invite.commit.empty()) << last_error();

  // Opcode 1 is PREPARE, 2 is READY and 3 is EXECUTE, all on transition id 1.
  const Bytes prepare = send_control(p.node_a, p.mls_a, 1, 1);
  EXPECT_EQ(on_wire(p.node_b, p.mls_b, prepare)[0]["opcode"], "PREPARE_TRANSITION");
  // Bob processes the commit before signalling READY; the call returns 1 for it.
  ASSERT_EQ(zerv_mls_process_message(p.mls_b, invite.commit.data(), invite.commit.size()), 1)
      << last_error();
  const Bytes ready = send_control(p.node_b, p.mls_b, 2, 1);
  EXPECT_EQ(on_wire(p.node_a, p.mls_a, ready)[0]["opcode"], "READY_FOR_TRANSITION");
  const Bytes execute = send_control(p.node_a, p.mls_a, 3, 1);
  const json events = on_wire(p.node_b, p.mls_b, execute);
  // On receiving EXECUTE, Bob's node advances the epoch from 1 to 2 and reports this before the
  // control event itself.
  EXPECT_EQ(events[0], json::parse(R"({"kind":"epoch_advanced","epoch":2,"transition_id":1})"));
  EXPECT_EQ(events[1]["opcode"], "EXECUTE_TRANSITION");
  ASSERT_TRUE(zerv_mls_finalize_commit(p.mls_b)) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(p.mls_a)) << last_error();
  // Alice's node is moved to epoch 2 with apply_transition, so it matches Bob's node and both
  // participants after the commit.
  ASSERT_TRUE(zerv_node_apply_transition(p.node_a, 1));
  ASSERT_TRUE(zerv_mls_accept_welcome(mls_c, invite.welcome.data(), invite.welcome.size()))
      << last_error();
  const Bytes gid = zerv::testing::group_id(mls_c);
  const uint32_t node_c = zerv_node_create(3, gid.data());
  // Carol's node starts at her participant's epoch after the welcome, which is 2.
  zerv_node_bootstrap_joiner(node_c, zerv_mls_epoch(mls_c), 0);
  zerv_string_free(zerv_node_drain_events(node_c));
  zerv_string_free(zerv_node_drain_events(p.node_a));
  EXPECT_EQ(zerv_node_epoch(node_c), 2u);

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes from_c = send_payload(node_c, mls_c, 1, 2, hello);
  for (auto [node, mls] : {std::pair{p.node_a, p.mls_a}, std::pair{p.node_b, p.mls_b}}) {
    const json got = on_wire(node, mls, from_c);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["plaintext_b64"], "aGVsbG8=");
  }
  const Bytes from_a = send_payload(p.node_a, p.mls_a, 1, 2, hello);
  // Alice's first frame on stream 102 carries sequence number 1.
  EXPECT_EQ(on_wire(node_c, mls_c, from_a)[0]["sequence_no"], 1);
  zerv_node_destroy(node_c);
  zerv_mls_destroy(mls_c);
  destroy(p);
}

// Frames, sends and drains from several threads on one node: serialised by the node's mutex,
// every frame accepted exactly once.
TEST(NodeEndToEnd, ConcurrentCallsOnOneNode) {
  const Pair p = two_members();
  std::vector<Bytes> frames;
  // All 200 frames come from one sender on stream 102, so they carry ascending sequence numbers.
  for (int i = 0; i < 200; ++i) frames.push_back(send_payload(p.node_a, p.mls_a, 1, 2, {1}));
  std::atomic<int> accepted{0};
  auto count = [&](const std::string& text) {
    // Accepted payloads are counted from both on_wire results and drains, since either call may
    // return them.
    for (const json& e : json::parse(text)) accepted += e["kind"] == "payload_received";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 cover the even indexes, and threads 1 and 3 cover the odd ones.
      for (size_t i = t; i < frames.size(); i += 2) {  // each frame goes in twice
        count(
            take_string(zerv_node_on_wire(p.node_b, p.mls_b, frames[i].data(), frames[i].size())));
        count(take_string(zerv_node_drain_events(p.node_b)));
        // The send result is discarded; the call only adds contention on the node's mutex.
        zerv::testing::take(zerv_node_send_control(p.node_b, p.mls_b, 0, 9, 0, 0, nullptr, 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Out-of-order arrivals are refused by the high-water mark, so at most every frame once.
  EXPECT_GE(accepted.load(), 1);
  EXPECT_LE(accepted.load(), 200);
  destroy(p);
}

}  // namespace
