/*
 * Renders a run's Ledger, with its options and list of failures, either as a fixed-width text
 * report for people or as a JSON document. Both renderers read the ledger's members, transitions,
 * epochs, nonce counts and attack counts. Both take their payload figures from totals() and their
 * closing time from session_end(), so the two formats agree on those numbers. Times stay as Micros
 * until printing, where the text form shows seconds with two decimals and JSON uses plain seconds.
 * Each report ends with a verdict that depends only on whether failures is empty.
 */
#include "sim/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zerv::sim {
namespace {

using nlohmann::ordered_json;

// Divides by kSecond and prints two decimals, so t = 3 * kSecond prints "3.00s".
std::string seconds(Micros t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(t) / kSecond);
  return buf;
}

// Adds the three per-kind counters, indexed audio, text, signal as json_report labels them.
uint64_t sum(const std::array<uint64_t, 3>& a) { return a[0] + a[1] + a[2]; }

// Joins name/count pairs in the map's sorted key order, e.g. {"a": 2, "b": 1} gives "a 2, b 1"; an
// empty map prints "-".
std::string reasons(const std::map<std::string, uint64_t>& m) {
  std::string out;
  for (const auto& [name, n] : m) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(n);
  }
  return out.empty() ? "-" : out;
}

}  // namespace

// Reasons are joined with "; " in the order given: {"x", "y"} gives "verdict: FAIL: x; y".
std::string verdict_line(const std::vector<std::string>& failures) {
  if (failures.empty()) return "verdict: PASS";
  std::string out = "verdict: FAIL: ";
  for (size_t i = 0; i < failures.size(); ++i) out += (i ? "; " : "") + failures[i];
  return out;
}

