// The C interface of the media layer over real groups: members of one epoch interoperate, handles
// of one (session, sender) pair share a counter, and every failure has its text.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/c_api.h"
#include "sframe/header.h"
#include "stack-ffi/encryptor_cache.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

// Label shared by the helpers below; a session or encryptor made with a different label gets a
// different base key, as MembersOfOneEpochInteroperate shows.
const std::string kLabel = "zerv/sframe video";
// Plaintext used throughout; only equality with the decrypted result matters, not its contents.
const Bytes kFrame(1200, 0x5a);

// Wraps session creation with the default suite and label; a result of 0 means failure, with the
// reason left in last_error().
uint32_t session(uint32_t mls, uint8_t suite = 0, const std::string& label = kLabel) {
  return zerv_sframe_session_create(mls, suite, reinterpret_cast<const uint8_t*>(label.data()),
                                    label.size());
}

// Wraps encryptor creation for `sender` within `session`; once a (session, sender) pair is cached,
// the MLS handle and label are not consulted again, as HandlesOfOnePairShareOneCounter shows.
uint32_t encryptor(uint32_t mls, uint32_t session, uint32_t sender, uint8_t suite = 0,
                   const std::string& label = kLabel) {
  return zerv_sframe_encryptor_create(mls, session, sender, suite,
                                      reinterpret_cast<const uint8_t*>(label.data()), label.size());
}

// Takes ownership of the returned buffer; an empty result is how these tests detect failure.
Bytes encrypt(uint32_t enc, const Bytes& frame, const Bytes& metadata = {}) {
  return take(
      zerv_sframe_encrypt(enc, frame.data(), frame.size(), metadata.data(), metadata.size()));
}

// Dereferences the decoded header without checking, so call it only on a frame that encrypted
// successfully.
uint64_t ctr_of(const Bytes& frame) { return sframe::decode_header(frame)->ctr; }

// Two members of one group at epoch 1, joined by invite and Welcome.
struct Pair {
  // Field initializers run before the constructor body, so both members exist by the time bob's
  // key package is taken.
  uint32_t alice = new_member("alice");
  uint32_t bob = new_member("bob");
  Pair() {
    const Bytes kp = key_package(bob);
    // alice's invite yields the Welcome; bob joins from it and so lands at epoch 1.
    const Bytes welcome = take(zerv_mls_invite(alice, kp.data(), kp.size()));
    EXPECT_TRUE(zerv_mls_accept_welcome(bob, welcome.data(), welcome.size())) << last_error();
    EXPECT_EQ(zerv_mls_epoch(bob), 1u);
  }
  ~Pair() { destroy_all({alice, bob}); }
};

TEST(SframeCApi, MembersOfOneEpochInteroperate) {
  Pair g;
  // Suites 0 and 1 must both work end to end; suite 2 and 255 are rejected (see FailureTexts).
  for (uint8_t suite : {0, 1}) {
    const uint32_t sending = session(g.alice, suite);
    const uint32_t receiving = session(g.bob, suite);
    ASSERT_NE(sending, 0u) << last_error();
    ASSERT_NE(receiving, 0u) << last_error();
    // 0x12345 is wider than 16 bits, so the round trip also checks that the sender id comes back
    // whole.
    const uint32_t enc = encryptor(g.alice, sending, 0x12345, suite);
    ASSERT_NE(enc, 0u) << last_error();

    const Bytes metadata = {0x80, 0x60, 0x00, 0x01};
    for (int i = 0; i < 3; ++i) {
      // These three frames take counters 0, 1 and 2; the metadata is passed again on decrypt and
      // must match byte for byte.
      const Bytes ct = encrypt(enc, kFrame, metadata);
      ASSERT_FALSE(ct.empty()) << last_error();
      uint32_t sender = 0;
      ZervBuffer pt = zerv_sframe_decrypt(receiving, ct.data(), ct.size(), metadata.data(),
                                          metadata.size(), &sender);
      EXPECT_EQ(last_error(), "");
      EXPECT_EQ(take(pt), kFrame);
      EXPECT_EQ(sender, 0x12345u);  // the whole sender id
    }

    // An empty payload succeeds with non-null data that owns nothing.
    const Bytes empty_ct = encrypt(enc, {});
    uint32_t sender = 0;
    // empty_ct took counter 3.
    ZervBuffer empty =
        zerv_sframe_decrypt(receiving, empty_ct.data(), empty_ct.size(), nullptr, 0, &sender);
    EXPECT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    EXPECT_EQ(empty.cap, 0u);
    EXPECT_EQ(sender, 0x12345u);
    zerv_buffer_free(empty);

    // A failure leaves sender_out alone.
    sender = 77;
    // Decrypting empty_ct a second time replays counter 3; the expected KID 0x123450001 is sender
    // 0x12345 followed by epoch 1 in the low 16 bits.
    ZervBuffer failed =
        zerv_sframe_decrypt(receiving, empty_ct.data(), empty_ct.size(), nullptr, 0, &sender);
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(sender, 77u);
    EXPECT_EQ(last_error(), "replay detected: KID=" + std::to_string(0x123450001ull) + " CTR=3");

    // Another label is another base key.
    const uint32_t other_label = session(g.bob, suite, "zerv/sframe audio");
    // This counter-4 frame is sealed under the video label, so bob's audio-label session derives
    // another key and the AEAD check fails.
    const Bytes ct = encrypt(enc, kFrame);
    EXPECT_TRUE(
        take(zerv_sframe_decrypt(other_label, ct.data(), ct.size(), nullptr, 0, nullptr)).empty());
    EXPECT_EQ(last_error(), "AEAD decryption failed");
    for (uint32_t s : {sending, receiving, other_label}) zerv_sframe_session_free(s);
    zerv_sframe_encryptor_free(enc);
  }
}

