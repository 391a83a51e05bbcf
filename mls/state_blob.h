#pragma once
// The saved form of a participant: its storage entries, signature key pair, identity and the id
// of its group, each section behind a 32-bit little-endian length.

#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "mls/engine/signer.h"
#include "mls/engine/storage.h"

namespace zerv::mls {

struct StateBlob {
  std::vector<Storage::Entry> entries;
  Signer signer;
  Bytes identity;
  Bytes group_id;
};

// Signature scheme code of Ed25519, the only scheme this system creates.
inline constexpr uint16_t kEd25519Scheme = 0x0807;

Result<SecretBytes> encode_state_blob(const StateBlob& blob);
// Failures carry the complete error text. Counts and lengths are checked against the bytes
// present before anything is allocated for them.
Result<StateBlob> decode_state_blob(ByteView in);

}  // namespace zerv::mls
