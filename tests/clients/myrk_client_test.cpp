/*
 * Tests for MyrkClient, which decodes a signal block for an epoch and answers with a JSON verdict
 * whose "status" is "new", "duplicate" or "error". The tests pin the exact JSON of each verdict
 * and show how duplicates are found: by request id alone, within one epoch, in a bounded window
 * that drops its oldest id first. A change of epoch, a send under another epoch, or reset()
 * empties that window. Signals refused for decoding, type or args schema errors never enter the
 * window, and every payload format is accepted the same way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "myrk/client.h"

namespace {

using zerv::Bytes;
using zerv::myrk::MyrkClient;
using zerv::myrk::MyrkSignal;
using zerv::wire::PayloadFormat;

// Default args block, which the MUTE schema accepts, as the first verdict in ExactJson shows.
const Bytes kTarget5 = {0xA1, 0x00, 0x05};

// Builds and encodes one signal; the fourth field, 1, comes back as "role_claim" in the JSON, and
// the declared args length always matches the block given.
Bytes signal(uint32_t type, uint32_t rid, uint32_t sender = 3, Bytes args = kTarget5,
             PayloadFormat f = PayloadFormat::kCbor) {
  MyrkSignal s{type, rid, sender, 1, static_cast<uint32_t>(args.size()), args};
  return zerv::myrk::encode_signal(s, f);
}

// Pulls out only the verdict, for tests that do not compare whole JSON.
std::string status(const std::string& json) { return nlohmann::json::parse(json)["status"]; }

TEST(MyrkClient, ExactJson) {
  MyrkClient c;
  EXPECT_EQ(c.accept(1, signal(200, 7), {}),
            R"({"status":"new","signal":"MUTE","signal_code":200,"sender":3,"role_claim":1,)"
            R"("request_id":7,"reason":null})");
  // The same request id in the same epoch: only request_id is filled in, so a caller can tell
  // which request it repeats.
  EXPECT_EQ(c.accept(1, signal(200, 7), {}),
            R"({"status":"duplicate","signal":null,"signal_code":null,"sender":null,)"
            R"("role_claim":null,"request_id":7,"reason":null})");
  // An unknown type is an error before the request id is looked at, so request_id stays null.
  EXPECT_EQ(c.accept(1, signal(5, 8), {}),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,)"
            R"("role_claim":null,"request_id":null,"reason":"unknown signal_type: 5"})");
  // An args block without key 0 fails the MUTE schema; request id 9 is unused, so this shows the
  // schema error itself.
  auto j = nlohmann::json::parse(c.accept(1, signal(200, 9, 3, {0xA0}), {}));
  EXPECT_EQ(j["reason"], "bad args schema: MUTE/UNMUTE: missing key 0 (target_member_id)");
  // Two bytes too short for a Protobuf signal; the reason nests each decoder's message after
  // "decode: ".
  j = nlohmann::json::parse(c.accept(1, Bytes{0x08, 0xC8}, PayloadFormat::kProtobuf));
  EXPECT_EQ(j["reason"],
            "decode: CBOR decode: failed to decode Protobuf message: MyrkSignal.signal_type: "
            "invalid varint");
}

TEST(MyrkClient, DuplicatesByRequestIdAloneWithinAnEpoch) {
  MyrkClient c;
  EXPECT_EQ(status(c.accept(1, signal(200, 7, 3), {})), "new");
  EXPECT_EQ(status(c.accept(1, signal(201, 7, 4), {})), "duplicate");  // another sender too
  EXPECT_EQ(status(c.accept(2, signal(200, 7, 3), {})), "new");        // another epoch
  // A send under another epoch empties the window as well.
  c.prepare_send(3, 1, 100, 0, 1, {}, PayloadFormat::kCbor);
  EXPECT_EQ(status(c.accept(2, signal(200, 7, 3), {})), "new");
  // reset() forgets the window as well.
  c.reset();
  EXPECT_EQ(status(c.accept(2, signal(200, 7, 3), {})), "new");
}

TEST(MyrkClient, RefusedSignalsDoNotEnterTheWindow) {
  MyrkClient c;
  EXPECT_EQ(status(c.accept(1, signal(200, 7), {})), "new");
  // A schema error is reported as such even for a known request id.
  EXPECT_EQ(status(c.accept(1, signal(200, 7, 3, {0xA0}), {})), "error");
  // The rejected request id 8 was not recorded, so the valid signal below with id 8 is still new.
  EXPECT_EQ(status(c.accept(1, signal(200, 8, 3, {0xA0}), {})), "error");
  EXPECT_EQ(status(c.accept(1, signal(200, 8), {})), "new");
  // JOIN takes any block, even one that is not CBOR.
  EXPECT_EQ(status(c.accept(1, signal(100, 9, 3, {0xFF, 0xFF}), {})), "new");
}

TEST(MyrkClient, WindowEvictsTheOldestFirst) {
  MyrkClient c;
  // 10001 ids: once the window is full, the first id has already been dropped, so the window holds
  // 2..10001 here.
  for (uint32_t rid = 1; rid <= 10001; ++rid) {
    ASSERT_EQ(status(c.accept(1, signal(100, rid), {})), "new");
  }
  EXPECT_EQ(status(c.accept(1, signal(100, 2), {})), "duplicate");
  // Id 1 is new again, and taking it in drops 2, now the oldest.
  EXPECT_EQ(status(c.accept(1, signal(100, 1), {})), "new");  // evicts 2
  EXPECT_EQ(status(c.accept(1, signal(100, 2), {})), "new");
  EXPECT_EQ(status(c.accept(1, signal(100, 10001), {})), "duplicate");
}

TEST(MyrkClient, EveryFormatIsAccepted) {
  // A fresh client per format, with the type 102 args encoded in that same format.
  for (auto f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatbuffers}) {
    MyrkClient c;
    EXPECT_EQ(status(c.accept(1, signal(102, 1, 3, {0xA2, 0x00, 0x05, 0x01, 0x02}, f), f)), "new");
  }
}

}  // namespace
