// The ratchet tree and TreeKEM on groups built here with real keys: membership changes, the
// tree hash cache against a from-scratch computation, malformed and tampered trees, and paths
// that add members in the same commit.

#include "mls/engine/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mls/engine/suite.h"
#include "mls/engine/treekem.h"

namespace zerv::mls {
namespace {

// Used as the group id when leaves are signed for a position and when trees are validated.
const Bytes kGroupId = {'g', 'r', 'o', 'u', 'p'};
// Passed as the group context when path secrets are encrypted and decrypted; a different value
// makes decryption fail, as TreeKem tests check.
const Bytes kContext = {'c', 't', 'x'};

// A leaf together with the private halves of its encryption and signature keys, so a test can both
// place and re-sign it.
struct Identity {
  LeafNode leaf;
  SecretBytes encryption_priv;
  SecretBytes signature_priv;
};

// Each call makes fresh HPKE and Ed25519 key pairs. Only the low byte of n goes into the basic
// credential, and by default the lifetime spans all of time.
Identity make_identity(uint32_t n, Lifetime lifetime = {0, ~uint64_t{0}}) {
  Identity id;
  suite::HpkeKeyPair enc = suite::generate_key_pair();
  crypto::Ed25519KeyPair sig = crypto::ed25519_generate();
  id.leaf.encryption_key = enc.public_key;
  id.leaf.signature_key = sig.public_key;
  id.leaf.credential = Credential::basic(Bytes{'m', static_cast<uint8_t>(n)});
  id.leaf.capabilities.versions = {kProtocolVersion};
  id.leaf.capabilities.cipher_suites = {kCipherSuite};
  id.leaf.capabilities.credentials = {credential_type::kBasic};
  id.leaf.source = lifetime;
  id.encryption_priv = std::move(enc.private_key);
  id.signature_priv = std::move(sig.private_key);
  // Signed with an empty group id at leaf 0, as a key package leaf is. A failed signature is
  // recorded, but the identity is still returned.
  EXPECT_TRUE(sign_leaf_node(id.leaf, {}, LeafIndex(0), id.signature_priv));
  return id;
}

// Turns node indexes into plain numbers so whole vectors can be compared with EXPECT_EQ.
std::vector<uint32_t> values(const std::vector<NodeIndex>& v) {
  std::vector<uint32_t> out;
  for (NodeIndex x : v) out.push_back(x.value);
  return out;
}

// A group whose members each hold their own private TreeKEM state.
class Group {
 public:
  // The creator sits at leaf 0. Its tag is given by the caller and does not advance next_tag_.
  explicit Group(uint32_t creator_tag = 0) {
    Identity id = make_identity(creator_tag);
    tree_ = RatchetTree(id.leaf);
    join(LeafIndex(0), std::move(id));
  }

  RatchetTree& tree() { return tree_; }
  // Uses at(), so asking for a leaf with no member throws instead of inserting one.
  const TreePrivate& keys(uint32_t leaf) { return members_.at(leaf).keys; }
  const SecretBytes& signature_priv(uint32_t leaf) { return members_.at(leaf).signature_priv; }
  size_t size() const { return members_.size(); }
  // The map keeps keys sorted, so leaves come back in ascending order.
  std::vector<uint32_t> member_leaves() const {
    std::vector<uint32_t> out;
    for (const auto& [leaf, m] : members_) out.push_back(leaf);
    return out;
  }

  // A member added without a commit yet: it holds only its leaf key.
  LeafIndex add() {
    // The new leaf fills the leftmost blank or widens the tree. No path is sent, so parents above
    // it list it as unmerged.
    Identity id = make_identity(next_tag_++);
    LeafIndex leaf = tree_.add_leaf(id.leaf);
    join(leaf, std::move(id));
    return leaf;
  }
  // A removal with no commit: no path follows and no other member's keys change.
  void remove(uint32_t leaf) {
    EXPECT_TRUE(tree_.remove_leaf(LeafIndex(leaf)));
    members_.erase(leaf);
  }

