#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/c_api.h"
#include "mls/participant.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

using mls::MlsParticipant;

SecretBytes stream_key(uint32_t mls, uint8_t stream_type) {
  auto entry = ffi::registry<MlsParticipant>().lookup(mls);
  EXPECT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  auto key = entry->object.stream_key(stream_type);
  EXPECT_TRUE(key.has_value());
  return key ? *key : SecretBytes{};
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

TEST(Participant, CreatesDistinctMembersAtEpochZero) {
  uint32_t a = new_member("same");
  uint32_t b = new_member("same");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(zerv_mls_epoch(a), 0u);
  EXPECT_NE(group_id(a), group_id(b));
  Bytes kp = key_package(a);
  EXPECT_EQ(kp, key_package(a));
  EXPECT_NE(kp, key_package(b));
  ASSERT_GE(kp.size(), 4u);
  EXPECT_EQ(Bytes(kp.begin(), kp.begin() + 4), (Bytes{0, 1, 0, 1}));
  // Stream types have keys of their own.
  EXPECT_NE(stream_key(a, 0), stream_key(a, 1));
  destroy_all({a, b});
}

TEST(Participant, UnknownHandles) {
  uint32_t gone = new_member("gone");
  zerv_mls_destroy(gone);
  uint8_t id[16] = {};
  EXPECT_FALSE(zerv_mls_group_id(gone, id));
  EXPECT_EQ(last_error(), "invalid MLS handle");
  // The epoch query leaves the last error alone.
  EXPECT_EQ(zerv_mls_epoch(gone), 0u);
  EXPECT_EQ(last_error(), "invalid MLS handle");
  EXPECT_TRUE(take(zerv_mls_export_key_package(gone)).empty());
  EXPECT_EQ(last_error(), "invalid MLS handle");
  EXPECT_EQ(zerv_mls_process_message(gone, nullptr, 0), 0);
  EXPECT_FALSE(zerv_mls_finalize_commit(gone));
  EXPECT_EQ(last_error(), "invalid MLS handle");
  char* members = zerv_mls_members(gone);
  EXPECT_STREQ(members, "[]");
  zerv_string_free(members);
  EXPECT_EQ(last_error(), "invalid MLS handle");
  EXPECT_TRUE(take(zerv_mls_remove_identity(gone, id, 1)).empty());
  EXPECT_EQ(last_error(), "invalid MLS handle");
  zerv_mls_destroy(gone);  // ignored
}

TEST(Participant, RefusesOversizedInputsBeforeReadingThem) {
  uint32_t a = new_member("a");
  const uint8_t byte = 0;
  const size_t huge = (size_t{64} << 20) + 1;  // never read: refused on its length
  const std::string error = "input too large (67108865 bytes, at most 67108864)";
  EXPECT_TRUE(take(zerv_mls_invite_full(a, &byte, huge)).empty());
  EXPECT_EQ(last_error(), error);
  EXPECT_EQ(zerv_mls_process_message(a, &byte, huge), 0);
  EXPECT_EQ(last_error(), error);
  EXPECT_TRUE(take(zerv_mls_remove_identity(a, &byte, huge)).empty());
  EXPECT_EQ(last_error(), error);
  EXPECT_FALSE(zerv_mls_accept_welcome(a, &byte, huge));
  EXPECT_EQ(last_error(), error);
  EXPECT_EQ(zerv_mls_restore_state(&byte, huge), 0u);
  EXPECT_EQ(last_error(), error);
  EXPECT_EQ(zerv_mls_create(&byte, huge), 0u);
  EXPECT_EQ(last_error(), error);
  zerv_mls_destroy(a);
}

TEST(Participant, InviteAppliesAtOnceAndTheJoinerAgrees) {
  uint32_t a = new_member("a");
  uint32_t b = new_member("b");
  Bytes kp = key_package(b);
  Bytes welcome = take(zerv_mls_invite(a, kp.data(), kp.size()));
  ASSERT_FALSE(welcome.empty()) << last_error();
  EXPECT_EQ(zerv_mls_epoch(a), 1u);
  ASSERT_TRUE(zerv_mls_accept_welcome(b, welcome.data(), welcome.size())) << last_error();
  EXPECT_EQ(zerv_mls_epoch(b), 1u);
  EXPECT_EQ(group_id(b), group_id(a));
  for (uint8_t t = 0; t < 4; ++t) EXPECT_EQ(stream_key(a, t), stream_key(b, t));
  // Both key packages are used up: the joiner's by its join, the inviter's by its first member.
  for (uint32_t m : {a, b}) {
    EXPECT_TRUE(key_package(m).empty());
    EXPECT_EQ(last_error(), mls::kKeyPackageUsedText);
  }
  destroy_all({a, b});
}

TEST(Participant, InviteFullStaysPendingUntilFinalize) {
  std::vector<uint32_t> g = form_group(2);
  SecretBytes before = stream_key(g[0], 1);
  uint32_t c = new_member("c");
  Bytes kp = key_package(c);
  InviteFull r = split_invite_full(take(zerv_mls_invite_full(g[0], kp.data(), kp.size())));
  ASSERT_FALSE(r.commit.empty()) << last_error();
  EXPECT_EQ(zerv_mls_epoch(g[0]), 1u);

  // A second commit is refused while the first is pending, and allowed again after clear.
  uint32_t d = new_member("d");
  Bytes kp_d = key_package(d);
  EXPECT_TRUE(take(zerv_mls_invite_full(g[0], kp_d.data(), kp_d.size())).empty());
  EXPECT_TRUE(starts_with(last_error(), "mls engine: add_members: ")) << last_error();
  EXPECT_TRUE(take(zerv_mls_remove(g[0], 1)).empty());
  EXPECT_TRUE(starts_with(last_error(), "mls engine: remove_members: ")) << last_error();

  apply_everywhere({g[1]}, r.commit);
  ASSERT_TRUE(zerv_mls_finalize_commit(g[0]));
  ASSERT_TRUE(zerv_mls_accept_welcome(c, r.welcome.data(), r.welcome.size())) << last_error();
  for (uint32_t m : {g[0], g[1], c}) EXPECT_EQ(zerv_mls_epoch(m), 2u);
  EXPECT_EQ(stream_key(c, 1), stream_key(g[0], 1));
  EXPECT_EQ(stream_key(g[1], 1), stream_key(g[0], 1));
  EXPECT_NE(stream_key(g[0], 1), before);

  // Finalize with nothing pending changes nothing.
  EXPECT_TRUE(zerv_mls_finalize_commit(g[0]));
  EXPECT_EQ(zerv_mls_epoch(g[0]), 2u);
  destroy_all({g[0], g[1], c, d});
}

TEST(Participant, ClearDiscardsTheOwnCommit) {
  std::vector<uint32_t> g = form_group(3);
  ASSERT_FALSE(take(zerv_mls_remove(g[0], 1)).empty()) << last_error();
  EXPECT_TRUE(zerv_mls_clear_pending_commit(g[0]));
  EXPECT_EQ(zerv_mls_epoch(g[0]), 2u);
  // The leaf is still occupied: removing it again works.
  Bytes commit = take(zerv_mls_remove(g[0], 1));
  ASSERT_FALSE(commit.empty()) << last_error();
  destroy_all(g);
}

TEST(Participant, RemoveChecksTheLeafAgainstTheTreeWidth) {
  std::vector<uint32_t> g = form_group(4);  // leaves 0..3
  Bytes commit = take(zerv_mls_remove(g[0], 1));
  ASSERT_FALSE(commit.empty()) << last_error();
  apply_everywhere({g[2], g[3]}, commit);
  ASSERT_TRUE(zerv_mls_finalize_commit(g[0]));
  // The removed member saw its removal and can do nothing more in the group.
  ASSERT_EQ(zerv_mls_process_message(g[1], commit.data(), commit.size()), 5) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(g[1])) << last_error();
  EXPECT_TRUE(take(zerv_mls_remove(g[1], 2)).empty());
  EXPECT_EQ(last_error(), mls::kRemovedText);

  struct Case {
    uint32_t leaf;
    std::string error;  // empty: succeeds
  } cases[] = {
      {4, "mls engine: leaf_index 4 out of range (group size 3)"},
      {99, "mls engine: leaf_index 99 out of range (group size 3)"},
      {1, "mls engine: remove_members: leaf 1 is blank"},
      {0, "mls engine: remove_members: a member cannot remove its own leaf"},
      {3, ""},  // above the member count, still removable
  };
  for (const Case& c : cases) {
    Bytes out = take(zerv_mls_remove(g[0], c.leaf));
    if (c.error.empty()) {
      EXPECT_FALSE(out.empty()) << c.leaf << ": " << last_error();
    } else {
      EXPECT_TRUE(out.empty()) << c.leaf;
      EXPECT_EQ(last_error(), c.error);
    }
  }
  destroy_all(g);
}

