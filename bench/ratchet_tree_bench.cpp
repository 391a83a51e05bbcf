// Tree hash upkeep after one path change against a full rehash of the same tree, and the cost
// of creating and applying an update path, at 10, 100 and 1000 members.

#include "mls/engine/ratchet_tree.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "mls/engine/suite.h"
#include "mls/engine/treekem.h"

namespace zerv::mls {
namespace {

// Group id passed to every start_update_path call in this file.
const Bytes kGroupId = {'b', 'e', 'n', 'c', 'h'};
// Context bytes used both to encrypt and to decrypt the update path; the two calls must get the
// same value or decryption would not match.
const Bytes kContext(96, 0x5a);

// A tree where every parent is set: all members added, then every other leaf commits. The last
// committer's keys receive paths from leaf 0.
struct Fixture {
  RatchetTree tree;
  SecretBytes signature_priv;
  LeafNode template_leaf;
  // Leaf 0 is the sender of every timed path.
  LeafIndex sender{0};
  // Set by fixture() to the last leaf whose path start succeeded, or to the last leaf if none but
  // leaf 0 did.
  LeafIndex receiver{0};
  // Private state from the receiver's own path start, used to decrypt the sender's path.
  TreePrivate receiver_keys;
};

LeafNode make_leaf(const Bytes& signature_key, const SecretBytes& signature_priv) {
  LeafNode leaf;
  leaf.encryption_key = suite::generate_key_pair().public_key;
  leaf.signature_key = signature_key;
  leaf.credential = Credential::basic(Bytes{'m'});
  leaf.capabilities.versions = {kProtocolVersion};
  leaf.capabilities.cipher_suites = {kCipherSuite};
  leaf.capabilities.credentials = {credential_type::kBasic};
  // The lifetime spans the whole uint64 range.
  leaf.source = Lifetime{0, ~uint64_t{0}};
  (void)sign_leaf_node(leaf, {}, LeafIndex(0), signature_priv);
  return leaf;
}

// Each member count is built once and kept for the process; the unique_ptr keeps returned
// references valid as the map grows.
const Fixture& fixture(uint32_t members) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[members];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  crypto::Ed25519KeyPair sig = crypto::ed25519_generate();
  f.signature_priv = sig.private_key;
  f.template_leaf = make_leaf(sig.public_key, f.signature_priv);
  f.tree = RatchetTree(f.template_leaf);
  for (uint32_t i = 1; i < members; ++i)
    f.tree.add_leaf(make_leaf(sig.public_key, f.signature_priv));
  // Leaves 0, 2, 4 and so on each start a path; a leaf whose start fails is skipped, so it neither
  // sets the receiver nor its keys.
  for (uint32_t i = 0; i < members; i += 2) {
    Result<PendingPath> p =
        start_update_path(f.tree, LeafIndex(i), f.template_leaf, kGroupId, f.signature_priv);
    if (!p) continue;
    f.receiver = LeafIndex(i);
    f.receiver_keys = p->private_state;
  }
  // With 10 members the loop leaves the receiver at leaf 8; only if it stayed at 0 does the last
  // leaf take its place, and the keys are then whatever the loop last stored.
  if (f.receiver == f.sender) f.receiver = LeafIndex(members - 1);
  return f;
}

void BM_TreeHashAfterPathChange(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  // Alternating between a and b, which differ only in the signature's last bit, makes every
  // iteration a real change to one leaf.
  RatchetTree tree = f.tree;
  LeafNode a = *tree.leaf(f.receiver);
  LeafNode b = a;
  b.signature.back() ^= 1;
  bool flip = false;
  // Hashed once off the loop so each timed hash follows a single leaf change.
  tree.tree_hash();
  for (auto _ : state) {
    (void)tree.update_leaf(f.receiver, flip ? a : b);
    flip = !flip;
    benchmark::DoNotOptimize(tree.tree_hash());
  }
}

void BM_TreeHashFull(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  std::vector<NodeSlot> nodes = f.tree.to_nodes();
  Result<RatchetTree> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt off the clock, so only the hash of a tree with no stored hashes is timed.
    fresh = RatchetTree::from_nodes(nodes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh->tree_hash());
  }
}

void BM_CreateUpdatePath(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  // Copies live outside the loop so neither copying nor freeing them is timed.
  RatchetTree tree;
  for (auto _ : state) {
    state.PauseTiming();
    tree = f.tree;
    tree.tree_hash();
    state.ResumeTiming();
    Result<PendingPath> pending =
        start_update_path(tree, f.sender, f.template_leaf, kGroupId, f.signature_priv);
    Result<UpdatePath> path = encrypt_update_path(tree, *pending, kContext, {});
    benchmark::DoNotOptimize(path);
  }
}

void BM_ApplyUpdatePath(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  // One path from the sender is built up front; each iteration merges it into a fresh copy of the
  // fixture tree.
  RatchetTree committed = f.tree;
  Result<PendingPath> pending =
      start_update_path(committed, f.sender, f.template_leaf, kGroupId, f.signature_priv);
  Result<UpdatePath> path = encrypt_update_path(committed, *pending, kContext, {});
  RatchetTree tree;
  TreePrivate keys;
  for (auto _ : state) {
    state.PauseTiming();
    tree = f.tree;
    tree.tree_hash();
    keys = f.receiver_keys;
    state.ResumeTiming();
    if (!tree.merge_update_path(f.sender, *path)) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(tree.tree_hash());
    // Decryption runs after the merge and rehash, on the updated tree.
    auto got = keys.decrypt_update_path(tree, f.sender, *path, kContext, {});
    if (!got) state.SkipWithError("decrypt failed");
  }
}

BENCHMARK(BM_TreeHashAfterPathChange)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_TreeHashFull)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CreateUpdatePath)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ApplyUpdatePath)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace zerv::mls
