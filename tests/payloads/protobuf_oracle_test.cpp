// The Protobuf wire reader and writer against the reference runtime: random records encode to the
// runtime's bytes and read back to the same values both ways, and inputs the runtime refuses are
// refused here too.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "druv/message.h"
#include "myrk/signal.h"
#include "payloads.pb.h"
#include "schemas/oracle_records.h"
#include "vokt/payload.h"

namespace {

using zerv::Bytes;
using zerv::wire::PayloadFormat;

// Every test here uses only the Protobuf form, the one the reference runtime can read and write.
constexpr auto kProto = PayloadFormat::kProtobuf;
// Rounds per record test; the mutation test runs twenty times this many and needs more than this
// many runtime refusals.
constexpr int kRounds = 3000;

// Deterministic random source: each test seeds its own instance with a fixed number, so a failing
// input comes out the same on every run.
class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}

  // Values that stress the varint lengths and the defaults: zero, the width's edges, anything.
  uint64_t value(uint64_t max) {
    // Five-way pick: zero, max and a value below 200 each come up one time in five, a masked
    // full-width value two times in five; values 128 through 199 take a second varint byte, so
    // both lengths are hit.
    switch (gen_() % 5) {
      case 0:
        return 0;
      case 1:
        return max;
      case 2:
        return gen_() % 200;
      default:
        // Masking with max keeps the value inside the field's width, e.g. max 0xFFFFFFFF keeps
        // only the low 32 bits of the 64-bit draw.
        return gen_() & max;
    }
  }
  Bytes bytes(size_t max_len) {
    // Length is drawn from 0 through max_len inclusive, so empty byte strings come up too.
    Bytes b(gen_() % (max_len + 1));
    for (auto& x : b) x = static_cast<uint8_t>(gen_());
    return b;
  }
  uint64_t next() { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

using zerv::oracle::as_string;
// Copies the runtime's std::string output into Bytes so it compares directly with the encoders'
// results.
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ProtobufOracle, AudioRecordsAgreeBothWays) {
  Random rnd(1);
  for (int i = 0; i < kRounds; ++i) {
    // Positional fields in declaration order; the 64-bit timestamp draws from the full ~0ull range
    // while the others stay within 32 bits.
    zerv::vokt::VoktPayload p{static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                              static_cast<uint32_t>(rnd.value(0xFFFFFFFF)), rnd.value(~0ull),
                              static_cast<uint32_t>(rnd.value(0xFFFFFFFF)), rnd.bytes(40)};
    const zerv::oracle::VoktPayload ref = zerv::oracle::to_oracle(p);

    const Bytes ours = zerv::vokt::encode_payload(p, kProto);
    // Byte-for-byte agreement, not only equal values: field order and varint lengths must match
    // the runtime's.
    ASSERT_EQ(ours, as_bytes(ref.SerializeAsString()));
    ASSERT_EQ(zerv::vokt::decode_payload(as_bytes(ref.SerializeAsString()), kProto).value(), p);
    zerv::oracle::VoktPayload back;
    // The reverse direction: the runtime must accept our bytes and re-serialise them to its own
    // output.
    ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    ASSERT_EQ(back.SerializeAsString(), ref.SerializeAsString());
  }
}

TEST(ProtobufOracle, SignalRecordsAgreeBothWays) {
  Random rnd(2);
  for (int i = 0; i < kRounds; ++i) {
    zerv::myrk::MyrkSignal s{static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                             static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                             static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                             static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                             0,
                             rnd.bytes(40)};
    // The length field is set from the actual argument count after the draw, so only records whose
    // length agrees with args are tested, as in the worked examples.
    s.args_length = static_cast<uint32_t>(s.args.size());
    const zerv::oracle::MyrkSignal ref = zerv::oracle::to_oracle(s);

    const Bytes ours = zerv::myrk::encode_signal(s, kProto);
    ASSERT_EQ(ours, as_bytes(ref.SerializeAsString()));
    ASSERT_EQ(zerv::myrk::decode_signal(as_bytes(ref.SerializeAsString()), kProto).value(), s);
    zerv::oracle::MyrkSignal back;
    ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    ASSERT_EQ(back.SerializeAsString(), ref.SerializeAsString());
  }
}

TEST(ProtobufOracle, TextRecordsAgreeBothWays) {
  Random rnd(3);
  for (int i = 0; i < kRounds; ++i) {
    // flags and content_type are drawn within 0xFF to fit their uint8_t fields; content_length
    // starts at 0 and is set from content just below.
    zerv::druv::DruvMessage m{rnd.value(~0ull),
                              static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                              rnd.value(~0ull),
                              static_cast<uint32_t>(rnd.value(0xFFFFFFFF)),
                              static_cast<uint8_t>(rnd.value(0xFF)),
                              static_cast<uint8_t>(rnd.value(0xFF)),
                              0,
                              rnd.bytes(40)};
    m.content_length = static_cast<uint32_t>(m.content.size());
    const zerv::oracle::DruvMessage ref = zerv::oracle::to_oracle(m);

    const Bytes ours = zerv::druv::encode_message(m, kProto);
    ASSERT_EQ(ours, as_bytes(ref.SerializeAsString()));
    ASSERT_EQ(zerv::druv::decode_message(as_bytes(ref.SerializeAsString()), kProto).value(), m);
    zerv::oracle::DruvMessage back;
    ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    ASSERT_EQ(back.SerializeAsString(), ref.SerializeAsString());
  }
}

