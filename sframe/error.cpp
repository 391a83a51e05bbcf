/*
 * Builds each kind of media-layer failure with its message text; replay messages show KID and
 * counter in decimal, while exhaustion and unknown-KID messages print the KID in hex through a
 * local helper.
 */
#include "sframe/error.h"

#include <cinttypes>
#include <cstdio>

namespace zerv::sframe {
namespace {

std::string hex(uint64_t v) {
  // 24 bytes hold "0x", up to 16 hex digits and the terminator; for example 0x1002A prints as
  // "0x1002a".
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

}  // namespace

SframeError SframeError::mls_export(const std::string& mls_error_text) {
  return {SframeErrorKind::kMlsExport, "MLS export failed: " + mls_error_text};
}
SframeError SframeError::aead_encrypt() {
  return {SframeErrorKind::kAeadEncrypt, "AEAD encryption failed"};
}
SframeError SframeError::aead_decrypt() {
  return {SframeErrorKind::kAeadDecrypt, "AEAD decryption failed"};
}
// frame_size is the length of the whole input, not the header size its first byte announced.
SframeError SframeError::invalid_header(size_t frame_size) {
  return {SframeErrorKind::kInvalidHeader, "invalid SFrame header: buffer with size " +
                                               std::to_string(frame_size) + " is too small"};
}
SframeError SframeError::replay(uint64_t kid, uint64_t ctr) {
  return {SframeErrorKind::kReplay,
          "replay detected: KID=" + std::to_string(kid) + " CTR=" + std::to_string(ctr)};
}
SframeError SframeError::counter_exhausted(uint64_t kid) {
  return {SframeErrorKind::kCounterExhausted,
          "counter exhausted for KID " + hex(kid) + ": rotate the epoch"};
}
SframeError SframeError::unknown_kid(uint64_t kid) {
  return {SframeErrorKind::kUnknownKid,
          "unknown KID " + hex(kid) + ": epoch or sender not registered"};
}

}  // namespace zerv::sframe
