#pragma once
// The fixed catalogue of protocol error codes: name, class and flags of each known code.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zerv::wire {

using ErrorCode = uint16_t;

// The core codes the node raises, by name.
namespace error_code {
inline constexpr ErrorCode kUnsupportedVersion = 0x0001;
inline constexpr ErrorCode kUnknownGroup = 0x0002;
inline constexpr ErrorCode kEpochMismatch = 0x0003;
inline constexpr ErrorCode kTransitionMismatch = 0x0004;
inline constexpr ErrorCode kReplayDetected = 0x0005;
inline constexpr ErrorCode kDecryptFailed = 0x0006;
inline constexpr ErrorCode kStreamPolicyViolation = 0x0008;
}  // namespace error_code

struct ErrorInfo {
  ErrorCode code;
  std::string_view name;  // static text, always "ERR_..."
  uint8_t error_class;
  bool retryable;
  bool fatal;
};

// The entry of a known code, or nothing. No allocation.
std::optional<ErrorInfo> lookup_error(ErrorCode code) noexcept;

}  // namespace zerv::wire
