// Decoding tables of the three payloads: what each encoding accepts, refuses, and the exact texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cbor_writer.h"
#include "druv/message.h"
#include "myrk/args_schema.h"
#include "myrk/signal.h"
#include "schemas/vokt_payload_generated.h"
#include "tests/payloads/hex.h"
#include "vokt/payload.h"

namespace {

using zerv::Bytes;
using zerv::testing::hex;
using zerv::wire::PayloadFormat;

// Short names for the three wire formats that every decoder below takes as its second argument.
// Each table case picks one.
constexpr auto kCbor = PayloadFormat::kCbor;
constexpr auto kProto = PayloadFormat::kProtobuf;
constexpr auto kFlat = PayloadFormat::kFlatbuffers;

// Takes `a` by value and appends `b`, so hex prefixes and suffixes can be glued onto an encoded
// map, as in the tagged-map and bytes-after-the-map cases.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `b` without its first `n` bytes.
Bytes drop(const Bytes& b, size_t n) { return Bytes(b.begin() + n, b.end()); }

// A CBOR map written entry by entry, so tests can reorder, repeat, drop and add entries.
struct Entry {
  // map_of always writes the key as a CBOR text string. The byte-string-key case builds its map
  // header by hand instead.
  std::string key;
  // map_of appends this value after the key unchanged, so an unusual or malformed item reaches the
  // decoder exactly as given.
  Bytes value;  // one encoded item
};

// Writes a map header counting every entry, then each key and raw value in vector order.
// Duplicates are written too, so the header count always equals the number of entries that follow.
Bytes map_of(const std::vector<Entry>& entries) {
  zerv::cbor::Writer w;
  w.map(entries.size());
  for (const auto& e : entries) {
    w.text(e.key);
    w.raw(e.value);
  }
  return w.take();
}

// One CBOR unsigned integer in the writer's own form. Cases that need a wider head than this pass
// hand-written hex instead.
Bytes u(uint64_t v) {
  zerv::cbor::Writer w;
  w.uint(v);
  return w.take();
}

// One CBOR byte string holding `v`, used for the `args` and `body` fields.
Bytes b(const Bytes& v) {
  zerv::cbor::Writer w;
  w.bytes(v);
  return w.take();
}

// Works on a copy and removes every entry with that key, even repeated ones. This builds the
// missing-field cases.
std::vector<Entry> without(std::vector<Entry> entries, const std::string& key) {
  std::erase_if(entries, [&](const Entry& e) { return e.key == key; });
  return entries;
}

// Replaces the value of every entry with that key and keeps the order. If no entry has the key,
// the list comes back unchanged and the case then tests the plain payload.
std::vector<Entry> with(std::vector<Entry> entries, const std::string& key, Bytes value) {
  for (auto& e : entries) {
    if (e.key == key) e.value = std::move(value);
  }
  return entries;
}

// Reversing the order checks that fields are matched by key, not by position.
std::vector<Entry> reversed(std::vector<Entry> entries) {
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// --- audio -----------------------------------------------------------------------------------

const zerv::vokt::VoktPayload kAudio{1, 1, 960, 0, {0xF8, 0xFF, 0xFE}};

// The CBOR form of kAudio: each key holds the value kAudio has. The frame is hand-written bytes
// matching kAudio's three-byte frame.
std::vector<Entry> audio_entries() {
  return {{"msid", u(1)}, {"seq", u(1)}, {"ts", u(960)}, {"kp", u(0)}, {"opus", hex("43F8FFFE")}};
}

// Each input is decoded as CBOR. An empty error means the result must equal kAudio; otherwise
// decoding must fail with exactly that diagnostic text.
TEST(AudioDecoding, CborTable) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;  // empty: decodes to kAudio
  };
  // Inserted at index 2, between seq and ts, so the unknown entry sits among the known ones rather
  // than at either end.
  auto extra = audio_entries();
  extra.insert(extra.begin() + 2, {"x", hex("82 01 A1 6179 02")});  // "x": [1, {"y": 2}]
  // map_of counts the repeated entry in the header, so the decoder sees a well-formed map that
  // simply names msid twice.
  auto twice = audio_entries();
  twice.push_back({"msid", u(1)});
  const std::vector<Case> cases = {
      {"reordered", map_of(reversed(audio_entries())), ""},
      {"extra entry", map_of(extra), ""},
      {"tagged map", hex("D9D9F7") + map_of(audio_entries()), ""},
      {"bytes after the map", map_of(audio_entries()) + hex("FF00"), ""},
      {"opus as array", map_of(with(audio_entries(), "opus", hex("83 18F8 18FF 18FE"))), ""},
      {"opus in chunks", map_of(with(audio_entries(), "opus", hex("5F 41F8 42FFFE FF"))), ""},
      {"msid as small bignum", map_of(with(audio_entries(), "msid", hex("C2 41 01"))), ""},
      // In the encoder's order, yet not in the encoder's form: wider heads than needed, a byte
      // string key, a map count in two bytes.
      {"wide integers",
       map_of(with(with(audio_entries(), "msid", hex("1A 00000001")), "ts",
                   hex("1B 00000000000003C0"))),
       ""},
      {"wide frame length", map_of(with(audio_entries(), "opus", hex("58 03 F8FFFE"))), ""},
      {"byte string key", hex("A5 44") + drop(map_of(audio_entries()), 2), ""},
      {"two-byte map count", hex("B8 05") + drop(map_of(audio_entries()), 1), ""},
      {"missing kp", map_of(without(audio_entries(), "kp")), "missing field `kp`"},
      {"duplicate msid", map_of(twice), "duplicate field `msid`"},
      {"msid above u32", map_of(with(audio_entries(), "msid", u(4294967296))),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative seq", map_of(with(audio_entries(), "seq", hex("20"))),
       "unexpected negative integer"},
      {"ts bignum above u64", map_of(with(audio_entries(), "ts", hex("C2 49 010000000000000000"))),
       "integer too large"},
      {"opus array with 256", map_of(with(audio_entries(), "opus", hex("81 190100"))),
       "invalid value: integer `256`, expected u8"},
      {"opus as text", map_of(with(audio_entries(), "opus", hex("6161"))),
       "invalid type: text string, expected byte string or array of u8"},
      {"not a map", hex("80"), "invalid type: array, expected map"},
      {"empty", {}, "unexpected end of input"},
      {"cut short",
       [] {
         // opus is the last entry, so dropping the final byte cuts its frame short and the decoder
         // runs out of input inside the last value.
         Bytes m = map_of(audio_entries());
         m.pop_back();
         return m;
       }(),
       "unexpected end of input"},
  };
  // SCOPED_TRACE tags each failure with the case name. The ASSERTs stop the test at the first case
  // whose success or failure is wrong, before its value or text is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = zerv::vokt::decode_payload(c.input, kCbor);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().diagnostic;
      EXPECT_EQ(*p, kAudio);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().diagnostic, c.error);
    }
  }
}

