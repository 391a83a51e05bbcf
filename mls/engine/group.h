#pragma once
// One member's view of an MLS group: creating it, joining it from a Welcome, building commits,
// processing what other members send (staged first, merged later), the exporter, and keeping the
// whole state in the engine's storage so the group can be loaded back by its id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "mls/engine/credential.h"
#include "mls/engine/extension.h"
#include "mls/engine/group_context.h"
#include "mls/engine/key_package.h"
#include "mls/engine/key_package_builder.h"
#include "mls/engine/key_schedule.h"
#include "mls/engine/leaf_node.h"
#include "mls/engine/messages.h"
#include "mls/engine/proposal_validation.h"
#include "mls/engine/proposals.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/engine/suite.h"
#include "mls/engine/secret_tree.h"
#include "mls/engine/signer.h"
#include "mls/engine/storage.h"
#include "mls/engine/treekem.h"
#include "mls/engine/welcome.h"

namespace zerv::mls {

// Seconds since the Unix epoch; every lifetime check asks it.
using Clock = std::function<uint64_t()>;
uint64_t system_clock_now();

struct GroupConfig {
  bool outgoing_private = true;      // handshake messages sent as PrivateMessage
  bool accept_public = false;        // incoming handshake PublicMessage accepted
  bool accept_private = true;        // incoming handshake PrivateMessage accepted
  uint32_t padding_size = 0;         // PrivateMessage plaintext padded to a multiple (0: none)
  uint32_t past_epochs = 0;          // earlier epochs kept to read late application messages
  uint32_t resumption_psks = 0;      // earlier epochs whose resumption PSK is kept
  uint32_t out_of_order_tolerance = SecretTree::kDefaultTolerance;
  uint32_t max_forward_distance = SecretTree::kDefaultMaxForward;
  bool ratchet_tree_extension = true;  // the GroupInfo of a Welcome carries the tree
  // Longest lifetime of a key package entering the group (by an Add, or this member's own when
  // it joins by Welcome); leaves already in the tree are held to their lifetime alone. Not
  // stored, like the clock: a group loaded from storage has the default.
  uint64_t max_key_package_lifetime = kMaxKeyPackageLifetime;

  void encode(TlsWriter& w) const;
  static GroupConfig decode(TlsReader& r);
  bool operator==(const GroupConfig&) const = default;
};

// Largest application message, authenticated data or key package list a group accepts from its
// caller. Far above any real message, far below what the wire lengths can carry.
inline constexpr size_t kMaxInputSize = size_t{64} << 20;

// External PSKs live in storage under their id, so a Welcome naming one finds it too.
void store_external_psk(Storage& storage, ByteView psk_id, ByteView psk);

// Everything that changes from one epoch to the next.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  TreePrivate tree_private;
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;  // of the commit that began the epoch

  // Without the tree, decode leaves it empty for the caller to fill.
  void encode(TlsWriter& w, bool with_tree = true) const;
  static EpochState decode(TlsReader& r);
};

// A validated commit whose next epoch is computed but not yet in force. The next epoch's tree is
// held as its changes to the current one, so staging costs no copy of the tree.
struct StagedCommit {
  Bytes group_id;
  uint64_t from_epoch = 0;
  std::vector<Proposal> proposals;  // in the order the commit applies them
  std::vector<LeafIndex> added;     // leaves the commit's Adds took
  bool removes_self = false;        // this member is not in the next epoch
  std::unique_ptr<EpochState> next;  // without its tree
  RatchetTree::Changes tree_changes;

  StagedCommit clone() const;
  void encode(TlsWriter& w) const;
  static StagedCommit decode(TlsReader& r);
};

// A Welcome opened with the init key of the KeyPackage it is addressed to: the group secrets, the
// GroupInfo and the secrets of the epoch it describes. Nothing of it is verified yet.
struct OpenedWelcome {
  GroupSecrets group_secrets;
  GroupInfo group_info;
  EpochSecrets secrets;
};
// External PSKs the GroupSecrets name are looked up in storage.
Result<OpenedWelcome> open_welcome(const Storage& storage, const Welcome& welcome,
                                   const EncryptedGroupSecrets& entry, ByteView init_private);
bool verify_group_info(const GroupInfo& info, ByteView signature_key);

