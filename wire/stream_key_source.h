#pragma once
// Where stream keys come from. Sealing asks only for "the key of this stream type in the current
// epoch", so the frame layer needs no knowledge of the group behind it, and tests can seal with
// fixed keys.

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace zerv::wire {

class StreamKeySource {
 public:
  virtual ~StreamKeySource() = default;

  // The 32-byte key of `stream_type` (0 to 3) in the source's current epoch. On failure the
  // message is the complete text of the source's error (for the MLS participant, its MlsError).
  virtual Result<SecretBytes> stream_key(uint8_t stream_type) = 0;
};

}  // namespace zerv::wire
