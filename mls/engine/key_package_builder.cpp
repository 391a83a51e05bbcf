/*
 * Creates this member's signed KeyPackages, keeps their private keys in Storage under the package
 * reference, and checks KeyPackages and leaf nodes received from others. build_key_package fills a
 * KeyPackage from two fresh key pairs and the caller's options. It signs the leaf node first and
 * the whole package second, then stores both private keys together with the package.
 * load_key_package_private and erase_key_package_private address that same entry by reference.
 * validate_key_package checks version, suite, package signature and leaf source, then hands the
 * leaf to validate_leaf_node_alone, which ends in check_leaf_lifetime.
 */
#include "mls/engine/key_package_builder.h"

#include <algorithm>
#include <string>

#include "crypto/crypto.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

// Linear search over the short capability lists; an empty list contains nothing, so every check
// against it fails.
bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Lifetime default_lifetime(uint64_t now) {
  // The start is clamped at zero so the unsigned subtraction cannot wrap: now = 1000 gives
  // not_before 0, while now = 10000 gives 6400; not_after is always now + kLifetimeAhead.
  return {now > kLifetimeBackdate ? now - kLifetimeBackdate : 0, now + kLifetimeAhead};
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {0x0001, 0x0002, 0x0003, 0x004D};
  c.credentials = {credential_type::kBasic};
  return c;
}

// The field order must match decode below: init private key, then encryption private key, then the
// public KeyPackage.
void KeyPackagePrivate::encode(TlsWriter& w) const {
  w.opaque(init_private);
  w.opaque(encryption_private);
  key_package.encode(w);
}

// Reads in the order encode wrote and never checks the reader, so on a failed read p may be partly
// filled; the caller must look at the reader's state.
KeyPackagePrivate KeyPackagePrivate::decode(TlsReader& r) {
  KeyPackagePrivate p;
  p.init_private = to_secret(r.opaque_view());
  p.encryption_private = to_secret(r.opaque_view());
  p.key_package = KeyPackage::decode(r);
  return p;
}

Result<KeyPackage> build_key_package(Storage& storage, const Signer& signer,
                                     const Credential& credential, uint64_t now,
                                     const KeyPackageOptions& options) {
  // The init pair is derived from 32 fresh random bytes, and that derivation can fail; the leaf
  // encryption pair is generated separately. The two pairs are distinct, as validate_key_package
  // demands of received packages.
  Result<suite::HpkeKeyPair> init = suite::derive_key_pair(crypto::random_secret(32));
  if (!init) return fail("init key: ", init.error());
  suite::HpkeKeyPair leaf_keys = suite::generate_key_pair();

  KeyPackage kp;
  kp.version = kProtocolVersion;
  kp.cipher_suite = kCipherSuite;
  kp.init_key = init->public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  // Each option replaces its default on its own. A lifetime, given or default, is stored as the
  // leaf source, which also makes source_type() report key_package.
  leaf.capabilities = options.capabilities.value_or(default_capabilities());
  leaf.source = options.lifetime.value_or(default_lifetime(now));
  leaf.extensions = options.leaf_extensions;
  kp.extensions = options.extensions;

  // key_package leaves leave group_id and leaf_index out of LeafNodeTBS, hence the empty id and 0.
  // The leaf signature is stored before kp.to_be_signed() is taken, so the package is signed over
  // a finished leaf.
  Result<Bytes> leaf_sig =
      suite::sign_with_label(signer.signing_key, "LeafNodeTBS", leaf.to_be_signed({}, 0));
  if (!leaf_sig) return fail("leaf signature: ", leaf_sig.error());
  leaf.signature = std::move(*leaf_sig);
  Result<Bytes> sig = suite::sign_with_label(signer.signing_key, "KeyPackageTBS", kp.to_be_signed());
  if (!sig) return fail("key package signature: ", sig.error());
  kp.signature = std::move(*sig);

  // Nothing is written until both signatures have succeeded, so a failed build leaves storage
  // untouched. The entry key comes from kp.ref(), which callers later pass to
  // load_key_package_private.
  store_key_package_private(storage, {std::move(init->private_key),
                                      std::move(leaf_keys.private_key), kp});
  return kp;
}

