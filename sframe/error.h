#pragma once
// Failures of the media layer: a kind and the text the host reads as its last error.

#include <cstdint>
#include <expected>
#include <string>

namespace zerv::sframe {

enum class SframeErrorKind {
  kMlsExport,
  kAeadEncrypt,
  kAeadDecrypt,
  kInvalidHeader,
  kReplay,
  kCounterExhausted,
  kUnknownKid,
};

struct SframeError {
  SframeErrorKind kind;
  std::string message;

  static SframeError mls_export(const std::string& mls_error_text);
  static SframeError aead_encrypt();
  static SframeError aead_decrypt();
  static SframeError invalid_header(size_t frame_size);
  static SframeError replay(uint64_t kid, uint64_t ctr);
  static SframeError counter_exhausted(uint64_t kid);
  static SframeError unknown_kid(uint64_t kid);
};

template <class T>
using SframeResult = std::expected<T, SframeError>;

}  // namespace zerv::sframe