struct ProcessedMessage {
  enum class Kind { kApplication, kProposal, kCommit, kExternalJoinProposal };
  Kind kind = Kind::kApplication;
  Sender sender;
  Bytes authenticated_data;
  SecretBytes application_data;      // kApplication
  std::optional<Proposal> proposal;  // kProposal, kExternalJoinProposal
  bool removes_self = false;         // kCommit: the held commit takes this member out
};

// What a commit covers besides the proposals already received in this epoch.
struct CommitOptions {
  std::vector<KeyPackage> add;
  std::vector<uint32_t> remove;       // leaf indices
  std::vector<Bytes> external_psks;   // ids of PSKs registered in storage
  std::vector<uint64_t> resumption_psks;  // epochs of this group whose resumption PSK is kept
  std::optional<std::vector<Extension>> group_context_extensions;
  bool force_path = false;            // send an UpdatePath even when nothing requires one
  // Cover the proposals received in this epoch (by reference) that still fit; off unless asked,
  // so nothing another member proposed is committed behind the caller's back.
  bool include_received = false;
  Bytes authenticated_data;
};

struct CommitOutput {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;  // when the commit adds members
  MLSMessage group_info;              // of the new epoch, without the tree
};

class Group {
 public:
  // Proposals of the current epoch kept for a later commit; beyond this the oldest is dropped.
  static constexpr size_t kMaxCachedProposals = 256;

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // A one-member group at epoch 0 whose only leaf (0) is this member. The group id is 16 random
  // bytes unless given. The signer is written into storage.
  static Result<Group> create(Storage& storage, const Signer& signer, const Credential& credential,
                              const GroupConfig& config, Clock clock,
                              std::optional<Bytes> group_id = std::nullopt,
                              const KeyPackageOptions& leaf_options = {});

  // Joins from a Welcome addressed to one of the KeyPackages whose private keys are in storage.
  // The tree comes from the GroupInfo's ratchet_tree extension unless given here.
  static Result<Group> join(Storage& storage, const Welcome& welcome, const GroupConfig& config,
                            Clock clock,
                            const std::optional<std::vector<NodeSlot>>& tree = {});

  // The group stored under this id, with the commits it held (own pending, received) when saved.
  // `own` is the member's signature key pair when the caller has already derived and checked it.
  static Result<Group> load(Storage& storage, ByteView group_id, Clock clock,
                            const Signer* own = nullptr);
  static bool stored(const Storage& storage, ByteView group_id);
  // Stored and this member still takes part in it (not removed).
  static bool stored_active(const Storage& storage, ByteView group_id);
  // Erases every entry of the group stored under this id, in one write.
  static void forget(Storage& storage, ByteView group_id);

  const Bytes& group_id() const;
  uint64_t epoch() const;
  const GroupContext& context() const;
  const RatchetTree& tree() const;
  const GroupConfig& config() const { return config_; }
  LeafIndex own_leaf() const;
  // False once a commit that removed this member was merged.
  bool active() const { return active_; }
  uint32_t member_count() const;
  std::vector<LeafIndex> members() const;
  const LeafNode* member(LeafIndex leaf) const;
  ByteView epoch_authenticator() const;
  Result<SecretBytes> export_secret(std::string_view label, ByteView context,
                                    size_t length) const;

  void set_clock(Clock clock) { clock_ = std::move(clock); }
  uint64_t now() const { return clock_(); }

  // Builds and holds the own pending commit; refused while one is pending.
  Result<CommitOutput> commit(const CommitOptions& options);
  bool has_pending_commit() const { return pending_.has_value(); }

  // The commit received from another member in this epoch: validated, staged and held (in
  // storage too) until finalize_commit applies it or clear_commits drops it.
  const StagedCommit* received_commit() const { return received_ ? &*received_ : nullptr; }

  // Applies the held received commit, dropping the own pending one (a rival of the same epoch);
  // otherwise the own pending commit; otherwise nothing. A received commit that fails to apply is
  // dropped. Failures name the commit: "merge_staged: " or "merge_pending: ".
  enum class Finalized { kNothing, kReceived, kOwn };
  Result<Finalized> finalize_commit();
  // Drops the held received commit and the own pending one; the epoch stays.
  Result<void> clear_commits();

  // A standalone proposal from this member, remembered so a later commit can cover it.
  Result<MLSMessage> propose(Proposal proposal, ByteView authenticated_data = {});
  // An Update proposal with a fresh leaf encryption key.
  Result<MLSMessage> propose_update(ByteView authenticated_data = {});

