// A node driven through its C interface by random operation sequences (bootstraps, epoch changes,
// transitions, control and application sends, good and bad inbound frames, drains) and checked
// after every step against a reference model of the node's rules: state and its guarded
// changes, epoch and transition ids, outbound numbering, the inbound checks in their order, the
// control opcodes, and the exact events (as JSON) each step queues.
//
// Two frame rules are modelled as this library keeps them (see the README's notes on frames): a
// stream's replay mark moves only once the payload has opened, and the nonce binds the stream id
// and epoch, so a frame whose "sid" or "ep" was changed after sealing does not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "common/c_api.h"
#include "mls/participant.h"
#include "session/participant_keys.h"
#include "model/model.h"
#include "node/control.h"
#include "stack-ffi/registry.h"
#include "wire/envelope.h"
#include "wire/sealing.h"
#include "zerv_stack.h"

namespace zerv::model {
namespace {

using ojson = nlohmann::ordered_json;
using testing::last_error;
using testing::take;

// The node's own member number: it is passed to zerv_node_create, written as the sender of every
// control record the node sends, and fixes the node's stream ids as kMember * 100 plus a lane, so
// 500 for control and 502 for audio.
constexpr uint32_t kMember = 5;
// Members whose streams inbound frames claim to come from. kMember is among them, so frames can
// also arrive on the node's own stream ids, beside the node's sent frames that come back from the
// pool.
constexpr uint32_t kPeers[] = {3, kMember, 7, 9};

// The values must equal the integers zerv_node_state returns, because step() compares them
// directly. The order also indexes kStateNames and the rows of change_state's table.
enum State : int { kIdle, kConnecting, kEstablishing, kActive, kResyncing, kFailed };
const char* const kStateNames[] = {"IDLE",   "CONNECTING", "ESTABLISHING_GROUP",
                                   "ACTIVE", "RESYNCING",  "FAILED"};
// Indexed by opcode, with 0 left empty; these are the names a "control" event carries. Only
// opcodes 1 to 10 may index it, which receive_control checks before any use.
const char* const kOpNames[] = {"",
                                "PREPARE_TRANSITION",
                                "READY_FOR_TRANSITION",
                                "EXECUTE_TRANSITION",
                                "ABORT_TRANSITION",
                                "GROUP_STATE_DIGEST_REQUEST",
                                "GROUP_STATE_DIGEST_RESPONSE",
                                "REPORT_INVALID_COMMIT",
                                "CAPABILITIES_ADVERTISE",
                                "ACK",
                                "NACK"};
// Same indexing as kOpNames; these spellings appear only inside the reasons of transition-id
// errors.
const char* const kOpTextNames[] = {"",
                                    "PrepareTransition",
                                    "ReadyForTransition",
                                    "ExecuteTransition",
                                    "AbortTransition",
                                    "GroupStateDigestRequest",
                                    "GroupStateDigestResponse",
                                    "ReportInvalidCommit",
                                    "CapabilitiesAdvertise",
                                    "Ack",
                                    "Nack"};
// The opcodes with rules of their own in receive_control. The others (5, 7, 9, 10) get only the
// common checks and a control event.
constexpr uint16_t kPrepare = 1, kReady = 2, kExecute = 3, kAbort = 4, kDigestResponse = 6,
                   kAdvertise = 8;

// The group of the participant that supplies the keys: a node seals and opens only for the
// group and epoch its participant is in.
Bytes& model_group() {
  // Sixteen zero bytes until SetUpTestSuite stores the participant's group id. A function-local
  // static lets describe, NodeModel and FrameMaker all read the same value.
  static Bytes g(16, 0);
  return g;
}
// Returns a copy, so callers can keep or edit it without changing the shared id.
Bytes group_id() { return model_group(); }
// The participant stays in its first epoch.
constexpr uint64_t kKeysEpoch = 0;

// Stream lane of a stream type: control 0, audio 2, text 1, signal 3.
uint32_t lane_of(uint8_t st) { return st == 1 ? 2 : st == 2 ? 1 : st; }

// The control record inside a control frame, as the sender wrote it.
struct ControlRecord {
  bool decodes = true;  // false: garbage, or "alen" not the length of "args"
  uint16_t opcode = 0;
  // receive_control requires sender * 100 to equal the frame's stream id, so a record is accepted
  // only on its sender's own control stream.
  uint32_t request_id = 0, sender = 0, transition_id = 0;
  Bytes args;
};

// One inbound frame: its bytes and what the model needs to know about them.
struct InboundFrame {
  Bytes bytes;
  bool decodes = true;  // false: garbage or truncated bytes
  wire::FrameEnvelope env;
  bool opens = true;  // sealed under this envelope's stream type, sid, epoch and seq, untouched
  // What was sealed. For control frames this is the encoded record. For frames taken from a send
  // it is what compare_sent opened, so a replay expects the same plaintext_b64.
  Bytes plaintext;
  ControlRecord control;
};

// One step of a sequence. It is plain data, so shrink can drop steps and check can replay the rest
// on a fresh Runner.
struct Op {
  enum Kind { kCreator, kJoiner, kSetEpoch, kApply, kSendControl, kSendApp, kWire, kDrain };
  Kind kind = kDrain;
  uint64_t epoch = 0;
  uint32_t tid = 0;         // kApply, kSendControl
  uint32_t rid = 0;         // kSendControl
  uint32_t pending = 0;     // kJoiner
  uint16_t opcode = 0;      // kSendControl
  uint8_t stream_type = 0;  // kSendApp
  Bytes args;
  // Only for kWire. It holds the exact bytes, so a replay sends identical frames even though they
  // were built from random choices.
  InboundFrame frame;
};

// One line per operation for the failure report. The 200-byte buffer is enough because snprintf
// truncates, and the control part is formatted into the same buffer after it is copied to `out`.
std::string describe(const Op& op) {
  char text[200];
  switch (op.kind) {
    case Op::kCreator:
      std::snprintf(text, sizeof text, "bootstrap_creator(epoch %llu)",
                    (unsigned long long)op.epoch);
      return text;
    case Op::kJoiner:
      std::snprintf(text, sizeof text, "bootstrap_joiner(epoch %llu, pending %u)",
                    (unsigned long long)op.epoch, op.pending);
      return text;
    case Op::kSetEpoch:
      std::snprintf(text, sizeof text, "set_epoch(%llu)", (unsigned long long)op.epoch);
      return text;
    case Op::kApply:
      std::snprintf(text, sizeof text, "apply_transition(%u)", op.tid);
      return text;
    case Op::kSendControl:
      std::snprintf(text, sizeof text, "send_control(opcode %u, tid %u, args %s)", op.opcode,
                    op.tid, base64::encode(op.args).c_str());
      return text;
    case Op::kSendApp:
      std::snprintf(text, sizeof text, "send on stream type %u", op.stream_type);
      return text;
    case Op::kDrain:
      return "drain_events";
    case Op::kWire:
      break;
  }
  const InboundFrame& f = op.frame;
  // An undecodable frame has no envelope worth printing, so only its length is shown.
  if (!f.decodes) return "on_wire(" + std::to_string(f.bytes.size()) + " bytes that do not decode)";
  const wire::FrameEnvelope& e = f.env;
  const Bytes ours = group_id();
  // Mirrors the model's group check, which compares only the first 16 bytes. Extra trailing bytes
  // still count as ours; fewer than 16 bytes are shown as other.
  const bool our_group =
      e.group_id.size() >= 16 && std::equal(ours.begin(), ours.end(), e.group_id.begin());
  std::snprintf(text, sizeof text,
                "on_wire(v %u, gid %zu bytes%s, ep %llu, tid %u, st %u, sid %u, fl 0x%04X, seq %u, "
                "psz %u/%zu, pf %u, %s",
                e.version, e.group_id.size(), our_group ? "" : " (other)",
                (unsigned long long)e.epoch, e.transition_id, e.stream_type, e.stream_id, e.flags,
                e.seq, e.payload_size, e.payload.size(), e.payload_format,
                f.opens ? "opens" : "does not open");
  std::string out = text;
  // Stream type 0 is control, so the record's opcode, sender and ids are added to the line.
  if (e.stream_type == 0) {
    const ControlRecord& c = f.control;
    if (!c.decodes) return out + ", control that does not decode)";
    std::snprintf(text, sizeof text, ", control op %u from %u tid %u rid %u args %s)", c.opcode,
                  c.sender, c.transition_id, c.request_id, base64::encode(c.args).c_str());
    return out + text;
  }
  return out + ")";
}

// The reference model: the node's rules, written out plainly.
class NodeModel {
 public:
  // state holds a State value. epoch and last (the last applied transition id) are compared with
  // the node after every step. pending is the transition awaiting execution, with 0 meaning none.
  int state = kIdle;
  uint64_t epoch = 0;
  uint32_t last = 0, pending = 0;
  // The member whose PrepareTransition set pending; only that member may execute or abort it. When
  // empty, any sender counts as the proposer.
  std::optional<uint32_t> proposer;
  // Last outbound sequence number per (stream type, stream id). An entry is created from the first
  // frame a run sees on that stream, and later sends must count up from it.
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> out_seq;
  // A stream's received numbers: each passes once, and not when 1024 or more behind the highest.
  struct Marks {
    uint32_t highest = 0;
    std::set<uint32_t> seen{0};  // numbering starts at 1
  };
  // Received marks per (stream type, stream id), for the current transition only; apply_transition
  // clears them all.
  std::map<std::pair<uint8_t, uint32_t>, Marks> in_marks;
  // Events the node should have queued, compared as a whole at the next on_wire result or drain.
  ojson events = ojson::array();

