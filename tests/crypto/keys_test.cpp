// X25519, Ed25519 and random bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "tests/crypto/test_util.h"

namespace zerv::crypto {
namespace {

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748Exchange) {
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_private(alice);
  auto bob_pub = x25519_public_from_private(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex_of(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_of(*x25519(alice, *bob_pub)), shared);
  EXPECT_EQ(hex_of(*x25519(bob, *alice_pub)), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  X25519KeyPair a = x25519_generate(), b = x25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(*x25519_public_from_private(a.private_key), a.public_key);
  EXPECT_EQ(*x25519(a.private_key, b.public_key), *x25519(b.private_key, a.public_key));
}

// Points of small order give an all-zero shared secret, which must be refused.
TEST(X25519, RejectsLowOrderPoints) {
  const Bytes priv(32, 0x77);
  for (const char* point : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    auto r = x25519(priv, unhex(point));
    ASSERT_FALSE(r) << point;
    EXPECT_EQ(r.error().message, "invalid public key");
  }
}

TEST(X25519, RejectsBadLengths) {
  const Bytes key(32, 1);
  EXPECT_EQ(x25519(Bytes(31, 1), key).error().message, "bad private key length");
  EXPECT_EQ(x25519(key, Bytes(33, 9)).error().message, "bad public key length");
  EXPECT_EQ(x25519_public_from_private({}).error().message, "bad private key length");
}

// RFC 8032 section 7.1, test 1 (empty message).
TEST(Ed25519, Rfc8032Test1) {
  const Bytes priv = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const char* pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const char* sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b";
  EXPECT_EQ(hex_of(*ed25519_public_from_private(priv)), pub);
  EXPECT_EQ(hex_of(*ed25519_sign(priv, {})), sig);
  EXPECT_TRUE(ed25519_verify(unhex(pub), {}, unhex(sig)));
}

// Both ways of verifying: a key decoded for each call and a prepared one used again and again.
using Verify = std::function<bool(ByteView public_key, ByteView message, ByteView signature)>;
const Verify kVerifiers[] = {
    ed25519_verify,
    [](ByteView public_key, ByteView message, ByteView signature) {
      Result<Ed25519VerifyingKey> key = Ed25519VerifyingKey::create(public_key);
      return key && key->verify(message, signature) && key->verify(message, signature);
    },
};

TEST(Ed25519, VerifyRejectsAnyChange) {
  Ed25519KeyPair kp = ed25519_generate();
  EXPECT_EQ(*ed25519_public_from_private(kp.private_key), kp.public_key);
  const Bytes msg = to_bytes(as_bytes("message"));
  const Bytes sig = *ed25519_sign(kp.private_key, msg);
  for (const Verify& verify : kVerifiers) {
    ASSERT_TRUE(verify(kp.public_key, msg, sig));

    Bytes bad_msg = msg;
    bad_msg[0] ^= 1;
    EXPECT_FALSE(verify(kp.public_key, bad_msg, sig));
    for (size_t i : {0, 31, 32, 63}) {
      Bytes bad_sig = sig;
      bad_sig[i] ^= 1;
      EXPECT_FALSE(verify(kp.public_key, msg, bad_sig)) << i;
    }
    EXPECT_FALSE(verify(ed25519_generate().public_key, msg, sig));
    EXPECT_FALSE(verify(kp.public_key, msg, ByteView(sig).first(63)));
    EXPECT_FALSE(verify(ByteView(kp.public_key).first(31), msg, sig));
    EXPECT_FALSE(verify(Bytes(32, 0xff), msg, sig));  // not a curve point
  }
  EXPECT_EQ(ed25519_sign(Bytes(64, 1), msg).error().message, "bad private key length");
  EXPECT_FALSE(Ed25519VerifyingKey::create(Bytes(33, 1)));
}

TEST(Ed25519, PreparedKeySignsAsTheSeedAndOutlivesNoCopy) {
  // RFC 8032 section 7.1, test 1 again, through a prepared key and a copy that outlives it.
  const Bytes priv = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::optional<Ed25519SigningKey> key(std::in_place, priv);
  ASSERT_TRUE(key->valid());
  const Ed25519SigningKey copy = *key;
  key.reset();
  EXPECT_EQ(*copy.sign({}), *ed25519_sign(priv, {}));
  EXPECT_EQ(*copy.sign({}), *ed25519_sign(priv, {}));

  for (const Ed25519SigningKey& bad : {Ed25519SigningKey(), Ed25519SigningKey(Bytes(31, 1))}) {
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.sign({}).error().message, "bad private key length");
  }
}

// Prepared keys are shared between threads (one signer per member, one verifier per sender):
// every thread signs and verifies through the same two objects at once.
TEST(Ed25519, PreparedKeysServeManyThreadsAtOnce) {
  const Ed25519KeyPair kp = ed25519_generate();
  const Ed25519SigningKey signer(kp.private_key);
  const Ed25519VerifyingKey verifier = *Ed25519VerifyingKey::create(kp.public_key);
  EXPECT_EQ(to_bytes(verifier.public_key()), kp.public_key);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Bytes msg{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        const Bytes sig = *signer.sign(msg);
        if (verifier.verify(msg, sig) && ed25519_verify(kp.public_key, msg, sig)) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 80);
}

TEST(Random, SizesAndFreshness) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_secret(17).size(), 17u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_NE(random_secret(32), random_secret(32));
}

// Short draws come from a pool per thread; a forked child must not hand out the bytes its parent
// hands out next, or two processes restored from one state would pick the same reuse guards.
TEST(Random, ForkedChildDrawsOtherBytes) {
  (void)random_bytes(4);  // the pool now holds bytes that both sides would see after the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Bytes drawn = random_bytes(16);
    _exit(write(fds[1], drawn.data(), drawn.size()) == 16 ? 0 : 1);
  }
  const Bytes ours = random_bytes(16);
  Bytes theirs(16);
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(ours, theirs);
}

}  // namespace
}  // namespace zerv::crypto