  // `committer` adds `adds` new members and removes `removes`, then sends a path that every
  // other existing member decrypts; joiners start from the Welcome path secret.
  void commit(uint32_t committer, int adds, std::vector<uint32_t> removes = {}) {
    // Removals run before adds so joiners can take the slots just freed, as the leftmost-blank
    // rule places them.
    for (uint32_t r : removes) {
      ASSERT_TRUE(tree_.remove_leaf(LeafIndex(r)));
      members_.erase(r);
    }
    std::vector<LeafIndex> added;
    std::vector<Identity> joiners;
    for (int i = 0; i < adds; ++i) {
      joiners.push_back(make_identity(next_tag_++));
      added.push_back(tree_.add_leaf(joiners.back().leaf));
    }
    // The receivers' starting point: membership changes applied, no path yet. Each receiver merges
    // the path onto its own copy of this.
    RatchetTree before = tree_;
    Member& me = members_.at(committer);
    // Rewrites the committer's leaf and path in tree_ and returns the new private state, the path
    // steps and the commit secret.
    Result<PendingPath> pending =
        start_update_path(tree_, LeafIndex(committer), *tree_.leaf(LeafIndex(committer)), kGroupId,
                          me.signature_priv);
    ASSERT_TRUE(pending) << pending.error().message;
    Result<UpdatePath> path = encrypt_update_path(tree_, *pending, kContext, added);
    ASSERT_TRUE(path) << path.error().message;
    // Each path node holds one ciphertext per node in its copath child's resolution, with this
    // commit's joiners left out because they get their secret through the Welcome.
    for (size_t i = 0; i < pending->steps.size(); ++i) {
      EXPECT_EQ(path->nodes[i].encrypted_path_secret.size(),
                tree_.resolution(pending->steps[i].copath_child, added).size());
    }
    // Every other existing member must rebuild the committer's tree exactly (same tree hash) and
    // derive the same commit secret from its own private keys.
    for (auto& [leaf, m] : members_) {
      if (leaf == committer) continue;
      RatchetTree theirs = before;
      ASSERT_TRUE(theirs.merge_update_path(LeafIndex(committer), *path));
      ASSERT_EQ(theirs.tree_hash(), tree_.tree_hash());
      Result<TreePrivate::Decrypted> got =
          m.keys.decrypt_update_path(theirs, LeafIndex(committer), *path, kContext, added);
      ASSERT_TRUE(got) << "leaf " << leaf << ": " << got.error().message;
      EXPECT_EQ(got->commit_secret, pending->commit_secret);
      // The receiver's private keys are checked against the committer's tree, so a key left stale
      // after decryption is caught.
      Result<void> consistent = m.keys.check(tree_);
      EXPECT_TRUE(consistent) << "leaf " << leaf << ": " << consistent.error().message;
    }
    // The committer takes its new private state only after every receiver has been checked against
    // the old one.
    me.keys = pending->private_state;
    for (size_t i = 0; i < added.size(); ++i) {
      join(added[i], std::move(joiners[i]));
      // The path secret the committer would send this joiner. It must exist for every added leaf.
      const SecretBytes* secret = pending->path_secret_for(added[i]);
      ASSERT_NE(secret, nullptr);
      // The lowest path node above both the joiner and the committer. The joiner implants the
      // secret there and derives every secret from it up to the root.
      NodeIndex ancestor =
          tree_math::common_ancestor(NodeIndex(added[i]), NodeIndex(LeafIndex(committer)));
      Result<SecretBytes> commit_secret =
          members_.at(added[i].value).keys.implant(tree_, ancestor, *secret);
      ASSERT_TRUE(commit_secret) << commit_secret.error().message;
      EXPECT_EQ(*commit_secret, pending->commit_secret);
    }
    // A final check for everyone, committer and joiners included, against the tree after the
    // commit.
    for (auto& [leaf, m] : members_) {
      EXPECT_TRUE(m.keys.check(tree_)) << "leaf " << leaf;
    }
  }

 private:
  struct Member {
    TreePrivate keys;
    SecretBytes signature_priv;
  };

  // A member starts with only its leaf's private key, and any entry already at that leaf is
  // replaced.
  void join(LeafIndex leaf, Identity id) {
    Result<TreePrivate> keys = TreePrivate::create(leaf, std::move(id.encryption_priv));
    ASSERT_TRUE(keys);
    members_[leaf.value] = Member{std::move(*keys), std::move(id.signature_priv)};
  }

