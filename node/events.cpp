/*
 * Serialises node events to JSON. EventWriter holds the writer and has one overload per variant
 * alternative; each overload writes "kind" first and then that kind's members. write_event wraps a
 * single visit in an object, and both append_event_json and events_to_json reuse it, for one event
 * or for an array of them.
 */
#include "node/events.h"

#include <cstdio>

#include "base/json_writer.h"
#include "node/control.h"
#include "wire/envelope.h"

namespace zerv::node {
namespace {

// Four zero-padded upper-case hex digits after "0x"; for example 0x2A gives "0x002A". Eight bytes
// hold the six characters and the terminator.
std::string code_hex(uint16_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
  return text;
}

struct EventWriter {
  json::Writer& w;

  void operator()(const StateChanged& e) {
    w.key("kind").string("state_changed");
    w.key("from").string(state_name(e.from));
    w.key("to").string(state_name(e.to));
  }
  void operator()(const PayloadReceived& e) {
    w.key("kind").string("payload_received");
    // The stream type goes out twice: by name and as its raw number.
    w.key("stream_type").string(wire::stream_type_name(e.stream_type));
    w.key("stream_type_code").uint(e.stream_type);
    w.key("stream_id").uint(e.stream_id);
    w.key("sequence_no").uint(e.seq);
    w.key("flags").uint(e.flags);
    w.key("codec").uint(e.payload_format);
    w.key("plaintext_b64").base64(e.plaintext);
  }
  void operator()(const ControlReceived& e) {
    w.key("kind").string("control");
    w.key("from").uint(e.sender);
    // The cast relies on the event holding a known opcode; any other code would be named by
    // names()' fallback entry.
    w.key("opcode").string(opcode_name(static_cast<ControlOpcode>(e.opcode)));
    w.key("opcode_code").uint(e.opcode);
    w.key("transition_id").uint(e.transition_id);
    w.key("request_id").uint(e.request_id);
    w.key("args_b64").base64(e.args);
  }
  void operator()(const ErrorRaised& e) {
    w.key("kind").string("error");
    w.key("code").uint(e.code);
    w.key("code_hex").string(code_hex(e.code));
    w.key("class").uint(e.error_class);
    w.key("retryable").boolean(e.retryable);
    w.key("fatal").boolean(e.fatal);
    w.key("reason").string(e.reason);
  }
  void operator()(const EpochAdvanced& e) {
    w.key("kind").string("epoch_advanced");
    w.key("epoch").uint(e.epoch);
    w.key("transition_id").uint(e.transition_id);
  }
  void operator()(const CoordinatorClaim& e) {
    w.key("kind").string("coordinator_claim");
    w.key("claimant").uint(e.claimant);
  }
};

void write_event(json::Writer& w, const NodeEvent& event) {
  w.begin_object();
  std::visit(EventWriter{w}, event);
  w.end_object();
}

}  // namespace

void append_event_json(std::string& out, const NodeEvent& event) {
  json::Writer w;
  write_event(w, event);
  // Appends a bare object with no separator; a caller joining several objects must add its own
  // commas.
  out += w.str();
}

std::string events_to_json(std::span<const NodeEvent> events) {
  json::Writer w;
  // Presizes the buffer at roughly 256 bytes per event; the output does not depend on this guess.
  w.reserve(64 + 256 * events.size());
  w.begin_array();
  for (const NodeEvent& e : events) write_event(w, e);
  w.end_array();
  return w.take();
}

}  // namespace zerv::node
