#pragma once
// Cryptographic primitives over OpenSSL 3. Every function is thread-safe; failures are values.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"

// OpenSSL's digest context, named here so this header needs no OpenSSL header.
struct evp_md_ctx_st;

namespace zerv::crypto {

enum class HashAlg { kSha256, kSha512 };

size_t hash_size(HashAlg alg);
Bytes hash(HashAlg alg, ByteView data);
// One digest context for many short hashes in a row (the nodes of a tree): set up once, with no
// allocation per hash. Like any object here it is used by one thread at a time.
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  // The hash of data, written to out (hash_size(alg) bytes).
  void hash(ByteView data, uint8_t* out);

 private:
  HashAlg alg_;
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};
Bytes hmac(HashAlg alg, ByteView key, ByteView data);
// HKDF (RFC 5869).
SecretBytes hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm);
// length must be at most hkdf_max_length(alg); a larger one is a caller bug and aborts.
SecretBytes hkdf_expand(HashAlg alg, ByteView prk, ByteView info, size_t length);
size_t hkdf_max_length(HashAlg alg);  // 255 * hash_size(alg)

// Authenticated encryption with associated data.
enum class AeadAlg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
size_t aead_key_size(AeadAlg alg);
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
// Returns ciphertext followed by the 16-byte tag.
Result<Bytes> aead_seal(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad,
                        ByteView plaintext);
// Takes ciphertext followed by the tag; fails on any authentication error.
Result<Bytes> aead_open(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad,
                        ByteView ciphertext);

// An AEAD key prepared once for many operations in one direction, so a stream of frames under one
// key pays the key schedule once. Not thread-safe: its owner serialises the calls.
class AeadContext {
 public:
  enum class Direction { kSeal, kOpen };
  // Fails for a key of the wrong length.
  static Result<AeadContext> create(AeadAlg alg, ByteView key, Direction direction);

  AeadContext(AeadContext&&) noexcept;
  AeadContext& operator=(AeadContext&&) noexcept;
  ~AeadContext();

  // Writes the ciphertext and then the tag to out, which holds plaintext.size() + kAeadTagSize
  // bytes. The additional data is the concatenation of aad_parts, in order.
  Result<void> seal(ByteView nonce, std::initializer_list<ByteView> aad_parts, ByteView plaintext,
                    uint8_t* out);
  // Takes ciphertext followed by the tag and writes ciphertext.size() - kAeadTagSize bytes to out.
  // On failure out holds no plaintext.
  Result<void> open(ByteView nonce, std::initializer_list<ByteView> aad_parts, ByteView ciphertext,
                    uint8_t* out);

 private:
  struct Impl;
  explicit AeadContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Random bytes from the system entropy source (via OpenSSL's DRBG).
Bytes random_bytes(size_t n);
SecretBytes random_secret(size_t n);

// X25519: 32-byte private and public keys.
struct X25519KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};
X25519KeyPair x25519_generate();
Result<Bytes> x25519_public_from_private(ByteView private_key);
// Fails for an all-zero shared secret (a low-order peer point).
Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public);

// Ed25519: 32-byte private seed and public key, 64-byte signatures.
struct Ed25519KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};
Ed25519KeyPair ed25519_generate();
Result<Bytes> ed25519_public_from_private(ByteView private_key);
// Signs with a key prepared on the spot (see Ed25519SigningKey for repeated signing).
Result<Bytes> ed25519_sign(ByteView private_key, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// An Ed25519 private key made ready for signing. Preparing it derives the public point, which
// costs as much as a signature, and initialises a signing context that every signature starts
// from, so whoever signs repeatedly keeps one. Copies share it, and may sign from any thread; the
// key material is released (and cleared by OpenSSL) with the last of them. Built from anything
// that views as bytes, so a raw 32-byte seed can be passed where a prepared key is expected;
// a seed of another length gives a key whose sign() fails.
class Ed25519SigningKey {
 public:
  Ed25519SigningKey() = default;
  template <class Seed>
  requires std::convertible_to<const Seed&, ByteView> Ed25519SigningKey(
      const Seed& seed)  // NOLINT: implicit, as a seed stands for its key
      : Ed25519SigningKey(ByteView(seed), 0) {}

  bool valid() const { return prepared_ != nullptr; }
  Result<Bytes> sign(ByteView message) const;
  // The public key derived when the key was prepared: no second derivation.
  Result<Bytes> public_key() const;

 private:
  struct Prepared;
  Ed25519SigningKey(ByteView seed, int);
  std::shared_ptr<const Prepared> prepared_;
};

// An Ed25519 public key made ready for verification, for a key that checks many signatures: it
// skips the key decoding and context set-up that ed25519_verify pays on every call. Copies share
// it and may verify from any thread.
class Ed25519VerifyingKey {
 public:
  // Fails for a key of the wrong length or one OpenSSL refuses.
  static Result<Ed25519VerifyingKey> create(ByteView public_key);

  ByteView public_key() const;
  bool verify(ByteView message, ByteView signature) const;

 private:
  struct Prepared;
  explicit Ed25519VerifyingKey(std::shared_ptr<const Prepared> prepared);
  std::shared_ptr<const Prepared> prepared_;
};

}  // namespace zerv::crypto
