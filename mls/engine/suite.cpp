/*
 * Binds every primitive the engine uses to one fixed choice: SHA-256 with HMAC and HKDF on it,
 * AES-128-GCM, Ed25519 and the crypto library's HPKE. The labelled MLS operations are built on top
 * of these. write_label writes each label as an opaque holding the prefix plus the label, and
 * labeled_content, expand_with_label and LabeledEncryption embed it before hashing, expanding,
 * signing or encrypting. Verifiers keeps a small ring of prepared Ed25519 keys that is reused
 * across calls.
 */
#include "mls/engine/suite.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "crypto/hpke.h"
#include "mls/engine/codec.h"

namespace zerv::mls::suite {
namespace {

constexpr crypto::HashAlg kHash = crypto::HashAlg::kSha256;
constexpr crypto::AeadAlg kAead = crypto::AeadAlg::kAes128Gcm;
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// struct { opaque label<V>; opaque content<V>; } with the prefixed label.
Bytes labeled_content(std::string_view label, ByteView content) {
  // Shared by signing, verification and decryption, so all three see the same bytes: the prefixed
  // label, then the content with its length.
  TlsWriter w;
  write_label(w, label);
  w.opaque(content);
  return w.take();
}

}  // namespace

void write_label(TlsWriter& w, std::string_view label) {
  // The length counts the prefix: label "tree" is written as length 12, then the 8 prefix bytes
  // and the 4 label bytes.
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(as_bytes(kLabelPrefix));
  w.raw(as_bytes(label));
}

Bytes hash(ByteView data) { return crypto::hash(kHash, data); }
Bytes mac(ByteView key, ByteView data) { return crypto::hmac(kHash, key, data); }
SecretBytes extract(ByteView salt, ByteView ikm) { return crypto::hkdf_extract(kHash, salt, ikm); }
SecretBytes expand(ByteView prk, ByteView info, size_t length) {
  return crypto::hkdf_expand(kHash, prk, info, length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  // RefHashInput takes the label as given: callers pass the full "MLS 1.0 ..." text.
  TlsWriter w;
  w.opaque(as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              size_t length) {
  TlsWriter w;
  w.u16(static_cast<uint16_t>(length));  // hkdf_expand bounds length far below 2^16
  write_label(w, label);
  w.opaque(context);
  // The serialised KDFLabel becomes the info of a plain HKDF-Expand, and its length field matches
  // the number of bytes asked for.
  return expand(secret, w.bytes(), length);
}

SecretBytes derive_secret(ByteView secret, std::string_view label) {
  // Uses an empty context and an output of Nh, 32 bytes.
  return expand_with_label(secret, label, {}, kHashSize);
}

SecretBytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                               size_t length) {
  // The generation goes in as 4 big-endian bytes: generation 258 becomes 00 00 01 02.
  const uint8_t context[4] = {
      static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
      static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, context, length);
}

Result<Bytes> sign_with_label(const crypto::Ed25519SigningKey& key, std::string_view label,
                              ByteView content) {
  return key.sign(labeled_content(label, content));
}

bool Verifiers::verify(ByteView public_key, ByteView message, ByteView signature) {
  // A linear search over at most kCapacity keys, matched on the public key bytes.
  auto known = std::ranges::find_if(keys_, [&](const crypto::Ed25519VerifyingKey& k) {
    return std::ranges::equal(k.public_key(), public_key);
  });
  if (known != keys_.end()) return known->verify(message, signature);
  Result<crypto::Ed25519VerifyingKey> key = crypto::Ed25519VerifyingKey::create(public_key);
  // A key that cannot be prepared, or under which the signature fails, is never cached, so failed
  // checks never evict a working key.
  if (!key || !key->verify(message, signature)) return false;
  if (keys_.size() < kCapacity) {
    keys_.push_back(std::move(*key));
  } else {
    // Once push_back has filled every place in order, oldest_ starts at 0, the first key pushed,
    // and moves round the ring one slot per replacement.
    keys_[oldest_] = std::move(*key);
    oldest_ = (oldest_ + 1) % kCapacity;
  }
  return true;
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature, Verifiers* verifiers) {
  const Bytes message = labeled_content(label, content);
  // Without a cache, each call prepares the key anew.
  return verifiers ? verifiers->verify(public_key, message, signature)
                   : crypto::ed25519_verify(public_key, message, signature);
}

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext) {
  return LabeledEncryption(label, context).encrypt(public_key, plaintext);
}

LabeledEncryption::LabeledEncryption(std::string_view label, ByteView context) {
  // The EncryptContext is its header (the label and the context's length) and then the context.
  TlsWriter header;
  write_label(header, label);
  header.varint(context.size());
  // Only the hash of the info is kept, so encrypting to many recipients reuses it without reading
  // the context again.
  info_hash_ = crypto::hpke::info_hash(header.bytes(), context);
}

Result<HpkeCiphertext> LabeledEncryption::encrypt(ByteView public_key, ByteView plaintext) const {
  auto sealed = crypto::hpke::seal_with_info_hash(public_key, info_hash_, {}, plaintext);
  if (!sealed) return fail(sealed.error().message);
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

Result<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                 ByteView kem_output, ByteView ciphertext) {
  // Decryption builds the full EncryptContext instead of its hash, using the same labeled_content
  // layout as signing.
  return crypto::hpke::open(kem_output, private_key, labeled_content(label, context), {},
                            ciphertext);
}

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // AES-128-GCM takes the 16-byte keys and 12-byte nonces that the secret tree derives.
  return crypto::aead_seal(kAead, key, nonce, aad, plaintext);
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  return crypto::aead_open(kAead, key, nonce, aad, ciphertext);
}

Result<HpkeKeyPair> derive_key_pair(ByteView secret) {
  auto kp = crypto::hpke::derive_key_pair(secret);
  if (!kp) return fail(kp.error().message);
  return HpkeKeyPair{std::move(kp->private_key), std::move(kp->public_key)};
}

HpkeKeyPair generate_key_pair() {
  crypto::hpke::KeyPair kp = crypto::hpke::generate_key_pair();
  return HpkeKeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

crypto::Hasher hasher() { return crypto::Hasher(kHash); }

}  // namespace zerv::mls::suite
