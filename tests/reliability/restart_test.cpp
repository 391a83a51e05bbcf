// A (key, nonce) pair is used at most once, whatever the host does with saved states, nodes and
// processes. One member's saved state is restored twice in this process and once in each of two
// fresh processes; nodes and SFrame sessions are made anew inside one epoch. Every frame and SFrame
// ciphertext any of them puts on the wire is recorded by its key and nonce, and no record may
// appear twice. A restored copy sends nothing until a commit of its own is merged, and then does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "common/c_api.h"
#include "mls/participant.h"
#include "reliability/nonce_ledger.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

constexpr std::string_view kLabel = "restart media";
constexpr uint8_t kOpus[] = {0xF8, 0xFF, 0xFE};
constexpr uint16_t kAck = 9;

ByteView label_bytes() { return {reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()}; }

// One member's handles: participant, node (with its member id) and audio client.
struct Seat {
  uint32_t mls = 0, node = 0, audio = 0, member_id = 0;

  void make_node(ByteView gid) {
    if (node != 0) zerv_node_destroy(node);
    node = zerv_node_create(member_id, gid.data());
    zerv_node_bootstrap_joiner(node, zerv_mls_epoch(mls), 0);
    zerv_string_free(zerv_node_drain_events(node));
    if (audio == 0) audio = vokt_client_create();
  }
  // The frame of one audio send, without the caller tag; empty when refused.
  Bytes send_audio() {
    Bytes out = take(vokt_client_send(audio, node, mls, 0, member_id, 0, kOpus, sizeof kOpus, 0));
    return out.size() > 4 ? Bytes(out.begin() + 4, out.end()) : Bytes{};
  }
  nlohmann::json receive(const Bytes& frame) {
    char* events = zerv_node_on_wire(node, mls, frame.data(), frame.size());
    nlohmann::json j = nlohmann::json::parse(events);
    zerv_string_free(events);
    return j;
  }
  void release() {
    if (audio != 0) vokt_client_destroy(audio);
    if (node != 0) zerv_node_destroy(node);
    if (mls != 0) zerv_mls_destroy(mls);
    audio = node = mls = 0;
  }
};

// Every (key, nonce) record seen on the wire.
class Wire {
 public:
  void add(const std::string& record) {
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(records_.insert(record).second) << "used twice: " << record;
  }
  void frame(const Seat& s, const Bytes& f) {
    ASSERT_FALSE(f.empty()) << last_error();
    add(frame_key_nonce(s.mls, f));
  }
  void sframe(uint32_t mls, const Bytes& ct) {
    ASSERT_FALSE(ct.empty()) << last_error();
    add(sframe_key_nonce(mls, label_bytes(), 0, ct));
  }
  size_t size() const { return records_.size(); }

 private:
  std::set<std::string> records_;
};

bool has_restored_text(const std::string& error) {
  return error.find(mls::kRestoredSendText) != std::string::npos;
}

uint32_t seq_of(const Bytes& frame) {
  auto e = wire::decode_envelope(frame);
  return e ? e->seq : 0;
}

// The error reason of a one-event answer, or "" when the answer was not a single error.
std::string error_reason(const nlohmann::json& events) {
  if (events.size() != 1 || events[0].value("kind", "") != "error") return "";
  return events[0].value("reason", "");
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice.member_id = 1;
    bob.member_id = 2;
    alice.mls = new_member("alice");
    bob.mls = new_member("bob");
    const Bytes kp = key_package(bob.mls);
    const Bytes welcome = take(zerv_mls_invite(alice.mls, kp.data(), kp.size()));
    ASSERT_TRUE(zerv_mls_accept_welcome(bob.mls, welcome.data(), welcome.size())) << last_error();
    gid = group_id(alice.mls);
    alice.make_node(gid);
    bob.make_node(gid);
  }
  void TearDown() override {
    alice.release();
    bob.release();
  }

  // A copy of bob restored from `state`, with a node of bob's member id.
  Seat restored(const Bytes& state) {
    Seat s;
    s.member_id = bob.member_id;
    s.mls = zerv_mls_restore_state(state.data(), state.size());
    EXPECT_NE(s.mls, 0u) << last_error();
    s.make_node(gid);
    return s;
  }

  Seat alice, bob;
  Bytes gid;
  Wire wire;
};