  RatchetTree tree_;
  // Keyed by leaf index, so erase and at() work directly with leaf numbers.
  std::map<uint32_t, Member> members_;
  // Tags for the identities add() and commit() create; they differ from one another within a
  // group.
  uint32_t next_tag_ = 1;
};

// A valid 6-member tree with parents, blanks and unmerged leaves.
Group busy_group() {
  // The adds land at leaves 1–4, then at 1 and 5 after leaf 1 is removed, then 6, then 7. Commits
  // from leaves 0, 2, 3 and 5 set parents at different heights.
  Group g;
  g.commit(0, 4);
  g.commit(2, 2, {1});
  g.commit(3, 1);
  g.commit(5, 0);
  g.add();  // leaf 7, unmerged at nodes 11 and 7
  return g;
}

// Widths are powers of two: three leaves make a width of 4, and a fifth leaf doubles it to 8.
TEST(RatchetTree, AddFillsLeftmostBlankThenExtends) {
  RatchetTree tree(make_identity(0).leaf);
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_EQ(tree.add_leaf(make_identity(1).leaf), LeafIndex(1));
  EXPECT_EQ(tree.add_leaf(make_identity(2).leaf), LeafIndex(2));
  EXPECT_EQ(tree.leaf_count(), 4u);
  // Leaf 2 is still a member, so removing leaf 1 leaves the width at 4 and a blank at leaf 1.
  ASSERT_TRUE(tree.remove_leaf(LeafIndex(1)));
  EXPECT_EQ(tree.leaf_count(), 4u);
  // The blank at leaf 1 is filled first, then leaf 3, and only then does the tree widen, putting
  // the next leaf at 4.
  EXPECT_EQ(tree.add_leaf(make_identity(3).leaf), LeafIndex(1));
  EXPECT_EQ(tree.add_leaf(make_identity(4).leaf), LeafIndex(3));
  EXPECT_EQ(tree.add_leaf(make_identity(5).leaf), LeafIndex(4));
  EXPECT_EQ(tree.leaf_count(), 8u);
  // Leaves 6 and 7 lie within the width but are blank, so removing or updating them fails, as does
  // touching a leaf beyond the width.
  EXPECT_FALSE(tree.remove_leaf(LeafIndex(6)));
  EXPECT_FALSE(tree.update_leaf(LeafIndex(7), make_identity(6).leaf));
  EXPECT_FALSE(tree.remove_leaf(LeafIndex(100)));
}

TEST(RatchetTree, AddRecordsUnmergedLeaves) {
  Group g;
  g.commit(0, 5);  // leaves 0..5 of 8; leaf 0's path sets nodes 1, 3 and 7
  RatchetTree& tree = g.tree();
  // Leaf 2 is node 4. Removing it blanks its ancestors 5 (already blank), 3 and 7, while node 1
  // over leaves 0 and 1 keeps its key.
  g.remove(2);
  EXPECT_FALSE(tree.is_blank(NodeIndex(1)));
  EXPECT_TRUE(tree.is_blank(NodeIndex(3)));
  EXPECT_TRUE(tree.is_blank(NodeIndex(7)));
  EXPECT_EQ(g.add(), LeafIndex(2));
  EXPECT_TRUE(tree.is_blank(NodeIndex(5)));
  // Leaf 5 is node 10. Its path covers 9 and 7, but skips 11 because nothing sits under its other
  // child 13.
  g.commit(5, 0);  // sets 9 and 7; 11 is skipped, nothing is under 13 yet
  EXPECT_TRUE(tree.is_blank(NodeIndex(11)));
  EXPECT_EQ(g.add(), LeafIndex(6));
  // Leaves 6 and 7 are added without a commit. Node 7 is their only non-blank ancestor, so both
  // are recorded there.
  EXPECT_EQ(g.add(), LeafIndex(7));
  ASSERT_NE(tree.parent(NodeIndex(7)), nullptr);
  EXPECT_EQ(tree.parent(NodeIndex(7))->unmerged_leaves, (std::vector<uint32_t>{6, 7}));
  EXPECT_TRUE(tree.parent(NodeIndex(9))->unmerged_leaves.empty());
  // Node 11 is blank, so its resolution is node 9 plus the leaves (12 and 14) under blank node 13.
  EXPECT_EQ(values(tree.resolution(NodeIndex(11))), (std::vector<uint32_t>{9, 12, 14}));
  // A non-blank node resolves to itself plus its unmerged leaves: 7, then leaves 6 and 7 as nodes
  // 12 and 14.
  EXPECT_EQ(values(tree.resolution(NodeIndex(7))), (std::vector<uint32_t>{7, 12, 14}));
  // Leaving leaf 6 out drops node 12, the same exclusion a commit applies to its own joiners.
  EXPECT_EQ(values(tree.resolution(NodeIndex(7), std::vector<LeafIndex>{LeafIndex(6)})),
            (std::vector<uint32_t>{7, 14}));
  // Every ancestor of leaf 6 has members on both sides, so none is filtered out of its path.
  EXPECT_EQ(values(tree.filtered_direct_path(LeafIndex(6))), (std::vector<uint32_t>{13, 11, 7}));
  EXPECT_EQ(values(tree.filtered_direct_path(LeafIndex(4))), (std::vector<uint32_t>{9, 11, 7}));
  EXPECT_TRUE(tree.validate({kGroupId, {}, kSkipLifetimeCheck}));
  // Leaves 6 and 7 sit under blank 13 and 11, so they are reached through node 7's unmerged list
  // at their leaf keys.
  g.commit(0, 0);  // the unmerged leaves decrypt at their own leaf keys
}

TEST(RatchetTree, RemoveTruncatesToRightmostMember) {
  struct Case {
    uint32_t members;
    std::vector<uint32_t> removes;
    uint32_t width;
  };
  // Width after removals is the smallest power of two covering the rightmost remaining leaf.
  // Removing 4 of 5 leaves 0–3, so 4; removing only 3 keeps leaf 4, so 8; removing 8 of 9 halves
  // 16 to 8.
  const Case cases[] = {
      {5, {4}, 4},    {5, {3}, 8}, {8, {7, 6, 5, 4}, 4}, {8, {4, 5, 6, 7, 3}, 4},
      {3, {2, 1}, 1}, {2, {0}, 2}, {9, {8}, 8},
  };
  for (const Case& c : cases) {
    RatchetTree tree(make_identity(0).leaf);
    for (uint32_t i = 1; i < c.members; ++i) tree.add_leaf(make_identity(i).leaf);
    for (uint32_t r : c.removes) ASSERT_TRUE(tree.remove_leaf(LeafIndex(r)));
    EXPECT_EQ(tree.leaf_count(), c.width) << c.members << " members";
    // The decoded copy must come back at the same width, so truncation is kept through the
    // encoding.
    Result<RatchetTree> fresh = RatchetTree::decode(tree.encode());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->leaf_count(), c.width);
  }
}

// Every node's cached hash must equal the hash of a copy computed from scratch, and the tree's
// encoding the encoding of its nodes, whatever sequence of changes came before.
TEST(RatchetTree, CachedHashesFollowEveryChange) {
  Group g;
  // A fixed seed makes the 60 steps the same on every run.
  std::mt19937 rng(7);
  for (int step = 0; step < 60; ++step) {
    std::vector<uint32_t> leaves = g.member_leaves();
    // The actor is drawn from the members present before this step's change.
    uint32_t who = leaves[rng() % leaves.size()];
    switch (rng() % 4) {
      case 0:
        g.add();
        break;
      case 1:
        // Removals need more than two members and a victim other than the actor, so the actor
        // still exists for the optional commit.
        if (leaves.size() > 2) {
          uint32_t victim = leaves[rng() % leaves.size()];
          if (victim != who) {
            g.remove(victim);
            if (rng() % 2) g.commit(who, 0);
          }
        }
        break;
      case 2:
        g.commit(who, static_cast<int>(rng() % 3));
        break;
      default:
        // Re-installs a leaf's own content as an update before the commit, so the update path is
        // exercised.
        ASSERT_TRUE(g.tree().update_leaf(LeafIndex(who), *g.tree().leaf(LeafIndex(who))));
        g.commit(who, 0);
        break;
    }
    // An ASSERT inside Group::commit returns only from that helper, so the test has to check here
    // and stop.
    if (HasFatalFailure()) return;
    // Encoded from what it kept, the tree must read as its nodes encoded anew.
    ASSERT_EQ(g.tree().encode(), encode_ratchet_tree(g.tree().to_nodes())) << "step " << step;
    // Built from the node list alone, with no cached state, to give the reference hashes below.
    Result<RatchetTree> fresh = RatchetTree::from_nodes(g.tree().to_nodes());
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->node_count(), g.tree().node_count());
    for (uint32_t x = 0; x < fresh->node_count(); ++x) {
      ASSERT_EQ(g.tree().tree_hash(NodeIndex(x)), fresh->tree_hash(NodeIndex(x)))
          << "step " << step << " node " << x;
    }
    // The tree must also validate against the root hash computed from scratch.
    ASSERT_TRUE(g.tree().validate({kGroupId, fresh->tree_hash(), kSkipLifetimeCheck}))
        << "step " << step;
  }
}

