// The clients' send operations end to end: a client's send on one member's
// node, the frame through the other member's node, and the plaintext it
// delivers into the other member's client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "common/c_api.h"
#include "druv/message.h"
#include "myrk/signal.h"
#include "vokt/payload.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::testing::last_error;
using zerv::testing::take;

// A handle value the tests treat as unregistered; any one such handle makes a send fail with "bad
// handle".
constexpr uint32_t kNoSuchHandle = 0xFFFFFFF0;
// Every send result begins with these four tag bytes, followed by the wire frame; deliver and
// envelope_of skip them.
constexpr uint32_t kTag = 258;  // 02 01 00 00 in front of the frame

// Copies the C string before freeing it, so the pointer must not be used after this call.
std::string take_string(char *s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// Two members of one group, each with a node (member ids 5 and 6) and a client
// of every kind.
struct Pair {
  uint32_t mls_a = 0, mls_b = 0, node_a = 0, node_b = 0;

  // The order matters: bob joins through alice's welcome, both nodes get the same group id, then
  // one node bootstraps as creator and the other as joiner.
  Pair() {
    mls_a = zerv::testing::new_member("alice");
    mls_b = zerv::testing::new_member("bob");
    const Bytes kp = zerv::testing::key_package(mls_b);
    const Bytes welcome = take(zerv_mls_invite(mls_a, kp.data(), kp.size()));
    EXPECT_TRUE(zerv_mls_accept_welcome(mls_b, welcome.data(), welcome.size())) << last_error();
    const Bytes gid = zerv::testing::group_id(mls_a);
    node_a = zerv_node_create(5, gid.data());
    node_b = zerv_node_create(6, gid.data());
    zerv_node_bootstrap_creator(node_a, zerv_mls_epoch(mls_a));
    zerv_node_bootstrap_joiner(node_b, zerv_mls_epoch(mls_b), 0);
    // Drains the events that bootstrapping produced, so deliver sees only the single event of its
    // own frame.
    zerv_string_free(zerv_node_drain_events(node_a));
    zerv_string_free(zerv_node_drain_events(node_b));
  }
  ~Pair() {
    zerv_node_destroy(node_a);
    zerv_node_destroy(node_b);
    zerv_mls_destroy(mls_a);
    zerv_mls_destroy(mls_b);
  }
  // The epoch the receiving client is given when it accepts a delivered plaintext.
  uint64_t epoch() const { return zerv_node_epoch(node_b); }

  // The plaintext and codec that node B delivers for a frame sent by node A.
  struct Delivered {
    Bytes plaintext;
    uint8_t codec = 0;
  };
  // Returns an empty Delivered when a check fails, so the test fails through an EXPECT instead of
  // reading a missing field.
  Delivered deliver(const Bytes &sent) const {
    EXPECT_GT(sent.size(), 4u);
    if (sent.size() <= 4) return {};
    const Bytes frame(sent.begin() + 4, sent.end());
    const json events =
        json::parse(take_string(zerv_node_on_wire(node_b, mls_b, frame.data(), frame.size())));
    EXPECT_EQ(events.size(), 1u) << events.dump();
    if (events.size() != 1 || events[0]["kind"] != "payload_received") return {};
    return {zerv::base64::decode(events[0]["plaintext_b64"].get<std::string>()).value(),
            events[0]["codec"].get<uint8_t>()};
  }
};

// value() throws if the frame after the tag does not decode as an envelope.
zerv::wire::FrameEnvelope envelope_of(const Bytes &sent) {
  return zerv::wire::decode_envelope(zerv::ByteView(sent).subspan(4)).value();
}

TEST(ClientSend, AudioReachesTheOtherMembersClient) {
  Pair p;
  const uint32_t sender = vokt_client_create();
  const uint32_t receiver = vokt_client_create();
  const Bytes opus(120, 0x5A);
  // Format 9 is out of range and is written as format 0, as the check on payload_format shows.
  for (uint8_t format : {0, 1, 2, 9}) {
    SCOPED_TRACE(int{format});
    // Media source 7 and RTP timestamp 960; the same sender client is used for all four sends.
    const Bytes sent = take(vokt_client_send(sender, p.node_a, p.mls_a, kTag, 7, 960, opus.data(),
                                             opus.size(), format));
    ASSERT_FALSE(sent.empty()) << last_error();
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));
    const auto env = envelope_of(sent);
    // Audio uses stream type 1 and stream id 502, signals use 3 and 503, and text uses 2 and 501.
    EXPECT_EQ(env.stream_type, 1);
    EXPECT_EQ(env.stream_id, 502u);
    EXPECT_EQ(env.flags, 0x0001);
    EXPECT_EQ(env.payload_format, format > 2 ? 0 : format);
    const auto d = p.deliver(sent);
    // Each send from the same client takes the next sequence number: formats 0, 1 and 2 are sends
    // 1 to 3, and format 9 is the fourth send, so 4.
    const std::string seq = std::to_string(format > 2 ? 4 : format + 1);
    // The receiver reports the source 7 and returns the opus bytes in base64 unchanged.
    EXPECT_EQ(take_string(vokt_client_accept(receiver, p.epoch(), d.plaintext.data(),
                                             d.plaintext.size(), d.codec)),
              R"({"status":"new","source":7,"seq":)" + seq + R"(,"bytes":120,"opus_b64":")" +
                  zerv::base64::encode(opus) + R"(","reason":null})");
  }
  vokt_client_destroy(sender);
  vokt_client_destroy(receiver);
}