// Runs the member in a fresh process from `state`; adds its records to the wire.
void run_in_fresh_process(const Bytes& state, uint32_t member_id, Wire& wire) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "zerv-restart-" + std::to_string(::getpid()) + "-";
  const auto state_path = dir / (stem + "state");
  const auto out_path = dir / (stem + "out");
  {
    std::ofstream f(state_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(state.data()),
            static_cast<std::streamsize>(state.size()));
  }
  const std::string command = std::string(ZERV_RESTART_MEMBER) + " " + state_path.string() + " " +
                              std::to_string(member_id) + " " + out_path.string();
  const int status = std::system(command.c_str());
  std::ifstream out(out_path);
  std::string line, transcript;
  int records = 0, refusals = 0;
  while (std::getline(out, line)) {
    transcript += line + "\n";
    if (line.rfind("frame ", 0) == 0 || line.rfind("sframe ", 0) == 0) {
      wire.add(line);
      ++records;
    }
    refusals += line.rfind("refused ", 0) == 0;
  }
  std::filesystem::remove(state_path);
  std::filesystem::remove(out_path);
  EXPECT_EQ(status, 0) << transcript;
  EXPECT_EQ(refusals, 3) << transcript;  // audio, control, SFrame encryptor
  EXPECT_EQ(records, 6) << transcript;   // three frames and three SFrame ciphertexts after update
}

