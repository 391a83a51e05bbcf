#include "mls/engine/signer.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace zerv::mls {

Signer Signer::generate() { return from_private(crypto::random_secret(32)).value(); }

Result<Signer> Signer::from_private(ByteView private_key) {
  // Preparing the key for signing derives its public half once, for both.
  crypto::Ed25519SigningKey key(private_key);
  Result<Bytes> pub = key.public_key();
  if (!pub) return fail("signature key: ", pub.error());
  return Signer{to_secret(private_key), std::move(*pub), std::move(key)};
}

void Signer::store(Storage& storage) const {
  storage.put(Storage::key(storage_kind::kSignatureKey, public_key), private_key);
}

Result<Signer> Signer::load(const Storage& storage, ByteView public_key, const Signer* known) {
  const SecretBytes* priv = storage.find(Storage::key(storage_kind::kSignatureKey, public_key));
  if (!priv) return fail("no signature key stored for this member");
  // A pair the caller derived and checked itself needs no second derivation when the record holds
  // the same private key under the same public key: it is that pair.
  if (known != nullptr && std::ranges::equal(known->public_key, public_key) &&
      equal_ct(known->private_key, *priv)) {
    return *known;
  }
  Result<Signer> signer = from_private(*priv);
  if (!signer) return signer;
  if (signer->public_key != to_bytes(public_key)) return fail("stored signature key mismatch");
  return signer;
}

}  // namespace zerv::mls
