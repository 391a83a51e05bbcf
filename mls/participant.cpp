#include "mls/participant.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "mls/engine/codec.h"
#include "mls/engine/key_package_builder.h"
#include "mls/state_blob.h"

namespace zerv::mls {

GroupConfig participant_group_config() {
  GroupConfig c;
  c.outgoing_private = true;
  c.accept_public = false;
  c.accept_private = true;
  c.padding_size = 0;
  c.past_epochs = 0;
  c.resumption_psks = 0;
  c.out_of_order_tolerance = 5;
  c.max_forward_distance = 1000;
  c.ratchet_tree_extension = true;
  return c;
}

namespace {

constexpr std::string_view kStreamLabels[kStreamTypeCount] = {"zerv/control", "zerv/audio",
                                                              "zerv/text", "zerv/signal"};

std::string_view as_text(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// A key package as it is handed around: bare, or wrapped in an MLSMessage as RFC 9420 distributes
// it. A bare one starts with the protocol version and its cipher suite; a wrapped one with the
// protocol version and the key package wire format, followed by the bare one.
Result<KeyPackage> decode_key_package(ByteView bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == kProtocolVersion && bytes[2] == 0 &&
      bytes[3] == wire_format::kKeyPackage) {
    bytes = bytes.subspan(4);
  }
  return decode_all<KeyPackage>(bytes);
}

}  // namespace

MlsParticipant::MlsParticipant() = default;
MlsParticipant::MlsParticipant(MlsParticipant&&) noexcept = default;
MlsParticipant& MlsParticipant::operator=(MlsParticipant&&) noexcept = default;
MlsParticipant::~MlsParticipant() = default;

Result<MlsParticipant> MlsParticipant::create(ByteView identity, Clock clock) {
  if (!clock) clock = system_clock_now;
  MlsParticipant p;
  p.storage_ = std::make_unique<Storage>();
  p.clock_ = clock;
  p.signer_ = Signer::generate();
  p.signer_.store(*p.storage_);
  p.identity_ = to_bytes(identity);
  p.credential_ = Credential::basic(p.identity_);
  Result<KeyPackage> kp = build_key_package(*p.storage_, p.signer_, p.credential_, clock());
  if (!kp) return mls_error("kp: ", kp.error());
  p.key_package_ = encode_one(*kp);
  p.key_package_refs_.push_back(kp->ref());
  Result<Group> group =
      Group::create(*p.storage_, p.signer_, p.credential_, participant_group_config(), clock);
  if (!group) return mls_error("group: ", group.error());
  p.group_.emplace(std::move(*group));
  return p;
}

Result<Bytes> MlsParticipant::key_package() const {
  if (key_package_.empty()) return fail(std::string(kKeyPackageUsedText));
  return key_package_;
}

void MlsParticipant::retire_key_package() {
  if (key_package_refs_.empty() || group_->member_count() < 2) return;
  for (const Bytes& ref : key_package_refs_) erase_key_package_private(*storage_, ref);
  key_package_refs_.clear();
  key_package_.clear();
}

uint64_t MlsParticipant::epoch() const { return group_->epoch(); }
const Bytes& MlsParticipant::group_id() const { return group_->group_id(); }

std::vector<MemberEntry> MlsParticipant::members() const {
  std::vector<MemberEntry> out;
  if (removed()) return out;
  for (LeafIndex leaf : group_->members()) {
    out.push_back({leaf.value, &group_->member(leaf)->credential, leaf == group_->own_leaf()});
  }
  return out;
}

void MlsParticipant::follow_epoch() {
  // The epoch authenticator names the epoch state exactly, so nothing kept here can outlive it.
  ByteView epoch_id = group_->epoch_authenticator();
  if (std::equal(epoch_id.begin(), epoch_id.end(), stream_keys_epoch_.begin(),
                 stream_keys_epoch_.end())) {
    return;
  }
  forget_stream_keys();
  last_seq_.clear();
  stream_keys_epoch_ = to_bytes(epoch_id);
}

Result<SecretBytes> MlsParticipant::stream_key(uint8_t stream_type) {
  if (stream_type >= kStreamTypeCount) return mls_error("export: unknown stream type");
  follow_epoch();
  std::optional<SecretBytes>& slot = stream_keys_[stream_type];
  if (!slot) {
    Result<SecretBytes> key = group_->export_secret(kStreamLabels[stream_type], {}, 32);
    if (!key) return mls_error("export: ", key.error());
    slot = std::move(*key);
  }
  return *slot;
}

void MlsParticipant::forget_stream_keys() {
  for (auto& k : stream_keys_) k.reset();  // SecretBytes wipes on release
}

Result<void> MlsParticipant::admit_frame(ByteView group_id, uint64_t epoch, uint8_t stream_type,
                                         bool seal) const {
  if (!group_->active()) return mls_error("frame: this member is no longer in its group");
  // A node names its group by 16 bytes: those of the group's id, zero-padded when shorter.
  std::array<uint8_t, 16> ours{};
  const Bytes& id = group_->group_id();
  std::copy_n(id.begin(), std::min(id.size(), ours.size()), ours.begin());
  if (!std::equal(group_id.begin(), group_id.end(), ours.begin(), ours.end())) {
    return mls_error("frame: the node's group is not this member's group");
  }
  if (epoch != group_->epoch()) {
    return mls_error("frame: the node is in epoch " + std::to_string(epoch) +
                     ", this member in epoch " + std::to_string(group_->epoch()));
  }
  if (restored_) {
    if (seal) return fail(std::string(kRestoredSendText));
    // Control messages still arrive, so that the transition out of this state can be followed.
    if (stream_type != 0) return fail(std::string(kRestoredReceiveText));
  }
  return {};
}

Result<uint32_t> MlsParticipant::next_seq(uint8_t stream_type, uint32_t stream_id) {
  follow_epoch();
  uint32_t& last = last_seq_[(uint64_t{stream_type} << 32) | stream_id];
  if (last == UINT32_MAX) {
    return fail("stream st=" + std::to_string(stream_type) + " sid=" + std::to_string(stream_id) +
                ": every sequence number of this epoch is used");
  }
  return ++last;
}

Result<SecretBytes> MlsParticipant::export_raw(ByteView label, ByteView context,
                                               size_t length) const {
  Result<SecretBytes> out = group_->export_secret(as_text(label), context, length);
  if (!out) return mls_error("export_raw: ", out.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Membership changes.

struct MlsParticipant::AddOutput {
  Bytes commit;
  Bytes welcome;
};

Result<void> MlsParticipant::may_commit() const {
  if (removed()) return fail(std::string(kRemovedText));
  if (group_->received_commit() != nullptr) return fail(std::string(kTransitionInProgressText));
  return {};
}

Result<MlsParticipant::AddOutput> MlsParticipant::add_member(ByteView key_package) {
  if (Result<void> ok = may_commit(); !ok) return std::unexpected(ok.error());
  Result<KeyPackage> kp = decode_key_package(key_package);
  if (!kp) return fail("kp parse: ", kp.error());
  if (Result<void> ok =
          validate_key_package(*kp, clock_(), group_->config().max_key_package_lifetime);
      !ok) {
    return fail("kp validate: ", ok.error());
  }
  CommitOptions options;
  options.add.push_back(std::move(*kp));
  Result<CommitOutput> out = build_commit(std::move(options));
  if (!out) return mls_error("add_members: ", out.error());
  if (!out->welcome) {
    (void)group_->clear_commits();
    fresh_commit_pending_ = false;
    return mls_error("welcome serialize: the commit produced no welcome");
  }
  return AddOutput{encode_one(out->commit), encode_one(*out->welcome)};
}

Result<Bytes> MlsParticipant::invite(ByteView key_package) {
  Result<AddOutput> out = add_member(key_package);
  if (!out) return std::unexpected(out.error());
  if (Result<void> ok = finalize_commit(); !ok) return std::unexpected(ok.error());
  return std::move(out->welcome);
}

Result<Bytes> MlsParticipant::invite_full(ByteView key_package) {
  Result<AddOutput> out = add_member(key_package);
  if (!out) return std::unexpected(out.error());
  const size_t n = out->commit.size();
  Bytes result;
  result.reserve(4 + n + out->welcome.size());
  for (int i = 0; i < 4; ++i) result.push_back(static_cast<uint8_t>(n >> (8 * i)));
  result.insert(result.end(), out->commit.begin(), out->commit.end());
  result.insert(result.end(), out->welcome.begin(), out->welcome.end());
  return result;
}

Result<Bytes> MlsParticipant::remove(uint32_t leaf_index) {
  if (Result<void> ok = may_commit(); !ok) return std::unexpected(ok.error());
  // Compared with the width of the tree, not the member count: after a removal has left a blank
  // leaf, members above the count must still be removable.
  if (leaf_index >= group_->tree().leaf_count()) {
    return mls_error("leaf_index " + std::to_string(leaf_index) + " out of range (group size " +
                     std::to_string(group_->member_count()) + ")");
  }
  if (group_->member(LeafIndex(leaf_index)) == nullptr) {
    return mls_error("remove_members: leaf " + std::to_string(leaf_index) + " is blank");
  }
  if (LeafIndex(leaf_index) == group_->own_leaf()) {
    return mls_error("remove_members: a member cannot remove its own leaf");
  }
  CommitOptions options;
  options.remove.push_back(leaf_index);
  Result<CommitOutput> out = build_commit(std::move(options));
  if (!out) return mls_error("remove_members: ", out.error());
  return encode_one(out->commit);
}

Result<Bytes> MlsParticipant::remove_identity(ByteView identity) {
  if (Result<void> ok = may_commit(); !ok) return std::unexpected(ok.error());
  std::vector<uint32_t> holders;
  for (const MemberEntry& m : members()) {
    const auto* basic = std::get_if<BasicCredential>(&m.credential->content);
    if (basic != nullptr && std::ranges::equal(basic->identity, identity)) {
      holders.push_back(m.leaf);
    }
  }
  if (holders.empty()) return mls_error("remove_members: no member has this identity");
  if (holders.size() > 1) {
    std::string leaves;
    for (uint32_t leaf : holders) leaves += (leaves.empty() ? "" : ", ") + std::to_string(leaf);
    return mls_error("remove_members: " + std::to_string(holders.size()) +
                     " members have this identity (leaves " + leaves + "): remove one by leaf");
  }
  return remove(holders.front());
}

Result<Bytes> MlsParticipant::update() {
  if (Result<void> ok = may_commit(); !ok) return std::unexpected(ok.error());
  Result<CommitOutput> out = build_commit(CommitOptions{});
  if (!out) return mls_error("update: ", out.error());
  return encode_one(out->commit);
}

Result<CommitOutput> MlsParticipant::build_commit(CommitOptions options) {
  options.include_received = false;
  // Without a path the next epoch follows from the old one and the commit's content alone; a
  // restored member needs secrets that no other copy of it can hold. A commit that changes
  // nothing has no other purpose than a path.
  options.force_path =
      options.force_path || restored_ || (options.add.empty() && options.remove.empty());
  Result<CommitOutput> out = group_->commit(options);
  if (out) fresh_commit_pending_ = true;
  return out;
}

Result<void> MlsParticipant::finalize_commit() {
  Result<Group::Finalized> done = group_->finalize_commit();
  forget_stream_keys();
  // Merged a commit with a path built here after any restore: this epoch's secrets are new.
  if (done && *done == Group::Finalized::kOwn && fresh_commit_pending_) restored_ = false;
  // Whichever was applied, no own commit is pending any more.
  if (done && *done != Group::Finalized::kNothing) fresh_commit_pending_ = false;
  if (!done) return mls_error(done.error().message);
  retire_key_package();
  return {};
}

Result<void> MlsParticipant::clear_pending_commit() {
  fresh_commit_pending_ = false;
  if (Result<void> ok = group_->clear_commits(); !ok) return mls_error("clear: ", ok.error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Inbound messages.

Result<ProcessResult> MlsParticipant::process_message(ByteView message) {
  Result<ProcessedMessage> processed = group_->process(message);
  if (!processed) return mls_error(processed.error().message);
  switch (processed->kind) {
    case ProcessedMessage::Kind::kCommit:
      return processed->removes_self ? ProcessResult::kCommitRemovesSelf
                                     : ProcessResult::kCommitHeld;
    case ProcessedMessage::Kind::kApplication:
      return ProcessResult::kApplication;
    case ProcessedMessage::Kind::kProposal:
      return ProcessResult::kProposal;
    case ProcessedMessage::Kind::kExternalJoinProposal:
      return ProcessResult::kExternalJoinProposal;
  }
  return mls_error("process: unknown content");
}

Result<void> MlsParticipant::accept_welcome(ByteView welcome) {
  // Whatever the Welcome says, it cannot be for this member now: refused before it is read.
  if (group_->active() && group_->member_count() > 1) return fail(std::string(kInGroupText));
  if (key_package_refs_.empty()) return fail(std::string(kKeyPackageUsedText));
  Result<MLSMessage> msg = decode_all<MLSMessage>(welcome);
  if (!msg) return mls_error("welcome parse: ", msg.error());
  const auto* w = std::get_if<Welcome>(&msg->content);
  if (w == nullptr) return mls_error("expected welcome, got " + msg->kind_text());
  Bytes old_id = group_->group_id();
  Result<Group> joined = Group::join(*storage_, *w, participant_group_config(), clock_);
  if (!joined) return mls_error("staged: ", joined.error());
  // Commits held for the previous group go with it: they never reach finalize in this one.
  fresh_commit_pending_ = false;
  group_.emplace(std::move(*joined));
  forget_stream_keys();
  if (old_id != group_->group_id()) {
    // The previous group's secrets are of no further use; keep no copy of them.
    Group::forget(*storage_, old_id);
  }
  retire_key_package();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Saved state.

Result<SecretBytes> MlsParticipant::export_state() const {
  StateBlob blob;
  blob.entries = storage_->list();
  blob.signer = signer_;
  blob.identity = identity_;
  blob.group_id = group_->group_id();
  return encode_state_blob(blob);
}

Result<MlsParticipant> MlsParticipant::restore_state(ByteView state, Clock clock) {
  if (!clock) clock = system_clock_now;
  Result<StateBlob> blob = decode_state_blob(state);
  if (!blob) return std::unexpected(blob.error());
  MlsParticipant p;
  // The key package, if it was still unused when the state was saved.
  const Bytes kp_prefix = Storage::key(storage_kind::kKeyPackage, {});
  for (const Storage::Entry& entry : blob->entries) {
    const Bytes& key = entry.first;
    if (key.size() <= kp_prefix.size() ||
        !std::equal(kp_prefix.begin(), kp_prefix.end(), key.begin())) {
      continue;
    }
    if (p.key_package_.empty()) {
      Result<KeyPackagePrivate> kp = decode_all<KeyPackagePrivate>(entry.second);
      if (!kp) return mls_error("group load: key package: ", kp.error());
      p.key_package_ = encode_one(kp->key_package);
    }
    p.key_package_refs_.emplace_back(key.begin() + kp_prefix.size(), key.end());
  }
  p.storage_ = std::make_unique<Storage>();
  p.storage_->fill(std::move(blob->entries));
  p.clock_ = clock;
  p.signer_ = std::move(blob->signer);
  p.identity_ = std::move(blob->identity);
  p.credential_ = Credential::basic(p.identity_);
  if (!Group::stored(*p.storage_, blob->group_id)) return mls_error("no group in restored state");
  Result<Group> group = Group::load(*p.storage_, blob->group_id, clock, &p.signer_);
  if (!group) return mls_error("group load: ", group.error());
  // Padding, ratchet limits and kept epochs are the participant's own; a blob naming others
  // would have the next message padded or a ratchet run as far as the blob says.
  if (group->config() != participant_group_config()) {
    return mls_error("group load: the saved group has settings no participant uses");
  }
  const LeafNode* own = group->member(group->own_leaf());
  if (group->active() && (own == nullptr || own->signature_key != p.signer_.public_key)) {
    return mls_error("group load: the saved signature key is not the group's own");
  }
  p.group_.emplace(std::move(*group));
  p.restored_ = true;
  // Whatever the saved state holds, a member in a group with others keeps no key package.
  p.retire_key_package();
  return p;
}

}  // namespace zerv::mls
