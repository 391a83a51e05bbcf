// The group front: creation, what the group tells about itself, and what a member sends outside
// a commit.
#include "mls/engine/group.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/message_protection.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/transcript_hash.h"
#include "mls/engine/group_internal.h"

namespace zerv::mls {
using namespace group_detail;

// duration_cast truncates to whole seconds. create uses this when it is given an empty Clock.
uint64_t system_clock_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}


void Group::remember_proposal(Bytes ref, Proposal proposal, Sender sender) {
  // Replacing an entry under an existing ref gives it a fresh seq, so it now counts as the newest.
  // In that case the map does not grow.
  proposals_.insert_or_assign(std::move(ref),
                              CachedProposal{std::move(proposal), sender, next_proposal_seq_++});
  // Bounded: the oldest goes first.
  if (proposals_.size() > kMaxCachedProposals) {
    // A linear scan for the smallest seq. For example, with seqs 0 to 255 cached, inserting seq
    // 256 makes 257 entries, and seq 0 is erased.
    auto oldest = std::ranges::min_element(proposals_, {}, [](const auto& e) { return e.second.seq; });
    proposals_.erase(oldest);
  }
}

// Defaulted here rather than in the header because CachedProposal and PastEpoch are only declared
// there, and the map and vector members need them complete.
Group::Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// These accessors dereference state_ without a check, so they need a group that came from create,
// join or load.
const Bytes& Group::group_id() const { return state_->context.group_id; }
uint64_t Group::epoch() const { return state_->context.epoch; }
const GroupContext& Group::context() const { return state_->context; }
const RatchetTree& Group::tree() const { return state_->tree; }
LeafIndex Group::own_leaf() const { return state_->tree_private.leaf(); }
uint32_t Group::member_count() const {
  // Counts occupied leaves only, so blanks left by removals are excluded. It builds the leaf
  // vector on every call.
  return static_cast<uint32_t>(state_->tree.occupied_leaves().size());
}
std::vector<LeafIndex> Group::members() const { return state_->tree.occupied_leaves(); }
const LeafNode* Group::member(LeafIndex leaf) const { return state_->tree.leaf(leaf); }
ByteView Group::epoch_authenticator() const { return state_->secrets.epoch_authenticator; }

Result<SecretBytes> Group::export_secret(std::string_view label, ByteView context,
                                         size_t length) const {
  // Refused after removal even though state_ still holds the last epoch's exporter secret.
  if (!active_) return fail("this member was removed from the group");
  return key_schedule::export_secret(state_->secrets.exporter_secret, label, context, length);
}

// ---------------------------------------------------------------------------------------------
// Creation.