// Each formatted line goes through the one 512-byte buffer; snprintf cuts a longer line to fit,
// for example one with very long member names.
std::string text_report(const Options& o, const Ledger& l,
                        const std::vector<std::string>& failures) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line,
                "zerv-sim: %d members, %.1f simulated seconds, seed %llu, loss %.2f, "
                "reorder %.2f, dup %.2f, attack %s\n\n",
                o.members, o.seconds, static_cast<unsigned long long>(o.seed), o.loss, o.reorder,
                o.dup, o.attack ? "on" : "off");
  out += line;
  // session_end can lie past l.end when group changes outlived the media. Only then is the
  // explanatory paragraph printed.
  const Micros end = session_end(l);
  if (end > l.end) {
    // Group changes queued while media flowed run to completion; say so, or the members that
    // joined after the media stopped look as if they had failed.
    std::string idle;
    for (const MemberRecord& m : l.members) {
      // A member counts as idle when it sent nothing and either never joined or joined at or after
      // the moment the media stopped.
      if (sum(m.sent) == 0 && (!m.joined_at || *m.joined_at >= l.end)) {
        idle += (idle.empty() ? "" : ", ") + m.name;
      }
    }
    out += "Media stopped at " + seconds(l.end) +
           "; the group changes queued by then went on until " + seconds(end) + ".\n";
    if (!idle.empty()) {
      out += "Joined after the media stopped, so sent nothing: " + idle +
             " (a longer --seconds gives them time).\n";
    }
    out += "\n";
  }
  out +=
      "member     role         sent  (audio/text/signal)  delivered  late   dup  net-lost  "
      "epochs  transitions  resyncs\n";
  for (const MemberRecord& m : l.members) {
    std::string epochs;
    // The epochs column shows the first and last epoch the member recorded, e.g. "0-3". A member
    // with no recorded epoch leaves it blank.
    if (!m.epochs.empty()) {
      epochs =
          std::to_string(m.epochs.front().second) + "-" + std::to_string(m.epochs.back().second);
    }
    const std::string split = "(" + std::to_string(m.sent[0]) + "/" + std::to_string(m.sent[1]) +
                              "/" + std::to_string(m.sent[2]) + ")";
    // These widths must match the header line above for the columns to line up.
    std::snprintf(
        line, sizeof line, "%-10s %-10s %6llu  %-19s %10llu %5llu %5llu %9llu  %6s %12llu %8llu\n",
        m.name.c_str(), m.role.c_str(), static_cast<unsigned long long>(sum(m.sent)), split.c_str(),
        static_cast<unsigned long long>(sum(m.delivered)), static_cast<unsigned long long>(m.late),
        static_cast<unsigned long long>(m.duplicate),
        static_cast<unsigned long long>(m.network_lost), epochs.c_str(),
        static_cast<unsigned long long>(m.transitions), static_cast<unsigned long long>(m.resyncs));
    out += line;
  }
  out +=
      "  delivered: payloads received intact; late: refused as older than the replay window;\n"
      "  dup: extra copies refused; net-lost: dropped by the network on purpose\n";
  out += "\nrefused by reason:\n";
  bool refused = false;
  for (const MemberRecord& m : l.members) {
    // Members with no refusals of either kind are skipped; if none had any, the section reads
    // "nothing".
    if (m.rejected.empty() && m.attack_refused.empty()) continue;
    refused = true;
    out += "  " + m.name + ": genuine " + reasons(m.rejected) + "; attack " +
           reasons(m.attack_refused) + "\n";
  }
  if (!refused) out += "  nothing\n";
  out += "\nsession:\n";
  for (const MemberRecord& m : l.members) {
    std::string life;
    if (m.joined_at) life += "joined " + seconds(*m.joined_at);
    if (m.restart)
      life += ", restarted " + seconds(m.restart->first) + "-" + seconds(m.restart->second);
    if (m.removed_at) life += ", removed " + seconds(*m.removed_at);
    out += "  " + m.name + ": " + (life.empty() ? "never joined" : life) + "\n";
  }
  out += "\ntransitions:\n";
  for (const TransitionRecord& t : l.transitions) {
    // t.subject indexes l.members directly. A negative executed time prints "never".
    out += "  tid " + std::to_string(t.transition_id) + ": " + t.change + " " +
           l.members[static_cast<size_t>(t.subject)].name + ", prepared " + seconds(t.prepared) +
           ", executed " + (t.executed >= 0 ? seconds(t.executed) : "never") + " -> epoch " +
           std::to_string(t.to_epoch) + "\n";
  }
  out += "\nkey agreement (epoch authenticators of every two members compared):\n";
  for (const EpochRecord& e : l.epochs) {
    // With fewer than two members there is no pair to compare, so only the member count is
    // printed.
    if (e.members.size() < 2) {
      out += "  epoch " + std::to_string(e.epoch) + ": " + std::to_string(e.members.size()) +
             " member, nothing to compare\n";
      continue;
    }
    // Shows checks minus failures over checks: 6 checks with 2 failures print "4/6".
    std::snprintf(line, sizeof line, "  epoch %llu: %zu members, %llu/%llu checks agree\n",
                  static_cast<unsigned long long>(e.epoch), e.members.size(),
                  static_cast<unsigned long long>(e.key_checks - e.key_failures),
                  static_cast<unsigned long long>(e.key_checks));
    out += line;
  }
  const Totals t = totals(l);
  // Drops the network made on purpose come first and are set apart: the verdict's "lost" counts
  // only payloads the network did hand over.
  std::snprintf(line, sizeof line,
                "\npayloads: %llu to deliver (each payload once per recipient); the network "
                "dropped %llu of them on purpose (--loss)\n",
                static_cast<unsigned long long>(t.expected + t.network_lost),
                static_cast<unsigned long long>(t.network_lost));
  out += line;
  std::snprintf(
      line, sizeof line,
      "  of the other %llu: %llu delivered intact (%llu after a later frame of "
      "their stream), %llu refused as older than the replay window, %llu altered, %llu "
      "lost\n",
      static_cast<unsigned long long>(t.expected), static_cast<unsigned long long>(t.delivered),
      static_cast<unsigned long long>(t.reordered), static_cast<unsigned long long>(t.late),
      static_cast<unsigned long long>(t.altered), static_cast<unsigned long long>(t.lost));
  out += line;
  std::snprintf(
      line, sizeof line,
      "nonces: %llu frames on the wire and %llu SFrame counters opened, %llu (key, nonce) "
      "pair(s) used twice\n",
      static_cast<unsigned long long>(l.frame_nonces),
      static_cast<unsigned long long>(l.sframe_nonces),
      static_cast<unsigned long long>(l.nonce_repeats));
  out += line;
  // This line appears only with --attack. injected is indexed forged, replayed, edited, in that
  // order.
  if (o.attack) {
    std::snprintf(line, sizeof line,
                  "attack: %llu forged, %llu replayed, %llu edited; %llu refused, %llu accepted\n",
                  static_cast<unsigned long long>(l.attack.injected[0]),
                  static_cast<unsigned long long>(l.attack.injected[1]),
                  static_cast<unsigned long long>(l.attack.injected[2]),
                  static_cast<unsigned long long>(l.attack.refused),
                  static_cast<unsigned long long>(l.attack.accepted));
    out += line;
  }
  out += verdict_line(failures) + "\n";
  return out;
}

