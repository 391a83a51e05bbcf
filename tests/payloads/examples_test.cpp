// The worked byte examples of the three payloads, in every encoding, both ways.

#include <gtest/gtest.h>

#include "druv/message.h"
#include "myrk/signal.h"
#include "tests/payloads/hex.h"
#include "vokt/payload.h"

namespace {

using zerv::Bytes;
using zerv::testing::hex;
using zerv::wire::PayloadFormat;

// A small audio record shared by the worked-byte test and the round-trip loop; each call returns a
// fresh copy, so no test shares an instance with another.
zerv::vokt::VoktPayload audio_example() {
  return {.media_source_id = 1,
          .rtp_sequence = 1,
          .rtp_timestamp = 960,
          .key_phase = 0,
          .opus_frame = {0xF8, 0xFF, 0xFE}};
}

// A signal whose args_length equals the number of bytes in args (3), the same agreement the oracle
// test sets up for its random signals.
zerv::myrk::MyrkSignal mute_example() {
  return {.signal_type = 200,
          .request_id = 7,
          .sender_id = 3,
          .role_claim = 1,
          .args_length = 3,
          .args = {0xA1, 0x00, 0x05}};
}

// A two-byte text record; content_length again matches content.size(), and timestamp_ms and
// request_id stay at zero, so default values are part of the worked bytes.
zerv::druv::DruvMessage text_example() {
  return {.message_id = 42,
          .sender_id = 3,
          .timestamp_ms = 0,
          .request_id = 0,
          .flags = 1,
          .content_type = 0,
          .content_length = 2,
          .content = {0x68, 0x69}};
}

// Four checks for each byte form: encode must give exactly the worked bytes, not just something
// that decodes back, and decoding those bytes must rebuild the record.
TEST(PayloadExamples, AudioEncodesToTheWorkedBytes) {
  const auto p = audio_example();
  // Split over two literals only to keep lines short; hex() drops the spaces, so the two pieces
  // join into one continuous byte string.
  const Bytes cbor = hex(
      "A5 64 6D 73 69 64 01 63 73 65 71 01 62 74 73 19 03 C0 62 6B 70 00 64 6F 70 75 73 43 F8 FF "
      "FE");
  const Bytes proto = hex("08 01 10 01 18 C0 07 2A 03 F8 FF FE");
  EXPECT_EQ(zerv::vokt::encode_payload(p, PayloadFormat::kCbor), cbor);
  EXPECT_EQ(zerv::vokt::encode_payload(p, PayloadFormat::kProtobuf), proto);
  EXPECT_EQ(zerv::vokt::decode_payload(cbor, PayloadFormat::kCbor).value(), p);
  EXPECT_EQ(zerv::vokt::decode_payload(proto, PayloadFormat::kProtobuf).value(), p);
}

// The same four checks for a signal, in both byte forms.
TEST(PayloadExamples, SignalEncodesToTheWorkedBytes) {
  const auto s = mute_example();
  const Bytes cbor = hex(
      "A6 61 74 18 C8 63 72 69 64 07 63 73 69 64 03 62 72 63 01 64 61 6C 65 6E 03 64 61 72 67 73 "
      "43 A1 00 05");
  const Bytes proto = hex("08 C8 01 10 07 18 03 20 01 28 03 32 03 A1 00 05");
  EXPECT_EQ(zerv::myrk::encode_signal(s, PayloadFormat::kCbor), cbor);
  EXPECT_EQ(zerv::myrk::encode_signal(s, PayloadFormat::kProtobuf), proto);
  EXPECT_EQ(zerv::myrk::decode_signal(cbor, PayloadFormat::kCbor).value(), s);
  EXPECT_EQ(zerv::myrk::decode_signal(proto, PayloadFormat::kProtobuf).value(), s);
}

// With no arguments the CBOR form still writes every entry, so which values are zero does not
// change its entries; only the encode side is checked here, not decoding.
TEST(PayloadExamples, JoinWithoutArgumentsWritesEveryCborEntry) {
  const zerv::myrk::MyrkSignal join{.signal_type = 100,
                                    .request_id = 1,
                                    .sender_id = 2,
                                    .role_claim = 0,
                                    .args_length = 0,
                                    .args = {}};
  EXPECT_EQ(zerv::myrk::encode_signal(join, PayloadFormat::kCbor),
            hex("A6 61 74 18 64 63 72 69 64 01 63 73 69 64 02 62 72 63 00 64 61 6C 65 6E 00 64 "
                "61 72 67 73 40"));
  EXPECT_EQ(zerv::myrk::encode_signal(join, PayloadFormat::kProtobuf), hex("08 64 10 01 18 02"));
}

TEST(PayloadExamples, TextEncodesToTheWorkedBytes) {
  const auto m = text_example();
  const Bytes cbor = hex(
      "A8 63 6D 69 64 18 2A 63 73 69 64 03 62 74 73 00 63 72 69 64 00 62 66 6C 01 62 63 74 00 63 "
      "6C 65 6E 02 64 62 6F 64 79 42 68 69");
  const Bytes proto = hex("08 2A 10 03 28 01 38 02 42 02 68 69");
  // Guards the hand-written literal itself: a dropped or doubled hex pair fails here on its own,
  // apart from the encoder checks.
  EXPECT_EQ(cbor.size(), 42u);
  EXPECT_EQ(zerv::druv::encode_message(m, PayloadFormat::kCbor), cbor);
  EXPECT_EQ(zerv::druv::encode_message(m, PayloadFormat::kProtobuf), proto);
  EXPECT_EQ(zerv::druv::decode_message(cbor, PayloadFormat::kCbor).value(), m);
  EXPECT_EQ(zerv::druv::decode_message(proto, PayloadFormat::kProtobuf).value(), m);
}

// No exact bytes are fixed here, which is how FlatBuffers gets covered: each record only has to
// survive encode then decode in every format.
TEST(PayloadExamples, EveryFormatRoundTrips) {
  for (auto f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatbuffers}) {
    // Tags any failure with the format's numeric value, since every format in the loop reports
    // from the same source lines.
    SCOPED_TRACE(static_cast<int>(f));
    EXPECT_EQ(zerv::vokt::decode_payload(zerv::vokt::encode_payload(audio_example(), f), f),
              audio_example());
    EXPECT_EQ(zerv::myrk::decode_signal(zerv::myrk::encode_signal(mute_example(), f), f).value(),
              mute_example());
    EXPECT_EQ(zerv::druv::decode_message(zerv::druv::encode_message(text_example(), f), f).value(),
              text_example());
    // The all-default records too (empty byte strings on every path).
    EXPECT_EQ(zerv::vokt::decode_payload(zerv::vokt::encode_payload({}, f), f).value(),
              zerv::vokt::VoktPayload{});
    EXPECT_EQ(zerv::myrk::decode_signal(zerv::myrk::encode_signal({}, f), f).value(),
              zerv::myrk::MyrkSignal{});
    EXPECT_EQ(zerv::druv::decode_message(zerv::druv::encode_message({}, f), f).value(),
              zerv::druv::DruvMessage{});
  }
}

