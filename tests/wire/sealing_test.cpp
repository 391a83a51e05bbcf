/*
 * Checks how payloads are sealed and opened: the nonce built from a SealPosition, round trips with
 * a fixed tag overhead, binding to the position and to the source's key, refusal of tampered or
 * short input, and passing key-source errors through unchanged. It also checks that kept
 * StreamCiphers follow key changes, and that seal_and_frame writes a 4-byte prefix followed by an
 * envelope whose payload opens at the header's position. FixedKeys supplies the key and can switch
 * epoch or fail on demand.
 */
#include "wire/sealing.h"

#include <gtest/gtest.h>

#include "common/fixed_keys.h"
#include "wire/envelope.h"
#include "wire/send.h"

namespace {

using zerv::Bytes;
using zerv::testing::FixedKeys;
using zerv::wire::SealPosition;

const Bytes kPlain = {'h', 'e', 'l', 'l', 'o'};

TEST(Sealing, NonceIsSeqStreamIdLowEpochBigEndian) {
  // Fields are stream type, stream id, epoch, seq. The nonce is seq 01020304, then stream id
  // 0a0b0c0d, then the low half of the epoch 55667788, each big-endian; the stream type is not
  // among these bytes.
  const SealPosition at{1, 0x0A0B0C0D, 0x1122334455667788ull, 0x01020304};
  const auto nonce = zerv::wire::seal_nonce(at);
  EXPECT_EQ(zerv::to_hex(nonce), "010203040a0b0c0d55667788");
}

TEST(Sealing, RoundTripAndSizes) {
  FixedKeys keys;
  const SealPosition at{1, 502, 3, 1};
  // Covers an empty, a 5-byte and a 1200-byte payload; each sealed size is the plaintext plus the
  // tag.
  for (const Bytes& plain : {Bytes{}, kPlain, Bytes(1200, 0x42)}) {
    auto sealed = zerv::wire::seal(keys, at, plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->size(), plain.size() + zerv::wire::kSealTagSize);
    auto opened = zerv::wire::open(keys, at, *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

// Everything the payload is bound to: a change to any of these refuses it.
TEST(Sealing, OpenFailsOnAnyOtherPosition) {
  FixedKeys keys;
  const SealPosition at{1, 502, 3, 7};
  const Bytes sealed = *zerv::wire::seal(keys, at, kPlain);
  struct Case {
    const char* name;
    SealPosition at;
  };
  const Case cases[] = {
      {"seq", {1, 502, 3, 8}},
      {"stream id", {1, 602, 3, 7}},
      {"epoch", {1, 502, 4, 7}},
      {"stream type", {2, 502, 3, 7}},
  };
  // Each case changes one field. The stream type is not in the nonce, yet changing it still fails
  // authentication.
  for (const Case& c : cases) {
    auto opened = zerv::wire::open(keys, c.at, sealed);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, "aead: authentication failed") << c.name;
  }
  // Keys of another epoch refuse the frame even at the same position.
  FixedKeys next_epoch(1);
  EXPECT_FALSE(zerv::wire::open(next_epoch, at, sealed));
}

TEST(Sealing, OpenFailsOnFlippedOrShortPayload) {
  FixedKeys keys;
  const SealPosition at{3, 403, 0, 1};
  const Bytes sealed = *zerv::wire::seal(keys, at, kPlain);
  // Every byte, tag bytes included, is flipped once.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(zerv::wire::open(keys, at, bad)) << "byte " << i;
  }
  // 0 and 15 bytes are below the 16-byte tag, so the error is "too short", not an authentication
  // failure.
  for (size_t n : {size_t{0}, size_t{15}}) {
    auto opened = zerv::wire::open(keys, at, Bytes(n, 0));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "aead: ciphertext too short");
  }
}

// Two members' first frames of one stream type in one epoch share the key and the sequence
// number; their nonces, hence keystreams, must still differ.
TEST(Sealing, TwoSendersSameSeqDoNotShareKeystream) {
  FixedKeys keys;
  const Bytes a = *zerv::wire::seal(keys, {1, 102, 5, 1}, kPlain);
  const Bytes b = *zerv::wire::seal(keys, {1, 202, 5, 1}, kPlain);
  // Only the stream id differs (102 vs 202), which changes nonce bytes 4 to 7, so the leading five
  // bytes differ.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 5), Bytes(b.begin(), b.begin() + 5));
}

TEST(Sealing, KeySourceFailurePassesThrough) {
  FixedKeys keys;
  keys.fail_with("mls engine: export: no group");
  auto sealed = zerv::wire::seal(keys, {0, 0, 0, 1}, kPlain);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "mls engine: export: no group");
  // A 16-byte input is long enough, so the key source's error is the one reported.
  auto opened = zerv::wire::open(keys, {0, 0, 0, 1}, Bytes(16, 0));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "mls engine: export: no group");
}