// Undo after changes that grow, shrink and rewrite the tree must give back the same tree, with
// every cached hash right.
TEST(RatchetTree, RollbackRestoresTreeAndHashes) {
  Group g = busy_group();
  Identity extra = make_identity(70);
  struct Case {
    const char* what;
    std::function<void(RatchetTree&)> change;
  };
  // The first three cases change the width: three adds widen busy_group's eight leaves to 16; five
  // removals leave leaves 0, 2 and 3, width 4; and four removals then six adds grow it back to 16.
  const Case cases[] = {
      {"adds that extend",
       [](RatchetTree& t) {
         for (int i = 0; i < 3; ++i) t.add_leaf(make_identity(71 + i).leaf);
       }},
      {"removals that truncate",
       [](RatchetTree& t) {
         for (uint32_t r : {7u, 6u, 5u, 4u, 1u}) ASSERT_TRUE(t.remove_leaf(LeafIndex(r)));
       }},
      {"truncate then extend",
       [](RatchetTree& t) {
         for (uint32_t r : {7u, 6u, 5u, 4u}) ASSERT_TRUE(t.remove_leaf(LeafIndex(r)));
         for (int i = 0; i < 6; ++i) t.add_leaf(make_identity(80 + i).leaf);
       }},
      {"update and path",
       [&](RatchetTree& t) {
         ASSERT_TRUE(t.update_leaf(LeafIndex(3), extra.leaf));
         ASSERT_TRUE(
             start_update_path(t, LeafIndex(3), extra.leaf, kGroupId, extra.signature_priv));
       }},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so the cases do not affect one another.
    RatchetTree tree = g.tree();
    Bytes encoded = tree.encode();
    uint32_t width = tree.leaf_count();
    tree.begin_changes();
    c.change(tree);
    // The change must really alter the tree, or the rollback check would prove nothing.
    ASSERT_NE(tree.encode(), encoded) << c.what;
    tree.tree_hash();  // hashes cached for the changed tree must not survive the undo
    tree.rollback();
    EXPECT_EQ(tree.encode(), encoded) << c.what;
    ASSERT_EQ(tree.leaf_count(), width) << c.what;
    Result<RatchetTree> fresh = RatchetTree::decode(encoded);
    ASSERT_TRUE(fresh);
    // Each node's hash after the rollback must equal one computed from the saved encoding.
    for (uint32_t x = 0; x < tree.node_count(); ++x) {
      EXPECT_EQ(tree.tree_hash(NodeIndex(x)), fresh->tree_hash(NodeIndex(x)))
          << c.what << " node " << x;
    }

    tree.begin_changes();
    c.change(tree);
    Bytes changed = tree.encode();
    // keep_changes accepts everything since begin_changes, so the rollback after it must leave the
    // changed tree as it is.
    tree.keep_changes();
    tree.rollback();  // nothing left to undo
    EXPECT_EQ(tree.encode(), changed) << c.what;
  }
}

