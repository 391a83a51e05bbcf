#pragma once
// A stream key source with known keys, for sealing without an MLS group. Its keys depend on the
// stream type and on an epoch the test sets, so a source "in another epoch" cannot open.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "wire/stream_key_source.h"

namespace zerv::testing {

class FixedKeys : public wire::StreamKeySource {
 public:
  explicit FixedKeys(uint64_t epoch = 0) : epoch_(epoch) {}

  void set_epoch(uint64_t epoch) { epoch_ = epoch; }
  // Makes every later stream_key call fail with `text`.
  void fail_with(std::string text) { failure_ = std::move(text); }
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

 private:
  uint64_t epoch_;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace zerv::testing
