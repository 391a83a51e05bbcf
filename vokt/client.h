#pragma once
// The audio client: numbers outgoing frames per media source and judges received payloads as new,
// late or in error, per media source and epoch. The receive tables of earlier epochs stay usable
// for a grace period, so frames sent just before an epoch change are still judged correctly.
//
// Plain state without a lock: the caller serialises operations (the registry pairs each client
// with its mutex).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/result.h"
#include "base/duplicate_window.h"
#include "vokt/payload.h"
#include "wire/payload_format.h"

namespace zerv::vokt {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class VoktClient {
 public:
  static constexpr std::chrono::seconds kHistoryGrace{10};
  static constexpr uint32_t kLateWindow = 0x8000;
  // Media sources judged per epoch: payloads of further sources are refused.
  static constexpr size_t kMaxSources = 4096;
  // The largest audio frame sent or accepted: above the largest Opus packet (48 frames of 1,275
  // bytes, 61,200 bytes), so no codec's frame is refused, yet a payload cannot carry megabytes.
  static constexpr size_t kMaxFrameBytes = 65536;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit VoktClient(MonotonicClock clock = {});

  void reset();

  // The send side up to sealing: moves to `epoch` (the node's), takes the next sequence number of
  // the media source and encodes the payload. The number stays used whatever happens next.
  Bytes prepare_send(uint64_t epoch, uint32_t media_source_id, uint64_t rtp_timestamp,
                     ByteView opus, wire::PayloadFormat format);

  // One received payload as judged under the receiver's `epoch`: "late" when its source has sent a
  // newer one (within kLateWindow), else new; refused payloads are errors with the reason.
  struct Judged {
    bool late = false;
    uint32_t source = 0;
    uint32_t seq = 0;
    Bytes opus;
  };
  Result<Judged> judge(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // Judges one received payload under the receiver's `epoch` and returns the compact JSON result:
  // {"status":"new"|"late"|"error","source":…,"seq":…,"bytes":…,"opus_b64":…,"reason":…}.
  std::string accept(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // The result for a payload refused with `reason`.
  static std::string error_result(std::string_view reason);
  // The refusal of an audio frame of `bytes` bytes, over kMaxFrameBytes.
  static std::string frame_too_large(size_t bytes);

 private:
  // Media source → highest sequence. Other members choose the sources: hashed with a key they do
  // not know, at most kMaxSources.
  using Table = std::unordered_map<uint32_t, uint32_t, KeyedHash>;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Past {
    Table table;
    uint64_t epoch;
    TimePoint expiry;
  };

  void advance_epoch(uint64_t epoch, TimePoint now);
  Table* table_for(uint32_t key_phase, uint64_t epoch, TimePoint now);

  MonotonicClock clock_;
  bool has_epoch_ = false;
  uint64_t epoch_ = 0;
  std::unordered_map<uint32_t, uint16_t> send_counters_;
  Table receive_;
  std::deque<Past> history_;  // insertion order
};

}  // namespace zerv::vokt
