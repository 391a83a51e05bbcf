/*
 * Turns a sender id and epoch into a KID, derives that KID's key and salt, and pairs the prepared
 * key with the counter that every encryptor of equal material shares; each encrypt draws one
 * counter under the mutex, then seals.
 */
#include "sframe/encryptor.h"

namespace zerv::sframe {

std::shared_ptr<SframeEncryptor> SframeEncryptor::create(ByteView base_key, uint64_t epoch,
                                                         uint32_t sender_id, Suite suite) {
  const uint64_t kid = build_kid(sender_id, epoch);
  return std::make_shared<SframeEncryptor>(kid, suite, derive_key_material(base_key, kid, suite));
}

SframeEncryptor::SframeEncryptor(uint64_t kid, Suite suite, const KeyMaterial& material)
    : key_(kid, suite, material, FrameKey::Direction::kSeal), counter_(counter_for(material)) {}

SframeResult<Bytes> SframeEncryptor::encrypt(ByteView payload, ByteView metadata) {
  return write_bytes([&](Output& out) { return encrypt(payload, metadata, out); });
}

SframeResult<void> SframeEncryptor::encrypt(ByteView payload, ByteView metadata, Output& out) {
  std::lock_guard lock(mutex_);
  const auto ctr = counter_->draw();
  // Exhaustion is reported with this encryptor's KID, so the host learns which key ran out.
  if (!ctr) return std::unexpected(SframeError::counter_exhausted(kid()));
  return key_.seal(*ctr, payload, metadata, out);
}

}  // namespace zerv::sframe
