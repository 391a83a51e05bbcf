#pragma once
// The encryptors shared per (session handle, sender id): every encryptor handle made for a pair
// while it is cached uses the one encryptor, hence the one counter. Keyed by handles, it is one of
// the interface's tables, beside the registries.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sframe/encryptor.h"

namespace zerv::ffi {

class EncryptorCache {
 public:
  std::shared_ptr<sframe::SframeEncryptor> find(uint32_t session, uint32_t sender_id) const;
  // Stores `made` for the pair unless an encryptor is already stored there, and returns the one
  // stored. Two creators racing for one pair thus end up sharing the first one's counter.
  std::shared_ptr<sframe::SframeEncryptor> insert_if_absent(uint32_t session, uint32_t sender_id,
                                                    std::shared_ptr<sframe::SframeEncryptor> made);
  // Forgets every pair of a session.
  void forget_session(uint32_t session);

 private:
  using Senders = std::unordered_map<uint32_t, std::shared_ptr<sframe::SframeEncryptor>>;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Senders> sessions_;
};

// The process-wide cache.
EncryptorCache& encryptor_cache();

}  // namespace zerv::ffi
