// HPKE base mode (RFC 9180) for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM.
#include "crypto/hpke.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto::hpke {
namespace {

constexpr HashAlg kKdf = HashAlg::kSha256;
constexpr AeadAlg kAead = AeadAlg::kAes128Gcm;
constexpr size_t kNsecret = 32;  // KEM shared secret
constexpr size_t kNsk = 32;      // X25519 private key
// Key, nonce and KDF output lengths in bytes for AES-128-GCM and HKDF-SHA256.
constexpr size_t kNk = 16;
constexpr size_t kNn = 12;
constexpr size_t kNh = 32;
constexpr uint8_t kModeBase = 0x00;

// "KEM" || kem_id and "HPKE" || kem_id || kdf_id || aead_id.
constexpr std::array<uint8_t, 5> kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::array<uint8_t, 10> kHpkeSuite = {'H',  'P',  'K',  'E',  0x00,
                                                0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersion = "HPKE-v1";

// Copies the view onto the end of out, growing it by v.size() bytes.
void append(SecretBytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// HKDF-Extract, which is HMAC keyed with the salt, over the labelled input fed in its parts: the
// input key material (which may be a secret, or a large info) is never copied. ikm_rest, when
// given, follows ikm.
SecretBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm,
                            ByteView ikm_rest = {}) {
  // HMAC-SHA256 yields kNh (32) bytes, so prk is sized to take the output in place.
  SecretBytes prk(kNh);
  detail::hmac_into(kKdf, salt, {as_bytes(kVersion), suite, as_bytes(label), ikm, ikm_rest},
                    prk.data());
  return prk;
}

SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                           size_t length) {
  SecretBytes labeled;
  // The buffer is reserved up front so the appends below do not reallocate; it holds a 2-byte
  // length, then "HPKE-v1", suite, label and info.
  labeled.reserve(2 + kVersion.size() + suite.size() + label.size() + info.size());
  // The requested length goes first as two big-endian bytes: 32 becomes 0x00 0x20, and 12 becomes
  // 0x00 0x0C.
  labeled.push_back(static_cast<uint8_t>(length >> 8));
  labeled.push_back(static_cast<uint8_t>(length));
  append(labeled, as_bytes(kVersion));
  append(labeled, suite);
  append(labeled, as_bytes(label));
  append(labeled, info);
  return hkdf_expand(kKdf, prk, labeled, length);
}

// The DH output is extracted with an empty salt, then expanded to kNsecret bytes under kem_context
// = enc || pk_r, which is 64 bytes for two X25519 keys. Sender and receiver pass the same two
// public keys, so they derive the same secret.
SecretBytes extract_and_expand(ByteView dh, ByteView enc, ByteView pk_r) {
  SecretBytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), pk_r.begin(), pk_r.end());
  return labeled_expand(kKemSuite, eae_prk, "shared_secret", kem_context, kNsecret);
}

Context key_schedule(ByteView shared_secret, ByteView info_hash) {
  // Base mode has no PSK, so psk_id_hash is taken over an empty id. Its value is the same on every
  // call.
  SecretBytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  Bytes context;
  // context = mode || psk_id_hash || info_hash, which comes to 1 + 32 + 32 = 65 bytes.
  context.reserve(1 + 2 * kNh);
  context.push_back(kModeBase);
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());

  // The KEM shared secret is the salt and the PSK input is empty. Key, base nonce and exporter
  // secret all come from this one secret under distinct labels.
  SecretBytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context ctx;
  ctx.key = labeled_expand(kHpkeSuite, secret, "key", context, kNk);
  ctx.base_nonce = labeled_expand(kHpkeSuite, secret, "base_nonce", context, kNn);
  ctx.exporter_secret = labeled_expand(kHpkeSuite, secret, "exp", context, kNh);
  return ctx;
}

// base_nonce XOR the big-endian sequence number.
Result<std::array<uint8_t, kNn>> next_nonce(const Context& ctx) {
  // A default Context has an empty base_nonce; it is refused here rather than producing a short
  // nonce.
  if (ctx.base_nonce.size() != kNn) return fail("context not set up");
  // The last sequence value is refused, so seq never wraps around to reuse a nonce.
  if (ctx.seq == std::numeric_limits<uint64_t>::max()) return fail("message limit reached");
  std::array<uint8_t, kNn> nonce;
  std::copy(ctx.base_nonce.begin(), ctx.base_nonce.end(), nonce.begin());
  // seq is XORed into the last 8 bytes, most significant byte first. For seq 0x0102, nonce[10] ^=
  // 0x01 and nonce[11] ^= 0x02.
  for (size_t i = 0; i < 8; ++i) nonce[kNn - 1 - i] ^= static_cast<uint8_t>(ctx.seq >> (8 * i));
  return nonce;
}

}  // namespace