TEST(ClientSend, SignalReachesTheOtherMembersClient) {
  Pair p;
  const uint32_t sender = myrk_client_create();
  const uint32_t receiver = myrk_client_create();
  const Bytes args = {0xA1, 0x00, 0x05};
  // Signal code 200, role claim 1 and request id 7, in format 2; the receiver's JSON reports the
  // signal by name and the sender as member 5, node A's id.
  const Bytes sent = take(myrk_client_send_with_args(sender, p.node_a, p.mls_a, kTag, 200, 1, 7,
                                                     args.data(), args.size(), 2));
  ASSERT_FALSE(sent.empty()) << last_error();
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(envelope_of(sent).stream_type, 3);
  EXPECT_EQ(envelope_of(sent).stream_id, 503u);
  EXPECT_EQ(envelope_of(sent).flags, 7);
  const auto d = p.deliver(sent);
  EXPECT_EQ(take_string(myrk_client_accept(receiver, p.epoch(), d.plaintext.data(),
                                           d.plaintext.size(), d.codec)),
            R"({"status":"new","signal":"MUTE","signal_code":200,"sender":5,"role_claim":1,)"
            R"("request_id":7,"reason":null})");
  // Without arguments: a JOIN carries an empty block.
  const Bytes join = take(myrk_client_send(sender, p.node_a, p.mls_a, kTag, 100, 0, 8, 0));
  const auto dj = p.deliver(join);
  // The block decodes as empty, not as a missing value.
  EXPECT_EQ(zerv::myrk::decode_signal(dj.plaintext, {})->args, Bytes{});
  myrk_client_destroy(sender);
  myrk_client_destroy(receiver);
}

TEST(ClientSend, TextReachesTheOtherMembersClient) {
  Pair p;
  const uint32_t sender = druv_client_create();
  const uint32_t receiver = druv_client_create();
  // The quotes must come back escaped inside the receiver's JSON.
  const std::string text = "hi \"bob\"";
  const Bytes sent =
      take(druv_client_send(sender, p.node_a, p.mls_a, kTag, 42,
                            reinterpret_cast<const uint8_t *>(text.data()), text.size(), 1));
  ASSERT_FALSE(sent.empty()) << last_error();
  EXPECT_EQ(envelope_of(sent).stream_type, 2);
  EXPECT_EQ(envelope_of(sent).stream_id, 501u);
  EXPECT_EQ(envelope_of(sent).flags, 7);
  const auto d = p.deliver(sent);
  EXPECT_EQ(take_string(druv_client_accept(receiver, p.epoch(), d.plaintext.data(),
                                           d.plaintext.size(), d.codec)),
            R"({"status":"new","sender":5,"message_id":42,"text":"hi \"bob\"","reason":null})");
  druv_client_destroy(sender);
  druv_client_destroy(receiver);
}

