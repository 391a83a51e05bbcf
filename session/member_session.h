#pragma once
// One member's session: its MLS participant, node, the three payload clients and its SFrame keys,
// run by the rules every host would otherwise write itself. Passive: no threads, no timers, no
// I/O. The host hands in what arrives (`receive`) and the time (`tick`), and takes what to send
// (`next_outgoing`) and what happened (`take_events_json`).
//
// Transitions. Any member may propose a change (add a key package, remove a member, renew its own
// keys). The proposer builds the commit and sends PREPARE_TRANSITION with the commit inside; every
// member stops its media, processes the commit and answers READY_FOR_TRANSITION; once every member
// that can answer has, the proposer waits a quiet period (old-epoch media drains) and sends
// EXECUTE_TRANSITION; everyone merges the commit and enters the next epoch together, and sends
// media again after a settling period. Of concurrent proposals the one from the lowest member id
// wins (the node's rule); a member whose proposal lost builds it again in the next epoch. A READY
// that does not come ends the transition with ABORT_TRANSITION; an EXECUTE that does not come is
// given up on by each member on its own.
//
// Who is who. A session member's MLS identity is its member id (4 bytes, big-endian) followed by
// the identity the host gave, so the group's tree binds every member id to its identity and every
// member reads the same roster from it. Member ids must be unique in a group: stream ids, and with
// them frame nonces, derive from them. A proposal adding a taken member id is refused, and a member
// that finds its own id held by another leaf stops sending.
//
// Restarts. A restored session is fenced by its participant (it may hold keys another copy already
// used): it seals nothing until a commit of its own is merged. It asks the group to run one: an
// update request (its own self-update commit) goes to one member, the sponsor, who proposes it as
// a transition; the restored member is excused from READY meanwhile.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "druv/client.h"
#include "mls/participant.h"
#include "myrk/client.h"
#include "node/node.h"
#include "sframe/encryptor.h"
#include "sframe/session.h"
#include "vokt/client.h"

namespace zerv::session {

struct Options {
  // Proposer: after the last READY, before EXECUTE, so media of the old epoch drains.
  uint32_t quiet_ms = 40;
  // Every member: after entering an epoch, before sending media, so every member has entered it.
  uint32_t settle_ms = 60;
  // Proposer: READY collection; then the transition is aborted.
  uint32_t ready_timeout_ms = 2000;
  // Member: from PREPARE to EXECUTE at most; then the transition is given up on here.
  uint32_t execute_timeout_ms = 5000;
  // Repeats of update requests and resynchronisation requests.
  uint32_t retry_ms = 1000;
};

enum class Plane : uint8_t {
  kReliable = 0,  // commits inside control frames, Welcomes, update requests: in order, no loss
  kMedia = 1,     // audio, text and signal frames: loss, reordering and duplicates are tolerated
};

struct Outgoing {
  Plane plane = Plane::kReliable;
  uint32_t to = 0;  // a member id, or 0 for every member of the group
  Bytes bytes;
};

enum class Change : uint8_t { kAdd = 1, kRemove = 2, kUpdate = 3 };

class MemberSession {
 public:
  // The largest member id (its stream ids must not wrap) and identity a session takes.
  static constexpr size_t kMaxIdentityBytes = 1024;
  // Proposals waiting for their turn, texts and signals held through a transition.
  static constexpr size_t kMaxQueued = 256;

  static Result<std::unique_ptr<MemberSession>> create(ByteView identity, uint32_t member_id,
                                                       const Options& options);
  // A session saved by save(), fenced until its own update is merged.
  static Result<std::unique_ptr<MemberSession>> restore(ByteView saved, const Options& options);

  ~MemberSession();
  MemberSession(const MemberSession&) = delete;
  MemberSession& operator=(const MemberSession&) = delete;

  // Makes this member the first of a new group.
  Result<void> create_group();
  // This member's key package, for a member of the group to add.
  Result<Bytes> key_package() const;

  // Queue a change; the session runs it as soon as no other transition is under way.
  Result<void> propose_add(ByteView key_package);
  Result<void> propose_remove(ByteView identity);
  Result<void> propose_update();

  // Media. Audio is protected with SFrame first and refused while a transition holds media;
  // texts and signals are held and sent once media flows again.
  Result<void> send_audio(ByteView opus, uint64_t rtp_timestamp, uint8_t format);
  Result<void> send_text(std::string_view text, uint8_t format);
  Result<void> send_signal(uint32_t signal_type, uint32_t role_claim, uint32_t request_id,
                           ByteView args, uint8_t format);

  // Anything that arrived for this member: a frame of either plane, a Welcome, an update request.
  void receive(ByteView bytes);
  // The host's clock, in milliseconds from any fixed point; never goes back.
  void tick(uint64_t now_ms);

  std::optional<Outgoing> next_outgoing();
  // Events since the last call, as a JSON array.
  std::string take_events_json();
  // The roster: [{"member_id":…,"identity_b64":…,"self":…}], in leaf order.
  std::string members_json() const;