TEST(SframeCApi, SessionsOfAnotherEpochDoNotKnowTheKid) {
  Pair g;
  // Made at epoch 1, before the commit, so it keeps epoch 1's keys for sender 3.
  const uint32_t old_session = session(g.bob);
  // The encryptor is bound to epoch 1 and still seals under it after the group moves on.
  const uint32_t enc = encryptor(g.alice, session(g.alice), 3);
  // Move both to epoch 2 with a commit that adds a third member.
  std::vector<uint32_t> members{g.alice, g.bob};
  const uint32_t carol = add_member(members, g.alice, "carol");
  const uint32_t new_session = session(g.bob);
  const Bytes ct = encrypt(enc, kFrame);  // made in epoch 1
  EXPECT_TRUE(
      take(zerv_sframe_decrypt(new_session, ct.data(), ct.size(), nullptr, 0, nullptr)).empty());
  // KID 0x30001 is sender 3 with epoch 1, which a session made at epoch 2 has not registered.
  EXPECT_EQ(last_error(), "unknown KID 0x30001: epoch or sender not registered");
  EXPECT_EQ(take(zerv_sframe_decrypt(old_session, ct.data(), ct.size(), nullptr, 0, nullptr)),
            kFrame);
  zerv_mls_destroy(carol);
}

