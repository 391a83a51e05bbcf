#pragma once
// The signalling client: encodes outgoing signals and judges received ones as new, duplicate or
// in error, validating the signal type and its argument block and dropping repeats of a request
// id within a window of the current epoch.
//
// Plain state without a lock: the caller serialises operations (the registry pairs each client
// with its mutex).

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/duplicate_window.h"
#include "base/epoch_window.h"
#include "myrk/signal.h"
#include "wire/payload_format.h"

namespace zerv::myrk {

class MyrkClient {
 public:
  static constexpr size_t kWindow = 10000;

  MyrkClient() : recent_(kWindow) {}

  void reset();

  // The send side up to sealing: binds the client to `epoch` (the node's) and encodes the signal.
  // The caller has checked the signal type; the block is sent as given.
  Bytes prepare_send(uint64_t epoch, uint32_t sender_id, uint32_t signal_type, uint32_t role_claim,
                     uint32_t request_id, ByteView args, wire::PayloadFormat format);

  // One received signal as judged under the receiver's `epoch`; a refused one is an error.
  struct Judged {
    bool duplicate = false;  // its request id was accepted before in this epoch
    SignalType type{};
    uint32_t sender = 0;
    uint32_t role_claim = 0;
    uint32_t request_id = 0;
    Bytes args;
  };
  Result<Judged> judge(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // Judges one received signal under the receiver's `epoch`; returns the compact JSON result.
  std::string accept(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // The result for a payload refused with `reason`.
  static std::string error_result(std::string_view reason);

 private:
  EpochWindow<uint32_t, KeyedHash> recent_;
};

}  // namespace zerv::myrk