// A large tree encodes anew only the nodes changed since it was last encoded and copies the rest
// from what it kept: after any change, undone or kept, nothing kept may stand for a node that
// changed, moved out of the tree or came back blank.
TEST(RatchetTree, KeptEncodingFollowsEveryChange) {
  RatchetTree base(make_identity(0).leaf);
  // 96 leaves make a width of 128: nodes 0–254, root 127.
  for (uint32_t i = 1; i < 96; ++i) base.add_leaf(make_identity(i).leaf);
  // A blank at leaf 7 below non-blank parents, for the first case to fill.
  ASSERT_TRUE(base.remove_leaf(LeafIndex(7)));
  Identity committer = make_identity(200);
  ASSERT_TRUE(base.update_leaf(LeafIndex(40), committer.leaf));
  // Leaf 40's path sets parents up to the root, so later changes hit nodes whose encodings were
  // kept.
  ASSERT_TRUE(
      start_update_path(base, LeafIndex(40), committer.leaf, kGroupId, committer.signature_priv));
  ASSERT_FALSE(base.is_blank(NodeIndex(127)));  // the root, which narrowing drops
  const Bytes base_encoding = encode_ratchet_tree(base.to_nodes());
  // The first encode() fills the kept encoding that every case below starts from.
  ASSERT_EQ(base.encode(), base_encoding);  // what it keeps from now on

  struct Case {
    const char* what;
    std::function<void(RatchetTree&)> change;
  };
  const Case cases[] = {
      {"add into a blank below parents that list it",
       [](RatchetTree& t) { EXPECT_EQ(t.add_leaf(make_identity(300).leaf), LeafIndex(7)); }},
      {"adds that widen the tree",
       [](RatchetTree& t) {
         for (uint32_t i = 0; i < 40; ++i) t.add_leaf(make_identity(310 + i).leaf);
       }},
      {"removal that blanks a path",
       [](RatchetTree& t) { ASSERT_TRUE(t.remove_leaf(LeafIndex(41))); }},
      {"removals that halve the width",
       [](RatchetTree& t) {
         // With leaves 64–95 gone, the rightmost member is 63, so the width halves to 64 and the
         // root moves from node 127 to 63.
         for (uint32_t r = 95; r >= 64; --r) ASSERT_TRUE(t.remove_leaf(LeafIndex(r)));
         ASSERT_EQ(t.leaf_count(), 64u);
       }},
      {"removals that truncate, then adds that grow back",
       [](RatchetTree& t) {
         // Leaves 0–29 stay (7 blank), giving width 32. The three adds then fill 7, 30 and 31
         // without widening.
         for (uint32_t r = 95; r >= 30; --r) ASSERT_TRUE(t.remove_leaf(LeafIndex(r)));
         ASSERT_EQ(t.leaf_count(), 32u);
         for (uint32_t i = 0; i < 3; ++i) t.add_leaf(make_identity(360 + i).leaf);
       }},
      {"update and path",
       [&](RatchetTree& t) {
         Identity next = make_identity(370);
         ASSERT_TRUE(t.update_leaf(LeafIndex(3), next.leaf));
         ASSERT_TRUE(start_update_path(t, LeafIndex(3), next.leaf, kGroupId, next.signature_priv));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undone: changes made, encoded, then rolled back.
    RatchetTree tree = base;
    tree.begin_changes();
    c.change(tree);
    ASSERT_EQ(tree.encode(), encode_ratchet_tree(tree.to_nodes()));
    // The recorded changes are copied before the rollback clears them, and applied to a fresh copy
    // of base further down.
    const RatchetTree::Changes changes = tree.changes();
    tree.rollback();
    EXPECT_EQ(tree.encode(), base_encoding);

    // Kept, and encoded again after more changes on top.
    c.change(tree);
    ASSERT_EQ(tree.encode(), encode_ratchet_tree(tree.to_nodes()));
    tree.add_leaf(make_identity(400).leaf);
    EXPECT_EQ(tree.encode(), encode_ratchet_tree(tree.to_nodes()));

    // Applied as the changes a staged commit carries, then grown until the tree widens: slots
    // a narrower tree dropped come back blank.
    RatchetTree merged = base;
    ASSERT_TRUE(merged.apply_changes(changes));
    EXPECT_EQ(merged.encode(), encode_ratchet_tree(merged.to_nodes()));
    const uint32_t width = merged.leaf_count();
    // Adds until the width grows. The loop counter only keeps identity tags distinct.
    for (uint32_t i = 0; merged.leaf_count() == width; ++i) {
      merged.add_leaf(make_identity(500 + i).leaf);
    }
    EXPECT_EQ(merged.encode(), encode_ratchet_tree(merged.to_nodes()));
  }
}

// Credential types are checked both ways against the members through counts the tree keeps: a
// member listing a type twice counts once, and the counts follow removals, updates and undo.
TEST(RatchetTree, CredentialTypesAreCheckedBothWays) {
  // Makes a leaf with a basic or an X.509 credential and replaces its supported credential types
  // with `supported`.
  auto leaf_with = [](uint32_t n, bool x509, std::vector<uint16_t> supported) {
    Identity id = make_identity(n);
    if (x509) id.leaf.credential = Credential{X509Credential{{Bytes{uint8_t(n)}}}};
    id.leaf.capabilities.credentials = std::move(supported);
    return id.leaf;
  };
  const uint16_t basic = credential_type::kBasic, x509 = credential_type::kX509;
  // Leaves 0–2 accept both types, with leaf 1 listing X.509 twice. Leaf 2 is the only X.509
  // member, and leaf 3 accepts basic only.
  RatchetTree tree(leaf_with(0, false, {basic, x509}));
  tree.add_leaf(leaf_with(1, false, {basic, x509, x509}));  // lists x509 twice
  tree.add_leaf(leaf_with(2, true, {basic, x509}));         // the one x509 member
  tree.add_leaf(leaf_with(3, false, {basic}));              // does not take x509

  struct Case {
    const char* what;
    LeafNode leaf;
    std::optional<LeafIndex> replacing;
    const char* error;  // empty: accepted
  };
  // A new leaf must accept every type in use, and every member must accept the new leaf's type.
  // Replacing a leaf removes it from both sides; any replacement other than leaf 3 still leaves
  // leaf 3 unable to take X.509.
  const Case cases[] = {
      {"basic, taking both", leaf_with(10, false, {basic, x509}), {}, ""},
      {"basic, not taking x509 in use", leaf_with(11, false, {basic}), {}, "does not support"},
      {"basic, replacing the one x509 member", leaf_with(12, false, {basic}), LeafIndex(2), ""},
      {"x509, not taken by every member", leaf_with(13, true, {basic, x509}), {}, "not supported"},
      {"x509, replacing the member not taking it", leaf_with(14, true, {basic, x509}), LeafIndex(3),
       ""},
      {"x509, replacing the member listing it twice", leaf_with(15, true, {basic, x509}),
       LeafIndex(1), "not supported"},
  };
  Result<RatchetTree> decoded = RatchetTree::decode(tree.encode());
  ASSERT_TRUE(decoded);
  // The decoded tree rebuilds its counts from the encoding, and it must give the same answers as
  // the tree that kept them during adds.
  for (const RatchetTree* t : {&tree, &*decoded}) {
    for (const Case& c : cases) {
      Result<void> r = t->check_credential_types(c.leaf, c.replacing);
      if (*c.error == 0) {
        EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos)
            << c.what << ": " << r.error().message;
      }
    }
  }

  const LeafNode x509_leaf = leaf_with(20, true, {basic, x509});
  const LeafNode basic_only = leaf_with(21, false, {basic});
  tree.begin_changes();
  ASSERT_TRUE(tree.remove_leaf(LeafIndex(3)));
  // With leaf 3 gone, every remaining member accepts X.509.
  EXPECT_TRUE(tree.check_credential_types(x509_leaf, {}));
  ASSERT_TRUE(tree.update_leaf(LeafIndex(2), leaf_with(22, false, {basic, x509})));
  // Leaf 2 now has a basic credential, so no X.509 is in use and a basic-only leaf is accepted.
  EXPECT_TRUE(tree.check_credential_types(basic_only, {}));
  // The rollback restores leaf 3 and leaf 2's X.509 credential, so both refusals return.
  tree.rollback();
  EXPECT_FALSE(tree.check_credential_types(x509_leaf, {}));
  EXPECT_FALSE(tree.check_credential_types(basic_only, {}));
}

TEST(RatchetTree, DecodeRejectsMalformedTrees) {
  Identity a = make_identity(0);
  Identity b = make_identity(1);
  ParentNode p{suite::generate_key_pair().public_key, {}, {}};
  // Copies the shared parent with a different unmerged list, so the cases differ only in that
  // list.
  auto parent_with = [&](std::vector<uint32_t> unmerged) {
    ParentNode q = p;
    q.unmerged_leaves = std::move(unmerged);
    return NodeSlot(Node{q});
  };
  NodeSlot leaf_a = Node{a.leaf};
  NodeSlot leaf_b = Node{b.leaf};
  struct Case {
    const char* what;
    std::vector<NodeSlot> nodes;
  };
  // Each list fails structurally, before any key or signature is looked at. In the last case, node
  // 1 covers only leaves 0 and 1, so leaf 2 cannot be unmerged there.
  const Case cases[] = {
      {"empty", {}},
      {"trailing blank", {leaf_a, std::nullopt, std::nullopt}},
      {"leaf in a parent slot", {leaf_a, leaf_b, leaf_b}},
      {"parent in a leaf slot", {parent_with({}), parent_with({}), leaf_b}},
      {"unsorted unmerged", {leaf_a, parent_with({1, 0}), leaf_b}},
      {"repeated unmerged", {leaf_a, parent_with({1, 1}), leaf_b}},
      {"unmerged outside", {leaf_a, parent_with({2}), leaf_b, std::nullopt, leaf_a}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(RatchetTree::from_nodes(c.nodes)) << c.what;
  }
  // Node 1 lists leaf 1, which lies under it, in sorted order, so this passes.
  Result<RatchetTree> ok = RatchetTree::from_nodes({leaf_a, parent_with({1}), leaf_b});
  EXPECT_TRUE(ok);
  // Padding: five nodes make a four-leaf tree.
  Result<RatchetTree> padded =
      RatchetTree::from_nodes({leaf_a, std::nullopt, leaf_b, std::nullopt, leaf_a});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->leaf_count(), 4u);
  EXPECT_EQ(padded->to_nodes().size(), 5u);
}

TEST(RatchetTree, ValidateCatchesTampering) {
  Group g = busy_group();
  const RatchetTree& good = g.tree();
  Bytes hash = good.tree_hash();
  // A full check: the real root hash and a time inside the all-of-time lifetimes.
  ASSERT_TRUE(good.validate({kGroupId, hash, 1000}));

  auto first_parent = [](std::vector<NodeSlot>& nodes) -> ParentNode& {
    // Odd indexes are parent slots, so the scan returns the lowest-numbered non-blank parent.
    for (size_t i = 1; i < nodes.size(); i += 2) {
      if (nodes[i]) return std::get<ParentNode>(nodes[i]->content);
    }
    throw std::logic_error("no parent");
  };
  auto leaf_at = [](std::vector<NodeSlot>& nodes, uint32_t i) -> LeafNode& {
    // Leaf i is stored at node 2i.
    return *nodes[2 * i]->leaf();
  };
  // The unmerged leaf listed at the lowest parent, which must also be listed higher up.
  auto lowest_unmerged = [](std::vector<NodeSlot>& nodes) -> ParentNode& {
    ParentNode* best = nullptr;
    uint32_t best_level = 99;
    for (uint32_t i = 1; i < nodes.size(); i += 2) {
      if (!nodes[i]) continue;
      auto& p = std::get<ParentNode>(nodes[i]->content);
      // A lower level means closer to the leaves. Clearing the list there leaves a higher parent
      // still listing the leaf, which validation rejects.
      if (!p.unmerged_leaves.empty() && tree_math::level(NodeIndex(i)) < best_level) {
        best = &p;
        best_level = tree_math::level(NodeIndex(i));
      }
    }
    if (best == nullptr) throw std::logic_error("no unmerged leaf");
    return *best;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<NodeSlot>&)> tamper;
    const char* error;
  };
  const Case cases[] = {
      // Leaf 7 is unmerged everywhere above it, so no parent hash covers it.
      {"leaf signature", [&](auto& n) { leaf_at(n, 7).signature[3] ^= 1; }, "signature"},
      {"parent key", [&](auto& n) { first_parent(n).encryption_key[0] ^= 1; }, "parent-hash"},
      {"parent hash", [&](auto& n) { first_parent(n).parent_hash.push_back(0); }, "parent-hash"},
      {"duplicate encryption key",
       [&](auto& n) { leaf_at(n, 2).encryption_key = leaf_at(n, 0).encryption_key; },
       "duplicate encryption key"},
      {"duplicate signature key",
       [&](auto& n) { leaf_at(n, 2).signature_key = leaf_at(n, 0).signature_key; },
       "duplicate signature key"},
      {"credential type not offered",
       [&](auto& n) { leaf_at(n, 0).capabilities.credentials = {credential_type::kX509}; },
       "capabilities"},
      {"unsupported extension",
       [&](auto& n) {
         leaf_at(n, 0).extensions.push_back({0x0a0a, {}});
       },
       "capabilities"},
      {"unmerged leaf dropped below", [&](auto& n) { lowest_unmerged(n).unmerged_leaves.clear(); },
       "intermediate"},
  };
  for (const Case& c : cases) {
    std::vector<NodeSlot> nodes = good.to_nodes();
    c.tamper(nodes);
    // Every tampered tree must still decode, so the failure comes from validate and not from the
    // structure checks.
    Result<RatchetTree> bad = RatchetTree::from_nodes(nodes);
    ASSERT_TRUE(bad) << c.what;
    Result<void> r = bad->validate({kGroupId, {}, kSkipLifetimeCheck});
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.what << ": " << r.error().message;
  }

  // A tree hash other than the tree's own, or another group id, fails validation even with
  // lifetimes skipped.
  EXPECT_FALSE(good.validate({kGroupId, Bytes(32, 0), kSkipLifetimeCheck})) << "tree hash";
  EXPECT_FALSE(good.validate({Bytes{'x'}, hash, kSkipLifetimeCheck})) << "group id";

  // Lifetimes are checked only against the time passed in.
  RatchetTree timed = good;
  // Its lifetime is [100, 200]. 150 lies inside, while 99 and 201 fall just outside on either
  // side.
  timed.add_leaf(make_identity(50, {100, 200}).leaf);
  EXPECT_TRUE(timed.validate({kGroupId, {}, 150}));
  EXPECT_FALSE(timed.validate({kGroupId, {}, 99}));
  EXPECT_FALSE(timed.validate({kGroupId, {}, 201}));
  EXPECT_TRUE(timed.validate({kGroupId, {}, kSkipLifetimeCheck}));

  RequiredCapabilities required;
  required.extension_types = {0x0a0a};
  // No leaf lists the required extension type, so requiring it fails.
  EXPECT_FALSE(good.validate({kGroupId, {}, kSkipLifetimeCheck, &required}));
}

