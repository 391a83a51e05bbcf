// Everything a run records: every payload sent and what became of it at each recipient,
// per-member counters, epochs and key checks, the attacker's tally and the timeline. The verdict
// is computed from this record alone, so it can be checked on a crafted one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/network.h"
#include "sim/payload.h"

namespace zerv::sim {

enum class Kind { kAudio = 0, kText = 1, kSignal = 2 };
constexpr std::array<const char*, 3> kKindNames = {"audio", "text", "signal"};

enum class AttackKind { kForged = 0, kReplayed = 1, kEdited = 2 };
constexpr std::array<const char*, 3> kAttackNames = {"forged", "replayed", "edited"};

// What became of one payload at one recipient.
enum class Outcome {
  kPending,      // under way, or never arrived
  kNetworkLost,  // dropped by the network (--loss): not expected to arrive
  kDelivered,    // accepted, and equal to what was sent
  kLate,         // refused as older than its stream's replay window
  kAltered,      // accepted, but not equal to what was sent
  kRefused,      // refused for any other reason: lost
};

struct SentPayload {
  int sender = 0;  // member index
  Kind kind = Kind::kAudio;
  uint64_t epoch = 0;
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  uint8_t format = 0;
  Bytes content;  // audio: the Opus frame; text: the text
  uint64_t message_id = 0;
  uint32_t signal_type = 0;
  uint32_t role_claim = 0;
  uint32_t request_id = 0;
  std::map<int, Outcome> recipients;  // member index → outcome
};

struct SecondCounts {
  uint64_t delivered = 0;
  uint64_t rejected = 0;  // genuine frames refused (late and duplicate copies included)
  uint64_t attacks = 0;   // attack frames refused
};

struct MemberRecord {
  uint32_t id = 0;
  std::string name;
  std::string role;  // "creator", "member", "removed", "restarted"
  std::array<uint64_t, 3> sent{};
  std::array<uint64_t, 3> delivered{};
  uint64_t late = 0;
  uint64_t reordered = 0;  // delivered intact after a later frame of its stream
  uint64_t duplicate = 0;
  uint64_t network_lost = 0;
  std::map<std::string, uint64_t> rejected;        // genuine frames refused (not late or copies)
  std::map<std::string, uint64_t> attack_refused;  // attack frames refused here, by reason
  uint64_t transitions = 0;
  uint64_t resyncs = 0;
  std::vector<std::pair<Micros, uint64_t>> epochs;  // when the member entered each epoch
  std::optional<Micros> joined_at;
  std::optional<Micros> removed_at;
  std::optional<std::pair<Micros, Micros>> restart;  // down from, up again at
  std::vector<SecondCounts> per_second;
};

struct EpochRecord {
  uint64_t epoch = 0;
  Micros start = 0;
  std::vector<uint32_t> members;  // member ids that checked keys in this epoch
  uint64_t key_checks = 0;
  uint64_t key_failures = 0;
};

struct TransitionRecord {
  uint32_t transition_id = 0;
  std::string change;  // "join", "remove" or "update"
  int subject = 0;     // member index
  Micros prepared = 0;
  Micros executed = -1;
  uint64_t to_epoch = 0;
};

struct AttackRecord {
  std::array<uint64_t, 3> injected{};
  uint64_t refused = 0;
  uint64_t accepted = 0;
  std::vector<std::pair<Micros, int>> marks;  // when and at which member
};

struct Ledger {
  Micros end = 0;
  std::vector<SentPayload> sent;
  std::vector<MemberRecord> members;
  std::vector<EpochRecord> epochs;
  std::vector<TransitionRecord> transitions;
  AttackRecord attack;
  // (key, nonce) pairs put on the wire: node frames and SFrame ciphertexts; each must be new.
  uint64_t frame_nonces = 0, sframe_nonces = 0, nonce_repeats = 0;
  std::vector<std::string> faults;  // failures seen as they happened

  SecondCounts& second(int member, Micros t);
};

struct Totals {
  uint64_t expected = 0;  // payload × recipient pairs that should arrive
  uint64_t delivered = 0;
  uint64_t reordered = 0;  // of those delivered, how many after a later frame of their stream
  uint64_t late = 0;
  uint64_t network_lost = 0;
  uint64_t lost = 0;  // refused or never arrived
  uint64_t altered = 0;
};
Totals totals(const Ledger& ledger);

// When the run's last recorded event happened, and at least the end of its media (ledger.end):
// group changes queued while media flowed run to completion, even past that end.
Micros session_end(const Ledger& ledger);

// The reasons a run fails; empty means it passes.
std::vector<std::string> verdict_failures(const Ledger& ledger);

}  // namespace zerv::sim
