/*
 * Derives per-sender message keys for an epoch. The constructor stores one secret at the root, and
 * leaf walks down from the nearest held ancestor to a sender's leaf, turning its secret into a
 * handshake and an application ratchet. Each ratchet steps through generations, and each
 * generation yields a key and a nonce. Senders take keys with next_key, which moves their ratchet
 * at once; receivers call key_for, which advances a copy held in scratch_, then consume, which
 * installs that copy. Used node secrets, ratchet secrets and kept keys are erased, and encode and
 * decode carry all state except scratch_.
 */
#include "mls/engine/secret_tree.h"

#include <algorithm>
#include <string>
#include <utility>

#include "mls/engine/suite.h"

namespace zerv::mls {

namespace {

// Generations are 32-bit, so a ratchet whose next counter reaches 2^32 has derived its last one
// and next_key refuses from then on.
constexpr uint64_t kGenerationLimit = uint64_t{1} << 32;

// Derives the key and nonce of ratchet generation `r.next` and moves the ratchet one step on,
// deleting the secret it came from.
RatchetKey step(SecretBytes& secret, uint64_t& next) {
  // The truncation loses nothing: next_key checks next below 2^32 first, and advanced only steps
  // while next is below a 32-bit generation.
  const auto generation = static_cast<uint32_t>(next);
  RatchetKey out{generation, suite::derive_tree_secret(secret, "key", generation, kKeySize),
                 suite::derive_tree_secret(secret, "nonce", generation, kNonceSize)};
  // The new secret overwrites the old one in place, so this ratchet can never derive this
  // generation's key again.
  secret = suite::derive_tree_secret(secret, "secret", generation, kHashSize);
  ++next;
  return out;
}

}  // namespace

// Only content type 1 maps to the application ratchet; every other value, including ones outside 1
// to 3, maps to the handshake ratchet.
RatchetKind ratchet_kind_for(uint8_t content_type) {
  return content_type == 1 ? RatchetKind::kApplication : RatchetKind::kHandshake;
}

SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves, uint32_t tolerance,
                       uint32_t max_forward)
    : n_leaves_(n_leaves), tolerance_(tolerance), max_forward_(max_forward) {
  // With zero leaves no root secret is stored, and leaf rejects every sender through its range
  // check.
  if (n_leaves > 0) nodes_.emplace(tree_math::root(n_leaves).value, to_secret(encryption_secret));
}

Result<SecretTree::Leaf*> SecretTree::leaf(LeafIndex sender) {
  if (sender.value >= n_leaves_) {
    return fail("secret tree: leaf " + std::to_string(sender.value) + " outside the tree");
  }
  // A leaf derived before is served from leaves_; its node secret is already erased, so it could
  // not be derived again.
  if (auto it = leaves_.find(sender.value); it != leaves_.end()) return &it->second;

  // Walk up to the nearest node whose secret is still held, then derive down to the leaf,
  // deleting each parent once both children exist.
  const NodeIndex target(sender);
  std::vector<NodeIndex> path{target};
  for (NodeIndex n : tree_math::direct_path(target, n_leaves_)) path.push_back(n);
  // path[0] is the leaf's own node and the last entry is the root; top becomes the index of the
  // lowest node whose secret is still held.
  size_t top = 0;
  while (top < path.size() && !nodes_.contains(path[top].value)) ++top;
  // Reached when no node on the path holds a secret; leaves_ was already checked, so this leaf's
  // ratchets cannot be built.
  if (top == path.size()) return fail("secret tree: secret of leaf already deleted");
  // Going down from the held node, each step erases the parent and stores both children, so the
  // next iteration finds path[i-1] in nodes_. Example: a held root at path[2] splits into its two
  // children, then path[1] splits, leaving the leaf and two siblings held.
  for (size_t i = top; i > 0; --i) {
    const NodeIndex parent = path[i];
    // extract takes the entry out of the map, but the handle keeps its secret alive while both
    // children are derived from it.
    auto node = nodes_.extract(parent.value);
    const ByteView secret = node.mapped();
    nodes_.emplace(tree_math::left(parent)->value,
                   suite::expand_with_label(secret, "tree", as_bytes("left"), kHashSize));
    nodes_.emplace(tree_math::right(parent)->value,
                   suite::expand_with_label(secret, "tree", as_bytes("right"), kHashSize));
  }
  // The leaf's node secret is erased too; from here on only its two ratchet secrets remain.
  auto node = nodes_.extract(target.value);
  const ByteView secret = node.mapped();
  Leaf fresh;
  // Both ratchets start at generation 0 with an empty kept map.
  fresh.handshake.secret = suite::expand_with_label(secret, "handshake", {}, kHashSize);
  fresh.application.secret = suite::expand_with_label(secret, "application", {}, kHashSize);
  return &leaves_.emplace(sender.value, std::move(fresh)).first->second;
}

