// Attacks by a member of the group, made with its real keys and sent through the C interface:
// nothing it sends may change another member's state unless it is authenticated and valid, and no
// member may be silenced by it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/c_api.h"
#include "reliability/group_keys.h"
#include "reliability/hostile_builder.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

using mls::AuthenticatedContent;
using mls::Commit;
using mls::Proposal;
using mls::ProposalOrRef;
namespace wire_format = mls::wire_format;
namespace content_type = mls::content_type;

constexpr uint32_t kAttacker = 3;  // leaf of the hostile member in a group of four

ProposalOrRef remove_leaf(uint32_t leaf) { return {Proposal{mls::Remove{leaf}}}; }

struct Snapshot {
  uint64_t epoch;
  std::vector<Bytes> keys;
  bool operator==(const Snapshot&) const = default;
};

class HostileMemberTest : public ::testing::Test {
 protected:
  void SetUp() override { members_ = form_group(4); }
  void TearDown() override { destroy_all(members_); }

  Snapshot snapshot(uint32_t m) const { return {zerv_mls_epoch(m), epoch_keys(m)}; }

  std::vector<uint32_t> victims() const {
    std::vector<uint32_t> out = members_;
    out.erase(out.begin() + kAttacker);
    return out;
  }

  // Every victim refuses the message with a text containing `error` (`error_named` at the member
  // whose leaf the message names) and is left as it was, with nothing held that a finalize would
  // apply.
  void refused_by_all(const Bytes& message, const std::string& error,
                      std::optional<uint32_t> named = {}, const std::string& error_named = {}) {
    for (uint32_t v : victims()) {
      const std::string& expected = named && members_[*named] == v ? error_named : error;
      const Snapshot before = snapshot(v);
      EXPECT_EQ(zerv_mls_process_message(v, message.data(), message.size()), 0);
      const std::string text = last_error();
      EXPECT_EQ(text, "mls engine: process: " + expected);
      EXPECT_TRUE(zerv_mls_finalize_commit(v)) << last_error();
      EXPECT_EQ(snapshot(v), before);
    }
  }

  // `committer` adds a fresh member; every member, the attacker included, follows and agrees.
  void genuine_commit(uint32_t committer) {
    ASSERT_NO_FATAL_FAILURE(add_member(members_, committer, "joiner-" + std::to_string(added_++)));
    const Snapshot first = snapshot(members_[0]);
    for (uint32_t m : members_) EXPECT_EQ(snapshot(m), first) << "member " << m;
  }

  HostileBuilder attacker() const { return HostileBuilder(members_[kAttacker], kAttacker); }

  std::vector<uint32_t> members_;
  int added_ = 0;
};

