#pragma once
// What the parts of Group share but do not publish: the records behind its private members and
// the small steps of the key schedule every part takes.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mls/engine/group.h"

namespace zerv::mls {
namespace group_detail {

// 3: the tree stored in pages, a staged commit holding its tree as changes.
inline constexpr uint8_t kStateFormat = 3;
// Nodes per stored page of the tree: a commit rewrites the few pages its path and leaves touch.
inline constexpr uint32_t kTreePageNodes = 64;
inline constexpr size_t kGroupIdSize = 16;

inline bool listed(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

inline Bytes encoded_context(const GroupContext& context) { return encode_one(context); }

inline SecretBytes zero_secret() { return SecretBytes(kHashSize, 0); }

inline void write_secret(TlsWriter& w, const SecretBytes& s) { w.opaque(s); }
inline SecretBytes read_secret(TlsReader& r) { return to_secret(r.opaque_view()); }

inline std::string epoch_text(uint64_t e) { return std::to_string(e); }

// Frees a secret's buffer (the allocator wipes it) rather than only emptying it.
inline void release(SecretBytes& s) { SecretBytes().swap(s); }

// The secret tree takes the encryption secret as its root: from then on only the tree's own
// nodes and ratchets remain, each deleted once used, so keys of messages already read cannot be
// derived again from what this member holds.
inline void start_secret_tree(EpochState& s, uint32_t leaf_count, const GroupConfig& config) {
  s.secret_tree = SecretTree(s.secrets.encryption_secret, leaf_count,
                             config.out_of_order_tolerance, config.max_forward_distance);
  release(s.secrets.encryption_secret);
}

// The joiner and welcome secrets serve only the Welcome of the commit that starts the epoch.
inline void release_welcome_secrets(EpochSecrets& s) {
  release(s.joiner_secret);
  release(s.welcome_secret);
}

// The live tree changed for an epoch being staged: whatever happens, it is back as it was when
// this goes out of scope, so take what changed out first (RatchetTree::changes).
class ProvisionalTree {
 public:
  explicit ProvisionalTree(RatchetTree& tree) : tree_(tree) { tree_.begin_changes(); }
  ~ProvisionalTree() { tree_.rollback(); }
  // Puts the tree back now (rolling back twice is harmless).
  void finish() { tree_.rollback(); }
  ProvisionalTree(const ProvisionalTree&) = delete;
  ProvisionalTree& operator=(const ProvisionalTree&) = delete;
  // Drops the changes so far and starts again.
  void restart() {
    tree_.rollback();
    tree_.begin_changes();
  }

 private:
  RatchetTree& tree_;
};

}  // namespace group_detail

struct Group::CachedProposal {
  Proposal proposal;
  Sender sender;
  uint64_t seq = 0;  // arrival order
};

struct Group::Applied {
  GroupContext context;
  std::vector<Proposal> ordered;
  std::vector<LeafIndex> added;
  std::vector<KeyPackage> added_key_packages;
  std::vector<PreSharedKeyID> psks;
  bool path_required = false;
  bool removes_self = false;
  std::optional<SecretBytes> own_leaf_key;  // this member's Update was committed
};

struct Group::PastEpoch {
  uint64_t epoch = 0;
  GroupContext context;
  SecretBytes sender_data_secret;
  SecretTree secret_tree;
  std::vector<Bytes> signature_keys;  // by leaf index, empty for blank leaves
};

}  // namespace zerv::mls
