/*
 * Encodes and decodes a Commit in TLS presentation form: a vector of proposals or references, then
 * an optional UpdatePath. A path is a LeafNode followed by a vector of path nodes, and each node
 * is an encryption key followed by a vector of HPKE ciphertexts. Every decode step reads from the
 * same TlsReader, which keeps any failure for the caller to check afterwards.
 */
#include "mls/engine/commit.h"

namespace zerv::mls {

void encode_hpke_ciphertext(TlsWriter& w, const HpkeCiphertext& ct) {
  w.opaque(ct.kem_output);
  w.opaque(ct.ciphertext);
}

HpkeCiphertext decode_hpke_ciphertext(TlsReader& r) {
  HpkeCiphertext ct;
  ct.kem_output = r.opaque();
  ct.ciphertext = r.opaque();
  // An encapsulation is one KEM output long and a ciphertext carries at least its tag: lists of
  // shorter ones would cost far more decoded than on the wire.
  if (r.ok() && (!is_kem_length(ct.kem_output.size()) || ct.ciphertext.size() < kTagSize)) {
    r.fail("HPKE ciphertext of invalid length");
  }
  return ct;
}

void UpdatePathNode::encode(TlsWriter& w) const {
  w.opaque(encryption_key);
  w.vec([&](TlsWriter& inner) {
    for (const HpkeCiphertext& ct : encrypted_path_secret) encode_hpke_ciphertext(inner, ct);
  });
}

UpdatePathNode UpdatePathNode::decode(TlsReader& r) {
  UpdatePathNode n;
  n.encryption_key = r.opaque();
  r.for_each_in_vec([&](TlsReader& sub) {
    HpkeCiphertext ct = decode_hpke_ciphertext(sub);
    // A ciphertext that failed to decode is never appended; the sub-reader keeps its failure.
    if (!sub.ok()) return;
    make_room(n.encrypted_path_secret, sub.remaining(), 2);
    n.encrypted_path_secret.push_back(std::move(ct));
  });
  return n;
}

void UpdatePath::encode(TlsWriter& w) const {
  leaf_node.encode(w);
  encode_vec(w, nodes);
}

UpdatePath UpdatePath::decode(TlsReader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  p.nodes = decode_vec<UpdatePathNode>(r);
  return p;
}

void Commit::encode(TlsWriter& w) const {
  encode_vec(w, proposals);
  encode_optional(w, path);
}

Commit Commit::decode(TlsReader& r) {
  Commit c;
  c.proposals = decode_vec<ProposalOrRef>(r);
  c.path = decode_optional<UpdatePath>(r);
  return c;
}

}  // namespace zerv::mls
