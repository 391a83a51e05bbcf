// The member session on an in-memory network: transitions run by the sessions themselves,
// proposers and members that fail mid-way, restarts, and members that lie.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "session/member_session.h"
#include "wire/envelope.h"

namespace zerv::session {
namespace {

using nlohmann::json;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sessions by member id, a clock, and every message delivered in the order sent. Members can be
// cut off (nothing reaches them and nothing they send leaves), and every frame put on the wire
// is checked for a (key, nonce) pair used before.
class Net {
 public:
  Options options;
  std::map<uint32_t, std::unique_ptr<MemberSession>> s;
  std::map<uint32_t, std::vector<json>> events;
  std::set<uint32_t> offline;
  std::vector<Bytes> log;  // every message sent
  uint64_t now = 1000;
  size_t nonce_repeats = 0;

  MemberSession& add_session(uint32_t id) {
    auto made = MemberSession::create(to_bytes("member-" + std::to_string(id)), id, options);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return *(s[id] = std::move(*made));
  }
  MemberSession& creator(uint32_t id) {
    MemberSession& c = add_session(id);
    EXPECT_TRUE(c.create_group());
    collect(id);
    return c;
  }
  // Adds a new member by the proposal of `by`, and runs until it is in.
  void join(uint32_t id, uint32_t by) {
    MemberSession& j = add_session(id);
    auto kp = j.key_package();
    ASSERT_TRUE(kp);
    ASSERT_TRUE(s[by]->propose_add(*kp));
    run_until([&] { return s[id]->status() == "active"; });
  }
  // Members 1, 2 and 3, all added by 1, and every one of them settled.
  void group_of_three() {
    creator(1);
    join(2, 1);
    join(3, 1);
    settle();
  }
  void collect(uint32_t id) {
    for (json& e : json::parse(s[id]->take_events_json())) events[id].push_back(std::move(e));
  }
  size_t count(uint32_t id, std::string_view kind) const {
    auto it = events.find(id);
    if (it == events.end()) return 0;
    return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                             [&](const json& e) { return e["kind"] == kind; }));
  }
  std::vector<json> of(uint32_t id, std::string_view kind) const {
    std::vector<json> out;
    if (auto it = events.find(id); it != events.end()) {
      for (const json& e : it->second) {
        if (e["kind"] == kind) out.push_back(e);
      }
    }
    return out;
  }

  // Delivers everything waiting, repeatedly, until the network is quiet.
  void flush() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& [from, session] : s) {
        while (auto out = session->next_outgoing()) {
          moved = true;
          note(out->bytes);
          log.push_back(out->bytes);
          if (offline.contains(from)) continue;
          for (auto& [to, r] : s) {
            if (to == from || offline.contains(to) || (out->to != 0 && out->to != to)) continue;
            r->receive(out->bytes);
            collect(to);
          }
        }
      }
    }
  }
  void step(uint64_t ms = 10) {
    now += ms;
    for (auto& [id, session] : s) {
      if (offline.contains(id)) continue;
      session->tick(now);
      collect(id);
    }
    flush();
  }
  template <class Done>
  void run_until(Done done, uint64_t limit_ms = 20000) {
    flush();
    for (uint64_t t = 0; t < limit_ms && !done(); t += 10) step();
    if (!done()) {
      for (auto& [id, e] : events) {
        for (const json& x : e) std::cerr << id << ": " << x.dump() << "\n";
      }
      for (auto& [id, x] : s) std::cerr << id << " " << x->status() << " " << x->epoch() << "\n";
    }
    ASSERT_TRUE(done()) << "not done after " << limit_ms << " ms";
  }
  bool all_active() const {
    for (auto& [id, session] : s) {
      if (!offline.contains(id) && session->status() != "active" &&
          session->status() != "removed") {
        return false;
      }
    }
    return true;
  }
  void settle() {
    run_until([&] { return all_active(); });
    step(200);
  }

 private:
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> nonces_;
  void note(const Bytes& bytes) {
    auto e = wire::decode_envelope(bytes);
    if (!e) return;  // Welcomes and update requests
    if (!nonces_.emplace(e->epoch, e->stream_type, e->stream_id, e->seq).second) ++nonce_repeats;
  }
};

std::string text_of(const json& e) { return e.value("text", ""); }

