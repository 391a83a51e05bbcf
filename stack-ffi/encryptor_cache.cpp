/*
 * Maps session handle, then sender id, to a shared encryptor under one mutex: find returns the
 * stored encryptor or null, insert_if_absent keeps the first encryptor stored for a pair, and
 * forget_session drops a session's whole inner map.
 */
#include "stack-ffi/encryptor_cache.h"

#include <utility>

namespace zerv::ffi {

std::shared_ptr<sframe::SframeEncryptor> EncryptorCache::find(uint32_t session, uint32_t sender_id) const {
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return nullptr;
  auto e = s->second.find(sender_id);
  return e == s->second.end() ? nullptr : e->second;
}

std::shared_ptr<sframe::SframeEncryptor> EncryptorCache::insert_if_absent(
    uint32_t session, uint32_t sender_id, std::shared_ptr<sframe::SframeEncryptor> made) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry in place and discards `made`, while sessions_[session]
  // creates an empty inner map on first use.
  auto [it, inserted] = sessions_[session].try_emplace(sender_id, std::move(made));
  return it->second;
}

void EncryptorCache::forget_session(uint32_t session) {
  Senders dropped;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return;
    dropped = std::move(s->second);
    sessions_.erase(s);
  }
}

EncryptorCache& encryptor_cache() {
  static auto* instance = new EncryptorCache();  // never destroyed, like the handle registries
  return *instance;
}

}  // namespace zerv::ffi