// 4294967296 is 2^32, one more than the u32 maximum that msid rejects in the table above, so
// decoding it here shows ts is read as a full 64-bit value.
TEST(AudioDecoding, TimestampTakesAll64Bits) {
  auto p = zerv::vokt::decode_payload(map_of(with(audio_entries(), "ts", u(4294967296))), kCbor);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rtp_timestamp, 4294967296u);
}

// The extra value is `depth` bytes of 0x81 closed by 0x00, nested arrays under a key the decoder
// does not know and must skip. 256 levels pass and 257 fail, which pins the skip limit at exactly
// 256.
TEST(AudioDecoding, SkippedValuesAreBoundedInDepth) {
  auto nested = [](size_t depth) {
    auto entries = audio_entries();
    entries.push_back({"deep", Bytes(depth, 0x81) + hex("00")});
    return map_of(entries);
  };
  EXPECT_TRUE(zerv::vokt::decode_payload(nested(256), kCbor));
  EXPECT_FALSE(zerv::vokt::decode_payload(nested(257), kCbor));
}

// Every error text shares this prefix. Cases with an empty error only have to decode; their values
// are not compared.
TEST(AudioDecoding, ProtobufTable) {
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    Bytes input;
    std::string error;  // empty: decodes
  };
  // Produces `depth` group starts followed by the same number of ends. The table shows 100 levels
  // decode and 101 hit the recursion limit.
  auto groups = [](size_t depth) {
    Bytes g;
    for (size_t i = 0; i < depth; ++i) g.push_back(0x33);  // field 6, start group
    for (size_t i = 0; i < depth; ++i) g.push_back(0x34);  // field 6, end group
    return g;
  };
  const std::vector<Case> cases = {
      {"field 1 length-delimited", hex("0A 01 00"),
       prefix +
           "VoktPayload.media_source_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"field 1 start group", hex("0B 0C"),
       prefix + "VoktPayload.media_source_id: invalid wire type: StartGroup (expected Varint)"},
      {"field 3 thirty-two bit", hex("1D 00000000"),
       prefix + "VoktPayload.rtp_timestamp: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"field 5 varint", hex("28 01"),
       prefix + "VoktPayload.opus_frame: invalid wire type: Varint (expected LengthDelimited)"},
      {"field 4 sixty-four bit", hex("21 0000000000000000"),
       prefix + "VoktPayload.key_phase: invalid wire type: SixtyFourBit (expected Varint)"},
      {"opus longer than input", hex("2A 05 F8"),
       prefix + "VoktPayload.opus_frame: buffer underflow"},
      {"value varint cut", hex("08 80"), prefix + "VoktPayload.media_source_id: invalid varint"},
      {"value varint eleven bytes", hex("08 8080808080808080808001"),
       prefix + "VoktPayload.media_source_id: invalid varint"},
      {"tenth byte above 1", hex("18 FFFFFFFFFFFFFFFFFF02"),
       prefix + "VoktPayload.rtp_timestamp: invalid varint"},
      {"key cut", hex("80"), prefix + "invalid varint"},
      {"key above 32 bits", hex("8080808010"), prefix + "invalid key value: 4294967296"},
      {"wire type 6", hex("0E"), prefix + "invalid wire type value: 6"},
      {"wire type 7", hex("0F"), prefix + "invalid wire type value: 7"},
      {"field number 0", hex("00 01"), prefix + "invalid tag value: 0"},
      {"unknown field too long", hex("32 05 00"), prefix + "buffer underflow"},
      {"unknown fixed32 cut", hex("35 0000"), prefix + "buffer underflow"},
      {"lone end group", hex("34"), prefix + "unexpected end group tag"},
      {"end group of another field", hex("33 3C"), prefix + "unexpected end group tag"},
      {"group never closed", hex("33 08 01"), prefix + "invalid varint"},
      {"groups 100 deep", groups(100), ""},
      {"groups 101 deep", groups(101), prefix + "recursion limit reached"},
      {"unknown fields skipped", hex("30 05 3A 02 0000 41 0000000000000000 4D 00000000"), ""},
  };
  // Unlike the CBOR table, success is only checked, not compared with kAudio, because these inputs
  // hold unknown fields, groups or partial payloads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = zerv::vokt::decode_payload(c.input, kProto);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << p.error().diagnostic;
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().diagnostic, c.error);
    }
  }
}

