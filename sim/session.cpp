/*
 * Runs a simulated group session. One Session owns a library handle per member index, a seeded
 * random generator, a Network that picks delays and media fates, and a scheduler of timed
 * callbacks. run schedules the creator's start and the plan (joins, one removal, one restart,
 * media ticks, optional attacks), then runs the scheduler. pump drains each library session's
 * output: media goes through broadcast_media, and everything else goes over the reliable plane via
 * carry and deliver. Incoming event JSON goes through handle_events into per-kind handlers. Sent
 * payloads, their fate at each recipient and detected inconsistencies go into the Ledger, which
 * run returns with the faults folded in.
 */
#include "sim/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zerv::sim {
namespace {

using nlohmann::json;

// The sessions' timing, from the network's worst delays. After advancing, a member waits one
// worst control delay before sending media, so that every other member has advanced too: a frame
// of the next epoch that arrives first would be refused (and push the receiver into RESYNCING).
constexpr Micros kResumeDelay = Network::kControlMax + 5 * kMs;
// The proposer waits this long after the last READY before EXECUTE: no media frame of the old
// epoch is still under way then, and a member that restarts in this phase is back.
constexpr Micros kQuietPhase = 2 * Network::kMediaWorst;
// Interval at which ticker hands each active session the clock; it passes now / kMs, so sessions
// see whole milliseconds.
constexpr Micros kTick = 5 * kMs;
// Delay from the restarted member's transition_started event to its going down: one worst media
// delay plus one worst control delay.
constexpr Micros kRestartAfterReady = Network::kMediaWorst + Network::kControlMax;
// How long the restarted member stays down between save and restore.
constexpr Micros kRestartDowntime = 30 * kMs;
constexpr Micros kKeyCheckDelay = 50 * kMs;  // EXECUTE and Welcome have arrived everywhere
// Each member keeps its last 16 received media frames; attack_tick replays or edits them.
constexpr size_t kCaptureDepth = 16;

// Copies a library-owned C string, then passes the pointer to zerv_string_free. A null pointer
// becomes an empty string, so callers can compare the result directly.
std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  zerv_string_free(s);
  return out;
}

// Called right after a library call reports failure, to put the library's own reason into the
// fault text.
std::string last_error() { return take_string(zerv_last_error()); }

// A buffer with null data yields nullopt and is not freed; otherwise the bytes are copied out
// before the buffer is released.
std::optional<Bytes> take(ZervBuffer b) {
  if (b.data == nullptr) return std::nullopt;
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard alphabet; the input length must be a multiple of four. Example: "TWE=" gives 19, 22, 4
// and one pad. n = 19<<18 | 22<<12 | 4<<6 = 0x4D6100, so the bytes 0x4D 0x61 are kept and the
// third is dropped for the pad.
std::optional<Bytes> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // '=' counts as padding only in the final group and only at its third or fourth place.
      // "AB=C" fails because pad > 0 when 'C' is read, and "A===" fails because '=' at place two
      // is no base64 character.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0 || (v[k] = value(c)) < 0) return std::nullopt;
      }
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

// Gives the number attack_tick adds to member id × 100 to form a stream id: audio (type 1) of
// member 3 gives 302. Unknown types give 0.
uint32_t stream_lane(uint64_t stream_type) {
  switch (stream_type) {
    case 1:
      return 2;  // audio
    case 2:
      return 1;  // text
    case 3:
      return 3;  // signal
    default:
      return 0;
  }
}

}  // namespace

// Member i gets id i + 1, so index_of recovers the index as id - 1. The ledger gets one record per
// member in the same order, with index 0 as creator.
Session::Session(const Options& options)
    : options_(options),
      rng_(options.seed),
      net_(rng_, options.loss, options.reorder, options.dup),
      end_(static_cast<Micros>(options.seconds * kSecond)) {
  // Converts kQuietPhase and kResumeDelay to whole milliseconds, dropping any fraction.
  session_options_.quiet_ms = static_cast<uint32_t>(kQuietPhase / kMs);
  session_options_.settle_ms = static_cast<uint32_t>(kResumeDelay / kMs);
  session_options_.retry_ms = 200;
  ledger_.end = end_;
  m_.resize(static_cast<size_t>(options.members));
  ledger_.members.resize(m_.size());
  for (size_t i = 0; i < m_.size(); ++i) {
    Member& m = m_[i];
    m.index = static_cast<int>(i);
    m.id = static_cast<uint32_t>(i + 1);  // unique ids: stream ids and nonces derive from them
    m.identity = "member-" + std::to_string(i);
    MemberRecord& rec = ledger_.members[i];
    rec.id = m.id;
    rec.name = m.identity;
    rec.role = i == 0                              ? "creator"
               : static_cast<int>(i) == removed_   ? "removed"
               : static_cast<int>(i) == restarted_ ? "restarted"
                                                   : "member";
  }
}

// Only handles still open are destroyed; leave_group and restart_down set session to 0 after
// destroying theirs.
Session::~Session() {
  for (Member& m : m_) {
    if (m.session != 0) zerv_session_destroy(m.session);
  }
}

void Session::fault(std::string what) {
  // Keep the report readable: each distinct fault once, with how often it happened.
  auto [it, fresh] = fault_counts_.try_emplace(what, 0);
  // fault_order_ keeps the first-seen order, which is the order run later copies into the ledger.
  if (fresh) fault_order_.push_back(what);
  ++it->second;
}

// Cached per code. The first lookup asks the library for a CBOR record and takes its "reason"
// string, falling back to "code N". Later calls return the cached name.
const std::string& Session::error_name(uint16_t code) {
  auto it = error_names_.find(code);
  if (it != error_names_.end()) return it->second;
  std::string name = "code " + std::to_string(code);
  if (auto record = take(zerv_error_lookup(code))) {
    // Strict parse with exceptions off: a record that is not exactly one CBOR item is discarded,
    // and the fallback name stays.
    json j = json::from_cbor(*record, true, false);
    if (!j.is_discarded() && j.contains("reason") && j["reason"].is_string()) {
      name = j["reason"].get<std::string>();
    }
  }
  return error_names_.emplace(code, std::move(name)).first->second;
}

