// The stored tree follows every change of width, and a staged commit's tree changes are applied
// only when they give the tree its next epoch names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group_fixture.h"

namespace zerv::mls::testing {
namespace {

Bytes page_key(ByteView group_id, uint32_t page) {
  Bytes id = to_bytes(group_id);
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(page >> shift));
  return Storage::key(storage_kind::kGroupTreePage, id);
}

class GroupStoreTest : public GroupTest {
 protected:
  // Loads alice's group from a copy of her storage and checks it is the group she holds.
  void expect_loads_back() {
    Storage copy;
    copy.fill(alice.storage.list());
    Result<Group> loaded = Group::load(copy, alice.group->group_id(), fixed_clock());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->tree().tree_hash(), alice.group->tree().tree_hash());
    EXPECT_EQ(loaded->member_count(), alice.group->member_count());
    EXPECT_EQ(to_bytes(loaded->epoch_authenticator()), to_bytes(alice.group->epoch_authenticator()));
  }
  bool page_stored(uint32_t page) {
    return alice.storage.contains(page_key(alice.group->group_id(), page));
  }
};

// 40 members need a tree of 127 nodes, two pages; after 31 leave, 31 nodes in one page remain
// and the second page must be gone, or a later load would read a page of another width.
TEST_F(GroupStoreTest, StoredTreeFollowsGrowthAndShrinking) {
  create(alice);
  expect_loads_back();
  Storage scratch;
  CommitOptions grow;
  for (int i = 0; i < 39; ++i) {
    Signer s = Signer::generate();
    s.store(scratch);
    grow.add.push_back(*build_key_package(scratch, s, Credential::basic({uint8_t(i)}), kNow));
  }
  commit(alice, grow, {});
  EXPECT_EQ(alice.group->tree().node_count(), 127u);
  EXPECT_TRUE(page_stored(1));
  expect_loads_back();

  commit(alice, with_path(), {});  // rewrites only pages on alice's path
  expect_loads_back();

  CommitOptions shrink;
  for (uint32_t leaf = 9; leaf < 40; ++leaf) shrink.remove.push_back(leaf);
  commit(alice, shrink, {});
  EXPECT_EQ(alice.group->tree().node_count(), 31u);
  EXPECT_TRUE(page_stored(0));
  EXPECT_FALSE(page_stored(1));
  expect_loads_back();

  Group::forget(alice.storage, alice.group->group_id());
  EXPECT_FALSE(page_stored(0));
  EXPECT_FALSE(Group::stored(alice.storage, alice.group->group_id()));
}

// A staged commit carries its tree as changes; changes that do not give the next epoch's tree
// (altered in storage) are refused when the group is loaded, and the genuine ones are applied.
TEST_F(GroupStoreTest, LoadRefusesHeldTreeChangesThatDoNotFit) {
  create(alice);
  join(bob, *commit(alice, adding(bob.kp), {}).welcome);
  join(carol, *commit(alice, adding(carol.kp), {&bob}).welcome);
  Result<CommitOutput> out = alice.group->commit(removing(2));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  Result<ProcessedMessage> p = bob.group->process(encode_one(out->commit));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  const StagedCommit& staged = *bob.group->received_commit();
  ASSERT_FALSE(staged.tree_changes.nodes.empty());

  struct Case {
    std::string name;
    std::function<void(RatchetTree::Changes&)> damage;
  };
  const std::vector<Case> cases = {
      {"a change dropped", [](auto& c) { c.nodes.pop_back(); }},
      {"a node blanked", [](auto& c) { c.nodes.front().second.reset(); }},
      {"width not a power of two", [](auto& c) { c.leaf_count = 3; }},
      {"width of another tree", [](auto& c) { c.leaf_count = 8; }},
      {"index outside the width", [](auto& c) { c.nodes.emplace_back(1000, std::nullopt); }},
      {"a leaf at a parent's place",
       [&](auto& c) { c.nodes.emplace_back(1, Node{*alice.group->member(LeafIndex(0))}); }},
  };
  const Bytes key = Storage::key(storage_kind::kHeldCommit, bob.group->group_id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedCommit bad = staged.clone();
    c.damage(bad.tree_changes);
    Storage copy;
    copy.fill(bob.storage.list());
    copy.put(key, encode_secret(bad));
    EXPECT_FALSE(Group::load(copy, bob.group->group_id(), fixed_clock()).has_value());
  }
  Storage copy;
  copy.fill(bob.storage.list());
  Result<Group> loaded = Group::load(copy, bob.group->group_id(), fixed_clock());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_NE(loaded->received_commit(), nullptr);
  ASSERT_TRUE(loaded->finalize_commit().has_value());
  ASSERT_TRUE(alice.group->finalize_commit().has_value());
  EXPECT_EQ(loaded->tree().tree_hash(), alice.group->tree().tree_hash());
  EXPECT_EQ(to_bytes(loaded->epoch_authenticator()), to_bytes(alice.group->epoch_authenticator()));
  // Applied, the held commit is gone from storage as well.
  EXPECT_FALSE(copy.contains(key));
}

// What the stored group keeps must agree with the configuration stored beside it: the secret trees
// bound how far a ratchet runs ahead and how many keys it keeps, and the lists of past epochs and
// resumption PSKs are trimmed one entry per epoch. Each edit is of the configuration's fields, at
// fixed places after the format byte and three flags.
TEST_F(GroupStoreTest, StoredGroupMustAgreeWithItsConfiguration) {
  GroupConfig config;
  config.past_epochs = 1;
  config.resumption_psks = 1;
  create(alice, config);
  commit(alice, with_path(), {});
  commit(alice, with_path(), {});
  expect_loads_back();
  const Bytes key = Storage::key(storage_kind::kGroup, alice.group->group_id());
  const SecretBytes stored = *alice.storage.get(key);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"another tolerance", 16, SecretTree::kDefaultTolerance + 1, "secret tree settings"},
      {"another forward distance", 20, 1u << 31, "secret tree settings"},
      {"fewer past epochs", 8, 0, "more past epochs"},
      {"fewer resumption PSKs", 12, 0, "more resumption PSKs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value(stored.begin(), stored.end());
    for (int i = 0; i < 4; ++i) value.at(c.at + i) = static_cast<uint8_t>(c.value >> (24 - 8 * i));
    Storage copy;
    copy.fill(alice.storage.list());
    copy.put(key, value);
    Result<Group> loaded = Group::load(copy, alice.group->group_id(), fixed_clock());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find(c.error), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace zerv::mls::testing