// seq appears twice and opus_frame is sent non-empty and then empty, so the expected 6 and empty
// frame show the last occurrence wins. media_source_id coming out 1 shows its wider varint is cut
// to 32 bits.
TEST(AudioDecoding, ProtobufValues) {
  // The 32-bit fields keep the low bits; later occurrences win; empty input is all defaults.
  auto p = zerv::vokt::decode_payload(hex("08 8180808010 2A 01 AA 10 05 10 06 2A 00"), kProto);
  ASSERT_TRUE(p) << p.error().diagnostic;
  EXPECT_EQ(p->media_source_id, 1u);
  EXPECT_EQ(p->rtp_sequence, 6u);
  EXPECT_TRUE(p->opus_frame.empty());
  // Absent Protobuf fields take defaults, so zero bytes decode to a default VoktPayload.
  EXPECT_EQ(zerv::vokt::decode_payload({}, kProto).value(), zerv::vokt::VoktPayload{});
}

// Builds one valid buffer with only opus_frame set, then damages copies of it byte by byte.
TEST(AudioDecoding, FlatbuffersTable) {
  // Only the frame: the scalars take their defaults.
  flatbuffers::FlatBufferBuilder fbb;
  const uint8_t frame[] = {1, 2, 3};
  auto opus = fbb.CreateVector(frame, 3);
  zerv::fb::VoktPayloadBuilder pb(fbb);
  pb.add_opus_frame(opus);
  fbb.Finish(pb.Finish());
  const Bytes only_frame(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  auto p = zerv::vokt::decode_payload(only_frame, kFlat);
  ASSERT_TRUE(p) << p.error().diagnostic;
  EXPECT_EQ(*p, (zerv::vokt::VoktPayload{0, 0, 0, 0, {1, 2, 3}}));

  // The vector's length is the last uoffset before its bytes: claim far more than is there.
  Bytes long_vector = only_frame;
  // Worked example: the three frame bytes plus one padding byte fill the last 4 bytes. The 4-byte
  // little-endian length therefore starts 8 bytes from the end and reads 3.
  const size_t length_at = long_vector.size() - 4 - 4;  // 3 bytes padded to 4, then the length
  ASSERT_EQ(long_vector[length_at], 3);
  // Setting the length's third byte to 0x10 makes it 3 + 0x10 * 65536 = 1048579, far past the
  // buffer. The verifier reports this as a field error.
  long_vector[length_at + 2] = 0x10;
  auto bad_field = zerv::vokt::decode_payload(long_vector, kFlat);
  ASSERT_FALSE(bad_field);
  EXPECT_EQ(bad_field.error().diagnostic, "flatbuffers field error");

  // Byte 3 is the high byte of the little-endian root offset at the start of the buffer, so the
  // offset becomes at least 0x40000000, beyond the data.
  Bytes bad_root = only_frame;
  bad_root[3] = 0x40;  // root offset far past the end
  // These three inputs all fail at the root, before any field is read. Only the table name in the
  // text is checked, not the full message.
  for (const Bytes& input : {Bytes{}, hex("0C000000"), bad_root}) {
    auto r = zerv::vokt::decode_payload(input, kFlat);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().diagnostic.find("`VoktPayload`"), std::string::npos)
        << r.error().diagnostic;
  }
}