// Each message is built by the attacker with its real keys for the current epoch; `named` is the
// member whose name it abuses (or a bystander), who must then still be heard.
TEST_F(HostileMemberTest, WellFramedHostileMessagesAreRefusedAndSilenceNobody) {
  const Bytes kp_bytes = key_package(new_member("never-joins"));
  mls::TlsReader kp_reader(kp_bytes);
  const mls::KeyPackage kp = mls::KeyPackage::decode(kp_reader);
  const ProposalOrRef add{Proposal{mls::Add{kp}}};

  using Build = std::function<Bytes(HostileBuilder&)>;
  auto signed_commit = [](std::vector<ProposalOrRef> proposals) -> Build {
    return [proposals](HostileBuilder& b) {
      return b.private_message(
          b.sign(b.content(Commit{proposals, std::nullopt}), wire_format::kPrivateMessage));
    };
  };
  // A varint of 2^30 - 1, the largest count the encoding has, before a few bytes.
  const Bytes huge_count{0xBF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  constexpr const char* kOwnLeaf = "message names this member's own leaf";
  struct Case {
    const char* name;
    Build build;
    const char* error;
    uint32_t named;              // sends the next genuine commit
    bool forged_sender = false;  // the message names `named` as its sender
  };
  const Case cases[] = {
      {"commit removing a leaf past the tree", signed_commit({remove_leaf(99)}),
       "remove of a blank or missing leaf", 0},
      {"commit removing its own committer", signed_commit({remove_leaf(kAttacker)}),
       "commit removes the committer", 1},
      {"commit removing one leaf twice", signed_commit({remove_leaf(1), remove_leaf(1)}),
       "two changes to the same leaf", 1},
      {"commit adding one key package twice", signed_commit({add, add}),
       "two adds of the same client", 2},
      {"commit by reference to a proposal nobody sent",
       signed_commit({ProposalOrRef{mls::ProposalRef(32, 0xAB)}}),
       "commit refers to an unknown proposal", 0},
      {"commit without a path that needs one", signed_commit({remove_leaf(2)}),
       "commit lacks a required path", 2},
      {"valid add under a confirmation tag of its own", signed_commit({add}),
       "bad confirmation tag", 0},
      {"forged sender data: member 1's ratchet under the attacker's signature",
       [](HostileBuilder& b) {
         return b.private_message(b.sign(b.content(Commit{{remove_leaf(2)}, std::nullopt}, 1),
                                         wire_format::kPrivateMessage),
                                  1, 0);
       },
       "invalid signature", 1, true},
      {"forged sender data: member 2, 900 generations ahead",
       [](HostileBuilder& b) {
         return b.private_message(b.sign(b.content(Commit{{remove_leaf(0)}, std::nullopt}, 2),
                                         wire_format::kPrivateMessage),
                                  2, 900);
       },
       "invalid signature", 2, true},
      {"commit whose proposal list claims 2^30 - 1 bytes",
       [&](HostileBuilder& b) {
         return b.seal(huge_count, content_type::kCommit, kAttacker, 0, b.context().epoch);
       },
       "malformed private content: vector length exceeds available data", 0},
      {"application data claiming 2^30 - 1 bytes",
       [&](HostileBuilder& b) {
         return b.seal(huge_count, content_type::kApplication, kAttacker, 0, b.context().epoch);
       },
       "malformed private content: vector length exceeds available data", 0},
      {"signed commit with non-zero padding",
       [](HostileBuilder& b) {
         const AuthenticatedContent ac = b.sign(b.content(Commit{{remove_leaf(2)}, std::nullopt}),
                                                wire_format::kPrivateMessage);
         Bytes plain = mls::PrivateMessageContent{ac.content.body, ac.auth}.encode(0);
         plain.insert(plain.end(), {0, 0, 1});
         return b.seal(plain, content_type::kCommit, kAttacker, 0, b.context().epoch);
       },
       "malformed private content: non-zero padding in private message content", 1},
      {"signed commit sealed for the next epoch",
       [](HostileBuilder& b) {
         AuthenticatedContent ac = b.sign(b.content(Commit{{remove_leaf(2)}, std::nullopt}),
                                          wire_format::kPrivateMessage);
         const Bytes plain = mls::PrivateMessageContent{ac.content.body, ac.auth}.encode(0);
         return b.seal(plain, content_type::kCommit, kAttacker, 0, b.context().epoch + 1);
       },
       "message for epoch EPOCH", 0},
      {"PublicMessage commit with a real membership tag",
       [](HostileBuilder& b) {
         return b.public_message(b.sign(b.content(Commit{{remove_leaf(2)}, std::nullopt}),
                                        wire_format::kPublicMessage));
       },
       "handshake messages must be sent as PrivateMessage", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileBuilder b = attacker();
    std::string error = c.error;
    if (const size_t at = error.find("EPOCH"); at != std::string::npos) {
      const uint64_t e = b.context().epoch;
      error.replace(at, 5, std::to_string(e + 1) + ", group is at epoch " + std::to_string(e));
    }
    ASSERT_NO_FATAL_FAILURE(refused_by_all(
        c.build(b), error, c.forged_sender ? std::optional(c.named) : std::nullopt, kOwnLeaf));
    ASSERT_NO_FATAL_FAILURE(genuine_commit(members_[c.named]));
  }
}

// A proposal is authenticated but is never committed behind a member's back: the next commit of
// another member leaves the proposed removal out, and the member it named stays in step.
TEST_F(HostileMemberTest, ProposalsFromAMemberAreNotCommittedForOthers) {
  HostileBuilder b = attacker();
  const Bytes proposal =
      b.private_message(b.sign(b.content(Proposal{mls::Remove{1}}), wire_format::kPrivateMessage));
  for (uint32_t v : victims()) {
    const Snapshot before = snapshot(v);
    EXPECT_EQ(zerv_mls_process_message(v, proposal.data(), proposal.size()), 3) << last_error();
    EXPECT_EQ(snapshot(v), before);
  }
  ASSERT_NO_FATAL_FAILURE(genuine_commit(members_[0]));
  EXPECT_EQ(members_.size(), 5u);
}

// Replayed and stale commits: a second delivery while the first is held, after it was applied,
// and the losing commit of two made in the same epoch.
TEST_F(HostileMemberTest, ReplayedAndStaleCommitsChangeNothing) {
  const Bytes winner = take(zerv_mls_remove(members_[1], kAttacker));
  const Bytes loser = take(zerv_mls_remove(members_[2], kAttacker));
  ASSERT_FALSE(winner.empty() || loser.empty()) << last_error();
  const uint32_t m0 = members_[0];
  ASSERT_EQ(zerv_mls_process_message(m0, winner.data(), winner.size()), 1) << last_error();
  const Snapshot holding = snapshot(m0);
  EXPECT_EQ(zerv_mls_process_message(m0, winner.data(), winner.size()), 0);
  EXPECT_EQ(last_error(), mls::kCommitHeldText);
  EXPECT_EQ(snapshot(m0), holding);

  for (uint32_t m : {members_[0], members_[2], members_[3]}) {
    if (m != m0) {
      // The removed attacker is told that the commit removes it.
      ASSERT_EQ(zerv_mls_process_message(m, winner.data(), winner.size()),
                m == members_[kAttacker] ? 5 : 1)
          << last_error();
    }
    ASSERT_TRUE(zerv_mls_finalize_commit(m)) << last_error();
  }
  ASSERT_TRUE(zerv_mls_finalize_commit(members_[1])) << last_error();
  zerv_mls_destroy(members_[3]);
  members_.pop_back();

  struct Case {
    const char* name;
    const Bytes& message;
  };
  for (const Case& c : {Case{"replay of the applied commit", winner},
                        Case{"the losing commit of the last epoch", loser}}) {
    SCOPED_TRACE(c.name);
    for (uint32_t m : members_) {
      const Snapshot before = snapshot(m);
      EXPECT_EQ(zerv_mls_process_message(m, c.message.data(), c.message.size()), 0);
      EXPECT_NE(last_error().find("mls engine: process: "), std::string::npos) << last_error();
      EXPECT_TRUE(zerv_mls_finalize_commit(m)) << last_error();
      EXPECT_EQ(snapshot(m), before);
    }
  }
  ASSERT_NO_FATAL_FAILURE(genuine_commit(members_[2]));
}

// Two commits of one epoch reach a member: in an honest race of two committers, or when a member
// gets a commit of its own in first. The second one, and any replay of the held one, is refused
// before its sender's key for it is used, so once the host has cleared the commit it does not
// want, the one it wants still goes through.
TEST_F(HostileMemberTest, ACommitHeldFirstDoesNotSpoilTheWantedOne) {
  struct Case {
    const char* name;
    size_t first;  // whose commit arrives first at member 0; member 1's is the wanted one
  };
  for (const Case& c : {Case{"honest race", 2}, Case{"rogue commit", kAttacker}}) {
    SCOPED_TRACE(c.name);
    const uint32_t m0 = members_[0];
    const Bytes first = take(zerv_mls_update(members_[c.first]));
    const Bytes wanted = take(zerv_mls_update(members_[1]));
    ASSERT_FALSE(first.empty() || wanted.empty()) << last_error();
    ASSERT_EQ(zerv_mls_process_message(m0, first.data(), first.size()), 1) << last_error();
    const Snapshot holding = snapshot(m0);
    for (const Bytes* again : {&wanted, &first, &wanted}) {
      EXPECT_EQ(zerv_mls_process_message(m0, again->data(), again->size()), 0);
      EXPECT_EQ(last_error(), mls::kCommitHeldText);
      EXPECT_EQ(snapshot(m0), holding);
    }
    ASSERT_TRUE(zerv_mls_clear_pending_commit(m0)) << last_error();
    for (uint32_t m : members_) {
      if (m != members_[1]) {
        ASSERT_EQ(zerv_mls_process_message(m, wanted.data(), wanted.size()), 1) << last_error();
      }
      ASSERT_TRUE(zerv_mls_finalize_commit(m)) << last_error();
    }
    const Snapshot after = snapshot(m0);
    EXPECT_NE(after, holding);
    for (uint32_t m : members_) EXPECT_EQ(snapshot(m), after) << "member " << m;
  }
  ASSERT_NO_FATAL_FAILURE(genuine_commit(members_[0]));
}

}  // namespace
}  // namespace zerv::testing