Result<SecretTree::Ratchet*> SecretTree::ratchet(LeafIndex sender, RatchetKind kind) {
  Result<Leaf*> l = leaf(sender);
  if (!l) return fail(l.error().message);
  return kind == RatchetKind::kHandshake ? &(*l)->handshake : &(*l)->application;
}

void SecretTree::keep(Ratchet& r, RatchetKey key) const {
  r.kept.insert_or_assign(key.generation, std::move(key));
  // Only the last `tolerance` generations behind the newest derived one are worth keeping.
  const uint64_t newest = r.next - 1;
  // The map is ordered, so trimming from begin removes the oldest generations first. Example:
  // tolerance 5 and newest 10 keep generations 5 through 10 and drop 4 and below.
  while (!r.kept.empty() && uint64_t{r.kept.begin()->first} + tolerance_ < newest) {
    r.kept.erase(r.kept.begin());
  }
}

Result<RatchetKey> SecretTree::next_key(LeafIndex sender, RatchetKind kind) {
  Result<Ratchet*> r = ratchet(sender, kind);
  if (!r) return fail(r.error().message);
  Ratchet& rat = **r;
  // After generation 2^32 - 1 is derived, next equals the limit and no key remains.
  if (rat.next >= kGenerationLimit) return fail("secret tree: ratchet exhausted");
  // The sender's own key is never put in kept, so no receive path can hand it out.
  return step(rat.secret, rat.next);
}

Result<SecretTree::Ratchet> SecretTree::advanced(const Ratchet& from, uint32_t generation) const {
  // A generation below next can only come from kept, because no secret for it remains.
  if (generation < from.next) {
    auto it = from.kept.find(generation);
    if (it == from.kept.end()) {
      // Every generation below `next` was derived; inside the kept range a missing one was used.
      const bool used = uint64_t{generation} + tolerance_ >= from.next - 1;
      return fail(
          "secret tree: generation " + std::to_string(generation) +
          (used ? " already processed"
                : " expired (more than " + std::to_string(tolerance_) + " behind the newest)"));
    }
    // A copy, because key_for must not move the live ratchet until consume.
    Ratchet out;
    out.secret = from.secret;
    out.next = from.next;
    out.kept = from.kept;
    return out;
  }
  // generation is at least next here, so the difference cannot wrap. With max_forward 1000 and
  // next 0, generation 1000 is accepted and 1001 refused.
  if (generation - from.next > max_forward_) {
    return fail("secret tree: generation " + std::to_string(generation) + " too far ahead");
  }
  Ratchet rat;
  rat.secret = from.secret;
  rat.next = from.next;
  rat.kept = from.kept;
  // Keys more than `tolerance` behind the new head would be dropped at once: skip deriving them.
  while (rat.next < generation) {
    // Example: with next 0, generation 10 and tolerance 5, generations 0 to 4 only advance the
    // secret, 5 to 9 are derived and kept, and 10 is kept below.
    if (generation - rat.next <= tolerance_) {
      keep(rat, step(rat.secret, rat.next));
    } else {
      const auto g = static_cast<uint32_t>(rat.next);
      rat.secret = suite::derive_tree_secret(rat.secret, "secret", g, kHashSize);
      ++rat.next;
    }
  }
  // The requested generation is kept as well, and keep's trim leaves it in place as the newest, so
  // key_for can read it from kept.
  keep(rat, step(rat.secret, rat.next));
  return rat;
}

Result<RatchetKey> SecretTree::key_for(LeafIndex sender, RatchetKind kind, uint32_t generation) {
  // Cleared first, so after a failed call consume finds no stale scratch and derives again.
  scratch_.reset();
  Result<Ratchet*> r = ratchet(sender, kind);
  if (!r) return fail(r.error().message);
  Result<Ratchet> next = advanced(**r, generation);
  if (!next) return std::unexpected(next.error());
  // Copied before the ratchet is moved into scratch_; the generation stays in the scratch's kept
  // map until consume erases it.
  RatchetKey key = next->kept.at(generation);
  scratch_ = Scratch{sender.value, kind, generation, std::move(*next)};
  return key;
}

