#include "sframe/session.h"

#include <utility>

namespace zerv::sframe {

SframeSession::SframeSession(SecretBytes base_key, uint64_t epoch, Suite suite)
    : base_key_(std::move(base_key)), epoch_(epoch), suite_(suite) {}

SframeResult<Decrypted> SframeSession::decrypt(ByteView frame, ByteView metadata) {
  const auto header = decode_header(frame);
  if (!header) return std::unexpected(SframeError::invalid_header(frame.size()));
  if (!kid_in_epoch(header->kid, epoch_)) {
    return std::unexpected(SframeError::unknown_kid(header->kid));
  }
  auto known = kids_.find(header->kid);
  if (known != kids_.end() && !known->second.window.check(header->ctr)) {
    return std::unexpected(SframeError::replay(header->kid, header->ctr));
  }
  if (!header->canonical || frame.size() < header->size + kTagSize) {
    return std::unexpected(SframeError::aead_decrypt());
  }

  if (known != kids_.end()) {
    auto payload = known->second.key.open(*header, frame, metadata);
    if (!payload) return std::unexpected(std::move(payload.error()));
    known->second.window.record(header->ctr);  // cannot refuse: checked above under the same lock
    return Decrypted{std::move(*payload), sender_of(header->kid), header->ctr};
  }

  // A KID not seen yet is remembered only once a frame under it has authenticated, so frames
  // with made-up KIDs cost work but never memory.
  FrameKey key(header->kid, suite_, derive_key_material(base_key_, header->kid, suite_),
               FrameKey::Direction::kOpen);
  auto payload = key.open(*header, frame, metadata);
  if (!payload) return std::unexpected(std::move(payload.error()));
  kids_.emplace(header->kid, KidState{std::move(key), ReplayWindow(header->ctr)});
  return Decrypted{std::move(*payload), sender_of(header->kid), header->ctr};
}

}  // namespace zerv::sframe