  // Sends succeed only in ESTABLISHING_GROUP, ACTIVE or RESYNCING; every other state fails with
  // the state error.
  static bool can_send(int s) { return s == kEstablishing || s == kActive || s == kResyncing; }

  // Asking for the current state does nothing and queues no event. A target missing from the
  // current state's row becomes FAILED, and the state_changed event reports the state actually
  // reached, e.g. IDLE asked for ACTIVE gives IDLE -> FAILED.
  void change_state(int target) {
    if (target == state) return;
    // Row i lists the targets allowed from state i. FAILED has an empty row, so any other request
    // from FAILED queues a FAILED -> FAILED event.
    static const std::vector<std::vector<int>> allowed = {{kConnecting, kFailed}, {kEstablishing},
                                                          {kActive, kFailed},     {kResyncing},
                                                          {kActive, kFailed},     {}};
    const int from = state;
    const auto& ok = allowed[from];
    state = std::find(ok.begin(), ok.end(), target) != ok.end() ? target : kFailed;
    push_state(from, state);
  }
  void push_state(int from, int to) {
    events.push_back(
        {{"kind", "state_changed"}, {"from", kStateNames[from]}, {"to", kStateNames[to]}});
  }

  // Catalogue: class and retryable of the codes a node raises. No received frame fails a node,
  // so no error event is fatal.
  void raise(uint16_t code, const std::string& reason) {
    struct Entry {
      int cls;
      bool retryable;
    };
    static const std::map<uint16_t, Entry> catalogue = {
        {1, {5, false}}, {2, {3, false}}, {3, {3, true}}, {4, {3, true}},
        {5, {2, false}}, {6, {2, true}},  {8, {4, false}}};
    const Entry e = catalogue.at(code);
    // "0x" plus four hex digits plus the terminator fits in eight bytes, e.g. code 5 gives
    // "0x0005".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", code);
    events.push_back({{"kind", "error"},
                      {"code", code},
                      {"code_hex", hex},
                      {"class", e.cls},
                      {"retryable", e.retryable},
                      {"fatal", false},
                      {"reason", reason}});
  }