// Pins the split across formats: the same empty input is an error for CBOR and FlatBuffers but all
// defaults for Protobuf.
TEST(AudioDecoding, EmptyInputPerFormat) {
  EXPECT_FALSE(zerv::vokt::decode_payload({}, kCbor));
  EXPECT_TRUE(zerv::vokt::decode_payload({}, kProto));
  EXPECT_FALSE(zerv::vokt::decode_payload({}, kFlat));
}

// --- signals ---------------------------------------------------------------------------------

const zerv::myrk::MyrkSignal kMute{200, 7, 3, 1, 3, {0xA1, 0x00, 0x05}};

// The CBOR form of kMute: alen holds 3, the length of the args bytes, which match kMute's args.
std::vector<Entry> mute_entries() {
  return {{"t", u(200)}, {"rid", u(7)},  {"sid", u(3)},
          {"rc", u(1)},  {"alen", u(3)}, {"args", b({0xA1, 0x00, 0x05})}};
}

// Expected whenever a declared length disagrees with the bytes present, in any format. Unlike
// decode failures, it carries no "CBOR decode: " prefix.
constexpr const char* kMismatch = "payload_size/content_length/args_length mismatch";

// Each case carries its own format, so CBOR and Protobuf share one table. Decode failures start
// with "CBOR decode: " even for Protobuf input.
TEST(SignalDecoding, Table) {
  struct Case {
    const char* name;
    Bytes input;
    PayloadFormat format;
    std::string error;  // empty: decodes to kMute
  };
  auto twice = mute_entries();
  twice.push_back({"rc", u(1)});
  auto extra = mute_entries();
  // The unknown key holds a nested item, which the decoder must skip as a whole.
  extra.push_back({"zz", hex("A1 00 80")});
  const std::vector<Case> cases = {
      {"reordered", map_of(reversed(mute_entries())), kCbor, ""},
      {"extra entry", map_of(extra), kCbor, ""},
      {"args as array", map_of(with(mute_entries(), "args", hex("83 18A1 00 05"))), kCbor, ""},
      {"missing args", map_of(without(mute_entries(), "args")), kCbor,
       "CBOR decode: missing field `args`"},
      {"missing alen", map_of(without(mute_entries(), "alen")), kCbor,
       "CBOR decode: missing field `alen`"},
      {"duplicate rc", map_of(twice), kCbor, "CBOR decode: duplicate field `rc`"},
      {"alen 2 for 3 bytes", map_of(with(mute_entries(), "alen", u(2))), kCbor, kMismatch},
      {"rid above u32", map_of(with(mute_entries(), "rid", u(4294967296))), kCbor,
       "CBOR decode: invalid value: integer `4294967296`, expected u32"},
      {"negative t", map_of(with(mute_entries(), "t", hex("38 C7"))), kCbor,
       "CBOR decode: unexpected negative integer"},
      {"bignum t", map_of(with(mute_entries(), "t", hex("C2 49 010000000000000000"))), kCbor,
       "CBOR decode: integer too large"},
      {"text t", map_of(with(mute_entries(), "t", hex("6161"))), kCbor,
       "CBOR decode: invalid type: text string, expected u32"},
      {"protobuf rid length-delimited", hex("08 C801 12 01 07 28 03 32 03 A10005"), kProto,
       "CBOR decode: failed to decode Protobuf message: MyrkSignal.request_id: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"protobuf args without args_length", hex("08 C801 10 07 18 03 20 01 32 03 A10005"), kProto,
       kMismatch},
  };
  // Same check as the audio table, except that failures are compared through text() and successes
  // against kMute.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = zerv::myrk::decode_signal(c.input, c.format);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(*s, kMute);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

// request_id comes back as 1 from a wider varint, so Protobuf keeps only its low 32 bits. Empty
// input again means defaults for Protobuf and an error for CBOR and FlatBuffers.
TEST(SignalDecoding, ProtobufKeepsLow32BitsAndDefaults) {
  auto s = zerv::myrk::decode_signal(hex("10 8180808010"), kProto);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request_id, 1u);
  EXPECT_EQ(zerv::myrk::decode_signal({}, kProto).value(), zerv::myrk::MyrkSignal{});
  EXPECT_FALSE(zerv::myrk::decode_signal({}, kCbor));
  EXPECT_FALSE(zerv::myrk::decode_signal({}, kFlat));
}