TEST(ClientSend, FailuresAndTheirOrder) {
  Pair p;
  const uint32_t v = vokt_client_create();
  const uint32_t m = myrk_client_create();
  const uint32_t d = druv_client_create();

  // Argument checks come before the handles.
  EXPECT_TRUE(take(myrk_client_send(0, 0, 0, kTag, 999, 0, 1, 0)).empty());
  EXPECT_EQ(last_error(), "bad signal 999");
  const uint8_t bad_text[] = {0x68, 0xFF};
  EXPECT_TRUE(take(druv_client_send(0, 0, 0, kTag, 1, bad_text, 2, 0)).empty());
  // The byte 0xFF at index 1 is the first invalid one.
  EXPECT_EQ(last_error(), "utf8: invalid utf-8 sequence of 1 bytes from index 1");
  const uint8_t cut_text[] = {0x68, 0xE2, 0x82};
  // Valid handles this time: a multi-byte sequence cut short at the end is refused as well.
  EXPECT_TRUE(take(druv_client_send(d, p.node_a, p.mls_a, kTag, 1, cut_text, 3, 0)).empty());
  EXPECT_EQ(last_error(), "utf8: incomplete utf-8 byte sequence from index 1");
  // One byte more than the 65536-byte limit.
  const Bytes huge(65537, 0x5A);
  EXPECT_TRUE(take(vokt_client_send(v, p.node_a, p.mls_a, kTag, 1, 0, huge.data(), huge.size(), 0))
                  .empty());
  EXPECT_EQ(last_error(), "audio frame of 65537 bytes too large (at most 65536)");

  // Any one unknown handle.
  EXPECT_TRUE(
      take(vokt_client_send(v, p.node_a, kNoSuchHandle, kTag, 1, 0, nullptr, 0, 0)).empty());
  EXPECT_EQ(last_error(), "bad handle");
  EXPECT_TRUE(take(myrk_client_send(m, kNoSuchHandle, p.mls_a, kTag, 100, 0, 1, 0)).empty());
  EXPECT_EQ(last_error(), "bad handle");
  EXPECT_TRUE(
      take(druv_client_send(kNoSuchHandle, p.node_a, p.mls_a, kTag, 1, nullptr, 0, 0)).empty());
  EXPECT_EQ(last_error(), "bad handle");

  // A node that may not send: the sequence number is used all the same.
  const Bytes gid = zerv::testing::group_id(p.mls_a);
  // Member id 9; setting the epoch alone leaves the node IDLE.
  const uint32_t idle = zerv_node_create(9, gid.data());
  zerv_node_set_epoch(idle,
                      zerv_node_epoch(p.node_a));  // same epoch, still IDLE
  EXPECT_TRUE(take(vokt_client_send(v, idle, p.mls_a, kTag, 1, 0, nullptr, 0, 1)).empty());
  EXPECT_EQ(last_error(), "node: invalid state: cannot send in state IDLE");
  // Once bootstrapped, the same node may send with the same client.
  zerv_node_bootstrap_creator(idle, zerv_node_epoch(p.node_a));
  const Bytes sent = take(vokt_client_send(v, idle, p.mls_a, kTag, 1, 0, nullptr, 0, 1));
  ASSERT_FALSE(sent.empty()) << last_error();
  const auto delivered = p.deliver(sent);
  // Sequence number 1 went to the refused send, so this first frame to get through carries 2.
  EXPECT_EQ(zerv::vokt::decode_payload(delivered.plaintext, zerv::wire::PayloadFormat::kProtobuf)
                .value()
                .rtp_sequence,
            2u);
  zerv_node_destroy(idle);
  vokt_client_destroy(v);
  myrk_client_destroy(m);
  druv_client_destroy(d);
}

// One client both accepts and sends: a send under a new epoch clears what it has seen, so the same
// payload at epoch 5 is "new" again instead of "duplicate".
TEST(ClientSend, SendUnderANewEpochEmptiesTheWindow) {
  Pair p;
  const uint32_t m = myrk_client_create();
  const Bytes payload =
      zerv::myrk::encode_signal({100, 7, 3, 0, 0, {}}, zerv::wire::PayloadFormat::kCbor);
  EXPECT_NE(take_string(myrk_client_accept(m, 5, payload.data(), payload.size(), 0)).find("new"),
            std::string::npos);
  zerv_node_set_epoch(p.node_a, 6);
  // The frame is discarded; only the send's effect on client m matters.
  take(myrk_client_send(m, p.node_a, p.mls_a, kTag, 100, 0, 1, 0));
  EXPECT_NE(take_string(myrk_client_accept(m, 5, payload.data(), payload.size(), 0)).find("new"),
            std::string::npos);
  myrk_client_destroy(m);
}

TEST(ClientSend, ConcurrentSendsAndReceivesKeepOrderAndNumbering) {
  // Sends on one node from two threads race with frames arriving at the same node: the locks
  // (client, node, participant) serialise them without deadlock, and every audio frame gets its
  // own sequence number within the stream.
  Pair p;
  const uint32_t audio = vokt_client_create();
  const uint32_t text = druv_client_create();
  constexpr int kPerThread = 200;
  // Each thread writes its own slots, t * kPerThread + i, so the vector needs no lock.
  std::vector<Bytes> audio_frames(2 * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        audio_frames[t * kPerThread + i] =
            take(vokt_client_send(audio, p.node_a, p.mls_a, kTag, 7, 0, nullptr, 0, 0));
      }
    });
  }
  // Sends text from B and feeds each frame into node A while the audio threads are sending on A.
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      const Bytes sent = take(druv_client_send(text, p.node_b, p.mls_b, kTag, i, nullptr, 0, 0));
      // A send that failed returns no more than the tag, so there is no frame to deliver.
      if (sent.size() <= 4) continue;
      const Bytes frame(sent.begin() + 4, sent.end());
      zerv_string_free(zerv_node_on_wire(p.node_a, p.mls_a, frame.data(), frame.size()));
    }
  });
  for (auto &t : threads) t.join();
  std::set<uint32_t> seqs;
  for (const Bytes &sent : audio_frames) {
    ASSERT_GT(sent.size(), 4u);
    seqs.insert(envelope_of(sent).seq);
  }
  // Equal sizes mean that no two of the 400 audio frames share a sequence number.
  EXPECT_EQ(seqs.size(), audio_frames.size());
  vokt_client_destroy(audio);
  druv_client_destroy(text);
}

}  // namespace
