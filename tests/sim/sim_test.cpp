// The simulator's own parts: its command line, the verdict on crafted records, the network model,
// the host-side payload reader, and short whole sessions (one of them made to fail on purpose, so
// that a passing verdict is known to mean something).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/ledger.h"
#include "sim/network.h"
#include "sim/options.h"
#include "sim/payload.h"
#include "sim/report.h"
#include "sim/session.h"
#include "sim/svg.h"

namespace zerv::sim {
namespace {

std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

// Checks three things: a full set of non-default flags reads back value by value, an empty
// argument list yields the defaults (6 members, 10 seconds, no attack), and every malformed list
// is refused.
TEST(SimOptions, ParsesFlagsAndRefusesBadValues) {
  auto o = parse({"--members", "4", "--seconds", "5.5", "--seed", "42", "--loss", "0.1",
                  "--reorder", "0.2", "--dup", "0.05", "--attack", "--json", "--svg", "x.svg"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->members, 4);
  EXPECT_EQ(o->seconds, 5.5);
  EXPECT_EQ(o->seed, 42u);
  EXPECT_EQ(o->loss, 0.1);
  EXPECT_EQ(o->reorder, 0.2);
  EXPECT_EQ(o->dup, 0.05);
  EXPECT_TRUE(o->attack);
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->svg, "x.svg");

  auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->members, 6);
  EXPECT_EQ(d->seconds, 10.0);
  EXPECT_FALSE(d->attack);

  // Each list breaks exactly one rule: a member count out of range or with trailing text, a flag
  // without its value, too few or non-numeric seconds, loss of 0.9, negative dup or seed, an empty
  // SVG path, an unknown flag or an unknown fault name.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--members", "2"}, {"--members", "33"},  {"--members", "4x"}, {"--members"},
      {"--seconds", "1"}, {"--seconds", "nan"}, {"--loss", "0.9"},   {"--dup", "-0.1"},
      {"--seed", "-1"},   {"--svg", ""},        {"--frobnicate"},    {"--fault", "other"},
  };
  // No list is empty, so args[0] always exists and names the offending flag when a case wrongly
  // parses.
  for (const auto& args : bad) EXPECT_FALSE(parse(args)) << args[0];
}

// A record that passes: one payload delivered, keys agreeing in the one epoch.
Ledger passing_ledger() {
  Ledger l;
  l.members.resize(2);
  SentPayload p;
  // The map key is the recipient member, here member 1 of the two.
  p.recipients[1] = Outcome::kDelivered;
  l.sent.push_back(p);
  SentPayload dropped;
  dropped.recipients[1] = Outcome::kNetworkLost;  // the network lost it: not expected
  l.sent.push_back(dropped);
  // A late (overtaken) payload still counts toward a pass, since the verdict test expects no
  // failures from this ledger.
  SentPayload overtaken;
  overtaken.recipients[1] = Outcome::kLate;
  l.sent.push_back(overtaken);
  // The verdict cases spoil key_failures and key_checks of this record, so it must start with
  // checks done and none failed.
  l.epochs.push_back(EpochRecord{1, 0, {1, 2}, 2, 0});
  return l;
}