TEST(RatchetTree, ValidateLeafBeforeItEntersTheTree) {
  Group g = busy_group();
  const RatchetTree& tree = g.tree();
  const TreeCheck check{kGroupId, {}, 1000};
  const uint8_t kp = leaf_node_source::kKeyPackage;
  const uint8_t upd = leaf_node_source::kUpdate;

  Identity fresh = make_identity(60);
  // A key-package leaf fits no tree position and passes as such, but it is not an Update leaf for
  // leaf 2.
  EXPECT_TRUE(tree.validate_leaf(fresh.leaf, kp, std::nullopt, check));
  EXPECT_FALSE(tree.validate_leaf(fresh.leaf, upd, LeafIndex(2), check));

  // An Update for leaf 2, signed for that position in this group.
  auto update_for = [&](uint32_t signed_index) {
    Identity id = make_identity(61);
    id.leaf.source = UpdateSource{};
    // The signature covers the group id and leaf index, so it only verifies at the position it was
    // signed for.
    EXPECT_TRUE(sign_leaf_node(id.leaf, kGroupId, LeafIndex(signed_index), id.signature_priv));
    return id;
  };
  EXPECT_TRUE(tree.validate_leaf(update_for(2).leaf, upd, LeafIndex(2), check));
  EXPECT_FALSE(tree.validate_leaf(update_for(3).leaf, upd, LeafIndex(2), check));
  // Leaf 20 lies beyond the tree, so there is no leaf to update.
  EXPECT_FALSE(tree.validate_leaf(update_for(20).leaf, upd, LeafIndex(20), check)) << "no leaf";

  struct Case {
    const char* what;
    std::function<void(Identity&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"encryption key reused",
       [&](Identity& id) { id.leaf.encryption_key = tree.leaf(LeafIndex(3))->encryption_key; },
       "encryption key"},
      {"signature key reused",
       [&](Identity& id) {
         id.leaf.signature_key = tree.leaf(LeafIndex(3))->signature_key;
         // Leaf 3's private key is taken too, so the signature still verifies and only the key
         // reuse is wrong.
         id.signature_priv = g.signature_priv(3);
       },
       "signature key"},
      {"expired",
       [](Identity& id) {
         // The lifetime ends at 999, one before the check time of 1000.
         id.leaf.source = Lifetime{0, 999};
       },
       "lifetime"},
      {"credential others lack",
       [](Identity& id) {
         id.leaf.credential = Credential{X509Credential{{Bytes{1}}}};
         id.leaf.capabilities.credentials = {credential_type::kBasic, credential_type::kX509};
       },
       "not supported"},
  };
  for (const Case& c : cases) {
    Identity id = make_identity(62);
    c.change(id);
    // Re-signed, so only the property under test is wrong.
    ASSERT_TRUE(sign_leaf_node(id.leaf, {}, LeafIndex(0), id.signature_priv));
    Result<void> r = tree.validate_leaf(id.leaf, kp, std::nullopt, check);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.what << ": " << r.error().message;
  }

  // find_leaf matches a leaf by its content, and returns nothing for a leaf that is not in the
  // tree.
  EXPECT_EQ(tree.find_leaf(*tree.leaf(LeafIndex(3))), LeafIndex(3));
  EXPECT_EQ(tree.find_leaf(fresh.leaf), std::nullopt);
}

