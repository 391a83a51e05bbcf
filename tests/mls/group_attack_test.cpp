// Attacks by members and outsiders on a running group: each must fail and leave the group able
// to carry on.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/group_fixture.h"

namespace zerv::mls {
namespace {

using namespace testing;

class GroupAttackTest : public GroupTest {
 protected:
  // The epoch secrets a member learns from its Welcome, read the way the member reads them.
  static EpochSecrets secrets_from_welcome(const Member& m, const MLSMessage& welcome_message) {
    const Welcome& welcome = std::get<Welcome>(welcome_message.content);
    for (const EncryptedGroupSecrets& entry : welcome.secrets) {
      Result<KeyPackagePrivate> kp = load_key_package_private(m.storage, entry.new_member);
      if (!kp) continue;
      Result<OpenedWelcome> opened = open_welcome(m.storage, welcome, entry, kp->init_private);
      if (opened) return std::move(opened->secrets);
    }
    ADD_FAILURE() << "welcome not addressed to this member";
    return {};
  }

  // A Welcome as a dishonest committer could send it: the GroupInfo changed by `change`, then
  // confirmed, signed and sealed again with everything the committer holds.
  static MLSMessage recraft(const MLSMessage& welcome_message, const Member& joiner,
                            const Signer& committer, const std::function<void(GroupInfo&)>& change) {
    const Welcome& welcome = std::get<Welcome>(welcome_message.content);
    const EncryptedGroupSecrets& entry = welcome.secrets.at(0);
    Result<KeyPackagePrivate> kp = load_key_package_private(joiner.storage, entry.new_member);
    EXPECT_TRUE(kp.has_value());
    Result<OpenedWelcome> opened = open_welcome(joiner.storage, welcome, entry, kp->init_private);
    EXPECT_TRUE(opened.has_value());
    GroupInfo info = opened->group_info;
    change(info);
    const SecretBytes psk = *psk_secret({});
    const SecretBytes& joiner_secret = opened->group_secrets.joiner_secret;
    const EpochSecrets secrets =
        key_schedule::from_joiner(joiner_secret, psk, encode_one(info.group_context));
    info.confirmation_tag = key_schedule::confirmation_tag(
        secrets.confirmation_key, info.group_context.confirmed_transcript_hash);
    info.signature =
        *suite::sign_with_label(committer.private_key, "GroupInfoTBS", info.to_be_signed());
    const key_schedule::WelcomeKey wk =
        key_schedule::welcome_key(key_schedule::welcome_secret(joiner_secret, psk));
    Welcome out;
    out.cipher_suite = welcome.cipher_suite;
    out.encrypted_group_info = *suite::aead_seal(wk.key, wk.nonce, {}, encode_one(info));
    out.secrets.push_back(
        {entry.new_member,
         *suite::encrypt_with_label(joiner.kp.init_key, "Welcome", out.encrypted_group_info,
                                    encode_one(opened->group_secrets))});
    return MLSMessage{kProtocolVersion, std::move(out)};
  }
};

// A member M holds the sender data secret, so it can name any leaf and any generation. Sealing
// such sender data over garbage must neither be accepted nor move anybody's ratchet.
TEST_F(GroupAttackTest, ForgedSenderDataSilencesNobody) {
  Member mallory{"mallory"};
  create(alice);
  CommitOptions both;
  both.add = {bob.kp, mallory.kp};
  CommitOutput out = commit(alice, both, {});
  ASSERT_TRUE(out.welcome.has_value());
  const EpochSecrets secrets = secrets_from_welcome(mallory, *out.welcome);
  join(bob, *out.welcome);
  join(mallory, *out.welcome);
  const LeafIndex a = alice.group->own_leaf(), b = bob.group->own_leaf();

  auto forge = [&](LeafIndex named, uint32_t generation) {
    PrivateMessage m{alice.group->group_id(), alice.group->epoch(), content_type::kApplication,
                     {}, {}, crypto::random_bytes(64)};
    SenderData sd{named.value, generation, {1, 2, 3, 4}};
    const SenderDataKey key = sender_data_key(secrets.sender_data_secret, m.ciphertext);
    Result<Bytes> sealed = suite::aead_seal(
        key.key, key.nonce, sender_data_aad(m.group_id, m.epoch, m.content_type), encode_one(sd));
    EXPECT_TRUE(sealed.has_value());
    m.encrypted_sender_data = *sealed;
    return MLSMessage{kProtocolVersion, std::move(m)};
  };
  struct Case {
    const char* name;
    Member* named;  // the leaf the forgery names
    Member* other;  // the member who then sends genuinely to the named one
  };
  for (const Case& c : {Case{"names alice", &alice, &bob}, Case{"names bob", &bob, &alice}}) {
    SCOPED_TRACE(c.name);
    const LeafIndex named = c.named == &alice ? a : b;
    // Sent to the named member itself and to the other one, far ahead of the next generation.
    for (Member* to : {c.named, c.other}) {
      EXPECT_FALSE(to->group->process(encode_one(forge(named, 1000))).has_value());
      EXPECT_FALSE(to->group->process(encode_one(forge(named, 3))).has_value());
    }
    // The named member's next genuine message still opens at the other, and the other's at it.
    for (auto [from, to] : {std::pair{c.named, c.other}, std::pair{c.other, c.named}}) {
      Result<MLSMessage> genuine = from->group->protect_application(as_bytes("still here"));
      ASSERT_TRUE(genuine.has_value());
      Result<ProcessedMessage> got = to->group->process(encode_one(*genuine));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(to_bytes(got->application_data), to_bytes(as_bytes("still here")));
    }
  }
  // A blank leaf is refused before anything is derived for it.
  CommitOutput removal = commit(alice, removing(mallory.group->own_leaf().value), {&bob});
  (void)removal;
  EXPECT_FALSE(bob.group->process(encode_one(forge(LeafIndex(2), 0))).has_value());
}

// Whether any stored key or value contains one of the secrets.
bool storage_holds_any(const Storage& storage, const std::vector<SecretBytes>& secrets) {
  for (const auto& [key, value] : storage.list()) {
    for (const SecretBytes& s : secrets) {
      if (s.empty()) continue;
      if (std::ranges::search(key, s).begin() != key.end()) return true;
      if (std::ranges::search(value, s).begin() != value.end()) return true;
    }
  }
  return false;
}

// After Bob read m0 from Alice, nothing Bob or Alice stores (which is what a state export hands
// out) re-derives m0's key: not the encryption secret, no node secret on the path from the root
// to Alice's leaf, not the ratchet secret, key or nonce of m0, nor the Welcome's secrets.
TEST_F(GroupAttackTest, ReadMessageKeysAreGoneFromStorage) {
  create(alice);
  CommitOutput out = commit(alice, adding(bob.kp), {});
  const EpochSecrets secrets = secrets_from_welcome(bob, *out.welcome);
  join(bob, *out.welcome);
  ASSERT_EQ(alice.group->own_leaf(), LeafIndex(0));
  ASSERT_EQ(bob.group->member_count(), 2u);

  Result<MLSMessage> m0 = alice.group->protect_application(as_bytes("m0"));
  ASSERT_TRUE(m0.has_value());
  Result<ProcessedMessage> got = bob.group->process(encode_one(*m0));
  ASSERT_TRUE(got.has_value()) << got.error().message;

  // Two leaves: the root (node 1) holds the encryption secret, its left child is Alice's leaf.
  const SecretBytes root = secrets.encryption_secret;
  const SecretBytes leaf = suite::expand_with_label(root, "tree", as_bytes("left"), kHashSize);
  const SecretBytes ratchet = suite::expand_with_label(leaf, "application", {}, kHashSize);
  const std::vector<SecretBytes> m0_secrets = {
      root,
      leaf,
      ratchet,
      suite::derive_tree_secret(ratchet, "key", 0, kKeySize),
      suite::derive_tree_secret(ratchet, "nonce", 0, kNonceSize),
      secrets.joiner_secret,
      secrets.welcome_secret,
  };
  for (const SecretBytes& s : m0_secrets) ASSERT_FALSE(s.empty());
  EXPECT_FALSE(storage_holds_any(bob.storage, m0_secrets));
  EXPECT_FALSE(storage_holds_any(alice.storage, m0_secrets));
  // The next message of Alice still opens: only what was used is gone.
  Result<MLSMessage> m1 = alice.group->protect_application(as_bytes("m1"));
  ASSERT_TRUE(m1.has_value());
  EXPECT_TRUE(bob.group->process(encode_one(*m1)).has_value());
}

// Leaves keep their key package's lifetime until their owner commits with a path. A joiner checks
// the lifetimes of leaves entering the group, not of those already in it.
TEST_F(GroupAttackTest, OldMembersDoNotLockOutJoiners) {
  create(alice);
  constexpr uint64_t kLater = kNow + 85 * 24 * 3600;
  Clock later = [] { return kLater; };
  alice.group->set_clock(later);
  Member dave{"dave"};
  Result<KeyPackage> fresh = build_key_package(dave.storage, dave.signer, dave.credential, kLater);
  ASSERT_TRUE(fresh.has_value());
  Result<CommitOutput> out = alice.group->commit(adding(*fresh));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(alice.group->finalize_commit().has_value());
  Result<Group> joined =
      Group::join(dave.storage, std::get<Welcome>(out->welcome->content), {}, later);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(joined->member_count(), 2u);
  // A key package that has run out still cannot enter.
  EXPECT_FALSE(alice.group->commit(adding(bob.kp)).has_value());
}

// A key package valid for too long enters no group: this member's own commit leaves it out, a
// received commit with it is refused, and its owner refuses the Welcome for it. Leaves already in
// the tree are held to their lifetime alone, so a group that let one in goes on for everyone.
TEST_F(GroupAttackTest, KeyPackagesValidForTooLongDoNotEnter) {
  GroupConfig lax;
  lax.max_key_package_lifetime = kAnyLifetime;
  create(alice, lax);
  CommitOutput out = commit(alice, adding(bob.kp), {});
  join(bob, *out.welcome);
  Member dave{"dave"};
  KeyPackageOptions forever;
  forever.lifetime = Lifetime{0, UINT64_MAX};
  Result<KeyPackage> kp =
      build_key_package(dave.storage, dave.signer, dave.credential, kNow, forever);
  ASSERT_TRUE(kp.has_value());
  const std::string error =
      "leaf node lifetime of 18446744073709551615 s is longer than the 7779600 s accepted";

  Result<CommitOutput> by_bob = bob.group->commit(adding(*kp));
  ASSERT_FALSE(by_bob.has_value());
  EXPECT_EQ(by_bob.error().message, "add: " + error);
  Result<CommitOutput> by_alice = alice.group->commit(adding(*kp));
  ASSERT_TRUE(by_alice.has_value()) << by_alice.error().message;
  Result<ProcessedMessage> at_bob = bob.group->process(encode_one(by_alice->commit));
  ASSERT_FALSE(at_bob.has_value());
  EXPECT_EQ(at_bob.error().message, "process: add: " + error);
  ASSERT_TRUE(alice.group->finalize_commit().has_value());
  const Welcome& welcome = std::get<Welcome>(by_alice->welcome->content);
  Result<Group> refused = Group::join(dave.storage, welcome, {}, fixed_clock());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "own key package: " + error);
  Result<Group> joined = Group::join(dave.storage, welcome, lax, fixed_clock());
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  dave.group = std::move(*joined);

