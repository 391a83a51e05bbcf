// The events' JSON: exact text, and the same text read back by a real JSON parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/events.h"

namespace {

using nlohmann::json;
using namespace zerv::node;

// Pairs an event with the exact JSON text it must produce.
struct Case {
  NodeEvent event;
  const char* text;
};

TEST(EventsJson, EveryKindExactly) {
  const Case cases[] = {
      {StateChanged{NodeState::kEstablishingGroup, NodeState::kActive},
       R"({"kind":"state_changed","from":"ESTABLISHING_GROUP","to":"ACTIVE"})"},
      {PayloadReceived{3, 103, 9, 7, 2, {0xFF, 0x00, 0x7F}},
       R"({"kind":"payload_received","stream_type":"signal","stream_type_code":3,"stream_id":103,)"
       R"("sequence_no":9,"flags":7,"codec":2,"plaintext_b64":"/wB/"})"},
      {PayloadReceived{1, 4294967295u, 4294967295u, 65535, 0, {}},
       R"({"kind":"payload_received","stream_type":"audio","stream_type_code":1,)"
       R"("stream_id":4294967295,"sequence_no":4294967295,"flags":65535,"codec":0,)"
       R"("plaintext_b64":""})"},
      {ControlReceived{4, 8, 0, 17, {0xA1, 0x00, 0xF5}},
       R"({"kind":"control","from":4,"opcode":"CAPABILITIES_ADVERTISE","opcode_code":8,)"
       R"("transition_id":0,"request_id":17,"args_b64":"oQD1"})"},
      {ErrorRaised{5, 2, false, false, "st=1 sid=502 seq=1 hw=1"},
       R"({"kind":"error","code":5,"code_hex":"0x0005","class":2,"retryable":false,)"
       R"("fatal":false,"reason":"st=1 sid=502 seq=1 hw=1"})"},
      {ErrorRaised{0x3005, 3, true, true, "say \"hi\"\n\\ \x01"},
       R"({"kind":"error","code":12293,"code_hex":"0x3005","class":3,"retryable":true,)"
       R"("fatal":true,"reason":"say \"hi\"\n\\ \u0001"})"},
      {EpochAdvanced{18446744073709551615ull, 4294967295u},
       R"({"kind":"epoch_advanced","epoch":18446744073709551615,"transition_id":4294967295})"},
      {CoordinatorClaim{4}, R"({"kind":"coordinator_claim","claimant":4})"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_event_json(out, c.event);
    EXPECT_EQ(out, c.text);
    const json parsed = json::parse(out);  // throws on invalid JSON
    // Besides matching the text exactly, the output must parse to the same value as the expected
    // text.
    EXPECT_EQ(parsed.dump(), json::parse(c.text).dump());
  }
  // Members come in the documented order, and values survive a real parser.
  std::string out;
  // cases[5] is the error whose reason holds the escaped characters.
  append_event_json(out, cases[5].event);
  const json e = json::parse(out);
  EXPECT_EQ(e["reason"], "say \"hi\"\n\\ \x01");
  // Checks that the parser keeps a full 64-bit value, so the epoch comparisons above are not
  // lossy.
  EXPECT_EQ(json::parse(R"({"e":18446744073709551615})")["e"].get<uint64_t>(),
            18446744073709551615ull);
}

TEST(EventsJson, ArrayForm) {
  // An empty list still yields a valid JSON array.
  EXPECT_EQ(events_to_json({}), "[]");
  const NodeEvent events[] = {CoordinatorClaim{1}, EpochAdvanced{2, 3}};
  // Objects are joined by a comma with no spaces, in input order.
  const std::string text = events_to_json(events);
  EXPECT_EQ(text, R"([{"kind":"coordinator_claim","claimant":1},)"
                  R"({"kind":"epoch_advanced","epoch":2,"transition_id":3}])");
  EXPECT_EQ(json::parse(text).size(), 2u);
}

}  // namespace
