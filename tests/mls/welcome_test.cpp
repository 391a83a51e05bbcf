#include <gtest/gtest.h>

#include "common/vectors.h"
#include "crypto/crypto.h"
#include "mls/engine/group.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

using testing::hex;

TEST(WelcomeVectors, OpenVerifyAndConfirm) {
  auto file = testing::mls_vector_file("welcome.json");
  ZERV_REQUIRE_VECTOR_FILE(file);
  size_t run = 0;
  for (const auto& c : testing::load_json(file)) {
    if (c["cipher_suite"].get<uint16_t>() != kCipherSuite) continue;
    SCOPED_TRACE("case " + std::to_string(run++));
    Result<MLSMessage> kp_msg = decode_all<MLSMessage>(hex(c["key_package"]));
    Result<MLSMessage> welcome_msg = decode_all<MLSMessage>(hex(c["welcome"]));
    ASSERT_TRUE(kp_msg && welcome_msg);
    const KeyPackage& kp = std::get<KeyPackage>(kp_msg->content);
    Welcome welcome = std::get<Welcome>(welcome_msg->content);
    const EncryptedGroupSecrets* entry = welcome.find_secrets(kp.ref());
    ASSERT_NE(entry, nullptr);

    Storage no_psks;
    Result<OpenedWelcome> opened = open_welcome(no_psks, welcome, *entry, hex(c["init_priv"]));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const GroupInfo& info = opened->group_info;
    EXPECT_TRUE(verify_group_info(info, hex(c["signer_pub"])));
    EXPECT_TRUE(key_schedule::verify_confirmation_tag(opened->secrets.confirmation_key,
                                                      info.group_context.confirmed_transcript_hash,
                                                      info.confirmation_tag));

    // Any change to the encrypted GroupInfo is caught by its AEAD.
    Welcome tampered = welcome;
    tampered.encrypted_group_info.back() ^= 1;
    EXPECT_FALSE(open_welcome(no_psks, tampered, *tampered.find_secrets(kp.ref()),
                              hex(c["init_priv"]))
                     .has_value());
    // A wrong signer key does not verify.
    Bytes other = hex(c["signer_pub"]);
    other[0] ^= 1;
    EXPECT_FALSE(verify_group_info(info, other));
  }
  EXPECT_GT(run, 0u);
}

// A GroupInfo signed with the tree written straight into it is, byte for byte, the GroupInfo that
// carries the tree's encoding as an extension and is signed over its TBS: for a small tree, whose
// signed content's length takes a short prefix, and for a large one.
TEST(GroupInfo, SignedWithTheTreeWrittenInPlace) {
  const crypto::Ed25519KeyPair key = crypto::ed25519_generate();
  auto leaf = [](uint8_t n) {
    LeafNode l;
    l.encryption_key = crypto::random_bytes(32);
    l.signature_key = crypto::random_bytes(32);
    l.credential = Credential::basic({n});
    l.capabilities.credentials = {credential_type::kBasic};
    l.source = Lifetime{0, 1};
    l.signature = Bytes(64, n);
    return l;
  };
  for (int members : {1, 200}) {
    SCOPED_TRACE(std::to_string(members) + " members");
    RatchetTree tree(leaf(0));
    for (int i = 1; i < members; ++i) tree.add_leaf(leaf(static_cast<uint8_t>(i)));
    GroupInfo info;
    info.group_context.group_id = {1, 2, 3};
    info.group_context.epoch = 7;
    info.group_context.tree_hash = tree.tree_hash();
    info.extensions.push_back(Extension{0x0a0a, {9}});
    info.confirmation_tag = Bytes(32, 5);
    info.signer = 0;

    GroupInfo expected = info;
    expected.extensions.push_back(Extension{extension_type::kRatchetTree, tree.encode()});
    expected.signature =
        *suite::sign_with_label(key.private_key, "GroupInfoTBS", expected.to_be_signed());
    Result<GroupInfo::Encoded> signed_info = info.sign_with_tree(tree, key.private_key);
    ASSERT_TRUE(signed_info) << signed_info.error().message;
    EXPECT_EQ(to_bytes(signed_info->bytes()), encode_one(expected));
    EXPECT_EQ(info.signature, expected.signature);
  }
}

}  // namespace
}  // namespace zerv::mls
