#pragma once
// What picks the key and the nonce of everything a member puts on the wire: for a node frame, the
// sender's stream key and the nonce its header gives; for an SFrame ciphertext, the key and salt
// of its KID under the sender's exporter and label, and its CTR. Each is written as one line of
// text, so records from several processes can be pooled; two equal lines are a (key, nonce) pair
// used twice.

#include <mutex>
#include <string>

#include "base/bytes.h"
#include "mls/participant.h"
#include "sframe/cipher.h"
#include "sframe/header.h"
#include "sframe/kdf.h"
#include "stack-ffi/registry.h"
#include "wire/envelope.h"
#include "wire/sealing.h"

namespace zerv::testing {

inline std::string hex_of(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

// The record of a frame just sent with participant `mls` (still in the epoch it sealed in);
// empty when the frame or the handle is unusable.
inline std::string frame_key_nonce(uint32_t mls, ByteView frame) {
  auto e = wire::decode_envelope(frame);
  auto member = ffi::registry<mls::MlsParticipant>().lookup(mls);
  if (!e || !member) return {};
  std::lock_guard lock(member->mutex);
  auto key = member->object.stream_key(e->stream_type);
  if (!key) return {};
  const auto nonce = wire::seal_nonce({e->stream_type, e->stream_id, e->epoch, e->seq});
  return "frame " + hex_of(*key) + " " + hex_of(nonce);
}

// The record of an SFrame ciphertext just made with participant `mls` for `label` and `suite`.
inline std::string sframe_key_nonce(uint32_t mls, ByteView label, uint8_t suite,
                                    ByteView ciphertext) {
  const auto header = sframe::decode_header(ciphertext);
  const auto s = sframe::suite_from_code(suite);
  auto member = ffi::registry<mls::MlsParticipant>().lookup(mls);
  if (!header || !s || !member) return {};
  std::lock_guard lock(member->mutex);
  auto base = sframe::derive_base_key(member->object, label, member->object.epoch());
  if (!base) return {};
  const sframe::KeyMaterial m = sframe::derive_key_material(*base, header->kid, *s);
  return "sframe " + hex_of(m.key) + " " + hex_of(sframe::frame_nonce(m.salt, header->ctr));
}

}  // namespace zerv::testing
