// Many threads at once on shared handles, through the C interface only: two members exchange
// audio, text, signal and control frames in both directions while other threads drain events,
// export state, query and run SFrame on the same handles; then handles are destroyed while other
// threads are inside operations on them. Built for ThreadSanitizer (ZERV_TSAN) and
// AddressSanitizer; the plain build runs a short version.
//
// ZERV_STRESS_SCALE (a whole number, default 1) multiplies the amount of work; a watchdog fails
// the program with a message instead of letting a deadlock hang it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "common/c_api.h"
#include "zerv_stack.h"

namespace {

using nlohmann::json;
using zerv::Bytes;
using zerv::testing::last_error;
using zerv::testing::take;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

int scale() { return env_int("ZERV_STRESS_SCALE", 1); }

std::string take_string(char* s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// Ends the process with a message when a phase has not finished in a generous time: a deadlock
// must fail the run, not hang it. This is a hang detector, not a speed check.
class Watchdog {
 public:
  explicit Watchdog(std::string phase) : phase_(std::move(phase)) {
    const auto limit = std::chrono::seconds(env_int("ZERV_STRESS_WATCHDOG_SECONDS", 300));
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: phase \"%s\" still running after %lld s: deadlock?\n",
                     phase_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string phase_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// A one-way link for one stream: frames leave in the order they were sent.
class Link {
 public:
  void push(Bytes frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next frame, or nothing once the link is closed and empty.
  std::optional<Bytes> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) return std::nullopt;
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> frames_;
  bool closed_ = false;
};

// Thread-safe tallies of what arrived, checked once every thread has joined.
struct Tally {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, int> deliveries;  // (stream id, seq) or (sender, rid)
  std::map<std::string, int> outcomes;                      // "text:new", "audio:late", ...
  std::vector<std::string> faults;

  void delivered(uint64_t a, uint64_t b) {
    std::lock_guard lock(mutex);
    ++deliveries[{a, b}];
  }
  void outcome(const std::string& what) {
    std::lock_guard lock(mutex);
    ++outcomes[what];
  }
  void fault(std::string what) {
    std::lock_guard lock(mutex);
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
};

constexpr uint32_t kSignalJoin = 100;
constexpr uint16_t kOpAck = 9;

// One member: its participant, node and clients.
struct Member {
  uint32_t id = 0;
  uint32_t mls = 0;
  uint32_t node = 0;
  uint32_t audio = vokt_client_create();
  uint32_t text = druv_client_create();
  uint32_t signal = myrk_client_create();

  void destroy() {
    vokt_client_destroy(audio);
    druv_client_destroy(text);
    myrk_client_destroy(signal);
    zerv_node_destroy(node);
    zerv_mls_destroy(mls);
  }
};

// Two members of one group, both at epoch 1 with ACTIVE nodes and nothing queued.
struct Pair {
  Member a, b;
  Bytes gid;

  Pair() {
    a.id = 1;
    b.id = 2;
    a.mls = zerv::testing::new_member("stress-a");
    b.mls = zerv::testing::new_member("stress-b");
    const Bytes kp = zerv::testing::key_package(b.mls);
    const Bytes welcome = take(zerv_mls_invite(a.mls, kp.data(), kp.size()));
    EXPECT_TRUE(zerv_mls_accept_welcome(b.mls, welcome.data(), welcome.size())) << last_error();
    gid = zerv::testing::group_id(a.mls);
    a.node = zerv_node_create(a.id, gid.data());
    b.node = zerv_node_create(b.id, gid.data());
    zerv_node_bootstrap_creator(a.node, zerv_mls_epoch(a.mls));
    zerv_node_bootstrap_joiner(b.node, zerv_mls_epoch(b.mls), 0);
    take_string(zerv_node_drain_events(a.node));
    take_string(zerv_node_drain_events(b.node));
  }
  ~Pair() {
    a.destroy();
    b.destroy();
  }
};

Bytes frame_of(ZervBuffer sent) {
  Bytes out = take(sent);
  return out.size() > 4 ? Bytes(out.begin() + 4, out.end()) : Bytes{};
}

// Hands each event of a drained batch to the receiving member's clients and counts it.
void absorb(const std::string& batch, const Member& to, uint64_t epoch, Tally& tally) {
  json events;
  try {
    events = json::parse(batch);
  } catch (const json::exception&) {
    tally.fault("events are not JSON: " + batch.substr(0, 200));
    return;
  }
  for (const json& e : events) {
    const std::string kind = e.value("kind", "");
    if (kind == "control") {
      tally.delivered(e["from"].get<uint64_t>() << 32 | 0xC0, e["request_id"].get<uint64_t>());
      continue;
    }
    if (kind != "payload_received") {
      tally.fault("unexpected event " + e.dump());
      continue;
    }
    tally.delivered(e["stream_id"].get<uint64_t>(), e["sequence_no"].get<uint64_t>());
    auto plain = zerv::base64::decode(e["plaintext_b64"].get<std::string>());
    if (!plain) {
      tally.fault("plaintext_b64 does not decode");
      continue;
    }
    const auto codec = e["codec"].get<uint8_t>();
    const std::string type = e["stream_type"].get<std::string>();
    char* result = nullptr;
    if (type == "audio") {
      result = vokt_client_accept(to.audio, epoch, plain->data(), plain->size(), codec);
    } else if (type == "text") {
      result = druv_client_accept(to.text, epoch, plain->data(), plain->size(), codec);
    } else {
      result = myrk_client_accept(to.signal, epoch, plain->data(), plain->size(), codec);
    }
    const json r = json::parse(take_string(result));
    tally.outcome(type + ":" + r["status"].get<std::string>());
  }
}

// Traffic in both directions on shared nodes, participants and clients. Each stream has one
// sending thread and one receiving thread (a node refuses a frame below its stream's mark, so
// order within a stream must hold), but all of them run at once on the same two nodes, with
// drainers, exporters and SFrame threads beside them. Every frame sent must arrive exactly once.
TEST(Stress, TrafficOnSharedHandlesIsDeliveredExactlyOnce) {
  Pair p;
  ASSERT_EQ(zerv_mls_epoch(p.a.mls), 1u);
  const uint64_t epoch = 1;
  const int n = 60 * scale();
  Tally tally;
  const std::string label = "stress";
  const auto* lp = reinterpret_cast<const uint8_t*>(label.data());
  const uint32_t session_a = zerv_sframe_session_create(p.a.mls, 0, lp, label.size());
  const uint32_t session_b = zerv_sframe_session_create(p.b.mls, 0, lp, label.size());
  const uint32_t enc = zerv_sframe_encryptor_create(p.a.mls, session_a, 77, 0, lp, label.size());
  ASSERT_NE(session_b, 0u) << last_error();
  ASSERT_NE(enc, 0u) << last_error();
  Watchdog watchdog("traffic");

  enum Stream { kAudio, kText, kSignal, kControl, kStreams };
  struct Direction {
    Member* from;
    Member* to;
    Link links[kStreams];
  };
  Direction dirs[2] = {{&p.a, &p.b, {}}, {&p.b, &p.a, {}}};
  std::atomic<int> send_failures{0};
  std::atomic<bool> traffic_done{false};

  // Joined in this order: senders, then receivers (they end when their links are closed and
  // empty), then the loops, which stop once traffic_done is set.
  std::vector<std::thread> senders, receivers, loops;
  for (Direction& d : dirs) {
    for (int s = 0; s < kStreams; ++s) {
      senders.emplace_back([&, s, dir = &d] {
        const Member& m = *dir->from;
        const Bytes body = {'h', 'e', 'l', 'l', 'o'};
        for (int i = 1; i <= n; ++i) {
          const auto format = static_cast<uint8_t>(i % 3);
          ZervBuffer sent{};
          switch (s) {
            case kAudio:
              sent = vokt_client_send(m.audio, m.node, m.mls, i, 7, i * 960u, body.data(),
                                      body.size(), format);
              break;
            case kText:
              sent =
                  druv_client_send(m.text, m.node, m.mls, i, i, body.data(), body.size(), format);
              break;
            case kSignal:
              sent = myrk_client_send(m.signal, m.node, m.mls, i, kSignalJoin, 0,
                                      m.id * 1000000u + i, format);
              break;
            default:
              sent =
                  zerv_node_send_control(m.node, m.mls, i, kOpAck, 0, i, body.data(), body.size());
          }
          Bytes frame = frame_of(sent);
          if (frame.empty()) {
            ++send_failures;
            tally.fault("send failed: " + last_error());
            continue;
          }
          dir->links[s].push(std::move(frame));
        }
        dir->links[s].close();
      });
    }
    // Two receivers per direction, each owning two streams, on the same receiving node.
    for (int r = 0; r < 2; ++r) {
      receivers.emplace_back([&, r, dir = &d] {
        const Member& to = *dir->to;
        for (int s : {r, r + 2}) {
          while (auto frame = dir->links[s].pop()) {
            const std::string batch =
                take_string(zerv_node_on_wire(to.node, to.mls, frame->data(), frame->size()));
            absorb(batch, to, epoch, tally);
          }
        }
      });
    }
    // A drainer that takes events from under the receivers.
    loops.emplace_back([&, dir = &d] {
      while (!traffic_done.load()) {
        absorb(take_string(zerv_node_drain_events(dir->to->node)), *dir->to, epoch, tally);
        std::this_thread::yield();
      }
    });
  }
  // Exports and queries on both members while they send and receive.
  std::atomic<int> exports{0};
  // At least one round, however late the thread starts on a loaded machine.
  loops.emplace_back([&] {
    do {
      for (const Member* m : {&p.a, &p.b}) {
        if (take(zerv_mls_export_state(m->mls)).empty()) tally.fault("export: " + last_error());
        ++exports;
        if (zerv_mls_epoch(m->mls) != epoch || zerv_node_epoch(m->node) != epoch ||
            zerv_node_state(m->node) != 3) {
          tally.fault("a member left epoch 1 or ACTIVE");
        }
      }
    } while (!traffic_done.load());
  });

  // SFrame beside the traffic: two threads encrypt on one shared encryptor of member a, two
  // decrypt on member b's session. Rounds stay below the replay window, so every frame opens.
  const int rounds = 2 * scale(), per_round = 200;  // 2 × 200 frames < 1024 per round
  Link media;
  std::barrier round_end(4);  // a round's frames are all opened before the next round starts
  std::atomic<int> decrypted{0};
  std::set<uint32_t> media_seen;
  std::mutex media_mutex;
  for (int t = 0; t < 2; ++t) {
    receivers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
          const uint32_t tag = (r * 2 + t) * per_round + i;
          Bytes frame(4);
          std::memcpy(frame.data(), &tag, 4);
          Bytes ct = take(zerv_sframe_encrypt(enc, frame.data(), frame.size(), nullptr, 0));
          if (ct.empty())
            tally.fault("sframe encrypt: " + last_error());
          else
            media.push(std::move(ct));
        }
        round_end.arrive_and_wait();
      }
    });
    receivers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
          std::optional<Bytes> ct = media.pop();
          uint32_t sender = 0;
          Bytes pt =
              take(zerv_sframe_decrypt(session_b, ct->data(), ct->size(), nullptr, 0, &sender));
          if (pt.size() != 4 || sender != 77) {
            tally.fault("sframe decrypt: " + last_error());
            continue;
          }
          uint32_t tag = 0;
          std::memcpy(&tag, pt.data(), 4);
          std::lock_guard lock(media_mutex);
          if (!media_seen.insert(tag).second) tally.fault("sframe frame opened twice");
          ++decrypted;
        }
        round_end.arrive_and_wait();
      }
    });
  }

  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  traffic_done = true;
  for (auto& t : loops) t.join();
  // Events still queued after the last frame belong to the tally too.
  for (Direction& d : dirs)
    absorb(take_string(zerv_node_drain_events(d.to->node)), *d.to, epoch, tally);

  for (const std::string& f : tally.faults) ADD_FAILURE() << f;
  EXPECT_EQ(send_failures.load(), 0);
  // Every frame of every stream exactly once: n sequence numbers per application stream, n
  // request ids per control stream.
  std::map<std::pair<uint64_t, uint64_t>, int> expected;
  for (const Member* m : {&p.a, &p.b}) {
    for (int i = 1; i <= n; ++i) {
      for (uint32_t lane : {1u, 2u, 3u}) expected[{m->id * 100 + lane, uint64_t(i)}] = 1;
      expected[{uint64_t{m->id} << 32 | 0xC0, uint64_t(i)}] = 1;
    }
  }
  EXPECT_EQ(tally.deliveries, expected);
  // Texts and signals are new once each; audio arrives in order per stream, but the events of
  // one stream may be accepted by a receiver and a drainer in either order, so some are late.
  EXPECT_EQ(tally.outcomes["text:new"], 2 * n);
  EXPECT_EQ(tally.outcomes["signal:new"], 2 * n);
  EXPECT_EQ(tally.outcomes["audio:new"] + tally.outcomes["audio:late"], 2 * n);
  EXPECT_GE(tally.outcomes["audio:new"], 1);
  EXPECT_EQ(tally.outcomes.size(), 4u) << "only new texts and signals, new or late audio";
  EXPECT_EQ(decrypted.load(), rounds * 2 * per_round);
  EXPECT_GT(exports.load(), 0);

  zerv_sframe_encryptor_free(enc);
  zerv_sframe_session_free(session_a);
  zerv_sframe_session_free(session_b);
}