// Ids run from 1 to the member count by construction; 0 or anything larger maps to -1.
int Session::index_of(uint32_t member_id) const {
  return member_id >= 1 && member_id <= m_.size() ? static_cast<int>(member_id - 1) : -1;
}

// ---------------------------------------------------------------------------------------------
// The plan of the session.

void Session::plan() {
  // Example with 6 members and 10 s: members 1-4 join at 100, 220, 340 and 460 ms. The removal
  // comes at max(1080, 4500) = 4500 ms. Member 5 joins at max(5300, 7000) = 7000 ms.
  const int n = static_cast<int>(m_.size());
  // With four or more members the last one joins late, and the restart happens in the quiet
  // phase of that join; with three, all join early and the restart rides on the removal.
  const bool late_join = n >= 4;
  const int early_last = late_join ? n - 2 : n - 1;
  Micros t = 100 * kMs;
  for (int j = 1; j <= early_last; ++j) {
    sched_.at(t, [this, j] { request_join(j); });
    t += 120 * kMs;
  }
  const Micros removal = std::max(t + 500 * kMs, end_ * 45 / 100);
  // removal_asked_ keeps busy() true until the removed member is actually gone, and keep_ticking
  // makes sure the clock runs while the removal proceeds.
  sched_.at(removal, [this] {
    removal_asked_ = true;
    keep_ticking();
    // By identity: the host never needs to know which leaf a member holds.
    const std::string& identity = m_[removed_].identity;
    propose(0, "removal of " + identity,
            zerv_session_propose_remove(
                m_[0].session, reinterpret_cast<const uint8_t*>(identity.data()), identity.size()));
  });
  if (late_join) {
    // restart_in_change_subject_ names the subject of the transition during which the restarted
    // member goes down: the late joiner, or the removed member when there are three.
    restart_in_change_subject_ = n - 1;
    sched_.at(std::max(removal + 800 * kMs, end_ * 70 / 100), [this, n] { request_join(n - 1); });
  } else {
    restart_in_change_subject_ = removed_;
  }

  // Media: audio every 20 ms, a text and a signal about every second, each from a random phase.
  for (int i = 0; i < n; ++i) {
    // All draws come from rng_ in a fixed order, so equal seeds give equal schedules. Audio starts
    // at a random phase under 20 ms; text and signal gaps are drawn anew each time, between 800
    // and 1200 ms.
    const Micros phase = rng_.between(0, 19 * kMs);
    for (Micros a = phase; a < end_; a += 20 * kMs) sched_.at(a, [this, i] { tick_audio(i); });
    for (Micros x = rng_.between(200, 1000) * kMs; x < end_; x += rng_.between(800, 1200) * kMs) {
      sched_.at(x, [this, i] { tick_text(i); });
    }
    for (Micros x = rng_.between(200, 1000) * kMs; x < end_; x += rng_.between(800, 1200) * kMs) {
      sched_.at(x, [this, i] { tick_signal(i); });
    }
  }
  // The first attack comes at 300 ms; attack_tick reschedules itself from then on.
  if (options_.attack) sched_.at(300 * kMs, [this] { attack_tick(); });
}

// start_creator is scheduled at time 0 before plan adds the rest. The progress value is capped at
// 1 because the run can pass end_ while group changes finish.
Ledger Session::run(const std::function<void(double)>& progress) {
  sched_.at(0, [this] { start_creator(); });
  plan();
  sched_.run([&](Micros now) {
    if (progress) progress(std::min(1.0, static_cast<double>(now) / static_cast<double>(end_)));
  });
  // After the scheduler stops, each transition without an execution time, and each member still
  // joining, restarting or fenced, becomes a fault.
  for (const TransitionRecord& t : ledger_.transitions) {
    if (t.executed < 0) fault("a transition was still under way at the end");
  }
  for (const Member& m : m_) {
    if (m.status == Status::kJoining || m.status == Status::kRestarting ||
        (m.status == Status::kActive && session_fenced(m))) {
      fault(m.identity + " never got back into the session");
    }
  }
  ledger_.end = end_;  // what arrives after the end is drawn at the end
  for (const std::string& f : fault_order_) {
    const uint64_t n = fault_counts_[f];
    ledger_.faults.push_back(n == 1 ? f : f + " (" + std::to_string(n) + " times)");
  }
  // Moves the ledger out, leaving this Session's copy moved-from.
  return std::move(ledger_);
}

// ok is what the proposal call returned. The proposer is pumped either way, so anything it queued
// goes out.
void Session::propose(int i, std::string_view what, bool ok) {
  if (!ok) fault(std::string(what) + " refused at " + m_[i].identity + ": " + last_error());
  pump(i);
}

void Session::start_creator() {
  Member& c = m_[0];
  c.session = zerv_session_create(reinterpret_cast<const uint8_t*>(c.identity.data()),
                                  c.identity.size(), c.id, &session_options_);
  if (c.session == 0 || !zerv_session_create_group(c.session)) {
    fault("creating the group failed: " + last_error());
    return;
  }
  c.status = Status::kActive;
  // in_group_ starts with the creator alone and afterwards follows the creator's member_joined and
  // member_left events.
  in_group_ = {0};
  ledger_.members[0].joined_at = sched_.now();
  handle_events(0, zerv_session_events(c.session), {});
  key_check(0);  // epoch 0: the creator alone, nothing to compare yet
  keep_ticking();
}

