#pragma once
// The sending side for one sender in one epoch: a KID, its prepared key and the process-wide
// counter of that key. Shared by every handle made for one (session, sender id) pair; its own
// mutex serialises the handles' frames.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "sframe/cipher.h"
#include "sframe/error.h"
#include "sframe/kdf.h"
#include "sframe/key_counter.h"

namespace zerv::sframe {

class SframeEncryptor {
 public:
  // The encryptor of sender_id with the base key of an epoch.
  static std::shared_ptr<SframeEncryptor> create(ByteView base_key, uint64_t epoch,
                                                 uint32_t sender_id, Suite suite);
  // The encryptor of a KID with key material given directly.
  SframeEncryptor(uint64_t kid, Suite suite, const KeyMaterial& material);

  uint64_t kid() const { return key_.kid(); }

  // The frame of payload under the next counter of the key. Once the counter 2^64 - 1 has been
  // used, every call fails with CounterExhausted. A failed seal still uses up its counter.
  SframeResult<Bytes> encrypt(ByteView payload, ByteView metadata);
  // The same, written to out.
  SframeResult<void> encrypt(ByteView payload, ByteView metadata, Output& out);

 private:
  std::mutex mutex_;  // guards key_'s cipher context
  FrameKey key_;
  std::shared_ptr<KeyCounter> counter_;
};

}  // namespace zerv::sframe
