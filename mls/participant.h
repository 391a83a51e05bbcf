#pragma once
// The local member behind an MLS handle: its signature key, credential and identity, the engine's
// storage, the one group it belongs to, the stream keys and sequence numbers of the group's
// current epoch, and the saved-state blob. Storage and group live and die together here, so the
// group's reference to its storage can never dangle. Everything a received commit goes through,
// from screening to the stored held commit, is the group's own.
//
// Every failure comes back as an Error whose message is the complete text for the host's last
// error (an MlsError text, or one of the key package texts that carry no MLS tag).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "mls/engine/credential.h"
#include "mls/engine/group.h"
#include "mls/engine/signer.h"
#include "mls/engine/storage.h"
#include "mls/error.h"

namespace zerv::mls {

// What zerv_mls_process_message reports.
enum class ProcessResult : int32_t {
  kFailure = 0,
  kCommitHeld = 1,
  kApplication = 2,
  kProposal = 3,
  kExternalJoinProposal = 4,
  kCommitRemovesSelf = 5,  // held like any commit; merging it ends this member's membership
};

// One occupied leaf of the group's tree, as the current epoch has it.
struct MemberEntry {
  uint32_t leaf = 0;
  const Credential* credential = nullptr;  // points into the tree: valid until it changes
  bool self = false;
};

// The one configuration under which participants create and join groups.
GroupConfig participant_group_config();

// Stream types whose keys stream_key derives (control, audio, text, signal).
inline constexpr uint8_t kStreamTypeCount = 4;

class MlsParticipant {
 public:
  // A new member with its one-member group at epoch 0 and a key package.
  static Result<MlsParticipant> create(ByteView identity, Clock clock = {});

  MlsParticipant(MlsParticipant&&) noexcept;
  MlsParticipant& operator=(MlsParticipant&&) noexcept;
  ~MlsParticipant();

  uint64_t epoch() const;
  const Bytes& group_id() const;
  const Group& group() const { return *group_; }
  const Bytes& identity() const { return identity_; }
  // True once a commit that removed this member was merged: it is in no group any more.
  bool removed() const { return !group_->active(); }
  // The occupied leaves of the current epoch in leaf order, this member's own marked; empty once
  // removed. Only merged commits change it: a held commit is not yet the group.
  std::vector<MemberEntry> members() const;

  // The encoded key package (bare), for an inviter: the one made at creation, which a saved
  // state carries until it is used. Fails with kKeyPackageUsedText once the member has been in a
  // group with other members (joined one, or added a member to its own).
  Result<Bytes> key_package() const;

  // The 32-byte exporter secret of the current epoch for the stream type's label (types 0 to 3),
  // empty context. Derived once per epoch and stream type.
  Result<SecretBytes> stream_key(uint8_t stream_type);
  // The exporter secret of the current epoch for any label and context.
  Result<SecretBytes> export_raw(ByteView label, ByteView context, size_t length) const;

  // Frame keys for a node (see wire::StreamKeySource): whether the keys may seal or open a frame
  // of `stream_type` for the node's group (its 16 bytes) and epoch, and the next outbound sequence
  // number of a stream in the current epoch. The numbers belong to the epoch, not to a node, so a
  // node made anew in the same epoch continues them.
  Result<void> admit_frame(ByteView group_id, uint64_t epoch, uint8_t stream_type, bool seal) const;
  Result<uint32_t> next_seq(uint8_t stream_type, uint32_t stream_id);

  // False for a participant restored from a saved state until it has merged a commit it built
  // itself after the restore (with a path, so the next epoch's secrets are fresh). Until then no
  // frame is sealed and no SFrame encryptor made: every epoch it can reach by processing the
  // group's commits, another copy of the same state may already have sent in.
  bool may_send() const { return !restored_; }
  // For a harness that restores each saved state exactly once and must reach the receive paths
  // behind the restore rules (fuzzing from captured traffic). Not part of the C interface.
  void treat_as_sole_copy() { restored_ = false; }

  // Membership changes. invite applies its commit at once and returns the Welcome; invite_full
  // leaves the commit pending and returns commit length (u32 LE), commit, Welcome; remove leaves
  // its commit pending and returns it.
  Result<Bytes> invite(ByteView key_package);
  Result<Bytes> invite_full(ByteView key_package);
  Result<Bytes> remove(uint32_t leaf_index);
  // remove() of the one leaf whose basic credential carries exactly this identity. Refused when
  // no leaf or more than one carries it: nothing in the group makes identities unique.
  Result<Bytes> remove_identity(ByteView identity);
  // A commit that changes nothing but this member's own path secrets (fresh keys for the group,
  // and for a restored member the way back to sending); pending until finalize.
  Result<Bytes> update();
  Result<void> finalize_commit();
  Result<void> clear_pending_commit();
  bool has_staged_commit() const { return group_->received_commit() != nullptr; }

  Result<ProcessResult> process_message(ByteView message);
  // Refused while the member is active in a group with other members: one alone in its group, or
  // removed from it, may join another.
  Result<void> accept_welcome(ByteView welcome);

  // The saved form of the whole participant, and the participant rebuilt from it.
  // The blob holds the signature private key and the group's secrets in the clear.
  Result<SecretBytes> export_state() const;
  static Result<MlsParticipant> restore_state(ByteView state, Clock clock = {});

 private:
  MlsParticipant();
  struct AddOutput;
  // Refuses a change while a received commit is held (a commit built now would belong to an
  // epoch that the held one is about to end), and once this member is out of the group.
  Result<void> may_commit() const;
  Result<AddOutput> add_member(ByteView key_package);
  // Builds the group's own pending commit; a restored member always sends a path.
  Result<CommitOutput> build_commit(CommitOptions options);
  void forget_stream_keys();
  // Resets the per-epoch key and sequence tables when the group has moved to another epoch.
  void follow_epoch();
  // Once the group has other members, erases the key package's private keys (a Welcome to it
  // could otherwise move this member into another group) and forgets the key package.
  void retire_key_package();

  std::unique_ptr<Storage> storage_;  // declared before the group, which refers to it
  std::optional<Group> group_;
  Clock clock_;
  Signer signer_;
  Credential credential_;
  Bytes identity_;
  Bytes key_package_;                    // encoded; empty once used
  std::vector<Bytes> key_package_refs_;  // references of the key packages whose keys are stored
  // Stream keys and outbound sequence numbers of the epoch whose authenticator is recorded
  // beside them. The numbers are reset only when that authenticator changes: a number handed out
  // once under a key is never handed out again while this object lives.
  Bytes stream_keys_epoch_;
  std::array<std::optional<SecretBytes>, kStreamTypeCount> stream_keys_;
  std::unordered_map<uint64_t, uint32_t> last_seq_;  // (stream type << 32 | stream id) → last
  bool restored_ = false;
  bool fresh_commit_pending_ = false;  // the own pending commit was built by this object
};

}  // namespace zerv::mls
