// The stored form of a group: its entries in storage and how they are read back.
#include "mls/engine/group.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/message_protection.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/transcript_hash.h"
#include "mls/engine/group_internal.h"

namespace zerv::mls {
using namespace group_detail;

namespace {

// The key is the group id followed by the page number as four big-endian bytes, so page 258
// appends 00 00 01 02; forget and persist rebuild the same key to find and erase pages.
Bytes tree_page_key(ByteView group_id, uint32_t page) {
  Bytes id = to_bytes(group_id);
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(page >> shift));
  return Storage::key(storage_kind::kGroupTreePage, id);
}

// Rounds up in 64 bits so a width near the top of uint32_t cannot wrap; with pages of 16 nodes,
// for instance, a width of 31 takes 2 pages and a width of 0 takes none.
uint32_t tree_pages(uint32_t width) {
  return static_cast<uint32_t>((uint64_t{width} + kTreePageNodes - 1) / kTreePageNodes);
}

// Encodes nodes from page * kTreePageNodes up to end as one vector of presence flags, each
// followed by its node when present. The last page is cut at node_count and may be shorter than
// the others, which load_tree expects.
SecretBytes encode_tree_page(const RatchetTree& tree, uint32_t page) {
  TlsWriter w;
  const uint32_t first = page * kTreePageNodes;
  const uint32_t end = std::min(first + kTreePageNodes, tree.node_count());
  w.vec([&](TlsWriter& v) {
    for (uint32_t x = first; x < end; ++x) {
      const NodeSlot& node = tree.node(NodeIndex(x));
      v.boolean(node.has_value());
      if (node) node->encode(v);
    }
  });
  return to_secret(w.bytes());
}

// The stored tree: a short entry with its width in leaves and nodes, then its pages.
Result<RatchetTree> load_tree(const Storage& storage, ByteView group_id) {
  const SecretBytes* head = storage.find(Storage::key(storage_kind::kGroupTree, group_id));
  if (!head) return fail("stored group has no tree");
  TlsReader r(*head);
  const uint32_t leaves = r.u32();
  const uint32_t width = r.u32();
  // Leaves must be a non-zero power of two and the width the one node_width gives for them: 8
  // leaves pass as 8 & 7 is 0, while 6 fail as 6 & 5 is 4.
  if (!r.finish() || leaves == 0 || (leaves & (leaves - 1)) != 0 ||
      width != tree_math::node_width(leaves)) {
    return fail("stored tree: malformed");
  }
  std::vector<NodeSlot> nodes;
  // Pages are read in order and appended to one vector, so each node lands at its index in the
  // whole tree.
  for (uint32_t page = 0; page < tree_pages(width); ++page) {
    const SecretBytes* raw = storage.find(tree_page_key(group_id, page));
    if (!raw) return fail("stored tree: a page is missing");
    TlsReader pr(*raw);
    pr.for_each_in_vec([&](TlsReader& v) {
      NodeSlot node;
      if (v.boolean()) node = Node::decode(v);
      nodes.push_back(std::move(node));
    });
    if (!pr.finish()) return fail("stored tree: " + pr.error());
    // After page p the count must be the smaller of (p + 1) full pages and the width, so every
    // page but the last is full and the last ends exactly at the width.
    if (nodes.size() != std::min<uint64_t>(uint64_t{page + 1} * kTreePageNodes, width)) {
      return fail("stored tree: a page of the wrong size");
    }
  }
  while (!nodes.empty() && !nodes.back()) nodes.pop_back();
  return RatchetTree::from_nodes(std::move(nodes));
}

// A secret tree of this group runs ahead and keeps skipped keys only as far as its configuration
// allows.
bool follows_config(const SecretTree& tree, const GroupConfig& config) {
  // Checked on load for the current and every past epoch's secret tree, and for a stored commit's
  // next epoch, so a blob whose limits differ from its own configuration is refused.
  return tree.tolerance() == config.out_of_order_tolerance &&
         tree.max_forward() == config.max_forward_distance;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encodings of what the group keeps in storage.

void GroupConfig::encode(TlsWriter& w) const {
  // The field order here is the stored layout: decode reads the same fields in the same order, and
  // stored_active reads through this block to reach the active flag, so a field added here shifts
  // both.
  w.boolean(outgoing_private);
  w.boolean(accept_public);
  w.boolean(accept_private);
  w.u32(padding_size);
  w.u32(past_epochs);
  w.u32(resumption_psks);
  w.u32(out_of_order_tolerance);
  w.u32(max_forward_distance);
  w.boolean(ratchet_tree_extension);
}

GroupConfig GroupConfig::decode(TlsReader& r) {
  GroupConfig c;
  c.outgoing_private = r.boolean();
  c.accept_public = r.boolean();
  c.accept_private = r.boolean();
  c.padding_size = r.u32();
  c.past_epochs = r.u32();
  c.resumption_psks = r.u32();
  c.out_of_order_tolerance = r.u32();
  c.max_forward_distance = r.u32();
  c.ratchet_tree_extension = r.boolean();
  return c;
}

void store_external_psk(Storage& storage, ByteView psk_id, ByteView psk) {
  storage.put(Storage::key(storage_kind::kExternalPsk, psk_id), psk);
}

// Writes eight secrets in a fixed order that decode_secrets reads back by position; the two lists
// must stay identical.
static void encode_secrets(TlsWriter& w, const EpochSecrets& s) {
  // The joiner, welcome and encryption secrets are gone by the time anything is stored.
  for (const SecretBytes* v :
       {&s.sender_data_secret, &s.exporter_secret, &s.external_secret, &s.confirmation_key,
        &s.membership_key, &s.resumption_psk, &s.epoch_authenticator, &s.init_secret}) {
    write_secret(w, *v);
  }
}

static EpochSecrets decode_secrets(TlsReader& r) {
  EpochSecrets s;
  for (SecretBytes* v :
       {&s.sender_data_secret, &s.exporter_secret, &s.external_secret, &s.confirmation_key,
        &s.membership_key, &s.resumption_psk, &s.epoch_authenticator, &s.init_secret}) {
    *v = read_secret(r);
  }
  return s;
}

// With with_tree false the tree is written as an empty opaque: persist keeps the tree in paged
// entries and a staged commit carries only its tree changes.
void EpochState::encode(TlsWriter& w, bool with_tree) const {
  context.encode(w);
  w.opaque(with_tree ? tree.encode() : Bytes{});
  tree_private.encode(w);
  encode_secrets(w, secrets);
  secret_tree.encode(w);
  w.opaque(interim_transcript_hash);
  w.opaque(confirmation_tag);
}

EpochState EpochState::decode(TlsReader& r) {
  EpochState s;
  s.context = GroupContext::decode(r);
  ByteView tree = r.opaque_view();
  // An empty opaque means no tree was written and leaves the default tree for the caller to fill;
  // a failed tree decode marks the reader failed, so the caller's finish reports it.
  if (r.ok() && !tree.empty()) {
    Result<RatchetTree> t = RatchetTree::decode(tree);
    if (t) {
      s.tree = std::move(*t);
    } else {
      r.fail("stored tree: " + t.error().message);
    }
  }
  s.tree_private = TreePrivate::decode(r);
  s.secrets = decode_secrets(r);
  s.secret_tree = SecretTree::decode(r);
  s.interim_transcript_hash = r.opaque();
  s.confirmation_tag = r.opaque();
  return s;
}

void StagedCommit::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u64(from_epoch);
  w.vec([&](TlsWriter& v) {
    for (const Proposal& p : proposals) p.encode(v);
  });
  w.vec([&](TlsWriter& v) {
    for (LeafIndex l : added) v.u32(l.value);
  });
  w.boolean(removes_self);
  // A flag records whether a next epoch follows; it is written without its tree, which merge and
  // check_stored_commit rebuild by applying tree_changes to the current tree.
  w.boolean(next != nullptr);
  if (next) next->encode(w, false);
  tree_changes.encode(w);
}

StagedCommit StagedCommit::decode(TlsReader& r) {
  StagedCommit s;
  s.group_id = r.opaque();
  s.from_epoch = r.u64();
  s.proposals = decode_vec<Proposal>(r);
  r.for_each_in_vec([&](TlsReader& v) { s.added.emplace_back(v.u32()); });
  s.removes_self = r.boolean();
  if (r.boolean()) s.next = std::make_unique<EpochState>(EpochState::decode(r));
  s.tree_changes = RatchetTree::Changes::decode(r);
  return s;
}

// Copies field by field because next is a unique_ptr: the next epoch is duplicated into a new
// EpochState rather than shared.
StagedCommit StagedCommit::clone() const {
  StagedCommit s;
  s.group_id = group_id;
  s.from_epoch = from_epoch;
  s.proposals = proposals;
  s.added = added;
  s.removes_self = removes_self;
  if (next) s.next = std::make_unique<EpochState>(*next);
  s.tree_changes = tree_changes;
  return s;
}


// ---------------------------------------------------------------------------------------------
// Persistence.

bool Group::stored(const Storage& storage, ByteView group_id) {
  return storage.contains(Storage::key(storage_kind::kGroup, group_id));
}

bool Group::stored_active(const Storage& storage, ByteView group_id) {
  std::optional<SecretBytes> raw = storage.get(Storage::key(storage_kind::kGroup, group_id));
  if (!raw) return false;
  // The stored form starts with its format, the configuration, the signer and the active flag.
  TlsReader r(*raw);
  const uint8_t format = r.u8();
  // The configuration is decoded only to move the reader past it; its value is not used.
  GroupConfig::decode(r);
  r.opaque_view();
  const bool active = r.boolean();
  // Anything unreadable counts as held: it is not this join's to overwrite.
  return format != kStateFormat || !r.ok() || active;
}

// Erases the main, tree head, pending and held commit entries and every tree page in a single
// write.
void Group::forget(Storage& storage, ByteView group_id) {
  Storage::Change change;
  for (std::string_view kind : {storage_kind::kGroup, storage_kind::kGroupTree,
                                storage_kind::kPendingCommit, storage_kind::kHeldCommit}) {
    change.erase.push_back(Storage::key(kind, group_id));
  }
  // Pages run from 0 without a gap; the first missing one ends them.
  for (uint32_t p = 0; storage.contains(tree_page_key(group_id, p)); ++p) {
    change.erase.push_back(tree_page_key(group_id, p));
  }
  storage.write(std::move(change));
}

// Writes the whole group entry every time, but tree pages only when they changed and a commit only
// when its dirty flag is set, all in one Storage::Change together with the also_erase keys. The
// dirty flags and stored width are reset only after the write, so a refusal for size keeps them
// for the next call.
Result<void> Group::persist(const std::vector<Bytes>& also_erase) {
  TlsWriter w = TlsWriter::for_secrets();
  w.u8(kStateFormat);
  config_.encode(w);
  w.opaque(signer_.public_key);
  w.boolean(active_);
  // The tree is large and changes only with the epoch: it has an entry of its own, written only
  // when it changed, so ratchet progress costs no tree encoding.
  state_->encode(w, false);
  // Proposals are stored with their sequence number so load can set next_proposal_seq_ past the
  // highest one.
  w.vec([&](TlsWriter& v) {
    for (const auto& [ref, cached] : proposals_) {
      v.opaque(ref);
      v.u64(cached.seq);
      cached.sender.encode(v);
      cached.proposal.encode(v);
    }
  });
  w.vec([&](TlsWriter& v) {
    for (const auto& [pub, priv] : update_keys_) {
      v.opaque(pub);
      v.opaque(priv);
    }
  });
  w.vec([&](TlsWriter& v) {
    for (const auto& [e, psk] : resumption_psks_) {
      v.u64(e);
      v.opaque(psk);
    }
  });
  w.vec([&](TlsWriter& v) {
    for (const PastEpoch& p : past_epochs_) {
      v.u64(p.epoch);
      p.context.encode(v);
      v.opaque(p.sender_data_secret);
      p.secret_tree.encode(v);
      encode_opaque_vec(v, p.signature_keys);
    }
  });
  // One write for every entry the change touches, so a listing taken meanwhile (a state export)
  // never pairs a group entry with the tree or pending commit of another epoch.
  Storage::Change change;
  change.put.emplace_back(Storage::key(storage_kind::kGroup, group_id()), w.take_secret());
  // Only the pages holding changed nodes are written, and those a change of width moved.
  const RatchetTree& tree = state_->tree;
  const uint32_t width = tree.node_count();
  const uint32_t pages = tree_pages(width);
  const uint32_t stored_pages = tree_pages(stored_tree_width_);
  std::set<uint32_t> dirty;
  // tree_dirty_ forces every page; otherwise only pages holding an index in tree_changed_ that
  // still lies within the width.
  if (tree_dirty_) {
    for (uint32_t p = 0; p < pages; ++p) dirty.insert(p);
  } else {
    for (uint32_t x : tree_changed_) {
      if (x < width) dirty.insert(x / kTreePageNodes);
    }
    if (width != stored_tree_width_) {
      // On a width change the last stored page, which may have been partial, and every page after
      // it are rewritten. With pages of 16 nodes, a stored width of 40 (3 pages) growing to 80 (5
      // pages) starts at min(5, 3) - 1 = 2 and writes pages 2 to 4; shrinking to 20 (2 pages)
      // rewrites page 1 only. A stored width of 0 counts as one page, so the loop starts at page
      // 0.
      for (uint32_t p = std::min(pages, std::max(stored_pages, 1u)) - 1; p < pages; ++p) {
        dirty.insert(p);
      }
    }
  }
  // The head is rewritten whenever a page or the width changes, so its leaf count and width match
  // the pages beside it.
  if (!dirty.empty() || width != stored_tree_width_) {
    TlsWriter head;
    head.u32(tree.leaf_count());
    head.u32(width);
    change.put.emplace_back(Storage::key(storage_kind::kGroupTree, group_id()),
                            to_secret(head.bytes()));
    for (uint32_t p : dirty) {
      change.put.emplace_back(tree_page_key(group_id(), p), encode_tree_page(tree, p));
    }
    // Pages past the new count are erased, keeping the pages a gap-free run from 0 as forget
    // expects.
    for (uint32_t p = pages; p < stored_pages; ++p) change.erase.push_back(tree_page_key(group_id(), p));
  }
  // A commit entry is touched only when its dirty flag is set: written while the commit is held,
  // erased once it was cleared or merged.
  for (auto [dirty_flag, commit, kind] :
       {std::tuple{pending_dirty_, &pending_, storage_kind::kPendingCommit},
        std::tuple{received_dirty_, &received_, storage_kind::kHeldCommit}}) {
    if (!dirty_flag) continue;
    Bytes key = Storage::key(kind, group_id());
    if (*commit) {
      change.put.emplace_back(std::move(key), encode_secret(**commit));
    } else {
      change.erase.push_back(std::move(key));
    }
  }
  // Checked after all encoding and before anything is written, so an oversized state changes
  // nothing in storage.
  if (!w.ok()) return fail("group state too large to store");
  for (const Bytes& key : also_erase) change.erase.push_back(key);
  storage_->write(std::move(change));
  tree_dirty_ = false;
  tree_changed_.clear();
  stored_tree_width_ = width;
  pending_dirty_ = false;
  received_dirty_ = false;
  return {};
}

Result<Group> Group::load(Storage& storage, ByteView group_id, Clock clock, const Signer* own) {
  if (!clock) clock = system_clock_now;
  // Read in place: loading writes nothing to the storage.
  const SecretBytes* raw = storage.find(Storage::key(storage_kind::kGroup, group_id));
  if (!raw) return fail("no group stored with this id");
  Group g;
  g.storage_ = &storage;
  g.clock_ = std::move(clock);
  TlsReader r(*raw);
  // Fields are read in the order persist writes them; a wrong format byte stops before any of
  // them.
  if (r.u8() != kStateFormat) return fail("stored group in an unknown format");
  g.config_ = GroupConfig::decode(r);
  Bytes signer_pub = r.opaque();
  g.active_ = r.boolean();
  g.state_ = std::make_unique<EpochState>(EpochState::decode(r));
  r.for_each_in_vec([&](TlsReader& v) {
    Bytes ref = v.opaque();
    const uint64_t seq = v.u64();
    Sender sender = Sender::decode(v);
    Proposal p = Proposal::decode(v);
    // A truncated entry is not inserted; the reader's failure surfaces at finish.
    if (!v.ok()) return;
    // The check runs before insertion, so once the cache holds kMaxCachedProposals entries the
    // next one fails the reader and at most that many are kept.
    if (g.proposals_.size() == kMaxCachedProposals) v.fail("too many stored proposals");
    // Keeps the next sequence number past every stored one, so a proposal remembered after loading
    // gets a higher number than any loaded one.
    g.next_proposal_seq_ = std::max(g.next_proposal_seq_, seq + 1);
    g.proposals_.emplace(std::move(ref), CachedProposal{std::move(p), sender, seq});
  });
  r.for_each_in_vec([&](TlsReader& v) {
    Bytes pub = v.opaque();
    SecretBytes priv = read_secret(v);
    g.update_keys_.emplace(std::move(pub), std::move(priv));
  });
  r.for_each_in_vec([&](TlsReader& v) {
    uint64_t e = v.u64();
    g.resumption_psks_[e] = read_secret(v);
  });
  r.for_each_in_vec([&](TlsReader& v) {
    PastEpoch p;
    p.epoch = v.u64();
    p.context = GroupContext::decode(v);
    p.sender_data_secret = read_secret(v);
    p.secret_tree = SecretTree::decode(v);
    p.signature_keys = decode_opaque_vec(v);
    g.past_epochs_.push_back(std::move(p));
  });
  if (!r.finish()) return fail("stored group: " + r.error());
  if (!std::ranges::equal(g.state_->context.group_id, group_id)) {
    return fail("stored group has another id");
  }
  // Merging an epoch drops one entry past the configured number, so no more may be stored.
  if (g.past_epochs_.size() > g.config_.past_epochs) {
    return fail("stored group: more past epochs than its configuration keeps");
  }
  if (g.resumption_psks_.size() > g.config_.resumption_psks) {
    return fail("stored group: more resumption PSKs than its configuration keeps");
  }
  for (const PastEpoch& p : g.past_epochs_) {
    if (p.secret_tree.n_leaves() != p.signature_keys.size()) {
      return fail("stored group: a past epoch's secret tree does not match its members");
    }
    if (!follows_config(p.secret_tree, g.config_)) {
      return fail("stored group: a past epoch's secret tree settings differ from the config");
    }
  }
  // The tree lives in its own paged entries since EpochState was decoded without it; it has to be
  // in place before the hash check and before any commit is checked against it.
  Result<RatchetTree> public_tree = load_tree(storage, group_id);
  if (!public_tree) return std::unexpected(public_tree.error());
  g.state_->tree = std::move(*public_tree);
  // The loaded width is what the next persist compares against to decide which pages to rewrite or
  // erase.
  g.stored_tree_width_ = g.state_->tree.node_count();
  // A stored state is only as trustworthy as the blob it came from: check it hangs together.
  if (g.state_->tree.leaf_count() == 0) return fail("stored group: empty tree");
  // The context comes from the main entry and the tree from its pages, so this ties the two
  // entries to the same epoch.
  if (!equal_ct(g.state_->tree.tree_hash(), g.state_->context.tree_hash)) {
    return fail("stored group: tree does not match the group context");
  }
  // A member that was removed keeps the public state only.
  if (g.active_) {
    // The secret tree must have one leaf per tree leaf and the group's limits, and the private
    // keys must fit the public tree.
    if (g.state_->secret_tree.n_leaves() != g.state_->tree.leaf_count()) {
      return fail("stored group: secret tree does not match the tree");
    }
    if (!follows_config(g.state_->secret_tree, g.config_)) {
      return fail("stored group: secret tree settings differ from the config");
    }
    if (Result<void> ok = g.state_->tree_private.check(g.state_->tree); !ok) {
      return fail("stored group: ", ok.error());
    }
  }
  // The signer is found from the stored public key, with own passed through to Signer::load.
  Result<Signer> signer = Signer::load(storage, signer_pub, own);
  if (!signer) return std::unexpected(signer.error());
  g.signer_ = std::move(*signer);

  // Commits are loaded last: check_stored_commit needs the storage, group id, epoch, tree and
  // config already set.
  Result<std::optional<StagedCommit>> pending = g.load_commit(storage_kind::kPendingCommit);
  if (!pending) return fail("stored pending commit: ", pending.error());
  g.pending_ = std::move(*pending);
  Result<std::optional<StagedCommit>> received = g.load_commit(storage_kind::kHeldCommit);
  if (!received) return fail("held commit: ", received.error());
  g.received_ = std::move(*received);
  return g;
}

Result<std::optional<StagedCommit>> Group::load_commit(std::string_view kind) {
  std::optional<SecretBytes> raw = storage_->get(Storage::key(kind, group_id()));
  // A missing entry means no commit of that kind is held, which is not an error.
  if (!raw) return std::nullopt;
  Result<StagedCommit> staged = decode_all<StagedCommit>(*raw);
  if (!staged) return std::unexpected(staged.error());
  if (Result<void> ok = check_stored_commit(*staged); !ok) return std::unexpected(ok.error());
  return std::move(*staged);
}

Result<void> Group::check_stored_commit(const StagedCommit& staged) {
  const EpochState* next = staged.next.get();
  if (next == nullptr) return fail("no next epoch");
  // merge advances from the current epoch, so a commit staged in another group or epoch is refused
  // here.
  if (staged.group_id != group_id() || staged.from_epoch != epoch()) {
    return fail("not for the stored epoch");
  }
  // Its tree changes must give the tree its next epoch names, and its keys must fit that tree.
  RatchetTree& tree = state_->tree;
  // As in stage_commit, the changes are applied under a ProvisionalTree, so the current tree is as
  // it was once this check returns, whether it passed or not.
  ProvisionalTree provisional(tree);
  if (Result<void> ok = tree.apply_changes(staged.tree_changes); !ok) return ok;
  if (tree.tree_hash() != next->context.tree_hash) {
    return fail("its tree changes do not give the tree of its epoch");
  }
  // A member the commit removes learns nothing of the next epoch's secrets.
  if (staged.removes_self) return {};
  // Otherwise the next epoch's secret tree needs one leaf per leaf of the changed tree and the
  // group's limits, and its private keys must fit that tree.
  if (next->secret_tree.n_leaves() != tree.leaf_count()) {
    return fail("its secret tree does not match its tree");
  }
  if (!follows_config(next->secret_tree, config_)) {
    return fail("its secret tree settings differ from the config");
  }
  return next->tree_private.check(tree);
}


}  // namespace zerv::mls
