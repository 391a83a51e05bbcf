/*
 * Keeps every engine entry in one ordered map from byte keys to secret values. It offers copying
 * and in-place lookups, single puts and erases, batched changes, and listing and filling for
 * saving and restoring.
 */
#include "mls/engine/storage.h"

namespace zerv::mls {

std::optional<SecretBytes> Storage::get(ByteView key) const {
  if (const SecretBytes* value = find(key)) return *value;
  return std::nullopt;
}

const SecretBytes* Storage::find(ByteView key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool Storage::contains(ByteView key) const { return entries_.find(key) != entries_.end(); }

void Storage::put(ByteView key, ByteView value) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // An existing entry has its value overwritten in place, and its stored key stays as it is.
    it->second.assign(value.begin(), value.end());
  } else {
    entries_.emplace(to_bytes(key), to_secret(value));
  }
}

bool Storage::erase(ByteView key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void Storage::write(Change change) {
  // Puts are applied before erases, so a key named in both ends up absent.
  for (auto& [k, v] : change.put) entries_.insert_or_assign(std::move(k), std::move(v));
  for (const Bytes& k : change.erase) entries_.erase(k);
}

size_t Storage::size() const { return entries_.size(); }

std::vector<Storage::Entry> Storage::list() const {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.emplace_back(k, v);
  return out;
}

void Storage::fill(std::vector<Entry> entries) {
  for (auto& [k, v] : entries) entries_.insert_or_assign(std::move(k), std::move(v));
}

Bytes Storage::key(std::string_view kind, ByteView id) {
  // The kind is followed by a separator that no kind contains, so keys of different kinds never
  // collide whatever the id bytes are.
  Bytes out(kind.begin(), kind.end());
  // Example: kind "group" and id bytes 01 02 give "group", then a zero byte, then 01 02.
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

}  // namespace zerv::mls