TEST(Participant, ProcessRefusesWhatIsNotACurrentProtocolMessage) {
  std::vector<uint32_t> g = form_group(3);
  uint32_t d = new_member("d");
  Bytes kp = key_package(d);
  InviteFull r = split_invite_full(take(zerv_mls_invite_full(g[0], kp.data(), kp.size())));
  Bytes longer = r.commit;
  longer.push_back(0);

  struct Case {
    const char* name;
    Bytes message;
    std::string prefix;
  } cases[] = {
      {"trailing byte", longer, "mls engine: msg parse: "},
      {"empty", {}, "mls engine: msg parse: "},
      {"welcome", r.welcome, "mls engine: expected protocol message, got Welcome"},
      {"key package", {}, "mls engine: msg parse: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zerv_mls_process_message(g[1], c.message.data(), c.message.size()), 0) << c.name;
    EXPECT_TRUE(starts_with(last_error(), c.prefix)) << c.name << ": " << last_error();
  }
  EXPECT_FALSE(zerv_mls_accept_welcome(d, r.commit.data(), r.commit.size()));
  EXPECT_TRUE(starts_with(last_error(), "mls engine: expected welcome, got PrivateMessage"))
      << last_error();

  // One commit is held at a time.
  Bytes rival = take(zerv_mls_remove(g[2], 0));
  ASSERT_EQ(zerv_mls_process_message(g[1], r.commit.data(), r.commit.size()), 1) << last_error();
  EXPECT_EQ(zerv_mls_process_message(g[1], rival.data(), rival.size()), 0);
  EXPECT_EQ(last_error(), mls::kCommitHeldText);
  // While it is held, no commit for the ending epoch can be built.
  EXPECT_TRUE(take(zerv_mls_invite_full(g[1], kp.data(), kp.size())).empty());
  EXPECT_EQ(last_error(), "transition in progress: pending staged commit exists");
  EXPECT_TRUE(take(zerv_mls_remove(g[1], 2)).empty());
  EXPECT_EQ(last_error(), "transition in progress: pending staged commit exists");
  ASSERT_TRUE(zerv_mls_finalize_commit(g[1]));
  EXPECT_EQ(zerv_mls_epoch(g[1]), 3u);

  // The same commit again is for a past epoch.
  EXPECT_EQ(zerv_mls_process_message(g[1], r.commit.data(), r.commit.size()), 0);
  EXPECT_TRUE(starts_with(last_error(), "mls engine: process: ")) << last_error();
  destroy_all({g[0], g[1], g[2], d});
}

TEST(Participant, FinalizeOfAReceivedCommitDropsTheOwnOne) {
  std::vector<uint32_t> g = form_group(3);
  Bytes mine = take(zerv_mls_remove(g[1], 2));
  ASSERT_FALSE(mine.empty()) << last_error();
  Bytes theirs = take(zerv_mls_remove(g[0], 2));
  ASSERT_FALSE(theirs.empty()) << last_error();
  ASSERT_EQ(zerv_mls_process_message(g[1], theirs.data(), theirs.size()), 1) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(g[1])) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(g[0])) << last_error();
  EXPECT_EQ(zerv_mls_epoch(g[1]), 3u);
  EXPECT_EQ(stream_key(g[0], 2), stream_key(g[1], 2));
  // Nothing of the old commit is left: a new one can be built at once.
  EXPECT_FALSE(take(zerv_mls_remove(g[1], 0)).empty()) << last_error();
  destroy_all(g);
}

