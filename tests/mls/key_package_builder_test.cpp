/*
 * Builds key packages into a fresh storage with a generated signer and checks what validation
 * accepts and refuses. Each test starts from a `Built`, fills it through `build` or
 * `build_key_package` with options, then mutates, re-encodes or re-validates the package at a
 * chosen time. The private keys saved during building are read back by the package's reference and
 * matched against its public keys. Several cases re-sign a mutated package so that one particular
 * check, not the signature check, is what refuses it.
 */
#include "mls/engine/key_package_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

// The current time in seconds passed both to building and to validation, so lifetimes are measured
// from this value.
constexpr uint64_t kNow = 1'800'000'000;

struct Built {
  Storage storage;
  Signer signer = Signer::generate();
  KeyPackage kp;
};

// ASSERT in a void helper returns only from this helper, so the caller's `b.kp` stays
// default-constructed on failure.
void build(Built& b) {
  Result<KeyPackage> kp =
      build_key_package(b.storage, b.signer, Credential::basic(to_bytes(as_bytes("alice"))), kNow);
  ASSERT_TRUE(kp.has_value()) << kp.error().message;
  b.kp = *kp;
}

TEST(KeyPackageBuilder, BuildsAValidPackageAndStoresItsPrivateKeys) {
  Built b;
  build(b);
  EXPECT_TRUE(validate_key_package(b.kp, kNow).has_value());
  // The default lifetime starts 3600 s before `kNow` and ends 7257600 s (84 days) after it.
  EXPECT_EQ(b.kp.leaf_node.lifetime()->not_before, kNow - 3600);
  EXPECT_EQ(b.kp.leaf_node.lifetime()->not_after, kNow + 7257600);
  EXPECT_EQ(b.kp.leaf_node.capabilities, default_capabilities());

  Result<KeyPackagePrivate> priv = load_key_package_private(b.storage, b.kp.ref());
  ASSERT_TRUE(priv.has_value()) << priv.error().message;
  EXPECT_EQ(priv->key_package, b.kp);
  EXPECT_EQ(crypto::x25519_public_from_private(priv->init_private).value(), b.kp.init_key);
  EXPECT_EQ(crypto::x25519_public_from_private(priv->encryption_private).value(),
            b.kp.leaf_node.encryption_key);

  // Two packages never share keys.
  Built other;
  build(other);
  EXPECT_NE(other.kp.init_key, b.kp.init_key);
  // Private keys are stored under the package reference, so `b.storage` holds nothing for a
  // package built into `other.storage`.
  EXPECT_FALSE(load_key_package_private(b.storage, other.kp.ref()).has_value());
}

TEST(KeyPackageBuilder, ValidationRefusesBadPackages) {
  Built b;
  build(b);
  const Signer& signer = b.signer;
  // Re-signs the leaf node and then the package after a mutation, in that order because the
  // package's to-be-signed encoding includes the leaf node with its signature. The leaf is signed
  // with an empty group id and leaf index 0, the binding that key package leaves ignore.
  auto resign = [&signer](KeyPackage& kp) {
    kp.leaf_node.signature =
        *suite::sign_with_label(signer.private_key, "LeafNodeTBS", kp.leaf_node.to_be_signed({}, 0));
    kp.signature = *suite::sign_with_label(signer.private_key, "KeyPackageTBS", kp.to_be_signed());
  };
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> mutate;
    uint64_t now;
  };
  // The first two cases leave the signatures flipped and not re-signed, so only they fail on the
  // signature. The time cases are one second past `not_after` (`kNow + 7257600`) and one second
  // before `not_before` (`kNow - 3600`).
  const Case cases[] = {
      {"flipped signature", [](KeyPackage& kp) { kp.signature[3] ^= 1; }, kNow},
      {"flipped leaf signature", [](KeyPackage& kp) { kp.leaf_node.signature[0] ^= 1; }, kNow},
      {"other version", [&](KeyPackage& kp) { kp.version = 2; resign(kp); }, kNow},
      {"other suite", [&](KeyPackage& kp) { kp.cipher_suite = 2; resign(kp); }, kNow},
      {"init key equals encryption key",
       [&](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; resign(kp); }, kNow},
      {"update source", [&](KeyPackage& kp) { kp.leaf_node.source = UpdateSource{}; resign(kp); },
       kNow},
      {"credential type not in capabilities",
       [&](KeyPackage& kp) { kp.leaf_node.capabilities.credentials = {2}; resign(kp); }, kNow},
      {"unlisted leaf extension",
       [&](KeyPackage& kp) { kp.leaf_node.extensions = {{0xF0A0, {}}}; resign(kp); }, kNow},
      {"expired", [](KeyPackage&) {}, kNow + 7257601},
      {"not yet valid", [](KeyPackage&) {}, kNow - 3601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPackage kp = b.kp;
    c.mutate(kp);
    EXPECT_FALSE(validate_key_package(kp, c.now).has_value());
  }
}