// The outcome of one call on handles that another thread may destroy at any moment: either the
// call did its work, or it failed with exactly the text for an unregistered handle.
struct Expect {
  Tally& tally;
  void ok_or(bool ok, std::string_view what, std::string_view handle_error) {
    if (ok) return;
    const std::string why = last_error();
    if (why != handle_error) tally.fault(std::string(what) + ": " + why);
  }
  void json_or(const std::string& text, std::string_view what, std::string_view gone) {
    try {
      const json parsed = json::parse(text);
      if (!gone.empty() && text == gone) return;
      if (!parsed.is_array() && !parsed.is_object()) tally.fault(std::string(what) + ": " + text);
    } catch (const json::exception&) {
      tally.fault(std::string(what) + " is not JSON: " + text);
    }
  }
};

// Handles destroyed while other threads are inside operations on them: every call either
// completes or fails with the handle error, and nothing is used after it is freed (the sanitizer
// builds check that part). Each round makes a fresh member in a group with a peer, with its node,
// clients and SFrame objects, lets three threads work on them, and destroys them all from a
// fourth thread once the workers are under way, in an order that changes from round to round.
TEST(Stress, DestroyWhileInUseFailsCleanly) {
  const std::string label = "stress";
  const auto* lp = reinterpret_cast<const uint8_t*>(label.data());
  const std::string bad_client = R"({"status":"error","reason":"bad client"})";
  Tally tally;
  Watchdog watchdog("destroy races");

  const int rounds = 6 * scale();
  for (int round = 0; round < rounds; ++round) {
    // One encryptor per worker: each sender's frames then reach the shared session in the order
    // they were sealed, so none can fall behind its replay window while another worker races on.
    struct Handles {
      uint32_t mls, node, audio, text, signal, session, encryptors[3];
    } h{};
    // Member a of a new pair is the member under test; frames of member b it can open.
    Pair p;
    std::vector<Bytes> inbound;
    for (int i = 0; i < 8; ++i) {
      const Bytes text = {'x'};
      inbound.push_back(frame_of(
          druv_client_send(p.b.text, p.b.node, p.b.mls, 0, i, text.data(), text.size(), 0)));
      ASSERT_FALSE(inbound.back().empty()) << last_error();
    }
    h.mls = p.a.mls;
    h.node = p.a.node;
    h.audio = vokt_client_create();
    h.text = druv_client_create();
    h.signal = myrk_client_create();
    h.session = zerv_sframe_session_create(h.mls, 1, lp, label.size());
    for (uint32_t w = 0; w < 3; ++w) {
      h.encryptors[w] =
          zerv_sframe_encryptor_create(h.mls, h.session, 100 + w, 1, lp, label.size());
      ASSERT_NE(h.encryptors[w], 0u) << last_error();
    }

    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    auto worker = [&](uint32_t w, int seed) {
      Expect expect{tally};
      const Bytes body = {'y'};
      // Keep going until the handles are gone, and then once more around every kind of call.
      int after = 0;
      for (int i = seed; after < 16; ++i) {
        if (destroyed.load()) ++after;
        ++calls;
        switch (i % 16) {
          case 0:
            expect.ok_or(!take(vokt_client_send(h.audio, h.node, h.mls, 0, 1, 0, body.data(),
                                                body.size(), 0))
                              .empty(),
                         "vokt send", "bad handle");
            break;
          case 1:
            expect.ok_or(
                !take(druv_client_send(h.text, h.node, h.mls, 0, i, body.data(), body.size(), 1))
                     .empty(),
                "druv send", "bad handle");
            break;
          case 2:
            expect.ok_or(
                !take(myrk_client_send(h.signal, h.node, h.mls, 0, kSignalJoin, 0, i, 2)).empty(),
                "myrk send", "bad handle");
            break;
          case 3:
            expect.ok_or(
                !take(zerv_node_send_control(h.node, h.mls, 0, kOpAck, 0, i, nullptr, 0)).empty(),
                "send control", "bad node/mls handle");
            break;
          case 4: {
            const Bytes& f = inbound[i % inbound.size()];
            const std::string events =
                take_string(zerv_node_on_wire(h.node, h.mls, f.data(), f.size()));
            const std::string why = last_error();
            if (!why.empty() && (why != "bad node/mls handle" || events != "[]")) {
              tally.fault("on_wire: " + why);
            }
            expect.json_or(events, "on_wire", "");
            break;
          }
          case 5:
            expect.json_or(take_string(zerv_node_drain_events(h.node)), "drain", "");
            break;
          case 6:
            expect.ok_or(!take(zerv_mls_export_state(h.mls)).empty(), "export",
                         "invalid MLS handle");
            break;
          case 7: {
            Bytes frame = {uint8_t(i), 2, 3};
            Bytes ct =
                take(zerv_sframe_encrypt(h.encryptors[w], frame.data(), frame.size(), nullptr, 0));
            expect.ok_or(!ct.empty(), "sframe encrypt", "invalid encryptor handle");
            if (ct.empty()) break;
            uint32_t sender = 0;
            Bytes pt =
                take(zerv_sframe_decrypt(h.session, ct.data(), ct.size(), nullptr, 0, &sender));
            expect.ok_or(pt == frame && sender == 100 + w, "sframe decrypt",
                         "invalid session handle");
            break;
          }
          case 8: {
            const uint32_t enc =
                zerv_sframe_encryptor_create(h.mls, h.session, 200 + seed, 1, lp, label.size());
            const std::string why = last_error();
            if (enc == 0 && why != "invalid session handle" && why != "invalid MLS handle") {
              tally.fault("encryptor create: " + why);
            }
            zerv_sframe_encryptor_free(enc);
            break;
          }
          case 9: {
            const uint32_t s = zerv_sframe_session_create(h.mls, 0, lp, label.size());
            expect.ok_or(s != 0, "session create", "invalid MLS handle");
            zerv_sframe_session_free(s);
            break;
          }
          case 10:
            expect.json_or(take_string(vokt_client_accept(h.audio, 1, body.data(), body.size(), 0)),
                           "vokt accept", bad_client);
            break;
          case 11:
            expect.json_or(take_string(druv_client_accept(h.text, 1, body.data(), body.size(), 0)),
                           "druv accept", bad_client);
            break;
          case 12:
            expect.json_or(
                take_string(myrk_client_accept(h.signal, 1, body.data(), body.size(), 0)),
                "myrk accept", bad_client);
            break;
          case 13:
            vokt_client_reset(h.audio);
            druv_client_reset(h.text);
            myrk_client_reset(h.signal);
            break;
          case 14: {
            const int32_t state = zerv_node_state(h.node);
            if (state != 3 && state != -1) tally.fault("node state " + std::to_string(state));
            const uint64_t epoch = zerv_mls_epoch(h.mls);
            if (epoch > 1) tally.fault("mls epoch " + std::to_string(epoch));
            break;
          }
          default:
            zerv_node_set_epoch(h.node, 1);
            zerv_node_last_transition_id(h.node);
        }
      }
    };
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < 3; ++w) threads.emplace_back(worker, w, int(w) * 5 + round);
    threads.emplace_back([&] {
      // Destroy once the workers are well inside their calls.
      while (calls.load() < 24) std::this_thread::yield();
      std::vector<std::function<void()>> destroys = {
          [&] { zerv_mls_destroy(h.mls); },
          [&] { zerv_node_destroy(h.node); },
          [&] { vokt_client_destroy(h.audio); },
          [&] { druv_client_destroy(h.text); },
          [&] { myrk_client_destroy(h.signal); },
          [&] { zerv_sframe_session_free(h.session); },
          [&] {
            for (uint32_t e : h.encryptors) zerv_sframe_encryptor_free(e);
          },
      };
      for (size_t k = 0; k < destroys.size(); ++k) {
        destroys[(k + round) % destroys.size()]();
        std::this_thread::yield();
      }
      destroyed = true;
    });
    for (auto& t : threads) t.join();

    // Everything is gone now: each kind of call gives its handle error.
    EXPECT_EQ(zerv_node_state(h.node), -1);
    EXPECT_EQ(zerv_mls_epoch(h.mls), 0u);
    EXPECT_TRUE(take(zerv_mls_export_state(h.mls)).empty());
    EXPECT_EQ(last_error(), "invalid MLS handle");
    EXPECT_EQ(take_string(druv_client_accept(h.text, 1, nullptr, 0, 0)), bad_client);
    EXPECT_TRUE(take(zerv_sframe_encrypt(h.encryptors[0], lp, 1, nullptr, 0)).empty());
    EXPECT_EQ(last_error(), "invalid encryptor handle");
  }
  for (const std::string& f : tally.faults) ADD_FAILURE() << f;
}

// A member that joins a large group checks the members' signatures on further threads inside
// the library. Here each join of a growing group happens while another thread saves the
// state of the committing member and of the first joiner over and over.
TEST(Stress, JoiningALargeGroupWhileMembersAreSaved) {
  Watchdog watchdog("large group");
  std::vector<uint32_t> members{zerv::testing::new_member("big-0")};
  std::atomic<uint32_t> first_joiner{0};
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&, creator = members[0]] {
    while (!done.load()) {
      for (uint32_t m : {creator, first_joiner.load()}) {
        if (m != 0 && !take(zerv_mls_export_state(m)).empty()) ++saves;
      }
    }
  });
  constexpr int kMembers = 18;
  for (int i = 1; i < kMembers; ++i) {
    zerv::testing::add_member(members, members[0], "big-" + std::to_string(i));
    if (i == 1) first_joiner = members[1];
  }
  done = true;
  saver.join();
  EXPECT_GT(saves.load(), 0);
  for (uint32_t m : members) EXPECT_EQ(zerv_mls_epoch(m), uint64_t{kMembers - 1});
  zerv::testing::destroy_all(members);
}

}  // namespace