TEST_F(RestartTest, NoKeyNoncePairRepeatsAcrossRestoresNodesAndProcesses) {
  // Bob sends under epoch 1 with his first node and SFrame session, and saves his state.
  const uint32_t session = zerv_sframe_session_create(
      bob.mls, 0, reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size());
  uint32_t encryptor = zerv_sframe_encryptor_create(bob.mls, session, bob.member_id, 0,
                                                    label_bytes().data(), kLabel.size());
  ASSERT_NE(encryptor, 0u) << last_error();
  for (int i = 0; i < 3; ++i) {
    wire.frame(bob, bob.send_audio());
    wire.sframe(bob.mls, take(zerv_sframe_encrypt(encryptor, kOpus, sizeof kOpus, nullptr, 0)));
  }
  const Bytes delivered = alice.send_audio();  // bob delivers it before his restart
  wire.frame(alice, delivered);
  ASSERT_EQ(bob.receive(delivered)[0].value("kind", ""), "payload_received");
  const Bytes state = take(zerv_mls_export_state(bob.mls));
  ASSERT_FALSE(state.empty()) << last_error();

  // The live participant goes on: a node made anew continues its streams' numbers, and a session
  // made anew continues the SFrame counter of the key.
  const Bytes before = bob.send_audio();
  wire.frame(bob, before);
  bob.make_node(gid);
  const Bytes after = bob.send_audio();
  wire.frame(bob, after);
  EXPECT_EQ(seq_of(after), seq_of(before) + 1);
  zerv_sframe_encryptor_free(encryptor);
  zerv_sframe_session_free(session);
  const uint32_t session2 =
      zerv_sframe_session_create(bob.mls, 0, label_bytes().data(), kLabel.size());
  encryptor = zerv_sframe_encryptor_create(bob.mls, session2, bob.member_id, 0,
                                           label_bytes().data(), kLabel.size());
  wire.sframe(bob.mls, take(zerv_sframe_encrypt(encryptor, kOpus, sizeof kOpus, nullptr, 0)));
  zerv_sframe_encryptor_free(encryptor);
  zerv_sframe_session_free(session2);

  // The same state restored twice in this process: neither copy sends, and neither delivers a
  // data frame again, while control messages still arrive.
  Seat copies[] = {restored(state), restored(state)};
  for (Seat& copy : copies) {
    EXPECT_TRUE(copy.send_audio().empty());
    EXPECT_TRUE(has_restored_text(last_error())) << last_error();
    EXPECT_TRUE(
        take(zerv_node_send_control(copy.node, copy.mls, 0, kAck, 0, 0, nullptr, 0)).empty());
    EXPECT_TRUE(has_restored_text(last_error())) << last_error();
    const uint32_t s = zerv_sframe_session_create(copy.mls, 0, label_bytes().data(), kLabel.size());
    EXPECT_NE(s, 0u) << last_error();  // receiving media goes on
    EXPECT_EQ(zerv_sframe_encryptor_create(copy.mls, s, copy.member_id, 0, label_bytes().data(),
                                           kLabel.size()),
              0u);
    EXPECT_TRUE(has_restored_text(last_error())) << last_error();
    zerv_sframe_session_free(s);
    EXPECT_NE(error_reason(copy.receive(delivered)).find("restored state"), std::string::npos);
    const Bytes ack =
        take(zerv_node_send_control(alice.node, alice.mls, 0, kAck, 0, 0, nullptr, 0));
    ASSERT_GT(ack.size(), 4u);
    const Bytes ack_frame(ack.begin() + 4, ack.end());
    wire.frame(alice, ack_frame);
    EXPECT_EQ(copy.receive(ack_frame)[0].value("kind", ""), "control");
  }

  // The same state in two fresh processes: each refuses to send, updates, then sends.
  run_in_fresh_process(state, bob.member_id, wire);
  run_in_fresh_process(state, bob.member_id, wire);

  // The step back to sending: the first copy's update, applied by the group.
  Seat& back = copies[0];
  const Bytes commit = take(zerv_mls_update(back.mls));
  ASSERT_FALSE(commit.empty()) << last_error();
  ASSERT_EQ(zerv_mls_process_message(alice.mls, commit.data(), commit.size()), 1) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(alice.mls)) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(back.mls)) << last_error();
  zerv_node_apply_transition(alice.node, 1);
  zerv_node_apply_transition(back.node, 1);
  const Bytes resumed = back.send_audio();
  wire.frame(back, resumed);
  EXPECT_EQ(alice.receive(resumed)[1].value("kind", ""), "payload_received");
  const uint32_t s = zerv_sframe_session_create(back.mls, 0, label_bytes().data(), kLabel.size());
  const uint32_t e = zerv_sframe_encryptor_create(back.mls, s, back.member_id, 0,
                                                  label_bytes().data(), kLabel.size());
  ASSERT_NE(e, 0u) << last_error();
  wire.sframe(back.mls, take(zerv_sframe_encrypt(e, kOpus, sizeof kOpus, nullptr, 0)));
  zerv_sframe_encryptor_free(e);
  zerv_sframe_session_free(s);

  for (Seat& copy : copies) copy.release();
  EXPECT_EQ(wire.size(), 6u + 1 + 2 + 1 + 2 + 12 + 2);
}