// A key package valid for longer than about three months is refused even while its lifetime
// covers the current time: its private keys would stay usable for that long.
TEST(KeyPackageBuilder, ValidationBoundsTheLengthOfTheLifetime) {
  constexpr uint64_t kStart = kNow - kLifetimeBackdate;
  const std::string too_long =
      " s is longer than the " + std::to_string(kMaxKeyPackageLifetime) + " s accepted";
  struct Case {
    const char* name;
    Lifetime lifetime;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"the default", default_lifetime(kNow), ""},
      {"a single second", {kNow, kNow}, ""},
      {"exactly the longest accepted", {kStart, kStart + kMaxKeyPackageLifetime}, ""},
      {"one second longer",
       {kStart, kStart + kMaxKeyPackageLifetime + 1},
       "leaf node lifetime of " + std::to_string(kMaxKeyPackageLifetime + 1) + too_long},
      {"a year", {kNow, kNow + 365 * 86400}, "leaf node lifetime of 31536000" + too_long},
      {"all of time", {0, UINT64_MAX}, "leaf node lifetime of 18446744073709551615" + too_long},
      {"ending before it begins",
       {kNow + 1, kNow - 1},
       "leaf node lifetime does not cover the current time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    KeyPackageOptions options;
    options.lifetime = c.lifetime;
    Result<KeyPackage> kp = build_key_package(
        b.storage, b.signer, Credential::basic(to_bytes(as_bytes("alice"))), kNow, options);
    ASSERT_TRUE(kp.has_value()) << kp.error().message;
    Result<void> ok = validate_key_package(*kp, kNow);
    // An accepted case expects an empty message, so the comparison checks both the verdict and the
    // exact error text. For "a year" the span is 365 × 86400 = 31536000 s, and for "all of time"
    // it is `UINT64_MAX - 0`.
    EXPECT_EQ(ok ? std::string() : ok.error().message, c.error);
    // Without a bound only the current time counts.
    EXPECT_EQ(validate_key_package(*kp, kNow, kAnyLifetime).has_value(),
              c.lifetime.not_before <= c.lifetime.not_after);
  }
}

// A package stuffed with extensions nobody signed is refused on its signature, before any check
// whose work grows with the number of extensions (bench_validation times it).
TEST(KeyPackageBuilder, UnsignedBulkIsRefusedOnItsSignature) {
  Built b;
  build(b);
  // A `uint16_t` counter stopping at 65530 never wraps around. The extensions are appended after
  // signing, so neither signature covers them.
  for (uint16_t t = 0; t < 65530; ++t) b.kp.leaf_node.extensions.push_back(Extension{t, {}});
  // Encoding and decoding first makes validation see the package as it would come off the wire.
  Result<KeyPackage> back = decode_all<KeyPackage>(encode_one(b.kp));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  Result<void> ok = validate_key_package(*back, kNow);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "bad key package signature");
}

}  // namespace
}  // namespace zerv::mls
