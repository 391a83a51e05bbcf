#pragma once
// Control messages: the opcodes members coordinate transitions with, and the CBOR record that
// travels as the payload of a control frame.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "wire/codec_error.h"

namespace zerv::node {

enum class ControlOpcode : uint16_t {
  kPrepareTransition = 1,
  kReadyForTransition = 2,
  kExecuteTransition = 3,
  kAbortTransition = 4,
  kGroupStateDigestRequest = 5,
  kGroupStateDigestResponse = 6,
  kReportInvalidCommit = 7,
  kCapabilitiesAdvertise = 8,
  kAck = 9,
  kNack = 10,
};

bool is_opcode(uint16_t code);
// Upper snake case for events ("EXECUTE_TRANSITION"); the code must be an opcode.
std::string_view opcode_name(ControlOpcode op);
// Upper camel case for error texts ("ExecuteTransition").
std::string_view opcode_text_name(ControlOpcode op);

// The flags a control frame of this opcode is sent with: the three transition opcodes also set
// the transition-binding bit.
uint16_t control_flags(ControlOpcode op);

struct ControlPayload {
  uint16_t opcode = 0;
  uint32_t request_id = 0;
  uint32_t sender_id = 0;
  uint32_t transition_id = 0;
  uint32_t args_length = 0;
  Bytes args;

  bool operator==(const ControlPayload&) const = default;
};

// Map of six entries in fixed order: "op", "rid", "sid", "tid", "alen", "args".
Bytes encode_control(const ControlPayload& c);
// Any key order, unknown entries skipped, duplicates and missing keys refused; "alen" must equal
// the size of "args" (else the length-mismatch error). The opcode is not judged here.
wire::CodecResult<ControlPayload> decode_control(ByteView bytes);

// Arguments of CAPABILITIES_ADVERTISE claim the coordinator role when the bytes 00 F5 (CBOR: key
// 0, value true) occur anywhere in them.
bool is_coordinator_claim(ByteView args);

}  // namespace zerv::node