  // Carol, under the default bound, joins a tree holding Dave's leaf and follows a commit.
  out = commit(alice, adding(carol.kp), {&dave});
  join(carol, *out.welcome);
  commit(dave, with_path(), {&alice, &carol});
  expect_same_epoch({&alice, &carol, &dave});
}

// Two checks a joiner owes the group: every leaf meets its required capabilities, and a Welcome
// never replaces a group this member already holds.
TEST_F(GroupAttackTest, CraftedWelcomesAreRefused) {
  create(alice);
  CommitOutput out = commit(alice, adding(bob.kp), {});
  MLSMessage demanding = recraft(*out.welcome, bob, alice.signer, [](GroupInfo& info) {
    info.group_context.extensions.push_back(
        make_extension(RequiredCapabilities{{0xFF00}, {}, {}}));
  });
  Result<Group> refused =
      Group::join(bob.storage, std::get<Welcome>(demanding.content), {}, fixed_clock());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("required"), std::string::npos)
      << refused.error().message;
  join(bob, *out.welcome);

  // Carol builds a group of her own under Alice's group id and invites Bob to it.
  Result<KeyPackage> second = build_key_package(bob.storage, bob.signer, bob.credential, kNow);
  ASSERT_TRUE(second.has_value());
  Result<Group> impostor = Group::create(carol.storage, carol.signer, carol.credential, {},
                                         fixed_clock(), alice.group->group_id());
  ASSERT_TRUE(impostor.has_value());
  Result<CommitOutput> invite = impostor->commit(adding(*second));
  ASSERT_TRUE(invite.has_value()) << invite.error().message;
  Result<Group> overwrite =
      Group::join(bob.storage, std::get<Welcome>(invite->welcome->content), {}, fixed_clock());
  ASSERT_FALSE(overwrite.has_value());
  EXPECT_NE(overwrite.error().message.find("already held"), std::string::npos);
  // Bob's group is untouched and follows Alice.
  Result<Group> reloaded = Group::load(bob.storage, alice.group->group_id(), fixed_clock());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message;
  bob.group = std::move(*reloaded);
  commit(alice, with_path(), {&bob});
  expect_same_epoch({&alice, &bob});
}

