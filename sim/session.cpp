#include "sim/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zerv::sim {
namespace {

using nlohmann::json;

constexpr uint8_t kSuite = 0;  // AES-128-GCM with SHA-256
constexpr std::string_view kMediaLabel = "zerv-sim media";
// After advancing, a member waits one worst control delay before sending media, so that every
// other member has advanced too: a frame of the next epoch that arrives first would be refused
// (and push the receiver into RESYNCING).
constexpr Micros kResumeDelay = Network::kControlMax + 5 * kMs;
// The proposer waits this long after the last READY before EXECUTE: no media frame of the old
// epoch is still under way then, and a member that restarts in this phase is back.
constexpr Micros kQuietPhase = 2 * Network::kMediaWorst;
constexpr Micros kRestartAfterReady = Network::kMediaWorst + Network::kControlMax;
constexpr Micros kRestartDowntime = 30 * kMs;
constexpr Micros kKeyCheckDelay = 50 * kMs;  // EXECUTE and Welcome have arrived everywhere
constexpr size_t kCaptureDepth = 16;

enum : uint16_t {
  kPrepare = 1,
  kReady = 2,
  kExecute = 3,
  kDigestRequest = 5,
  kDigestResponse = 6,
};

std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  zerv_string_free(s);
  return out;
}

std::string last_error() { return take_string(zerv_last_error()); }

