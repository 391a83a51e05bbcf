#include "sframe/key_counter.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "crypto/crypto.h"

namespace zerv::sframe {
namespace {

using Fingerprint = std::array<uint8_t, 32>;

struct FingerprintHash {
  size_t operator()(const Fingerprint& f) const noexcept {
    size_t h;
    std::memcpy(&h, f.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

Fingerprint fingerprint(const KeyMaterial& material) {
  // Domain-separated so the table's entries match no other hash of these bytes.
  constexpr std::string_view kTag = "zerv sframe counter\0";
  // Key material only ever sits in memory that is wiped when released, growth included.
  SecretBytes input(kTag.begin(), kTag.end());
  input.insert(input.end(), material.key.begin(), material.key.end());
  input.insert(input.end(), material.salt.begin(), material.salt.end());
  const Bytes digest = crypto::hash(crypto::HashAlg::kSha256, input);
  Fingerprint f;
  std::memcpy(f.data(), digest.data(), f.size());
  return f;
}

struct CounterTable {
  std::mutex mutex;
  std::unordered_map<Fingerprint, std::shared_ptr<KeyCounter>, FingerprintHash> counters;
};

CounterTable& table() {
  static auto* instance = new CounterTable();  // lives as long as the process, like the registries
  return *instance;
}

}  // namespace

std::optional<uint64_t> KeyCounter::draw() {
  std::lock_guard lock(mutex_);
  if (exhausted_) return std::nullopt;
  const uint64_t ctr = next_;
  if (next_ == std::numeric_limits<uint64_t>::max()) {
    exhausted_ = true;  // the last value is still handed out
  } else {
    ++next_;
  }
  return ctr;
}

void KeyCounter::skip_to(uint64_t next) {
  std::lock_guard lock(mutex_);
  if (next > next_) next_ = next;
}

std::shared_ptr<KeyCounter> counter_for(const KeyMaterial& material) {
  const Fingerprint f = fingerprint(material);
  CounterTable& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.counters[f];
  if (!slot) slot = std::make_shared<KeyCounter>();
  return slot;
}

}  // namespace zerv::sframe
