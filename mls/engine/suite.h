#pragma once
// The one ciphersuite of this engine, 0x0001 MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, and
// the labelled operations built on it (RefHash, ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// SignWithLabel, EncryptWithLabel).

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "mls/engine/codec.h"

namespace zerv::mls {

inline constexpr uint16_t kCipherSuite = 0x0001;
inline constexpr uint16_t kProtocolVersion = 1;       // mls10
inline constexpr uint16_t kSignatureScheme = 0x0807;  // ed25519
inline constexpr size_t kHashSize = 32;               // Nh
inline constexpr size_t kKeySize = 16;                // Nk (AES-128-GCM)
inline constexpr size_t kNonceSize = 12;              // Nn
inline constexpr size_t kTagSize = 16;

// Decoders read structures of every cipher suite, as the vectors and foreign messages carry them,
// but refuse lengths no suite of the registry produces: a hash reference is a hash output
// (SHA-256, -384, -512), an HPKE public key or encapsulation one KEM's (X25519, X448, P-256,
// P-384, P-521). Short fields would let a few wire bytes claim a whole decoded item each.
constexpr bool is_hash_length(size_t n) { return n == 32 || n == 48 || n == 64; }
constexpr bool is_kem_length(size_t n) {
  return n == 32 || n == 56 || n == 65 || n == 97 || n == 133;
}

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

namespace suite {

Bytes hash(ByteView data);
// A digest context of the suite's hash, for many hashes in a row.
crypto::Hasher hasher();
Bytes mac(ByteView key, ByteView data);
SecretBytes extract(ByteView salt, ByteView ikm);
SecretBytes expand(ByteView prk, ByteView info, size_t length);

// RefHash(label, value) = Hash(RefHashInput)
Bytes ref_hash(std::string_view label, ByteView value);
// ExpandWithLabel(secret, label, context, length); "MLS 1.0 " is prepended to label.
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                              size_t length);
SecretBytes derive_secret(ByteView secret, std::string_view label);
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                               size_t length);

// Verification keys prepared for the signers seen lately, so a member's stream of messages pays
// OpenSSL's key set-up once rather than per message. A key is kept only once a signature checked
// out under it, and the oldest gives way when all places are taken. Not thread-safe: its owner
// serialises the calls.
class Verifiers {
 public:
  static constexpr size_t kCapacity = 32;
  bool verify(ByteView public_key, ByteView message, ByteView signature);

 private:
  std::vector<crypto::Ed25519VerifyingKey> keys_;
  size_t oldest_ = 0;
};

Result<Bytes> sign_with_label(const crypto::Ed25519SigningKey& key, std::string_view label,
                              ByteView content);
// The label as SignContent, KDFLabel and EncryptContext carry it: opaque "MLS 1.0 " + label.
void write_label(TlsWriter& w, std::string_view label);
// SignWithLabel over a content that write(w) puts straight into the buffer that is signed, for
// contents too large to copy. w receives the SignContent from its current end on, the content
// last, starting at content_offset.
template <class Write>
Result<Bytes> sign_with_label_in_place(const crypto::Ed25519SigningKey& key, std::string_view label,
                                       TlsWriter& w, Write&& write, size_t& content_offset) {
  const size_t start = w.size();
  write_label(w, label);
  size_t begin = 0, end = 0;
  w.vec([&](TlsWriter& content) {
    begin = content.size();
    write(content);
    end = content.size();
  });
  // A short content slides back over the unused room for its length.
  content_offset = w.size() - (end - begin);
  return key.sign(ByteView(w.bytes()).subspan(start));
}
// With verifiers, the key is prepared once for many messages.
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature, Verifiers* verifiers = nullptr);

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext);
// EncryptWithLabel under one label and context to any number of recipients, as a Welcome seals
// each joiner's secrets under its encrypted GroupInfo: the context, however large, is hashed
// once, where it lies.
class LabeledEncryption {
 public:
  LabeledEncryption(std::string_view label, ByteView context);
  Result<HpkeCiphertext> encrypt(ByteView public_key, ByteView plaintext) const;

 private:
  Bytes info_hash_;
};
Result<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                 ByteView kem_output, ByteView ciphertext);

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// Key pair for TreeKEM nodes and init keys, derived from a secret (DeriveKeyPair).
struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};
Result<HpkeKeyPair> derive_key_pair(ByteView secret);
HpkeKeyPair generate_key_pair();

}  // namespace suite
}  // namespace zerv::mls
