#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vokt/client.h"

namespace {

using zerv::Bytes;
using zerv::vokt::VoktClient;
using zerv::vokt::VoktPayload;
using zerv::wire::PayloadFormat;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  zerv::vokt::MonotonicClock fn() {
    return [this] { return now; };
  }
};

Bytes payload(uint32_t source, uint32_t seq, uint32_t key_phase, size_t frame_bytes = 3,
              PayloadFormat f = PayloadFormat::kCbor) {
  return zerv::vokt::encode_payload(VoktPayload{source, seq, 960, key_phase, Bytes(frame_bytes, 7)},
                                    f);
}

std::string status(const std::string& json) { return nlohmann::json::parse(json)["status"]; }

uint32_t sent_sequence(VoktClient& c, uint64_t epoch, uint32_t source) {
  const Bytes b = c.prepare_send(epoch, source, 0, {}, PayloadFormat::kProtobuf);
  return zerv::vokt::decode_payload(b, PayloadFormat::kProtobuf).value().rtp_sequence;
}

TEST(VoktClient, NumbersEachSourceFromOnePerEpoch) {
  VoktClient c;
  EXPECT_EQ(sent_sequence(c, 4, 7), 1u);
  EXPECT_EQ(sent_sequence(c, 4, 7), 2u);
  EXPECT_EQ(sent_sequence(c, 4, 8), 1u);
  EXPECT_EQ(sent_sequence(c, 4, 7), 3u);
  EXPECT_EQ(sent_sequence(c, 5, 7), 1u);  // a new epoch starts again
  for (int i = 2; i <= 65535; ++i) sent_sequence(c, 5, 7);
  EXPECT_EQ(sent_sequence(c, 5, 7), 0u);  // the 16-bit counter wraps
  c.reset();
  EXPECT_EQ(sent_sequence(c, 5, 7), 1u);
}

TEST(VoktClient, SendCarriesTheEpochAsKeyPhase) {
  VoktClient c;
  const Bytes opus = {1, 2, 3};
  for (auto f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatbuffers}) {
    auto p = zerv::vokt::decode_payload(c.prepare_send((1ull << 32) + 9, 3, 48000, opus, f), f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->key_phase, 9u);
    EXPECT_EQ(p->rtp_timestamp, 48000u);
    EXPECT_EQ(p->opus_frame, opus);
  }
}

TEST(VoktClient, ClassifiesNewAndLate) {
  VoktClient c;
  std::vector<std::string> got;
  for (uint32_t seq : {1, 2, 2, 1, 3}) got.push_back(status(c.accept(9, payload(1, seq, 9), {})));
  EXPECT_EQ(got, (std::vector<std::string>{"new", "new", "late", "late", "new"}));
  // The first payload of a source numbered 0 is late: the missing mark counts as 0.
  EXPECT_EQ(status(c.accept(9, payload(2, 0, 9), {})), "late");
}

// Members choose media source ids: one epoch's table holds a bounded number of them. Known
// sources go on being judged, a new epoch starts with room again.
TEST(VoktClient, SourcesPerEpochAreBounded) {
  VoktClient c;
  for (uint32_t source = 0; source < VoktClient::kMaxSources; ++source) {
    ASSERT_EQ(status(c.accept(3, payload(source, 1, 3), {})), "new");
  }
  EXPECT_EQ(nlohmann::json::parse(c.accept(3, payload(1u << 31, 1, 3), {}))["reason"],
            "too many media sources in this epoch (at most 4096)");
  EXPECT_EQ(status(c.accept(3, payload(7, 2, 3), {})), "new");
  EXPECT_EQ(status(c.accept(4, payload(1u << 31, 1, 4), {})), "new");
}

// No codec makes a frame over 64 KiB: a larger one is refused and leaves no mark.
TEST(VoktClient, OversizedFramesAreRefused) {
  VoktClient c;
  EXPECT_EQ(status(c.accept(3, payload(7, 1, 3, VoktClient::kMaxFrameBytes), {})), "new");
  EXPECT_EQ(nlohmann::json::parse(c.accept(3, payload(8, 1, 3, 65537), {}))["reason"],
            "audio frame of 65537 bytes too large (at most 65536)");
  EXPECT_EQ(status(c.accept(3, payload(8, 1, 3), {})), "new");
}