  // Only from IDLE; the result the call must return.
  bool bootstrap(uint64_t e, std::optional<uint32_t> joiner_pending) {
    if (state != kIdle) return false;
    change_state(kConnecting);
    change_state(kEstablishing);
    epoch = e;
    if (joiner_pending && *joiner_pending != 0) pending = *joiner_pending;
    change_state(kActive);
    return true;
  }

  // The epoch goes up by exactly one whatever tid is, and tid becomes last even when it is lower
  // than the previous last. Any pending transition and its proposer are dropped.
  void apply_transition(uint32_t tid) {
    ++epoch;
    last = tid;
    pending = 0;
    proposer.reset();
    in_marks.clear();  // the outbound numbers belong to the participant's epoch, not the node's
    events.push_back({{"kind", "epoch_advanced"}, {"epoch", epoch}, {"transition_id", tid}});
  }

  // The frame a send must produce, or the error text it must fail with.
  struct Sent {
    std::string error;
    wire::FrameEnvelope env;
    // The participant numbers the streams for as long as its epoch lasts, across every node and
    // sequence made with it: the first number a run sees of a stream is taken as it comes.
    bool seq_known = true;
  };
  // The state check comes before the epoch check, so a node in IDLE reports the state error even
  // in the wrong epoch. Outside kKeysEpoch the participant has no keys, so the send fails after
  // the state check passes.
  Sent seal_and_frame(uint8_t st, uint32_t sid, uint16_t flags) {
    if (!can_send(state))
      return {std::string("invalid state: cannot send in state ") + kStateNames[state], {}};
    Sent s;
    s.env.version = 1;
    s.env.group_id = group_id();
    s.env.epoch = epoch;
    s.env.transition_id = last;
    s.env.stream_type = st;
    s.env.stream_id = sid;
    s.env.flags = flags;
    if (epoch != kKeysEpoch) {
      return {"mls: mls engine: frame: the node is in epoch " + std::to_string(epoch) +
                  ", this member in epoch " + std::to_string(kKeysEpoch),
              {}};
    }
    // On a stream's first send in a run the number is not known, and compare_sent adopts whatever
    // the node wrote. After that each send must be exactly one more, e.g. 41 then 42.
    auto known = out_seq.find({st, sid});
    if (known == out_seq.end()) {
      s.seq_known = false;
    } else {
      s.env.seq = ++known->second;
    }
    return s;
  }
  Sent send_control(uint16_t opcode, uint32_t tid) {
    // A bad opcode is refused before anything else, including the state check, and leaves pending
    // untouched; 11 gives "bad opcode 0x000B".
    if (opcode < 1 || opcode > 10) {
      char text[32];
      std::snprintf(text, sizeof text, "bad opcode 0x%04X", opcode);
      return {text, {}};
    }
    // Prepare adopts tid with this member as proposer, and Abort clears pending. Both happen
    // before sealing, so they take effect even when the send then fails on state or epoch.
    if (opcode == kPrepare) adopt(tid, kMember);
    if (opcode == kAbort) {
      pending = 0;
      proposer.reset();
    }
    // Control goes on stream 500. Prepare, Ready and Execute carry flags 0x001B; the other opcodes
    // carry 0x000B.
    return seal_and_frame(0, kMember * 100, opcode <= kExecute ? 0x001B : 0x000B);
  }

  // The inbound checks run in the node's order and stop at the first failure: decode, version,
  // group, epoch, payload size, stream type, transition id, stream count, replay, open. Only a
  // frame that passes them all moves its stream's marks and yields a payload or control event.
  void receive(const InboundFrame& f) {
    if (!f.decodes) return raise(8, "frame decode: CBOR decode: *");
    const wire::FrameEnvelope& e = f.env;
    if (e.version != 1) return raise(1, "version != 1");
    Bytes gid16(16, 0);
    // Only the first 16 bytes are compared, and a shorter id is padded with zeros. A 14-byte id
    // therefore matches only when our id's last two bytes are zero.
    std::copy_n(e.group_id.begin(), std::min<size_t>(16, e.group_id.size()), gid16.begin());
    if (gid16 != group_id()) return raise(2, "group_id");
    // A wrong epoch raises code 3 and moves ACTIVE to RESYNCING; in any other state only the error
    // is queued.
    if (e.epoch != epoch) {
      raise(3, "got " + std::to_string(e.epoch) + ", expected " + std::to_string(epoch));
      if (state == kActive) change_state(kResyncing);
      return;
    }
    if (e.payload_size != e.payload.size()) {
      return raise(8, "payload size: payload_size/content_length/args_length mismatch");
    }
    if (e.stream_type > 3) return raise(8, "unknown stream_type");
    // Flag 0x0010 ties an application frame to the last transition. Control frames skip this check
    // because receive_control judges their transition ids itself.
    if (e.stream_type != 0 && (e.flags & 0x0010) != 0 && e.transition_id != last) {
      return raise(
          4, "got tid=" + std::to_string(e.transition_id) + ", expected " + std::to_string(last));
    }
    const auto key = std::make_pair(e.stream_type, e.stream_id);
    // A new stream is refused once 16384 streams have marks in this transition; streams already
    // known still pass.
    if (!in_marks.contains(key) && in_marks.size() >= 16384) {
      return raise(8, "too many streams in this epoch (at most 16384)");
    }
    const Marks none;
    const Marks& marks = in_marks.contains(key) ? in_marks.at(key) : none;
    // A number above highest always passes. At or below it, a number fails if already seen or 1024
    // or more behind: with highest 2000, seq 976 is behind, and 977 passes once. Seq 0 starts in
    // seen, so it always fails.
    const bool behind = e.seq < marks.highest && marks.highest - e.seq >= 1024;
    if (e.seq <= marks.highest && (behind || marks.seen.contains(e.seq))) {
      return raise(5, "st=" + std::to_string(e.stream_type) +
                          " sid=" + std::to_string(e.stream_id) + " seq=" + std::to_string(e.seq) +
                          " hw=" + std::to_string(marks.highest) +
                          (behind ? ": older than the replay window of 1024" : ""));
    }
    // Marks move only after the payload opens, so a frame that fails to open does not use up its
    // number and a correct frame with the same seq can still arrive. Outside kKeysEpoch nothing
    // opens.
    if (!f.opens || epoch != kKeysEpoch) return raise(6, "aead open: *");
    Marks& m = in_marks[key];
    m.highest = std::max(m.highest, e.seq);
    m.seen.insert(e.seq);
    // Control frames produce their event, or their error, through receive_control.
    if (e.stream_type == 0) return receive_control(f.control, e.stream_id);
    static const char* const names[] = {"control", "audio", "text", "signal"};
    events.push_back({{"kind", "payload_received"},
                      {"stream_type", names[e.stream_type]},
                      {"stream_type_code", e.stream_type},
                      {"stream_id", e.stream_id},
                      {"sequence_no", e.seq},
                      {"flags", e.flags},
                      {"codec", e.payload_format <= 2 ? e.payload_format : 0},
                      {"plaintext_b64", base64::encode(f.plaintext)}});
  }