TEST(RatchetTree, MergeRejectsBadPathsAndLeavesTreeUnchanged) {
  Group g = busy_group();
  RatchetTree before = g.tree();
  RatchetTree committed = before;
  Identity sender_keys = make_identity(77);
  // Re-key the sender's leaf so this test can sign for it.
  LeafIndex sender(0);
  ASSERT_TRUE(committed.update_leaf(sender, sender_keys.leaf));
  // The tree just before the path, with only the re-keyed leaf, which every bad merge must leave
  // unchanged.
  RatchetTree base = committed;
  Result<PendingPath> pending =
      start_update_path(committed, sender, sender_keys.leaf, kGroupId, sender_keys.signature_priv);
  ASSERT_TRUE(pending);
  Result<UpdatePath> path = encrypt_update_path(committed, *pending, kContext, {});
  ASSERT_TRUE(path);
  ASSERT_GE(path->nodes.size(), 2u);

  struct Case {
    const char* what;
    std::function<void(UpdatePath&)> tamper;
  };
  const Case cases[] = {
      {"node missing", [](UpdatePath& p) { p.nodes.pop_back(); }},
      {"node key changed", [](UpdatePath& p) { p.nodes[1].encryption_key[2] ^= 1; }},
      {"key reused",
       [&](UpdatePath& p) {
         // Puts leaf 1's key in a path node, so the path reuses a key already in the tree.
         p.nodes[0].encryption_key = to_bytes(base.encryption_key(NodeIndex(LeafIndex(1))));
       }},
      {"repeated key",
       [](UpdatePath& p) { p.nodes[1].encryption_key = p.nodes[0].encryption_key; }},
      {"not a commit leaf", [](UpdatePath& p) { p.leaf_node.source = UpdateSource{}; }},
  };
  for (const Case& c : cases) {
    UpdatePath bad = *path;
    c.tamper(bad);
    RatchetTree tree = base;
    EXPECT_FALSE(tree.merge_update_path(sender, bad)) << c.what;
    // A rejected merge must leave no partial change behind: the encoding and the tree hash both
    // stay as they were.
    EXPECT_EQ(tree.encode(), base.encode()) << c.what;
    EXPECT_EQ(tree.tree_hash(), base.tree_hash()) << c.what;
  }
  RatchetTree tree = base;
  // Leaf count equals the width, one past the last leaf, so the sender is outside the tree.
  EXPECT_FALSE(tree.merge_update_path(LeafIndex(base.leaf_count()), *path));
  ASSERT_TRUE(tree.merge_update_path(sender, *path));
  // The good path rebuilds the committer's tree exactly.
  EXPECT_EQ(tree.tree_hash(), committed.tree_hash());
}