  // The whole session in one blob (secret: it holds the member's private keys).
  Result<SecretBytes> save() const;

  // The epoch authenticator of the current epoch (RFC 9420, 8.7): equal at every member that
  // agrees on the group's keys, so members can compare it, out of band or among themselves.
  Result<Bytes> epoch_authenticator() const;

  uint32_t member_id() const { return member_id_; }
  uint64_t epoch() const;
  // "waiting" (no group yet), "active", "transition", "fenced" or "removed".
  std::string_view status() const;

 private:
  struct Member {
    uint32_t member_id;  // 0 for a leaf that is no session member
    Bytes identity;      // as the host gave it
    bool self = false;
  };
  struct Proposal {
    Change change;
    Bytes data;  // key package, or identity to remove; empty for an update
  };
  // The transition this member takes part in, from its PREPARE on.
  struct Transition {
    uint32_t tid = 0;
    uint32_t proposer = 0;
    Change change = Change::kAdd;
    uint32_t subject = 0;
    bool own = false;     // this member proposed it
    bool author = false;  // its commit is this member's pending one
    // READY collection (proposer) or EXECUTE (member); 0: from the next tick on.
    uint64_t deadline = 0;
    std::set<uint32_t> awaiting;  // proposer: members whose READY is missing
    std::optional<uint64_t> execute_at;
    Bytes welcome;                     // proposer of an add
    std::optional<Proposal> proposal;  // proposer: what it came from, to build again if lost
  };
  struct Held {
    Bytes text;  // or the signal's argument block
    uint32_t signal_type = 0, role_claim = 0, request_id = 0;
    uint8_t format = 0;
    bool is_text = true;
  };

  MemberSession(std::unique_ptr<mls::MlsParticipant> participant, Bytes identity,
                uint32_t member_id, const Options& options);

  bool in_group() const { return node_ != nullptr && !removed_; }
  // A transition's id is the epoch it leads to, so every member, joiners and restored ones
  // included, knows the next one.
  uint32_t next_tid() const { return static_cast<uint32_t>(participant_->epoch() + 1); }
  bool media_flows() const;
  void queue(Plane plane, uint32_t to, Bytes bytes);
  void event(std::string json);
  void error_event(std::string_view source, std::string_view reason);

  // Node plumbing.
  void start_node(uint64_t epoch, uint32_t pending_tid, bool creator);
  Result<Bytes> control(node::ControlOpcode op, uint32_t tid, ByteView args);
  void drain_node();
  void on_payload(node::PayloadReceived& p);
  void on_control(const node::ControlReceived& c);
  void on_prepare(const node::ControlReceived& c);
  void on_epoch_advanced();
  void on_welcome(ByteView welcome);
  void on_update_request(ByteView bytes);

  // Transitions.
  void maybe_propose();
  // Builds the commit of `p` and announces it; `sponsored` names the restored member whose update
  // commit `p.data` is (already processed here), 0 for this member's own proposals.
  void propose(Proposal p, uint32_t sponsored);
  void abandon(std::string_view reason, bool requeue_own);
  void check_timers();
  void request_update();
  void request_resync();
  void enter_epoch();
  void flush_held();

  std::vector<Member> read_roster() const;
  // Makes `roster` the current one; returns the one it replaces.
  std::vector<Member> set_roster(std::vector<Member> roster);
  const Member* member(uint32_t member_id) const;

  std::unique_ptr<mls::MlsParticipant> participant_;
  std::unique_ptr<node::Node> node_;
  vokt::VoktClient audio_;
  druv::DruvClient text_;
  myrk::MyrkClient signal_;
  std::unique_ptr<sframe::SframeSession> media_in_;
  std::shared_ptr<sframe::SframeEncryptor> media_out_;

  Bytes identity_;  // the host's
  uint32_t member_id_;
  Options options_;
  uint64_t now_ = 0;
  bool removed_ = false;
  bool duplicate_id_ = false;  // another leaf holds this member id: send nothing
  uint64_t media_from_ = 0;    // settling after an epoch change
  uint64_t next_text_id_ = 1;

  std::vector<Member> roster_;
  // Member id → its first entry in roster_: every received frame looks its sender up.
  std::unordered_map<uint32_t, size_t> roster_index_;
  std::optional<Transition> transition_;
  std::deque<Proposal> proposals_;
  std::deque<Held> held_;
  // Members that asked for an update in this epoch: restored, they answer no READY.
  std::set<uint32_t> fenced_;
  Bytes update_commit_;  // restored: the update commit last sent to a sponsor
  uint64_t update_retry_at_ = 0;
  uint32_t update_attempt_ = 0;
  uint64_t resync_retry_at_ = 0;
  uint32_t resync_attempt_ = 0;
  uint32_t next_request_id_ = 1;

  std::deque<Outgoing> outgoing_;
  std::string events_;  // JSON objects, comma-separated
};

}  // namespace zerv::session