TEST(Participant, WelcomeForAnotherKeyPackageLeavesTheGroupAlone) {
  uint32_t a = new_member("a");
  uint32_t b = new_member("b");
  uint32_t c = new_member("c");
  Bytes kp = key_package(b);
  Bytes welcome = take(zerv_mls_invite(a, kp.data(), kp.size()));
  Bytes own_group = group_id(c);
  EXPECT_FALSE(zerv_mls_accept_welcome(c, welcome.data(), welcome.size()));
  EXPECT_TRUE(starts_with(last_error(), "mls engine: staged: ")) << last_error();
  EXPECT_EQ(group_id(c), own_group);
  EXPECT_EQ(zerv_mls_epoch(c), 0u);
  destroy_all({a, b, c});
}

// A key package brings its member into one group. Once the member is in a group with others (it
// joined one, or added a member to its own), a Welcome moves it nowhere: refused while it is
// active there, and impossible to open afterwards, since the key package's private keys are gone.
TEST(Participant, AWelcomeMovesNoMemberOutOfItsGroup) {
  const uint32_t a = new_member("a");
  const uint32_t b = new_member("b");
  const uint32_t x = new_member("x");
  // Both key packages were public before they were used; x keeps them.
  const Bytes kp_a = key_package(a);
  const Bytes kp_b = key_package(b);
  const Bytes welcome = take(zerv_mls_invite(a, kp_b.data(), kp_b.size()));
  ASSERT_TRUE(zerv_mls_accept_welcome(b, welcome.data(), welcome.size())) << last_error();
  // x invites each of them into its own group (never finalized: x stays alone).
  auto welcome_from_x = [x](const Bytes& kp) {
    const InviteFull r = split_invite_full(take(zerv_mls_invite_full(x, kp.data(), kp.size())));
    EXPECT_TRUE(zerv_mls_clear_pending_commit(x)) << last_error();
    return r.welcome;
  };
  struct Case {
    const char* name;
    uint32_t member;
    Bytes welcome;
  };
  const Case cases[] = {
      {"the creator, to its key package", a, welcome_from_x(kp_a)},
      {"the joiner, a second Welcome to its key package", b, welcome_from_x(kp_b)},
  };
  // Group, epoch and (for members still in a group) its keys stay as they were.
  auto refused = [&](std::string_view error, bool in_group) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(c.welcome.empty());
      const Bytes id = group_id(c.member);
      const uint64_t epoch = zerv_mls_epoch(c.member);
      const SecretBytes key = in_group ? stream_key(c.member, 1) : SecretBytes{};
      EXPECT_FALSE(zerv_mls_accept_welcome(c.member, c.welcome.data(), c.welcome.size()));
      EXPECT_EQ(last_error(), error);
      EXPECT_EQ(group_id(c.member), id);
      EXPECT_EQ(zerv_mls_epoch(c.member), epoch);
      if (in_group) {
        EXPECT_EQ(stream_key(c.member, 1), key);
      }
      EXPECT_TRUE(key_package(c.member).empty());
      EXPECT_EQ(last_error(), mls::kKeyPackageUsedText);
    }
  };
  // While both are active in their group.
  ASSERT_NO_FATAL_FAILURE(refused(mls::kInGroupText, true));
  // Once b is removed and a is alone again, either may join another group, but neither key
  // package opens anything any more.
  const Bytes removal = take(zerv_mls_remove(a, 1));
  ASSERT_EQ(zerv_mls_process_message(b, removal.data(), removal.size()), 5) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(b)) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(a)) << last_error();
  ASSERT_NO_FATAL_FAILURE(refused(mls::kKeyPackageUsedText, false));
  destroy_all({a, b, x});
}

}  // namespace
}  // namespace zerv::testing
