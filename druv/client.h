#pragma once
// The text client: encodes outgoing texts and judges received messages as new, duplicate or in
// error, dropping repeats of a (sender, message id) pair within a window of the current epoch.
//
// Plain state without a lock: the caller serialises operations (the registry pairs each client
// with its mutex).

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/duplicate_window.h"
#include "base/epoch_window.h"
#include "druv/message.h"
#include "wire/payload_format.h"

namespace zerv::druv {

class DruvClient {
 public:
  static constexpr size_t kWindow = 10000;

  DruvClient() : recent_(kWindow) {}

  void reset();

  // The send side up to sealing: binds the client to `epoch` (the node's) and encodes the text,
  // which the caller has checked to be UTF-8.
  Bytes prepare_send(uint64_t epoch, uint32_t sender_id, uint64_t message_id, ByteView text,
                     wire::PayloadFormat format);

  // One received message as judged under the receiver's `epoch`; a refused one is an error.
  struct Judged {
    bool duplicate = false;  // its (sender, message id) was accepted before in this epoch
    uint32_t sender = 0;
    uint64_t message_id = 0;
    Bytes content;
  };
  Result<Judged> judge(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // Judges one received message under the receiver's `epoch`; returns the compact JSON result.
  std::string accept(uint64_t epoch, ByteView data, wire::PayloadFormat format);

  // The result for a payload refused with `reason`.
  static std::string error_result(std::string_view reason);

 private:
  struct Key {
    uint32_t sender_id;
    uint64_t message_id;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const noexcept {
      return keyed_hash(k.message_id ^ keyed_hash(k.sender_id));
    }
  };

  EpochWindow<Key, Hash> recent_;
};

}  // namespace zerv::druv
