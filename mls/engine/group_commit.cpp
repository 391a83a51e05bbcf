// Building the own commits: the proposals covered, the path, the Welcome.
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

// Appends to the list every received proposal that does not clash with what the list already
// holds, and returns true when the committer's own Update was among them. That Update is left out,
// so the caller must then commit with a path.
bool Group::select_received(std::vector<ResolvedProposal>& list) const {
  const EpochState& cur = *state_;
  const LeafIndex me = own_leaf();
  // What the list claims so far: leaves changed, keys entering, PSKs, new group extensions.
  std::set<uint32_t> touched;
  std::set<Bytes, BytesLess> signature_keys;
  std::set<Bytes, BytesLess> encryption_keys;
  std::set<Bytes, BytesLess> psk_ids;
  bool extensions = false;
  // Claims both keys or neither. It returns false, leaving the set unchanged, when either key is
  // already claimed. An Update passes an empty init key, so only its leaf key is checked and
  // recorded.
  auto claim_keys = [&](const LeafNode& leaf, ByteView init_key) {
    if (encryption_keys.contains(leaf.encryption_key) ||
        (!init_key.empty() && encryption_keys.contains(init_key))) {
      return false;
    }
    encryption_keys.insert(leaf.encryption_key);
    if (!init_key.empty()) encryption_keys.insert(to_bytes(init_key));
    return true;
  };
  // Seeds the claims from the caller's own proposals. Their Removes mark leaves as touched, so a
  // received Remove or Update of the same leaf is skipped. Their Add keys, PSK ids and extensions
  // likewise block received duplicates.
  for (const ResolvedProposal& rp : list) {
    const Proposal& p = rp.proposal;
    if (const auto* rm = p.get_if<Remove>()) touched.insert(rm->removed);
    if (const auto* add = p.get_if<Add>()) {
      signature_keys.insert(add->key_package.leaf_node.signature_key);
      claim_keys(add->key_package.leaf_node, add->key_package.init_key);
    }
    if (const auto* psk = p.get_if<PreSharedKey>()) psk_ids.insert(encode_one(psk->psk));
    if (p.get_if<GroupContextExtensions>() != nullptr) extensions = true;
  }

  // Received proposals in the order they arrived.
  std::vector<std::pair<const Bytes*, const CachedProposal*>> received;
  received.reserve(proposals_.size());
  for (const auto& [ref, cached] : proposals_) received.emplace_back(&ref, &cached);
  // proposals_ is iterated by reference, not by arrival. Sorting on seq restores arrival order, so
  // in every pass the earliest of two clashing proposals is the one taken.
  std::ranges::sort(received, {}, [](const auto& e) { return e.second->seq; });

  bool own_update_dropped = false;
  auto take = [&](const Bytes& ref, const CachedProposal& c) {
    list.push_back({c.proposal, c.sender, ref});
  };
  // One pass per kind, in the order of precedence: a Remove of a leaf wins over its Update.
  for (const auto& [ref, c] : received) {
    const auto* rm = c->proposal.get_if<Remove>();
    // Skips a Remove of the committer itself and a Remove of a leaf the current tree does not
    // hold.
    if (!rm || rm->removed == me.value || !cur.tree.leaf(LeafIndex(rm->removed))) continue;
    // The insert fails when the leaf is already touched, either by the caller's own Remove or by
    // an earlier received Remove. That second Remove is dropped.
    if (!touched.insert(rm->removed).second) continue;
    take(*ref, *c);
  }
  for (const auto& [ref, c] : received) {
    const auto* up = c->proposal.get_if<Update>();
    if (!up) continue;
    const std::optional<uint32_t> from = c->sender.leaf_index();
    // An Update can only come from a member sender. Any other sender has no leaf to replace.
    if (!from) continue;
    // The committer's own Update is superseded by its path.
    if (*from == me.value) {
      own_update_dropped = true;
      continue;
    }
    const LeafNode* old = cur.tree.leaf(LeafIndex(*from));
    // The Remove pass ran first, so a leaf removed in this commit drops its Update here. A second
    // Update of the same leaf is dropped too.
    if (!old || touched.contains(*from)) continue;
    const LeafNode& leaf = up->leaf_node;
    // The new leaf must be marked as an Update and carry a fresh encryption key. It must validate
    // at its own leaf and use keys no earlier proposal in this commit claimed.
    if (leaf.source_type() != leaf_node_source::kUpdate ||
        leaf.encryption_key == old->encryption_key ||
        !validate_leaf_in_group(leaf, view(), *from, LeafIndex(*from)) ||
        !claim_keys(leaf, {})) {
      continue;
    }
    touched.insert(*from);
    take(*ref, *c);
  }
  for (const auto& [ref, c] : received) {
    const auto* add = c->proposal.get_if<Add>();
    if (!add) continue;
    const KeyPackage& kp = add->key_package;
    // An Add is kept only if its key package matches the group's version and suite and is valid
    // now within the configured lifetime. Its signature key must be new to both the commit and the
    // tree, its encryption key new to the tree, and its keys unclaimed.
    if (kp.version != cur.context.version || kp.cipher_suite != cur.context.cipher_suite ||
        !validate_key_package(kp, now(), config_.max_key_package_lifetime) ||
        signature_keys.contains(kp.leaf_node.signature_key) ||
        cur.tree.has_signature_key(kp.leaf_node.signature_key) ||
        cur.tree.has_encryption_key(kp.leaf_node.encryption_key) ||
        !claim_keys(kp.leaf_node, kp.init_key)) {
      continue;
    }
    signature_keys.insert(kp.leaf_node.signature_key);
    take(*ref, *c);
  }
  for (const auto& [ref, c] : received) {
    const auto* psk = c->proposal.get_if<PreSharedKey>();
    // The nonce must be hash-sized, the same length commit() generates for the caller's own PSKs.
    if (!psk || psk->psk.psk_nonce.size() != kHashSize) continue;
    if (const auto* ext = std::get_if<ExternalPskId>(&psk->psk.psk)) {
      // Only PSKs that psk_secret_for can resolve are taken. An external PSK must be present in
      // storage.
      if (!storage_->contains(Storage::key(storage_kind::kExternalPsk, ext->psk_id))) continue;
    } else {
      const auto& res = std::get<ResumptionPskId>(psk->psk.psk);
      // A resumption PSK must be for application use in this group, and for the current epoch or
      // an epoch whose secret is still kept.
      if (res.usage != resumption_psk_usage::kApplication || res.psk_group_id != group_id() ||
          (res.psk_epoch != epoch() && !resumption_psks_.contains(res.psk_epoch))) {
        continue;
      }
    }
    // The encoded id includes the nonce. Only an exact duplicate of an id already in the commit is
    // skipped.
    if (!psk_ids.insert(encode_one(psk->psk)).second) continue;
    take(*ref, *c);
  }
  for (const auto& [ref, c] : received) {
    const auto* gce = c->proposal.get_if<GroupContextExtensions>();
    // At most one GroupContextExtensions goes into a commit. If the caller supplied one, every
    // received one is skipped.
    if (!gce || extensions) continue;
    if (!check_group_extensions(gce->extensions, cur.tree)) continue;
    extensions = true;
    take(*ref, *c);
  }
  return own_update_dropped;
}

