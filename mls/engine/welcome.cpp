/*
 * Encodes and decodes what a joiner receives: GroupInfo, GroupSecrets, their encrypted form and
 * the Welcome. GroupInfo's signed content and its full encoding share encode_content, so
 * to_be_signed and encode differ only by the trailing signature. sign_with_tree instead writes the
 * ratchet tree as one more extension, into the same buffer that is signed and returned.
 */
#include "mls/engine/welcome.h"

#include <algorithm>

#include "mls/engine/commit.h"
#include "mls/engine/ratchet_tree.h"

namespace zerv::mls {

void GroupInfo::encode_content(TlsWriter& w, const RatchetTree* tree) const {
  group_context.encode(w);
  // Without a tree the extensions are written as they are. With one, the ratchet_tree extension is
  // appended after all of them inside the same length-prefixed list.
  if (tree == nullptr) {
    encode_extensions(w, extensions);
  } else {
    w.vec([&](TlsWriter& list) {
      for (const Extension& e : extensions) e.encode(list);
      list.u16(extension_type::kRatchetTree);
      list.vec([&](TlsWriter& data) { tree->encode(data); });
    });
  }
  w.opaque(confirmation_tag);
  w.u32(signer);
}

Result<GroupInfo::Encoded> GroupInfo::sign_with_tree(const RatchetTree& tree,
                                                     const crypto::Ed25519SigningKey& key) {
  // Everything but the tree is small. Beyond it and the tree come the signed label, the tree
  // extension's type and length prefixes, and the signature: well under 128 bytes.
  signature.clear();
  TlsWriter w;
  // Reserving the whole size up front means the buffer holding the tree should not need to grow.
  w.reserve(encode_one(*this).size() + tree.encoded_size() + 128);
  size_t offset = 0;
  Result<Bytes> sig = suite::sign_with_label_in_place(
      key, "GroupInfoTBS", w, [&](TlsWriter& tbs) { encode_content(tbs, &tree); }, offset);
  if (!sig) return fail("group info signature: ", sig.error());
  signature = std::move(*sig);
  // Appending the signature after the signed content completes the GroupInfo encoding in the same
  // buffer.
  w.opaque(signature);
  // Writer failures only show through ok(), so this is checked once everything has been written.
  if (!w.ok()) return fail("group info too large to encode");
  return Encoded{w.take(), offset};
}

Bytes GroupInfo::to_be_signed() const {
  TlsWriter w;
  encode_content(w);
  return w.take();
}

void GroupInfo::encode(TlsWriter& w) const {
  encode_content(w);
  w.opaque(signature);
}

GroupInfo GroupInfo::decode(TlsReader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  // A ratchet_tree extension comes back as an ordinary entry of extensions.
  g.extensions = decode_extensions(r);
  g.confirmation_tag = r.opaque();
  g.signer = r.u32();
  g.signature = r.opaque();
  return g;
}

void GroupSecrets::encode(TlsWriter& w) const {
  w.opaque(joiner_secret);
  encode_optional(w, path_secret);
  encode_vec(w, psks);
}

GroupSecrets GroupSecrets::decode(TlsReader& r) {
  GroupSecrets s;
  s.joiner_secret = to_secret(r.opaque_view());
  s.path_secret = decode_optional<PathSecret>(r);
  s.psks = decode_vec<PreSharedKeyID>(r);
  return s;
}

void EncryptedGroupSecrets::encode(TlsWriter& w) const {
  w.opaque(new_member);
  encode_hpke_ciphertext(w, encrypted_group_secrets);
}

EncryptedGroupSecrets EncryptedGroupSecrets::decode(TlsReader& r) {
  EncryptedGroupSecrets e;
  e.new_member = r.opaque();
  // A KeyPackageRef is a hash output; any other length names no key package.
  if (r.ok() && !is_hash_length(e.new_member.size())) {
    r.fail("key package reference of invalid length");
    return e;
  }
  e.encrypted_group_secrets = decode_hpke_ciphertext(r);
  return e;
}

const EncryptedGroupSecrets* Welcome::find_secrets(ByteView key_package_ref) const {
  // Returns the first entry whose reference matches; later entries with the same reference are
  // never returned.
  auto it = std::find_if(secrets.begin(), secrets.end(), [&](const EncryptedGroupSecrets& e) {
    return std::ranges::equal(e.new_member, key_package_ref);
  });
  return it == secrets.end() ? nullptr : &*it;
}

void Welcome::encode(TlsWriter& w) const {
  w.u16(cipher_suite);
  encode_vec(w, secrets);
  w.opaque(encrypted_group_info);
}

Welcome Welcome::decode(TlsReader& r) {
  Welcome m;
  m.cipher_suite = r.u16();
  m.secrets = decode_vec<EncryptedGroupSecrets>(r);
  m.encrypted_group_info = r.opaque();
  return m;
}

}  // namespace zerv::mls