std::optional<Bytes> take(ZervBuffer b) {
  if (b.data == nullptr) return std::nullopt;
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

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

// KID and CTR from an SFrame header: a config byte |X|K K K|Y|C C C|, then the KID and the CTR as
// big-endian integers when they do not fit in three bits.
std::optional<std::pair<uint64_t, uint64_t>> sframe_kid_ctr(const Bytes& ct) {
  if (ct.empty()) return std::nullopt;
  const uint8_t config = ct[0];
  size_t at = 1;
  auto field = [&](bool extended, uint8_t bits) -> std::optional<uint64_t> {
    if (!extended) return bits;
    const size_t n = bits + 1u;
    if (ct.size() < at + n) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | ct[at + i];
    at += n;
    return v;
  };
  const auto kid = field((config & 0x80) != 0, (config >> 4) & 0x07);
  if (!kid) return std::nullopt;
  const auto ctr = field((config & 0x08) != 0, config & 0x07);
  if (!ctr) return std::nullopt;
  return std::make_pair(*kid, *ctr);
}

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

Session::Session(const Options& options)
    : options_(options),
      rng_(options.seed),
      net_(rng_, options.loss, options.reorder, options.dup),
      end_(static_cast<Micros>(options.seconds * kSecond)) {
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

Session::~Session() {
  for (Member& m : m_) {
    destroy_handles(m);
    std::fill(m.checkpoint.begin(), m.checkpoint.end(), uint8_t{0});
  }
}

void Session::destroy_handles(Member& m) {
  if (m.encryptor != 0) zerv_sframe_encryptor_free(m.encryptor);
  if (m.session != 0) zerv_sframe_session_free(m.session);
  if (m.vokt != 0) vokt_client_destroy(m.vokt);
  if (m.myrk != 0) myrk_client_destroy(m.myrk);
  if (m.druv != 0) druv_client_destroy(m.druv);
  if (m.node != 0) zerv_node_destroy(m.node);
  if (m.mls != 0) zerv_mls_destroy(m.mls);
  m.encryptor = m.session = m.vokt = m.myrk = m.druv = m.node = m.mls = 0;
}

void Session::fault(std::string what) {
  // Keep the report readable: each distinct fault once, with how often it happened.
  auto [it, fresh] = fault_counts_.try_emplace(what, 0);
  if (fresh) fault_order_.push_back(what);
  ++it->second;
}

const std::string& Session::error_name(uint16_t code) {
  auto it = error_names_.find(code);
  if (it != error_names_.end()) return it->second;
  std::string name = "code " + std::to_string(code);
  if (auto record = take(zerv_error_lookup(code))) {
    json j = json::from_cbor(*record, true, false);
    if (!j.is_discarded() && j.contains("reason") && j["reason"].is_string()) {
      name = j["reason"].get<std::string>();
    }
  }
  return error_names_.emplace(code, std::move(name)).first->second;
}

int Session::index_of(uint32_t member_id) const {
  return member_id >= 1 && member_id <= m_.size() ? static_cast<int>(member_id - 1) : -1;
}

std::optional<Bytes> Session::strip_tag(ZervBuffer b, uint32_t tag, const char* what, int member) {
  auto bytes = take(b);
  if (!bytes) {
    fault(std::string(what) + " failed at " + m_[member].identity + ": " + last_error());
    return std::nullopt;
  }
  uint32_t got = 0;
  if (bytes->size() < 4 || (std::memcpy(&got, bytes->data(), 4), got != tag)) {
    fault(std::string(what) + " returned another caller tag at " + m_[member].identity);
    return std::nullopt;
  }
  return Bytes(bytes->begin() + 4, bytes->end());
}

// ---------------------------------------------------------------------------------------------
// The plan of the session.

void Session::plan() {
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
  sched_.at(removal, [this] {
    queue_.push_back(Pending{Change::kRemove, removed_, {}});
    maybe_start_transition();
  });
  if (late_join) {
    restart_in_change_subject_ = n - 1;
    sched_.at(std::max(removal + 800 * kMs, end_ * 70 / 100), [this, n] { request_join(n - 1); });
  } else {
    restart_in_change_subject_ = removed_;
  }

  // Media: audio every 20 ms, a text and a signal about every second, each from a random phase.
  for (int i = 0; i < n; ++i) {
    const Micros phase = rng_.between(0, 19 * kMs);
    for (Micros a = phase; a < end_; a += 20 * kMs) sched_.at(a, [this, i] { tick_audio(i); });
    for (Micros x = rng_.between(200, 1000) * kMs; x < end_; x += rng_.between(800, 1200) * kMs) {
      sched_.at(x, [this, i] { tick_text(i); });
    }
    for (Micros x = rng_.between(200, 1000) * kMs; x < end_; x += rng_.between(800, 1200) * kMs) {
      sched_.at(x, [this, i] { tick_signal(i); });
    }
  }
  if (options_.attack) sched_.at(300 * kMs, [this] { attack_tick(); });
}

Ledger Session::run(const std::function<void(double)>& progress) {
  sched_.at(0, [this] { start_creator(); });
  plan();
  sched_.run([&](Micros now) {
    if (progress) progress(std::min(1.0, static_cast<double>(now) / static_cast<double>(end_)));
  });
  if (current_) fault("a transition was still under way at the end");
  for (const Member& m : m_) {
    if (m.status == Status::kJoining || m.status == Status::kRestarting) {
      fault(m.identity + " never got back into the session");
    }
  }
  ledger_.end = end_;  // what arrives after the end is drawn at the end
  for (const std::string& f : fault_order_) {
    const uint64_t n = fault_counts_[f];
    ledger_.faults.push_back(n == 1 ? f : f + " (" + std::to_string(n) + " times)");
  }
  return std::move(ledger_);
}

void Session::start_creator() {
  Member& c = m_[0];
  c.mls = zerv_mls_create(reinterpret_cast<const uint8_t*>(c.identity.data()), c.identity.size());
  if (c.mls == 0 || !zerv_mls_group_id(c.mls, group_id_.data())) {
    fault("creating the group failed: " + last_error());
    return;
  }
  c.node = zerv_node_create(c.id, group_id_.data());
  zerv_node_bootstrap_creator(c.node, zerv_mls_epoch(c.mls));
  handle_events(0, zerv_node_drain_events(c.node), {});
  c.vokt = vokt_client_create();
  c.myrk = myrk_client_create();
  c.druv = druv_client_create();
  c.status = Status::kActive;
  in_group_ = {0};
  ledger_.members[0].joined_at = sched_.now();
  enter_epoch(0);
  key_check();  // epoch 0: the creator alone, nothing to compare yet
}

// ---------------------------------------------------------------------------------------------
// Control plane: reliable, ordered per link.

void Session::carry(int from, int to, Carry what, std::shared_ptr<const Bytes> bytes) {
  const Micros at = net_.control_arrival(from, to, sched_.now());
  sched_.at(
      at, [this, from, to, what, bytes = std::move(bytes)] { on_control(to, from, what, bytes); });
}

void Session::send_control_frame(int from, int to, const std::shared_ptr<const Bytes>& frame) {
  carry(from, to, Carry::kFrame, frame);
}

std::shared_ptr<const Bytes> Session::control(int i, uint16_t opcode, uint32_t tid,
                                              const Bytes& args) {
  Member& m = m_[i];
  const uint32_t tag = next_tag_++;
  auto frame = strip_tag(zerv_node_send_control(m.node, m.mls, tag, opcode, tid, next_rid_++,
                                                args.data(), args.size()),
                         tag, "sending a control message", i);
  if (!frame) return nullptr;
  note_frame(*frame);
  return std::make_shared<const Bytes>(std::move(*frame));
}

void Session::note_frame(const Bytes& frame) {
  auto e = read_envelope(frame);
  if (!e) {
    fault("a sent frame does not read as an envelope");
    return;
  }
  ++ledger_.frame_nonces;
  if (!frame_nonces_.emplace(e->epoch, e->stream_type, e->stream_id, e->seq).second) {
    ++ledger_.nonce_repeats;
    fault("a frame nonce was used twice: epoch " + std::to_string(e->epoch) + ", stream " +
          std::to_string(e->stream_id) + ", seq " + std::to_string(e->seq));
  }
}

void Session::note_sframe(uint64_t epoch, const Bytes& ciphertext) {
  auto kc = sframe_kid_ctr(ciphertext);
  if (!kc) {
    fault("an SFrame ciphertext has no header");
    return;
  }
  ++ledger_.sframe_nonces;
  if (!sframe_nonces_.emplace(epoch, kc->first, kc->second).second) {
    ++ledger_.nonce_repeats;
    fault("an SFrame nonce was used twice: epoch " + std::to_string(epoch) + ", KID " +
          std::to_string(kc->first) + ", CTR " + std::to_string(kc->second));
  }
}

void Session::on_control(int to, int from, Carry what, const std::shared_ptr<const Bytes>& bytes) {
  Member& m = m_[to];
  if (m.status == Status::kRemoved) return;
  if (m.status == Status::kRestarting) {
    m.backlog.emplace_back(what, bytes);
    return;
  }
  switch (what) {
    case Carry::kKeyPackage:
      queue_.push_back(Pending{Change::kJoin, from, *bytes});
      maybe_start_transition();
      return;
    case Carry::kUpdate:
      queue_.push_back(Pending{Change::kUpdate, from, *bytes});
      maybe_start_transition();
      return;
    case Carry::kCommit: {
      // 1: a commit, held until EXECUTE; 5: the same, and it removes this member.
      const int32_t r = zerv_mls_process_message(m.mls, bytes->data(), bytes->size());
      if (r != 1 && r != 5) {
        fault("commit refused at " + m.identity + ": " + last_error());
        return;
      }
      m.leaving = r == 5;
      const bool removes =
          current_ && current_->change == Change::kRemove && current_->subject == to;
      if (m.leaving != removes) {
        fault(m.identity + (removes ? " was not told that the commit removes it"
                                    : " was told that a commit removes it, wrongly"));
      }
      m.held_commit = *bytes;
      return;
    }
    case Carry::kWelcome:
      join_by_welcome(to, *bytes);
      return;
    case Carry::kFrame:
    case Carry::kDigest:
      handle_events(to, zerv_node_on_wire(m.node, m.mls, bytes->data(), bytes->size()),
                    Context{-1, false, what == Carry::kDigest});
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Transitions, all proposed by the creator.

void Session::request_update(int i) {
  // A restored member renews its own keys: it builds the commit, the creator runs the transition
  // (the member itself can send no control message yet).
  Member& m = m_[i];
  auto commit = take(zerv_mls_update(m.mls));
  if (!commit) {
    fault("update of " + m.identity + " failed: " + last_error());
    return;
  }
  carry(i, 0, Carry::kUpdate, std::make_shared<const Bytes>(std::move(*commit)));
}

void Session::request_join(int j) {
  Member& m = m_[j];
  m.mls = zerv_mls_create(reinterpret_cast<const uint8_t*>(m.identity.data()), m.identity.size());
  auto kp = take(zerv_mls_export_key_package(m.mls));
  if (m.mls == 0 || !kp) {
    fault("key package of " + m.identity + " failed: " + last_error());
    return;
  }
  m.status = Status::kJoining;
  carry(j, 0, Carry::kKeyPackage, std::make_shared<const Bytes>(std::move(*kp)));
}

void Session::maybe_start_transition() {
  if (current_) return;
  Member& c = m_[0];
  if (c.status != Status::kActive) return;
  std::optional<Pending> next;
  while (!next && !queue_.empty()) {
    next = std::move(queue_.front());
    queue_.pop_front();
    // An update built before another transition ended belongs to a past epoch: its member sends
    // a new one when it enters the next epoch still restored.
    if (next->change == Change::kUpdate &&
        (m_[next->subject].status != Status::kActive || !m_[next->subject].must_update ||
         zerv_mls_process_message(c.mls, next->message.data(), next->message.size()) != 1)) {
      next.reset();
    }
  }
  if (!next) return;

  Transition t;
  t.tid = zerv_node_last_transition_id(c.node) + 1;
  t.change = next->change;
  t.subject = next->subject;
  Bytes commit;
  if (next->change == Change::kJoin) {
    auto r = take(zerv_mls_invite_full(c.mls, next->message.data(), next->message.size()));
    uint32_t n = 0;
    if (!r || r->size() < 4 || (std::memcpy(&n, r->data(), 4), r->size() - 4 < n)) {
      fault("invite of " + m_[next->subject].identity + " failed: " + last_error());
      return;
    }
    commit.assign(r->begin() + 4, r->begin() + 4 + n);
    t.welcome.assign(r->begin() + 4 + n, r->end());
  } else if (next->change == Change::kRemove) {
    // By identity: the host never needs to know which leaf a member holds.
    const std::string& identity = m_[next->subject].identity;
    auto r = take(zerv_mls_remove_identity(c.mls, reinterpret_cast<const uint8_t*>(identity.data()),
                                           identity.size()));
    if (!r) {
      fault("removal of " + m_[next->subject].identity + " failed: " + last_error());
      return;
    }
    commit = std::move(*r);
  } else {
    commit = std::move(next->message);  // the creator holds it already
  }

  for (size_t i = 1; i < m_.size(); ++i) {
    if (m_[i].status != Status::kActive) continue;
    const int p = static_cast<int>(i);
    t.participants.push_back(p);
    // The updating member has its own commit pending; a restored member cannot answer READY.
    if (!(t.change == Change::kUpdate && p == t.subject)) t.commit_to.push_back(p);
    if (!m_[i].must_update) t.awaiting_ready.insert(p);
  }
  c.paused = true;
  // The PREPARE arguments tell every host what changes: {0: change, 1: member id}.
  const std::pair<uint64_t, uint64_t> entries[] = {{0, static_cast<uint64_t>(t.change)},
                                                   {1, m_[t.subject].id}};
  auto prepare = control(0, kPrepare, t.tid, cbor_uint_map(entries));
  if (!prepare) return;
  auto shared_commit = std::make_shared<const Bytes>(std::move(commit));
  for (int p : t.commit_to) carry(0, p, Carry::kCommit, shared_commit);
  for (int p : t.participants) send_control_frame(0, p, prepare);
  TransitionRecord rec;
  rec.transition_id = t.tid;
  rec.change = t.change == Change::kJoin     ? "join"
               : t.change == Change::kRemove ? "remove"
                                             : "update";
  rec.subject = t.subject;
  rec.prepared = sched_.now();
  t.record = ledger_.transitions.size();
  ledger_.transitions.push_back(rec);
  const bool nobody = t.awaiting_ready.empty();
  current_ = std::move(t);
  if (nobody) sched_.after(kQuietPhase, [this] { execute_transition(); });
}

void Session::execute_transition() {
  if (!current_) return;
  Transition& t = *current_;
  Member& c = m_[0];
  auto exec = control(0, kExecute, t.tid, {});
  if (!exec) return;
  for (int p : t.participants) send_control_frame(0, p, exec);
  // Sending EXECUTE does not move the proposer's own node: the host does, and merges its commit.
  zerv_node_apply_transition(c.node, t.tid);
  handle_events(0, zerv_node_drain_events(c.node), {});
  if (t.change == Change::kJoin) {
    carry(0, t.subject, Carry::kWelcome, std::make_shared<const Bytes>(std::move(t.welcome)));
    in_group_.insert(t.subject);
  } else if (t.change == Change::kRemove) {
    in_group_.erase(t.subject);
  }
  TransitionRecord& rec = ledger_.transitions[t.record];
  rec.executed = sched_.now();
  rec.to_epoch = zerv_node_epoch(c.node);
  sched_.after(kKeyCheckDelay, [this] {
    key_check();
    current_.reset();
    maybe_start_transition();
  });
}

void Session::join_by_welcome(int j, const Bytes& welcome) {
  Member& m = m_[j];
  if (!zerv_mls_accept_welcome(m.mls, welcome.data(), welcome.size())) {
    fault("welcome refused at " + m.identity + ": " + last_error());
    return;
  }
  m.node = zerv_node_create(m.id, group_id_.data());
  zerv_node_bootstrap_joiner(m.node, zerv_mls_epoch(m.mls), 0);
  handle_events(j, zerv_node_drain_events(m.node), {});
  m.vokt = vokt_client_create();
  m.myrk = myrk_client_create();
  m.druv = druv_client_create();
  m.status = Status::kActive;
  ledger_.members[j].joined_at = sched_.now();
  enter_epoch(j);
}

void Session::enter_epoch(int i) {
  Member& m = m_[i];
  if (m.encryptor != 0) zerv_sframe_encryptor_free(m.encryptor);
  if (m.session != 0) zerv_sframe_session_free(m.session);
  // SFrame keys belong to the epoch current at creation: new ones for every epoch.
  const auto* label = reinterpret_cast<const uint8_t*>(kMediaLabel.data());
  m.session = zerv_sframe_session_create(m.mls, kSuite, label, kMediaLabel.size());
  m.encryptor = 0;
  if (m.must_update) {
    // Restored and not yet renewed: the library makes no encryptor for it.
    if (m.session != 0 &&
        zerv_sframe_encryptor_create(m.mls, m.session, m.id, kSuite, label, kMediaLabel.size())) {
      fault("an encryptor was made for the restored " + m.identity);
    }
  } else if (m.session != 0) {
    m.encryptor =
        zerv_sframe_encryptor_create(m.mls, m.session, m.id, kSuite, label, kMediaLabel.size());
  }
  if (m.session == 0 || (m.encryptor == 0 && !m.must_update)) {
    fault("SFrame keys failed at " + m.identity + ": " + last_error());
  }
  save_checkpoint(m);
  const uint64_t epoch = zerv_node_epoch(m.node);
  if (zerv_mls_epoch(m.mls) != epoch) {
    fault(m.identity + ": node epoch " + std::to_string(epoch) + " but MLS epoch " +
          std::to_string(zerv_mls_epoch(m.mls)));
  }
  MemberRecord& rec = ledger_.members[i];
  if (!rec.epochs.empty()) ++rec.transitions;
  rec.epochs.emplace_back(sched_.now(), epoch);
  if (m.must_update) {
    request_update(i);
    return;
  }
  m.paused = false;
  m.media_gate = false;
  m.media_from = sched_.now() + kResumeDelay;
  m.captured.clear();
  constexpr int32_t kResyncing = 4;
  if (zerv_node_state(m.node) == kResyncing) request_resync(i);
}

void Session::leave_group(int i) {
  Member& m = m_[i];
  // The removed member applied its own removal: it must learn no key of the new epoch.
  const auto* label = reinterpret_cast<const uint8_t*>(kMediaLabel.data());
  if (const uint32_t s = zerv_sframe_session_create(m.mls, kSuite, label, kMediaLabel.size())) {
    zerv_sframe_session_free(s);
    fault(m.identity + " still derives media keys after its removal");
  }
  if (const std::string list = take_string(zerv_mls_members(m.mls)); list != "[]") {
    fault(m.identity + " still lists members after its removal: " + list);
  }
  destroy_handles(m);
  std::fill(m.checkpoint.begin(), m.checkpoint.end(), uint8_t{0});
  m.checkpoint.clear();
  m.status = Status::kRemoved;
  ledger_.members[i].removed_at = sched_.now();
}

void Session::save_checkpoint(Member& m) {
  // The host saves the participant once per epoch, right after the epoch began. Never between
  // processing a commit and finalizing it: the held commit is not in the saved state, and the
  // live state has already used up the key that decrypted it, so it could not be processed again.
  auto blob = take(zerv_mls_export_state(m.mls));
  std::fill(m.checkpoint.begin(), m.checkpoint.end(), uint8_t{0});
  if (!blob) {
    m.checkpoint.clear();
    fault("state export failed at " + m.identity + ": " + last_error());
    return;
  }
  m.checkpoint = std::move(*blob);
}

void Session::restart_down(int r) {
  Member& m = m_[r];
  if (m.status != Status::kActive) return;
  // The process goes away, every handle with it. What survives: the saved state of this epoch,
  // and the commit of the announced transition (kept by the host, or fetched again).
  destroy_handles(m);
  m.status = Status::kRestarting;
  ledger_.members[r].restart = {sched_.now(), sched_.now() + kRestartDowntime};
  sched_.after(kRestartDowntime, [this, r] {
    Member& mm = m_[r];
    mm.mls = zerv_mls_restore_state(mm.checkpoint.data(), mm.checkpoint.size());
    restart_up(r);
  });
}

void Session::restart_up(int r) {
  Member& m = m_[r];
  if (m.mls == 0) {
    fault("state restore failed at " + m.identity + ": " + last_error());
    return;
  }
  // A held commit is not part of the saved state: process it again.
  if (!m.held_commit.empty() &&
      zerv_mls_process_message(m.mls, m.held_commit.data(), m.held_commit.size()) !=
          (m.leaving ? 5 : 1)) {
    fault("commit refused after restart at " + m.identity + ": " + last_error());
  }
  // The node joins at the current epoch with the announced transition pending. The restored
  // participant sends nothing until its own update is applied: another copy of this state may
  // have sealed under every key it can reach by following the group.
  m.node = zerv_node_create(m.id, group_id_.data());
  zerv_node_bootstrap_joiner(m.node, zerv_mls_epoch(m.mls), m.pending_tid);
  handle_events(r, zerv_node_drain_events(m.node), {});
  m.vokt = vokt_client_create();
  m.myrk = myrk_client_create();
  m.druv = druv_client_create();
  m.status = Status::kActive;
  m.paused = true;
  m.media_gate = true;
  m.must_update = true;
  constexpr uint16_t kAck = 9;
  if (take(zerv_node_send_control(m.node, m.mls, 0, kAck, 0, 0, nullptr, 0))) {
    fault("the restored " + m.identity + " could send before its update");
  }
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
  auto backlog = std::move(m.backlog);
  m.backlog.clear();
  for (auto& [what, bytes] : backlog) on_control(r, 0, what, bytes);
}

void Session::request_resync(int i) {
  // An unauthenticated frame of another epoch put the node into RESYNCING. Ask the group to
  // confirm its state: the answer brings the node back to ACTIVE. A restored member asks once
  // its update has been applied (it can send nothing before).
  if (m_[i].must_update) return;
  for (const Member& r : m_) {
    if (r.index != i && r.status == Status::kActive && !r.must_update) {
      if (auto req = control(i, kDigestRequest, 0, {})) carry(i, r.index, Carry::kDigest, req);
      return;
    }
  }
}

void Session::key_check() {
  std::vector<int> active;
  for (const Member& m : m_) {
    if (m.status == Status::kActive && m.encryptor != 0) active.push_back(m.index);
  }
  EpochRecord rec;
  rec.epoch = zerv_node_epoch(m_[0].node);
  rec.start = sched_.now();
  for (int s : active) {
    const Member& sender = m_[s];
    rec.members.push_back(sender.id);
    if (zerv_node_epoch(sender.node) != rec.epoch || zerv_mls_epoch(sender.mls) != rec.epoch) {
      fault(sender.identity + " is not in epoch " + std::to_string(rec.epoch));
    }
    const std::string probe_text =
        "key check, epoch " + std::to_string(rec.epoch) + ", from " + sender.identity;
    const Bytes probe = to_bytes(probe_text);
    auto ct = take(zerv_sframe_encrypt(sender.encryptor, probe.data(), probe.size(), nullptr, 0));
    if (ct) note_sframe(rec.epoch, *ct);
    for (int r : active) {
      if (r == s) continue;
      ++rec.key_checks;
      uint32_t from = 0;
      std::optional<Bytes> pt;
      if (ct)
        pt = take(zerv_sframe_decrypt(m_[r].session, ct->data(), ct->size(), nullptr, 0, &from));
      if (!pt || *pt != probe || from != sender.id) ++rec.key_failures;
    }
  }
  ledger_.epochs.push_back(std::move(rec));
  member_check(active);
}

void Session::member_check(const std::vector<int>& members) {
  for (int i : members) {
    const Member& m = m_[i];
    const json list = json::parse(take_string(zerv_mls_members(m.mls)), nullptr, false);
    std::set<int> listed;
    int self = -1;
    bool readable = list.is_array();
    for (const json& entry : readable ? list : json::array()) {
      const auto id = base64_decode(entry.value("identity_b64", ""));
      const auto who = std::find_if(m_.begin(), m_.end(), [&](const Member& o) {
        return id && std::equal(id->begin(), id->end(), o.identity.begin(), o.identity.end());
      });
      readable = readable && who != m_.end() && listed.insert(who->index).second;
      if (readable && entry.value("self", false)) self = who->index;
    }
    if (!readable || listed != in_group_ || self != i) {
      fault(m.identity + "'s member list is not the group: " + list.dump());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Media plane.

bool Session::can_send(const Member& m) const {
  return m.status == Status::kActive && !m.paused && sched_.now() >= m.media_from &&
         sched_.now() < end_;
}

void Session::broadcast_media(int from, Kind kind, Bytes frame, SentPayload payload) {
  auto env = read_envelope(frame);
  if (!env) {
    fault("a sent frame does not read as an envelope");
    return;
  }
  note_frame(frame);
  payload.sender = from;
  payload.kind = kind;
  payload.epoch = env->epoch;
  payload.stream_id = static_cast<uint32_t>(env->stream_id);
  payload.seq = static_cast<uint32_t>(env->seq);
  ++ledger_.members[from].sent[static_cast<size_t>(kind)];
  const int64_t index = static_cast<int64_t>(ledger_.sent.size());
  auto shared = std::make_shared<const Bytes>(std::move(frame));
  for (const Member& r : m_) {
    // A restored member not yet renewed takes no media: its node would refuse it.
    if (r.index == from || r.status != Status::kActive || r.media_gate) continue;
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
  Bytes opus = rng_.bytes(static_cast<size_t>(rng_.between(60, 160)));
  const uint8_t format = static_cast<uint8_t>(m.audio_frames % 3);
  const uint64_t rtp_timestamp = 960 * m.audio_frames++;
  // The media frame is protected end to end with SFrame first; the node seals what carries it.
  auto sealed = take(zerv_sframe_encrypt(m.encryptor, opus.data(), opus.size(), nullptr, 0));
  if (!sealed) {
    fault("SFrame encryption failed at " + m.identity + ": " + last_error());
    return;
  }
  note_sframe(zerv_mls_epoch(m.mls), *sealed);
  const uint32_t tag = next_tag_++;
  auto frame = strip_tag(vokt_client_send(m.vokt, m.node, m.mls, tag, m.id, rtp_timestamp,
                                          sealed->data(), sealed->size(), format),
                         tag, "audio send", i);
  if (!frame) return;
  SentPayload p;
  p.format = format;
  p.content = std::move(opus);
  broadcast_media(i, Kind::kAudio, std::move(*frame), std::move(p));
}

void Session::tick_text(int i) {
  Member& m = m_[i];
  if (!can_send(m)) return;
  const uint64_t message_id = ++m.texts;
  const uint8_t format = static_cast<uint8_t>(message_id % 3);
  const std::string text =
      "Grüße from " + m.identity + ", message " + std::to_string(message_id) + " \"quoted\"";
  const uint32_t tag = next_tag_++;
  auto frame = strip_tag(
      druv_client_send(m.druv, m.node, m.mls, tag, message_id,
                       reinterpret_cast<const uint8_t*>(text.data()), text.size(), format),
      tag, "text send", i);
  if (!frame) return;
  SentPayload p;
  p.format = format;
  p.content = to_bytes(text);
  p.message_id = message_id;
  broadcast_media(i, Kind::kText, std::move(*frame), std::move(p));
}

void Session::tick_signal(int i) {
  Member& m = m_[i];
  if (!can_send(m)) return;
  static constexpr uint32_t kTypes[] = {100, 101, 102, 200, 201, 300, 301, 400};
  const uint64_t n = m.signals++;
  const uint32_t type = kTypes[n % std::size(kTypes)];
  const uint8_t format = static_cast<uint8_t>(n % 3);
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
  const uint32_t role = i == 0 ? 1 : 2;
  const uint32_t tag = next_tag_++;
  auto frame = strip_tag(myrk_client_send_with_args(m.myrk, m.node, m.mls, tag, type, role,
                                                    request_id, args.data(), args.size(), format),
                         tag, "signal send", i);
  if (!frame) return;
  SentPayload p;
  p.format = format;
  p.content = args;
  p.signal_type = type;
  p.role_claim = role;
  p.request_id = request_id;
  broadcast_media(i, Kind::kSignal, std::move(*frame), std::move(p));
}

void Session::deliver_media(int to, const std::shared_ptr<const Bytes>& frame, int64_t payload) {
  Member& m = m_[to];
  if (m.status != Status::kActive) {
    fault("a frame reached " + m.identity + " while it was out of the session");
    return;
  }
  if (m.media_gate) {
    fault("a media frame reached " + m.identity + " before its restarted node's first epoch");
    return;
  }
  if (options_.fault == Fault::kDrop && !fault_used_) {
    fault_used_ = true;  // test-only: the host loses one frame silently
    return;
  }
  handle_events(to, zerv_node_on_wire(m.node, m.mls, frame->data(), frame->size()),
                Context{payload, false});
  m.captured.push_back(frame);
  if (m.captured.size() > kCaptureDepth) m.captured.pop_front();
}

void Session::attack_tick() {
  if (sched_.now() >= end_) return;
  sched_.after(rng_.between(20, 80) * kMs, [this] { attack_tick(); });
  std::vector<int> targets;
  for (const Member& m : m_) {
    if (m.status == Status::kActive) targets.push_back(m.index);
  }
  if (targets.size() < 2) return;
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
      const int64_t outsider = rng_.between(0, 15);
      e.version = outsider == 0 ? 2 : 1;
      e.group_id.assign(group_id_.begin(), group_id_.end());
      if (outsider == 1) e.group_id[0] ^= 0x01;
      e.epoch = zerv_node_epoch(t.node);
      e.transition_id = zerv_node_last_transition_id(t.node);
      e.stream_type = static_cast<uint64_t>(rng_.between(1, 3));
      const uint32_t victim = m_[static_cast<size_t>(targets[static_cast<size_t>(
                                     rng_.between(0, static_cast<int64_t>(targets.size()) - 1))])]
                                  .id;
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

void Session::inject(int target, const Bytes& frame, AttackKind kind) {
  Member& t = m_[target];
  ++ledger_.attack.injected[static_cast<size_t>(kind)];
  ledger_.attack.marks.emplace_back(sched_.now(), target);
  handle_events(target, zerv_node_on_wire(t.node, t.mls, frame.data(), frame.size()),
                Context{-1, true});
}

// ---------------------------------------------------------------------------------------------
// Node events.

void Session::handle_events(int i, char* json_text, const Context& ctx) {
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
    if (kind == "payload_received") {
      outcome = true;
      handle_payload(i, ev, ctx);
    } else if (kind == "error") {
      outcome = true;
      handle_error(i, ev, ctx);
    } else if (kind == "control") {
      handle_control_event(i, ev);
    } else if (kind == "epoch_advanced") {
      Member& m = m_[i];
      // The node moved on EXECUTE (or by the proposer's own hand): merge the commit alongside.
      if (!zerv_mls_finalize_commit(m.mls)) {
        fault("finalize failed at " + m.identity + ": " + last_error());
      }
      m.held_commit.clear();
      m.pending_tid = 0;
      if (m.updating) m.must_update = false;  // its own fresh commit is merged: it may send
      m.updating = false;
      if (m.leaving) {
        leave_group(i);
        return;
      }
      enter_epoch(i);
    } else if (kind == "state_changed") {
      const std::string to = ev.value("to", "");
      if (to == "FAILED") fault(m_[i].identity + "'s node failed");
      if (to == "RESYNCING") {
        ++ledger_.members[i].resyncs;
        if (!m_[i].paused) request_resync(i);  // else once the coming epoch has begun
      }
    }
  }
  if (expects_outcome && !outcome) fault("a frame at " + m_[i].identity + " produced no outcome");
}

void Session::handle_control_event(int i, const json& ev) {
  Member& m = m_[i];
  const uint64_t opcode = ev.value("opcode_code", uint64_t{0});
  const uint32_t tid = ev.value("transition_id", uint32_t{0});
  const int from = index_of(ev.value("from", uint32_t{0}));
  switch (opcode) {
    case kPrepare: {
      m.paused = true;
      m.pending_tid = tid;
      auto args = base64_decode(ev.value("args_b64", ""));
      if (args) {
        auto change = cbor_uint_map_get(*args, 0);
        auto subject = cbor_uint_map_get(*args, 1);
        // The library told the member from the commit; the announcement must agree.
        const bool named = change && *change == static_cast<uint64_t>(Change::kRemove) && subject &&
                           *subject == m.id;
        if (named != m.leaving) fault(m.identity + ": the announced removal and the commit differ");
        m.updating = change && *change == static_cast<uint64_t>(Change::kUpdate) && subject &&
                     *subject == m.id;
      }
      if (m.must_update) return;  // it can send nothing, READY included
      if (auto ready = control(i, kReady, tid, {})) send_control_frame(i, from, ready);
      if (current_ && current_->subject == restart_in_change_subject_ && i == restarted_ &&
          !ledger_.members[i].restart) {
        sched_.after(kRestartAfterReady, [this, i] { restart_down(i); });
      }
      return;
    }
    case kReady:
      if (i == 0 && current_) {
        current_->awaiting_ready.erase(from);
        if (current_->awaiting_ready.empty()) {
          sched_.after(kQuietPhase, [this] { execute_transition(); });
        }
      }
      return;
    case kDigestRequest:
      if (m.must_update) return;  // it can send nothing yet; the requester asks another member
      if (from >= 0 && m_[from].status == Status::kActive) {
        if (auto resp = control(i, kDigestResponse, 0, {})) carry(i, from, Carry::kDigest, resp);
      }
      return;
    default:
      return;  // EXECUTE acted through epoch_advanced; a digest response through state_changed
  }
}

void Session::handle_error(int i, const json& ev, const Context& ctx) {
  const auto code = ev.value("code", uint16_t{0});
  const std::string& name = error_name(code);
  MemberRecord& rec = ledger_.members[i];
  if (ctx.attack) {
    ++ledger_.attack.refused;
    ++rec.attack_refused[name];
    ++ledger_.second(i, sched_.now()).attacks;
    return;
  }
  if (ctx.best_effort) return;  // crossed an epoch change; RESYNCING asks again
  if (ctx.payload < 0) {
    fault("control frame refused at " + m_[i].identity + ": " + ev.value("reason", ""));
    return;
  }
  ++ledger_.second(i, sched_.now()).rejected;
  Outcome& o = ledger_.sent[static_cast<size_t>(ctx.payload)].recipients[i];
  constexpr uint16_t kReplay = 0x0005;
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
  if (ctx.attack) {
    ++ledger_.attack.accepted;
    fault("attack frame accepted at " + m_[i].identity);
    return;
  }
  if (ctx.payload < 0) {
    fault("payload outside a media delivery at " + m_[i].identity);
    return;
  }
  SentPayload& p = ledger_.sent[static_cast<size_t>(ctx.payload)];
  auto plaintext = base64_decode(ev.value("plaintext_b64", ""));
  if (!plaintext) {
    fault("payload_received with bad base64");
    return;
  }
  verify(i, p, *plaintext, ev.value("codec", uint8_t{0}), ev);
}

void Session::verify(int i, SentPayload& p, const Bytes& plaintext, uint8_t codec, const json& ev) {
  Member& m = m_[i];
  Outcome& o = p.recipients[i];
  if (o != Outcome::kPending) {
    fault("a frame was accepted twice at " + m.identity);
    return;
  }
  const Member& sender = m_[p.sender];
  const uint64_t epoch = zerv_node_epoch(m.node);
  bool ok = ev.value("stream_id", uint32_t{0}) == p.stream_id &&
            ev.value("sequence_no", uint32_t{0}) == p.seq && codec == p.format && epoch == p.epoch;
  std::string why = ok ? "" : "header";
  auto accept = [&](char* result) {
    json j = json::parse(take_string(result), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  };
  switch (p.kind) {
    case Kind::kAudio: {
      json r = accept(vokt_client_accept(m.vokt, epoch, plaintext.data(), plaintext.size(), codec));
      // A frame overtaken on the network is "late" to the audio client (behind its source's
      // newest) but arrives whole: what to play is the host's choice.
      const std::string status = r.value("status", "");
      if ((status != "new" && status != "late") || r.value("source", uint32_t{0}) != sender.id) {
        ok = false;
        why = "audio client: " + r.dump();
      }
      // The client judges the payload and hands back the media frame inside it.
      auto sealed = base64_decode(r.value("opus_b64", ""));
      uint32_t from = 0;
      std::optional<Bytes> opus;
      if (sealed) {
        opus =
            take(zerv_sframe_decrypt(m.session, sealed->data(), sealed->size(), nullptr, 0, &from));
      }
      if (opus && options_.fault == Fault::kCorrupt && !fault_used_ && !opus->empty()) {
        fault_used_ = true;  // test-only: one payload arrives altered
        (*opus)[0] ^= 0x01;
      }
      if (!opus || *opus != p.content || from != sender.id) {
        ok = false;
        why = opus ? "audio frame differs" : "SFrame: " + last_error();
      }
      break;
    }
    case Kind::kText: {
      json r = accept(druv_client_accept(m.druv, epoch, plaintext.data(), plaintext.size(), codec));
      if (r.value("status", "") != "new" || r.value("sender", uint32_t{0}) != sender.id ||
          r.value("message_id", uint64_t{0}) != p.message_id ||
          r.value("text", "") != std::string(p.content.begin(), p.content.end())) {
        ok = false;
        why = "text client: " + r.dump();
      }
      break;
    }
    case Kind::kSignal: {
      json r = accept(myrk_client_accept(m.myrk, epoch, plaintext.data(), plaintext.size(), codec));
      if (r.value("status", "") != "new" || r.value("signal_code", uint32_t{0}) != p.signal_type ||
          r.value("sender", uint32_t{0}) != sender.id ||
          r.value("role_claim", uint32_t{0}) != p.role_claim ||
          r.value("request_id", uint32_t{0}) != p.request_id) {
        ok = false;
        why = "signal client: " + r.dump();
      }
      break;
    }
  }
  if (ok) {
    o = Outcome::kDelivered;
    uint32_t& newest = newest_seq_[{i, p.epoch, p.stream_id}];
    if (p.seq < newest) {
      ++ledger_.members[i].reordered;
    } else {
      newest = p.seq;
    }
    ++ledger_.members[i].delivered[static_cast<size_t>(p.kind)];
    ++ledger_.second(i, sched_.now()).delivered;
  } else {
    o = Outcome::kAltered;
    fault(std::string(kKindNames[static_cast<size_t>(p.kind)]) + " payload from " +
          sender.identity + " altered at " + m.identity + ": " + why);
  }
}

}  // namespace zerv::sim