TEST(PayloadExamples, EmptyByteStringsPerFormat) {
  // CBOR writes 40; Protobuf leaves the field out; FlatBuffers writes an empty vector for the
  // frame and the content but leaves an empty argument block out.
  const Bytes audio_cbor = zerv::vokt::encode_payload({}, PayloadFormat::kCbor);
  // The frame is the last CBOR entry of the audio record, so the empty frame's 0x40 is the final
  // byte.
  EXPECT_EQ(audio_cbor.back(), 0x40);
  // With every number zero and the frame empty, no Protobuf field is written and the whole
  // encoding is empty; the round-trip loop shows that empty input decodes to the default record.
  EXPECT_TRUE(zerv::vokt::encode_payload({}, PayloadFormat::kProtobuf).empty());
  EXPECT_TRUE(zerv::druv::encode_message({}, PayloadFormat::kProtobuf).empty());
  // The same holds for the text record, whose body entry comes last in CBOR.
  EXPECT_EQ(zerv::druv::encode_message({}, PayloadFormat::kCbor).back(), 0x40);

  // FlatBuffers sizes are only compared, never fixed, so the test depends on which tables carry an
  // offset field and not on the exact layout.
  const Bytes audio_fb = zerv::vokt::encode_payload({}, PayloadFormat::kFlatbuffers);
  const Bytes text_fb = zerv::druv::encode_message({}, PayloadFormat::kFlatbuffers);
  const Bytes signal_fb = zerv::myrk::encode_signal({}, PayloadFormat::kFlatbuffers);
  // A table with one offset field is larger than one without any.
  EXPECT_GT(audio_fb.size(), signal_fb.size());
  // The text record's content vector is written even when empty, while the signal's empty argument
  // block is left out.
  EXPECT_GT(text_fb.size(), signal_fb.size());
}

}  // namespace
