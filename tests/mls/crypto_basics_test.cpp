// The labelled operations of the ciphersuite against the crypto-basics interop vectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/vectors.h"
#include "crypto/crypto.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

using zerv::testing::hex;

// Loads the crypto-basics vectors and keeps only the cases for kCipherSuite. Each TEST_F below
// loops over that list.
class CryptoBasics : public ::testing::Test {
 protected:
  void SetUp() override {
    ZERV_LOAD_MLS_VECTORS(all, "crypto-basics.json");
    for (auto& [index, c] : zerv::testing::suite_cases(all, kCipherSuite)) cases_.push_back(c);
    // Without this check, an empty list would let every test below pass by looping over nothing.
    ASSERT_FALSE(cases_.empty()) << "no case for cipher suite 1";
  }

  std::vector<nlohmann::json> cases_;
};

TEST_F(CryptoBasics, RefHash) {
  for (const auto& c : cases_) {
    const auto& v = c.at("ref_hash");
    EXPECT_EQ(suite::ref_hash(v.at("label").get<std::string>(), hex(v.at("value"))),
              hex(v.at("out")));
  }
}

TEST_F(CryptoBasics, ExpandWithLabel) {
  for (const auto& c : cases_) {
    const auto& v = c.at("expand_with_label");
    // The result is SecretBytes; to_bytes turns it into Bytes for comparison with the vector's hex
    // output.
    SecretBytes out =
        suite::expand_with_label(hex(v.at("secret")), v.at("label").get<std::string>(),
                                 hex(v.at("context")), v.at("length").get<uint16_t>());
    EXPECT_EQ(to_bytes(out), hex(v.at("out")));
  }
}

TEST_F(CryptoBasics, DeriveSecret) {
  for (const auto& c : cases_) {
    const auto& v = c.at("derive_secret");
    SecretBytes out = suite::derive_secret(hex(v.at("secret")), v.at("label").get<std::string>());
    EXPECT_EQ(to_bytes(out), hex(v.at("out")));
  }
}

TEST_F(CryptoBasics, DeriveTreeSecret) {
  for (const auto& c : cases_) {
    const auto& v = c.at("derive_tree_secret");
    // The generation is read from JSON as uint32_t and the length as uint16_t, matching the
    // parameter types.
    SecretBytes out = suite::derive_tree_secret(
        hex(v.at("secret")), v.at("label").get<std::string>(), v.at("generation").get<uint32_t>(),
        v.at("length").get<uint16_t>());
    EXPECT_EQ(to_bytes(out), hex(v.at("out")));
  }
}

// The vector's signature is checked against its public key first. A signature made here from the
// vector's private key is then only verified, not compared byte for byte with the vector's.
TEST_F(CryptoBasics, SignWithLabel) {
  for (const auto& c : cases_) {
    const auto& v = c.at("sign_with_label");
    const std::string label = v.at("label").get<std::string>();
    const Bytes pub = hex(v.at("pub")), content = hex(v.at("content"));
    EXPECT_TRUE(suite::verify_with_label(pub, label, content, hex(v.at("signature"))));
    auto own = suite::sign_with_label(hex(v.at("priv")), label, content);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_TRUE(suite::verify_with_label(pub, label, content, *own));
    // The label is bound into the signature.
    EXPECT_FALSE(suite::verify_with_label(pub, label + "!", content, *own));
  }
}

// Prepared verification keys answer as the one-off verification does: for a key seen before, a key
// pushed out by newer ones, and a forged signature under a key already kept (which must not vouch
// for it) or under a key never kept.
TEST(Verifiers, AnswerAsAOneOffVerification) {
  // There are kCapacity + 3 signers, so the cache cannot hold every key at once. The second round
  // asks again for keys that newer ones may have pushed out.
  suite::Verifiers verifiers;
  struct Signer {
    crypto::Ed25519KeyPair keys = crypto::ed25519_generate();
    Bytes signature;
  };
  std::vector<Signer> signers(suite::Verifiers::kCapacity + 3);
  const Bytes content = {1, 2, 3};
  for (Signer& s : signers) {
    s.signature = *suite::sign_with_label(s.keys.private_key, "L", content);
  }
  for (int round = 0; round < 2; ++round) {
    for (const Signer& s : signers) {
      // Flips the low bit of byte 5. The forged signature is checked both before and after the
      // genuine one, so a key kept from the genuine check must still refuse it.
      Bytes forged = s.signature;
      forged[5] ^= 1;
      EXPECT_FALSE(suite::verify_with_label(s.keys.public_key, "L", content, forged, &verifiers));
      EXPECT_TRUE(suite::verify_with_label(s.keys.public_key, "L", content, s.signature,
                                           &verifiers));
      EXPECT_FALSE(suite::verify_with_label(s.keys.public_key, "L", content, forged, &verifiers));
      // A genuine signature under a different label must fail, even with the key already kept.
      EXPECT_FALSE(suite::verify_with_label(s.keys.public_key, "M", content, s.signature,
                                            &verifiers));
    }
  }
  // A 32-byte key no signer has must not accept signers[0]'s signature.
  EXPECT_FALSE(suite::verify_with_label(Bytes(32, 0xff), "L", content, signers[0].signature,
                                        &verifiers));
}

// The vector's ciphertext is decrypted first. The encryption made here is checked only by
// decrypting it back, not against the vector's ciphertext.
TEST_F(CryptoBasics, EncryptWithLabel) {
  for (const auto& c : cases_) {
    const auto& v = c.at("encrypt_with_label");
    const std::string label = v.at("label").get<std::string>();
    const Bytes priv = hex(v.at("priv")), context = hex(v.at("context"));
    const Bytes plaintext = hex(v.at("plaintext"));
    auto given = suite::decrypt_with_label(priv, label, context, hex(v.at("kem_output")),
                                           hex(v.at("ciphertext")));
    ASSERT_TRUE(given) << given.error().message;
    EXPECT_EQ(*given, plaintext);

    auto own = suite::encrypt_with_label(hex(v.at("pub")), label, context, plaintext);
    ASSERT_TRUE(own) << own.error().message;
    auto back = suite::decrypt_with_label(priv, label, context, own->kem_output, own->ciphertext);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plaintext);
    // Label and context are bound into the encryption.
    EXPECT_FALSE(
        suite::decrypt_with_label(priv, label + "!", context, own->kem_output, own->ciphertext));
    // The same ciphertext with an empty context in place of the vector's context must fail to
    // decrypt.
    EXPECT_FALSE(suite::decrypt_with_label(priv, label, {}, own->kem_output, own->ciphertext));
  }
}

}  // namespace
}  // namespace zerv::mls
