// One simulated group session: the members' hosts, driving the library only through its C
// interface, over the in-memory network.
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
  // kDigest: a group-state digest request or response, best effort: it may cross an epoch change
  // and then be refused, which only repeats the request.
  enum class Carry { kFrame, kDigest, kCommit, kWelcome, kKeyPackage, kUpdate };
  // kUpdate: a member renews its own keys (after a restart, the way back to sending).
  enum class Change : uint64_t { kJoin = 1, kRemove = 2, kUpdate = 3 };

  struct Member {
    int index = 0;
    uint32_t id = 0;
    std::string identity;
    Status status = Status::kWaiting;
    uint32_t mls = 0, node = 0, vokt = 0, myrk = 0, druv = 0, session = 0, encryptor = 0;
    bool paused = true;     // no media while a transition is under way
    Micros media_from = 0;  // no media before this time (new epoch settling)
    bool leaving = false;   // the library said the held commit removes this member
    uint32_t pending_tid = 0;
    Bytes held_commit;  // kept until applied: a restart must process it again
    Bytes checkpoint;   // saved participant state of the current epoch (secret)
    // A restored member sends nothing and takes no media until a commit of its own has been
    // merged; the library refuses both, and the host does not offer it media meanwhile.
    bool media_gate = false;
    bool must_update = false;  // restored: its own update commit has not been applied yet
    bool updating = false;     // the announced transition applies this member's update
    std::vector<std::pair<Carry, std::shared_ptr<const Bytes>>> backlog;  // while down
    uint64_t audio_frames = 0, texts = 0, signals = 0;
    std::deque<std::shared_ptr<const Bytes>> captured;  // for the attacker: frames seen here
  };

  struct Pending {
    Change change;
    int subject;
    Bytes message;  // the joiner's key package, or the updating member's commit
  };

  struct Transition {
    uint32_t tid = 0;
    Change change = Change::kJoin;
    int subject = 0;
    Bytes welcome;
    std::vector<int> participants;  // members that must get PREPARE and EXECUTE
    std::vector<int> commit_to;     // members that must process the commit
    std::set<int> awaiting_ready;
    size_t record = 0;  // index in ledger_.transitions
  };

  // What a batch of node events belongs to.
  struct Context {
    int64_t payload = -1;  // ledger index of a genuine media frame
    bool attack = false;
    bool best_effort = false;
  };

  void plan();
  void start_creator();
  void request_join(int j);
  void request_update(int i);
  void on_control(int to, int from, Carry carry, const std::shared_ptr<const Bytes>& bytes);
  void maybe_start_transition();
  void execute_transition();
  void join_by_welcome(int j, const Bytes& welcome);
  void restart_down(int r);
  void restart_up(int r);
  void enter_epoch(int i);
  void leave_group(int i);
  void key_check();
  // Every member's list of the group names the members in it, each once, itself included.
  void member_check(const std::vector<int>& members);
  void request_resync(int i);

  void tick_audio(int i);
  void tick_text(int i);
  void tick_signal(int i);
  void attack_tick();
  void inject(int target, const Bytes& frame, AttackKind kind);
  bool can_send(const Member& m) const;
  void broadcast_media(int from, Kind kind, Bytes frame, SentPayload payload);
  void deliver_media(int to, const std::shared_ptr<const Bytes>& frame, int64_t payload);
  // Every frame and SFrame ciphertext put on the wire is noted by what picks its key and nonce;
  // one noted twice is a nonce used twice.
  void note_frame(const Bytes& frame);
  void note_sframe(uint64_t epoch, const Bytes& ciphertext);

  void handle_events(int i, char* json_text, const Context& ctx);
  void handle_control_event(int i, const nlohmann::json& ev);
  void handle_payload(int i, const nlohmann::json& ev, const Context& ctx);
  void handle_error(int i, const nlohmann::json& ev, const Context& ctx);
  void verify(int i, SentPayload& p, const Bytes& plaintext, uint8_t codec,
              const nlohmann::json& ev);

  void send_control_frame(int from, int to, const std::shared_ptr<const Bytes>& frame);
  void carry(int from, int to, Carry what, std::shared_ptr<const Bytes> bytes);
  std::shared_ptr<const Bytes> control(int i, uint16_t opcode, uint32_t tid, const Bytes& args);
  std::optional<Bytes> strip_tag(ZervBuffer b, uint32_t tag, const char* what, int member);
  void destroy_handles(Member& m);
  void save_checkpoint(Member& m);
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
  std::deque<Pending> queue_;
  std::optional<Transition> current_;
  int removed_ = 1;                     // member removed mid-session
  int restarted_ = 2;                   // member restarted mid-session
  int restart_in_change_subject_ = -1;  // the transition whose quiet phase holds the restart
  std::set<int> in_group_;              // members that the executed transitions put in the group
  uint32_t next_tag_ = 1;
  uint32_t next_rid_ = 1;
  bool fault_used_ = false;
  std::map<uint16_t, std::string> error_names_;
  // The group's history is linear, so an epoch names its keys: a frame's key and nonce follow from
  // (epoch, stream type, stream id, seq), an SFrame ciphertext's from (epoch, KID, CTR).
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> frame_nonces_;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> sframe_nonces_;
  std::map<std::string, uint64_t> fault_counts_;
  // The newest sequence number delivered per (recipient, epoch, stream id).
  std::map<std::tuple<int, uint64_t, uint32_t>, uint32_t> newest_seq_;
  std::vector<std::string> fault_order_;
};

}  // namespace zerv::sim
