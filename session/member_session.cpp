/*
 * Runs one member's side of a group session: it ties an MLS participant to a node that frames and
 * orders traffic, agrees group changes with the other members by control messages, and keys media
 * per epoch. Inbound bytes go through receive to the node, whose events drain_node hands to the
 * payload, control and epoch handlers; outbound bytes collect in a queue the host empties with
 * next_outgoing, and news for the host gathers as JSON read with take_events_json. A proposal
 * becomes a transition: PREPARE carries the commit, members answer READY, the proposer sends
 * EXECUTE, and the epoch change renews roster, media keys and fences. tick advances the clock that
 * drives every deadline and retry and releases waiting proposals and messages. A member that may
 * not send asks another member to sponsor an update commit before it takes part again.
 */
#include "session/member_session.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <variant>

#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "mls/engine/codec.h"
#include "mls/engine/key_package.h"
#include "mls/engine/messages.h"
#include "session/participant_keys.h"
#include "sframe/kdf.h"
#include "wire/envelope.h"

namespace zerv::session {
namespace {

using node::ControlOpcode;

// Media keys: SFrame with AES-128-GCM, keyed per epoch from this label; the KID is the member id.
constexpr std::string_view kMediaLabel = "zerv session media";
constexpr sframe::Suite kMediaSuite = sframe::Suite::kAes128GcmSha256;

// A restored member's request for a sponsor: this byte, its member id, the sponsor's (both u32
// big-endian), then its update commit. MLS messages start with 0x00, frames with a CBOR map.
constexpr uint8_t kUpdateRequestTag = 0xF0;
// One tag byte plus two u32 fields: 1 + 4 + 4 = 9 bytes before the commit.
constexpr size_t kUpdateRequestHeader = 9;

// Written as the "magic" field of every save; restore refuses any input whose magic differs.
constexpr std::string_view kSaveMagic = "zerv-session-v1";

// Appends v big-endian: 0x01020304 gives the bytes 01 02 03 04.
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Reads four bytes big-endian; callers make sure four bytes are there.
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A session member's MLS identity: the member id as u32 big-endian, then the host's identity
// bytes. split_identity reverses it, propose rebuilds it to name a leaf, and restore compares the
// saved participant against it.
Bytes mls_identity(uint32_t member_id, ByteView identity) {
  Bytes out;
  out.reserve(4 + identity.size());
  put_u32(out, member_id);
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

// A session member's MLS identity read back: member id, then the host's identity.
std::optional<std::pair<uint32_t, Bytes>> split_identity(ByteView mls_id) {
  // A member id plus at least one host identity byte, since create refuses an empty identity.
  if (mls_id.size() < 5) return std::nullopt;
  return std::make_pair(get_u32(mls_id.data()), Bytes(mls_id.begin() + 4, mls_id.end()));
}

// The MLS identity inside a key package, bare or wrapped in an MLSMessage.
std::optional<Bytes> key_package_identity(ByteView kp) {
  std::optional<mls::KeyPackage> decoded;
  // The bare form is tried first, then an MLSMessage that holds a key package.
  if (auto bare = mls::decode_all<mls::KeyPackage>(kp)) {
    decoded = std::move(*bare);
  } else if (auto wrapped = mls::decode_all<mls::MLSMessage>(kp)) {
    if (auto* k = std::get_if<mls::KeyPackage>(&wrapped->content)) decoded = std::move(*k);
  }
  if (!decoded) return std::nullopt;
  // Only a basic credential yields an identity here; any other credential kind gives none.
  const auto* basic = std::get_if<mls::BasicCredential>(&decoded->leaf_node.credential.content);
  if (basic == nullptr) return std::nullopt;
  return basic->identity;
}

std::string_view change_name(Change c) {
  switch (c) {
    case Change::kAdd:
      return "add";
    case Change::kRemove:
      return "remove";
    case Change::kUpdate:
      return "update";
  }
  return "unknown";
}

// PREPARE_TRANSITION's arguments: {"change": 1 add | 2 remove | 3 update, "subject": the member
// id added, removed or updated, "commit": the commit}.
Bytes encode_prepare(Change change, uint32_t subject, ByteView commit) {
  cbor::Writer w;
  // Room for the map header, the three keys, both integers and the byte-string header, with the
  // commit on top.
  w.reserve(40 + commit.size());
  w.map(3);
  w.text("change");
  w.uint(static_cast<uint8_t>(change));
  w.text("subject");
  w.uint(subject);
  w.text("commit");
  w.bytes(commit);
  return w.take();
}

struct Prepare {
  Change change = Change::kAdd;
  uint32_t subject = 0;
  Bytes commit;
};

Result<Prepare> decode_prepare(ByteView args) {
  uint8_t change = 0;
  Prepare p;
  const cbor::Field fields[] = {cbor::field("change", change), cbor::field("subject", p.subject),
                                cbor::field("commit", p.commit)};
  cbor::Reader r(args);
  if (auto ok = cbor::read_record(r, fields); !ok) return fail("prepare: " + ok.error().message);
  // Only 1 to 3 pass, so the cast below always lands on a named Change.
  if (change < 1 || change > 3) return fail("prepare: unknown change " + std::to_string(change));
  p.change = static_cast<Change>(change);
  return p;
}

// Builds one JSON object whose first key is kind; body, when given, writes more keys into the same
// object.
std::string json_event(std::string_view kind, const std::function<void(json::Writer&)>& body) {
  json::Writer w;
  w.begin_object().key("kind").string(kind);
  if (body) body(w);
  w.end_object();
  return w.take();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle.

MemberSession::MemberSession(std::unique_ptr<mls::MlsParticipant> participant, Bytes identity,
                             uint32_t member_id, const Options& options)
    : participant_(std::move(participant)),
      identity_(std::move(identity)),
      member_id_(member_id),
      options_(options) {}

MemberSession::~MemberSession() = default;

Result<std::unique_ptr<MemberSession>> MemberSession::create(ByteView identity, uint32_t member_id,
                                                             const Options& options) {
  // Member ids run from 1 to node::kMaxMemberId; 0 is used for roster leaves that belong to no
  // session member.
  if (member_id == 0 || member_id > node::kMaxMemberId) {
    return fail("session: member id must be 1 to " + std::to_string(node::kMaxMemberId));
  }
  if (identity.empty() || identity.size() > kMaxIdentityBytes) {
    return fail("session: identity must be 1 to " + std::to_string(kMaxIdentityBytes) + " bytes");
  }
  // The member id is part of the MLS identity, which is how other members read it back from key
  // packages and credentials.
  auto participant = mls::MlsParticipant::create(mls_identity(member_id, identity));
  if (!participant) return std::unexpected(participant.error());
  return std::unique_ptr<MemberSession>(
      new MemberSession(std::make_unique<mls::MlsParticipant>(std::move(*participant)),
                        Bytes(identity.begin(), identity.end()), member_id, options));
}

Result<void> MemberSession::create_group() {
  // A member that already has a node, or was removed, cannot start another group.
  if (node_ != nullptr || removed_) return fail("session: already in a group");
  // The creator's node starts at the participant's epoch with no pending transition; the joined
  // event comes before enter_epoch derives media keys.
  start_node(participant_->epoch(), 0, true);
  event(json_event("joined", [&](json::Writer& w) { w.key("epoch").uint(epoch()); }));
  enter_epoch();
  return {};
}

Result<Bytes> MemberSession::key_package() const {
  // A key package is only offered before joining; once a node exists it is refused.
  if (node_ != nullptr) return fail("session: already in a group");
  return participant_->key_package();
}

uint64_t MemberSession::epoch() const { return participant_->epoch(); }

Result<Bytes> MemberSession::epoch_authenticator() const {
  if (!in_group()) return fail("session: not in a group");
  const ByteView a = participant_->group().epoch_authenticator();
  return Bytes(a.begin(), a.end());
}

std::string_view MemberSession::status() const {
  // Checked in order: removed outranks everything, then having no node, then being unable to send,
  // then a transition in progress.
  if (removed_) return "removed";
  if (node_ == nullptr) return "waiting";
  if (!participant_->may_send()) return "fenced";
  if (transition_) return "transition";
  return "active";
}

void MemberSession::start_node(uint64_t epoch, uint32_t pending_tid, bool creator) {
  node::GroupId gid{};
  const Bytes& id = participant_->group_id();
  // The node's group id is the MLS group id cut to GroupId's size, or zero-padded when shorter.
  std::copy_n(id.begin(), std::min(id.size(), gid.size()), gid.begin());
  node_ = std::make_unique<node::Node>(member_id_, gid);
  if (creator) {
    node_->bootstrap_creator(epoch);
  } else {
    node_->bootstrap_joiner(epoch, pending_tid);
  }
  node_->take_events();  // its way to ACTIVE is no news to the host
  // The roster is read once the node exists, so member() lookups work for the first frames that
  // arrive.
  set_roster(read_roster());
}

// ---------------------------------------------------------------------------------------------
// Roster.

std::vector<MemberSession::Member> MemberSession::read_roster() const {
  std::vector<Member> out;
  // Roster order follows the participant's member list.
  for (const mls::MemberEntry& m : participant_->members()) {
    const auto* basic = std::get_if<mls::BasicCredential>(&m.credential->content);
    auto split = basic ? split_identity(basic->identity) : std::nullopt;
    // A leaf that is no session member (its identity names no member id) is listed as id 0.
    out.push_back(split ? Member{split->first, std::move(split->second), m.self}
                        : Member{0, {}, m.self});
  }
  return out;
}

std::vector<MemberSession::Member> MemberSession::set_roster(std::vector<Member> roster) {
  roster_index_.clear();
  // try_emplace keeps the first index for a repeated member id, such as 0 for non-session leaves
  // or a duplicated id, so member() returns the first such entry.
  for (size_t i = 0; i < roster.size(); ++i) roster_index_.try_emplace(roster[i].member_id, i);
  // Returns the previous roster, which on_epoch_advanced diffs against the new one.
  return std::exchange(roster_, std::move(roster));
}

const MemberSession::Member* MemberSession::member(uint32_t member_id) const {
  const auto it = roster_index_.find(member_id);
  return it == roster_index_.end() ? nullptr : &roster_[it->second];
}

std::string MemberSession::members_json() const {
  json::Writer w;
  w.begin_array();
  for (const Member& m : roster_) {
    w.begin_object()
        .key("member_id")
        .uint(m.member_id)
        .key("identity_b64")
        .base64(m.identity)
        .key("self")
        .boolean(m.self)
        .end_object();
  }
  return w.end_array().take();
}

// ---------------------------------------------------------------------------------------------
// Output.

void MemberSession::queue(Plane plane, uint32_t to, Bytes bytes) {
  // Address 0 is used for frames meant for the whole group, a member id for a reply or Welcome to
  // one member.
  outgoing_.push_back(Outgoing{plane, to, std::move(bytes)});
}

std::optional<Outgoing> MemberSession::next_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  // First in, first out: bytes leave in the order they were queued.
  Outgoing o = std::move(outgoing_.front());
  outgoing_.pop_front();
  return o;
}

void MemberSession::event(std::string json) {
  // events_ holds the JSON objects joined by commas without brackets; take_events_json wraps them.
  if (!events_.empty()) events_ += ',';
  events_ += json;
}

void MemberSession::error_event(std::string_view source, std::string_view reason) {
  event(json_event("error", [&](json::Writer& w) {
    w.key("source").string(source).key("reason").string(reason);
  }));
}

std::string MemberSession::take_events_json() {
  // An empty buffer yields "[]".
  std::string out = "[" + events_ + "]";
  events_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Proposals and transitions.

Result<void> MemberSession::propose_add(ByteView key_package) {
  if (!in_group()) return fail("session: not in a group");
  const auto id = key_package_identity(key_package);
  const auto split = id ? split_identity(*id) : std::nullopt;
  if (!split) return fail("session: the key package is not a session member's");
  // split_identity can read an id of 0 or beyond the limit from a key package; both are refused
  // here.
  if (split->first == 0 || split->first > node::kMaxMemberId) {
    return fail("session: the key package names member id 0 or one too large");
  }
  // Checked again in propose, since the roster can change while the proposal waits in the queue.
  if (member(split->first) != nullptr) {
    return fail("session: member id " + std::to_string(split->first) + " is in the group already");
  }
  // kMaxQueued bounds the waiting proposals; beyond it the call fails and nothing is queued.
  if (proposals_.size() >= kMaxQueued) return fail("session: too many proposals waiting");
  proposals_.push_back(Proposal{Change::kAdd, Bytes(key_package.begin(), key_package.end())});
  maybe_propose();
  return {};
}

Result<void> MemberSession::propose_remove(ByteView identity) {
  if (!in_group()) return fail("session: not in a group");
  // Compares host identities, not MLS identities; the roster lookup and the self check both use
  // this.
  auto same = [&](const Bytes& b) { return std::ranges::equal(b, identity); };
  if (same(identity_)) return fail("session: a member cannot remove itself");
  const auto it = std::find_if(roster_.begin(), roster_.end(),
                               [&](const Member& m) { return same(m.identity); });
  if (it == roster_.end()) return fail("session: no member has this identity");
  if (proposals_.size() >= kMaxQueued) return fail("session: too many proposals waiting");
  proposals_.push_back(Proposal{Change::kRemove, Bytes(identity.begin(), identity.end())});
  maybe_propose();
  return {};
}

Result<void> MemberSession::propose_update() {
  if (!in_group()) return fail("session: not in a group");
  // A member that may not send cannot propose its own update; it gets one through a sponsor
  // instead.
  if (!participant_->may_send()) return fail(std::string(mls::kRestoredSendText));
  if (proposals_.size() >= kMaxQueued) return fail("session: too many proposals waiting");
  proposals_.push_back(Proposal{Change::kUpdate, {}});
  maybe_propose();
  return {};
}

void MemberSession::maybe_propose() {
  // A failed proposal raises proposal_failed and the loop moves to the next; a successful one sets
  // transition_, which ends the loop, so at most one transition starts per call. Proposals also
  // wait while the node is not ACTIVE, holds a pending transition, or the epoch is still settling.
  while (in_group() && !transition_ && !proposals_.empty() && participant_->may_send() &&
         !duplicate_id_ && node_->state() == node::NodeState::kActive &&
         node_->pending_transition_id() == 0 && now_ >= media_from_) {
    Proposal p = std::move(proposals_.front());
    proposals_.pop_front();
    propose(std::move(p), 0);
  }
}

// sponsored non-zero marks a commit this member processed for that restored member: the transition
// is owned, but author stays false and no proposal is kept for requeueing.
void MemberSession::propose(Proposal p, uint32_t sponsored) {
  Transition t;
  t.tid = next_tid();
  t.proposer = member_id_;
  t.change = p.change;
  t.own = true;
  Bytes commit;
  auto failed = [&](std::string_view reason) {
    event(json_event("proposal_failed", [&](json::Writer& w) {
      w.key("change").string(change_name(p.change)).key("reason").string(reason);
    }));
  };
  if (sponsored != 0) {
    // Another member's update, already processed and held here.
    t.subject = sponsored;
    commit = std::move(p.data);
  } else if (p.change == Change::kAdd) {
    // Repeated because the roster may have changed since propose_add accepted the key package.
    const auto split = split_identity(key_package_identity(p.data).value_or(Bytes{}));
    if (!split || member(split->first) != nullptr) {
      return failed("the key package's member id is in the group already");
    }
    auto out = participant_->invite_full(p.data);
    if (!out) return failed(out.error().message);
    uint32_t n = 0;
    // invite_full returns a 4-byte commit length, the commit, then the Welcome for the joiner:
    // with length 100 and 350 bytes in all, bytes 4 to 103 are the commit and the last 246 the
    // Welcome.
    if (out->size() >= 4) std::memcpy(&n, out->data(), 4);  // little-endian commit length
    // The size check comes first, so out->size() - 4 cannot wrap; a bad length clears the pending
    // commit before failing.
    if (out->size() < 4 || out->size() - 4 < n) {
      (void)participant_->clear_pending_commit();
      return failed("the invitation came back malformed");
    }
    commit.assign(out->begin() + 4, out->begin() + 4 + n);
    t.welcome.assign(out->begin() + 4 + n, out->end());
    t.subject = split->first;
    t.author = true;
  } else if (p.change == Change::kRemove) {
    // Found by host identity as it stands now; the member may have left since the request.
    const auto it = std::find_if(roster_.begin(), roster_.end(),
                                 [&](const Member& m) { return m.identity == p.data; });
    if (it == roster_.end()) return failed("no member has this identity any more");
    t.subject = it->member_id;
    // The MLS identity is rebuilt from member id and host identity to name the leaf to remove.
    auto out = participant_->remove_identity(mls_identity(it->member_id, it->identity));
    if (!out) return failed(out.error().message);
    commit = std::move(*out);
    t.author = true;
  } else {
    auto out = participant_->update();
    if (!out) return failed(out.error().message);
    commit = std::move(*out);
    t.subject = member_id_;
    t.author = true;
  }

  auto prepare = control(ControlOpcode::kPrepareTransition, t.tid,
                         encode_prepare(t.change, t.subject, commit));
  // Without a PREPARE the pending commit is cleared, so the participant holds no commit that no
  // transition owns.
  if (!prepare) {
    (void)participant_->clear_pending_commit();
    return failed(prepare.error().message);
  }
  queue(Plane::kReliable, 0, std::move(*prepare));
  // READY is awaited from each session member other than this one and the fenced ones, which
  // cannot answer; a joiner is not in the roster yet, so for an add the subject is never awaited
  // anyway.
  for (const Member& m : roster_) {
    if (m.member_id == 0 || m.member_id == member_id_ || fenced_.contains(m.member_id)) continue;
    // The member leaving or renewing its keys need not answer.
    if (t.change != Change::kAdd && m.member_id == t.subject) continue;
    t.awaiting.insert(m.member_id);
  }
  // The deadline for every READY to arrive, counted from now.
  t.deadline = now_ + options_.ready_timeout_ms;
  // With nobody to wait for, EXECUTE is scheduled after the quiet period right away; otherwise the
  // last READY schedules it.
  if (t.awaiting.empty()) t.execute_at = now_ + options_.quiet_ms;
  // Only own proposals are kept, so abandon or a lost race can put them back at the queue front.
  if (sponsored == 0) t.proposal = std::move(p);
  transition_ = std::move(t);
  event(json_event("transition_started", [&](json::Writer& w) {
    w.key("transition_id").uint(transition_->tid).key("proposer").uint(member_id_);
    w.key("change").string(change_name(transition_->change));
    w.key("subject").uint(transition_->subject);
  }));
}

void MemberSession::abandon(std::string_view reason, bool requeue_own) {
  // No transition means nothing to abandon and no event.
  if (!transition_) return;
  (void)participant_->clear_pending_commit();
  // The node's pending transition is dropped only if it is this one, so another tid the node holds
  // stays.
  if (node_->pending_transition_id() == transition_->tid) node_->abandon_transition();
  const Transition t = std::move(*transition_);
  transition_.reset();
  event(json_event("transition_aborted", [&](json::Writer& w) {
    w.key("transition_id").uint(t.tid).key("proposer").uint(t.proposer);
    w.key("change").string(change_name(t.change)).key("reason").string(reason);
    w.key("missing").begin_array();
    for (uint32_t id : t.awaiting) w.uint(id);
    w.end_array();
  }));
  // Only when the caller asks and the proposal was this member's own; sponsored or foreign
  // transitions keep none.
  if (requeue_own && t.proposal) proposals_.push_front(std::move(*t.proposal));
  // The proposer's own update request, if any, is void: it is built again when due.
  update_retry_at_ = now_;
}

void MemberSession::on_prepare(const node::ControlReceived& c) {
  // The node keeps the lowest member id among proposals of one transition: only that one counts.
  if (node_->pending_transition_id() != c.transition_id || node_->proposer() != c.sender) return;
  // restore leaves proposer at 0, so a PREPARE with the restored tid fills in the real proposer
  // here.
  if (transition_ && transition_->tid == c.transition_id &&
      (transition_->proposer == c.sender || transition_->proposer == 0)) {
    // A second copy; or the PREPARE of the transition a restored member held its commit for.
    transition_->proposer = c.sender;
    return;
  }
  if (transition_) {
    // Ours, or another proposer's, lost to this one: its commit (ours or held) is dropped.
    const bool own = transition_->own;
    // A lost own proposal is reported and put back at the front; a held or foreign one is just
    // dropped.
    if (own) {
      event(json_event("proposal_deferred", [&](json::Writer& w) {
        w.key("change").string(change_name(transition_->change));
        w.key("reason").string("member " + std::to_string(c.sender) +
                               " proposed a transition at the same time");
      }));
      if (transition_->proposal) proposals_.push_front(std::move(*transition_->proposal));
    }
    transition_.reset();
    (void)participant_->clear_pending_commit();
  }

  Transition t;
  t.tid = c.transition_id;
  t.proposer = c.sender;
  // This member waits for EXECUTE, so it runs on the execute timeout, not the ready one.
  t.deadline = now_ + options_.execute_timeout_ms;
  auto prepare = decode_prepare(c.args);
  bool ready = false;
  if (!prepare) {
    error_event("transition", prepare.error().message);
  } else {
    t.change = prepare->change;
    t.subject = prepare->subject;
    // The PREPARE is this member's own sponsored update when it carries, byte for byte, the commit
    // last sent to a sponsor.
    t.author = !update_commit_.empty() && prepare->commit == update_commit_;
    if (t.author) {
      ready = true;  // the group runs this member's own update: its commit is the pending one
    } else {
      (void)participant_->clear_pending_commit();  // an update request of ours is void now
      update_commit_.clear();
      // The commit must end up held, possibly one that removes this member, until EXECUTE arrives;
      // anything else is reported, the held commit cleared, and no READY is sent.
      auto processed = participant_->process_message(prepare->commit);
      if (!processed || (*processed != mls::ProcessResult::kCommitHeld &&
                         *processed != mls::ProcessResult::kCommitRemovesSelf)) {
        error_event("commit",
                    processed ? "the transition carries no commit" : processed.error().message);
        (void)participant_->clear_pending_commit();
      } else {
        ready = true;
      }
    }
  }
  // The transition is recorded even when its commit failed, so its deadline and an ABORT still
  // apply; only READY is held back.
  transition_ = std::move(t);
  event(json_event("transition_started", [&](json::Writer& w) {
    w.key("transition_id").uint(transition_->tid).key("proposer").uint(transition_->proposer);
    w.key("change").string(change_name(transition_->change));
    w.key("subject").uint(transition_->subject);
  }));
  // A restored member cannot answer: the proposer does not wait for it.
  if (ready && !transition_->author && participant_->may_send() && !duplicate_id_) {
    // READY goes to the proposer alone. The author of the update does not answer either: its
    // sponsor left it out of awaiting.
    if (auto r = control(ControlOpcode::kReadyForTransition, c.transition_id, {})) {
      queue(Plane::kReliable, c.sender, std::move(*r));
    }
  }
}

void MemberSession::on_control(const node::ControlReceived& c) {
  switch (static_cast<ControlOpcode>(c.opcode)) {
    case ControlOpcode::kPrepareTransition:
      on_prepare(c);
      return;
    case ControlOpcode::kReadyForTransition:
      // READY counts only for this member's own current transition and only once per sender, since
      // erase returns 0 for a repeat or an unexpected sender. With awaiting {2, 5}, READY from 5
      // leaves {2}; READY from 2 empties it and sets execute_at to now plus quiet_ms.
      if (transition_ && transition_->own && transition_->tid == c.transition_id &&
          transition_->awaiting.erase(c.sender) > 0 && transition_->awaiting.empty()) {
        transition_->execute_at = now_ + options_.quiet_ms;
      }
      return;
    case ControlOpcode::kAbortTransition:
      // The node has dropped the pending transition already (only its proposer may abort it).
      if (transition_ && !transition_->own && transition_->tid == c.transition_id &&
          transition_->proposer == c.sender) {
        // The transition was another member's, so there is no own proposal to requeue.
        abandon("aborted by its proposer", false);
      }
      return;
    case ControlOpcode::kGroupStateDigestRequest:
      // Answers only a roster member, and only while this member may send and its id is unique.
      if (participant_->may_send() && !duplicate_id_ && member(c.sender) != nullptr) {
        if (auto r = control(ControlOpcode::kGroupStateDigestResponse, 0, {})) {
          queue(Plane::kReliable, c.sender, std::move(*r));
        }
      }
      return;
    default:
      return;  // EXECUTE acts through the epoch change; a digest response through the state
  }
}

void MemberSession::check_timers() {
  if (!in_group()) return;
  if (transition_ && transition_->deadline == 0) {
    // A zero deadline starts here, from the current clock, with the timeout picked by whether the
    // transition is own.
    transition_->deadline =
        now_ + (transition_->own ? options_.ready_timeout_ms : options_.execute_timeout_ms);
  }
  if (transition_ && transition_->own) {
    // Due EXECUTE: it is broadcast, then the node applies the transition locally, and only then is
    // the Welcome queued for the joiner.
    if (transition_->execute_at && now_ >= *transition_->execute_at) {
      const uint32_t tid = transition_->tid;
      auto exec = control(ControlOpcode::kExecuteTransition, tid, {});
      if (!exec) {
        error_event("transition", exec.error().message);
        // The transition stays and execute_at stays due, so the next tick sends EXECUTE again.
        return;
      }
      queue(Plane::kReliable, 0, std::move(*exec));
      // Welcome and subject are copied out first because drain_node runs on_epoch_advanced, which
      // resets transition_.
      Bytes welcome = std::move(transition_->welcome);
      const uint32_t joiner = transition_->subject;
      node_->apply_transition(tid);
      drain_node();
      if (!welcome.empty()) queue(Plane::kReliable, joiner, std::move(welcome));
    } else if (!transition_->execute_at && now_ >= transition_->deadline) {
      if (auto abort = control(ControlOpcode::kAbortTransition, transition_->tid, {})) {
        queue(Plane::kReliable, 0, std::move(*abort));
      }
      abandon("no READY from every member in time", false);
    }
  } else if (transition_ && now_ >= transition_->deadline) {
    // Another member's transition whose EXECUTE never came is dropped locally only.
    abandon("no EXECUTE from the proposer in time", false);
  }
  // Executing or abandoning can have ended membership, which stops the retries below.
  if (removed_ || !in_group()) return;
  // A member that may not send keeps asking for a sponsored update, but never during a transition.
  if (!participant_->may_send() && !transition_ && now_ >= update_retry_at_) request_update();
  if (node_->state() == node::NodeState::kResyncing && now_ >= resync_retry_at_) request_resync();
}

// ---------------------------------------------------------------------------------------------
// Restarts and resynchronisation.

void MemberSession::request_update() {
  (void)participant_->clear_pending_commit();
  // Any earlier request is void: the pending commit is cleared and a fresh one is built, so a late
  // PREPARE with the old commit no longer matches update_commit_.
  update_commit_.clear();
  std::vector<uint32_t> others;
  for (const Member& m : roster_) {
    // Candidate sponsors are every session member except this one; fenced members are not excluded
    // here.
    if (m.member_id != 0 && m.member_id != member_id_) others.push_back(m.member_id);
  }
  auto commit = participant_->update();
  if (!commit) {
    error_event("update", commit.error().message);
    // A failed update is reported and retried after retry_ms.
    update_retry_at_ = now_ + options_.retry_ms;
    return;
  }
  if (others.empty()) {
    // Alone in the group: nobody to agree with, the commit is merged at once.
    node_->apply_transition(next_tid());
    drain_node();
    return;
  }
  // Each attempt asks the next member in turn, so one that is gone does not stall it.
  const uint32_t sponsor = others[update_attempt_++ % others.size()];
  Bytes request{kUpdateRequestTag};
  put_u32(request, member_id_);
  put_u32(request, sponsor);
  request.insert(request.end(), commit->begin(), commit->end());
  // Kept so the PREPARE a sponsor sends with this commit is recognised in on_prepare as this
  // member's own.
  update_commit_ = std::move(*commit);
  queue(Plane::kReliable, sponsor, std::move(request));
  // If no PREPARE comes in time, the next request goes to the next member in turn.
  update_retry_at_ = now_ + options_.retry_ms;
}

void MemberSession::on_update_request(ByteView bytes) {
  // At least one commit byte must follow the 9-byte header.
  if (bytes.size() <= kUpdateRequestHeader) return;
  // Requester at offset 1, sponsor at offset 5, matching request_update's layout.
  const uint32_t requester = get_u32(bytes.data() + 1);
  const uint32_t sponsor = get_u32(bytes.data() + 5);
  // Only the named sponsor acts, and only for another member in its roster.
  if (sponsor != member_id_ || requester == member_id_ || member(requester) == nullptr) return;
  // Busy, or unable to send: the requester asks again, the next time perhaps another member.
  if (transition_ || !participant_->may_send() || duplicate_id_ ||
      node_->state() != node::NodeState::kActive || node_->pending_transition_id() != 0 ||
      now_ < media_from_) {
    return;
  }
  const ByteView commit = bytes.subspan(kUpdateRequestHeader);
  auto processed = participant_->process_message(commit);
  // The commit must be one this member can hold; it stays pending until EXECUTE.
  if (!processed || *processed != mls::ProcessResult::kCommitHeld) {
    error_event("update request", processed ? "not a commit" : processed.error().message);
    (void)participant_->clear_pending_commit();
    return;
  }
  // Fencing keeps the requester out of READY waits and resync targets until enter_epoch clears
  // fenced_.
  fenced_.insert(requester);
  propose(Proposal{Change::kUpdate, Bytes(commit.begin(), commit.end())}, requester);
}

void MemberSession::request_resync() {
  // Set before any return, so every early exit still waits retry_ms before the next try.
  resync_retry_at_ = now_ + options_.retry_ms;
  if (!participant_->may_send() || duplicate_id_) return;
  std::vector<uint32_t> others;
  for (const Member& m : roster_) {
    // Fenced members are skipped, since they cannot answer a digest request.
    if (m.member_id != 0 && m.member_id != member_id_ && !fenced_.contains(m.member_id)) {
      others.push_back(m.member_id);
    }
  }
  if (others.empty()) return;
  // Rotates like the sponsor choice; drain_node restarts the count each time RESYNCING is entered.
  const uint32_t to = others[resync_attempt_++ % others.size()];
  if (auto r = control(ControlOpcode::kGroupStateDigestRequest, 0, {})) {
    queue(Plane::kReliable, to, std::move(*r));
  }
}

// ---------------------------------------------------------------------------------------------
// Epochs.

void MemberSession::enter_epoch() {
  // Old keys go first, so a failed derivation leaves none: sending refuses and incoming audio is
  // reported.
  media_out_.reset();
  media_in_.reset();
  const uint64_t e = participant_->epoch();
  const ByteView label = as_bytes(kMediaLabel);
  // One base key per epoch, from the participant, the media label and the epoch; the member id
  // then picks each sender's key.
  if (auto base = sframe::derive_base_key(*participant_, label, e)) {
    // Decryption is set up even for a member that may not send, so it still receives media.
    media_in_ = std::make_unique<sframe::SframeSession>(*base, e, kMediaSuite);
    if (participant_->may_send() && !duplicate_id_) {
      media_out_ = sframe::SframeEncryptor::create(*base, e, member_id_, kMediaSuite);
    }
  } else {
    error_event("media keys", base.error().message);
  }
  // New proposals, held messages, sponsored updates and media all wait settle_ms after each epoch
  // change.
  media_from_ = now_ + options_.settle_ms;
  // Fences, sponsor rotation and the update retry all reset per epoch: a restored member asks
  // again at once.
  fenced_.clear();
  update_attempt_ = 0;
  update_retry_at_ = now_;
}

void MemberSession::on_epoch_advanced() {
  // Taken out first, so the epoch_changed event can still name its change after transition_ is
  // reset.
  std::optional<Transition> t = std::move(transition_);
  transition_.reset();
  update_commit_.clear();
  if (auto ok = participant_->finalize_commit(); !ok) {
    error_event("transition", ok.error().message);
  }
  // A commit removed this member: keys, queues and roster are all cleared and nothing more is
  // sent.
  if (participant_->removed()) {
    removed_ = true;
    media_in_.reset();
    media_out_.reset();
    proposals_.clear();
    held_.clear();
    set_roster({});
    event(json_event("removed", [&](json::Writer& w) { w.key("epoch").uint(node_->epoch()); }));
    return;
  }
  if (participant_->epoch() != node_->epoch()) {
    // The group moved on under a commit this member could not process: it cannot follow.
    removed_ = true;
    event(json_event("removed", [&](json::Writer& w) {
      w.key("epoch").uint(node_->epoch());
      w.key("reason").string("the group moved to epoch " + std::to_string(node_->epoch()) +
                             " under a commit this member could not process");
    }));
    return;
  }
  // set_roster hands back the old roster for the diff below.
  const std::vector<Member> before = set_roster(read_roster());
  event(json_event("epoch_changed", [&](json::Writer& w) {
    w.key("epoch").uint(participant_->epoch());
    w.key("transition_id").uint(node_->last_transition_id());
    w.key("change");
    // With no transition, the change reads as update, as for a lone member's update merged in
    // request_update.
    t ? w.string(change_name(t->change)) : w.string("update");
  }));
  // Each roster as a sorted set of (member id, identity): the difference in O(n log n).
  using Key = std::pair<uint32_t, ByteView>;
  auto less = [](const Key& a, const Key& b) {
    return a.first != b.first ? a.first < b.first
                              : std::ranges::lexicographical_compare(a.second, b.second);
  };
  auto keys = [&](const std::vector<Member>& list) {
    std::vector<Key> out;
    out.reserve(list.size());
    for (const Member& m : list) out.emplace_back(m.member_id, m.identity);
    std::ranges::sort(out, less);
    return out;
  };
  const std::vector<Key> old_keys = keys(before), new_keys = keys(roster_);
  auto contains = [&](const std::vector<Key>& list, const Member& m) {
    const Key k{m.member_id, m.identity};
    const auto it = std::ranges::lower_bound(list, k, less);
    // Same id and same identity bytes count as present. With old {(2,a),(3,b)} and new
    // {(2,a),(4,c)}, 4 joined and 3 left; an id whose identity changed counts as both.
    return it != list.end() && it->first == k.first && std::ranges::equal(it->second, k.second);
  };
  for (const Member& m : roster_) {
    if (!contains(old_keys, m)) {
      event(json_event("member_joined", [&](json::Writer& w) {
        w.key("member_id").uint(m.member_id).key("identity_b64").base64(m.identity);
      }));
    }
  }
  for (const Member& m : before) {
    if (!contains(new_keys, m)) {
      event(json_event("member_left", [&](json::Writer& w) {
        w.key("member_id").uint(m.member_id).key("identity_b64").base64(m.identity);
      }));
    }
  }
  // Two leaves with this member id would share its streams, and their nonces: send nothing.
  duplicate_id_ = std::count_if(roster_.begin(), roster_.end(),
                                [&](const Member& m) { return m.member_id == member_id_; }) > 1;
  if (duplicate_id_) error_event("roster", "another member holds this member id: sending stops");
  // Runs after duplicate_id_ is set, so no encryptor is made while the id is shared.
  enter_epoch();
}

// ---------------------------------------------------------------------------------------------
// Inbound.

void MemberSession::receive(ByteView bytes) {
  if (bytes.empty() || removed_) return;
  // Update requests are recognised by their tag before any other parsing.
  if (bytes[0] == kUpdateRequestTag) {
    if (in_group()) on_update_request(bytes);
    return;
  }
  // A first byte of 0x00 marks an MLS message, taken as a Welcome; on_welcome ignores it once a
  // node exists.
  if (bytes[0] == 0x00) {
    on_welcome(bytes);
    return;
  }
  if (!in_group()) return;
  if (!participant_->may_send()) {
    // Restored: data frames may have been delivered to the other copy; only control counts.
    auto e = wire::decode_envelope(bytes);
    // An envelope that fails to decode is not dropped here; it still goes to the node.
    if (e && e->stream_type != static_cast<uint8_t>(wire::StreamType::kControl)) return;
  }
  ParticipantKeys keys(*participant_);
  node_->receive_frame(keys, bytes);
  // Events the frame raised are handled at once, before receive returns.
  drain_node();
}

void MemberSession::on_welcome(ByteView welcome) {
  if (node_ != nullptr) return;  // a member in a group takes no Welcome
  // A Welcome that cannot be accepted is reported and leaves the member waiting.
  if (auto ok = participant_->accept_welcome(welcome); !ok) {
    error_event("welcome", ok.error().message);
    return;
  }
  // A joiner's node starts at the Welcome's epoch with no pending transition.
  start_node(participant_->epoch(), 0, false);
  event(json_event("joined", [&](json::Writer& w) { w.key("epoch").uint(epoch()); }));
  enter_epoch();
}

void MemberSession::drain_node() {
  // Handling an event can queue more (the proposer's own EXECUTE): drain until empty.
  for (auto events = node_->take_events(); !events.empty(); events = node_->take_events()) {
    for (node::NodeEvent& ev : events) {
      // Stops as soon as a commit removes this member, leaving the rest of the batch unhandled.
      if (removed_) return;
      if (auto* p = std::get_if<node::PayloadReceived>(&ev)) {
        on_payload(*p);
      } else if (auto* c = std::get_if<node::ControlReceived>(&ev)) {
        on_control(*c);
      } else if (auto* e = std::get_if<node::ErrorRaised>(&ev)) {
        event(json_event("error", [&](json::Writer& w) {
          w.key("source").string("frame").key("code").uint(e->code);
          w.key("reason").string(e->reason);
        }));
      } else if (std::holds_alternative<node::EpochAdvanced>(ev)) {
        on_epoch_advanced();
      } else if (auto* s = std::get_if<node::StateChanged>(&ev)) {
        event(json_event("state_changed", [&](json::Writer& w) {
          w.key("from").string(node::state_name(s->from)).key("to").string(node::state_name(s->to));
        }));
        // Entering RESYNCING makes the next tick ask for a digest at once, starting from the first
        // eligible member.
        if (s->to == node::NodeState::kResyncing) {
          resync_attempt_ = 0;
          resync_retry_at_ = now_;
        }
      }
    }
  }
}

void MemberSession::on_payload(node::PayloadReceived& p) {
  // The sender comes from the stream id and must be in the current roster, or the frame is
  // refused.
  const uint32_t from = node::member_of_stream(p.stream_id);
  const Member* sender = member(from);
  const uint64_t e = node_->epoch();
  const auto format = wire::payload_format(p.payload_format);
  auto refuse = [&](std::string_view what, std::string_view reason) {
    event(json_event("error", [&](json::Writer& w) {
      w.key("source").string(what).key("from").uint(from).key("reason").string(reason);
    }));
  };
  auto header = [&](json::Writer& w, std::string_view kind) {
    w.begin_object().key("kind").string(kind).key("from").uint(from);
    w.key("identity_b64").base64(sender ? ByteView(sender->identity) : ByteView());
  };
  if (sender == nullptr) return refuse("frame", "the sending stream belongs to no member");
  switch (static_cast<wire::StreamType>(p.stream_type)) {
    case wire::StreamType::kAudio: {
      // The audio stream's checks run on the node's plaintext for the current epoch before any
      // SFrame decryption.
      auto a = audio_.judge(e, p.plaintext, format);
      if (!a) return refuse("audio", a.error().message);
      if (!media_in_) return refuse("audio", "no media keys in this epoch");
      auto opened = media_in_->decrypt(a->opus, {});
      if (!opened) return refuse("audio", opened.error().message);
      // The SFrame key id must name the stream's own member; media sealed under another member's
      // key is refused.
      if (opened->sender_id != from) return refuse("audio", "media keyed for another member");
      json::Writer w;
      header(w, "audio");
      w.key("status").string(a->late ? "late" : "new");
      w.key("source").uint(a->source).key("seq").uint(a->seq);
      w.key("sframe_ctr").uint(opened->ctr);
      w.key("audio_b64").base64(opened->payload);
      event(w.end_object().take());
      return;
    }
    case wire::StreamType::kText: {
      auto m = text_.judge(e, p.plaintext, format);
      if (!m) return refuse("text", m.error().message);
      if (m->sender != from) return refuse("text", "the message names another sender");
      // Duplicates are dropped without an event.
      if (m->duplicate) return;
      // Only valid UTF-8 reaches the host as text.
      if (!utf8::is_valid(m->content)) return refuse("text", "not UTF-8");
      json::Writer w;
      header(w, "text");
      w.key("message_id").uint(m->message_id);
      w.key("text").string(
          std::string_view(reinterpret_cast<const char*>(m->content.data()), m->content.size()));
      event(w.end_object().take());
      return;
    }
    case wire::StreamType::kSignal: {
      auto s = signal_.judge(e, p.plaintext, format);
      if (!s) return refuse("signal", s.error().message);
      if (s->sender != from) return refuse("signal", "the signal names another sender");
      // A repeated signal is dropped without an event.
      if (s->duplicate) return;
      json::Writer w;
      header(w, "signal");
      w.key("signal_code").uint(static_cast<uint32_t>(s->type));
      w.key("role_claim").uint(s->role_claim).key("request_id").uint(s->request_id);
      w.key("args_b64").base64(s->args);
      event(w.end_object().take());
      return;
    }
    case wire::StreamType::kControl:
      // Control frames reach on_control as ControlReceived events, not here.
      return;
  }
}

void MemberSession::tick(uint64_t now_ms) {
  // The clock never goes back: an earlier now_ms leaves it as it was.
  now_ = std::max(now_, now_ms);
  if (!in_group()) return;
  check_timers();
  // Checked again, since the timers can execute a transition and advance the epoch.
  if (!in_group()) return;
  maybe_propose();
  flush_held();
}

// ---------------------------------------------------------------------------------------------
// Outbound media.

Result<Bytes> MemberSession::control(ControlOpcode op, uint32_t tid, ByteView args) {
  ParticipantKeys keys(*participant_);
  // Each control gets a fresh request id and goes out with caller 0.
  auto sent = node_->send_control(keys, 0, op, tid, next_request_id_++, args);
  if (!sent) return fail("node: " + sent.error().text());
  sent->erase(sent->begin(), sent->begin() + 4);  // the caller tag
  return std::move(*sent);
}

bool MemberSession::media_flows() const {
  // Media, text and signals all wait on this: no transition locally or in the node, settled, keys
  // present and a unique member id.
  return in_group() && !transition_ && node_->pending_transition_id() == 0 && now_ >= media_from_ &&
         media_out_ != nullptr && !duplicate_id_;
}

Result<void> MemberSession::send_audio(ByteView opus, uint64_t rtp_timestamp, uint8_t format) {
  if (!in_group()) return fail("session: not in a group");
  // The size check comes before the flow check, so an oversized frame fails the same way at any
  // time.
  if (opus.size() > vokt::VoktClient::kMaxFrameBytes) {
    return fail(vokt::VoktClient::frame_too_large(opus.size()));
  }
  if (!media_flows()) return fail("session: media is held (transition, settling or restored)");
  // The Opus frame is SFrame-sealed first, then wrapped by audio_ and sealed again into a node
  // frame on this member's audio stream.
  auto sealed = media_out_->encrypt(opus, {});
  if (!sealed) return fail(sealed.error().message);
  const auto f = wire::payload_format(format);
  const Bytes payload = audio_.prepare_send(node_->epoch(), member_id_, rtp_timestamp, *sealed, f);
  ParticipantKeys keys(*participant_);
  auto frame = node_->seal_and_frame(keys, 0, static_cast<uint8_t>(wire::StreamType::kAudio),
                                     node::stream_id_for(member_id_, wire::StreamType::kAudio),
                                     node::kAudioFlags, payload, static_cast<uint8_t>(f));
  if (!frame) return fail("node: " + frame.error().text());
  // Strips the caller tag, as in control.
  frame->erase(frame->begin(), frame->begin() + 4);
  queue(Plane::kMedia, 0, std::move(*frame));
  return {};
}

Result<void> MemberSession::send_text(std::string_view text, uint8_t format) {
  if (!in_group()) return fail("session: not in a group");
  // Invalid UTF-8 is refused before anything is held.
  if (auto bad = utf8::validate(as_bytes(text))) return fail(bad->describe());
  if (held_.size() >= kMaxQueued) return fail("session: too many messages held");
  // Held rather than sent: flush_held sends it now if media flows, or on a later tick.
  held_.push_back(Held{Bytes(text.begin(), text.end()), 0, 0, 0, format, true});
  flush_held();
  return {};
}

Result<void> MemberSession::send_signal(uint32_t signal_type, uint32_t role_claim,
                                        uint32_t request_id, ByteView args, uint8_t format) {
  if (!in_group()) return fail("session: not in a group");
  // Unknown signal types are refused before anything is held.
  if (!myrk::signal_type(signal_type)) return fail("bad signal " + std::to_string(signal_type));
  if (held_.size() >= kMaxQueued) return fail("session: too many messages held");
  held_.push_back(
      Held{Bytes(args.begin(), args.end()), signal_type, role_claim, request_id, format, false});
  flush_held();
  return {};
}

void MemberSession::flush_held() {
  // Messages leave in the order they were held, and only while media flows.
  while (!held_.empty() && media_flows()) {
    Held h = std::move(held_.front());
    held_.pop_front();
    const auto f = wire::payload_format(h.format);
    const uint64_t e = node_->epoch();
    // Text ids come from next_text_id_ only when sent, so they number messages in send order.
    const Bytes payload = h.is_text ? text_.prepare_send(e, member_id_, next_text_id_++, h.text, f)
                                    : signal_.prepare_send(e, member_id_, h.signal_type,
                                                           h.role_claim, h.request_id, h.text, f);
    const auto type = h.is_text ? wire::StreamType::kText : wire::StreamType::kSignal;
    ParticipantKeys keys(*participant_);
    auto frame = node_->seal_and_frame(keys, 0, static_cast<uint8_t>(type),
                                       node::stream_id_for(member_id_, type), node::kTextFlags,
                                       payload, static_cast<uint8_t>(f));
    // A message that fails to seal is reported and dropped, and the loop goes on.
    if (!frame) {
      error_event(h.is_text ? "text" : "signal", frame.error().text());
      continue;
    }
    frame->erase(frame->begin(), frame->begin() + 4);
    queue(Plane::kMedia, 0, std::move(*frame));
  }
}

// ---------------------------------------------------------------------------------------------
// Saved state.

Result<SecretBytes> MemberSession::save() const {
  auto mls_state = participant_->export_state();
  if (!mls_state) return std::unexpected(mls_state.error());
  cbor::Writer w;
  w.reserve(64 + identity_.size() + mls_state->size());
  // Six fields, read back by restore under the same keys.
  w.map(6);
  w.text("magic");
  w.bytes(as_bytes(kSaveMagic));
  w.text("member");
  w.uint(member_id_);
  w.text("identity");
  w.bytes(identity_);
  w.text("in_group");
  w.uint(in_group() ? 1 : 0);
  w.text("pending");
  // The pending tid lets restore rebuild a transition whose commit the MLS state still holds.
  w.uint(in_group() ? node_->pending_transition_id() : 0);
  w.text("mls");
  w.bytes(*mls_state);
  Bytes out = w.take();
  SecretBytes secret(out.begin(), out.end());
  // The plain copy is zeroed once the secret copy exists.
  std::fill(out.begin(), out.end(), uint8_t{0});
  return secret;
}

Result<std::unique_ptr<MemberSession>> MemberSession::restore(ByteView saved,
                                                              const Options& options) {
  Bytes magic;
  uint32_t member_id = 0, pending = 0;
  uint8_t in_group = 0;
  Bytes identity;
  SecretBytes mls_state;
  Bytes mls_plain;
  const cbor::Field fields[] = {
      cbor::field("magic", magic),       cbor::field("member", member_id),
      cbor::field("identity", identity), cbor::field("in_group", in_group),
      cbor::field("pending", pending),   cbor::field("mls", mls_plain),
  };
  cbor::Reader r(saved);
  auto read = cbor::read_record(r, fields);
  // Copied into secret storage and wiped before any check, so the plain copy is cleared on every
  // return path.
  mls_state.assign(mls_plain.begin(), mls_plain.end());
  std::fill(mls_plain.begin(), mls_plain.end(), uint8_t{0});
  if (!read || !std::ranges::equal(magic, as_bytes(kSaveMagic))) {
    return fail("session: not a saved session");
  }
  // The same bounds as create, so a restored member id and identity are as valid as new ones.
  if (member_id == 0 || member_id > node::kMaxMemberId || identity.empty() ||
      identity.size() > kMaxIdentityBytes) {
    return fail("session: not a saved session");
  }
  auto participant = mls::MlsParticipant::restore_state(mls_state);
  if (!participant) return std::unexpected(participant.error());
  // Binds the saved member id and identity to the saved MLS state.
  if (participant->identity() != mls_identity(member_id, identity)) {
    return fail("session: the saved member is not the saved participant");
  }
  std::unique_ptr<MemberSession> s(
      new MemberSession(std::make_unique<mls::MlsParticipant>(std::move(*participant)),
                        std::move(identity), member_id, options));
  // A member saved outside a group comes back waiting, with no node.
  if (in_group != 0) {
    if (s->participant_->removed()) return fail("session: the saved member was removed");
    // The node starts with the saved pending tid, so the node and the held commit agree.
    s->start_node(s->participant_->epoch(), pending, false);
    s->enter_epoch();
    if (pending != 0) {
      // Saved mid-transition, its commit held: EXECUTE may still come (its deadline starts with
      // the first tick).
      Transition t;
      // Only the tid is known: proposer stays 0 and deadline 0 until on_prepare or check_timers
      // fill them in.
      t.tid = pending;
      s->transition_ = std::move(t);
    }
  }
  return s;
}

}  // namespace zerv::session
