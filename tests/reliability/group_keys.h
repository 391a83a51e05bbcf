#pragma once
// What members of one group must agree on in every epoch, read from their C handles.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "mls/participant.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace zerv::testing {

// The exporter secret of the member's current epoch for each stream type, and for a label of
// the tests' own.
inline std::vector<Bytes> epoch_keys(uint32_t mls) {
  auto entry = ffi::registry<mls::MlsParticipant>().lookup(mls);
  if (!entry) {
    ADD_FAILURE() << "handle " << mls << " not registered";
    return {};
  }
  std::lock_guard lock(entry->mutex);
  std::vector<Bytes> out;
  for (uint8_t type = 0; type < mls::kStreamTypeCount; ++type) {
    auto key = entry->object.stream_key(type);
    EXPECT_TRUE(key.has_value()) << key.error().message;
    if (key) out.emplace_back(key->begin(), key->end());
  }
  const Bytes label{'r', 'e', 'l', 'i', 'a', 'b', 'l', 'e'};
  auto raw = entry->object.export_raw(label, {}, 32);
  EXPECT_TRUE(raw.has_value()) << raw.error().message;
  if (raw) out.emplace_back(raw->begin(), raw->end());
  return out;
}

// Whether the member may seal (false for a restored one that has not renewed its keys yet).
inline bool may_send(uint32_t mls) {
  auto entry = ffi::registry<mls::MlsParticipant>().lookup(mls);
  if (!entry) return false;
  std::lock_guard lock(entry->mutex);
  return entry->object.may_send();
}

}  // namespace zerv::testing
