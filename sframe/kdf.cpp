/*
 * Maps suite codes to parameters and derives each KID's key and salt: the base key is
 * HKDF-extracted with an empty salt under the suite hash, then expanded twice with info that
 * differs only in the label, giving key_size and kSaltSize bytes.
 */
#include "sframe/kdf.h"

#include <string_view>

namespace zerv::sframe {
namespace {

constexpr SuiteParams kAes128 = {0x0004, crypto::HashAlg::kSha256, crypto::AeadAlg::kAes128Gcm, 16};
constexpr SuiteParams kAes256 = {0x0005, crypto::HashAlg::kSha512, crypto::AeadAlg::kAes256Gcm, 32};

void put_be(uint64_t value, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
}

// "SFrame 1.0 Secret key " or "... salt ", then the KID (8 bytes) and the suite id (2 bytes).
Bytes derivation_info(std::string_view label, uint64_t kid, uint16_t suite_id) {
  Bytes info(label.begin(), label.end());
  const size_t at = info.size();
  // Ten bytes follow the label: the KID as 8 big-endian bytes, then the suite id as 2, so KID
  // 0x10002 with id 4 appends 00 00 00 00 00 01 00 02 00 04.
  info.resize(at + 10);
  put_be(kid, info.data() + at, 8);
  put_be(suite_id, info.data() + at + 8, 2);
  return info;
}

}  // namespace

std::optional<Suite> suite_from_code(uint8_t code) {
  if (code == 0) return Suite::kAes128GcmSha256;
  if (code == 1) return Suite::kAes256GcmSha512;
  return std::nullopt;
}

const SuiteParams& suite_params(Suite suite) {
  // Any value other than the 128-bit suite maps to the 256-bit parameters.
  return suite == Suite::kAes128GcmSha256 ? kAes128 : kAes256;
}

KeyMaterial derive_key_material(ByteView base_key, uint64_t kid, Suite suite) {
  const SuiteParams& p = suite_params(suite);
  const SecretBytes secret = crypto::hkdf_extract(p.hash, {}, base_key);
  return KeyMaterial{
      crypto::hkdf_expand(p.hash, secret, derivation_info("SFrame 1.0 Secret key ", kid, p.id),
                          p.key_size),
      crypto::hkdf_expand(p.hash, secret, derivation_info("SFrame 1.0 Secret salt ", kid, p.id),
                          kSaltSize),
  };
}

std::array<uint8_t, 8> base_key_context(uint64_t epoch) {
  std::array<uint8_t, 8> context{};
  put_be(epoch, context.data(), context.size());
  return context;
}

}  // namespace zerv::sframe
