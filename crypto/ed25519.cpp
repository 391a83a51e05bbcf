// Ed25519 signatures (RFC 8032, pure variant).
#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

Result<detail::Pkey> private_key(ByteView seed) {
  if (seed.size() != kKeySize) return fail("bad private key length");
  return detail::Pkey(detail::check(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
  Ed25519KeyPair kp{random_secret(kKeySize), {}};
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
  return Ed25519SigningKey(private_key_raw).sign(message);
}

Ed25519SigningKey::Ed25519SigningKey(ByteView seed, int) {
  // A seed of the wrong length leaves the key empty; sign() reports it.
  if (seed.size() != kKeySize) return;
  detail::Pkey key = std::move(private_key(seed).value());
  key_ = std::shared_ptr<evp_pkey_st>(key.release(), EVP_PKEY_free);
}

Result<Bytes> Ed25519SigningKey::sign(ByteView message) const {
  if (!key_) return fail("bad private key length");
  detail::MdCtx ctx(detail::check(EVP_MD_CTX_new()));
  detail::check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()));
  Bytes sig(kSignatureSize);
  size_t n = sig.size();
  detail::check(EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()));
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
  // A malformed point is rejected here or in the verification itself.
  detail::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), kKeySize));
  if (!key) {
    detail::clear_errors();
    return false;
  }
  detail::MdCtx ctx(detail::check(EVP_MD_CTX_new()));
  const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) > 0 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  if (!ok) detail::clear_errors();
  return ok;
}

}  // namespace zerv::crypto