void SecretTree::consume(LeafIndex sender, RatchetKind kind, uint32_t generation) {
  auto it = leaves_.find(sender.value);
  // A leaf never derived has no ratchet to move, so nothing happens.
  if (it == leaves_.end()) return;
  Ratchet& rat = kind == RatchetKind::kHandshake ? it->second.handshake : it->second.application;
  // Without a matching key_for just before, the advance is computed here; a generation that
  // advanced refuses is silently ignored.
  if (!scratch_ || scratch_->sender != sender.value || scratch_->kind != kind ||
      scratch_->generation != generation) {
    Result<Ratchet> next = advanced(rat, generation);
    if (!next) return;
    scratch_ = Scratch{sender.value, kind, generation, std::move(*next)};
  }
  // The live ratchet takes the advanced copy whole, including the keys skipped on the way, then
  // drops the consumed one, so a later key_for for it fails.
  rat = std::move(scratch_->advanced);
  scratch_.reset();
  rat.kept.erase(generation);
}

SenderDataKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // Ciphertexts shorter than Nh bytes are sampled whole.
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  return {suite::expand_with_label(sender_data_secret, "key", sample, kKeySize),
          suite::expand_with_label(sender_data_secret, "nonce", sample, kNonceSize)};
}


namespace {

// Writes generation, key and nonce in that order; decode_ratchet_key reads them back in the same
// order.
void encode_ratchet_key(TlsWriter& w, const RatchetKey& k) {
  w.u32(k.generation);
  w.opaque(k.key);
  w.opaque(k.nonce);
}

RatchetKey decode_ratchet_key(TlsReader& r) {
  RatchetKey k;
  k.generation = r.u32();
  k.key = to_secret(r.opaque_view());
  k.nonce = to_secret(r.opaque_view());
  return k;
}

}  // namespace

// Writes the three limits, then the held node secrets by index, then each derived leaf with its
// handshake and application ratchets. decode reads the same order, and scratch_ is never written.
void SecretTree::encode(TlsWriter& w) const {
  w.u32(n_leaves_);
  w.u32(tolerance_);
  w.u32(max_forward_);
  w.vec([&](TlsWriter& v) {
    for (const auto& [index, secret] : nodes_) {
      v.u32(index);
      v.opaque(secret);
    }
  });
  auto encode_ratchet = [](TlsWriter& v, const Ratchet& r) {
    v.opaque(r.secret);
    // next is written as 64 bits because an exhausted ratchet holds 2^32.
    v.u64(r.next);
    v.vec([&](TlsWriter& k) {
      for (const auto& [gen, key] : r.kept) encode_ratchet_key(k, key);
    });
  };
  w.vec([&](TlsWriter& v) {
    for (const auto& [index, leaf] : leaves_) {
      v.u32(index);
      encode_ratchet(v, leaf.handshake);
      encode_ratchet(v, leaf.application);
    }
  });
}

SecretTree SecretTree::decode(TlsReader& r) {
  SecretTree t;
  t.n_leaves_ = r.u32();
  t.tolerance_ = r.u32();
  t.max_forward_ = r.u32();
  r.for_each_in_vec([&](TlsReader& v) {
    uint32_t index = v.u32();
    t.nodes_[index] = to_secret(v.opaque_view());
  });
  auto decode_ratchet = [](TlsReader& v, Ratchet& ratchet) {
    ratchet.secret = to_secret(v.opaque_view());
    ratchet.next = v.u64();
    // Exactly 2^32 is accepted, since that is the value of an exhausted ratchet.
    if (ratchet.next > (uint64_t{1} << 32)) v.fail("ratchet generation out of range");
    v.for_each_in_vec([&](TlsReader& k) {
      RatchetKey key = decode_ratchet_key(k);
      uint32_t gen = key.generation;
      // Kept keys are indexed by the generation stored inside each record.
      ratchet.kept[gen] = std::move(key);
    });
  };
  r.for_each_in_vec([&](TlsReader& v) {
    uint32_t index = v.u32();
    Leaf& leaf = t.leaves_[index];
    decode_ratchet(v, leaf.handshake);
    decode_ratchet(v, leaf.application);
  });
  return t;
}

}  // namespace zerv::mls
