#pragma once
// A stream key source with known keys, for sealing without an MLS group. Its keys depend on the
// stream type and on an epoch the test sets, so a source "in another epoch" cannot open; like a
// participant, it refuses frames of any other epoch and numbers each stream per epoch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/result.h"
#include "wire/stream_key_source.h"

namespace zerv::testing {

class FixedKeys : public wire::StreamKeySource {
 public:
  explicit FixedKeys(uint64_t epoch = 0) : epoch_(epoch) {}

  void set_epoch(uint64_t epoch) { epoch_ = epoch; }
  // Makes every later stream_key call fail with `text`, until heal().
  void fail_with(std::string text) { failure_ = std::move(text); }
  void heal() { failure_.reset(); }
  int calls() const { return calls_; }

  Result<SecretBytes> stream_key(uint8_t stream_type) override {
    ++calls_;
    if (failure_) return fail(*failure_);
    SecretBytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
      key[i] = static_cast<uint8_t>(i + 7 * stream_type + 31 * epoch_);
    }
    return key;
  }

  Result<void> admit(const wire::FrameScope& scope, uint8_t, wire::KeyUse) override {
    if (scope.epoch != epoch_) {
      return fail("fixed keys: frame of epoch " + std::to_string(scope.epoch) + ", keys of " +
                  std::to_string(epoch_));
    }
    return {};
  }

  Result<uint32_t> next_seq(uint8_t stream_type, uint32_t stream_id) override {
    uint32_t& last = last_seq_[{epoch_, stream_type, stream_id}];
    if (last == UINT32_MAX) return fail("fixed keys: sequence numbers used up");
    return ++last;
  }
  // Moves a stream's counter, so tests reach its end without 2^32 frames.
  void set_last_seq(uint8_t stream_type, uint32_t stream_id, uint32_t last) {
    last_seq_[{epoch_, stream_type, stream_id}] = last;
  }

 private:
  uint64_t epoch_;
  std::optional<std::string> failure_;
  int calls_ = 0;
  std::map<std::tuple<uint64_t, uint8_t, uint32_t>, uint32_t> last_seq_;
};

}  // namespace zerv::testing