TEST(TreeKem, FailedDecryptionKeepsKeys) {
  Group g = busy_group();
  RatchetTree before = g.tree();
  std::vector<uint32_t> leaves = g.member_leaves();
  ASSERT_GE(leaves.size(), 3u);
  // Member 2 (a committer earlier) sends a path; member at leaves[0] receives it.
  Identity sender_keys = make_identity(88);
  LeafIndex sender(leaves[1]);
  RatchetTree committed = before;
  ASSERT_TRUE(committed.update_leaf(sender, sender_keys.leaf));
  RatchetTree base = committed;
  Result<PendingPath> pending =
      start_update_path(committed, sender, sender_keys.leaf, kGroupId, sender_keys.signature_priv);
  ASSERT_TRUE(pending);
  Result<UpdatePath> path = encrypt_update_path(committed, *pending, kContext, {});
  ASSERT_TRUE(path);
  ASSERT_TRUE(base.merge_update_path(sender, *path));

  // A copy, so any change a failed decryption made would show up in the checks that follow.
  TreePrivate keys = g.keys(leaves[0]);
  Result<TreePrivate::Decrypted> wrong =
      keys.decrypt_update_path(base, sender, *path, Bytes{'o', 't', 'h', 'e', 'r'}, {});
  EXPECT_FALSE(wrong);
  // The keys must still match the tree from before the path, proving that the failed attempt wrote
  // nothing.
  EXPECT_TRUE(keys.check(before)) << "keys changed by a failed decryption";
  Result<TreePrivate::Decrypted> right =
      keys.decrypt_update_path(base, sender, *path, kContext, {});
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->commit_secret, pending->commit_secret);
  // A member cannot take its own leaf as the sender of a path it is meant to decrypt.
  EXPECT_FALSE(keys.decrypt_update_path(base, LeafIndex(leaves[0]), *path, kContext, {}));
}

TEST(TreeKem, SingleMemberPathHasNoNodes) {
  Identity id = make_identity(0);
  RatchetTree tree(id.leaf);
  Result<PendingPath> pending =
      start_update_path(tree, LeafIndex(0), id.leaf, kGroupId, id.signature_priv);
  ASSERT_TRUE(pending);
  // A lone leaf has no parents, so the path has no steps, yet a commit secret of full hash length
  // is still produced.
  EXPECT_TRUE(pending->steps.empty());
  EXPECT_EQ(pending->commit_secret.size(), kHashSize);
  // make_identity signed the leaf with an empty group id. It must now verify under kGroupId, so
  // the tree's leaf was re-signed for this group.
  EXPECT_TRUE(tree.leaf_signature_valid(LeafIndex(0), kGroupId));
  EXPECT_TRUE(pending->private_state.check(tree));
}

}  // namespace
}  // namespace zerv::mls
