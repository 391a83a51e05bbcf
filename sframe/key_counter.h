#pragma once
// Frame counters kept per derived key for the whole process. AES-GCM must never see one nonce
// twice under one key; since the nonce is the salt and the counter, every encryptor of a key
// draws from the one counter of that key, whether encryptors of the key live one after another
// (a session freed and made again) or side by side (two sessions of one group, label and epoch).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sframe/kdf.h"

namespace zerv::sframe {

class KeyCounter {
 public:
  // The next unused counter, or nullopt once 2^64 - 1 has been handed out.
  std::optional<uint64_t> draw();
  // Skips forward to `next` (never back): the counters below it are given up unused.
  void skip_to(uint64_t next);

 private:
  std::mutex mutex_;
  uint64_t next_ = 0;
  bool exhausted_ = false;
};

// The counter of a key. The key is known to the table only through a hash of key and salt.
// Entries are never dropped: forgetting one would restart its key at counter 0. One entry is a
// few dozen bytes per key the host made an encryptor for.
std::shared_ptr<KeyCounter> counter_for(const KeyMaterial& material);

}  // namespace zerv::sframe