void Session::ticker() {
  // Every session sees the clock every few milliseconds while media flows and while any group
  // change is under way; then the run may end.
  if (sched_.now() >= end_ && !busy()) {
    ticking_ = false;
    return;
  }
  ticking_ = true;
  for (Member& m : m_) {
    if (m.status != Status::kActive || m.session == 0) continue;
    handle_events(m.index, zerv_session_tick(m.session, static_cast<uint64_t>(sched_.now() / kMs)),
                  {});
    pump(m.index);
  }
  sched_.after(kTick, [this] { ticker(); });
}

void Session::keep_ticking() {
  // ticking_ keeps at most one ticker chain scheduled; calling this while one runs does nothing.
  if (ticking_) return;
  ticking_ = true;
  sched_.after(kTick, [this] { ticker(); });
}

// Besides the ledger and member states, asks each active library session its status: any word
// other than "active", "fenced" included, keeps the run going.
bool Session::busy() const {
  if (removal_asked_ && m_[removed_].status != Status::kRemoved) return true;
  for (const TransitionRecord& t : ledger_.transitions) {
    if (t.executed < 0) return true;
  }
  return std::any_of(m_.begin(), m_.end(), [&](const Member& m) {
    return m.status == Status::kJoining || m.status == Status::kRestarting ||
           (m.status == Status::kActive && take_string(zerv_session_status(m.session)) != "active");
  });
}

// ---------------------------------------------------------------------------------------------
// Reliable plane: in order per link.

void Session::carry(int from, int to, std::shared_ptr<const Bytes> bytes) {
  // Arrival time comes from the network's control delay for this link. The bytes are shared, so a
  // broadcast frame is not copied per recipient.
  const Micros at = net_.control_arrival(from, to, sched_.now());
  sched_.at(at, [this, to, bytes = std::move(bytes)] { deliver(to, bytes); });
}

void Session::deliver(int to, const std::shared_ptr<const Bytes>& bytes) {
  Member& m = m_[to];
  // A removed member drops the frame. A restarting one queues it in backlog, and restart_up
  // delivers the queue in arrival order.
  if (m.status == Status::kRemoved) return;
  if (m.status == Status::kRestarting) {
    m.backlog.push_back(bytes);
    return;
  }
  if (m.session == 0) return;
  handle_events(to, zerv_session_receive(m.session, bytes->data(), bytes->size()), {});
  pump(to);
}

// Drains the session's outgoing queue until it returns a null buffer. Plane 1 is media. Other
// frames go reliably: to one member when `to` is nonzero, otherwise to each member in the group
// except the sender.
void Session::pump(int i) {
  Member& m = m_[i];
  uint8_t plane = 0;
  uint32_t to = 0;
  for (ZervBuffer out;
       m.session != 0 &&
       (out = zerv_session_next_outgoing(m.session, &plane, &to)).data != nullptr;) {
    Bytes bytes(out.data, out.data + out.len);
    zerv_buffer_free(out);
    if (plane == 1) {
      broadcast_media(i, std::move(bytes));
      continue;
    }
    // Reliable frames that read as envelopes count toward the frame-nonce check; others are sent
    // unchecked.
    if (read_envelope(bytes)) note_frame(bytes);
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    if (to != 0) {
      // A destination id that maps to no member, or to the sender itself, is skipped without a
      // fault.
      if (const int t = index_of(to); t >= 0 && t != i) carry(i, t, shared);
      continue;
    }
    for (const Member& r : m_) {
      // Every member in the group; a member not yet joined gets its Welcome by name.
      if (r.index != i && (r.status == Status::kActive || r.status == Status::kRestarting)) {
        carry(i, r.index, shared);
      }
    }
  }
}

void Session::note_frame(const Bytes& frame) {
  auto e = read_envelope(frame);
  if (!e) {
    fault("a sent frame does not read as an envelope");
    return;
  }
  // group_id_ is taken once, from the first envelope with a 16-byte group id; attack_tick does
  // nothing until it is set.
  if (group_id_ == std::array<uint8_t, 16>{} && e->group_id.size() == group_id_.size()) {
    // The group id, as any on-path observer learns it: the attacker forges frames for it.
    std::copy(e->group_id.begin(), e->group_id.end(), group_id_.begin());
  }
  ++ledger_.frame_nonces;
  // A frame nonce is the tuple (epoch, stream type, stream id, seq); a second frame with the same
  // four values counts as a repeat.
  if (!frame_nonces_.emplace(e->epoch, e->stream_type, e->stream_id, e->seq).second) {
    ++ledger_.nonce_repeats;
    fault("a frame nonce was used twice: epoch " + std::to_string(e->epoch) + ", stream " +
          std::to_string(e->stream_id) + ", seq " + std::to_string(e->seq));
  }
}

void Session::note_sframe(int64_t payload, uint64_t epoch, uint64_t kid, uint64_t ctr) {
  // Keyed by (epoch, KID, CTR), remembering which sent payload first used the key. The same
  // payload verified again at another recipient is no repeat. A different payload under the same
  // triple is.
  auto [it, fresh] = sframe_nonces_.try_emplace({epoch, kid, ctr}, payload);
  if (fresh) {
    ++ledger_.sframe_nonces;
  } else if (it->second != payload) {
    ++ledger_.nonce_repeats;
    fault("an SFrame nonce was used twice: epoch " + std::to_string(epoch) + ", KID " +
          std::to_string(kid) + ", CTR " + std::to_string(ctr));
  }
}

// ---------------------------------------------------------------------------------------------
// Joins, the restart and removal.

