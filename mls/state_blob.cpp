/*
 * Turns a participant's saved state into four length-prefixed sections (storage entries, signer,
 * identity, group id) and parses them back. Encoding sizes every section first, refuses sizes that
 * overflow their length fields, then writes 32-bit little-endian lengths. The signer section is
 * the exception: MLS varint vector lengths and a big-endian scheme code, which is what
 * decode_signer reads. Decoding slices all four sections with a bounds-checked cursor before
 * reading any of them. It then rebuilds the signer from its private key and checks that key
 * against the stored public key.
 */
#include "mls/state_blob.h"

#include <cstring>
#include <limits>

#include "mls/engine/codec.h"
#include "mls/error.h"

namespace zerv::mls {
namespace {

void put_u32(SecretBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_section(SecretBytes& out, ByteView bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The variable-length integer of MLS vector lengths: 1, 2 or 4 bytes.
size_t varint_size(size_t n) { return n < 64 ? 1 : n < 16384 ? 2 : 4; }

// Two high bits mark the form, so 300 (0x12C) is written as 0x41 0x2C.
void put_varint(SecretBytes& out, size_t n) {
  if (n < 64) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (n >> 24)));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// Reads little-endian lengths and the bytes they announce, never past the end.
class Cursor {
 public:
  explicit Cursor(ByteView in) : in_(in) {}
  bool u32(uint32_t& v) {
    // pos_ never passes the end, so this subtraction cannot wrap; comparing remaining bytes avoids
    // overflowing pos_ + n.
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{in_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool take(size_t n, ByteView& out) {
    if (in_.size() - pos_ < n) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

Result<Signer> decode_signer(ByteView in) {
  TlsReader r(in);
  SecretBytes priv = to_secret(r.opaque_view());
  Bytes pub = r.opaque();
  const uint16_t scheme = r.u16();
  if (!r.finish()) return fail("signer parse: ", Error{r.error()});
  if (scheme != kEd25519Scheme) {
    return fail("signer parse: unsupported signature scheme " + std::to_string(scheme));
  }
  Result<Signer> signer = Signer::from_private(priv);
  if (!signer) return fail("signer parse: ", signer.error());
  // Rejects a blob whose public half was stored apart from a different private key.
  if (signer->public_key != pub) return fail("signer parse: public key does not match");
  return signer;
}

}  // namespace

Result<SecretBytes> encode_state_blob(const StateBlob& blob) {
  const size_t priv = blob.signer.private_key.size();
  const size_t pub = blob.signer.public_key.size();
  // The 4-byte varint form holds values below 2^30 only, since its top two bits are the form
  // marker.
  if (priv >= (size_t{1} << 30) || pub >= (size_t{1} << 30)) {
    return mls_error("signer serialize: key too long for a vector length");
  }
  // The final 2 is the scheme code; 32-byte keys give 1+32+1+32+2 = 68.
  const size_t signer_len = varint_size(priv) + priv + varint_size(pub) + pub + 2;

  // The section's own count field is part of its length.
  size_t storage_len = 4;
  for (const auto& [key, value] : blob.entries) storage_len += 8 + key.size() + value.size();
  // Used only to reserve; the 16 covers the four section length fields.
  const size_t total = storage_len + signer_len + blob.identity.size() + blob.group_id.size() + 16;
  if (storage_len > std::numeric_limits<uint32_t>::max() ||
      blob.entries.size() > std::numeric_limits<uint32_t>::max()) {
    return mls_error("state too large for its 32-bit length fields");
  }

  SecretBytes out;
  out.reserve(total);
  put_u32(out, static_cast<uint32_t>(storage_len));
  put_u32(out, static_cast<uint32_t>(blob.entries.size()));
  for (const auto& [key, value] : blob.entries) {
    put_section(out, key);
    put_section(out, value);
  }
  put_u32(out, static_cast<uint32_t>(signer_len));
  put_varint(out, priv);
  out.insert(out.end(), blob.signer.private_key.begin(), blob.signer.private_key.end());
  put_varint(out, pub);
  out.insert(out.end(), blob.signer.public_key.begin(), blob.signer.public_key.end());
  // Big-endian, unlike the section lengths, to match the reader in decode_signer.
  out.push_back(static_cast<uint8_t>(kEd25519Scheme >> 8));
  out.push_back(static_cast<uint8_t>(kEd25519Scheme & 0xff));
  put_section(out, blob.identity);
  put_section(out, blob.group_id);
  return out;
}

Result<StateBlob> decode_state_blob(ByteView in) {
  Cursor c(in);
  ByteView sections[4];
  for (ByteView& section : sections) {
    uint32_t len = 0;
    if (!c.u32(len)) return mls_error("truncated state blob (length)");
    if (!c.take(len, section)) return mls_error("truncated state blob (body)");
  }  // bytes after the group id are ignored

  StateBlob blob;
  Cursor s(sections[0]);
  uint32_t count = 0;
  if (!s.u32(count)) return mls_error("truncated storage blob");
  // Every entry takes at least its two length fields, so the section bounds the count.
  if (count > s.remaining() / 8) return mls_error("truncated storage blob");
  blob.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_len = 0, value_len = 0;
    ByteView key, value;
    if (!s.u32(key_len) || !s.take(key_len, key) || !s.u32(value_len) || !s.take(value_len, value)) {
      return mls_error("truncated storage blob");
    }
    blob.entries.emplace_back(to_bytes(key), to_secret(value));
  }

  Result<Signer> signer = decode_signer(sections[1]);
  // Re-wrapped so the signer's parse text is reported as an MLS error.
  if (!signer) return mls_error(signer.error().message);
  blob.signer = std::move(*signer);
  blob.identity = to_bytes(sections[2]);
  blob.group_id = to_bytes(sections[3]);
  return blob;
}

}  // namespace zerv::mls
