#pragma once
// Keys of the media layer: the base key exported from the MLS group, the KID of a sender in an
// epoch, and each KID's AES-GCM key and salt.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "sframe/error.h"

namespace zerv::sframe {

// The two cipher suites offered, by the code the C interface takes.
enum class Suite : uint8_t { kAes128GcmSha256 = 0, kAes256GcmSha512 = 1 };

struct SuiteParams {
  uint16_t id;  // the IANA cipher suite value, part of the derivation info
  crypto::HashAlg hash;
  crypto::AeadAlg aead;
  size_t key_size;
};

std::optional<Suite> suite_from_code(uint8_t code);
const SuiteParams& suite_params(Suite suite);

inline constexpr size_t kBaseKeySize = 32;
inline constexpr size_t kSaltSize = 12;
inline constexpr size_t kTagSize = 16;

// The KID is the full sender id shifted above the epoch's low 16 bits. Keeping all 32 bits of the
// sender id gives every sender of an epoch its own KID and therefore its own key: truncating it
// would let senders 65,536 apart share a key and count from the same start.
constexpr uint64_t build_kid(uint32_t sender_id, uint64_t epoch) {
  return (uint64_t{sender_id} << 16) | (epoch & 0xFFFF);
}
// The sender id a KID names (bits 16 to 47).
constexpr uint32_t sender_of(uint64_t kid) { return static_cast<uint32_t>(kid >> 16); }
// Whether a KID belongs to an epoch: only the low 16 bits of either take part.
constexpr bool kid_in_epoch(uint64_t kid, uint64_t epoch) {
  return (kid & 0xFFFF) == (epoch & 0xFFFF);
}

struct KeyMaterial {
  SecretBytes key;   // suite_params(suite).key_size bytes
  SecretBytes salt;  // kSaltSize bytes
};

// Key and salt for one KID under a base key of any length.
KeyMaterial derive_key_material(ByteView base_key, uint64_t kid, Suite suite);

// The exporter context of the base key: the epoch as 8 bytes, big-endian.
std::array<uint8_t, 8> base_key_context(uint64_t epoch);

// The base key of a label in an epoch, exported from the group. `Exporter` is the MLS member (any
// type with export_raw(label, context, length)); the caller holds whatever lock guards it.
template <class Exporter>
SframeResult<SecretBytes> derive_base_key(const Exporter& member, ByteView label, uint64_t epoch) {
  const auto context = base_key_context(epoch);
  auto base_key = member.export_raw(label, context, kBaseKeySize);
  if (!base_key) return std::unexpected(SframeError::mls_export(base_key.error().message));
  return std::move(*base_key);
}

}  // namespace zerv::sframe