// Resolves each id to its secret in order and pairs it with its encoding, then combines the pairs
// in psk_secret. The first id that cannot be resolved fails the whole call.
Result<SecretBytes> Group::psk_secret_for(const std::vector<PreSharedKeyID>& ids) const {
  std::vector<Bytes> encoded;
  std::vector<SecretBytes> values;
  for (const PreSharedKeyID& id : ids) {
    if (const auto* ext = std::get_if<ExternalPskId>(&id.psk)) {
      std::optional<SecretBytes> psk =
          storage_->get(Storage::key(storage_kind::kExternalPsk, ext->psk_id));
      if (!psk) return fail("unknown external PSK");
      values.push_back(std::move(*psk));
    } else {
      const auto& res = std::get<ResumptionPskId>(id.psk);
      if (res.psk_group_id != group_id()) return fail("resumption PSK of another group");
      // The current epoch's resumption secret lives in the epoch state. Earlier epochs' secrets
      // come only from resumption_psks_.
      if (res.psk_epoch == epoch()) {
        values.push_back(state_->secrets.resumption_psk);
      } else {
        auto it = resumption_psks_.find(res.psk_epoch);
        if (it == resumption_psks_.end()) {
          return fail("resumption PSK of epoch " + epoch_text(res.psk_epoch) + " is not kept");
        }
        values.push_back(it->second);
      }
    }
    encoded.push_back(encode_one(id));
  }
  std::vector<PskInput> inputs;
  // Each loop iteration pushes exactly one value and one encoding or returns, so the two vectors
  // line up index by index.
  for (size_t i = 0; i < values.size(); ++i) inputs.push_back({encoded[i], values[i]});
  return psk_secret(inputs);
}


