// Attacks by members and outsiders on a running group: each must fail and leave the group able
// to carry on.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zerv::mls
