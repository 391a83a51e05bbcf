// SHA-256 and SHA-512.
#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto {
namespace detail {

// Any HashAlg other than kSha256 selects SHA-512, the same split hash_size uses for its 32 and 64
// byte sizes.
const EVP_MD* md(HashAlg alg) {
  return alg == HashAlg::kSha256 ? algorithms().sha256 : algorithms().sha512;
}

}  // namespace detail

size_t hash_size(HashAlg alg) { return alg == HashAlg::kSha256 ? 32 : 64; }

Bytes hash(HashAlg alg, ByteView data) {
  // The output is sized from hash_size before the call, so EVP_Digest writes the digest straight
  // into it.
  Bytes out(hash_size(alg));
  unsigned int n = 0;
  detail::check(EVP_Digest(data.data(), data.size(), out.data(), &n, detail::md(alg), nullptr));
  return out;
}

// The new context passes through detail::check before the handle takes it, and EVP_MD_CTX_free
// releases it when the Hasher goes.
Hasher::Hasher(HashAlg alg) : alg_(alg), ctx_(detail::check(EVP_MD_CTX_new()), EVP_MD_CTX_free) {}

void Hasher::hash(ByteView data, uint8_t* out) {
  unsigned int n = 0;
  // The digest is set up again on every call, so one Hasher serves many separate hashes; out needs
  // hash_size(alg_) bytes.
  detail::check(EVP_DigestInit_ex2(ctx_.get(), detail::md(alg_), nullptr));
  detail::check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
  detail::check(EVP_DigestFinal_ex(ctx_.get(), out, &n));
}

}  // namespace zerv::crypto
