// One simulated group session: the members' hosts, each driving one member session through the
// library's C interface, over the in-memory network.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/ledger.h"
#include "sim/network.h"
#include "sim/options.h"
#include "sim/payload.h"
#include "zerv_stack.h"

namespace zerv::sim {

class Session {
 public:
  explicit Session(const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the whole session; `progress` sees the share of simulated time done (0 to 1).
  Ledger run(const std::function<void(double)>& progress);

 private:
  enum class Status { kWaiting, kJoining, kActive, kRestarting, kRemoved };

  struct Member {
    int index = 0;
    uint32_t id = 0;
    std::string identity;
    Status status = Status::kWaiting;
    uint32_t session = 0;  // the member's session handle
    // Restored and not yet renewed: set at the restore, read again at each epoch change (the
    // only moments it can change).
    bool fenced = false;
    // Reliable messages that arrived while the member was down: a server keeps them.
    std::vector<std::shared_ptr<const Bytes>> backlog;
    uint64_t audio_frames = 0, texts = 0, signals = 0;
    // Payloads handed to the session and not yet on the wire (texts and signals are held
    // through transitions), by kind: they enter the ledger when their frame goes out.
    std::array<std::deque<SentPayload>, 3> held;
    std::deque<std::shared_ptr<const Bytes>> captured;  // for the attacker: frames seen here
  };

  // What a batch of session events belongs to.
  struct Context {
    int64_t payload = -1;  // ledger index of a genuine media frame
    bool attack = false;
  };

  void plan();
  void start_creator();
  void request_join(int j);
  void propose(int i, std::string_view what, bool ok);
  void restart_down(int r);
  void restart_up(int r, const Bytes& saved);
  void leave_group(int i);
  void key_check(uint64_t epoch);
  // Every member's list of the group names the members in it, each once, itself included.
  void member_check(const std::vector<int>& members);

  void ticker();
  void keep_ticking();
  // A group change asked for or under way, or a member not (yet) back.
  bool busy() const;
  // Takes everything the member's session has to send and puts it on the network.
  void pump(int i);
  void deliver(int to, const std::shared_ptr<const Bytes>& bytes);
  void tick_audio(int i);
  void tick_text(int i);
  void tick_signal(int i);
  void attack_tick();
  void inject(int target, const Bytes& frame, AttackKind kind);
  bool can_send(const Member& m) const;
  bool fenced(const Member& m) const { return m.fenced; }
  // The session's own word on it.
  bool session_fenced(const Member& m) const;
  void broadcast_media(int from, Bytes frame);
  void deliver_media(int to, const std::shared_ptr<const Bytes>& frame, int64_t payload);
  // Every frame put on the wire is noted by what picks its key and nonce; one noted twice is a
  // nonce used twice. SFrame counters are noted where the frames are opened.
  void note_frame(const Bytes& frame);
  void note_sframe(int64_t payload, uint64_t epoch, uint64_t kid, uint64_t ctr);

  void handle_events(int i, char* json_text, const Context& ctx);
  void handle_session_event(int i, const nlohmann::json& ev);
  void handle_payload(int i, const nlohmann::json& ev, const Context& ctx);
  void handle_error(int i, const nlohmann::json& ev, const Context& ctx);
  void verify(int i, SentPayload& p, const nlohmann::json& ev);

  void carry(int from, int to, std::shared_ptr<const Bytes> bytes);
  void fault(std::string what);
  const std::string& error_name(uint16_t code);
  int index_of(uint32_t member_id) const;

  Options options_;
  Rng rng_;
  Scheduler sched_;
  Network net_;
  Ledger ledger_;
  Micros end_ = 0;
  std::vector<Member> m_;
  std::array<uint8_t, 16> group_id_{};
  ZervSessionOptions session_options_{};
  int removed_ = 1;                     // member removed mid-session
  int restarted_ = 2;                   // member restarted mid-session
  int restart_in_change_subject_ = -1;  // the transition whose quiet phase holds the restart
  std::set<int> in_group_;              // the creator's roster
  std::map<uint32_t, size_t> transition_records_;  // transition id → ledger_.transitions index
  bool fault_used_ = false;
  bool ticking_ = false;
  bool removal_asked_ = false;
  std::map<uint16_t, std::string> error_names_;
  // The group's history is linear, so an epoch names its keys: a frame's key and nonce follow from
  // (epoch, stream type, stream id, seq), an SFrame ciphertext's from (epoch, KID, CTR).
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> frame_nonces_;
  // (epoch, KID, CTR) → the payload that used it
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, int64_t> sframe_nonces_;
  std::map<std::string, uint64_t> fault_counts_;
  // The newest sequence number delivered per (recipient, epoch, stream id).
  std::map<std::tuple<int, uint64_t, uint32_t>, uint32_t> newest_seq_;
  std::vector<std::string> fault_order_;
};

}  // namespace zerv::sim