// Each case changes one thing in a fresh passing ledger and requires that at least one failure
// message contains the case's word.
TEST(SimVerdict, FailsOnEveryKindOfFault) {
  EXPECT_TRUE(verdict_failures(passing_ledger()).empty());

  struct Case {
    const char* name;
    // A plain function pointer, which the captureless lambdas below convert to.
    void (*spoil)(Ledger&);
    const char* expect;
  } cases[] = {
      {"never arrived", [](Ledger& l) { l.sent[0].recipients[1] = Outcome::kPending; }, "lost"},
      {"refused", [](Ledger& l) { l.sent[0].recipients[1] = Outcome::kRefused; }, "lost"},
      {"altered", [](Ledger& l) { l.sent[0].recipients[1] = Outcome::kAltered; }, "altered"},
      {"attack accepted", [](Ledger& l) { l.attack.accepted = 1; }, "attack frame(s) accepted"},
      {"keys disagree", [](Ledger& l) { l.epochs[0].key_failures = 1; }, "disagree"},
      {"epoch unchecked", [](Ledger& l) { l.epochs[0].key_checks = 0; }, "no key check"},
      {"nothing expected", [](Ledger& l) { l.sent.clear(); }, "no payload"},
      {"fault seen", [](Ledger& l) { l.faults.push_back("finalize failed"); }, "finalize failed"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one spoil from leaking into the next.
    Ledger l = passing_ledger();
    c.spoil(l);
    auto failures = verdict_failures(l);
    ASSERT_FALSE(failures.empty()) << c.name;
    bool found = std::any_of(failures.begin(), failures.end(),
                             [&](const std::string& f) { return f.find(c.expect) != f.npos; });
    // Only the first failure is printed, as a hint; the match above searches all of them.
    EXPECT_TRUE(found) << c.name << ": " << failures[0];
  }
}

// Group changes queued while media flowed run on after it stops: with many members they take
// longer than the media. The picture must reach the end of the session, and the report must say
// why the last members sent nothing.
TEST(SimReport, GroupChangesPastTheMediaAreDrawnAndExplained) {
  Ledger l;
  l.end = 10 * kSecond;
  l.members.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    l.members[i].id = static_cast<uint32_t>(i + 1);
    l.members[i].name = "member-" + std::to_string(i);
    l.members[i].role = "member";
  }
  l.members[0].sent = {400, 8, 8};
  l.members[1].sent = {300, 6, 6};
  l.members[1].joined_at = 500 * kMs;
  // Epochs 0 to 33 start 400 ms apart, so the last begins at 33 × 400 ms = 13.2 s, past the 10 s
  // media end.
  for (uint64_t e = 0; e <= 33; ++e) {
    const Micros at = static_cast<Micros>(e) * 400 * kMs;
    l.members[0].epochs.emplace_back(at, e);
    if (e >= 1) l.members[1].epochs.emplace_back(at, e);
    // Member 2 enters only at epoch 32, at 12.8 s, after media stopped; this is why the report
    // must say it sent nothing.
    if (e >= 32) l.members[2].epochs.emplace_back(at, e);
    if (e >= 1)
      l.transitions.push_back({static_cast<uint32_t>(e), "join", 1, at - 350 * kMs, at, e});
  }
  l.members[2].joined_at = 32 * 400 * kMs;
  Options o;
  o.members = 3;

  const std::string svg = timeline_svg(o, l, true);
  // The axis reaches 13.2 s, so its last tick is rounded up to 14 s.
  EXPECT_NE(svg.find(">14s</text>"), svg.npos);  // 13.2 s rounded up to the next tick
  EXPECT_NE(svg.find("Media stopped at 10.0 s"), svg.npos);
  std::map<std::string, std::set<std::string>> epochs_of_fill;
  // Captures each epoch band's class name and its fill colour, so the loop can map every colour to
  // the epochs drawn with it.
  const std::regex band("class=\"epoch (e[0-9]+)\"[^>]* fill=\"(#[0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band); it != std::sregex_iterator();
       ++it) {
    epochs_of_fill[(*it)[2]].insert((*it)[1]);
  }
  EXPECT_EQ(epochs_of_fill.size(), 34u);  // a colour of its own for every epoch
  // One epoch per colour means no two epochs share a fill.
  for (const auto& [fill, epochs] : epochs_of_fill) EXPECT_EQ(epochs.size(), 1u) << fill;

  const std::string text = text_report(o, l, {});
  EXPECT_NE(text.find("went on until 13.20s"), text.npos) << text;
  EXPECT_NE(text.find("so sent nothing: member-2 "), text.npos) << text;
}

TEST(SimNetwork, KeepsMediaInOrderUnlessToldOtherwiseAndRepeatsWithASeed) {
  // Builds a fresh generator and network per call, then sends 100 media frames from member 0 to
  // member 1, one every 20 ms for 2 s.
  auto arrivals = [](uint64_t seed, double loss, double reorder, double dup) {
    Rng rng(seed);
    Network net(rng, loss, reorder, dup);
    std::vector<MediaFate> out;
    for (Micros t = 0; t < 2 * kSecond; t += 20 * kMs) out.push_back(net.media(0, 1, t));
    return out;
  };
  Micros last = 0;
  // With loss, reordering and duplication all zero, each frame arrives exactly once and never
  // before the one sent ahead of it.
  for (const MediaFate& f : arrivals(7, 0, 0, 0)) {
    ASSERT_FALSE(f.dropped);
    ASSERT_EQ(f.arrivals.size(), 1u);
    EXPECT_GE(f.arrivals[0], last);  // first in, first out
    last = f.arrivals[0];
  }
  // Two runs with the same seed must give identical arrival times frame by frame.
  auto a = arrivals(9, 0.2, 0.2, 0.2), b = arrivals(9, 0.2, 0.2, 0.2);
  size_t dropped = 0, doubled = 0, held = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].arrivals, b[i].arrivals);
    dropped += a[i].dropped;
    doubled += a[i].arrivals.size() == 2;
    held += a[i].reordered;
    for (Micros t : a[i].arrivals) {
      // No copy arrives later than its send time plus the network's worst media delay and a 30 ms
      // margin.
      EXPECT_LE(t - static_cast<Micros>(i) * 20 * kMs, Network::kMediaWorst + 30 * kMs);
    }
  }
  // At 20% rates over 100 frames, this seed shows each effect at least once.
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(doubled, 0u);
  EXPECT_GT(held, 0u);
}

