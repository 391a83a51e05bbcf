// Decryption: every failure text, tampering, and what unauthenticated frames may change (nothing).
#include "sframe/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/crypto.h"
#include "sframe/cipher.h"
#include "sframe/encryptor.h"
#include "sframe/kdf.h"

namespace zerv::sframe {
namespace {

constexpr uint64_t kEpoch = 0x10005;

// Frames of any KID and counter, sealed with the session's base key as a sender would.
struct Fixture {
  Suite suite = Suite::kAes128GcmSha256;
  SecretBytes base_key = crypto::random_secret(kBaseKeySize);
  SframeSession session{base_key, kEpoch, suite};

  Bytes frame(uint32_t sender, uint64_t ctr, ByteView payload, ByteView metadata = {}) {
    const uint64_t kid = build_kid(sender, kEpoch);
    FrameKey key(kid, suite, derive_key_material(base_key, kid, suite), FrameKey::Direction::kSeal);
    return *key.seal(ctr, payload, metadata);
  }
};

const Bytes kPayload = {'m', 'e', 'd', 'i', 'a'};

TEST(SframeSession, DecryptsAndNamesTheSender) {
  for (Suite suite : {Suite::kAes128GcmSha256, Suite::kAes256GcmSha512}) {
    Fixture f{suite};
    const Bytes metadata = {1, 2, 3};
    const auto got = f.session.decrypt(f.frame(0x12, 0, kPayload, metadata), metadata);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->payload, kPayload);
    EXPECT_EQ(got->sender_id, 0x12u);
    // Sender ids beyond 16 bits come back whole.
    const auto wide = f.session.decrypt(f.frame(0xFFFFFFFF, 0, {}), {});
    ASSERT_TRUE(wide) << wide.error().message;
    EXPECT_TRUE(wide->payload.empty());
    EXPECT_EQ(wide->sender_id, 0xFFFFFFFFu);
  }
}

TEST(SframeSession, FailureTexts) {
  Fixture f;
  const Bytes good = f.frame(7, 9, kPayload);
  const Bytes header_only(good.begin(), good.end() - kPayload.size() - kTagSize);
  // Config byte announcing a 3-byte KID and a 2-byte counter, with two bytes present.
  const Bytes truncated = {0xA9, 0x01, 0x00};
  const uint64_t foreign_kid = build_kid(7, kEpoch + 1);
  FrameKey foreign(foreign_kid, f.suite, derive_key_material(f.base_key, foreign_kid, f.suite),
                   FrameKey::Direction::kSeal);

  struct Case {
    const char* name;
    Bytes frame;
    SframeErrorKind kind;
    std::string text;
  } cases[] = {
      {"empty",
       {},
       SframeErrorKind::kInvalidHeader,
       "invalid SFrame header: buffer with size 0 is too small"},
      {"truncated_header", truncated, SframeErrorKind::kInvalidHeader,
       "invalid SFrame header: buffer with size 3 is too small"},
      {"header_only", header_only, SframeErrorKind::kAeadDecrypt, "AEAD decryption failed"},
      {"other_epoch", *foreign.seal(0, kPayload, {}), SframeErrorKind::kUnknownKid,
       "unknown KID 0x70006: epoch or sender not registered"},
  };
  for (const Case& c : cases) {
    const auto got = f.session.decrypt(c.frame, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.text) << c.name;
  }

  ASSERT_TRUE(f.session.decrypt(good, {}));
  const auto again = f.session.decrypt(good, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SframeErrorKind::kReplay);
  EXPECT_EQ(again.error().message, "replay detected: KID=458757 CTR=9");  // 0x70005
}

TEST(SframeSession, TamperingFailsAndLeavesTheGenuineFrameValid) {
  Fixture f;
  const Bytes metadata = {9, 9};
  const Bytes good = f.frame(3, 100, kPayload, metadata);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    const auto got = f.session.decrypt(bad, metadata);
    ASSERT_FALSE(got) << "byte " << i;
    // Flipping the header may change the KID's epoch bits or the header length instead.
    if (i >= 4) {
      EXPECT_EQ(got.error().kind, SframeErrorKind::kAeadDecrypt) << "byte " << i;
    }
  }
  const auto wrong_metadata = f.session.decrypt(good, Bytes{9, 8});
  ASSERT_FALSE(wrong_metadata);
  EXPECT_EQ(wrong_metadata.error().kind, SframeErrorKind::kAeadDecrypt);
  EXPECT_FALSE(f.session.decrypt(good, {}));  // metadata is authenticated, not optional
  EXPECT_EQ(f.session.known_kids(), 0u);

  const auto got = f.session.decrypt(good, metadata);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->payload, kPayload);
  // Forged copies of a known KID do not move its window either.
  Bytes forged = f.frame(3, 5000, kPayload, metadata);
  forged.back() ^= 1;
  EXPECT_FALSE(f.session.decrypt(forged, metadata));
  EXPECT_TRUE(f.session.decrypt(f.frame(3, 101, kPayload, metadata), metadata));
  EXPECT_TRUE(f.session.decrypt(f.frame(3, 99, kPayload, metadata), metadata));
}

// The metadata comes first in the additional data and the header closes it. A longer form of
// the same header (same KID and counter, so same key and nonce) that swallows the metadata's last
// byte used to authenticate, handing the receiver the payload with other metadata than was sealed.
TEST(SframeSession, LongerHeaderFormsCannotShiftMetadata) {
  SecretBytes base_key = crypto::random_secret(kBaseKeySize);
  SframeSession session(base_key, 0, Suite::kAes128GcmSha256);
  FrameKey sender(0, Suite::kAes128GcmSha256,
                  derive_key_material(base_key, 0, Suite::kAes128GcmSha256),
                  FrameKey::Direction::kSeal);
  const Bytes metadata = {0xAA, 0x08};
  const Bytes genuine = *sender.seal(1, kPayload, metadata);
  ASSERT_EQ(genuine[0], 0x01);  // KID 0 and counter 1 inside the configuration byte
  // The same additional data: {0xAA} then the header 08 01 (counter 1 written out).
  Bytes forged = {0x08};
  forged.insert(forged.end(), genuine.begin(), genuine.end());
  const auto got = session.decrypt(forged, Bytes{0xAA});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SframeErrorKind::kAeadDecrypt);
  EXPECT_EQ(session.known_kids(), 0u);
  EXPECT_EQ(session.decrypt(genuine, metadata)->payload, kPayload);
}

// Frames naming made-up KIDs (right epoch bits, random sender bits above them) used to leave a
// derived key behind each; only authenticated frames may add to the session's memory.
TEST(SframeSession, UnauthenticatedKidsLeaveNoState) {
  Fixture f;
  Bytes junk = crypto::random_bytes(64);
  for (uint64_t upper = 1; upper <= 2000; ++upper) {
    const uint64_t kid = (upper * 0x9E3779B97F4A7C15ull) << 16 | (kEpoch & 0xFFFF);
    const EncodedHeader h = encode_header(kid, upper);
    Bytes frame(h.view().begin(), h.view().end());
    frame.insert(frame.end(), junk.begin(), junk.end());
    const auto got = f.session.decrypt(frame, {});
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind, SframeErrorKind::kAeadDecrypt);
  }
  EXPECT_EQ(f.session.known_kids(), 0u);
  ASSERT_TRUE(f.session.decrypt(f.frame(1, 0, kPayload), {}));
  EXPECT_EQ(f.session.known_kids(), 1u);
}

}  // namespace
}  // namespace zerv::sframe