TEST(VoktClient, WrapAroundIsNew) {
  VoktClient c;
  EXPECT_EQ(status(c.accept(1, payload(1, 65535, 1), {})), "new");
  EXPECT_EQ(status(c.accept(1, payload(1, 0, 1), {})), "new");      // 65535 below: wrap
  EXPECT_EQ(status(c.accept(1, payload(1, 65534, 1), {})), "new");  // straggler, far above 0
  EXPECT_EQ(status(c.accept(1, payload(1, 65534, 1), {})), "late");
  EXPECT_EQ(status(c.accept(1, payload(1, 65534 - 32767, 1), {})), "late");
  EXPECT_EQ(status(c.accept(1, payload(1, 65534 - 32768, 1), {})), "new");
}

TEST(VoktClient, ExactJson) {
  VoktClient c;
  EXPECT_EQ(c.accept(3, payload(7, 3, 3, 3), {}),
            R"({"status":"new","source":7,"seq":3,"bytes":3,"opus_b64":"BwcH","reason":null})");
  EXPECT_EQ(c.accept(3, payload(7, 3, 3, 3), {}),
            R"({"status":"late","source":7,"seq":3,"bytes":3,"opus_b64":"BwcH","reason":null})");
  EXPECT_EQ(c.accept(3, {}, PayloadFormat::kCbor),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"opus_b64":null,)"
            R"("reason":"decode: unexpected end of input"})");
  EXPECT_EQ(c.accept(3, payload(7, 3, 2), {}),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"opus_b64":null,)"
            R"("reason":"epoch stale: kp=2, expected=3"})");
}

TEST(VoktClient, PreviousEpochJudgedForTheGracePeriod) {
  FakeClock clock;
  VoktClient c(clock.fn());
  EXPECT_EQ(status(c.accept(5, payload(1, 10, 5), {})), "new");
  EXPECT_EQ(status(c.accept(6, payload(1, 1, 6), {})), "new");
  clock.now += 9s;
  // Judged against epoch 5's table: 10 is late, 11 is new there.
  EXPECT_EQ(status(c.accept(6, payload(1, 10, 5), {})), "late");
  EXPECT_EQ(status(c.accept(6, payload(1, 11, 5), {})), "new");
  clock.now += 1s;  // exactly at expiry: gone
  const auto json = nlohmann::json::parse(c.accept(6, payload(1, 12, 5), {}));
  EXPECT_EQ(json["reason"], "epoch stale: kp=5, expected=6");
}

TEST(VoktClient, AnEmptyEpochLeavesNoHistory) {
  VoktClient c;
  c.accept(5, payload(1, 0, 5), {});  // late: the table stays empty
  c.accept(6, payload(1, 1, 6), {});
  EXPECT_EQ(status(c.accept(6, payload(1, 2, 5), {})), "error");
}

TEST(VoktClient, UndecodablePayloadStillMovesTheEpoch) {
  FakeClock clock;
  VoktClient c(clock.fn());
  c.accept(5, payload(1, 1, 5), {});
  EXPECT_EQ(status(c.accept(6, Bytes{0xFF}, {})), "error");
  // Epoch 5 is history now; epoch 6's table is fresh.
  EXPECT_EQ(status(c.accept(6, payload(1, 1, 5), {})), "late");
  EXPECT_EQ(status(c.accept(6, payload(1, 1, 6), {})), "new");
}

TEST(VoktClient, ResetForgetsEverything) {
  VoktClient c;
  c.accept(1, payload(1, 5, 1), {});
  c.reset();
  EXPECT_EQ(status(c.accept(1, payload(1, 5, 1), {})), "new");
}

TEST(VoktClient, HistoryKeepsEveryEpochInOrder) {
  FakeClock clock;
  VoktClient c(clock.fn());
  for (uint64_t e = 1; e <= 4; ++e) {
    c.accept(e, payload(1, 100, static_cast<uint32_t>(e)), {});
    clock.now += 1s;
  }
  for (uint32_t kp = 1; kp <= 3; ++kp) {
    EXPECT_EQ(status(c.accept(4, payload(1, 100, kp), {})), "late") << kp;
  }
  clock.now += 7s;  // epoch 1 moved to history at 1 s, so it expires at 11 s; it is now 11 s
  EXPECT_EQ(status(c.accept(4, payload(1, 101, 1), {})), "error");
  EXPECT_EQ(status(c.accept(4, payload(1, 101, 2), {})), "new");
}

}  // namespace