void store_key_package_private(Storage& storage, const KeyPackagePrivate& priv) {
  storage.put(Storage::key(storage_kind::kKeyPackage, priv.key_package.ref()),
              encode_secret(priv));
}

Result<KeyPackagePrivate> load_key_package_private(const Storage& storage, ByteView ref) {
  // A missing entry and an entry that does not decode fail with different messages.
  std::optional<SecretBytes> value = storage.get(Storage::key(storage_kind::kKeyPackage, ref));
  if (!value) return fail("no key package with this reference");
  Result<KeyPackagePrivate> priv = decode_all<KeyPackagePrivate>(*value);
  if (!priv) return fail("stored key package: ", priv.error());
  return priv;
}

void erase_key_package_private(Storage& storage, ByteView ref) {
  storage.erase(Storage::key(storage_kind::kKeyPackage, ref));
}

Result<void> validate_leaf_node_alone(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index,
                                      uint64_t now, uint64_t max_lifetime) {
  // The signature first: nothing else is worth any work on a leaf its owner did not sign.
  if (!suite::verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                leaf.to_be_signed(group_id, leaf_index), leaf.signature)) {
    return fail("bad leaf node signature");
  }
  // After the signature, the checks run in this order: credential type, duplicate extensions,
  // unlisted extension types, lifetime. The first failure is returned.
  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.type())) {
    return fail("leaf credential type not in its capabilities");
  }
  if (has_duplicate_extensions(leaf.extensions)) return fail("duplicate leaf extension");
  // first_unlisted gives the first extension type that is neither listed in caps.extensions nor
  // accepted by is_default_extension_type. Its number goes into the error text.
  if (std::optional<uint16_t> t = first_unlisted(extension_types(leaf.extensions), caps.extensions,
                                                 is_default_extension_type)) {
    return fail("leaf extension " + std::to_string(*t) + " not in its capabilities");
  }
  return check_leaf_lifetime(leaf, now, max_lifetime);
}

Result<void> check_leaf_lifetime(const LeafNode& leaf, uint64_t now, uint64_t max_lifetime) {
  const Lifetime* life = leaf.lifetime();
  // Update and commit leaves carry no Lifetime and pass unchecked.
  if (life == nullptr) return {};
  // Both bounds are inclusive: with not_before 100 and not_after 200, any now from 100 to 200
  // passes.
  if (now < life->not_before || now > life->not_after) {
    return fail("leaf node lifetime does not cover the current time");
  }
  // not_before <= not_after here, so the length cannot wrap.
  if (const uint64_t length = life->not_after - life->not_before; length > max_lifetime) {
    return fail("leaf node lifetime of " + std::to_string(length) + " s is longer than the " +
                std::to_string(max_lifetime) + " s accepted");
  }
  return {};
}

Result<void> validate_key_package(const KeyPackage& kp, uint64_t now, uint64_t max_lifetime) {
  if (kp.version != kProtocolVersion) return fail("unsupported protocol version");
  if (kp.cipher_suite != kCipherSuite) return fail("unsupported cipher suite");
  const LeafNode& leaf = kp.leaf_node;
  // Signatures before anything that grows with the package's content.
  if (!suite::verify_with_label(leaf.signature_key, "KeyPackageTBS", kp.to_be_signed(),
                                kp.signature)) {
    return fail("bad key package signature");
  }
  // Checked before the leaf validation below, so that the empty group_id and index 0 passed to it
  // match what a key_package leaf signs.
  if (leaf.source_type() != leaf_node_source::kKeyPackage) {
    return fail("leaf node source is not key_package");
  }
  if (Result<void> ok = validate_leaf_node_alone(leaf, {}, 0, now, max_lifetime); !ok) return ok;
  // A package whose capabilities do not list the very version and suite it uses is refused.
  if (!contains(leaf.capabilities.versions, kp.version) ||
      !contains(leaf.capabilities.cipher_suites, kp.cipher_suite)) {
    return fail("key package capabilities omit its own version or cipher suite");
  }
  if (kp.init_key == leaf.encryption_key) return fail("init key equals leaf encryption key");
  // Only the package's own list is checked for duplicates here; the leaf's list was already
  // checked in validate_leaf_node_alone.
  if (has_duplicate_extensions(kp.extensions)) return fail("duplicate key package extension");
  return {};
}

}  // namespace zerv::mls
