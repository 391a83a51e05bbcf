#pragma once
// The receiving side of one epoch: the base key, and for every KID that has had a frame
// authenticated, its prepared key and its replay window. Not thread-safe: the caller holds the
// session's lock for a whole decryption, so the replay check and the record agree.

#include <cstdint>
#include <unordered_map>

#include "base/bytes.h"
#include "base/replay_window.h"
#include "sframe/cipher.h"
#include "sframe/error.h"
#include "sframe/kdf.h"

namespace zerv::sframe {

// Who sent an authenticated frame, and under which counter.
struct Opened {
  uint32_t sender_id = 0;  // bits 16 and up of the KID
  uint64_t ctr = 0;        // the frame's counter
};

struct Decrypted {
  Bytes payload;
  uint32_t sender_id = 0;  // bits 16 and up of the KID
  uint64_t ctr = 0;        // the frame's counter
};

class SframeSession {
 public:
  SframeSession(SecretBytes base_key, uint64_t epoch, Suite suite);

  uint64_t epoch() const { return epoch_; }
  Suite suite() const { return suite_; }
  ByteView base_key() const { return base_key_; }

  SframeResult<Decrypted> decrypt(ByteView frame, ByteView metadata);
  // The same with the payload written to out.
  SframeResult<Opened> decrypt(ByteView frame, ByteView metadata, Output& out);

  // KIDs remembered (each with a key and a window): only those of authenticated frames.
  size_t known_kids() const { return kids_.size(); }

 private:
  struct KidState {
    FrameKey key;
    ReplayWindow window;
  };

  SecretBytes base_key_;
  uint64_t epoch_;
  Suite suite_;
  std::unordered_map<uint64_t, KidState> kids_;
};

}  // namespace zerv::sframe