TEST(SimPayload, ArgumentBlocksRoundTrip) {
  // In CBOR, 5 fits in the initial byte, 300 needs two extra bytes and 70000 four, so all three
  // length forms are read back; 0xA3 is the header of a three-pair map.
  const std::pair<uint64_t, uint64_t> entries[] = {{0, 5}, {1, 300}, {2, 70000}};
  const Bytes block = cbor_uint_map(entries);
  EXPECT_EQ(block[0], 0xA3);
  EXPECT_EQ(cbor_uint_map_get(block, 0), 5u);
  EXPECT_EQ(cbor_uint_map_get(block, 1), 300u);
  EXPECT_EQ(cbor_uint_map_get(block, 2), 70000u);
  EXPECT_FALSE(cbor_uint_map_get(block, 3));
  // The first three bytes hold only the pair for key 0, so key 1 lies past the end and its lookup
  // must fail.
  EXPECT_FALSE(cbor_uint_map_get(ByteView(block.data(), 3), 1));
}

Ledger run_session(Options o) {
  Session s(o);
  return s.run(nullptr);
}

TEST(SimSession, AShortSessionPassesAndItsPictureShowsEveryMemberAndEpoch) {
  Options o;
  o.members = 4;
  o.seconds = 4;
  // The fixed seed makes the run repeat, which lets the counts below be exact.
  o.seed = 3;
  Ledger l = run_session(o);
  auto failures = verdict_failures(l);
  // gtest evaluates streamed text only on failure, so failures[0] is read only when the list is
  // non-empty.
  EXPECT_TRUE(failures.empty()) << failures[0];
  const Totals t = totals(l);
  EXPECT_GT(t.delivered, 0u);
  EXPECT_EQ(t.late, 0u);  // no reordering asked for
  // 3 joins, a removal and the restarted member's own update: epochs 0 to 5, and the restart
  // and removal happened. The restarted member is back to sending, and no nonce repeated.
  ASSERT_EQ(l.transitions.size(), 5u);
  EXPECT_TRUE(l.members[1].removed_at);
  EXPECT_TRUE(l.members[2].restart);
  EXPECT_EQ(l.transitions.back().change, "update");
  EXPECT_EQ(l.transitions.back().subject, 2);
  EXPECT_GT(l.frame_nonces, 0u);
  EXPECT_GT(l.sframe_nonces, 0u);
  EXPECT_EQ(l.nonce_repeats, 0u);
  // Per-kind totals over all members, indexed as in kKindNames.
  std::array<uint64_t, 3> sent{}, delivered{};
  for (const MemberRecord& m : l.members) {
    EXPECT_GT(m.sent[0], 0u) << m.name;
    for (size_t k = 0; k < 3; ++k) {
      sent[k] += m.sent[k];
      delivered[k] += m.delivered[k];
    }
  }
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_GT(sent[k], 0u) << kKindNames[k];
    EXPECT_GT(delivered[k], 0u) << kKindNames[k];
  }
  const std::string svg = timeline_svg(o, l, failures.empty());
  for (const MemberRecord& m : l.members) EXPECT_NE(svg.find(m.name), svg.npos) << m.name;
  // Epochs 0 to 5 follow from the five transitions counted above, and each must be labelled in the
  // picture.
  for (uint64_t e = 0; e <= 5; ++e) {
    EXPECT_NE(svg.find("epoch " + std::to_string(e)), svg.npos) << e;
  }
}

TEST(SimSession, TheVerdictCatchesAnAlteredAndADroppedPayload) {
  // Each injected fault must show up in the first failure message with its matching word:
  // "altered" for corruption, "lost" for a drop.
  for (Fault f : {Fault::kCorrupt, Fault::kDrop}) {
    Options o;
    o.members = 3;
    o.seconds = 3;
    o.fault = f;
    auto failures = verdict_failures(run_session(o));
    ASSERT_FALSE(failures.empty());
    const char* want = f == Fault::kCorrupt ? "altered" : "lost";
    EXPECT_NE(failures[0].find(want), std::string::npos) << failures[0];
  }
}

}  // namespace
}  // namespace zerv::sim
