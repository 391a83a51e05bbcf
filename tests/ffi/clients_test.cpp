// The clients' exported create, destroy, reset and accept functions.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "druv/message.h"
#include "myrk/signal.h"
#include "vokt/payload.h"
#include "zerv_stack.h"

namespace {

using zerv::Bytes;

// Copies a C string owned by the library into a std::string and only then frees it with
// zerv_string_free, so each returned char* is released exactly once.
std::string take(char* s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// zerv_last_error hands back a string the caller owns; an empty result means no error is recorded
// for this thread's last call.
std::string last_error() { return take(zerv_last_error()); }

// The exact answer for a handle no client knows. It has only status and reason, unlike the fuller
// per-client error objects in OversizedRangesAreRefusedUnread.
constexpr const char* kBadClient = R"({"status":"error","reason":"bad client"})";

// A failing encode with a null group leaves a last error. Each accept on handle 0 must both answer
// kBadClient and clear that error, which is why the failing encode is repeated before each
// client's accept.
TEST(ClientEntry, UnknownHandlesAnswerBadClientAndClearTheLastError) {
  zerv_frame_encode_v(1, nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0);  // sets the last error
  ASSERT_NE(last_error(), "");
  EXPECT_EQ(take(vokt_client_accept(0, 1, nullptr, 0, 0)), kBadClient);
  EXPECT_EQ(last_error(), "");
  zerv_frame_encode_v(1, nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0);
  EXPECT_EQ(take(myrk_client_accept(0, 1, nullptr, 0, 0)), kBadClient);
  EXPECT_EQ(last_error(), "");
  zerv_frame_encode_v(1, nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0);
  EXPECT_EQ(take(druv_client_accept(0, 1, nullptr, 0, 0)), kBadClient);
  EXPECT_EQ(last_error(), "");
  // Reset and destroy of unknown handles do nothing.
  vokt_client_reset(0);
  myrk_client_destroy(0);
  druv_client_reset(12345);
}

// Two creates in a row differ by one. After destroy, handle a answers like an unknown handle, and
// the next create goes past b instead of filling the freed a.
TEST(ClientEntry, DestroyedHandlesAreUnknownAndNotReused) {
  const uint32_t a = druv_client_create();
  const uint32_t b = druv_client_create();
  EXPECT_EQ(b, a + 1);
  druv_client_destroy(a);
  EXPECT_EQ(take(druv_client_accept(a, 1, nullptr, 0, 0)), kBadClient);
  EXPECT_GT(druv_client_create(), b);
}

// The trailing argument picks the decoder. 1 decodes the protobuf bytes and 200 decodes the CBOR
// bytes; in both, opus_b64 carries the payload in base64, so the three bytes of value 1 give
// "bytes":3. After vokt_client_reset, the first payload reads "new" again.
TEST(ClientEntry, AcceptDecodesWithTheFormatCode) {
  const uint32_t c = vokt_client_create();
  const Bytes proto =
      zerv::vokt::encode_payload({7, 3, 0, 1, Bytes(3, 1)}, zerv::wire::PayloadFormat::kProtobuf);
  EXPECT_EQ(take(vokt_client_accept(c, 1, proto.data(), proto.size(), 1)),
            R"({"status":"new","source":7,"seq":3,"bytes":3,"opus_b64":"AQEB","reason":null})");
  // Codes above 2 mean CBOR.
  const Bytes cbor = zerv::vokt::encode_payload({7, 4, 0, 1, {}}, zerv::wire::PayloadFormat::kCbor);
  EXPECT_EQ(take(vokt_client_accept(c, 1, cbor.data(), cbor.size(), 200)),
            R"({"status":"new","source":7,"seq":4,"bytes":0,"opus_b64":"","reason":null})");
  // A null range is empty whatever its length says.
  EXPECT_EQ(take(vokt_client_accept(c, 1, nullptr, 99, 0)),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"opus_b64":null,)"
            R"("reason":"decode: unexpected end of input"})");
  vokt_client_reset(c);
  EXPECT_EQ(take(vokt_client_accept(c, 1, proto.data(), proto.size(), 1)),
            R"({"status":"new","source":7,"seq":3,"bytes":3,"opus_b64":"AQEB","reason":null})");
  vokt_client_destroy(c);
}

TEST(ClientEntry, OversizedRangesAreRefusedUnread) {
  // The length alone decides: the one byte behind the pointer is never read past.
  const uint8_t one = 0;
  // 64 << 20 is 67108864, the cap named in the reason, so this length is 67108865, one past it.
  const size_t too_long = (size_t{64} << 20) + 1;
  const uint32_t v = vokt_client_create();
  const uint32_t m = myrk_client_create();
  const uint32_t d = druv_client_create();
  // The reason tail is the same for all three client kinds; only the null fields before it differ
  // per kind.
  const std::string reason = R"x("reason":"input too large (67108865 bytes, at most 67108864)"})x";
  EXPECT_EQ(take(vokt_client_accept(v, 1, &one, too_long, 0)),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"opus_b64":null,)" + reason);
  EXPECT_EQ(take(myrk_client_accept(m, 1, &one, too_long, 0)),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,)"
            R"("role_claim":null,"request_id":null,)" +
                reason);
  EXPECT_EQ(take(druv_client_accept(d, 1, &one, too_long, 0)),
            R"({"status":"error","sender":null,"message_id":null,"text":null,)" + reason);
  // A refused range is reported only in the JSON answer, and the last error stays empty.
  EXPECT_EQ(last_error(), "");
  vokt_client_destroy(v);
  myrk_client_destroy(m);
  druv_client_destroy(d);
}

// Format code 0 is given CBOR bytes here. The same signal reads "new" and then "duplicate", and
// after myrk_client_reset it reads "new" again.
TEST(ClientEntry, ResetForgetsSeenKeys) {
  const uint32_t m = myrk_client_create();
  const Bytes s =
      zerv::myrk::encode_signal({100, 7, 3, 0, 0, {}}, zerv::wire::PayloadFormat::kCbor);
  EXPECT_NE(take(myrk_client_accept(m, 1, s.data(), s.size(), 0)).find("\"new\""),
            std::string::npos);
  EXPECT_NE(take(myrk_client_accept(m, 1, s.data(), s.size(), 0)).find("\"duplicate\""),
            std::string::npos);
  myrk_client_reset(m);
  EXPECT_NE(take(myrk_client_accept(m, 1, s.data(), s.size(), 0)).find("\"new\""),
            std::string::npos);
  myrk_client_destroy(m);
}

TEST(ClientEntry, ConcurrentAcceptsOnOneClientCountEachKeyOnce) {
  // Four threads race over the same 1000 keys: every key is new exactly once.
  const uint32_t c = druv_client_create();
  // Atomic because all four threads increment it.
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint64_t id = 1; id <= 1000; ++id) {
        // Only the first field changes from message to message, so it alone makes the 1000
        // distinct keys.
        const Bytes m = zerv::druv::encode_message({id, 3, 0, 0, 1, 0, 0, {}},
                                                   zerv::wire::PayloadFormat::kCbor);
        if (take(druv_client_accept(c, 1, m.data(), m.size(), 0)).find("\"new\"") !=
            std::string::npos) {
          ++fresh;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // There are 4000 accepts in all, so the other 3000 must each answer something other than "new".
  EXPECT_EQ(fresh.load(), 1000);
  druv_client_destroy(c);
}

}  // namespace
