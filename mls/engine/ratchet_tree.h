#pragma once
// The public ratchet tree: an array of node slots (leaf, parent or blank) in the left-balanced
// layout of tree_math.h, with tree hashes cached and recomputed only along the paths a change
// touched.
//
// Memory follows the bytes a tree was built from: a blank costs one pointer, the blanks that pad
// the tree to its full width are not stored at all, and hashes are cached for every non-blank node
// and for blank ones only high in the tree.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "mls/engine/commit.h"
#include "mls/engine/extension.h"
#include "mls/engine/leaf_node.h"
#include "mls/engine/tree_math.h"

namespace zerv::mls {

// Passed as `now` to skip lifetime checks (only for replaying recorded trees in tests).
inline constexpr uint64_t kSkipLifetimeCheck = std::numeric_limits<uint64_t>::max();

// What a joiner checks a received tree against.
struct TreeCheck {
  ByteView group_id;
  ByteView tree_hash;  // expected root tree hash; empty skips the comparison
  uint64_t now = 0;    // seconds since the Unix epoch, or kSkipLifetimeCheck
  // The group's required_capabilities, when it has them.
  const RequiredCapabilities* required = nullptr;
};

// A parent node on a leaf's filtered direct path with its child on the leaf's copath.
struct PathStep {
  NodeIndex node;
  NodeIndex copath_child;
};

class RatchetTree {
 public:
  RatchetTree() = default;
  // A one-member tree holding the group creator's leaf.
  explicit RatchetTree(LeafNode creator);

  // From the nodes of a ratchet_tree extension: the last node must be non-blank; the tree is padded
  // with blanks to a full power-of-two width. Rejects leaves at parent positions and the reverse,
  // and unmerged leaf lists that are unsorted or name leaves outside the parent's subtree.
  static Result<RatchetTree> from_nodes(std::vector<NodeSlot> nodes);
  static Result<RatchetTree> decode(ByteView ratchet_tree_value);
  // The nodes with trailing blanks dropped, as the ratchet_tree extension carries them.
  std::vector<NodeSlot> to_nodes() const;
  // The ratchet_tree extension value. The tree keeps its encoding between changes, so only the
  // nodes changed since are encoded again; the rest is copied, in runs, into a buffer sized in
  // advance.
  Bytes encode() const;
  void encode(TlsWriter& w) const;
  size_t encoded_size() const;

  // Width of the tree in leaves (a power of two, blanks included).
  uint32_t leaf_count() const { return leaf_count_; }
  std::vector<LeafIndex> occupied_leaves() const;
  uint32_t node_count() const { return static_cast<uint32_t>(tree_math::node_width(leaf_count_)); }

  // A blank slot for blank nodes, and for indices outside the tree.
  const NodeSlot& node(NodeIndex x) const { return slot(x); }
  bool is_blank(NodeIndex x) const { return !slot(x).has_value(); }
  // nullptr when blank or outside the tree.
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent(NodeIndex x) const;
  // Encryption key of a non-blank node (leaf or parent); empty view when blank.
  ByteView encryption_key(NodeIndex x) const;

  // Places a leaf in the leftmost blank slot, extending the tree when full, and records it as
  // unmerged at every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces an occupied leaf and blanks its direct path.
  Result<void> update_leaf(LeafIndex i, LeafNode leaf);
  // Blanks a leaf and its direct path, then drops the right half while it holds no member.
  Result<void> remove_leaf(LeafIndex i);
  // Blanks the parents on the direct path of leaf i.
  void blank_path(LeafIndex i);

  // Undo for provisional changes (a commit that may still fail): after begin_changes(),
  // rollback() restores the tree as it was and keep_changes() accepts the new state. Only the
  // nodes touched in between are saved, so no copy of the whole tree is needed.
  void begin_changes();
  void keep_changes();
  void rollback();

  // What changed since begin_changes(): the width now and the present value of every node
  // changed (blank for one dropped and grown back). Applied to the tree as it was, it gives the
  // tree as it is, so a staged epoch holds this instead of a copy of the whole tree.
  struct Changes {
    uint32_t leaf_count = 0;
    std::vector<std::pair<uint32_t, NodeSlot>> nodes;  // by increasing index