// args still holds 3 bytes while args_length says 4. The encoded buffer is well formed, so only
// the length check can reject it.
TEST(SignalDecoding, FlatbuffersLengthMismatch) {
  auto wrong = kMute;
  wrong.args_length = 4;
  auto s = zerv::myrk::decode_signal(zerv::myrk::encode_signal(wrong, kFlat), kFlat);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kMismatch);
  // A buffer that fails at the root gives a kDecode error naming MyrkSignal, a different kind of
  // failure from the length mismatch above.
  auto root = zerv::myrk::decode_signal(hex("FF000000 00000000 00000000"), kFlat);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, zerv::wire::CodecError::Kind::kDecode);
  EXPECT_NE(root.error().text().find("`MyrkSignal`"), std::string::npos);
}

// check_args validates the raw args bytes for one signal type. The trace joins the type name and
// the hex, and an empty error means the args are accepted.
TEST(SignalArguments, SchemaTable) {
  using zerv::myrk::SignalType;
  struct Case {
    SignalType type;
    const char* args;
    std::string error;  // empty: accepted
  };
  // Join and leave accept any bytes, even an empty or unterminated args. For the checked types, a
  // single key 0 entry decides, and extra keys or trailing bytes are ignored.
  const std::vector<Case> cases = {
      {SignalType::kMute, "A1 00 05", ""},
      {SignalType::kUnmute, "A2 00 05 01 6178", ""},  // further keys may hold anything
      {SignalType::kMute, "A1 00 05 FF", ""},         // bytes after the item are ignored
      {SignalType::kMute, "BF 00 05 FF", ""},         // indefinite map
      {SignalType::kMute, "A1 00 1B FFFFFFFFFFFFFFFF", ""},
      {SignalType::kMute, "A1 00 63 616263", "MUTE/UNMUTE: missing key 0 (target_member_id)"},
      {SignalType::kMute, "A1 00 20", "MUTE/UNMUTE: missing key 0 (target_member_id)"},
      {SignalType::kMute, "A1 00 C2 41 05", "MUTE/UNMUTE: missing key 0 (target_member_id)"},
      {SignalType::kMute, "A1 01 05", "MUTE/UNMUTE: missing key 0 (target_member_id)"},
      // Only the first entry of key 0 counts.
      {SignalType::kMute, "A2 00 6161 00 05", "MUTE/UNMUTE: missing key 0 (target_member_id)"},
      {SignalType::kMute, "A1 61 78 00", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kMute, "", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kMute, "C0 A1 00 05", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kMute, "A1 C0 00 05", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kMute, "A2 00 05", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kMute, "81 00", "MUTE/UNMUTE: args must be a CBOR map"},
      {SignalType::kRoleChange, "A1 00 05", "ROLE_CHANGE: missing key 1 (new_role)"},
      {SignalType::kRoleChange, "A1 01 05", "ROLE_CHANGE: missing key 0 (target_member_id)"},
      {SignalType::kRoleChange, "A2 00 05 01 02", ""},
      {SignalType::kRoleChange, "F6", "ROLE_CHANGE: args must be a CBOR map"},
      {SignalType::kStreamStart, "A0", "STREAM_START/STOP: missing key 0 (stream_type)"},
      {SignalType::kStreamStop, "60", "STREAM_START/STOP: args must be a CBOR map"},
      {SignalType::kCodecUpdate, "A0", "CODEC_UPDATE: missing key 0 (codec_id)"},
      {SignalType::kCodecUpdate, "", "CODEC_UPDATE: args must be a CBOR map"},
      {SignalType::kJoin, "FF FF", ""},
      {SignalType::kLeave, "", ""},
  };
  // check_args errors carry a plain message field rather than a codec error, so texts are compared
  // through message.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(signal_type_name(c.type)) + " " + c.args);
    auto r = zerv::myrk::check_args(c.type, hex(c.args));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// A valid key 0 is followed by 100000 nested arrays under key 1. The whole args is refused as not
// a map instead of being walked to that depth.
TEST(SignalArguments, DeepNestingIsRefusedNotRecursed) {
  Bytes args = hex("A2 00 05 01");
  args.insert(args.end(), 100000, 0x81);
  args.push_back(0x00);
  auto r = zerv::myrk::check_args(zerv::myrk::SignalType::kMute, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MUTE/UNMUTE: args must be a CBOR map");
}

// --- text ------------------------------------------------------------------------------------

const zerv::druv::DruvMessage kText{42, 3, 0, 0, 1, 0, 2, {0x68, 0x69}};

// The CBOR form of kText: len 2 matches the two body bytes, and ts, rid and ct hold zero.
std::vector<Entry> text_entries() {
  return {{"mid", u(42)}, {"sid", u(3)}, {"ts", u(0)},  {"rid", u(0)},
          {"fl", u(1)},   {"ct", u(0)},  {"len", u(2)}, {"body", b({0x68, 0x69})}};
}

// Same layout as the signal table: each CBOR case differs from text_entries by one edit, and the
// Protobuf cases are hand-written bytes.
TEST(TextDecoding, Table) {
  struct Case {
    const char* name;
    Bytes input;
    PayloadFormat format;
    std::string error;  // empty: decodes to kText
  };
  auto extra = text_entries();
  // Inserted ahead of every known key, with a text value the decoder must skip.
  extra.insert(extra.begin(), {"note", hex("6568656C6C6F")});
  const std::vector<Case> cases = {
      {"reordered", map_of(reversed(text_entries())), kCbor, ""},
      {"extra entry", map_of(extra), kCbor, ""},
      {"missing ts", map_of(without(text_entries(), "ts")), kCbor,
       "CBOR decode: missing field `ts`"},
      {"fl 256", map_of(with(text_entries(), "fl", u(256))), kCbor,
       "CBOR decode: invalid value: integer `256`, expected u8"},
      {"sid above u32", map_of(with(text_entries(), "sid", u(4294967296))), kCbor,
       "CBOR decode: invalid value: integer `4294967296`, expected u32"},
      {"len 3 for 2 bytes", map_of(with(text_entries(), "len", u(3))), kCbor, kMismatch},
      {"protobuf flags length-delimited", hex("08 2A 10 03 2A 01 01 38 02 42 02 6869"), kProto,
       "CBOR decode: failed to decode Protobuf message: DruvMessage.flags: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"protobuf content without content_length", hex("08 2A 10 03 28 01 42 02 6869"), kProto,
       kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = zerv::druv::decode_message(c.input, c.format);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(*m, kText);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

// Contrasts widths: CBOR keeps a message_id of 2^32 in full, while Protobuf narrows flags. Empty
// input again decodes only as Protobuf.
TEST(TextDecoding, WidthsPerFormat) {
  auto mid = zerv::druv::decode_message(map_of(with(text_entries(), "mid", u(4294967296))), kCbor);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->message_id, 4294967296u);
  // Protobuf flags 257: the low 8 bits of the low 32.
  auto flags = zerv::druv::decode_message(hex("28 8102"), kProto);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->flags, 1);
  EXPECT_EQ(zerv::druv::decode_message({}, kProto).value(), zerv::druv::DruvMessage{});
  EXPECT_FALSE(zerv::druv::decode_message({}, kCbor));
  EXPECT_FALSE(zerv::druv::decode_message({}, kFlat));
}

// The length word is little-endian, so setting its top byte makes it 2 + 0x01000000 = 16777218.
// Unlike the audio case, this comes back as the mismatch text, not a FlatBuffers field error.
TEST(TextDecoding, FlatbuffersFieldOutsideIsALengthMismatch) {
  Bytes fb = zerv::druv::encode_message(kText, kFlat);
  // The content vector is the last thing written: its length word sits 8 bytes before the end
  // (2 bytes padded to 4, then the length).
  const size_t length_at = fb.size() - 8;
  ASSERT_EQ(fb[length_at], 2);
  fb[length_at + 3] = 0x01;
  auto m = zerv::druv::decode_message(fb, kFlat);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), kMismatch);
}

}  // namespace