TEST_F(RestartTest, OnlyACommitOfItsOwnLetsARestoredMemberSendAgain) {
  // Saved with an update of its own pending: the commit in the state is no fresh one, since
  // another copy may merge the very same commit.
  ASSERT_FALSE(take(zerv_mls_update(bob.mls)).empty()) << last_error();
  const Bytes state = take(zerv_mls_export_state(bob.mls));
  Seat copy = restored(state);
  ASSERT_TRUE(zerv_mls_finalize_commit(copy.mls)) << last_error();
  zerv_node_apply_transition(copy.node, 1);
  EXPECT_TRUE(copy.send_audio().empty());
  EXPECT_TRUE(has_restored_text(last_error())) << last_error();

  // Following the group by another member's commit does not renew the keys either.
  ASSERT_TRUE(zerv_mls_clear_pending_commit(bob.mls));
  Seat fresh = restored(take(zerv_mls_export_state(bob.mls)));
  const Bytes kp = key_package(new_member("carol"));
  const InviteFull add =
      split_invite_full(take(zerv_mls_invite_full(alice.mls, kp.data(), kp.size())));
  ASSERT_EQ(zerv_mls_process_message(fresh.mls, add.commit.data(), add.commit.size()), 1)
      << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(fresh.mls)) << last_error();
  zerv_node_apply_transition(fresh.node, 1);
  EXPECT_TRUE(fresh.send_audio().empty());
  EXPECT_TRUE(has_restored_text(last_error())) << last_error();

  // Its own update, merged, does.
  ASSERT_FALSE(take(zerv_mls_update(fresh.mls)).empty()) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(fresh.mls)) << last_error();
  zerv_node_apply_transition(fresh.node, 2);
  EXPECT_FALSE(fresh.send_audio().empty()) << last_error();
  copy.release();
  fresh.release();
}

TEST_F(RestartTest, NodeAndParticipantMustShareGroupAndEpoch) {
  // A node whose participant has moved to another epoch, or another group, seals and opens
  // nothing: its frames would carry one epoch and be sealed under another's keys.
  const Bytes frame = alice.send_audio();
  ASSERT_FALSE(frame.empty()) << last_error();
  zerv_node_set_epoch(bob.node, 7);
  EXPECT_TRUE(bob.send_audio().empty());
  EXPECT_NE(last_error().find("the node is in epoch 7, this member in epoch 1"), std::string::npos)
      << last_error();
  zerv_node_set_epoch(bob.node, 1);
  EXPECT_FALSE(bob.send_audio().empty()) << last_error();

  // Bob's participant joins another group while his node stays in the first.
  Seat other;
  other.member_id = 3;
  other.mls = new_member("dave");
  const uint32_t solo = new_member("solo");
  const Bytes kp = key_package(solo);
  const Bytes welcome = take(zerv_mls_invite(other.mls, kp.data(), kp.size()));
  ASSERT_TRUE(zerv_mls_accept_welcome(solo, welcome.data(), welcome.size())) << last_error();
  const uint32_t foreign_node = zerv_node_create(2, gid.data());
  zerv_node_bootstrap_joiner(foreign_node, 1, 0);
  EXPECT_TRUE(take(zerv_node_send_control(foreign_node, solo, 0, kAck, 0, 0, nullptr, 0)).empty());
  EXPECT_NE(last_error().find("the node's group is not this member's group"), std::string::npos)
      << last_error();
  char* events = zerv_node_on_wire(foreign_node, solo, frame.data(), frame.size());
  const nlohmann::json j = nlohmann::json::parse(events);
  zerv_string_free(events);
  bool refused = false;
  for (const auto& ev : j) {
    refused |= ev.value("reason", "").find("the node's group is not this member's group") !=
               std::string::npos;
  }
  EXPECT_TRUE(refused) << j.dump();
  zerv_node_destroy(foreign_node);
  zerv_mls_destroy(solo);
  other.release();
}

TEST(NodeCreate, RefusesMemberIdsWhoseStreamIdsWrap) {
  const uint8_t gid[16] = {};
  const uint32_t ok = zerv_node_create(42949672, gid);
  EXPECT_NE(ok, 0u);
  zerv_node_destroy(ok);
  // 2^30 + 1 would share its stream ids with member 1 (100 × 2^30 wraps to 0 modulo 2^32).
  EXPECT_EQ(zerv_node_create(42949673, gid), 0u);
  EXPECT_EQ(last_error(), "member_id 42949673 too large: stream ids would wrap (at most 42949672)");
  EXPECT_EQ(zerv_node_create((1u << 30) + 1, gid), 0u);
}

}  // namespace
}  // namespace zerv::testing