void Session::request_join(int j) {
  Member& m = m_[j];
  m.session = zerv_session_create(reinterpret_cast<const uint8_t*>(m.identity.data()),
                                  m.identity.size(), m.id, &session_options_);
  // The key package travels to the creator after one control delay, and the creator's proposal and
  // pump happen at that moment.
  auto kp = m.session != 0 ? take(zerv_session_key_package(m.session)) : std::nullopt;
  if (!kp) {
    fault("key package of " + m.identity + " failed: " + last_error());
    return;
  }
  // kJoining keeps busy() true until the member's joined event makes it active.
  m.status = Status::kJoining;
  keep_ticking();
  // The key package reaches the creator over the reliable plane, and the creator proposes it.
  const Micros at = net_.control_arrival(j, 0, sched_.now());
  sched_.at(at, [this, j, kp = std::move(*kp)] {
    propose(0, "adding " + m_[j].identity,
            zerv_session_propose_add(m_[0].session, kp.data(), kp.size()));
  });
}

void Session::restart_down(int r) {
  Member& m = m_[r];
  // Only an active member goes down. The saved bytes live on in the scheduled lambda, and after
  // restart_up has used them they are overwritten with zeros.
  if (m.status != Status::kActive) return;
  // The host saves the session as its process goes down; every handle goes with the process.
  auto saved = take(zerv_session_save(m.session));
  if (!saved) {
    fault("saving failed at " + m.identity + ": " + last_error());
    return;
  }
  zerv_session_destroy(m.session);
  m.session = 0;
  for (auto& held : m.held) held.clear();  // what the session held is gone with it
  m.status = Status::kRestarting;
  // The interval first assumes the planned downtime; restart_up replaces its end with the actual
  // restore time.
  ledger_.members[r].restart = {sched_.now(), sched_.now() + kRestartDowntime};
  sched_.after(kRestartDowntime, [this, r, saved = std::move(*saved)]() mutable {
    restart_up(r, saved);
    std::fill(saved.begin(), saved.end(), uint8_t{0});
  });
}

// A restored session is expected to come back fenced, and not being fenced is a fault. Queued
// reliable frames are then delivered in order.
void Session::restart_up(int r, const Bytes& saved) {
  Member& m = m_[r];
  m.session = zerv_session_restore(saved.data(), saved.size(), &session_options_);
  if (m.session == 0) {
    fault("state restore failed at " + m.identity + ": " + last_error());
    return;
  }
  m.status = Status::kActive;
  m.fenced = session_fenced(m);
  if (!m.fenced) fault("the restored " + m.identity + " could send before its update");
  ledger_.members[r].restart->second = sched_.now();
  if (options_.attack) {
    // What the attacker hopes for: the new node has no replay marks for this epoch, so every
    // frame captured before the restart would open again. The restored member refuses them.
    sched_.after(1 * kMs, [this, r] {
      const auto captured = m_[r].captured;
      for (const auto& frame : captured) {
        if (m_[r].status == Status::kActive) inject(r, *frame, AttackKind::kReplayed);
      }
    });
  }
  // The backlog is moved into a local before delivery, so m.backlog starts empty again.
  auto backlog = std::move(m.backlog);
  m.backlog.clear();
  for (const auto& bytes : backlog) deliver(r, bytes);
  keep_ticking();
}

void Session::leave_group(int i) {
  Member& m = m_[i];
  // After removal the session must list no members and refuse a text send; either failure is
  // recorded before the handle is destroyed.
  if (const std::string list = take_string(zerv_session_members(m.session)); list != "[]") {
    fault(m.identity + " still lists members after its removal: " + list);
  }
  const uint8_t probe[] = {'x'};
  if (zerv_session_send_text(m.session, probe, 1, 0)) {
    fault(m.identity + " can still send after its removal");
  }
  zerv_session_destroy(m.session);
  m.session = 0;
  m.status = Status::kRemoved;
  ledger_.members[i].removed_at = sched_.now();
}

// Runs kKeyCheckDelay after the proposer's epoch change, and once for epoch 0. With k active
// members it makes k × (k - 1) ordered comparisons. With 4 members that is 12 checks, and one
// member whose authenticator is missing or different fails 6 of them.
void Session::key_check(uint64_t epoch) {
  // Every two members of the epoch compare their epoch authenticators: equal ones mean the same
  // epoch secret, hence the same frame and SFrame keys.
  EpochRecord rec;
  rec.epoch = epoch;
  rec.start = sched_.now();
  std::vector<int> active;
  std::vector<std::optional<Bytes>> authenticators;
  for (const Member& m : m_) {
    if (m.status != Status::kActive) continue;
    active.push_back(m.index);
    rec.members.push_back(m.id);
    if (zerv_session_epoch(m.session) != epoch) {
      fault(m.identity + " is not in epoch " + std::to_string(epoch));
    }
    authenticators.push_back(take(zerv_session_epoch_authenticator(m.session)));
  }
  for (size_t a = 0; a < active.size(); ++a) {
    for (size_t b = 0; b < active.size(); ++b) {
      if (a == b) continue;
      ++rec.key_checks;
      if (!authenticators[a] || authenticators[a] != authenticators[b]) ++rec.key_failures;
    }
  }
  ledger_.epochs.push_back(std::move(rec));
  // Each active member's own member list is then compared with in_group_.
  member_check(active);
}

