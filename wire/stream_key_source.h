#pragma once
// Where stream keys come from. Sealing asks only for "the key of this stream type in the current
// epoch", so the frame layer needs no knowledge of the group behind it, and tests can seal with
// fixed keys.
//
// The source also owns the outbound sequence numbers. Every member derives the same key for a
// stream type in an epoch, so a (key, nonce) pair stays unique only if each number of a stream is
// handed out once for as long as its key lives; the key's owner outlives any node made for it, so
// a node made anew continues where the last one stopped instead of counting from 1 again.

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace zerv::wire {

// The group and epoch a frame is sealed in or opened for, as the node sees them.
struct FrameScope {
  ByteView group_id;
  uint64_t epoch = 0;
};

enum class KeyUse : uint8_t { kOpen, kSeal };

class StreamKeySource {
 public:
  virtual ~StreamKeySource() = default;

  // The 32-byte key of `stream_type` (0 to 3) in the source's current epoch. On failure the
  // message is the complete text of the source's error (for the MLS participant, its MlsError).
  virtual Result<SecretBytes> stream_key(uint8_t stream_type) = 0;

  // Whether the source's keys may seal or open a frame of `stream_type` in `scope`: it must be in
  // that group and epoch, and it may refuse uses that could repeat a nonce or deliver a frame
  // twice (a member restored from a saved state). Checked before every seal and open.
  virtual Result<void> admit(const FrameScope& scope, uint8_t stream_type, KeyUse use) = 0;

  // The next unused sequence number of (stream type, stream id) under the current key, used up
  // at once. Fails once all 2^32 - 1 numbers of the stream have been handed out.
  virtual Result<uint32_t> next_seq(uint8_t stream_type, uint32_t stream_id) = 0;
};

}  // namespace zerv::wire