Result<Group> Group::create(Storage& storage, const Signer& signer, const Credential& credential,
                            const GroupConfig& config, Clock clock, std::optional<Bytes> group_id,
                            const KeyPackageOptions& leaf_options) {
  // An empty Clock falls back to system time, and every later lifetime check calls clock_.
  if (!clock) clock = system_clock_now;
  Group g;
  g.storage_ = &storage;
  g.config_ = config;
  g.clock_ = std::move(clock);
  g.signer_ = signer;
  // Without a caller-given id, kGroupIdSize random bytes are used.
  Bytes id = group_id ? std::move(*group_id) : crypto::random_bytes(kGroupIdSize);

  suite::HpkeKeyPair leaf_keys = suite::generate_key_pair();
  LeafNode leaf;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = leaf_options.capabilities.value_or(default_capabilities());
  // Unless the options give one, the leaf's source is a default lifetime starting from the clock's
  // current time.
  leaf.source = leaf_options.lifetime.value_or(default_lifetime(g.clock_()));
  leaf.extensions = leaf_options.leaf_extensions;
  Result<Bytes> sig =
      suite::sign_with_label(signer.signing_key, "LeafNodeTBS", leaf.to_be_signed({}, 0));
  if (!sig) return fail("leaf signature: ", sig.error());
  leaf.signature = std::move(*sig);

  auto state = std::make_unique<EpochState>();
  state->tree = RatchetTree(std::move(leaf));
  // The private key belongs to leaf 0, the only leaf of the new tree.
  Result<TreePrivate> priv = TreePrivate::create(LeafIndex(0), std::move(leaf_keys.private_key));
  if (!priv) return fail("own leaf key: ", priv.error());
  state->tree_private = std::move(*priv);
  GroupContext& ctx = state->context;
  ctx.version = kProtocolVersion;
  ctx.cipher_suite = kCipherSuite;
  ctx.group_id = std::move(id);
  ctx.epoch = 0;
  // Computed after the one-leaf tree is built, so the hash covers the signed leaf.
  ctx.tree_hash = state->tree.tree_hash();
  // A random init secret stands for the random first epoch secret; it leaves no other choice.
  SecretBytes init = crypto::random_secret(kHashSize);
  // At epoch 0 the commit secret and the PSK secret are both zero, so the epoch secrets come from
  // the random init secret and the encoded context alone.
  state->secrets = key_schedule::advance(init, zero_secret(), zero_secret(), encoded_context(ctx));
  // The tag is computed over an empty confirmed transcript hash, and the interim hash is computed
  // from the tag, so this order is required.
  state->confirmation_tag = key_schedule::confirmation_tag(state->secrets.confirmation_key, {});
  state->interim_transcript_hash = interim_transcript_hash({}, state->confirmation_tag);
  start_secret_tree(*state, state->tree.leaf_count(), config);
  release_welcome_secrets(state->secrets);
  g.state_ = std::move(state);
  // Marks every tree page as behind, so the first persist writes the whole tree.
  g.tree_dirty_ = true;
  signer.store(storage);
  if (Result<void> ok = g.persist(); !ok) return std::unexpected(ok.error());
  return g;
}


// ---------------------------------------------------------------------------------------------
// Sending.

Result<MLSMessage> Group::protect(const AuthenticatedContent& content) {
  MLSMessage msg;
  // Any wire format other than kPrivateMessage takes the public branch.
  if (content.wire_format == wire_format::kPrivateMessage) {
    // Private messages use the secret tree and the sender data secret, padded to a multiple of
    // padding_size; a padding_size of 0 means no padding.
    Result<PrivateMessage> priv = protect_private(content, state_->secret_tree,
                                                  state_->secrets.sender_data_secret,
                                                  config_.padding_size);
    if (!priv) return std::unexpected(priv.error());
    msg.content = std::move(*priv);
  } else {
    Result<PublicMessage> pub =
        protect_public(content, state_->context, state_->secrets.membership_key);
    if (!pub) return std::unexpected(pub.error());
    msg.content = std::move(*pub);
  }
  return msg;
}

Result<MLSMessage> Group::protect_application(ByteView data, ByteView authenticated_data) {
  if (!active_) return fail("this member was removed from the group");
  // Each input is capped at kMaxInputSize (64 MiB).
  if (data.size() > kMaxInputSize || authenticated_data.size() > kMaxInputSize) {
    return fail("application message too large");
  }
  FramedContent fc{group_id(), epoch(), Sender::member(own_leaf().value),
                   to_bytes(authenticated_data), to_bytes(data)};
  // Application data always goes out as a PrivateMessage, whatever outgoing_private says.
  Result<AuthenticatedContent> ac = sign_content(wire_format::kPrivateMessage, std::move(fc),
                                                 state_->context, signer_.signing_key);
  if (!ac) return std::unexpected(ac.error());
  Result<MLSMessage> msg = protect(*ac);
  if (!msg) return msg;
  // Persisting after protection stores the secret tree as protect_private left it. A persist
  // failure returns an error even though the message was already built.
  if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
  return msg;
}

