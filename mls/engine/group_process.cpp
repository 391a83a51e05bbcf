// Processing what other members send: opening messages, staging commits, merging them.
#include "mls/engine/group.h"

#include <algorithm>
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

// ---------------------------------------------------------------------------------------------
// Processing received messages.

Result<ProcessedMessage> Group::process(ByteView message) {
  // Bytes that do not start like a PublicMessage or PrivateMessage are decoded in full only to
  // say what they are.
  Result<MessageHeader> header = decode_message_header(message);
  if (header) {
    if (Result<void> ok = screen(*header); !ok) return fail("process: ", ok.error());
  }
  Result<MLSMessage> msg = decode_all<MLSMessage>(message);
  if (!msg) return fail("msg parse: ", msg.error());
  if (!header) {
    if (std::holds_alternative<PublicMessage>(msg->content) ||
        std::holds_alternative<PrivateMessage>(msg->content)) {
      return fail("process: ", header.error());
    }
    return fail("expected protocol message, got " + msg->kind_text());
  }
  Result<ProcessedMessage> out = open(*msg);
  if (!out) return fail("process: ", out.error());
  return out;
}

Result<void> Group::screen(const MessageHeader& h) const {
  if (!active_) return fail("this member was removed from the group");
  if (h.version != kProtocolVersion) return fail("unsupported protocol version");
  if (!std::ranges::equal(h.group_id, group_id())) return fail("message for another group");
  bool kept = h.epoch == epoch();
  if (!kept && h.wire_format == wire_format::kPrivateMessage &&
      h.content_type == content_type::kApplication) {
    kept =
        std::ranges::any_of(past_epochs_, [&](const PastEpoch& p) { return p.epoch == h.epoch; });
  }
  if (!kept) {
    return fail("message for epoch " + epoch_text(h.epoch) + ", group is at epoch " +
                epoch_text(epoch()));
  }
  // Opening a commit uses up its sender's key for it: a second commit of the epoch (a rival, a
  // forgery's cover or a replay of the held one) is refused before that, so the genuine one can
  // still be processed once the caller has cleared whichever it does not want.
  if (received_ && h.content_type == content_type::kCommit) {
    return fail("a commit of this epoch is already held: finalize or clear it first");
  }
  if (h.wire_format == wire_format::kPrivateMessage) {
    if (h.content_type != content_type::kApplication && !config_.accept_private) {
      return fail("handshake messages must be sent as PublicMessage");
    }
    return {};
  }
  if (!config_.accept_public) return fail("handshake messages must be sent as PrivateMessage");
  const uint8_t st = h.sender->type();
  if (st == sender_type::kExternal) return fail("external senders are not supported");
  if (st == sender_type::kNewMemberCommit) return fail("external commits are not supported");
  if (std::optional<uint32_t> leaf = h.sender->leaf_index();
      leaf && state_->tree.leaf(LeafIndex(*leaf)) == nullptr) {
    return fail("unknown sender");
  }
  return {};
}

// The header was screened: group, epoch, wire-format policy and sender kind are as this group
// accepts them.
Result<ProcessedMessage> Group::open(const MLSMessage& message) {
  const EpochState& cur = *state_;
  auto lookup_in = [](const RatchetTree& tree) {
    return [&tree](const FramedContent& fc) -> std::optional<Bytes> {
      if (std::optional<uint32_t> leaf = fc.sender.leaf_index()) {
        if (const LeafNode* node = tree.leaf(LeafIndex(*leaf))) return node->signature_key;
        return std::nullopt;
      }
      // A new member proposing its own addition signs with the key of the leaf it proposes.
      if (std::holds_alternative<NewMemberProposalSender>(fc.sender.content)) {
        if (const auto* p = std::get_if<Proposal>(&fc.body)) {
          if (const auto* add = p->get_if<Add>()) {
            return add->key_package.leaf_node.signature_key;
          }
        }
      }
      return std::nullopt;
    };
  };

  if (const auto* pub = std::get_if<PublicMessage>(&message.content)) {
    Result<AuthenticatedContent> content =
        unprotect_public(*pub, cur.context, cur.secrets.membership_key, lookup_in(cur.tree),
                         &verifiers_);
    if (!content) return std::unexpected(content.error());
    Result<ProcessedMessage> out = process_content(*content);
    // Only a held commit changes what is stored.
    if (out && out->kind == ProcessedMessage::Kind::kCommit) {
      if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
    }
    return out;
  }
  const auto& priv = std::get<PrivateMessage>(message.content);
  if (priv.epoch != epoch()) {
    // Late application data from an epoch still kept.
    auto past = std::ranges::find(past_epochs_, priv.epoch, &PastEpoch::epoch);
    if (past == past_epochs_.end()) return fail("message for an epoch no longer kept");
    auto lookup = [&past](const FramedContent& fc) -> std::optional<Bytes> {
      std::optional<uint32_t> leaf = fc.sender.leaf_index();
      if (!leaf || *leaf >= past->signature_keys.size() || past->signature_keys[*leaf].empty()) {
        return std::nullopt;
      }
      return past->signature_keys[*leaf];
    };
    Result<AuthenticatedContent> content = unprotect_private(
        priv, past->context, past->secret_tree, past->sender_data_secret, lookup, own_leaf(),
        &verifiers_);
    if (!content) return std::unexpected(content.error());
    if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
    ProcessedMessage out;
    out.kind = ProcessedMessage::Kind::kApplication;
    out.sender = content->content.sender;
    out.authenticated_data = content->content.authenticated_data;
    out.application_data = to_secret(std::get<Bytes>(content->content.body));
    return out;
  }
  Result<AuthenticatedContent> content =
      unprotect_private(priv, cur.context, state_->secret_tree, cur.secrets.sender_data_secret,
                        lookup_in(cur.tree), own_leaf(), &verifiers_);
  if (!content) return std::unexpected(content.error());
  // The content was authentic, so the ratchet moved: keep that progress even when the content
  // is refused later on.
  Result<ProcessedMessage> out = process_content(*content);
  if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
  return out;
}

