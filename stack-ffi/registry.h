#pragma once
// Process-wide handle registries: one per object type, mapping uint32 handles to shared entries.
//
// An entry pairs the object with its own mutex. The registry's lock is held for one map operation
// only; callers take the entry's mutex after the lookup returned, so removing a handle while an
// operation runs on its object is safe: that operation finishes on its own reference.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"

namespace zerv::ffi {

template <class T>
struct RegistryEntry {
  template <class... Args>
  explicit RegistryEntry(Args&&... args) : object(std::forward<Args>(args)...) {}

  std::mutex mutex;
  T object;
};

template <class T>
class HandleRegistry {
 public:
  using Ref = std::shared_ptr<RegistryEntry<T>>;

  explicit HandleRegistry(uint32_t first_handle = 1) : next_handle_(first_handle) {}
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  // Registers a new object and returns its handle. Numbers grow by one per insertion; after 2^32
  // insertions the counter wraps, and then skips 0 (which reads as failure) and every number
  // still registered, so a live handle never comes to name another object.
  template <class... Args>
  uint32_t insert(Args&&... args) {
    auto entry = std::make_shared<RegistryEntry<T>>(std::forward<Args>(args)...);
    std::lock_guard lock(mutex_);
    // At most 2^32 - 1 numbers can be live, so a free one is always found.
    uint32_t handle = next_handle_++;
    while (handle == 0 || map_.contains(handle)) handle = next_handle_++;
    map_.emplace(handle, std::move(entry));
    return handle;
  }

  // Moves the counter, so tests reach the wrap without 2^32 insertions.
  void restart_numbering_at(uint32_t next) {
    std::lock_guard lock(mutex_);
    next_handle_ = next;
  }

  // A new reference to the entry, or null for an unregistered handle.
  Ref lookup(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }

  // Drops the registry's reference; an unregistered handle is ignored.
  void remove(uint32_t handle) {
    Ref removed;
    {
      std::lock_guard lock(mutex_);
      auto it = map_.find(handle);
      if (it == map_.end()) return;
      removed = std::move(it->second);
      map_.erase(it);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Ref> map_;
  uint32_t next_handle_;  // guarded by mutex_
};

// The registry of one object type, created on first use and never destroyed (objects still
// registered when the process ends are left alone).
template <class T>
HandleRegistry<T>& registry() {
  static auto* instance = new HandleRegistry<T>();
  return *instance;
}

// Looks a handle up in the registry of its type; for an unregistered handle sets the last error to
// `missing` (e.g. "invalid MLS handle") and returns null.
template <class T>
typename HandleRegistry<T>::Ref lookup_or_fail(uint32_t handle, std::string_view missing) {
  auto ref = registry<T>().lookup(handle);
  if (!ref) set_last_error(missing);
  return ref;
}

// Clears the last error and runs op on the locked object of `handle`; an unregistered handle sets
// `missing` as the last error and gives `failed`.
template <class T, class R, class Op>
R with_object(uint32_t handle, std::string_view missing, R failed, Op&& op) {
  clear_last_error();
  auto entry = lookup_or_fail<T>(handle, missing);
  if (!entry) return failed;
  std::lock_guard lock(entry->mutex);
  return op(entry->object);
}

// The same for an operation on a host byte range, refused before the lookup when too large.
template <class T, class R, class Op>
R with_object(uint32_t handle, std::string_view missing, const uint8_t* data, size_t len, R failed,
              Op&& op) {
  clear_last_error();
  const std::optional<ByteView> in = host_input(data, len);
  if (!in) return failed;
  auto entry = lookup_or_fail<T>(handle, missing);
  if (!entry) return failed;
  std::lock_guard lock(entry->mutex);
  return op(entry->object, *in);
}

}  // namespace zerv::ffi
