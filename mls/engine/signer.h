#pragma once
// A member's Ed25519 signature key pair, and its record in the engine's storage.

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "mls/engine/storage.h"

namespace zerv::mls {

struct Signer {
  SecretBytes private_key;  // 32-byte seed
  Bytes public_key;
  // The seed prepared for signing: it belongs to this signer (copies share it) and is released
  // with the last of them, so no signing key outlives the members that use it.
  crypto::Ed25519SigningKey signing_key;

  static Signer generate();
  static Result<Signer> from_private(ByteView private_key);

  // Written under the public key, so a loaded group finds its own key again. `known`, when given,
  // is a pair the caller has already derived and checked (a restored member's own).
  void store(Storage& storage) const;
  static Result<Signer> load(const Storage& storage, ByteView public_key,
                             const Signer* known = nullptr);
};

}  // namespace zerv::mls