// What others propose is committed only when the caller asks; the cache of received proposals is
// bounded; clashing proposals are sorted out in one pass rather than blocking the commit.
TEST_F(GroupAttackTest, ReceivedProposalsAreBoundedAndCommittedOnlyOnRequest) {
  create(alice);
  join(bob, *commit(alice, adding(bob.kp), {}).welcome);
  join(carol, *commit(alice, adding(carol.kp), {&bob}).welcome);

  // Bob proposes removing Carol; Alice's plain commit leaves her in.
  Result<MLSMessage> remove_carol = bob.group->propose(Proposal{Remove{2}});
  ASSERT_TRUE(remove_carol.has_value());
  ASSERT_TRUE(alice.group->process(encode_one(*remove_carol)).has_value());
  ASSERT_TRUE(carol.group->process(encode_one(*remove_carol)).has_value());
  commit(alice, CommitOptions{}, {&bob, &carol});
  EXPECT_EQ(alice.group->member_count(), 3u);
  EXPECT_TRUE(carol.group->active());
  expect_same_epoch({&alice, &bob, &carol});

  // Far more proposals than the cache keeps, all clashing on Bob's leaf: Carol's Removes (told
  // apart by their authenticated data) and Bob's Update.
  const size_t n = Group::kMaxCachedProposals + 50;
  std::vector<MLSMessage> sent;
  for (size_t i = 0; i < n; ++i) {
    Result<MLSMessage> m =
        carol.group->propose(Proposal{Remove{1}}, as_bytes("remove " + std::to_string(i)));
    ASSERT_TRUE(m.has_value());
    sent.push_back(std::move(*m));
  }
  Result<MLSMessage> update = bob.group->propose_update();
  ASSERT_TRUE(update.has_value());
  sent.push_back(std::move(*update));
  for (const MLSMessage& m : sent) ASSERT_TRUE(alice.group->process(encode_one(m)).has_value());

  CommitOptions received;
  received.include_received = true;
  Result<CommitOutput> out = alice.group->commit(received);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  Result<ProcessedMessage> seen = carol.group->process(encode_one(out->commit));
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  ASSERT_EQ(carol.group->received_commit()->proposals.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Remove>(carol.group->received_commit()->proposals[0].content));
  ASSERT_TRUE(carol.group->finalize_commit().has_value());
  ASSERT_TRUE(alice.group->finalize_commit().has_value());
  EXPECT_EQ(alice.group->member_count(), 2u);
  expect_same_epoch({&alice, &carol});

  // The stored cache stays within its bound (a larger one is refused at load): it loads back.
  for (size_t i = 0; i < n; ++i) {
    Result<MLSMessage> m =
        carol.group->propose(Proposal{Remove{0}}, as_bytes("again " + std::to_string(i)));
    ASSERT_TRUE(m.has_value());
  }
  Result<Group> loaded = Group::load(carol.storage, carol.group->group_id(), fixed_clock());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
}

// Oversized caller input is refused with an error, never carried towards an encoder.
TEST_F(GroupAttackTest, OversizedInputIsRefused) {
  create(alice);
  const Bytes huge(kMaxInputSize + 1, 0);
  EXPECT_FALSE(alice.group->protect_application(huge).has_value());
  EXPECT_FALSE(alice.group->protect_application(as_bytes("x"), huge).has_value());
  EXPECT_FALSE(alice.group->propose(Proposal{Remove{0}}, huge).has_value());
  CommitOptions o;
  o.authenticated_data = huge;
  EXPECT_FALSE(alice.group->commit(o).has_value());
  EXPECT_TRUE(alice.group->protect_application(as_bytes("x")).has_value());
}

}  // namespace
}  // namespace zerv::mls