// Prepared keys are kept between frames: once the source's key changes (a new epoch), the kept one
// must not seal or open another frame, and a failing source still fails through them.
TEST(Sealing, KeptCiphersFollowTheSourcesKey) {
  FixedKeys keys(5);
  zerv::wire::StreamCiphers ciphers;
  const SealPosition at{1, 102, 5, 1};
  const Bytes first = *zerv::wire::seal(keys, at, kPlain, &ciphers);
  EXPECT_EQ(*zerv::wire::open(keys, at, first, &ciphers), kPlain);
  // Caching does not change the output: the kept cipher seals the same bytes as a one-off seal.
  EXPECT_EQ(first, *zerv::wire::seal(keys, at, kPlain));  // as a one-off seal

  // Same position, new key: the kept cipher must notice the change rather than reuse the old key.
  keys.set_epoch(6);
  const Bytes second = *zerv::wire::seal(keys, at, kPlain, &ciphers);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, *zerv::wire::seal(keys, at, kPlain));
  EXPECT_FALSE(zerv::wire::open(keys, at, first, &ciphers));
  EXPECT_EQ(*zerv::wire::open(keys, at, second, &ciphers), kPlain);

  keys.fail_with("mls engine: export: no group");
  EXPECT_FALSE(zerv::wire::seal(keys, at, kPlain, &ciphers));
  EXPECT_FALSE(zerv::wire::open(keys, at, second, &ciphers));
  keys.heal();
  // Clearing after healing lets the next open fetch the key again.
  ciphers.clear();
  EXPECT_EQ(*zerv::wire::open(keys, at, second, &ciphers), kPlain);
}

TEST(SealAndFrame, TagThenEnvelope) {
  FixedKeys keys(9);
  const Bytes gid(16, 0x77);
  zerv::wire::OutboundHeader h;
  h.group_id = gid;
  h.epoch = 9;
  h.transition_id = 4;
  h.stream_type = 2;
  h.stream_id = 501;
  h.flags = 7;
  h.seq = 3;
  h.payload_format = 1;
  auto out = zerv::wire::seal_and_frame(keys, 0xA1B2C3D4, h, kPlain);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_GT(out->size(), 4u);
  // The 0xA1B2C3D4 prefix is written least significant byte first; subspan(4) skips it.
  EXPECT_EQ(zerv::to_hex(Bytes(out->begin(), out->begin() + 4)), "d4c3b2a1");
  auto e = zerv::wire::decode_envelope(zerv::ByteView(*out).subspan(4));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->version, 1);
  EXPECT_EQ(e->group_id, gid);
  EXPECT_EQ(e->epoch, 9u);
  EXPECT_EQ(e->transition_id, 4u);
  EXPECT_EQ(e->stream_type, 2);
  EXPECT_EQ(e->stream_id, 501u);
  EXPECT_EQ(e->flags, 7);
  EXPECT_EQ(e->seq, 3u);
  EXPECT_EQ(e->payload_format, 1);
  // 5 plaintext bytes plus the 16-byte tag, so 21.
  EXPECT_EQ(e->payload_size, kPlain.size() + 16);
  EXPECT_EQ(e->payload.size(), e->payload_size);
  // The open position is rebuilt from the header: stream type 2, stream id 501, epoch 9, seq 3.
  auto opened = zerv::wire::open(keys, {2, 501, 9, 3}, e->payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kPlain);
}

TEST(SealAndFrame, ErrorTexts) {
  FixedKeys keys;
  keys.fail_with("mls engine: export: gone");
  zerv::wire::OutboundHeader h;
  auto out = zerv::wire::seal_and_frame(keys, 0, h, kPlain);
  ASSERT_FALSE(out);
  // Key-source errors are reported with an "mls: " prefix; other kinds carry their own prefix.
  EXPECT_EQ(out.error().text(), "mls: mls engine: export: gone");
  EXPECT_EQ(zerv::wire::SendError::invalid_state("cannot send in state IDLE").text(),
            "invalid state: cannot send in state IDLE");
  EXPECT_EQ(zerv::wire::SendError::from_codec(zerv::wire::CodecError::decode("x")).text(),
            "codec: CBOR decode: x");
}

}  // namespace
