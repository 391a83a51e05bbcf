// Who is in the group: the member list, removal by identity, and what a removed member sees.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "common/c_api.h"
#include "mls/participant.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

using nlohmann::json;

std::string members_text(uint32_t mls) {
  char* text = zerv_mls_members(mls);
  std::string out(text);
  zerv_string_free(text);
  return out;
}

json members(uint32_t mls) { return json::parse(members_text(mls)); }

// The member list as "leaf:identity" entries, the own one marked with a star.
std::vector<std::string> roster(uint32_t mls) {
  std::vector<std::string> out;
  for (const json& m : members(mls)) {
    const Result<Bytes> id = base64::decode(m.at("identity_b64").get<std::string>());
    EXPECT_TRUE(id.has_value());
    out.push_back(std::to_string(m.at("leaf").get<uint32_t>()) + ":" +
                  std::string(id->begin(), id->end()) + (m.at("self").get<bool>() ? "*" : ""));
  }
  return out;
}

Bytes remove_identity(uint32_t mls, std::string_view identity) {
  return take(zerv_mls_remove_identity(mls, reinterpret_cast<const uint8_t*>(identity.data()),
                                       identity.size()));
}

TEST(Members, EveryMemberListsTheSameLeavesAndMarksItsOwn) {
  std::vector<uint32_t> g = form_group(3);
  EXPECT_EQ(roster(g[0]), (std::vector<std::string>{"0:member-0*", "1:member-1", "2:member-2"}));
  EXPECT_EQ(roster(g[2]), (std::vector<std::string>{"0:member-0", "1:member-1", "2:member-2*"}));
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(members_text(g[1]), R"([{"leaf":0,"identity_b64":"bWVtYmVyLTA=","self":false},)"
                                R"({"leaf":1,"identity_b64":"bWVtYmVyLTE=","self":true},)"
                                R"({"leaf":2,"identity_b64":"bWVtYmVyLTI=","self":false}])");

  // Leaves are not join order: after a removal the next member takes the blank leaf.
  const Bytes commit = remove_identity(g[0], "member-1");
  ASSERT_FALSE(commit.empty()) << last_error();
  apply_everywhere({g[2]}, commit);
  ASSERT_TRUE(zerv_mls_finalize_commit(g[0])) << last_error();
  EXPECT_EQ(roster(g[2]), (std::vector<std::string>{"0:member-0", "2:member-2*"}));
  std::vector<uint32_t> in{g[0], g[2]};
  const uint32_t late = add_member(in, g[0], "late");
  EXPECT_EQ(roster(late), (std::vector<std::string>{"0:member-0", "1:late*", "2:member-2"}));
  EXPECT_EQ(roster(g[0]), (std::vector<std::string>{"0:member-0*", "1:late", "2:member-2"}));
  destroy_all({g[0], g[1], g[2], late});
}

// The list is the tree of the applied epoch: a commit that is only held, one that failed to
// authenticate, or one dropped again changes nothing in it.
TEST(Members, OnlyAnAppliedCommitChangesTheList) {
  std::vector<uint32_t> g = form_group(2);
  const uint32_t joiner = new_member("joiner");
  const Bytes kp = key_package(joiner);
  const InviteFull add = split_invite_full(take(zerv_mls_invite_full(g[0], kp.data(), kp.size())));
  const std::vector<std::string> before = roster(g[1]);
  ASSERT_EQ(before.size(), 2u);
  // The inviter's own pending commit is not the group either.
  EXPECT_EQ(roster(g[0]).size(), 2u);

  Bytes forged = add.commit;
  forged[forged.size() / 2] ^= 1;
  EXPECT_EQ(zerv_mls_process_message(g[1], forged.data(), forged.size()), 0);
  EXPECT_EQ(roster(g[1]), before);
  ASSERT_EQ(zerv_mls_process_message(g[1], add.commit.data(), add.commit.size()), 1)
      << last_error();
  EXPECT_EQ(roster(g[1]), before);
  ASSERT_TRUE(zerv_mls_clear_pending_commit(g[1])) << last_error();
  EXPECT_EQ(roster(g[1]), before);
  destroy_all({g[0], g[1], joiner});
}

