/*
 * Drives DruvClient directly, without nodes: accept turns an encoded message into one JSON line,
 * and prepare_send builds the message that accept would read. A message is a duplicate when its
 * epoch, sender and message id were seen before; the tests show that changing any one of them
 * gives "new". Those seen keys are kept in a bounded window that drops the oldest first, and reset
 * empties it. The message helper encodes a DruvMessage whose declared length always equals the
 * content size.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "druv/client.h"

namespace {

using zerv::Bytes;
using zerv::druv::DruvClient;
using zerv::druv::DruvMessage;
using zerv::wire::PayloadFormat;

Bytes message(uint32_t sender, uint64_t id, Bytes content = {0x68, 0x69},
              PayloadFormat f = PayloadFormat::kCbor) {
  // Field order, confirmed by the send test: message id, sender, then declared content length and
  // content in the last two positions.
  DruvMessage m{id, sender, 0, 0, 1, 0, static_cast<uint32_t>(content.size()), content};
  return zerv::druv::encode_message(m, f);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string status(const std::string& json) { return nlohmann::json::parse(json)["status"]; }

TEST(DruvClient, ExactJson) {
  DruvClient c;
  // The second accept of the same message reports "duplicate" but still returns the fields.
  EXPECT_EQ(c.accept(1, message(3, 42), {}),
            R"({"status":"new","sender":3,"message_id":42,"text":"hi","reason":null})");
  EXPECT_EQ(c.accept(1, message(3, 42), {}),
            R"({"status":"duplicate","sender":3,"message_id":42,"text":"hi","reason":null})");
  // Content that is not valid UTF-8 is shown as "<binary>"; the largest 64-bit id is printed in
  // full.
  EXPECT_EQ(c.accept(1, message(3, 18446744073709551615ull, {0xFF, 0xFE}), {}),
            R"({"status":"new","sender":3,"message_id":18446744073709551615,)"
            R"("text":"<binary>","reason":null})");
  EXPECT_EQ(c.accept(1, message(3, 43, {}), {}),
            R"({"status":"new","sender":3,"message_id":43,"text":"","reason":null})");
  // Declares 3 bytes but carries 2; a failed decode gives "error" with every field null.
  DruvMessage bad{1, 2, 0, 0, 1, 0, 3, {0x68, 0x69}};
  EXPECT_EQ(c.accept(1, zerv::druv::encode_message(bad, {}), {}),
            R"({"status":"error","sender":null,"message_id":null,"text":null,)"
            R"("reason":"decode: payload_size/content_length/args_length mismatch"})");
}

TEST(DruvClient, TextIsEscapedAndParsesBack) {
  DruvClient c;
  const std::string original = std::string("say \"hi\"\\\n") + '\0' + "\xC3\xA9";
  const std::string json = c.accept(1, message(3, 1, text(original)), {});
  EXPECT_NE(json.find(R"(say \"hi\"\\\n\u0000)"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["text"], original);
}

// Epoch 2 with the same sender and id is new, and after reset the key seen just before is new
// again.
TEST(DruvClient, DuplicateKeyIsSenderAndMessageIdPerEpoch) {
  DruvClient c;
  EXPECT_EQ(status(c.accept(1, message(3, 42), {})), "new");
  EXPECT_EQ(status(c.accept(1, message(4, 42), {})), "new");
  EXPECT_EQ(status(c.accept(1, message(4, 42), {})), "duplicate");
  EXPECT_EQ(status(c.accept(2, message(3, 42), {})), "new");
  c.reset();
  EXPECT_EQ(status(c.accept(2, message(3, 42), {})), "new");
}

// 10001 distinct ids overflow a window of 10000: id 1 is dropped and 2 remains, and accepting 1
// again pushes out 2.
TEST(DruvClient, WindowEvictsTheOldestFirst) {
  DruvClient c;
  for (uint64_t id = 1; id <= 10001; ++id)
    ASSERT_EQ(status(c.accept(1, message(3, id), {})), "new");
  EXPECT_EQ(status(c.accept(1, message(3, 2), {})), "duplicate");
  EXPECT_EQ(status(c.accept(1, message(3, 1), {})), "new");  // evicts 2
  EXPECT_EQ(status(c.accept(1, message(3, 2), {})), "new");
}

TEST(DruvClient, SendWritesTheFixedFields) {
  DruvClient c;
  for (auto f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatbuffers}) {
    // Arguments are epoch 1, sender 5 and message id 77; "hé" is 3 bytes in UTF-8, hence length 3.
    auto m = zerv::druv::decode_message(c.prepare_send(1, 5, 77, text("hé"), f), f);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (DruvMessage{77, 5, 0, 0, 1, 0, 3, text("hé")}));
  }
}

}  // namespace