Result<MLSMessage> Group::propose(Proposal proposal, ByteView authenticated_data) {
  if (!active_) return fail("this member was removed from the group");
  if (authenticated_data.size() > kMaxInputSize) return fail("authenticated data too large");
  const uint16_t type = proposal.type();
  // ReInit is refused outright; ExternalInit belongs only in an external commit.
  if (type == proposal_type::kReInit) return fail("ReInit proposals are not supported");
  if (type == proposal_type::kExternalInit) return fail("ExternalInit outside an external commit");
  FramedContent fc{group_id(), epoch(), Sender::member(own_leaf().value),
                   to_bytes(authenticated_data), proposal};
  // Handshake wire format comes from config; the default is private.
  uint16_t wf = config_.outgoing_private ? wire_format::kPrivateMessage
                                         : wire_format::kPublicMessage;
  Result<AuthenticatedContent> ac =
      sign_content(wf, std::move(fc), state_->context, signer_.signing_key);
  if (!ac) return std::unexpected(ac.error());
  Result<MLSMessage> msg = protect(*ac);
  if (!msg) return msg;
  // The cache key is a ref_hash over the encoded signed content.
  Bytes ref = suite::ref_hash("MLS 1.0 Proposal Reference", encode_one(*ac));
  remember_proposal(std::move(ref), std::move(proposal), Sender::member(own_leaf().value));
  if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
  return msg;
}

Result<MLSMessage> Group::propose_update(ByteView authenticated_data) {
  // Needs the current leaf: its credential, capabilities and extensions are carried over, and only
  // the encryption key and source change.
  const LeafNode* current = state_->tree.leaf(own_leaf());
  if (!current) return fail("own leaf is blank");
  suite::HpkeKeyPair keys = suite::generate_key_pair();
  LeafNode leaf = *current;
  leaf.encryption_key = keys.public_key;
  leaf.source = UpdateSource{};
  Result<Bytes> sig = suite::sign_with_label(signer_.signing_key, "LeafNodeTBS",
                                             leaf.to_be_signed(group_id(), own_leaf().value));
  if (!sig) return fail("leaf signature: ", sig.error());
  leaf.signature = std::move(*sig);
  // Stored under the new public key so that a later commit can find the private key for this
  // Update.
  update_keys_.insert_or_assign(keys.public_key, std::move(keys.private_key));
  return propose(Proposal{Update{std::move(leaf)}}, authenticated_data);
}

Result<GroupInfo> Group::sign_group_info(const EpochState& state, const RatchetTree& tree,
                                         bool with_tree) const {
  GroupInfo info;
  info.group_context = state.context;
  if (with_tree) {
    // The tree extension is added before signing, so the signature covers it.
    info.extensions.push_back(Extension{extension_type::kRatchetTree, tree.encode()});
  }
  info.confirmation_tag = state.confirmation_tag;
  // The signer field is this member's own leaf index.
  info.signer = state.tree_private.leaf().value;
  Result<Bytes> sig = suite::sign_with_label(signer_.signing_key, "GroupInfoTBS",
                                             info.to_be_signed());
  if (!sig) return fail("group info signature: ", sig.error());
  info.signature = std::move(*sig);
  return info;
}

Result<GroupInfo::Encoded> Group::welcome_group_info(const RatchetTree& tree,
                                                     const GroupInfo& plain) const {
  // When the tree travels out of band, the plain GroupInfo is encoded as it is, with no further
  // signing.
  if (!config_.ratchet_tree_extension) return GroupInfo::Encoded{encode_one(plain), 0};
  // Copied because plain is const and sign_with_tree signs again once the tree is added.
  GroupInfo info = plain;
  return info.sign_with_tree(tree, signer_.signing_key);
}

Result<GroupInfo> Group::group_info(bool with_tree) const {
  // Refused after removal, like export_secret.
  if (!active_) return fail("this member was removed from the group");
  return sign_group_info(*state_, state_->tree, with_tree);
}


}  // namespace zerv::mls