TEST(Members, RemovalByIdentityNamesExactlyOneOtherMember) {
  // Identities are the members' own choice: two members may carry the same one.
  std::vector<uint32_t> g = form_group(2);
  add_member(g, g[0], "twin");
  add_member(g, g[0], "twin");
  const uint32_t own_twin = g[2];
  struct Case {
    const char* name;
    uint32_t by;
    std::string identity;
    std::string error;
  } cases[] = {
      {"unknown", g[0], "nobody", "mls engine: remove_members: no member has this identity"},
      {"a prefix of an identity", g[0], "member",
       "mls engine: remove_members: no member has this identity"},
      {"empty", g[0], "", "mls engine: remove_members: no member has this identity"},
      {"own identity", g[1], "member-1",
       "mls engine: remove_members: a member cannot remove its own leaf"},
      {"ambiguous", g[0], "twin",
       "mls engine: remove_members: 2 members have this identity (leaves 2, 3): remove one by "
       "leaf"},
      {"ambiguous, one of them the caller", own_twin, "twin",
       "mls engine: remove_members: 2 members have this identity (leaves 2, 3): remove one by "
       "leaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(remove_identity(c.by, c.identity).empty());
    EXPECT_EQ(last_error(), c.error);
    // Nothing is left pending: an update can still be built and dropped.
    EXPECT_FALSE(take(zerv_mls_update(c.by)).empty()) << last_error();
    EXPECT_TRUE(zerv_mls_clear_pending_commit(c.by));
  }
  EXPECT_EQ(zerv_mls_epoch(g[0]), 3u);

  // The host resolves the ambiguity with the leaf from the list.
  EXPECT_FALSE(take(zerv_mls_remove(g[0], 3)).empty()) << last_error();
  ASSERT_TRUE(zerv_mls_clear_pending_commit(g[0]));
  // While a received commit is held, nothing is built.
  const Bytes held = take(zerv_mls_update(g[1]));
  ASSERT_EQ(zerv_mls_process_message(g[0], held.data(), held.size()), 1) << last_error();
  EXPECT_TRUE(remove_identity(g[0], "member-1").empty());
  EXPECT_EQ(last_error(), mls::kTransitionInProgressText);
  destroy_all(g);
}

// A removed member learns it from the call that processes the commit, and once the commit is
// applied it is out of the group: nothing it does reaches the group again.
TEST(Members, TheRemovedMemberIsToldAndThenOut) {
  std::vector<uint32_t> g = form_group(3);
  const Bytes commit = remove_identity(g[0], "member-1");
  ASSERT_FALSE(commit.empty()) << last_error();
  EXPECT_EQ(zerv_mls_process_message(g[2], commit.data(), commit.size()), 1) << last_error();
  EXPECT_EQ(zerv_mls_process_message(g[1], commit.data(), commit.size()), 5) << last_error();
  // Held, not applied: until finalize it is still the member it was.
  EXPECT_EQ(roster(g[1]).size(), 3u);

  // A host that restarts between the two calls finds the removal held in the saved state.
  const Bytes saved = take(zerv_mls_export_state(g[1]));
  const uint32_t copy = zerv_mls_restore_state(saved.data(), saved.size());
  ASSERT_NE(copy, 0u) << last_error();

  const uint32_t node = zerv_node_create(2, group_id(g[1]).data());
  ASSERT_TRUE(zerv_node_bootstrap_joiner(node, zerv_mls_epoch(g[1]), 0)) << last_error();
  for (uint32_t m : {g[0], g[2], g[1], copy}) ASSERT_TRUE(zerv_mls_finalize_commit(m)) << m;
  EXPECT_EQ(roster(g[2]), (std::vector<std::string>{"0:member-0", "2:member-2*"}));

  for (uint32_t out : {g[1], copy}) {
    SCOPED_TRACE(out == copy ? "restored copy" : "removed member");
    EXPECT_EQ(members_text(out), "[]");
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(zerv_mls_epoch(out), 3u);
    const std::string removed(mls::kRemovedText);
    EXPECT_TRUE(take(zerv_mls_update(out)).empty());
    EXPECT_EQ(last_error(), removed);
    EXPECT_TRUE(take(zerv_mls_remove(out, 0)).empty());
    EXPECT_EQ(last_error(), removed);
    EXPECT_TRUE(remove_identity(out, "member-0").empty());
    EXPECT_EQ(last_error(), removed);
    const uint32_t other = new_member("other");
    const Bytes kp = key_package(other);
    EXPECT_TRUE(take(zerv_mls_invite_full(out, kp.data(), kp.size())).empty());
    EXPECT_EQ(last_error(), removed);
    zerv_mls_destroy(other);
    EXPECT_EQ(zerv_sframe_session_create(out, 0, nullptr, 0), 0u);
    EXPECT_NE(last_error().find("removed from the group"), std::string::npos) << last_error();
  }
  // Its node seals nothing more.
  EXPECT_TRUE(take(zerv_node_send_control(node, g[1], 0, 9, 0, 0, nullptr, 0)).empty());
  EXPECT_EQ(last_error(), "mls: mls engine: frame: this member is no longer in its group");
  // And the group's next commit does not reach it.
  const Bytes next = take(zerv_mls_update(g[0]));
  ASSERT_FALSE(next.empty()) << last_error();
  EXPECT_EQ(zerv_mls_process_message(g[1], next.data(), next.size()), 0);
  EXPECT_EQ(last_error(), "mls engine: process: this member was removed from the group");
  zerv_node_destroy(node);
  destroy_all({g[0], g[1], g[2], copy});
}

}  // namespace
}  // namespace zerv::testing