  // A Prepare for the transition already pending, from a member with an equal or higher number,
  // keeps the current proposer. A lower number, or a different tid, takes over. With pending 4
  // from member 7, Prepare 4 from 3 makes 3 the proposer, and from 9 changes nothing.
  void adopt(uint32_t t, uint32_t sender) {
    if (pending == t && sender >= proposer.value_or(0xFFFFFFFFu)) return;
    pending = t;
    proposer = sender;
  }

  void receive_control(const ControlRecord& c, uint32_t sid) {
    if (!c.decodes) return raise(8, "control decode");
    if (c.opcode < 1 || c.opcode > 10) return raise(8, "unknown opcode");
    // The product is taken in 64 bits so it cannot wrap. In 32 bits, sender 42949673 times 100
    // would give 4 and match stream 4.
    if (uint64_t{c.sender} * 100 != sid) {
      return raise(8, "control sender " + std::to_string(c.sender) +
                          " does not own stream sid=" + std::to_string(sid));
    }
    const uint32_t t = c.transition_id;
    auto not_proposer = [&] {
      raise(4, std::string(kOpTextNames[c.opcode]) + " tid=" + std::to_string(t) + " from member " +
                   std::to_string(c.sender) + ", proposed by member " + std::to_string(*proposer));
    };
    // With no proposer recorded, any sender may execute or abort.
    const bool from_proposer = !proposer || *proposer == c.sender;
    auto reject = [&] {
      raise(4, "control tid=" + std::to_string(t) + " not valid for " + kOpTextNames[c.opcode] +
                   " (last=" + std::to_string(last) + ", pending=" + std::to_string(pending) + ")");
    };
    // A pending of 0 never matches, so Ready, Execute and Abort are rejected whenever nothing is
    // pending, even when they carry tid 0.
    const bool pending_is_t = pending != 0 && pending == t;
    switch (c.opcode) {
      case kPrepare:
        // A Prepare must be above last, at most 16 ahead of it once last is non-zero, and must not
        // contradict a different pending transition. With last 10, tids 11 to 26 pass and 27 does
        // not; with last 0, any positive tid passes.
        if (t <= last || (last != 0 && t - last > 16) || (pending != 0 && pending != t)) {
          return reject();
        }
        adopt(t, c.sender);
        break;
      case kReady:
        if (!pending_is_t) return reject();
        break;
      case kExecute:
        if (!pending_is_t) return reject();
        if (!from_proposer) return not_proposer();
        proposer.reset();
        // apply_transition queues epoch_advanced before the control event below, and clears the
        // receive marks, including the mark this control frame just set.
        apply_transition(t);
        break;
      case kAbort:
        if (!pending_is_t) return reject();
        if (!from_proposer) return not_proposer();
        pending = 0;
        proposer.reset();
        break;
      case kDigestResponse:
        // A digest response ends a resync; in any other state it only yields the control event.
        if (state == kResyncing) change_state(kActive);
        break;
      case kAdvertise:
        // A claim is any 0x00 byte directly followed by 0xF5 anywhere in the args. At most one
        // claim event is queued per record, and it comes before the control event.
        for (size_t i = 0; i + 1 < c.args.size(); ++i) {
          if (c.args[i] == 0x00 && c.args[i + 1] == 0xF5) {
            events.push_back({{"kind", "coordinator_claim"}, {"claimant", c.sender}});
            break;
          }
        }
        break;
      default:
        break;
    }
    // Every record that passes its opcode's checks ends here; rejected records only raise an
    // error.
    events.push_back({{"kind", "control"},
                      {"from", c.sender},
                      {"opcode", kOpNames[c.opcode]},
                      {"opcode_code", c.opcode},
                      {"transition_id", t},
                      {"request_id", c.request_id},
                      {"args_b64", base64::encode(c.args)}});
  }

