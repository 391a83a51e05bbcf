/*
 * Encodes and decodes ratchet tree nodes and whole trees in TLS wire form, and builds the bytes a
 * leaf node's signature covers. encode_content writes every signed leaf field and is shared by
 * to_be_signed and encode, so the signed bytes and the wire bytes come from one routine. Node puts
 * a one-byte type tag in front of a leaf or a parent. The tree codecs wrap a single vector of
 * presence-flagged slots, and decoding allocates the slot array only once the reader has
 * succeeded.
 */
#include "mls/engine/leaf_node.h"

#include <string>
#include <utility>

#include "mls/engine/suite.h"

namespace zerv::mls {

uint8_t LeafNode::source_type() const {
  // Maps the variant index to the wire value: index 0 (Lifetime) is key_package, index 1 is
  // update, anything else is commit. This relies on the order of the variant's alternatives.
  switch (source.index()) {
    case 0:
      return leaf_node_source::kKeyPackage;
    case 1:
      return leaf_node_source::kUpdate;
    default:
      return leaf_node_source::kCommit;
  }
}

const Bytes* LeafNode::parent_hash() const {
  const auto* commit = std::get_if<CommitSource>(&source);
  return commit != nullptr ? &commit->parent_hash : nullptr;
}

void LeafNode::encode_content(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.opaque(signature_key);
  credential.encode(w);
  capabilities.encode(w);
  w.u8(source_type());
  // After the source byte comes that source's data: a lifetime for key_package, a parent hash for
  // commit, nothing for update.
  if (const Lifetime* l = lifetime()) l->encode(w);
  if (const Bytes* ph = parent_hash()) w.opaque(*ph);
  encode_extensions(w, extensions);
}

Bytes LeafNode::to_be_signed(ByteView group_id, uint32_t leaf_index) const {
  TlsWriter w;
  encode_content(w);
  // Only update and commit leaves append group_id and leaf_index, so a key_package leaf signs the
  // same bytes whatever arguments are passed.
  if (source_type() != leaf_node_source::kKeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void LeafNode::encode(TlsWriter& w) const {
  encode_content(w);
  w.opaque(signature);
}

LeafNode LeafNode::decode(TlsReader& r) {
  LeafNode n;
  n.encryption_key = r.opaque();
  n.signature_key = r.opaque();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  uint8_t source = r.u8();
  // A failed reader returns a partial node here; callers must test the reader, not the node.
  if (!r.ok()) return n;
  switch (source) {
    case leaf_node_source::kKeyPackage:
      n.source = Lifetime::decode(r);
      break;
    case leaf_node_source::kUpdate:
      n.source = UpdateSource{};
      break;
    case leaf_node_source::kCommit:
      n.source = CommitSource{r.opaque()};
      break;
    default:
      // Any source byte outside 1 to 3, for example 4, fails the reader before extensions or
      // signature are read.
      r.fail("invalid leaf node source " + std::to_string(source));
      return n;
  }
  n.extensions = decode_extensions(r);
  n.signature = r.opaque();
  return n;
}

void ParentNode::encode(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  encode_u32_vec(w, unmerged_leaves);
}

ParentNode ParentNode::decode(TlsReader& r) {
  ParentNode p;
  p.encryption_key = r.opaque();
  // A parent is small on the wire; a key of a real length keeps its decoded cost in proportion.
  if (r.ok() && !is_kem_length(p.encryption_key.size())) {
    r.fail("parent node encryption key of invalid length");
    return p;
  }
  p.parent_hash = r.opaque();
  p.unmerged_leaves = decode_u32_vec(r);
  return p;
}

void Node::encode(TlsWriter& w) const {
  w.u8(type());
  std::visit([&](const auto& n) { unboxed(n).encode(w); }, content);
}

Node Node::decode(TlsReader& r) {
  uint8_t type = r.u8();
  if (!r.ok()) return {};
  switch (type) {
    case node_type::kLeaf:
      return {LeafNode::decode(r)};
    case node_type::kParent:
      return {ParentNode::decode(r)};
    default:
      // Any type byte other than 1 or 2 fails the reader and gives a default-constructed Node.
      r.fail("invalid node type " + std::to_string(type));
      return {};
  }
}

void encode_ratchet_tree(TlsWriter& w, std::span<const NodeSlot> nodes) {
  w.vec([&](TlsWriter& inner) {
    for (const NodeSlot& node : nodes) {
      // Each slot is a presence byte, 1 followed by the node or 0 for a blank, all inside one
      // length-prefixed vector.
      inner.u8(node ? 1 : 0);
      if (node) node->encode(inner);
    }
  });
}

std::vector<NodeSlot> decode_ratchet_tree(TlsReader& r) {
  // Blanks are only counted while reading: the slot array is allocated once, at its exact size,
  // so a tree of one-byte blanks costs one pointer per byte and never a doubled buffer.
  std::vector<std::pair<size_t, NodeSlot>> present;
  size_t count = 0;
  r.for_each_in_vec([&](TlsReader& sub) {
    if (sub.presence()) {
      Node node = Node::decode(sub);
      // A node whose decode failed is dropped. count still advances for blanks and nodes alike, so
      // entries [node, blank, node] record indices 0 and 2 with count 3.
      if (sub.ok()) present.emplace_back(count, std::move(node));
    }
    ++count;
  });
  std::vector<NodeSlot> nodes;
  // On any reader failure the result is an empty vector, never a partial tree.
  if (!r.ok()) return nodes;
  nodes.resize(count);
  for (auto& [index, slot] : present) nodes[index] = std::move(slot);
  return nodes;
}

Bytes encode_ratchet_tree(std::span<const NodeSlot> nodes) {
  TlsWriter w;
  encode_ratchet_tree(w, nodes);
  return w.take();
}

Result<std::vector<NodeSlot>> decode_ratchet_tree(ByteView data) {
  TlsReader r(data);
  auto nodes = decode_ratchet_tree(r);
  if (!r.finish()) return fail(r.error());
  return nodes;
}

}  // namespace zerv::mls