// Builds the commit, its Welcome and a GroupInfo, then stores the next epoch as pending_ without
// entering it. Only one commit may be pending at a time.
Result<CommitOutput> Group::commit(const CommitOptions& options) {
  if (!active_) return fail("this member was removed from the group");
  if (options.authenticated_data.size() > kMaxInputSize) {
    return fail("authenticated data too large");
  }
  if (pending_) return fail("a commit of this member is already pending");
  const EpochState& cur = *state_;
  const LeafIndex me = own_leaf();
  const Sender self = Sender::member(me.value);

  // The caller's own proposals first, then, when asked for, the received ones that still fit.
  std::vector<ResolvedProposal> list;
  std::vector<ProposalOrRef> covered;
  // The caller's own proposals are carried inline by value with no reference. Received ones are
  // added later by reference.
  auto add_value = [&](Proposal p) {
    covered.push_back(ProposalOrRef{p});
    list.push_back({std::move(p), self, std::nullopt});
  };
  for (const KeyPackage& kp : options.add) add_value(Proposal{Add{kp}});
  for (uint32_t leaf : options.remove) add_value(Proposal{Remove{leaf}});
  for (const Bytes& id : options.external_psks) {
    // Each PSK gets a fresh random hash-sized nonce, which is the length select_received demands
    // of received PSKs.
    add_value(Proposal{PreSharedKey{
        PreSharedKeyID{ExternalPskId{id}, crypto::random_bytes(kHashSize)}}});
  }
  for (uint64_t e : options.resumption_psks) {
    add_value(Proposal{PreSharedKey{PreSharedKeyID{
        ResumptionPskId{resumption_psk_usage::kApplication, group_id(), e},
        crypto::random_bytes(kHashSize)}}});
  }
  if (options.group_context_extensions) {
    add_value(Proposal{GroupContextExtensions{*options.group_context_extensions}});
  }
  // own_count marks where the received proposals begin, so the retry below can cut them off.
  const size_t own_count = list.size();
  bool own_update_dropped = false;
  if (options.include_received) {
    own_update_dropped = select_received(list);
    // take() always sets ref, so each received entry is covered by its proposal reference.
    for (size_t i = own_count; i < list.size(); ++i) covered.push_back(ProposalOrRef{*list[i].ref});
  }

  // The next epoch's tree is worked out on the current one under its journal and kept as
  // changes; the current tree is as it was whatever the outcome.
  RatchetTree& tree = state_->tree;
  // The journal starts here. Every early return below rolls the tree back through the destructor.
  ProvisionalTree provisional(tree);
  Result<Applied> applied = apply_proposals(list, me, tree);
  // The retry happens only when received proposals were added. A failure of the caller's own
  // proposals alone is returned as is.
  if (!applied && list.size() > own_count) {
    // What the selection cannot foresee (a combination that fails as a whole) must not block
    // the caller's own commit: try once more without the received proposals.
    list.resize(own_count);
    covered.resize(own_count);
    // Undoes the tree changes left by the failed attempt before applying again.
    provisional.restart();
    applied = apply_proposals(list, me, tree);
  }
  if (!applied) return std::unexpected(applied.error());
  // A path is needed when asked for, when the applied proposals demand one, or when the
  // committer's own Update was left out.
  const bool with_path = options.force_path || applied->path_required || own_update_dropped;

  auto next = std::make_unique<EpochState>();
  GroupContext& ctx = next->context;
  ctx = std::move(applied->context);
  ctx.epoch = cur.context.epoch + 1;

  Commit commit;
  commit.proposals = std::move(covered);
  SecretBytes commit_secret = zero_secret();
  std::optional<PendingPath> path;
  if (with_path) {
    // At this point tree already holds the applied proposals, so the path starts from the
    // committer's leaf in the next epoch's tree.
    const LeafNode* base = tree.leaf(me);
    if (!base) return fail("own leaf is blank");
    Result<PendingPath> started =
        start_update_path(tree, me, *base, group_id(), signer_.signing_key);
    if (!started) return fail("path: ", started.error());
    path = std::move(*started);
    // The tree hash is taken after the path has changed the tree. The path secrets are then
    // encrypted to a context that already carries that hash.
    ctx.tree_hash = tree.tree_hash();
    Result<UpdatePath> encrypted =
        encrypt_update_path(tree, *path, encoded_context(ctx), applied->added);
    if (!encrypted) return fail("path: ", encrypted.error());
    commit.path = std::move(*encrypted);
    commit_secret = path->commit_secret;
    next->tree_private = std::move(path->private_state);
  } else {
    ctx.tree_hash = tree.tree_hash();
    // Without a path the commit secret stays all-zero. The current private keys are carried over
    // and pruned against the new tree.
    next->tree_private = cur.tree_private;
    next->tree_private.prune(tree);
  }

  Result<SecretBytes> psk = psk_secret_for(applied->psks);
  if (!psk) return std::unexpected(psk.error());

  const uint16_t wf =
      config_.outgoing_private ? wire_format::kPrivateMessage : wire_format::kPublicMessage;
  FramedContent fc{group_id(), epoch(), self, options.authenticated_data, std::move(commit)};
  // The commit is signed under the current epoch's context, because it is a message of that epoch.
  Result<AuthenticatedContent> ac = sign_content(wf, std::move(fc), cur.context,
                                                 signer_.signing_key);
  if (!ac) return std::unexpected(ac.error());
  // The confirmed hash needs the signed content. The new key schedule needs that hash in the
  // context, and the confirmation tag needs the new confirmation key. So the tag can only be set
  // on ac after signing.
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(
      cur.interim_transcript_hash, confirmed_transcript_hash_input(*ac));
  next->secrets =
      key_schedule::advance(cur.secrets.init_secret, commit_secret, *psk, encoded_context(ctx));
  ac->auth.confirmation_tag = key_schedule::confirmation_tag(next->secrets.confirmation_key,
                                                             ctx.confirmed_transcript_hash);
  next->confirmation_tag = ac->auth.confirmation_tag;
  next->interim_transcript_hash =
      interim_transcript_hash(ctx.confirmed_transcript_hash, next->confirmation_tag);
  // Started with the next epoch's leaf count. This also releases the encryption secret.
  start_secret_tree(*next, tree.leaf_count(), config_);

  // Protected only once the confirmation tag is in place, so the sent commit carries it.
  Result<MLSMessage> message = protect(*ac);
  if (!message) return std::unexpected(message.error());

  // The GroupInfo handed back carries no tree; the one inside a Welcome does when configured.
  Result<GroupInfo> info = sign_group_info(*next, tree, false);
  if (!info) return std::unexpected(info.error());

  CommitOutput out;
  out.commit = std::move(*message);
  // A Welcome is built only when the commit adds members.
  if (!applied->added.empty()) {
    key_schedule::WelcomeKey wk = key_schedule::welcome_key(next->secrets.welcome_secret);
    Result<GroupInfo::Encoded> welcome_info = welcome_group_info(tree, *info);
    if (!welcome_info) return std::unexpected(welcome_info.error());
    // A joiner derives the same key in open_welcome, from the joiner secret and the PSK secret.
    Result<Bytes> sealed = suite::aead_seal(wk.key, wk.nonce, {}, welcome_info->bytes());
    if (!sealed) return fail("encrypt group info: ", sealed.error());
    Welcome welcome;
    welcome.cipher_suite = kCipherSuite;
    welcome.encrypted_group_info = std::move(*sealed);
    // Each joiner's secrets are sealed under the encrypted GroupInfo, hashed once for all.
    const suite::LabeledEncryption to_joiner("Welcome", welcome.encrypted_group_info);
    for (size_t i = 0; i < applied->added.size(); ++i) {
      // added and added_key_packages run in parallel, one entry per new member.
      const KeyPackage& kp = applied->added_key_packages[i];
      GroupSecrets gs;
      gs.joiner_secret = next->secrets.joiner_secret;
      if (path) {
        // A joiner whose leaf the path covers gets the path secret it shares with the committer.
        // It implants that secret at the common ancestor of its leaf and the signer's leaf.
        if (const SecretBytes* ps = path->path_secret_for(applied->added[i])) {
          gs.path_secret = PathSecret{*ps};
        }
      }
      gs.psks = applied->psks;
      const SecretBytes plain = encode_secret(gs);
      Result<HpkeCiphertext> ct = to_joiner.encrypt(kp.init_key, plain);
      if (!ct) return fail("encrypt group secrets: ", ct.error());
      welcome.secrets.push_back({kp.ref(), std::move(*ct)});
    }
    out.welcome = MLSMessage{kProtocolVersion, std::move(welcome)};
  }
  out.group_info = MLSMessage{kProtocolVersion, std::move(*info)};

  StagedCommit staged;
  staged.group_id = group_id();
  staged.from_epoch = epoch();
  staged.proposals = std::move(applied->ordered);
  staged.added = std::move(applied->added);
  // The joiner and welcome secrets were only needed for the Welcome above.
  release_welcome_secrets(next->secrets);
  staged.next = std::move(next);
  // The changes are taken out before finish() puts the live tree back. From then on the next
  // epoch's tree exists only as these staged changes.
  staged.tree_changes = tree.changes();
  provisional.finish();
  pending_ = std::move(staged);
  // The handshake ratchet moved: keep that even if the commit is later discarded.
  pending_dirty_ = true;
  // The staged commit and the moved ratchet state are stored before the messages are handed back.
  if (Result<void> ok = persist(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace zerv::mls
