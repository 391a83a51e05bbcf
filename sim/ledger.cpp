/*
 * Reads a finished ledger: per-second counters for one member, totals over every payload and
 * recipient, the latest recorded time, and the reasons a run fails. totals feeds verdict_failures,
 * which also checks accepted attacks, key disagreements, epochs lacking key checks, nonce repeats
 * and faults recorded during the run.
 */
#include "sim/ledger.h"

#include <algorithm>

namespace zerv::sim {

SecondCounts& Ledger::second(int member, Micros t) {
  // at throws when the member index is outside the record.
  auto& per = members.at(static_cast<size_t>(member)).per_second;
  // Frames still under way at the end count in the last second of the session.
  const Micros last = end > 0 ? end - 1 : 0;
  // Times are clamped to [0, end - 1] before division, so with end 5,000,000 a time of 5,200,000
  // lands in second 4; the vector grows to hold that second.
  const size_t s = static_cast<size_t>(std::clamp<Micros>(t, 0, last) / kSecond);
  if (per.size() <= s) per.resize(s + 1);
  return per[s];
}

Totals totals(const Ledger& ledger) {
  Totals t;
  for (const MemberRecord& m : ledger.members) t.reordered += m.reordered;
  for (const SentPayload& p : ledger.sent) {
    for (const auto& [member, outcome] : p.recipients) {
      switch (outcome) {
        // Network losses skip the count of expected pairs: the continue bypasses the increment
        // below the switch.
        case Outcome::kNetworkLost:
          ++t.network_lost;
          continue;
        case Outcome::kDelivered:
          ++t.delivered;
          break;
        case Outcome::kLate:
          ++t.late;
          break;
        case Outcome::kAltered:
          ++t.altered;
          break;
        // A payload that never settled counts as lost, just like a refused one.
        case Outcome::kPending:
        case Outcome::kRefused:
          ++t.lost;
          break;
      }
      ++t.expected;
    }
  }
  return t;
}

Micros session_end(const Ledger& ledger) {
  Micros end = ledger.end;
  for (const TransitionRecord& t : ledger.transitions)
    end = std::max({end, t.prepared, t.executed});
  for (const EpochRecord& e : ledger.epochs) end = std::max(end, e.start);
  for (const MemberRecord& m : ledger.members) {
    for (const auto& [t, epoch] : m.epochs) end = std::max(end, t);
    if (m.joined_at) end = std::max(end, *m.joined_at);
    if (m.removed_at) end = std::max(end, *m.removed_at);
    if (m.restart) end = std::max(end, m.restart->second);
  }
  for (const auto& [t, member] : ledger.attack.marks) end = std::max(end, t);
  return end;
}

std::vector<std::string> verdict_failures(const Ledger& ledger) {
  std::vector<std::string> out;
  const Totals t = totals(ledger);
  if (t.lost > 0) out.push_back(std::to_string(t.lost) + " payload(s) lost");
  if (t.altered > 0) out.push_back(std::to_string(t.altered) + " payload(s) altered");
  if (ledger.attack.accepted > 0) {
    out.push_back(std::to_string(ledger.attack.accepted) + " attack frame(s) accepted");
  }
  uint64_t disagreements = 0;
  for (const EpochRecord& e : ledger.epochs) disagreements += e.key_failures;
  if (disagreements > 0) {
    out.push_back(std::to_string(disagreements) + " key check(s) failed: members disagree");
  }
  for (const EpochRecord& e : ledger.epochs) {
    // An epoch with two or more checking members needs at least one key check; a lone member is
    // not held to it.
    if (e.members.size() >= 2 && e.key_checks == 0) {
      out.push_back("epoch " + std::to_string(e.epoch) + " has no key check");
    }
  }
  if (ledger.nonce_repeats > 0) {
    out.push_back(std::to_string(ledger.nonce_repeats) + " (key, nonce) pair(s) used twice");
  }
  if (t.expected == 0) out.push_back("no payload was expected anywhere");
  for (const std::string& f : ledger.faults) out.push_back(f);
  return out;
}

}  // namespace zerv::sim
