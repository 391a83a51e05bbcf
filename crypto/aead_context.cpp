// AEAD contexts that keep their key schedule between operations; only the nonce changes per call.
#include <climits>

#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto {

// The cipher context keeps the key set by create. The direction, fixed at creation, decides
// whether seal or open may be called.
struct AeadContext::Impl {
  detail::CipherCtx ctx;
  Direction direction;
};

namespace {

// An AeadAlg value outside the three named cases reaches die().
const EVP_CIPHER* cipher_of(AeadAlg alg) {
  const detail::Algorithms& a = detail::algorithms();
  switch (alg) {
    case AeadAlg::kAes128Gcm:
      return a.aes128gcm;
    case AeadAlg::kAes256Gcm:
      return a.aes256gcm;
    case AeadAlg::kChaCha20Poly1305:
      return a.chacha20poly1305;
  }
  detail::die();
}

// OpenSSL counts in int; the additional data and text together stay far below that here.
Result<void> check_sizes(ByteView nonce, std::initializer_list<ByteView> aad_parts, ByteView text) {
  if (nonce.size() != kAeadNonceSize) return fail("bad nonce length");
  // kLimit is INT_MAX − 16, so the text plus its tag still fits OpenSSL's int counts.
  constexpr size_t kLimit = INT_MAX - kAeadTagSize;
  if (text.size() > kLimit) return fail("input too long");
  size_t total = text.size();
  for (ByteView part : aad_parts) {
    // Written as kLimit − total so the sum cannot overflow. total never exceeds kLimit, so the
    // subtraction cannot wrap.
    if (part.size() > kLimit - total) return fail("input too long");
    total += part.size();
  }
  return {};
}

}  // namespace

AeadContext::AeadContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AeadContext::AeadContext(AeadContext&&) noexcept = default;
AeadContext& AeadContext::operator=(AeadContext&&) noexcept = default;
AeadContext::~AeadContext() = default;  // EVP_CIPHER_CTX_free cleanses the key schedule

Result<AeadContext> AeadContext::create(AeadAlg alg, ByteView key, Direction direction) {
  // The key length is checked before any OpenSSL context is made.
  if (key.size() != aead_key_size(alg)) return fail("bad key length");
  auto impl = std::make_unique<Impl>(
      Impl{detail::CipherCtx(detail::check(EVP_CIPHER_CTX_new())), direction});
  // The key is set here with no nonce; each seal or open sets only the nonce, so the key schedule
  // is built once.
  detail::check(EVP_CipherInit_ex2(impl->ctx.get(), cipher_of(alg), key.data(), nullptr,
                                   direction == Direction::kSeal ? 1 : 0, nullptr));
  return AeadContext(std::move(impl));
}

Result<void> AeadContext::seal(ByteView nonce, std::initializer_list<ByteView> aad_parts,
                               ByteView plaintext, uint8_t* out) {
  if (impl_->direction != Direction::kSeal) detail::die();  // caller bug
  if (auto ok = check_sizes(nonce, aad_parts, plaintext); !ok) return ok;
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  // Passing only the nonce restarts GCM state for this message and keeps the key schedule.
  detail::check(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr));
  int n = 0;
  for (ByteView part : aad_parts) {
    // Empty parts are skipped, so no zero-length update reaches OpenSSL.
    if (part.empty()) continue;
    detail::check(EVP_EncryptUpdate(ctx, nullptr, &n, part.data(), static_cast<int>(part.size())));
  }
  int written = 0;
  // Empty plaintext skips the update. Final and the tag still run, so out must hold 16 bytes even
  // then.
  if (!plaintext.empty()) {
    detail::check(EVP_EncryptUpdate(ctx, out, &written, plaintext.data(),
                                    static_cast<int>(plaintext.size())));
  }
  detail::check(EVP_EncryptFinal_ex(ctx, out + written, &n));
  detail::check(
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()));
  return {};
}

Result<void> AeadContext::open(ByteView nonce, std::initializer_list<ByteView> aad_parts,
                               ByteView ciphertext, uint8_t* out) {
  if (impl_->direction != Direction::kOpen) detail::die();  // caller bug
  // This is checked before body is computed, so the subtraction below cannot wrap.
  if (ciphertext.size() < kAeadTagSize) return fail("ciphertext too short");
  if (auto ok = check_sizes(nonce, aad_parts, ciphertext); !ok) return ok;
  const size_t body = ciphertext.size() - kAeadTagSize;
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  detail::check(EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr));
  int n = 0;
  for (ByteView part : aad_parts) {
    if (part.empty()) continue;
    detail::check(EVP_DecryptUpdate(ctx, nullptr, &n, part.data(), static_cast<int>(part.size())));
  }
  int written = 0;
  if (body != 0) {
    detail::check(EVP_DecryptUpdate(ctx, out, &written, ciphertext.data(), static_cast<int>(body)));
  }
  // OpenSSL only reads the tag here.
  detail::check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                                    const_cast<uint8_t*>(ciphertext.data() + body)));
  // Final checks the tag. On failure the already-written body bytes are wiped, so callers never
  // see unverified plaintext.
  if (EVP_DecryptFinal_ex(ctx, out + written, &n) <= 0) {
    // Unauthenticated plaintext must not reach anyone.
    secure_wipe(out, body);
    // Clears the error queue the failed check leaves behind, so later calls do not see it.
    detail::clear_errors();
    return fail("authentication failed");
  }
  return {};
}

}  // namespace zerv::crypto