Result<ProcessedMessage> Group::process_content(const AuthenticatedContent& content) {
  ProcessedMessage out;
  out.sender = content.content.sender;
  out.authenticated_data = content.content.authenticated_data;
  std::optional<uint32_t> sender_leaf = content.content.sender.leaf_index();
  if (sender_leaf && *sender_leaf == own_leaf().value) {
    return fail("message sent by this member");
  }

  if (const auto* data = std::get_if<Bytes>(&content.content.body)) {
    out.kind = ProcessedMessage::Kind::kApplication;
    out.application_data = to_secret(*data);
    return out;
  }
  if (const auto* proposal = std::get_if<Proposal>(&content.content.body)) {
    const bool new_member =
        std::holds_alternative<NewMemberProposalSender>(content.content.sender.content);
    // Checks that need no other proposal; the list as a whole is checked when committed.
    if (Result<void> ok = check_received_proposal(*proposal, content.content.sender, view()); !ok) {
      return std::unexpected(ok.error());
    }
    Bytes ref = suite::ref_hash("MLS 1.0 Proposal Reference", encode_one(content));
    remember_proposal(std::move(ref), *proposal, content.content.sender);
    if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
    out.kind = new_member ? ProcessedMessage::Kind::kExternalJoinProposal
                          : ProcessedMessage::Kind::kProposal;
    out.proposal = *proposal;
    return out;
  }
  Result<StagedCommit> staged = stage_commit(content);
  if (!staged) return std::unexpected(staged.error());
  out.kind = ProcessedMessage::Kind::kCommit;
  out.removes_self = staged->removes_self;
  // Its message cannot be opened a second time (the sender's key for it is used up), so it is
  // stored with the group: a saved state still holds it.
  received_ = std::move(*staged);
  received_dirty_ = true;
  return out;
}

Result<StagedCommit> Group::stage_commit(const AuthenticatedContent& content) {
  const EpochState& cur = *state_;
  const Commit& commit = std::get<Commit>(content.content.body);
  std::optional<uint32_t> sender = content.content.sender.leaf_index();
  if (!sender) return fail("commits from non-members are not supported");
  LeafIndex committer(*sender);

  std::vector<ResolvedProposal> list;
  for (const ProposalOrRef& por : commit.proposals) {
    if (const Proposal* p = por.proposal()) {
      list.push_back({*p, content.content.sender, std::nullopt});
    } else {
      auto it = proposals_.find(*por.reference());
      if (it == proposals_.end()) return fail("commit refers to an unknown proposal");
      list.push_back({it->second.proposal, it->second.sender, *por.reference()});
    }
  }
  // The next epoch's tree is worked out on the current one under its journal and handed back as
  // changes; the current tree is as it was whatever the outcome.
  RatchetTree& tree = state_->tree;
  ProvisionalTree provisional(tree);
  Result<Applied> applied = apply_proposals(list, committer, tree);
  if (!applied) return std::unexpected(applied.error());
  if (applied->path_required && !commit.path) return fail("commit lacks a required path");

  StagedCommit staged;
  staged.group_id = group_id();
  staged.from_epoch = epoch();
  staged.proposals = std::move(applied->ordered);
  staged.added = applied->added;
  staged.removes_self = applied->removes_self;

  auto next = std::make_unique<EpochState>();
  GroupContext& ctx = next->context;
  ctx = std::move(applied->context);
  ctx.epoch = cur.context.epoch + 1;

  SecretBytes commit_secret = zero_secret();
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    if (leaf.source_type() != leaf_node_source::kCommit) {
      return fail("path leaf source is not commit");
    }
    const LeafNode* old_leaf = tree.leaf(committer);
    if (old_leaf && old_leaf->encryption_key == leaf.encryption_key) {
      return fail("path keeps the committer's encryption key");
    }
    if (Result<void> ok =
            validate_leaf_in_group(leaf, EpochView{ctx, tree, now()}, committer.value,
                                   committer);
        !ok) {
      return fail("path leaf: ", ok.error());
    }
    if (Result<void> ok = tree.merge_update_path(committer, *commit.path); !ok) {
      return fail("path: ", ok.error());
    }
  }
  ctx.tree_hash = tree.tree_hash();

  if (!applied->removes_self) {
    next->tree_private = cur.tree_private;
    if (applied->own_leaf_key) {
      if (Result<void> ok = next->tree_private.set_leaf_private_key(*applied->own_leaf_key); !ok) {
        return std::unexpected(ok.error());
      }
    }
    next->tree_private.prune(tree);
    if (commit.path) {
      Result<TreePrivate::Decrypted> dec = next->tree_private.decrypt_update_path(
          tree, committer, *commit.path, encoded_context(ctx), applied->added);
      if (!dec) return fail("path: ", dec.error());
      commit_secret = std::move(dec->commit_secret);
    }
  }

  ctx.confirmed_transcript_hash = confirmed_transcript_hash(
      cur.interim_transcript_hash, confirmed_transcript_hash_input(content));
  Result<SecretBytes> psk = psk_secret_for(applied->psks);
  if (!psk) return std::unexpected(psk.error());

  if (applied->removes_self) {
    // A removed member learns no secret of the next epoch; it only keeps the new public state.
    staged.next = std::move(next);
    staged.tree_changes = tree.changes();
    return staged;
  }
  next->secrets = key_schedule::advance(cur.secrets.init_secret, commit_secret, *psk,
                                        encoded_context(ctx));
  if (!key_schedule::verify_confirmation_tag(next->secrets.confirmation_key,
                                             ctx.confirmed_transcript_hash,
                                             content.auth.confirmation_tag)) {
    return fail("bad confirmation tag");
  }
  next->confirmation_tag = content.auth.confirmation_tag;
  next->interim_transcript_hash =
      interim_transcript_hash(ctx.confirmed_transcript_hash, next->confirmation_tag);
  start_secret_tree(*next, tree.leaf_count(), config_);
  release_welcome_secrets(next->secrets);
  staged.next = std::move(next);
  staged.tree_changes = tree.changes();
  return staged;
}

