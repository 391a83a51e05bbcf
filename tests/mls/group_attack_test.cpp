// Attacks by members and outsiders on a running group: each must fail and leave the group able
// to carry on.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/crypto.h"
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
      EXPECT_FALSE(to->group->process(forge(named, 1000)).has_value());
      EXPECT_FALSE(to->group->process(forge(named, 3)).has_value());
    }
    // The named member's next genuine message still opens at the other, and the other's at it.
    for (auto [from, to] : {std::pair{c.named, c.other}, std::pair{c.other, c.named}}) {
      Result<MLSMessage> genuine = from->group->protect_application(as_bytes("still here"));
      ASSERT_TRUE(genuine.has_value());
      Result<ProcessedMessage> got = to->group->process(*genuine);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(to_bytes(got->application_data), to_bytes(as_bytes("still here")));
    }
  }
  // A blank leaf is refused before anything is derived for it.
  CommitOutput removal = commit(alice, removing(mallory.group->own_leaf().value), {&bob});
  (void)removal;
  EXPECT_FALSE(bob.group->process(forge(LeafIndex(2), 0)).has_value());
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
  Result<ProcessedMessage> got = bob.group->process(*m0);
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
  EXPECT_TRUE(bob.group->process(*m1).has_value());
}

}  // namespace
}  // namespace zerv::mls