TEST(MemberSession, GroupOfThreeTalksAddsAndRemoves) {
  Net net;
  net.creator(1);
  net.join(2, 1);
  net.join(3, 2);  // any member may add
  net.settle();
  for (auto& [id, s] : net.s) EXPECT_EQ(s->epoch(), 2u) << id;

  const json roster = json::parse(net.s[3]->members_json());
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[2]["member_id"], 3);
  EXPECT_TRUE(roster[2]["self"]);
  EXPECT_EQ(net.count(1, "member_joined"), 2u);

  ASSERT_TRUE(net.s[1]->send_audio(to_bytes("opus frame"), 960, 0));
  ASSERT_TRUE(net.s[2]->send_text("hello", 1));
  ASSERT_TRUE(net.s[3]->send_signal(100, 2, 7, {}, 2));
  net.flush();
  auto audio = net.of(3, "audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["from"], 1);
  EXPECT_EQ(*base64::decode(audio[0]["audio_b64"].get<std::string>()), to_bytes("opus frame"));
  ASSERT_EQ(net.of(1, "text").size(), 1u);
  EXPECT_EQ(text_of(net.of(1, "text")[0]), "hello");
  EXPECT_EQ(net.of(2, "signal").at(0)["request_id"], 7);

  ASSERT_TRUE(net.s[1]->propose_remove(to_bytes("member-2")));
  net.run_until([&] { return net.s[2]->status() == "removed"; });
  net.settle();
  EXPECT_EQ(net.count(2, "removed"), 1u);
  EXPECT_EQ(net.of(3, "member_left").at(0)["member_id"], 2);
  EXPECT_FALSE(net.s[2]->send_text("still here?", 0));
  ASSERT_TRUE(net.s[3]->send_text("bye", 0));
  net.flush();
  EXPECT_EQ(text_of(net.of(1, "text").back()), "bye");
  EXPECT_EQ(net.nonce_repeats, 0u);
}

TEST(MemberSession, RefusesWhatCannotWork) {
  Net net;
  MemberSession& a = net.creator(1);
  auto b = MemberSession::create(to_bytes("other"), 1, {});  // the creator's member id
  ASSERT_TRUE(b);
  EXPECT_FALSE(a.propose_add(*(*b)->key_package()));
  EXPECT_FALSE(a.propose_remove(to_bytes("member-1")));  // itself
  EXPECT_FALSE(a.propose_remove(to_bytes("nobody")));
  EXPECT_FALSE(a.propose_add(to_bytes("not a key package")));
  EXPECT_FALSE(MemberSession::create({}, 5, {}));
  EXPECT_FALSE(MemberSession::create(to_bytes("x"), 0, {}));
  EXPECT_FALSE(MemberSession::restore(to_bytes("junk"), {}));
  EXPECT_FALSE(a.create_group());
}

TEST(MemberSession, TwoProposalsAtOnceBothTakeEffect) {
  Net net;
  net.group_of_three();
  // 3 and 2 propose in the same instant: 2 (the lower id) wins, 3 builds its proposal again.
  ASSERT_TRUE(net.s[3]->propose_update());
  ASSERT_TRUE(net.s[2]->propose_remove(to_bytes("member-1")));
  net.run_until([&] { return net.s[1]->status() == "removed" && net.s[3]->epoch() == 4; });
  EXPECT_EQ(net.count(3, "proposal_deferred"), 1u);
  EXPECT_EQ(net.s[2]->epoch(), 4u);
  EXPECT_EQ(net.nonce_repeats, 0u);
}

TEST(MemberSession, MissingReadyAbortsAndTheSilentMemberCanBeRemoved) {
  Net net;
  net.options.ready_timeout_ms = 300;
  net.group_of_three();
  net.offline.insert(3);
  ASSERT_TRUE(net.s[1]->propose_update());
  net.run_until([&] { return net.count(1, "transition_aborted") == 1; });
  EXPECT_EQ(net.of(1, "transition_aborted")[0]["missing"], json::array({3}));
  EXPECT_EQ(net.count(2, "transition_aborted"), 1u);  // told by the proposer's ABORT
  EXPECT_EQ(net.s[2]->epoch(), 2u);
  // The member being removed need not answer.
  ASSERT_TRUE(net.s[1]->propose_remove(to_bytes("member-3")));
  net.run_until([&] { return net.s[1]->epoch() == 3 && net.s[2]->epoch() == 3; });
  EXPECT_EQ(json::parse(net.s[2]->members_json()).size(), 2u);
}

TEST(MemberSession, MembersGiveUpOnAProposerThatFailsAndGoOn) {
  Net net;
  net.options.execute_timeout_ms = 500;
  net.group_of_three();
  ASSERT_TRUE(net.s[3]->propose_update());
  net.flush();            // PREPARE out, READYs back
  net.offline.insert(3);  // then it is gone: no EXECUTE
  net.run_until([&] { return net.count(1, "transition_aborted") == 1; });
  EXPECT_EQ(net.s[1]->status(), "active");
  ASSERT_TRUE(net.s[1]->propose_remove(to_bytes("member-3")));
  net.run_until([&] { return net.s[1]->epoch() == 3 && net.s[2]->epoch() == 3; });
  ASSERT_TRUE(net.s[2]->send_text("after", 0));
  net.step(100);
  EXPECT_EQ(text_of(net.of(1, "text").back()), "after");
}

