// Ed25519 signatures (RFC 8032, pure variant).
#include <algorithm>
#include <array>

#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto {
namespace {

// Raw private seeds and public keys are both 32 bytes.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Wrong-length seeds are refused before OpenSSL sees them.
Result<detail::Pkey> private_key(ByteView seed) {
  if (seed.size() != kKeySize) return fail("bad private key length");
  return detail::Pkey(detail::check(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

// A key object for a public key, or null for one of the wrong length or a point OpenSSL refuses
// on decoding (others are refused by the verification itself).
detail::Pkey public_key_object(ByteView public_key) {
  // Wrong lengths return null without calling OpenSSL.
  if (public_key.size() != kKeySize) return nullptr;
  detail::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), kKeySize));
  // A refused point leaves an OpenSSL error; it is cleared so later calls do not see it.
  if (!key) detail::clear_errors();
  return key;
}

// A context started from `prepared`, which OpenSSL only reads, so many threads may start from one.
detail::MdCtx copy_of(const detail::MdCtx& prepared) {
  detail::MdCtx ctx(detail::check(EVP_MD_CTX_new()));
  // Each operation works on a copy, because the one-shot sign and verify calls finish the context
  // they use. The prepared one is never advanced.
  detail::check(EVP_MD_CTX_copy_ex(ctx.get(), prepared.get()));
  return ctx;
}

bool verify_on(EVP_MD_CTX* ctx, ByteView message, ByteView signature) {
  // Signatures that are not 64 bytes are refused without calling OpenSSL.
  if (signature.size() != kSignatureSize) return false;
  const bool ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  if (!ok) detail::clear_errors();
  return ok;
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
  Ed25519KeyPair kp{random_secret(kKeySize), {}};
  // value() cannot fail here, since the seed was just made with the right length.
  kp.public_key = ed25519_public_from_private(kp.private_key).value();
  return kp;
}

Result<Bytes> ed25519_public_from_private(ByteView private_key_raw) {
  auto key = private_key(private_key_raw);
  if (!key) return fail(key.error().message);
  Bytes pub(kKeySize);
  size_t n = pub.size();
  detail::check(EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &n));
  return pub;
}

Result<Bytes> ed25519_sign(ByteView private_key_raw, ByteView message) {
  // Prepares a key on every call, so each signature also pays the preparation cost.
  return Ed25519SigningKey(private_key_raw).sign(message);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  detail::Pkey key = public_key_object(public_key);
  if (!key) return false;
  detail::MdCtx ctx(detail::check(EVP_MD_CTX_new()));
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) {
    detail::clear_errors();
    return false;
  }
  return verify_on(ctx.get(), message, signature);
}

struct Ed25519SigningKey::Prepared {
  detail::Pkey key;
  detail::MdCtx ctx;  // initialised for signing with key; only ever copied
};

// Derives the key and initialises the signing context once. sign() then copies that context per
// message.
Ed25519SigningKey::Ed25519SigningKey(ByteView seed, int) {
  // A seed of the wrong length leaves the key empty; sign() reports it.
  if (seed.size() != kKeySize) return;
  auto p = std::make_shared<Prepared>();
  // value() is safe because the length was checked above.
  p->key = std::move(private_key(seed).value());
  p->ctx.reset(detail::check(EVP_MD_CTX_new()));
  detail::check(EVP_DigestSignInit(p->ctx.get(), nullptr, nullptr, nullptr, p->key.get()));
  prepared_ = std::move(p);
}

Result<Bytes> Ed25519SigningKey::sign(ByteView message) const {
  // An empty prepared_ comes only from a wrong-length seed, hence this message.
  if (!prepared_) return fail("bad private key length");
  // A fresh copy per call lets many threads sign from one shared Prepared.
  detail::MdCtx ctx = copy_of(prepared_->ctx);
  Bytes sig(kSignatureSize);
  size_t n = sig.size();
  detail::check(EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()));
  return sig;
}

Result<Bytes> Ed25519SigningKey::public_key() const {
  if (!prepared_) return fail("bad private key length");
  Bytes pub(kKeySize);
  size_t n = pub.size();
  detail::check(EVP_PKEY_get_raw_public_key(prepared_->key.get(), pub.data(), &n));
  return pub;
}

struct Ed25519VerifyingKey::Prepared {
  std::array<uint8_t, kKeySize> raw;
  detail::Pkey key;
  detail::MdCtx ctx;  // initialised for verifying with key; only ever copied
};

Ed25519VerifyingKey::Ed25519VerifyingKey(std::shared_ptr<const Prepared> prepared)
    : prepared_(std::move(prepared)) {}

// A single Prepared is built here and shared by every copy of the returned key.
Result<Ed25519VerifyingKey> Ed25519VerifyingKey::create(ByteView public_key) {
  auto p = std::make_shared<Prepared>();
  p->key = public_key_object(public_key);
  if (!p->key) return fail("bad public key");
  // The copy runs only after public_key_object accepted the key, so exactly 32 bytes fill raw.
  std::ranges::copy(public_key, p->raw.begin());
  p->ctx.reset(detail::check(EVP_MD_CTX_new()));
  // Decoding may succeed while initialising verification fails. That is reported as the same bad
  // key.
  if (EVP_DigestVerifyInit(p->ctx.get(), nullptr, nullptr, nullptr, p->key.get()) <= 0) {
    detail::clear_errors();
    return fail("bad public key");
  }
  return Ed25519VerifyingKey(std::move(p));
}

ByteView Ed25519VerifyingKey::public_key() const { return prepared_->raw; }

bool Ed25519VerifyingKey::verify(ByteView message, ByteView signature) const {
  // Each call copies the prepared context, so concurrent verifications never share one.
  detail::MdCtx ctx = copy_of(prepared_->ctx);
  return verify_on(ctx.get(), message, signature);
}

}  // namespace zerv::crypto