// Each entry must name a known member id, carry that member's identity in base64 and appear once,
// and the entry marked self must be this member; the set of listed members must equal in_group_.
void Session::member_check(const std::vector<int>& members) {
  for (int i : members) {
    const Member& m = m_[i];
    const json list = json::parse(take_string(zerv_session_members(m.session)), nullptr, false);
    std::set<int> listed;
    int self = -1;
    bool readable = list.is_array();
    // A list that is not an array iterates over an empty array, and readable stays false.
    for (const json& entry : readable ? list : json::array()) {
      const auto id = base64_decode(entry.value("identity_b64", ""));
      const int who = index_of(entry.value("member_id", uint32_t{0}));
      readable =
          readable && who >= 0 && id &&
          std::equal(id->begin(), id->end(), m_[who].identity.begin(), m_[who].identity.end()) &&
          listed.insert(who).second;
      if (readable && entry.value("self", false)) self = who;
    }
    if (!readable || listed != in_group_ || self != i) {
      fault(m.identity + "'s member list is not the group: " + list.dump());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Media plane.

bool Session::session_fenced(const Member& m) const {
  // A null handle counts as not fenced.
  return m.session != 0 && take_string(zerv_session_status(m.session)) == "fenced";
}

// Media ticks stop at end_, although the scheduler keeps running while changes finish.
bool Session::can_send(const Member& m) const {
  return m.status == Status::kActive && sched_.now() < end_;
}

// Pairs each outgoing media frame with the oldest payload held for its stream type, in the order
// the tick_ methods queued them. Each other active, unfenced member then gets an outcome:
// network-lost at once, or pending with one scheduled delivery per arrival time the network
// returns.
void Session::broadcast_media(int from, Bytes frame) {
  auto env = read_envelope(frame);
  if (!env) {
    fault("a sent frame does not read as an envelope");
    return;
  }
  note_frame(frame);
  Member& m = m_[from];
  // Stream types 1, 2, 3 carry audio, text and signals.
  if (env->stream_type < 1 || env->stream_type > 3) {
    fault("a media frame of stream type " + std::to_string(env->stream_type));
    return;
  }
  auto& held = m.held[env->stream_type - 1];
  if (held.empty()) {
    fault("a frame left " + m.identity + " that it was never given");
    return;
  }
  SentPayload payload = std::move(held.front());
  held.pop_front();
  payload.sender = from;
  payload.epoch = env->epoch;
  payload.stream_id = static_cast<uint32_t>(env->stream_id);
  payload.seq = static_cast<uint32_t>(env->seq);
  ++ledger_.members[from].sent[static_cast<size_t>(payload.kind)];
  // index is the payload's future position in ledger_.sent, taken before the push_back; deliveries
  // use it to find the record.
  const int64_t index = static_cast<int64_t>(ledger_.sent.size());
  auto shared = std::make_shared<const Bytes>(std::move(frame));
  for (const Member& r : m_) {
    // A restored member not yet renewed takes no media: its session would drop it unread.
    if (r.index == from || r.status != Status::kActive || fenced(r)) continue;
    MediaFate fate = net_.media(from, r.index, sched_.now());
    if (fate.dropped) {
      payload.recipients[r.index] = Outcome::kNetworkLost;
      ++ledger_.members[r.index].network_lost;
      continue;
    }
    payload.recipients[r.index] = Outcome::kPending;
    for (Micros at : fate.arrivals) {
      const int to = r.index;
      sched_.at(at, [this, to, shared, index] { deliver_media(to, shared, index); });
    }
  }
  ledger_.sent.push_back(std::move(payload));
}

void Session::tick_audio(int i) {
  Member& m = m_[i];
  if (!can_send(m)) return;
  // The RTP timestamp advances 960 per accepted frame, so frame 5 carries 4800. A refused frame
  // leaves audio_frames unchanged, so timestamps stay gapless across held periods. The format
  // cycles 0, 1, 2.
  Bytes opus = rng_.bytes(static_cast<size_t>(rng_.between(60, 160)));
  const uint8_t format = static_cast<uint8_t>(m.audio_frames % 3);
  const uint64_t rtp_timestamp = 960 * m.audio_frames;
  // SFrame inside, then the audio stream: the session does both. While media is held
  // (transition, new epoch settling, restored) audio is refused, as a live source would drop it.
  if (!zerv_session_send_audio(m.session, opus.data(), opus.size(), rtp_timestamp, format)) {
    // A refusal whose text contains "media is held" is expected during changes and ignored; any
    // other reason is a fault.
    if (const std::string why = last_error(); why.find("media is held") == std::string::npos) {
      fault("audio send failed at " + m.identity + ": " + why);
    }
    return;
  }
  ++m.audio_frames;
  SentPayload p;
  p.kind = Kind::kAudio;
  p.format = format;
  p.content = std::move(opus);
  // Queued only after a successful send, so held[kind] and the session's outgoing media stay in
  // the same order for broadcast_media.
  m.held[static_cast<size_t>(Kind::kAudio)].push_back(std::move(p));
  pump(i);
}

void Session::tick_text(int i) {
  Member& m = m_[i];
  if (!can_send(m)) return;
  // Message ids start at 1 and the format is id mod 3, so message 1 uses format 1. verify later
  // compares the text byte for byte.
  const uint64_t message_id = ++m.texts;
  const uint8_t format = static_cast<uint8_t>(message_id % 3);
  const std::string text =
      "Grüße from " + m.identity + ", message " + std::to_string(message_id) + " \"quoted\"";
  if (!zerv_session_send_text(m.session, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                              format)) {
    fault("text send failed at " + m.identity + ": " + last_error());
    return;
  }
  SentPayload p;
  p.kind = Kind::kText;
  p.format = format;
  p.content = to_bytes(text);
  m.held[static_cast<size_t>(Kind::kText)].push_back(std::move(p));
  pump(i);
}

void Session::tick_signal(int i) {
  Member& m = m_[i];
  if (!can_send(m)) return;
  static constexpr uint32_t kTypes[] = {100, 101, 102, 200, 201, 300, 301, 400};
  const uint64_t n = m.signals++;
  // Signal types cycle through kTypes in order: a member's n-th signal (from 0) uses kTypes[n %
  // 8]. The format cycles 0, 1, 2.
  const uint32_t type = kTypes[n % std::size(kTypes)];
  const uint8_t format = static_cast<uint8_t>(n % 3);
  // A random member's id, possibly the sender's own.
  const uint64_t target =
      m_[static_cast<size_t>(rng_.between(0, static_cast<int64_t>(m_.size()) - 1))].id;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  switch (type) {
    case 102:
      entries = {{0, target}, {1, 2}};
      break;
    case 200:
    case 201:
      entries = {{0, target}};
      break;
    case 300:
    case 301:
      entries = {{0, 1}};
      break;
    case 400:
      entries = {{0, 111}};
      break;
    default:
      break;  // JOIN and LEAVE carry no arguments
  }
  const Bytes args = entries.empty() ? Bytes{} : cbor_uint_map(entries);
  // Receivers drop a repeated request id whoever sent it: ids are unique across members.
  const uint32_t request_id = m.id * 1000000u + static_cast<uint32_t>(n + 1);
  // The creator claims role 1 and everyone else role 2; verify expects the same value back.
  const uint32_t role = i == 0 ? 1 : 2;
  if (!zerv_session_send_signal(m.session, type, role, request_id, args.data(), args.size(),
                                format)) {
    fault("signal send failed at " + m.identity + ": " + last_error());
    return;
  }
  SentPayload p;
  p.kind = Kind::kSignal;
  p.format = format;
  p.content = args;
  p.signal_type = type;
  p.role_claim = role;
  p.request_id = request_id;
  m.held[static_cast<size_t>(Kind::kSignal)].push_back(std::move(p));
  pump(i);
}

void Session::deliver_media(int to, const std::shared_ptr<const Bytes>& frame, int64_t payload) {
  Member& m = m_[to];
  // A frame reaching a removed or restarting member is dropped quietly; at one still joining it is
  // a fault.
  if (m.status != Status::kActive) {
    if (m.status != Status::kRemoved && m.status != Status::kRestarting) {
      fault("a frame reached " + m.identity + " while it was out of the session");
    }
    return;  // sent to it before it left or went down: lost with it
  }
  if (fenced(m)) {
    fault("a media frame reached " + m.identity + " before its restarted session renewed");
    return;
  }
  if (options_.fault == Fault::kDrop && !fault_used_) {
    fault_used_ = true;  // test-only: the host loses one frame silently
    return;
  }
  handle_events(to, zerv_session_receive(m.session, frame->data(), frame->size()),
                Context{payload, false});
  pump(to);
  // Frames are captured after handling whatever the outcome, duplicates and refusals included;
  // only the newest kCaptureDepth are kept.
  m.captured.push_back(frame);
  if (m.captured.size() > kCaptureDepth) m.captured.pop_front();
}

// Reschedules itself every 20-80 ms until end_ and acts only with two active members and a known
// group id. Replayed and edited frames need a captured frame at the target; otherwise the attack
// falls back to forging.
void Session::attack_tick() {
  if (sched_.now() >= end_) return;
  sched_.after(rng_.between(20, 80) * kMs, [this] { attack_tick(); });
  std::vector<int> targets;
  for (const Member& m : m_) {
    if (m.status == Status::kActive) targets.push_back(m.index);
  }
  if (targets.size() < 2 || group_id_ == std::array<uint8_t, 16>{}) return;
  const int target =
      targets[static_cast<size_t>(rng_.between(0, static_cast<int64_t>(targets.size()) - 1))];
  Member& t = m_[target];
  auto kind = static_cast<AttackKind>(rng_.between(0, 2));
  if (kind != AttackKind::kForged && t.captured.empty()) kind = AttackKind::kForged;

  auto encode = [&](const Envelope& e) {
    return take(zerv_frame_encode_v(
        static_cast<uint8_t>(e.version), e.group_id.data(), e.epoch,
        static_cast<uint32_t>(e.transition_id), static_cast<uint8_t>(e.stream_type),
        static_cast<uint32_t>(e.stream_id), static_cast<uint16_t>(e.flags),
        static_cast<uint32_t>(e.seq), e.payload.data(), e.payload.size()));
  };
  std::optional<Bytes> frame;
  switch (kind) {
    case AttackKind::kForged: {
      // A well-formed frame for the target's group, epoch and a real member's stream, with a
      // payload of random bytes; now and then of another version or group, which needs no key.
      Envelope e;
      // outsider 0 (1 in 16) sets version 2 and outsider 1 flips a bit of the group id; other
      // values keep version 1 and the real group.
      const int64_t outsider = rng_.between(0, 15);
      e.version = outsider == 0 ? 2 : 1;
      e.group_id.assign(group_id_.begin(), group_id_.end());
      if (outsider == 1) e.group_id[0] ^= 0x01;
      e.epoch = zerv_session_epoch(t.session);
      e.transition_id = static_cast<uint32_t>(e.epoch);
      e.stream_type = static_cast<uint64_t>(rng_.between(1, 3));
      const uint32_t victim = m_[static_cast<size_t>(targets[static_cast<size_t>(
                                     rng_.between(0, static_cast<int64_t>(targets.size()) - 1))])]
                                  .id;
      // A text frame (type 2) aimed at member 4's stream gets stream id 4 × 100 + 1 = 401.
      e.stream_id = victim * 100 + stream_lane(e.stream_type);
      e.flags = e.stream_type == 1 ? 1 : 7;
      e.seq = static_cast<uint64_t>(rng_.between(1, 1000000));
      e.payload = rng_.bytes(static_cast<size_t>(rng_.between(40, 200)));
      frame = encode(e);
      break;
    }
    case AttackKind::kReplayed:
      frame = *t.captured[static_cast<size_t>(
          rng_.between(0, static_cast<int64_t>(t.captured.size()) - 1))];
      break;
    case AttackKind::kEdited: {
      const Bytes& original = *t.captured[static_cast<size_t>(
          rng_.between(0, static_cast<int64_t>(t.captured.size()) - 1))];
      auto e = read_envelope(original);
      if (!e) return;
      switch (rng_.between(0, 3)) {
        case 0:
          e->stream_id ^= 1;  // another stream (or member)
          break;
        case 1:
          e->epoch += 1;  // another epoch
          break;
        case 2:
          e->seq += static_cast<uint64_t>(rng_.between(1, 1000));
          break;
        default:
          // An empty payload leaves this edited frame identical to the captured one.
          if (!e->payload.empty()) {
            e->payload[static_cast<size_t>(
                rng_.between(0, static_cast<int64_t>(e->payload.size()) - 1))] ^=
                static_cast<uint8_t>(1u << rng_.between(0, 7));
          }
          break;
      }
      frame = encode(*e);
      break;
    }
  }
  if (!frame) {
    fault("the attacker could not encode a frame: " + last_error());
    return;
  }
  inject(target, *frame, kind);
}

// Counts the frame and marks its time and target first. At a fenced target it is counted as
// refused without waiting for an event, and the returned event text is freed unread.
void Session::inject(int target, const Bytes& frame, AttackKind kind) {
  Member& t = m_[target];
  ++ledger_.attack.injected[static_cast<size_t>(kind)];
  ledger_.attack.marks.emplace_back(sched_.now(), target);
  if (fenced(t)) {
    // A restored session reads no data frame until it is renewed: dropped unread.
    ++ledger_.attack.refused;
    ++ledger_.members[target].attack_refused["dropped unread while restored"];
    ++ledger_.second(target, sched_.now()).attacks;
    zerv_string_free(zerv_session_receive(t.session, frame.data(), frame.size()));
    return;
  }
  handle_events(target, zerv_session_receive(t.session, frame.data(), frame.size()),
                Context{-1, true});
  pump(target);
}

// ---------------------------------------------------------------------------------------------
// Session events.

void Session::handle_events(int i, char* json_text, const Context& ctx) {
  // Takes ownership of the library's JSON string. A media-delivery or attack context must yield at
  // least one payload or error event, or a fault is recorded.
  const std::string text = take_string(json_text);
  json events = json::parse(text, nullptr, false);
  if (events.is_discarded() || !events.is_array()) {
    fault("events of " + m_[i].identity + " are not a JSON array");
    return;
  }
  const bool expects_outcome = ctx.attack || ctx.payload >= 0;
  bool outcome = false;
  for (const json& ev : events) {
    const std::string kind = ev.value("kind", "");
    if (kind == "audio" || kind == "text" || kind == "signal") {
      outcome = true;
      handle_payload(i, ev, ctx);
    } else if (kind == "error") {
      outcome = true;
      handle_error(i, ev, ctx);
    } else {
      handle_session_event(i, ev);
    }
    // Once a member is removed, leave_group has destroyed its handle, so the remaining events of
    // this batch are not handled.
    if (m_[i].status == Status::kRemoved) return;
  }
  if (expects_outcome && !outcome) fault("a frame at " + m_[i].identity + " produced no outcome");
}

void Session::handle_session_event(int i, const json& ev) {
  Member& m = m_[i];
  MemberRecord& rec = ledger_.members[i];
  const std::string kind = ev.value("kind", "");
  if (kind == "joined") {
    m.status = Status::kActive;
    // The creator's joined_at is set by start_creator instead.
    if (i != 0) rec.joined_at = sched_.now();
    rec.epochs.emplace_back(sched_.now(), ev.value("epoch", uint64_t{0}));
  } else if (kind == "transition_started") {
    const uint32_t tid = ev.value("transition_id", uint32_t{0});
    const int subject = index_of(ev.value("subject", uint32_t{0}));
    // All members see this event, but only the proposer's copy creates a record, once per
    // transition id.
    if (ev.value("proposer", uint32_t{0}) == m.id && !transition_records_.contains(tid)) {
      TransitionRecord t;
      t.transition_id = tid;
      const std::string change = ev.value("change", "");
      t.change = change == "add" ? "join" : change;
      t.subject = subject;
      t.prepared = sched_.now();
      transition_records_[tid] = ledger_.transitions.size();
      ledger_.transitions.push_back(t);
    }
    // The restart falls into the quiet phase of one transition, after this member's READY.
    if (i == restarted_ && subject == restart_in_change_subject_ && !rec.restart) {
      sched_.after(kRestartAfterReady, [this, i] { restart_down(i); });
    }
  } else if (kind == "epoch_changed") {
    m.fenced = session_fenced(m);
    const uint64_t epoch = ev.value("epoch", uint64_t{0});
    ++rec.transitions;
    rec.epochs.emplace_back(sched_.now(), epoch);
    const uint32_t tid = ev.value("transition_id", uint32_t{0});
    // Only the first epoch_changed for a known tid stamps the execution and schedules one
    // key_check; later members find executed set and only record their own epoch.
    if (auto it = transition_records_.find(tid);
        it != transition_records_.end() && ledger_.transitions[it->second].executed < 0) {
      TransitionRecord& t = ledger_.transitions[it->second];
      // The proposer moves first: it stamps the execution and schedules the checks.
      t.executed = sched_.now();
      t.to_epoch = epoch;
      sched_.after(kKeyCheckDelay, [this, epoch] { key_check(epoch); });
    }
  } else if (kind == "member_joined" || kind == "member_left") {
    // in_group_ follows the creator's view alone, so other members' copies of these events change
    // nothing.
    if (i == 0) {
      const int who = index_of(ev.value("member_id", uint32_t{0}));
      if (kind == "member_joined") {
        in_group_.insert(who);
      } else {
        in_group_.erase(who);
      }
    }
  } else if (kind == "removed") {
    if (i != removed_) fault(m.identity + " was removed, wrongly");
    leave_group(i);
  } else if (kind == "state_changed") {
    const std::string to = ev.value("to", "");
    if (to == "FAILED") fault(m.identity + "'s node failed");
    if (to == "RESYNCING") ++rec.resyncs;
  } else if (kind == "transition_aborted" || kind == "proposal_deferred" ||
             kind == "proposal_failed") {
    fault(kind + " at " + m.identity + ": " + ev.value("reason", ""));
  }
}

// Errors split by context: attack frames count as refused by reason; reliable-plane errors are
// faults except an epoch mismatch from a frame; errors on genuine media update that payload's
// outcome.
void Session::handle_error(int i, const json& ev, const Context& ctx) {
  const auto code = ev.value("code", uint16_t{0});
  const std::string name = ev.contains("code") ? error_name(code) : ev.value("reason", "");
  MemberRecord& rec = ledger_.members[i];
  if (ctx.attack) {
    ++ledger_.attack.refused;
    ++rec.attack_refused[name];
    ++ledger_.second(i, sched_.now()).attacks;
    return;
  }
  if (ctx.payload < 0) {
    // A reliable-plane frame: only a group-state digest request or answer may cross an epoch
    // change and be refused for it (the session asks again).
    constexpr uint16_t kEpochMismatch = 0x0003;
    if (code != kEpochMismatch || ev.value("source", "") != "frame") {
      fault(ev.value("source", "") + " refused at " + m_[i].identity + ": " +
            ev.value("reason", ""));
    }
    return;
  }
  ++ledger_.second(i, sched_.now()).rejected;
  Outcome& o = ledger_.sent[static_cast<size_t>(ctx.payload)].recipients[i];
  constexpr uint16_t kReplay = 0x0005;
  // Replay refusals depend on the outcome so far. After delivery, the frame is a duplicate. While
  // pending, it fell behind the window and becomes late. After late, it is a further copy. Any
  // other code, or a replay in another state, marks the payload refused and is a fault.
  if (code == kReplay && o == Outcome::kDelivered) {
    ++rec.duplicate;  // a second copy of a frame already accepted
  } else if (code == kReplay && o == Outcome::kPending) {
    o = Outcome::kLate;  // overtaken by more than the replay window
    ++rec.late;
  } else if (code == kReplay && o == Outcome::kLate) {
    ++rec.duplicate;
  } else {
    o = Outcome::kRefused;
    ++rec.rejected[name];
    fault("genuine frame refused at " + m_[i].identity + ": " + ev.value("reason", ""));
  }
}

void Session::handle_payload(int i, const json& ev, const Context& ctx) {
  // Any payload decoded from an injected frame counts as an accepted attack and a fault.
  if (ctx.attack) {
    ++ledger_.attack.accepted;
    fault("attack frame accepted at " + m_[i].identity);
    return;
  }
  if (ctx.payload < 0) {
    fault("payload outside a media delivery at " + m_[i].identity);
    return;
  }
  verify(i, ledger_.sent[static_cast<size_t>(ctx.payload)], ev);
}

// Only a pending outcome may be accepted. Kind, sender id and the receiver's current epoch are
// checked against the sent record first, then the payload itself per kind.
void Session::verify(int i, SentPayload& p, const json& ev) {
  Member& m = m_[i];
  Outcome& o = p.recipients[i];
  if (o != Outcome::kPending) {
    fault("a frame was accepted twice at " + m.identity);
    return;
  }
  const Member& sender = m_[p.sender];
  const std::string kind = ev.value("kind", "");
  bool ok = kind == kKindNames[static_cast<size_t>(p.kind)] &&
            ev.value("from", uint32_t{0}) == sender.id && zerv_session_epoch(m.session) == p.epoch;
  std::string why = ok ? "" : "header: " + ev.dump();
  if (ok) {
    switch (p.kind) {
      case Kind::kAudio: {
        // A frame overtaken on the network is "late" to the audio client (behind its source's
        // newest) but arrives whole: what to play is the host's choice.
        auto opus = base64_decode(ev.value("audio_b64", ""));
        if (opus && options_.fault == Fault::kCorrupt && !fault_used_ && !opus->empty()) {
          fault_used_ = true;  // test-only: one payload arrives altered
          (*opus)[0] ^= 0x01;
        }
        const std::string status = ev.value("status", "");
        ok = (status == "new" || status == "late") && opus && *opus == p.content;
        if (!ok) why = "audio frame differs";
        // The SFrame nonce is recorded for each audio frame that passed the header check, even
        // when the content differs.
        note_sframe(&p - ledger_.sent.data(), p.epoch, sender.id,
                    ev.value("sframe_ctr", uint64_t{0}));
        break;
      }
      case Kind::kText:
        ok = ev.value("text", "") == std::string(p.content.begin(), p.content.end());
        if (!ok) why = "text differs: " + ev.dump();
        break;
      case Kind::kSignal: {
        auto args = base64_decode(ev.value("args_b64", ""));
        ok = ev.value("signal_code", uint32_t{0}) == p.signal_type &&
             ev.value("role_claim", uint32_t{0}) == p.role_claim &&
             ev.value("request_id", uint32_t{0}) == p.request_id && args && *args == p.content;
        if (!ok) why = "signal differs: " + ev.dump();
        break;
      }
    }
  }
  if (ok) {
    o = Outcome::kDelivered;
    // Tracked per receiver, epoch and stream: receiving seq 7 then 5 counts 5 as reordered and
    // keeps 7 as newest.
    uint32_t& newest = newest_seq_[{i, p.epoch, p.stream_id}];
    if (p.seq < newest) {
      ++ledger_.members[i].reordered;
    } else {
      newest = p.seq;
    }
    ++ledger_.members[i].delivered[static_cast<size_t>(p.kind)];
    ++ledger_.second(i, sched_.now()).delivered;
  } else {
    // A mismatch in header or content marks the payload altered at this receiver, so a later copy
    // is not accepted either.
    o = Outcome::kAltered;
    fault(std::string(kKindNames[static_cast<size_t>(p.kind)]) + " payload from " +
          sender.identity + " altered at " + m.identity + ": " + why);
  }
}

}  // namespace zerv::sim