// Inputs near valid ones: a valid encoding with bytes flipped, cut, inserted or with fields
// spliced in, plus plain noise.
Bytes mutate(Random& rnd, Bytes b) {
  // One to three edits, each applied to the result of the one before.
  const int edits = 1 + static_cast<int>(rnd.next() % 3);
  for (int e = 0; e < edits; ++e) {
    switch (rnd.next() % 5) {
      case 0:
        // XOR with a value from 1 to 255 is never zero, so the chosen byte always changes.
        if (!b.empty()) b[rnd.next() % b.size()] ^= static_cast<uint8_t>(1 + rnd.next() % 255);
        break;
      case 1:
        // The new length is below the old one, so at least one byte is always cut, possibly all of
        // them.
        if (!b.empty()) b.resize(rnd.next() % b.size());
        break;
      case 2:
        // The position ranges over size()+1 slots, so the byte can also land after the last one.
        b.insert(b.begin() + static_cast<long>(rnd.next() % (b.size() + 1)),
                 static_cast<uint8_t>(rnd.next()));
        break;
      case 3: {
        // A key of any field number and wire type, with a random tail.
        const Bytes tail = rnd.bytes(6);
        // A byte below 0x80 has no continuation bit, so it reads as a complete one-byte key: field
        // number in the upper bits, wire type in the low three.
        b.push_back(static_cast<uint8_t>(rnd.next() % 0x80));
        b.insert(b.end(), tail.begin(), tail.end());
        break;
      }
      default:
        // Replaces everything built so far; any later edits in the same call work on this noise.
        b = rnd.bytes(16);
    }
  }
  return b;
}

TEST(ProtobufOracle, WhatTheRuntimeRefusesIsRefusedAndWhatWeAcceptItReadsAlike) {
  Random rnd(4);
  // Counts inputs the runtime refused; the check after the loop asks for more than kRounds of the
  // 20 * kRounds inputs, so the mutations must really produce invalid encodings.
  int refused_by_runtime = 0;
  for (int i = 0; i < 20 * kRounds; ++i) {
    // Only the first, third and fifth fields vary; rtp_sequence and key_phase stay at 5 and 3.
    zerv::vokt::VoktPayload seed{static_cast<uint32_t>(rnd.value(0xFFFFFFFF)), 5, rnd.value(~0ull),
                                 3, rnd.bytes(8)};
    const Bytes input = mutate(rnd, zerv::vokt::encode_payload(seed, kProto));
    const std::string text = as_string(input);

    zerv::oracle::VoktPayload ref;
    const bool runtime_ok = ref.ParseFromString(text);
    auto ours = zerv::vokt::decode_payload(input, kProto);
    // Each rule runs one way: a runtime refusal forces ours to refuse, and our acceptance forces
    // the runtime to accept, but ours may still refuse what the runtime takes.
    if (!runtime_ok) {
      ++refused_by_runtime;
      ASSERT_FALSE(ours) << zerv::to_hex(input);
    }
    if (ours) {
      ASSERT_TRUE(runtime_ok) << zerv::to_hex(input);
      // When both accept, every field must read the same value.
      EXPECT_EQ(ours->media_source_id, ref.media_source_id());
      EXPECT_EQ(ours->rtp_sequence, ref.rtp_sequence());
      EXPECT_EQ(ours->rtp_timestamp, ref.rtp_timestamp());
      EXPECT_EQ(ours->key_phase, ref.key_phase());
      EXPECT_EQ(as_string(ours->opus_frame), ref.opus_frame());
    }

    // The same input as the other two messages (their fields overlap in number).
    zerv::oracle::DruvMessage ref_text;
    // Druv decoding of the same bytes: a refusal must again match the runtime's, and values are
    // compared only when both sides accept.
    auto text_ours = zerv::druv::decode_message(input, kProto);
    if (!ref_text.ParseFromString(text)) {
      ASSERT_FALSE(text_ours) << zerv::to_hex(input);
    } else if (text_ours) {
      // The runtime's flags value is narrowed to the record's uint8_t before comparing.
      EXPECT_EQ(text_ours->flags, static_cast<uint8_t>(ref_text.flags()));
      EXPECT_EQ(text_ours->message_id, ref_text.message_id());
    }
    zerv::oracle::MyrkSignal ref_signal;
    // For signals only request_id is compared, and only once both sides accept.
    auto signal_ours = zerv::myrk::decode_signal(input, kProto);
    if (!ref_signal.ParseFromString(text)) {
      ASSERT_FALSE(signal_ours) << zerv::to_hex(input);
    } else if (signal_ours) {
      EXPECT_EQ(signal_ours->request_id, ref_signal.request_id());
    }
  }
  // The mutations must actually reach the runtime's refusals.
  EXPECT_GT(refused_by_runtime, kRounds);
}

}  // namespace
