/*
 * Derives, checks and holds a member's TreeKEM private keys. Path secrets form a chain:
 * node_key_pair turns a secret into its node's key pair, next_path_secret gives the secret of the
 * next node up, and the secret after the last node is the commit secret. A committer calls
 * start_update_path, which writes the new public keys into the tree and returns a PendingPath, and
 * then encrypt_update_path seals each path secret to its copath resolution. A receiver merges the
 * path into the tree first and then calls decrypt_update_path, while a joiner uses implant. Both
 * of those end with prune, which keeps node_keys_ to nodes of the direct path whose public key
 * still matches the tree.
 */
#include "mls/engine/treekem.h"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/suite.h"

namespace zerv::mls {

namespace {

// Both encrypt_update_path and decrypt_update_path pass this label, so a ciphertext only opens
// under the same label.
constexpr std::string_view kPathLabel = "UpdatePathNode";

// Byte-wise comparison, so spans of different lengths never compare equal.
bool same_key(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Whether node a is x itself or one of x's ancestors.
bool covers(NodeIndex a, NodeIndex x) { return tree_math::common_ancestor(a, x) == a; }

}  // namespace

// The "node" and "path" derivations branch from the same path secret, so a node's key pair reveals
// nothing of the next secret up.
Result<suite::HpkeKeyPair> node_key_pair(ByteView path_secret) {
  SecretBytes node_secret = suite::derive_secret(path_secret, "node");
  return suite::derive_key_pair(node_secret);
}

SecretBytes next_path_secret(ByteView path_secret) {
  return suite::derive_secret(path_secret, "path");
}

// ---- TreePrivate ----

Result<TreePrivate> TreePrivate::create(LeafIndex leaf, SecretBytes leaf_private_key) {
  TreePrivate t;
  t.leaf_ = leaf;
  // Creation fails when no X25519 public key can be computed from the given private key.
  if (Result<void> r = t.set_leaf_private_key(std::move(leaf_private_key)); !r) {
    return std::unexpected(r.error());
  }
  return t;
}

Result<void> TreePrivate::set_leaf_private_key(SecretBytes key) {
  Result<Bytes> pub = crypto::x25519_public_from_private(key);
  if (!pub) return fail("leaf private key: ", pub.error());
  // The public half is recomputed from the private key, so the pair always agrees; on failure
  // leaf_key_ is left as it was.
  leaf_key_ = {std::move(key), std::move(*pub)};
  return {};
}

// The leaf key is checked first, then the held parent keys; any other node gives nullptr.
const SecretBytes* TreePrivate::private_key(NodeIndex x) const {
  if (x == NodeIndex(leaf_)) return &leaf_key_.private_key;
  auto it = node_keys_.find(x.value);
  return it == node_keys_.end() ? nullptr : &it->second.private_key;
}

Result<void> TreePrivate::set_path_secret(const RatchetTree& tree, NodeIndex x,
                                          ByteView path_secret) {
  // Leaves and blank parents (tree.parent gives nullptr) have no path secret to hold.
  if (x.is_leaf() || tree.parent(x) == nullptr) return fail("path secret for a blank node");
  Result<suite::HpkeKeyPair> pair = node_key_pair(path_secret);
  if (!pair) return fail("path secret: ", pair.error());
  // A key is stored only if its derived public key equals the one the tree holds for x.
  if (!same_key(pair->public_key, tree.encryption_key(x))) {
    return fail("path secret does not match node " + std::to_string(x.value));
  }
  // Replaces any pair already held for x.
  node_keys_[x.value] = std::move(*pair);
  return {};
}

Result<SecretBytes> TreePrivate::implant(const RatchetTree& tree, NodeIndex from,
                                         ByteView path_secret) {
  std::vector<NodeIndex> path = tree.filtered_direct_path(leaf_);
  auto start = std::find(path.begin(), path.end(), from);
  // `from` must be a node of this member's filtered direct path, or nothing is derived.
  if (start == path.end()) return fail("path secret for a node off the member's path");
  // Pairs are gathered first and stored only after every node has matched, so a mismatch part-way
  // leaves node_keys_ untouched.
  std::vector<std::pair<uint32_t, suite::HpkeKeyPair>> derived;
  SecretBytes secret = to_secret(path_secret);
  for (auto it = start; it != path.end(); ++it) {
    Result<suite::HpkeKeyPair> pair = node_key_pair(secret);
    if (!pair) return fail("path secret: ", pair.error());
    if (!same_key(pair->public_key, tree.encryption_key(*it))) {
      return fail("derived key does not match node " + std::to_string(it->value));
    }
    derived.emplace_back(it->value, std::move(*pair));
    // After the last node the secret has moved one step past the root and is returned as the
    // commit secret. For example, with path [p1, p2, root] and from = p2, keys for p2 and root are
    // held and the secret is advanced twice.
    secret = next_path_secret(secret);
  }
  for (auto& [node, pair] : derived) node_keys_[node] = std::move(pair);
  prune(tree);
  return secret;
}

Result<TreePrivate::Decrypted> TreePrivate::decrypt_update_path(
    const RatchetTree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_context,
    std::span<const LeafIndex> excluded) {
  // A committer's own path keys come from start_update_path, not from decryption.
  if (sender == leaf_) return fail("cannot decrypt an own update path");
  std::vector<PathStep> steps = tree.filtered_path(sender);
  // The path must carry exactly one node for each step of the sender's filtered path.
  if (steps.size() != path.nodes.size()) return fail("update path does not fit the tree");

  NodeIndex me(leaf_);
  // The sender reaches this member through their lowest common ancestor; if that node was filtered
  // out of the sender's path, decryption fails.
  NodeIndex ancestor = tree_math::common_ancestor(me, NodeIndex(sender));
  size_t at = 0;
  while (at < steps.size() && steps[at].node != ancestor) ++at;
  if (at == steps.size()) return fail("update path does not reach this member");

  // This resolution, with the same excluded leaves, must match the one encrypt_update_path used,
  // so that ciphertext i belongs to res[i].
  std::vector<NodeIndex> res = tree.resolution(steps[at].copath_child, excluded);
  const std::vector<HpkeCiphertext>& cts = path.nodes[at].encrypted_path_secret;
  if (cts.size() != res.size()) return fail("update path has the wrong number of ciphertexts");
  size_t slot = 0;
  while (slot < res.size() && !(covers(res[slot], me) && private_key(res[slot]) != nullptr)) ++slot;
  if (slot == res.size()) return fail("no key to decrypt the update path");

  Result<Bytes> plain =
      suite::decrypt_with_label(*private_key(res[slot]), kPathLabel, group_context,
                                cts[slot].kem_output, cts[slot].ciphertext);
  if (!plain) return fail("update path decryption: ", plain.error());
  Decrypted out{ancestor, to_secret(*plain), {}};
  // The plaintext is wiped once it has been copied into SecretBytes.
  secure_wipe(plain->data(), plain->size());

  std::vector<std::pair<uint32_t, suite::HpkeKeyPair>> derived;
  SecretBytes secret = out.path_secret;
  // From the common ancestor up, each derived public key must equal the key the path carries for
  // that step.
  for (size_t i = at; i < steps.size(); ++i) {
    Result<suite::HpkeKeyPair> pair = node_key_pair(secret);
    if (!pair) return fail("path secret: ", pair.error());
    if (!same_key(pair->public_key, path.nodes[i].encryption_key)) {
      return fail("update path public key does not match its path secret");
    }
    derived.emplace_back(steps[i].node.value, std::move(*pair));
    secret = next_path_secret(secret);
  }
  // The secret left after the last step is the commit secret.
  out.commit_secret = std::move(secret);

  // The sender's path replaced every node of its direct path; keep only what was derived.
  for (NodeIndex p : tree_math::direct_path(NodeIndex(sender), tree.leaf_count())) {
    // Keys are erased along the sender's full direct path, not only its filtered one, before the
    // derived ones are stored.
    node_keys_.erase(p.value);
  }
  for (auto& [node, pair] : derived) node_keys_[node] = std::move(pair);
  // Also drops keys of nodes blanked or changed by the merged commit.
  prune(tree);
  return out;
}

// Reports the first mismatch without changing anything; prune is the version that drops such keys.
Result<void> TreePrivate::check(const RatchetTree& tree) const {
  const LeafNode* mine = tree.leaf(leaf_);
  if (mine == nullptr) return fail("member leaf is blank");
  if (!same_key(mine->encryption_key, leaf_key_.public_key)) {
    return fail("leaf private key does not match the tree");
  }
  std::vector<NodeIndex> direct = tree_math::direct_path(NodeIndex(leaf_), tree.leaf_count());
  for (const auto& [node, pair] : node_keys_) {
    // The unfiltered direct path is used, so keys for any parent above the leaf are accepted.
    if (std::find(direct.begin(), direct.end(), NodeIndex(node)) == direct.end()) {
      return fail("private key held for node " + std::to_string(node) + " off the path");
    }
    if (tree.parent(NodeIndex(node)) == nullptr ||
        !same_key(tree.encryption_key(NodeIndex(node)), pair.public_key)) {
      return fail("private key does not match node " + std::to_string(node));
    }
  }
  return {};
}

void TreePrivate::prune(const RatchetTree& tree) {
  // An entry is kept only if its node is on the direct path, is not blank and still has the held
  // public key.
  std::vector<NodeIndex> direct = tree_math::direct_path(NodeIndex(leaf_), tree.leaf_count());
  std::erase_if(node_keys_, [&](const auto& entry) {
    NodeIndex x(entry.first);
    return std::find(direct.begin(), direct.end(), x) == direct.end() ||
           tree.parent(x) == nullptr || !same_key(tree.encryption_key(x), entry.second.public_key);
  });
}

// ---- committing ----

const SecretBytes* PendingPath::path_secret_for(LeafIndex joiner) const {
  NodeIndex committer(private_state.leaf());
  // The joiner receives the secret at its lowest common ancestor with the committer; nullptr when
  // the filtered path skipped that node.
  NodeIndex ancestor = tree_math::common_ancestor(NodeIndex(joiner), committer);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].node == ancestor) return &path_secrets[i];
  }
  return nullptr;
}