    void encode(TlsWriter& w) const;
    static Changes decode(TlsReader& r);
  };
  Changes changes() const;
  // Refuses changes that do not fit (a width that is not a power of two, an index outside it,
  // a node of the wrong kind for its place, a width grown beyond what the leaves changed can
  // fill) and leaves the tree as it was.
  Result<void> apply_changes(const Changes& changes);

  // Non-blank nodes covering the subtree under x, left to right, with unmerged leaves after their
  // parent; leaves listed in `excluded` are left out.
  std::vector<NodeIndex> resolution(NodeIndex x, std::span<const LeafIndex> excluded = {}) const;
  // The direct path of leaf i without parents whose copath child has an empty resolution.
  std::vector<PathStep> filtered_path(LeafIndex i) const;
  std::vector<NodeIndex> filtered_direct_path(LeafIndex i) const;

  Bytes tree_hash() const;
  Bytes tree_hash(NodeIndex x) const;

  // Parent hash of parent p towards the child `copath_child` (its original sibling tree hash taken
  // with p's unmerged leaves removed from that subtree).
  Bytes parent_hash(NodeIndex p, NodeIndex copath_child) const;

  // The parent_hash fields for the nodes of `steps` once they carry `keys` (one per step), and in
  // `leaf_parent_hash` the value the leaf must sign.
  std::vector<Bytes> path_parent_hashes(std::span<const PathStep> steps,
                                        std::span<const Bytes> keys, Bytes& leaf_parent_hash) const;

  // Checks a received path against the tree (shape, fresh keys, the leaf's parent hash) and merges
  // it: direct path blanked, filtered path set with no unmerged leaves, sender's leaf replaced.
  // Leaves the tree unchanged on failure.
  Result<void> merge_update_path(LeafIndex sender, const UpdatePath& path);
  // Sets an already-checked path (used by the committer, whose leaf is signed over these values).
  void set_path(LeafIndex sender, std::span<const PathStep> steps, std::span<const Bytes> keys,
                std::vector<Bytes> parent_hashes, LeafNode leaf);

  // Every non-blank parent must be reachable by exactly one parent-hash link from below.
  Result<void> verify_parent_hashes() const;
  // Whether parent p has a valid parent-hash link from a descendant (exposed for the vectors).
  bool parent_hash_valid(NodeIndex p) const;
  // Everything a joiner checks: tree hash, parent hashes, unmerged leaf lists, key uniqueness,
  // and every leaf (signature, capabilities, credential types, lifetime, extensions).
  Result<void> validate(const TreeCheck& check) const;
  // Checks a leaf about to enter the tree: from an Add's KeyPackage (`replacing` empty), an
  // Update, or a commit's path (`replacing` the sender's leaf). Verifies its source, signature,
  // contents against `check`, credential types against the other members, and that its
  // encryption key is new to the tree and its signature key new apart from the replaced leaf.
  Result<void> validate_leaf(const LeafNode& leaf, uint8_t expected_source,
                             std::optional<LeafIndex> replacing, const TreeCheck& check) const;
  // The leaf holding exactly this node (a joiner finding itself), if any.
  std::optional<LeafIndex> find_leaf(const LeafNode& node) const;

  // Signature of the leaf at i under its own signature key (group id and index bound for leaves
  // from updates and commits).
  bool leaf_signature_valid(LeafIndex i, ByteView group_id) const;

  // Whether a node other than `except` already carries this encryption key.
  bool has_encryption_key(ByteView key, std::optional<NodeIndex> except = std::nullopt) const;
  // Whether a leaf other than `except` already carries this signature key.
  bool has_signature_key(ByteView key, std::optional<LeafIndex> except = std::nullopt) const;
  // Credential types both ways between a leaf about to enter and every member but `replacing`:
  // each member's capabilities must list the leaf's type, and the leaf's every type in use.
  Result<void> check_credential_types(const LeafNode& leaf,
                                      std::optional<LeafIndex> replacing) const;

 private:
  // The nodes up to the last non-blank one, as they are listed on the wire.
  std::span<const NodeSlot> used_nodes() const;
  // The encoding kept between changes: brought up to date (see kept_), then handed out entry by
  // entry, in runs where nothing changed.
  void refresh_kept() const;
  template <class F>
  void for_each_encoded(F&& chunk) const;
  // Length of the list of used nodes as encoded, without its length prefix.
  size_t nodes_length() const;
  void mark_changed(NodeIndex x);

