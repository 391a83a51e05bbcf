#pragma once
// Ratchet tree node contents: signed leaf nodes, parent nodes, and the ratchet_tree extension
// value that lists every node of a tree (blank nodes as absent entries).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "mls/engine/boxed.h"
#include "mls/engine/codec.h"
#include "mls/engine/credential.h"
#include "mls/engine/extension.h"

namespace zerv::mls {

namespace leaf_node_source {
inline constexpr uint8_t kKeyPackage = 1;
inline constexpr uint8_t kUpdate = 2;
inline constexpr uint8_t kCommit = 3;
}  // namespace leaf_node_source

struct UpdateSource {
  bool operator==(const UpdateSource&) const = default;
};

struct CommitSource {
  Bytes parent_hash;
  bool operator==(const CommitSource&) const = default;
};

struct LeafNode {
  Bytes encryption_key;  // HPKE public key
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  // key_package carries a lifetime, update nothing, commit a parent hash.
  std::variant<Lifetime, UpdateSource, CommitSource> source;
  std::vector<Extension> extensions;
  Bytes signature;

  uint8_t source_type() const;
  const Lifetime* lifetime() const { return std::get_if<Lifetime>(&source); }
  const Bytes* parent_hash() const;

  // LeafNodeTBS: every field above the signature, plus group_id and leaf_index for the update and
  // commit sources (ignored for key_package).
  Bytes to_be_signed(ByteView group_id, uint32_t leaf_index) const;

  void encode(TlsWriter& w) const;
  static LeafNode decode(TlsReader& r);
  bool operator==(const LeafNode&) const = default;

 private:
  void encode_content(TlsWriter& w) const;
};

struct ParentNode {
  Bytes encryption_key;  // HPKE public key
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;  // leaf indices, increasing

  void encode(TlsWriter& w) const;
  static ParentNode decode(TlsReader& r);
  bool operator==(const ParentNode&) const = default;
};

namespace node_type {
inline constexpr uint8_t kLeaf = 1;
inline constexpr uint8_t kParent = 2;
}  // namespace node_type

struct Node {
  // The leaf is boxed: a parent node can be a few bytes on the wire and must not cost the size of
  // a leaf once decoded.
  std::variant<Boxed<LeafNode>, ParentNode> content;

  uint8_t type() const { return content.index() == 0 ? node_type::kLeaf : node_type::kParent; }
  const LeafNode* leaf() const {
    const Boxed<LeafNode>* b = std::get_if<Boxed<LeafNode>>(&content);
    return b != nullptr ? b->get() : nullptr;
  }
  LeafNode* leaf() {
    Boxed<LeafNode>* b = std::get_if<Boxed<LeafNode>>(&content);
    return b != nullptr ? b->get() : nullptr;
  }
  const ParentNode* parent() const { return std::get_if<ParentNode>(&content); }
  ParentNode* parent() { return std::get_if<ParentNode>(&content); }

  void encode(TlsWriter& w) const;
  static Node decode(TlsReader& r);
  bool operator==(const Node&) const = default;
};

// One position of a ratchet tree: a node or blank. A blank costs one pointer, so a tree of blanks
// (one byte each on the wire), and the padding of a tree to a full width, stay cheap. The slot
// also keeps room for the tree's cached hash of the node.
class NodeSlot {
 public:
  NodeSlot() = default;
  NodeSlot(std::nullopt_t) {}  // NOLINT: implicit, as for std::optional
  NodeSlot(Node node) : box_(std::make_unique<Box>(std::move(node))) {}  // NOLINT: implicit
  NodeSlot(const NodeSlot& other)
      : box_(other.box_ ? std::make_unique<Box>(*other.box_) : nullptr) {}
  NodeSlot(NodeSlot&&) noexcept = default;
  NodeSlot& operator=(const NodeSlot& other) {
    if (this != &other) box_ = other.box_ ? std::make_unique<Box>(*other.box_) : nullptr;
    return *this;
  }
  NodeSlot& operator=(NodeSlot&&) noexcept = default;
  NodeSlot& operator=(std::nullopt_t) {
    box_.reset();
    return *this;
  }
  ~NodeSlot() = default;

  bool has_value() const { return box_ != nullptr; }
  explicit operator bool() const { return box_ != nullptr; }
  const Node& operator*() const { return box_->node; }
  Node& operator*() { return box_->node; }
  const Node* operator->() const { return &box_->node; }
  Node* operator->() { return &box_->node; }
  void reset() { box_.reset(); }

  friend bool operator==(const NodeSlot& a, const NodeSlot& b) {
    if (!a.box_ || !b.box_) return a.box_ == b.box_;
    return a.box_->node == b.box_->node;
  }

 private:
  friend class RatchetTree;
  struct Box {
    explicit Box(Node n) : node(std::move(n)) {}
    Node node;
    // Written only by the tree that holds the slot, under its own rules for staleness.
    mutable std::array<uint8_t, 32> hash{};
    mutable bool hash_ok = false;
  };
  std::unique_ptr<Box> box_;
};

// optional<Node> ratchet_tree<V>: node i of the array-based tree, a blank slot for a blank node.
void encode_ratchet_tree(TlsWriter& w, std::span<const NodeSlot> nodes);
std::vector<NodeSlot> decode_ratchet_tree(TlsReader& r);
Bytes encode_ratchet_tree(std::span<const NodeSlot> nodes);
Result<std::vector<NodeSlot>> decode_ratchet_tree(ByteView data);

// The ratchet_tree extension, for get_extension / make_extension.
struct RatchetTreeExtension {
  static constexpr uint16_t kType = extension_type::kRatchetTree;
  std::vector<NodeSlot> nodes;

  void encode(TlsWriter& w) const { encode_ratchet_tree(w, nodes); }
  static RatchetTreeExtension decode(TlsReader& r) { return {decode_ratchet_tree(r)}; }
  bool operator==(const RatchetTreeExtension&) const = default;
};

}  // namespace zerv::mls
