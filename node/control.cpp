/*
 * Maps control opcodes to their two spellings, chooses the flags a control frame is sent with, and
 * converts ControlPayload to and from a six-entry CBOR map. encode_control always writes the keys
 * in one order, while decode_control reads them through a field table and then checks args_length
 * against the decoded block. is_coordinator_claim scans the raw argument bytes rather than parsing
 * them as CBOR.
 */
#include "node/control.h"

#include <array>

#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "node/node.h"

namespace zerv::node {
namespace {

struct OpcodeNames {
  std::string_view event;
  std::string_view text;
};

constexpr std::array<OpcodeNames, 10> kNames{{
    {"PREPARE_TRANSITION", "PrepareTransition"},
    {"READY_FOR_TRANSITION", "ReadyForTransition"},
    {"EXECUTE_TRANSITION", "ExecuteTransition"},
    {"ABORT_TRANSITION", "AbortTransition"},
    {"GROUP_STATE_DIGEST_REQUEST", "GroupStateDigestRequest"},
    {"GROUP_STATE_DIGEST_RESPONSE", "GroupStateDigestResponse"},
    {"REPORT_INVALID_COMMIT", "ReportInvalidCommit"},
    {"CAPABILITIES_ADVERTISE", "CapabilitiesAdvertise"},
    {"ACK", "Ack"},
    {"NACK", "Nack"},
}};

// Indexes the table by code minus one, so kAck (9) reads kNames[8]. An out-of-range code falls
// back to entry 0 instead of reading past the array.
const OpcodeNames& names(ControlOpcode op) {
  const auto code = static_cast<uint16_t>(op);
  return kNames[is_opcode(code) ? code - 1 : 0];
}

}  // namespace

// Covers codes 1 to 10, the same range kNames covers, so names() can index with code - 1.
bool is_opcode(uint16_t code) { return code >= 1 && code <= 10; }

std::string_view opcode_name(ControlOpcode op) { return names(op).event; }
std::string_view opcode_text_name(ControlOpcode op) { return names(op).text; }

uint16_t control_flags(ControlOpcode op) {
  // Uninterpreted bits for the receiving hosts, and for the three steps of a transition the
  // transition-bound bit, which control frames carry but are not checked against.
  constexpr uint16_t kControlFlags = 0x000B;
  // 0x000B | 0x0010 gives 0x001B for the three transition steps.
  constexpr uint16_t kTransitionStepFlags = kControlFlags | kFlagTransitionBound;
  switch (op) {
    case ControlOpcode::kPrepareTransition:
    case ControlOpcode::kReadyForTransition:
    case ControlOpcode::kExecuteTransition:
      return kTransitionStepFlags;
    default:
      return kControlFlags;
  }
}

Bytes encode_control(const ControlPayload& c) {
  cbor::Writer w;
  // Leaves 32 bytes of headroom for keys and integers plus the block itself; reserve only avoids
  // regrowth.
  w.reserve(32 + c.args.size());
  // The count must stay 6, matching the six key/value pairs written below.
  w.map(6);
  w.text("op");
  w.uint(c.opcode);
  w.text("rid");
  w.uint(c.request_id);
  w.text("sid");
  w.uint(c.sender_id);
  w.text("tid");
  w.uint(c.transition_id);
  w.text("alen");
  w.uint(c.args_length);
  w.text("args");
  w.bytes(c.args);
  return w.take();
}

wire::CodecResult<ControlPayload> decode_control(ByteView bytes) {
  ControlPayload c;
  const cbor::Field fields[] = {
      cbor::field("op", c.opcode),        cbor::field("rid", c.request_id),
      cbor::field("sid", c.sender_id),    cbor::field("tid", c.transition_id),
      cbor::field("alen", c.args_length), cbor::field("args", c.args),
  };
  cbor::Reader r(bytes);
  if (auto ok = cbor::read_record(r, fields); !ok) return wire::decode_failure(ok.error());
  // Checked after the record is read, so a malformed map reports the decode error rather than the
  // length mismatch.
  if (c.args_length != c.args.size()) {
    return std::unexpected(wire::CodecError::length_mismatch());
  }
  return c;
}

bool is_coordinator_claim(ByteView args) {
  // Starting at 1 lets each step compare a byte with the one before it, so a block shorter than
  // two bytes returns false. The pair matches anywhere, even inside another value.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == 0x00 && args[i] == 0xF5) return true;
  }
  return false;
}

}  // namespace zerv::node