// ordered_json keeps insertion order, so keys appear as written here. Times are seconds as doubles
// (Micros over 1e6). A missing join, removal, restart or execution time becomes JSON null. The
// attack_frames section is written whether or not --attack was given.
std::string json_report(const Options& o, const Ledger& l,
                        const std::vector<std::string>& failures) {
  ordered_json j;
  j["members"] = o.members;
  j["seconds"] = o.seconds;
  j["seed"] = o.seed;
  j["loss"] = o.loss;
  j["reorder"] = o.reorder;
  j["dup"] = o.dup;
  j["attack"] = o.attack;
  j["ended_at"] = session_end(l) / 1e6;
  ordered_json members = ordered_json::array();
  for (const MemberRecord& m : l.members) {
    ordered_json r;
    r["id"] = m.id;
    r["name"] = m.name;
    r["role"] = m.role;
    r["sent"] = {{"audio", m.sent[0]}, {"text", m.sent[1]}, {"signal", m.sent[2]}};
    r["delivered"] = {
        {"audio", m.delivered[0]}, {"text", m.delivered[1]}, {"signal", m.delivered[2]}};
    r["late"] = m.late;
    r["reordered"] = m.reordered;
    r["duplicate"] = m.duplicate;
    r["network_lost"] = m.network_lost;
    r["rejected"] = m.rejected;
    r["attack_refused"] = m.attack_refused;
    ordered_json epochs = ordered_json::array();
    // Only the epoch numbers are written; the times paired with them in m.epochs are dropped.
    for (const auto& [t, e] : m.epochs) epochs.push_back(e);
    r["epochs"] = epochs;
    r["transitions"] = m.transitions;
    r["resyncs"] = m.resyncs;
    r["joined_at"] = m.joined_at ? ordered_json(*m.joined_at / 1e6) : ordered_json();
    r["removed_at"] = m.removed_at ? ordered_json(*m.removed_at / 1e6) : ordered_json();
    // Only the start of the restart is written; its end appears in the text report's session
    // section alone.
    r["restarted_at"] = m.restart ? ordered_json(m.restart->first / 1e6) : ordered_json();
    members.push_back(r);
  }
  j["per_member"] = members;
  ordered_json epochs = ordered_json::array();
  for (const EpochRecord& e : l.epochs) {
    epochs.push_back({{"epoch", e.epoch},
                      {"members", e.members},
                      {"key_checks", e.key_checks},
                      {"key_failures", e.key_failures}});
  }
  j["epochs"] = epochs;
  ordered_json transitions = ordered_json::array();
  for (const TransitionRecord& t : l.transitions) {
    transitions.push_back(
        {{"transition_id", t.transition_id},
         {"change", t.change},
         {"member", l.members[static_cast<size_t>(t.subject)].id},
         {"prepared_at", t.prepared / 1e6},
         {"executed_at", t.executed >= 0 ? ordered_json(t.executed / 1e6) : ordered_json()},
         {"epoch", t.to_epoch}});
  }
  j["transitions"] = transitions;
  const Totals t = totals(l);
  j["payloads"] = {{"expected", t.expected},
                   {"delivered", t.delivered},
                   {"reordered", t.reordered},
                   {"late", t.late},
                   {"lost", t.lost},
                   {"altered", t.altered},
                   {"network_lost", t.network_lost}};
  j["nonces"] = {
      {"frames", l.frame_nonces}, {"sframe", l.sframe_nonces}, {"repeated", l.nonce_repeats}};
  j["attack_frames"] = {{"forged", l.attack.injected[0]},
                        {"replayed", l.attack.injected[1]},
                        {"edited", l.attack.injected[2]},
                        {"refused", l.attack.refused},
                        {"accepted", l.attack.accepted}};
  j["failures"] = failures;
  j["verdict"] = failures.empty() ? "PASS" : "FAIL";
  // dump(2) indents by two spaces; the trailing newline matches the text report's final line.
  return j.dump(2) + "\n";
}

}  // namespace zerv::sim