TEST(SframeCApi, FailureTexts) {
  Pair g;
  const uint32_t s = session(g.alice);
  // A handle that once was valid and is now destroyed, used to check rejection of stale MLS
  // handles.
  const uint32_t gone = new_member("gone");
  zerv_mls_destroy(gone);
  const std::string bad_utf8 = "\xff", cut_utf8 = "ab\xe2\x82";
  // Each case makes one call that must return 0 and leave exactly `text` in last_error; the
  // captureless lambdas convert to the plain function pointer `call`.
  struct Case {
    const char* name;
    uint32_t (*call)(uint32_t alice, uint32_t s, uint32_t gone, const std::string& bad,
                     const std::string& cut);
    std::string text;
  } cases[] = {
      {"session_suite", [](uint32_t a, uint32_t, uint32_t, auto&, auto&) { return session(a, 2); },
       "unknown ciphersuite 2"},
      {"session_suite_255",
       [](uint32_t, uint32_t, uint32_t g, auto&, auto&) { return session(g, 255, "\xff"); },
       "unknown ciphersuite 255"},
      {"session_label",
       [](uint32_t, uint32_t, uint32_t g, auto& bad, auto&) { return session(g, 0, bad); },
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"session_label_cut",
       [](uint32_t a, uint32_t, uint32_t, auto&, auto& cut) { return session(a, 1, cut); },
       "incomplete utf-8 byte sequence from index 2"},
      {"session_mls", [](uint32_t, uint32_t, uint32_t g, auto&, auto&) { return session(g); },
       "invalid MLS handle"},
      {"encryptor_suite",
       [](uint32_t a, uint32_t s, uint32_t, auto&, auto&) { return encryptor(a, s, 1, 2); },
       "unknown ciphersuite 2"},
      {"encryptor_label",
       [](uint32_t a, uint32_t s, uint32_t, auto& bad, auto&) {
         return encryptor(a, s, 1, 0, bad);
       },
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"encryptor_session",
       [](uint32_t, uint32_t, uint32_t g, auto&, auto&) { return encryptor(g, 0xFFFFFFF0, 1); },
       "invalid session handle"},
      {"encryptor_mls",
       [](uint32_t, uint32_t s, uint32_t g, auto&, auto&) { return encryptor(g, s, 9); },
       "invalid MLS handle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(g.alice, s, gone, bad_utf8, cut_utf8), 0u) << c.name;
    EXPECT_EQ(last_error(), c.text) << c.name;
  }
  // 0xFFFFFFF0 serves as a handle that no call has issued.
  EXPECT_TRUE(encrypt(0xFFFFFFF0, kFrame).empty());
  EXPECT_EQ(last_error(), "invalid encryptor handle");
  uint32_t sender = 5;
  EXPECT_EQ(zerv_sframe_decrypt(0xFFFFFFF0, kFrame.data(), kFrame.size(), nullptr, 0, &sender).data,
            nullptr);
  EXPECT_EQ(last_error(), "invalid session handle");
  EXPECT_EQ(sender, 5u);
  // A valid session, but a zero-length input is too short to hold an SFrame header.
  EXPECT_TRUE(take(zerv_sframe_decrypt(s, nullptr, 0, nullptr, 0, nullptr)).empty());
  EXPECT_EQ(last_error(), "invalid SFrame header: buffer with size 0 is too small");
  // Oversized ranges are refused unread (the pointer holds one byte) and use up no counter.
  const uint8_t byte = 0;
  // 64 MiB plus one is 67108865, one past the limit of 67108864 in the expected text; `byte` backs
  // only one byte, so each call must check the length before reading.
  const size_t huge = (size_t{64} << 20) + 1;
  const std::string too_large = "input too large (67108865 bytes, at most 67108864)";
  const uint32_t enc = encryptor(g.alice, s, 1);
  EXPECT_EQ(zerv_sframe_session_create(g.alice, 0, &byte, huge), 0u);
  EXPECT_EQ(last_error(), too_large);
  EXPECT_EQ(zerv_sframe_encryptor_create(g.alice, s, 1, 0, &byte, huge), 0u);
  EXPECT_EQ(last_error(), too_large);
  EXPECT_EQ(zerv_sframe_encrypt(enc, &byte, huge, nullptr, 0).data, nullptr);
  EXPECT_EQ(last_error(), too_large);
  EXPECT_EQ(zerv_sframe_encrypt(enc, &byte, 1, &byte, huge).data, nullptr);
  EXPECT_EQ(last_error(), too_large);
  EXPECT_EQ(zerv_sframe_decrypt(s, &byte, huge, nullptr, 0, &sender).data, nullptr);
  EXPECT_EQ(last_error(), too_large);
  // None of the refused encrypts used up a counter, so enc's first real frame still carries
  // counter 0.
  EXPECT_EQ(ctr_of(encrypt(enc, kFrame)), 0u);
  // A success clears the last error; the free functions leave it alone.
  EXPECT_NE(session(g.alice), 0u);
  EXPECT_EQ(last_error(), "");
  // Fails with "invalid MLS handle"; freeing unknown handles right after must not overwrite that
  // text, which 745 checks.
  EXPECT_EQ(session(gone), 0u);
  zerv_sframe_session_free(0xFFFFFFF0);
  zerv_sframe_encryptor_free(0xFFFFFFF0);
  EXPECT_EQ(last_error(), "invalid MLS handle");
}

TEST(SframeCApi, HandlesOfOnePairShareOneCounter) {
  Pair g;
  const uint32_t s = session(g.alice);
  const uint32_t first = encryptor(g.alice, s, 1);
  const uint32_t gone = new_member("gone");
  zerv_mls_destroy(gone);
  // Cached pairs need neither the MLS handle nor the label again.
  const uint32_t second = encryptor(gone, s, 1, 0, "another label");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u) << last_error();
  EXPECT_NE(first, second);
  // Calls on either handle draw from one counter: 0, 1, then 2.
  EXPECT_EQ(ctr_of(encrypt(first, kFrame)), 0u);
  EXPECT_EQ(ctr_of(encrypt(second, kFrame)), 1u);
  EXPECT_EQ(ctr_of(encrypt(first, kFrame)), 2u);
  zerv_sframe_encryptor_free(first);
  zerv_sframe_encryptor_free(second);
  // Freeing both handles did not drop the cached encryptor, so a third handle for the pair
  // continues at 3.
  const uint32_t third = encryptor(g.alice, s, 1);
  EXPECT_EQ(ctr_of(encrypt(third, kFrame)), 3u);

  // After the session is freed its handle is gone, but issued encryptors still encrypt.
  zerv_sframe_session_free(s);
  EXPECT_TRUE(
      take(zerv_sframe_decrypt(s, kFrame.data(), kFrame.size(), nullptr, 0, nullptr)).empty());
  EXPECT_EQ(last_error(), "invalid session handle");
  // New encryptors need a live session handle, yet `third` goes on to counter 4.
  EXPECT_EQ(encryptor(g.alice, s, 1), 0u);
  EXPECT_EQ(last_error(), "invalid session handle");
  EXPECT_EQ(ctr_of(encrypt(third, kFrame)), 4u);
  zerv_sframe_encryptor_free(third);
}