Result<KeyPair> derive_key_pair(ByteView ikm) {
  // dkp_prk comes from ikm and the 32-byte private key is expanded from it. The public key is then
  // computed from that private key, and its failure message is passed on.
  SecretBytes dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair kp{labeled_expand(kKemSuite, dkp_prk, "sk", {}, kNsk), {}};
  auto pub = x25519_public_from_private(kp.private_key);
  if (!pub) return fail(pub.error().message);
  kp.public_key = std::move(*pub);
  return kp;
}

KeyPair generate_key_pair() {
  X25519KeyPair kp = x25519_generate();
  return KeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

namespace {

Result<std::pair<Bytes, Context>> setup_sender(ByteView recipient_public, ByteView info_hash,
                                               ByteView ikm_e) {
  // The length is checked before any ephemeral key is made; a hash that is not 32 bytes fails
  // here.
  if (info_hash.size() != kNh) return fail("bad info hash length");
  KeyPair eph;
  // An empty ikm_e draws a random ephemeral key. A non-empty one derives it, so equal inputs give
  // equal enc and ciphertext.
  if (ikm_e.empty()) {
    eph = generate_key_pair();
  } else {
    auto derived = derive_key_pair(ikm_e);
    if (!derived) return fail(derived.error().message);
    eph = std::move(*derived);
  }
  auto dh = x25519(eph.private_key, recipient_public);
  if (!dh) return fail(dh.error().message);
  SecretBytes shared = extract_and_expand(*dh, eph.public_key, recipient_public);
  // first is enc, the ephemeral public key the receiver needs in order to repeat the DH.
  return std::pair<Bytes, Context>(std::move(eph.public_key), key_schedule(shared, info_hash));
}

Result<Sealed> seal_hashed(ByteView ikm_e, ByteView recipient_public, ByteView info_hash,
                           ByteView aad, ByteView plaintext) {
  auto setup = setup_sender(recipient_public, info_hash, ikm_e);
  if (!setup) return fail(setup.error().message);
  // The context is fresh, so this single seal uses sequence number 0.
  auto ct = setup->second.seal(aad, plaintext);
  if (!ct) return fail(ct.error().message);
  return Sealed{std::move(setup->first), std::move(*ct)};
}

}  // namespace

Bytes info_hash(ByteView info_header, ByteView info_body) {
  // Header and body go in as two HMAC inputs, so a large body is hashed where it lies. The public
  // result is copied out of SecretBytes.
  SecretBytes hash = labeled_extract(kHpkeSuite, {}, "info_hash", info_header, info_body);
  return Bytes(hash.begin(), hash.end());
}

Result<std::pair<Bytes, Context>> setup_base_sender(ByteView recipient_public, ByteView info,
                                                    ByteView ikm_e) {
  return setup_sender(recipient_public, info_hash(info), ikm_e);
}

Result<Context> setup_base_receiver(ByteView enc, ByteView recipient_private, ByteView info) {
  auto dh = x25519(recipient_private, enc);
  if (!dh) return fail(dh.error().message);
  // The receiver recomputes its own public key so it can build the same kem_context the sender
  // used.
  auto pk_r = x25519_public_from_private(recipient_private);
  if (!pk_r) return fail(pk_r.error().message);
  SecretBytes shared = extract_and_expand(*dh, enc, *pk_r);
  return key_schedule(shared, info_hash(info));
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  auto nonce = next_nonce(*this);
  if (!nonce) return fail(nonce.error().message);
  auto ct = aead_seal(kAead, key, *nonce, aad, plaintext);
  // seq advances only when the AEAD call succeeds, so a failure does not use up a nonce. Both
  // sides must seal and open messages in the same order.
  if (ct) ++seq;
  return ct;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  auto nonce = next_nonce(*this);
  if (!nonce) return fail(nonce.error().message);
  auto pt = aead_open(kAead, key, *nonce, aad, ciphertext);
  if (pt) ++seq;
  return pt;
}

SecretBytes Context::export_secret(ByteView exporter_context, size_t length) const {
  // This expands from exporter_secret under the "sec" label with exporter_context as info.
  return labeled_expand(kHpkeSuite, exporter_secret, "sec", exporter_context, length);
}

Result<Sealed> seal_with_ephemeral(ByteView ikm_e, ByteView recipient_public, ByteView info,
                                   ByteView aad, ByteView plaintext) {
  return seal_hashed(ikm_e, recipient_public, info_hash(info), aad, plaintext);
}

Result<Sealed> seal(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext) {
  // seal and seal_with_info_hash differ only in whether the info is hashed here or by the caller.
  return seal_hashed({}, recipient_public, info_hash(info), aad, plaintext);
}

Result<Sealed> seal_with_info_hash(ByteView recipient_public, ByteView info_hash, ByteView aad,
                                   ByteView plaintext) {
  return seal_hashed({}, recipient_public, info_hash, aad, plaintext);
}

Result<Bytes> open(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                   ByteView ciphertext) {
  auto ctx = setup_base_receiver(enc, recipient_private, info);
  if (!ctx) return fail(ctx.error().message);
  // The context is built for this one message and dropped, so it opens at sequence 0, matching a
  // single-shot seal.
  return ctx->open(aad, ciphertext);
}

}  // namespace zerv::crypto::hpke