  using Hash = std::array<uint8_t, 32>;

  struct Change {
    uint32_t index;
    NodeSlot old;
  };

  // Blank nodes at a level below this one are not cached: they are rebuilt from their children
  // (at most 2^kCachedLevel - 1 small hashes), which keeps the cache of a tree of blanks small.
  static constexpr uint32_t kCachedLevel = 4;
  static bool in_dense_cache(NodeIndex x) { return tree_math::level(x) >= kCachedLevel; }
  static size_t dense_index(NodeIndex x) { return x.value >> kCachedLevel; }
  static size_t dense_size(size_t width) { return (width + 1) >> kCachedLevel; }

  const NodeSlot& slot(NodeIndex x) const {
    return x.value < nodes_.size() ? nodes_[x.value] : kBlank;
  }
  static const NodeSlot kBlank;

  void record(NodeIndex x);
  void set_node(NodeIndex x, NodeSlot value);
  // Node x changed: the hashes it feeds and its kept encoding no longer hold.
  void invalidate_path(NodeIndex x);
  void resize_leaves(uint32_t leaves);
  void truncate();
  Hash cached_hash(NodeIndex x) const;
  // One digest context and input buffer for every node a hash computation visits.
  struct HashScratch;
  Hash cached_hash(NodeIndex x, HashScratch& scratch) const;
  // Tree hash of x with the leaves in `removed` (sorted) blanked and dropped from unmerged lists.
  Bytes hash_without(NodeIndex x, std::span<const LeafIndex> removed) const;
  bool subtree_empty(NodeIndex x) const;
  bool resolution_within(NodeIndex x, size_t limit, std::vector<NodeIndex>& out) const;

  // Where each key sits, so a new leaf's keys are checked for uniqueness without a scan of the
  // tree: encryption keys of every non-blank node and signature keys of leaves, by node index.
  // An ordered map keeps the cost of each step logarithmic whatever keys a tree holds.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(ByteView a, ByteView b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  using KeyIndex = std::multimap<Bytes, uint32_t, KeyLess>;
  void index_node(uint32_t x, bool add);
  void index_credentials(const LeafNode& leaf, bool add);
  static bool indexed_elsewhere(const KeyIndex& index, ByteView key,
                                std::optional<uint32_t> except);

  // Up to the last non-blank node at most; the rest of the width is blank.
  std::vector<NodeSlot> nodes_;
  uint32_t leaf_count_ = 0;
  KeyIndex encryption_keys_;
  KeyIndex signature_keys_;
  // Members by the credential type they use, and by each credential type their capabilities
  // list (a member counted once per type), so a new leaf is checked against the members without
  // a scan of them.
  std::map<uint16_t, uint32_t> credential_users_;
  std::map<uint16_t, uint32_t> credential_supporters_;
  // Prior values of changed nodes while changes are provisional, with the width at the start.
  std::optional<std::vector<Change>> journal_;
  uint32_t journal_leaves_ = 0;
  // Tree hashes of the nodes at kCachedLevel and above, by dense_index; hash_ok_ == 0 means
  // stale. Non-blank nodes below that level keep theirs in their slot. Only hashing writes these.
  mutable std::vector<Hash> hashes_;
  mutable std::vector<uint8_t> hash_ok_;
  // The used nodes as last encoded in full: node x's entry (presence byte and node) is
  // bytes[at[x], at[x + 1]) for the at.size() - 1 nodes it holds. `changed` lists the nodes
  // changed since (unsorted, with repeats until the next encoding sorts it). Only encoding
  // writes bytes and at.
  struct KeptEncoding {
    Bytes bytes;
    std::vector<size_t> at;
    std::vector<uint32_t> changed;
    size_t nodes() const { return at.empty() ? 0 : at.size() - 1; }
  };
  mutable KeptEncoding kept_;
};

// Signs `leaf` in place with the LeafNodeTBS of a leaf at `index` in group `group_id`.
Result<void> sign_leaf_node(LeafNode& leaf, ByteView group_id, LeafIndex index,
                            const crypto::Ed25519SigningKey& signature_private_key);
// Verifies a leaf's signature; group_id and index are bound for update and commit sources.
bool verify_leaf_node_signature(const LeafNode& leaf, ByteView group_id, LeafIndex index);

}  // namespace zerv::mls