TEST(MemberSession, JoinDuringTrafficLosesNothing) {
  Net net;
  net.creator(1);
  net.join(2, 1);
  net.settle();
  MemberSession& j = net.add_session(3);
  ASSERT_TRUE(net.s[2]->propose_add(*j.key_package()));
  size_t sent = 0;
  for (int i = 0; i < 60; ++i) {
    // Audio is refused while media is held; what is accepted must arrive.
    if (net.s[1]->send_audio(to_bytes("frame " + std::to_string(i)), 960u * i, 0)) ++sent;
    net.step(20);
  }
  EXPECT_EQ(net.s[3]->status(), "active");
  EXPECT_GT(sent, 30u);
  EXPECT_EQ(net.of(2, "audio").size(), sent);
  EXPECT_EQ(net.count(2, "error"), 0u);
  EXPECT_EQ(net.count(3, "error"), 0u);
}

TEST(MemberSession, RestartMidTransitionTwiceNeverRepeatsANonce) {
  Net net;
  net.group_of_three();
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(net.s[id]->send_text("before", 0));
  net.flush();
  ASSERT_TRUE(net.s[1]->propose_update());
  net.flush();  // member 2 holds the commit and has answered READY
  auto saved = net.s[2]->save();
  ASSERT_TRUE(saved);
  // The process dies; one copy comes back now, a second copy of the same blob later.
  auto first = MemberSession::restore(*saved, net.options);
  ASSERT_TRUE(first);
  net.s[2] = std::move(*first);
  EXPECT_EQ(net.s[2]->status(), "fenced");
  EXPECT_FALSE(net.s[2]->send_audio(to_bytes("too early"), 0, 0));
  ASSERT_TRUE(net.s[2]->send_text("held", 0));  // held until it may send
  net.step(100);
  EXPECT_EQ(text_of(net.of(1, "text").back()), "before");
  net.run_until([&] { return net.all_active() && net.s[2]->epoch() == 4; });
  net.step(100);
  EXPECT_EQ(text_of(net.of(1, "text").back()), "held");

  auto second = MemberSession::restore(*saved, net.options);
  ASSERT_TRUE(second);
  net.s[2] = std::move(*second);
  // This copy can no longer follow the group (it was two epochs behind); it sends nothing.
  ASSERT_TRUE(net.s[2]->send_text("stale copy", 0));
  net.step(2000);
  EXPECT_FALSE(net.s[2]->send_audio(to_bytes("stale copy"), 0, 0));
  EXPECT_EQ(text_of(net.of(1, "text").back()), "held");
  EXPECT_EQ(net.nonce_repeats, 0u);
}

TEST(MemberSession, HostileBytesAndMembersChangeNothing) {
  Net net;
  net.group_of_three();
  ASSERT_TRUE(net.s[2]->send_text("one", 0));
  net.flush();
  const uint64_t epoch = net.s[1]->epoch();
  // Garbage of every first byte the session tells apart.
  for (Bytes junk :
       {Bytes{}, Bytes{0x00, 0x01, 0x00, 0x03, 0xFF}, Bytes{0xF0, 1, 2},
        Bytes{0xF0, 0, 0, 0, 3, 0, 0, 0, 1, 0x00, 0x01}, Bytes{0xA0}, Bytes(300, 0x41)}) {
    net.s[1]->receive(junk);
  }
  net.collect(1);
  EXPECT_EQ(net.s[1]->status(), "active");

  // Every message of the session so far, played again to member 1: stale epochs, control
  // messages of finished transitions, Welcomes for others, copies of frames it has taken.
  const size_t texts = net.of(1, "text").size();
  for (const Bytes& old : net.log) net.s[1]->receive(old);
  net.collect(1);
  net.step(100);
  EXPECT_EQ(net.s[1]->epoch(), epoch);
  EXPECT_EQ(net.of(1, "text").size(), texts);
  EXPECT_EQ(net.count(1, "audio"), 0u);
  net.run_until([&] { return net.s[1]->status() == "active"; });
  ASSERT_TRUE(net.s[1]->send_text("fine", 0));
  net.step(100);
  EXPECT_EQ(text_of(net.of(2, "text").back()), "fine");
}

}  // namespace
}  // namespace zerv::session