// A freed and re-created session, or a second session of the same group, label and epoch, used to
// give the same sender a new encryptor at counter 0 under the same key.
TEST(SframeCApi, SessionsMadeAgainContinueTheCounter) {
  Pair g;
  const uint32_t receiving = session(g.bob);
  uint32_t s = session(g.alice);
  uint32_t enc = encryptor(g.alice, s, 7);
  std::set<uint64_t> used;
  // Counters 0 and 1 are used before this session and encryptor are freed.
  for (int i = 0; i < 2; ++i) used.insert(ctr_of(encrypt(enc, kFrame)));
  zerv_sframe_encryptor_free(enc);
  zerv_sframe_session_free(s);

  s = session(g.alice);
  enc = encryptor(g.alice, s, 7);
  // A second session of the same group, label and epoch; for sender 7 it must share the counter
  // with enc.
  const uint32_t beside = encryptor(g.alice, session(g.alice), 7);
  // Interleaving enc, beside, enc must yield 2, 3, 4, so `used` ends as 0 through 4 with no
  // repeat.
  for (uint32_t e : {enc, beside, enc}) {
    const Bytes ct = encrypt(e, kFrame);
    EXPECT_TRUE(used.insert(ctr_of(ct)).second) << "counter " << ctr_of(ct) << " repeated";
    // The receiver accepts them all: none is a replay of an earlier frame.
    EXPECT_EQ(take(zerv_sframe_decrypt(receiving, ct.data(), ct.size(), nullptr, 0, nullptr)),
              kFrame)
        << last_error();
  }
  EXPECT_EQ(used, (std::set<uint64_t>{0, 1, 2, 3, 4}));
}

// Concurrent creations for one pair used to store one encryptor each, the later replacing the
// earlier, both counting from 0. The cache now keeps the first and hands it to the others.
TEST(SframeCApi, ConcurrentCreationsForOnePairShareTheEncryptor) {
  // The cache, keyed by (session, sender), is tested directly: insert_if_absent returns whatever
  // is already stored, so b is not kept and a comes back.
  ffi::EncryptorCache cache;
  auto a = std::make_shared<sframe::SframeEncryptor>(
      1, sframe::Suite::kAes128GcmSha256,
      sframe::KeyMaterial{SecretBytes(16, 1), SecretBytes(12, 2)});
  auto b = std::make_shared<sframe::SframeEncryptor>(
      1, sframe::Suite::kAes128GcmSha256,
      sframe::KeyMaterial{SecretBytes(16, 1), SecretBytes(12, 2)});
  EXPECT_EQ(cache.insert_if_absent(4, 9, a), a);
  EXPECT_EQ(cache.insert_if_absent(4, 9, b), a);
  EXPECT_EQ(cache.find(4, 9), a);
  // forget_session drops every entry of session 4, so the lookup that follows finds nothing.
  cache.forget_session(4);
  EXPECT_EQ(cache.find(4, 9), nullptr);

  Pair g;
  const uint32_t s = session(g.alice);
  constexpr int kThreads = 8;
  std::vector<uint32_t> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads race to create an encryptor for the same pair, each storing its own handle.
    threads.emplace_back([&, t] { handles[t] = encryptor(g.alice, s, 11); });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> counters;
  for (uint32_t h : handles) {
    ASSERT_NE(h, 0u);
    counters.insert(ctr_of(encrypt(h, kFrame)));
  }
  // Eight distinct counters topped by 7 mean the frames took 0 through 7 from one shared counter;
  // separate encryptors would each have begun at 0.
  EXPECT_EQ(counters.size(), size_t{kThreads});
  EXPECT_EQ(*counters.rbegin(), uint64_t{kThreads - 1});
}

}  // namespace
}  // namespace zerv::testing