  Result<MLSMessage> protect_application(ByteView data, ByteView authenticated_data = {});

  // One received message, in one pass: its header is screened (group, epoch, wire format,
  // sender, and no second commit while one is held) before the body is decoded, then it is
  // opened, checked and, for a commit, staged and held. Nothing of the epoch changes until
  // finalize_commit. Failures name the step: "msg parse: ", "expected protocol message, got ",
  // or "process: ".
  Result<ProcessedMessage> process(ByteView message);

  // Signed GroupInfo of the current epoch.
  Result<GroupInfo> group_info(bool with_tree) const;

 private:
  struct CachedProposal;
  struct PastEpoch;
  using ResolvedProposal = ListedProposal;
  struct Applied;

  Group();
  // Writes the state, with the tree and the pending commit when they changed, and erases
  // also_erase, all in one storage write.
  Result<void> persist(const std::vector<Bytes>& also_erase = {});
  // Applies the list to tree (the current one, under its journal) and the group context.
  Result<Applied> apply_proposals(const std::vector<ResolvedProposal>& list, LeafIndex committer,
                                  RatchetTree& tree) const;
  // Appends the cached proposals that fit beside those already in list, in one pass per kind in
  // the order of precedence (Remove before Update of the same leaf); true when an own Update was
  // left out, which the commit's path then supersedes.
  bool select_received(std::vector<ResolvedProposal>& list) const;
  void remember_proposal(Bytes ref, Proposal proposal, Sender sender);
  Result<SecretBytes> psk_secret_for(const std::vector<PreSharedKeyID>& ids) const;
  // Refuses a message from its header alone, before its body is decoded.
  Result<void> screen(const MessageHeader& header) const;
  // Opens a screened PublicMessage or PrivateMessage and acts on its content.
  Result<ProcessedMessage> open(const MLSMessage& message);
  Result<ProcessedMessage> process_content(const AuthenticatedContent& content);
  Result<StagedCommit> stage_commit(const AuthenticatedContent& content);
  Result<MLSMessage> protect(const AuthenticatedContent& content);
  Result<void> merge(StagedCommit staged);
  // Checks a staged commit read back from storage against the current epoch: it must be for this
  // epoch, its tree changes must give the tree its next epoch names, and unless it removes this
  // member its secret tree and private keys must fit that tree. The group is left as it was.
  Result<void> check_stored_commit(const StagedCommit& staged);
  // A stored staged commit (own pending or received) for this epoch, checked.
  Result<std::optional<StagedCommit>> load_commit(std::string_view kind);
  Result<GroupInfo> sign_group_info(const EpochState& state, const RatchetTree& tree,
                                    bool with_tree) const;
  // The GroupInfo a Welcome carries, signed and encoded: `plain` (signed without a tree) with
  // `tree` added, or as it is when the tree travels out of band.
  Result<GroupInfo::Encoded> welcome_group_info(const RatchetTree& tree,
                                                const GroupInfo& plain) const;
  // The current epoch as the proposal checks read it.
  EpochView view() const;

  Storage* storage_ = nullptr;
  GroupConfig config_;
  Clock clock_;
  Signer signer_;
  bool active_ = true;
  bool tree_dirty_ = false;     // every stored page of the tree is behind
  std::vector<uint32_t> tree_changed_;  // nodes whose stored page is behind
  uint32_t stored_tree_width_ = 0;      // nodes of the tree as last stored
  bool pending_dirty_ = false;          // the pending commit entry in storage is behind
  bool received_dirty_ = false;         // the received commit entry in storage is behind
  std::unique_ptr<EpochState> state_;
  std::map<Bytes, CachedProposal, BytesLess> proposals_;  // by ProposalRef
  uint64_t next_proposal_seq_ = 0;
  // Leaf private keys of own Update proposals, by their public key.
  std::map<Bytes, SecretBytes, BytesLess> update_keys_;
  std::map<uint64_t, SecretBytes> resumption_psks_;  // earlier epochs only
  std::vector<PastEpoch> past_epochs_;
  std::optional<StagedCommit> pending_;   // built by this member
  std::optional<StagedCommit> received_;  // from another member
  suite::Verifiers verifiers_;            // prepared keys of the members heard from lately
};

}  // namespace zerv::mls