  // Returns the queued events and leaves an empty array, so each event is compared once.
  ojson take_events() { return std::exchange(events, ojson::array()); }
};

// Seals as every member of the group does: with the participant's stream key.
Bytes seal_with(uint32_t mls, const wire::SealPosition& at, ByteView plaintext) {
  auto m = ffi::registry<mls::MlsParticipant>().lookup(mls);
  std::lock_guard lock(m->mutex);
  session::ParticipantKeys keys(m->object);
  auto sealed = wire::seal(keys, at, plaintext);
  EXPECT_TRUE(sealed) << sealed.error().message;
  return sealed ? *sealed : Bytes{};
}
// Returns empty bytes when opening fails; compare_sent catches that with its size check against
// kSealTagSize.
Bytes open_with(uint32_t mls, const wire::SealPosition& at, ByteView sealed) {
  auto m = ffi::registry<mls::MlsParticipant>().lookup(mls);
  std::lock_guard lock(m->mutex);
  session::ParticipantKeys keys(m->object);
  auto plain = wire::open(keys, at, sealed);
  return plain ? *plain : Bytes{};
}

// Copies, then frees the C string; it expects a non-null string owned by the caller.
std::string take_string(char* s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// Equal event arrays, where an expected reason ending in "*" is a prefix (decoder and cipher
// diagnostics belong to those layers).
bool same_events(ojson expected, const ojson& actual) {
  // The lengths must agree first. Expected reasons ending in '*' then take the actual text when
  // the prefix matches, so the final equality checks everything else exactly, including event
  // order.
  if (!actual.is_array() || expected.size() != actual.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    ojson& e = expected[i];
    if (e.contains("reason") && actual[i].contains("reason") && actual[i]["reason"].is_string()) {
      const std::string want = e["reason"];
      const std::string got = actual[i]["reason"];
      if (!want.empty() && want.back() == '*' && got.starts_with(want.substr(0, want.size() - 1))) {
        e["reason"] = got;
      }
    }
  }
  return expected == actual;
}

// One node under test beside its model. The participant only supplies keys.
class Runner {
 public:
  // The three clients are created by the member initialisers before this body runs. The node gets
  // kMember and the current group id.
  explicit Runner(uint32_t mls) : mls_(mls) {
    const Bytes gid = group_id();
    node_ = zerv_node_create(kMember, gid.data());
  }
  // Frees the node and the three clients; the participant belongs to the fixture and stays alive.
  ~Runner() {
    zerv_node_destroy(node_);
    vokt_client_destroy(audio_);
    druv_client_destroy(text_);
    myrk_client_destroy(signal_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const NodeModel& model() const { return model_; }
  // The frame the last send produced, ready to come back in as an inbound frame.
  std::optional<InboundFrame> last_sent;

  // Applies op to the node and the model and compares their results. After every step it also
  // compares state, epoch and last transition id, and it returns the first disagreement as text.
  std::optional<std::string> step(const Op& op) {
    // last_sent describes only the frame this step sent.
    last_sent.reset();
    switch (op.kind) {
      case Op::kCreator:
        if (zerv_node_bootstrap_creator(node_, op.epoch) != model_.bootstrap(op.epoch, {})) {
          return "bootstrap_creator result differs";
        }
        break;
      case Op::kJoiner:
        if (zerv_node_bootstrap_joiner(node_, op.epoch, op.pending) !=
            model_.bootstrap(op.epoch, op.pending)) {
          return "bootstrap_joiner result differs";
        }
        break;
      case Op::kSetEpoch:
        // set_epoch changes only the epoch: the model queues no event and keeps its receive marks.
        zerv_node_set_epoch(node_, op.epoch);
        model_.epoch = op.epoch;
        break;
      case Op::kApply:
        zerv_node_apply_transition(node_, op.tid);
        model_.apply_transition(op.tid);
        break;
      case Op::kSendControl: {
        // 0xC0FFEE is the caller tag. compare_sent expects the result to begin with it as four
        // little-endian bytes, EE FF C0 00, followed by the frame.
        const Bytes sent = take(zerv_node_send_control(node_, mls_, 0xC0FFEE, op.opcode, op.tid,
                                                       op.rid, op.args.data(), op.args.size()));
        // The record the node should have encoded, kept with the frame so a replay of it is judged
        // by receive_control.
        const ControlRecord c{true, op.opcode, op.rid, kMember, op.tid, op.args};
        if (auto bad = compare_sent(sent, model_.send_control(op.opcode, op.tid), c)) return bad;
        break;
      }
      case Op::kSendApp: {
        const Bytes body = {'m'};
        Bytes sent;
        // Each application stream type goes through its own client. The model expects stream id
        // 500 plus the lane, flags 1 for audio and 7 for text and signal.
        if (op.stream_type == 1) {
          sent = take(
              vokt_client_send(audio_, node_, mls_, 0xC0FFEE, 1, 0, body.data(), body.size(), 0));
        } else if (op.stream_type == 2) {
          sent =
              take(druv_client_send(text_, node_, mls_, 0xC0FFEE, 1, body.data(), body.size(), 0));
        } else {
          sent = take(myrk_client_send(signal_, node_, mls_, 0xC0FFEE, 100, 0, 1, 0));
        }
        NodeModel::Sent want = model_.seal_and_frame(
            op.stream_type, kMember * 100 + lane_of(op.stream_type), op.stream_type == 1 ? 1 : 7);
        // Send errors that come through the clients carry a "node: " prefix on the node's text.
        if (!want.error.empty()) want.error = "node: " + want.error;
        if (auto bad = compare_sent(sent, want, {})) return bad;
        break;
      }
      case Op::kWire: {
        const Bytes& b = op.frame.bytes;
        // on_wire must never set the last error, not even for frames the model rejects; those show
        // up as error events in its result instead.
        const std::string out = take_string(zerv_node_on_wire(node_, mls_, b.data(), b.size()));
        if (const std::string why = last_error(); !why.empty())
          return "on_wire set last error " + why;
        model_.receive(op.frame);
        if (auto bad = compare_events(out)) return bad;
        break;
      }
      case Op::kDrain:
        if (auto bad = compare_events(take_string(zerv_node_drain_events(node_)))) return bad;
        break;
    }
    // These comparisons run after every kind of step, so a drift in state, epoch or last
    // transition id is reported at the step that caused it.
    if (zerv_node_state(node_) != model_.state) {
      return "state " + std::to_string(zerv_node_state(node_)) + ", model " +
             std::to_string(model_.state);
    }
    if (zerv_node_epoch(node_) != model_.epoch) {
      return "epoch " + std::to_string(zerv_node_epoch(node_)) + ", model " +
             std::to_string(model_.epoch);
    }
    if (zerv_node_last_transition_id(node_) != model_.last) {
      return "last transition " + std::to_string(zerv_node_last_transition_id(node_)) + ", model " +
             std::to_string(model_.last);
    }
    return std::nullopt;
  }

 private:
  // The model's events are taken even when they do not match, so a failed comparison never carries
  // over into the next one.
  std::optional<std::string> compare_events(const std::string& out) {
    ojson actual;
    try {
      actual = ojson::parse(out);
    } catch (const ojson::exception&) {
      return "events are not JSON: " + out;
    }
    const ojson expected = model_.take_events();
    if (!same_events(expected, actual)) {
      return "events\n    " + out + "\n  model\n    " + expected.dump();
    }
    return std::nullopt;
  }

  // Compares a send's output with the model's expectation. On success it stores the frame in
  // last_sent so the generator can feed it back in.
  std::optional<std::string> compare_sent(const Bytes& sent, const NodeModel::Sent& want,
                                          const ControlRecord& control) {
    const std::string why = last_error();
    if (!want.error.empty()) {
      // An expected failure requires empty output and exactly the model's last-error text.
      if (!sent.empty() || why != want.error) {
        return "send gave " + std::to_string(sent.size()) + " bytes, error \"" + why +
               "\"; model: \"" + want.error + "\"";
      }
      return std::nullopt;
    }
    // Four bytes or fewer cannot hold the tag plus a frame, so the send is treated as failed.
    if (sent.size() <= 4) return "send failed: " + why + "; model: a frame";
    if (sent[0] != 0xEE || sent[1] != 0xFF || sent[2] != 0xC0 || sent[3] != 0) {
      return "send result does not start with the caller tag";
    }
    InboundFrame f;
    f.bytes.assign(sent.begin() + 4, sent.end());
    auto env = wire::decode_envelope(f.bytes);
    if (!env) return "sent frame does not decode: " + env.error().text();
    wire::FrameEnvelope got = *env;
    f.env = got;
    // The ciphertext cannot be predicted, so payload and payload_size are left out of the envelope
    // comparison. Only their agreement with each other is checked.
    wire::FrameEnvelope masked = got;
    masked.payload_size = 0;
    masked.payload.clear();
    NodeModel::Sent expected = want;
    // On the first send seen on a stream, the model takes the node's number as the starting point
    // for later sends.
    if (!want.seq_known) {
      expected.env.seq = got.seq;
      model_.out_seq[{got.stream_type, got.stream_id}] = got.seq;
    }
    if (!(masked == expected.env) || got.payload_size != got.payload.size()) {
      return "sent frame ep " + std::to_string(got.epoch) + " tid " +
             std::to_string(got.transition_id) + " st " + std::to_string(got.stream_type) +
             " sid " + std::to_string(got.stream_id) + " fl " + std::to_string(got.flags) +
             " seq " + std::to_string(got.seq) + "; model ep " +
             std::to_string(expected.env.epoch) + " tid " +
             std::to_string(expected.env.transition_id) + " st " +
             std::to_string(expected.env.stream_type) + " sid " +
             std::to_string(expected.env.stream_id) + " fl " + std::to_string(expected.env.flags) +
             " seq " + std::to_string(expected.env.seq);
    }
    // Opening at the envelope's own position proves the node sealed for exactly this stream, epoch
    // and seq.
    const wire::SealPosition at{got.stream_type, got.stream_id, got.epoch, got.seq};
    f.plaintext = open_with(mls_, at, got.payload);
    // A payload that opens is its plaintext plus one tag. open_with returns empty on failure, so
    // the sizes differ.
    if (got.payload.size() != f.plaintext.size() + wire::kSealTagSize)
      return "sent payload does not open";
    f.control = control;
    last_sent = std::move(f);
    return std::nullopt;
  }

  uint32_t mls_;
  uint32_t node_ = 0;
  uint32_t audio_ = vokt_client_create();
  uint32_t text_ = druv_client_create();
  uint32_t signal_ = myrk_client_create();
  NodeModel model_;
};

// Builds inbound frames, mostly plausible for the node's current view so that deep paths are
// reached, and some of every kind of wrong.
class FrameMaker {
 public:
  // Holds a reference to the caller's Rng, so every choice comes from the one seeded sequence and
  // a seed reproduces the same frames.
  FrameMaker(uint32_t mls, Rng& rng) : mls_(mls), rng_(rng) {}

  // A few transition ids worth trying against the model's view.
  uint32_t transition_id(const NodeModel& m) {
    // The cases favour last + 1 (two of eight), the pending id, one past pending, last itself, the
    // 16-ahead edge and one past it, the largest id, and a random id up to last + 3.
    switch (rng_.below(8)) {
      case 0:
      case 1:
        return m.last + 1;
      case 2:
        return m.pending != 0 ? m.pending : m.last + 1;
      case 3:
        return m.pending + 1;
      case 4:
        return m.last;
      case 5:
        return m.last + 16 + static_cast<uint32_t>(rng_.below(2));  // the window's edge
      case 6:
        return 0xFFFFFFFFu;
      default:
        return static_cast<uint32_t>(rng_.below(uint64_t{m.last} + 4));
    }
  }

  // The first two contain the byte pair 00 F5, which the model counts as a claim. The third has 00
  // F4, which does not count, and the last is empty.
  Bytes claim_or_args() {
    switch (rng_.below(4)) {
      case 0:
        return {0xA1, 0x00, 0xF5};
      case 1:
        return {0x10, 0x00, 0xF5, 0x33};
      case 2:
        return {0xA1, 0x00, 0xF4};
      default:
        return {};
    }
  }

  InboundFrame make(const NodeModel& m, std::vector<InboundFrame>& pool) {
    const uint64_t kind = rng_.below(100);
    // Replaying bytes from the pool, which also holds the node's own sent frames, reaches the
    // replay check; with an empty pool the choice falls to garbage instead.
    if (kind < 12 && !pool.empty()) return rng_.pick(pool);  // the same bytes again
    if (kind < 15) {
      InboundFrame f;
      f.decodes = false;
      const size_t n = rng_.below(12);
      for (size_t i = 0; i < n; ++i)
        f.bytes.push_back(static_cast<uint8_t>(0x80 | rng_.below(0x20)));
      return f;  // definite-length heads without their contents never decode
    }
    InboundFrame f;
    wire::FrameEnvelope& e = f.env;
    e.version = rng_.chance(97) ? 1 : static_cast<uint8_t>(rng_.pick<uint32_t>({0, 2}));
    e.group_id = group_id();
    if (rng_.chance(4)) {
      const uint64_t g = rng_.below(3);
      if (g == 0) e.group_id.insert(e.group_id.end(), {1, 2, 3, 4});  // extra bytes are ignored
      // Ids of 14 or 15 bytes land inside the zero padding of the group check; shorter ids test
      // the rest.
      if (g == 1) e.group_id.resize(rng_.chance(50) ? 14 + rng_.below(2) : rng_.below(14));
      if (g == 2) e.group_id[rng_.below(16)] ^= 0x01;
    }
    const uint64_t ep = rng_.below(100);
    // 88% the model's epoch, 6% the next, 4% the previous (at epoch 0 this wraps to the largest
    // value), 2% random.
    e.epoch = ep < 88 ? m.epoch : ep < 94 ? m.epoch + 1 : ep < 98 ? m.epoch - 1 : rng_.next();
    e.transition_id = rng_.chance(85) ? m.last : transition_id(m);
    const uint64_t st = rng_.below(100);
    // 40% control, 57% audio, text or signal, and 3% an unknown type from 4 to 255.
    e.stream_type = st < 40   ? 0
                    : st < 97 ? static_cast<uint8_t>(1 + rng_.below(3))
                              : static_cast<uint8_t>(4 + rng_.below(252));
    const uint32_t peer = kPeers[rng_.below(std::size(kPeers))];
    e.stream_id = peer * 100 + lane_of(e.stream_type);
    e.flags = static_cast<uint16_t>(
        rng_.pick<uint32_t>({0x0001, 0x0007, 0x0011, 0x0017, 0x001B, 0x000B}));
    // The maker's own counter per stream: 75% the next number, 10% the current one again, 12% any
    // number up to next + 1, and 3% the largest number.
    uint32_t& next = seq_[{e.stream_type, e.stream_id}];
    const uint64_t s = rng_.below(100);
    e.seq = s < 75   ? ++next
            : s < 85 ? next
            : s < 97 ? static_cast<uint32_t>(rng_.below(uint64_t{next} + 2))
                     : 0xFFFFFFFFu;
    // Formats 0 to 4, so some exceed 2 and the model expects codec 0 for them.
    e.payload_format = static_cast<uint8_t>(rng_.below(5));

    if (e.stream_type == 0) {
      ControlRecord& c = f.control;
      const uint64_t op = rng_.below(100);
      // The opcodes with their own rules are weighted up. 20% are any valid opcode, and 4% are out
      // of range (0, 11, 65535).
      c.opcode = op < 25   ? kPrepare
                 : op < 38 ? kExecute
                 : op < 48 ? kReady
                 : op < 56 ? kAbort
                 : op < 66 ? kDigestResponse
                 : op < 76 ? kAdvertise
                 : op < 96 ? static_cast<uint16_t>(1 + rng_.below(10))
                           : static_cast<uint16_t>(rng_.pick<uint32_t>({0, 11, 65535}));
      // Mostly the stream's owner; now and then another member, in whose name it speaks.
      c.sender = rng_.chance(85) ? peer : kPeers[rng_.below(std::size(kPeers))];
      c.transition_id = transition_id(m);
      c.request_id = static_cast<uint32_t>(rng_.next());
      c.args = c.opcode == kAdvertise ? claim_or_args() : Bytes(rng_.below(3), 0x5A);
      node::ControlPayload p{
          c.opcode, c.request_id, c.sender, c.transition_id, static_cast<uint32_t>(c.args.size()),
          c.args};
      // 3% have an args length one too long and 3% are a map cut short; neither should decode as a
      // control record.
      const uint64_t bad = rng_.below(100);
      if (bad < 3) {
        p.args_length += 1;  // "alen" disagrees with "args"
        c.decodes = false;
      }
      f.plaintext = node::encode_control(p);
      if (bad >= 3 && bad < 6) {
        f.plaintext = {0xA6, 0x62, 'o', 'p'};  // a map that ends early
        c.decodes = false;
      }
    } else {
      f.plaintext = Bytes(rng_.below(4), static_cast<uint8_t>(rng_.below(256)));
    }
    // Sealed under the envelope's own position, or under another one, or edited afterwards.
    wire::SealPosition at{e.stream_type, e.stream_id, e.epoch, e.seq};
    // Under 8%, the payload is sealed for a shifted sid (3%), epoch (3%) or seq (2%) and cannot
    // open at the envelope's position. From 8% up to 12%, it is sealed correctly and then has one
    // byte flipped.
    const uint64_t tamper = rng_.below(100);
    if (tamper < 3)
      at.stream_id += 100;
    else if (tamper < 6)
      at.epoch += 1;
    else if (tamper < 8)
      at.seq += 1;
    f.opens = tamper >= 8;
    // Unknown stream types are refused before any open, so they carry unsealed filler.
    if (e.stream_type <= 3) {
      e.payload = seal_with(mls_, at, f.plaintext);
      if (tamper >= 8 && tamper < 12 && !e.payload.empty()) {
        e.payload[rng_.below(e.payload.size())] ^= 0x80;
        f.opens = false;
      }
    } else {
      e.payload = Bytes(16 + rng_.below(4), 0xEE);
      f.opens = false;
    }
    e.payload_size = static_cast<uint32_t>(e.payload.size());
    // 3% of frames declare a payload size one above or below the real one, which fails the size
    // check.
    if (rng_.chance(3)) e.payload_size += rng_.chance(50) ? 1 : -1;
    f.bytes = wire::encode_envelope(e);
    // Cutting at any length below the full encoding leaves an incomplete map, so these frames are
    // marked as undecodable.
    if (rng_.chance(4)) {  // cut short: never a whole map
      f.bytes.resize(rng_.below(f.bytes.size()));
      f.decodes = false;
    }
    return f;
  }

 private:
  uint32_t mls_;
  Rng& rng_;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> seq_;
};

// One participant serves the whole suite. Its group id is stored in model_group before any test
// builds a Runner.
class NodeModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mls_ = testing::new_member("model-keys");
    model_group() = testing::group_id(mls_);
  }
  static void TearDownTestSuite() { zerv_mls_destroy(mls_); }
  static inline uint32_t mls_ = 0;
};

TEST_F(NodeModelTest, RandomSequencesFollowTheRules) {
  const uint32_t mls = mls_;
  ASSERT_NE(mls, 0u);
  auto generate = [mls](Rng& rng) {
    Runner runner(mls);
    FrameMaker maker(mls, rng);
    std::vector<InboundFrame> pool;
    std::vector<Op> ops;
    const size_t length = 10 + rng.below(60);
    for (size_t i = 0; i < length; ++i) {
      const NodeModel& m = runner.model();
      Op op;
      // The first step is mostly a bootstrap (k below 6), because most operations mean little in
      // IDLE.
      const uint64_t k = i == 0 && rng.chance(85) ? rng.below(6) : rng.below(100);
      // Mostly the participant's epoch, where frames are sealed and opened.
      if (k < 3) {
        op.kind = Op::kCreator;
        op.epoch = rng.chance(60) ? kKeysEpoch : rng.below(4);
      } else if (k < 6) {
        op.kind = Op::kJoiner;
        op.epoch = rng.chance(60) ? kKeysEpoch : rng.below(4);
        op.pending = rng.chance(50) ? 0 : static_cast<uint32_t>(1 + rng.below(3));
      } else if (k < 10) {
        op.kind = Op::kSetEpoch;
        const uint64_t e = rng.below(5);
        op.epoch = e == 0   ? m.epoch + 1
                   : e == 1 ? m.epoch - 1
                   : e == 2 ? ~uint64_t{0}
                            : rng.below(4);
      } else if (k < 15) {
        op.kind = Op::kApply;
        op.tid = rng.chance(80) ? m.last + 1 : static_cast<uint32_t>(rng.below(5));
      } else if (k < 27) {
        op.kind = Op::kSendControl;
        op.opcode = rng.chance(95) ? static_cast<uint16_t>(1 + rng.below(10))
                                   : static_cast<uint16_t>(rng.pick<uint32_t>({0, 11}));
        op.tid = maker.transition_id(m);
        op.rid = static_cast<uint32_t>(rng.next());
        op.args = op.opcode == kAdvertise ? maker.claim_or_args() : Bytes(rng.below(3), 0x11);
      } else if (k < 35) {
        op.kind = Op::kSendApp;
        op.stream_type = static_cast<uint8_t>(1 + rng.below(3));
      } else if (k < 92) {
        op.kind = Op::kWire;
        op.frame = maker.make(m, pool);
        // Decodable frames are pooled so that later steps can resend the same bytes.
        if (op.frame.decodes) pool.push_back(op.frame);
      } else {
        op.kind = Op::kDrain;
      }
      // Generation runs its own Runner only to steer choices from the model's view, and ignores
      // any disagreement. check() replays the finished sequence on a fresh Runner and judges it.
      runner.step(op);  // steers the choices that follow; check() judges the sequence
      if (runner.last_sent) pool.push_back(*runner.last_sent);
      ops.push_back(std::move(op));
    }
    return ops;
  };
  // Each replay builds a new node and model over the shared participant, so shrunk sub-sequences
  // start from IDLE like the original.
  auto check = [mls](const std::vector<Op>& ops) -> std::optional<std::string> {
    Runner runner(mls);
    for (size_t i = 0; i < ops.size(); ++i) {
      if (auto bad = runner.step(ops[i])) {
        return "step " + std::to_string(i) + ", " + describe(ops[i]) + ": " + *bad;
      }
    }
    return std::nullopt;
  };
  // 300 sequences by default; the ZERV_MODEL_* variables read by run_sequences change the count
  // and the first seed.
  run_sequences<Op>(300, generate, check, describe);
}

}  // namespace
}  // namespace zerv::model