Result<PendingPath> start_update_path(RatchetTree& tree, LeafIndex leaf, LeafNode base,
                                      ByteView group_id, const crypto::Ed25519SigningKey& signature_private_key) {
  // Rejects leaves beyond the tree's width before anything is derived.
  if (leaf.value >= tree.leaf_count()) return fail("committer leaf outside the tree");
  PendingPath out;
  out.steps = tree.filtered_path(leaf);

  // The leaf secret seeds both the leaf key and the chain of path secrets.
  SecretBytes leaf_secret = crypto::random_secret(kHashSize);
  Result<suite::HpkeKeyPair> leaf_pair = node_key_pair(leaf_secret);
  if (!leaf_pair) return fail("leaf key: ", leaf_pair.error());

  std::vector<suite::HpkeKeyPair> pairs;
  // path_secrets[i] is next_path_secret applied i+1 times to the leaf secret. With two steps this
  // gives [n(l), n(n(l))] and a commit secret of n(n(n(l))).
  SecretBytes secret = next_path_secret(leaf_secret);
  for (size_t i = 0; i < out.steps.size(); ++i) {
    Result<suite::HpkeKeyPair> pair = node_key_pair(secret);
    if (!pair) return fail("path key: ", pair.error());
    out.public_keys.push_back(pair->public_key);
    pairs.push_back(std::move(*pair));
    // The next secret is computed before the current one is moved into path_secrets.
    SecretBytes next = next_path_secret(secret);
    out.path_secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  // With no parent on the path the leaf secret stands in as the last path secret.
  out.commit_secret = out.steps.empty() ? next_path_secret(leaf_secret) : std::move(secret);

  Bytes leaf_parent_hash;
  // Gives one parent hash field per step and writes the leaf's parent hash through the out
  // parameter.
  std::vector<Bytes> fields = tree.path_parent_hashes(out.steps, out.public_keys, leaf_parent_hash);
  base.encryption_key = leaf_pair->public_key;
  base.source = CommitSource{std::move(leaf_parent_hash)};
  // Signed only after the encryption key and source are set, because both are signed. If signing
  // fails the tree has not been changed yet.
  if (Result<void> s = sign_leaf_node(base, group_id, leaf, signature_private_key); !s) {
    return std::unexpected(s.error());
  }
  out.leaf_node = base;

  // The committer's keys are set directly, with no match check, since the tree receives these same
  // public keys below.
  out.private_state.leaf_ = leaf;
  out.private_state.leaf_key_ = std::move(*leaf_pair);
  for (size_t i = 0; i < out.steps.size(); ++i) {
    out.private_state.node_keys_[out.steps[i].node.value] = std::move(pairs[i]);
  }
  // The tree is changed last, after every step that can fail, and after out.leaf_node took its
  // copy of base.
  tree.set_path(leaf, out.steps, out.public_keys, std::move(fields), std::move(base));
  return out;
}

// Each step gets one ciphertext per resolution node, in resolution order, which
// decrypt_update_path relies on; an empty resolution gives a node with no ciphertexts.
Result<UpdatePath> encrypt_update_path(const RatchetTree& tree, const PendingPath& pending,
                                       ByteView group_context,
                                       std::span<const LeafIndex> excluded) {
  UpdatePath path;
  path.leaf_node = pending.leaf_node;
  path.nodes.reserve(pending.steps.size());
  for (size_t i = 0; i < pending.steps.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = pending.public_keys[i];
    for (NodeIndex r : tree.resolution(pending.steps[i].copath_child, excluded)) {
      Result<HpkeCiphertext> ct = suite::encrypt_with_label(tree.encryption_key(r), kPathLabel,
                                                            group_context, pending.path_secrets[i]);
      if (!ct) return fail("update path encryption: ", ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

void TreePrivate::encode(TlsWriter& w) const {
  // The layout is the leaf index, the leaf pair, then one entry per held parent key in ascending
  // node index (std::map order); decode reads it in the same order.
  w.u32(leaf_.value);
  w.opaque(leaf_key_.private_key);
  w.opaque(leaf_key_.public_key);
  w.vec([&](TlsWriter& v) {
    for (const auto& [index, pair] : node_keys_) {
      v.u32(index);
      v.opaque(pair.private_key);
      v.opaque(pair.public_key);
    }
  });
}

// Decoding does not check keys against any tree (check can do that), and a repeated index
// overwrites the earlier entry.
TreePrivate TreePrivate::decode(TlsReader& r) {
  TreePrivate t;
  t.leaf_ = LeafIndex(r.u32());
  t.leaf_key_.private_key = to_secret(r.opaque_view());
  t.leaf_key_.public_key = r.opaque();
  r.for_each_in_vec([&](TlsReader& v) {
    uint32_t index = v.u32();
    suite::HpkeKeyPair& pair = t.node_keys_[index];
    pair.private_key = to_secret(v.opaque_view());
    pair.public_key = v.opaque();
  });
  return t;
}

}  // namespace zerv::mls
