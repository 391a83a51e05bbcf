/*
 * Opens incoming frames for one epoch. The header is decoded and matched to the epoch, a known
 * KID's replay window is consulted, and non-canonical or too-short frames are refused. Then either
 * the remembered key opens the frame and its window records the counter, or a key is derived
 * afresh and kept only if the frame authenticates.
 */
#include "sframe/session.h"

#include <utility>

namespace zerv::sframe {

SframeSession::SframeSession(SecretBytes base_key, uint64_t epoch, Suite suite)
    : base_key_(std::move(base_key)), epoch_(epoch), suite_(suite) {}

SframeResult<Decrypted> SframeSession::decrypt(ByteView frame, ByteView metadata) {
  BytesOutput out;
  auto opened = decrypt(frame, metadata, out);
  // Whatever was written to out is dropped on failure.
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Decrypted{std::move(out.bytes), opened->sender_id, opened->ctr};
}

SframeResult<Opened> SframeSession::decrypt(ByteView frame, ByteView metadata, Output& out) {
  const auto header = decode_header(frame);
  if (!header) return std::unexpected(SframeError::invalid_header(frame.size()));
  if (!kid_in_epoch(header->kid, epoch_)) {
    return std::unexpected(SframeError::unknown_kid(header->kid));
  }
  auto known = kids_.find(header->kid);
  if (known != kids_.end() && !known->second.window.check(header->ctr)) {
    return std::unexpected(SframeError::replay(header->kid, header->ctr));
  }
  // Non-canonical headers and frames too short for header plus 16-byte tag are reported as
  // decryption failures, not header errors.
  if (!header->canonical || frame.size() < header->size + kTagSize) {
    return std::unexpected(SframeError::aead_decrypt());
  }
  const Opened opened{sender_of(header->kid), header->ctr};

  if (known != kids_.end()) {
    if (auto ok = known->second.key.open(*header, frame, metadata, out); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    known->second.window.record(header->ctr);  // cannot refuse: checked above under the same lock
    return opened;
  }

  // A KID not seen yet is remembered only once a frame under it has authenticated, so frames
  // with made-up KIDs cost work but never memory.
  FrameKey key(header->kid, suite_, derive_key_material(base_key_, header->kid, suite_),
               FrameKey::Direction::kOpen);
  if (auto ok = key.open(*header, frame, metadata, out); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The new window is built from the counter of this first authenticated frame.
  kids_.emplace(header->kid, KidState{std::move(key), ReplayWindow(header->ctr)});
  return opened;
}

}  // namespace zerv::sframe