Result<Group::Finalized> Group::finalize_commit() {
  if (received_) {
    StagedCommit staged = std::move(*received_);
    received_.reset();
    received_dirty_ = true;
    if (Result<void> ok = merge(std::move(staged)); !ok) {
      // Dropped, as it would fail again: the caller processes the next commit instead.
      (void)persist();
      return fail("merge_staged: ", ok.error());
    }
    return Finalized::kReceived;
  }
  if (pending_) {
    StagedCommit staged = std::move(*pending_);
    pending_.reset();
    if (Result<void> ok = merge(std::move(staged)); !ok) return fail("merge_pending: ", ok.error());
    return Finalized::kOwn;
  }
  return Finalized::kNothing;
}

Result<void> Group::clear_commits() {
  if (!pending_ && !received_) return {};
  pending_dirty_ = pending_dirty_ || pending_.has_value();
  received_dirty_ = received_dirty_ || received_.has_value();
  pending_.reset();
  received_.reset();
  return persist();
}

Result<void> Group::merge(StagedCommit staged) {
  if (!staged.next) return fail("staged commit holds no next epoch");
  EpochState& cur = *state_;
  std::optional<PastEpoch> past;
  if (config_.past_epochs > 0) {
    past.emplace();
    past->epoch = cur.context.epoch;
    past->context = cur.context;
    past->sender_data_secret = cur.secrets.sender_data_secret;
    for (uint32_t i = 0; i < cur.tree.leaf_count(); ++i) {
      const LeafNode* leaf = cur.tree.leaf(LeafIndex(i));
      past->signature_keys.push_back(leaf ? leaf->signature_key : Bytes{});
    }
  }
  // The next epoch's tree is the current one with the staged changes; it must be the tree the
  // next epoch's context names, or nothing changes.
  cur.tree.begin_changes();
  if (Result<void> ok = cur.tree.apply_changes(staged.tree_changes);
      !ok || cur.tree.tree_hash() != staged.next->context.tree_hash) {
    cur.tree.rollback();
    return fail("staged commit does not fit the tree");
  }
  cur.tree.keep_changes();
  for (const auto& change : staged.tree_changes.nodes) tree_changed_.push_back(change.first);

  if (config_.resumption_psks > 0) {
    resumption_psks_[cur.context.epoch] = cur.secrets.resumption_psk;
    while (resumption_psks_.size() > config_.resumption_psks) {
      resumption_psks_.erase(resumption_psks_.begin());
    }
  }
  if (past) {
    past->secret_tree = std::move(cur.secret_tree);
    past_epochs_.push_back(std::move(*past));
    while (past_epochs_.size() > config_.past_epochs) past_epochs_.erase(past_epochs_.begin());
  }
  if (staged.removes_self) active_ = false;
  RatchetTree tree = std::move(cur.tree);
  state_ = std::move(staged.next);
  state_->tree = std::move(tree);
  proposals_.clear();
  update_keys_.clear();
  // Both commits belonged to the epoch that just ended.
  pending_.reset();
  received_.reset();
  pending_dirty_ = true;
  received_dirty_ = true;
  return persist();
}

}  // namespace zerv::mls
