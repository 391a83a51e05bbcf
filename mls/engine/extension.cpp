/*
 * Serializes extensions, each a u16 type and opaque data, along with the typed extension values
 * and the capability records, and answers questions about extension lists. A typed value encodes
 * only its own payload; the header's templates wrap that payload in an Extension or unwrap it.
 * Record encoders write their fields in declared order and decoders read them back in the same
 * order, so the two sides of each pair must change together. The list helpers find a type, detect
 * a repeated type, and report a wanted type missing from an offered list.
 */
#include "mls/engine/extension.h"

#include <algorithm>

namespace zerv::mls {

bool is_default_extension_type(uint16_t type) {
  // Inclusive range 1 to 5: 3 (RequiredCapabilities) counts as default, 6 does not.
  return type >= extension_type::kApplicationId && type <= extension_type::kExternalSenders;
}

void Extension::encode(TlsWriter& w) const {
  w.u16(extension_type);
  w.opaque(extension_data);
}

Extension Extension::decode(TlsReader& r) {
  Extension e;
  e.extension_type = r.u16();
  e.extension_data = r.opaque();
  return e;
}

void encode_extensions(TlsWriter& w, const std::vector<Extension>& list) { encode_vec(w, list); }

std::vector<Extension> decode_extensions(TlsReader& r) { return decode_vec<Extension>(r); }

const Extension* find_extension(const std::vector<Extension>& list, uint16_t type) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Extension& e) { return e.extension_type == type; });
  // Only the first entry with the type is returned, so when a type repeats, the later entries are
  // never seen.
  return it == list.end() ? nullptr : &*it;
}

bool has_duplicate_extensions(const std::vector<Extension>& list) {
  // Sorted, so a leaf packed with extensions costs n log n, not n squared.
  std::vector<uint16_t> types;
  types.reserve(list.size());
  for (const Extension& e : list) types.push_back(e.extension_type);
  // For example, types {3, 1, 3} sort to {1, 3, 3}, and adjacent_find stops at the pair of 3s. An
  // empty or one-entry list gives false.
  std::ranges::sort(types);
  return std::ranges::adjacent_find(types) != types.end();
}

std::optional<uint16_t> first_unlisted(std::span<const uint16_t> wanted,
                                       std::span<const uint16_t> offered,
                                       bool (*exempt)(uint16_t)) {
  // Returns before copying offered when nothing is wanted.
  if (wanted.empty()) return std::nullopt;
  std::vector<uint16_t> sorted(offered.begin(), offered.end());
  std::ranges::sort(sorted);
  // Walks wanted in its own order, so the result is the earliest missing entry, not the smallest.
  // For example, with wanted {7, 2} and offered {1}, the result is 7; with
  // is_default_extension_type as exempt, 2 would be skipped anyway.
  for (uint16_t t : wanted) {
    if (exempt != nullptr && exempt(t)) continue;
    // binary_search is only correct on the sorted copy, not on offered itself.
    if (!std::ranges::binary_search(sorted, t)) return t;
  }
  return std::nullopt;
}

std::vector<uint16_t> extension_types(const std::vector<Extension>& list) {
  std::vector<uint16_t> out;
  out.reserve(list.size());
  // Keeps list order and any repeated types.
  for (const Extension& e : list) out.push_back(e.extension_type);
  return out;
}

void Capabilities::encode(TlsWriter& w) const {
  // The five lists go on the wire in this fixed order, and decode reads them back in the same
  // order.
  encode_u16_vec(w, versions);
  encode_u16_vec(w, cipher_suites);
  encode_u16_vec(w, extensions);
  encode_u16_vec(w, proposals);
  encode_u16_vec(w, credentials);
}

Capabilities Capabilities::decode(TlsReader& r) {
  Capabilities c;
  c.versions = decode_u16_vec(r);
  c.cipher_suites = decode_u16_vec(r);
  c.extensions = decode_u16_vec(r);
  c.proposals = decode_u16_vec(r);
  c.credentials = decode_u16_vec(r);
  return c;
}

void Lifetime::encode(TlsWriter& w) const {
  // Written as two u64 values; nothing here checks that not_before is at most not_after.
  w.u64(not_before);
  w.u64(not_after);
}

Lifetime Lifetime::decode(TlsReader& r) {
  Lifetime l;
  l.not_before = r.u64();
  l.not_after = r.u64();
  return l;
}

void ApplicationId::encode(TlsWriter& w) const { w.opaque(application_id); }

ApplicationId ApplicationId::decode(TlsReader& r) { return {r.opaque()}; }

void RequiredCapabilities::encode(TlsWriter& w) const {
  encode_u16_vec(w, extension_types);
  encode_u16_vec(w, proposal_types);
  encode_u16_vec(w, credential_types);
}

RequiredCapabilities RequiredCapabilities::decode(TlsReader& r) {
  RequiredCapabilities c;
  c.extension_types = decode_u16_vec(r);
  c.proposal_types = decode_u16_vec(r);
  c.credential_types = decode_u16_vec(r);
  return c;
}

void ExternalPub::encode(TlsWriter& w) const { w.opaque(external_pub); }

ExternalPub ExternalPub::decode(TlsReader& r) { return {r.opaque()}; }

void ExternalSender::encode(TlsWriter& w) const {
  w.opaque(signature_key);
  credential.encode(w);
}

ExternalSender ExternalSender::decode(TlsReader& r) {
  ExternalSender s;
  s.signature_key = r.opaque();
  s.credential = Credential::decode(r);
  return s;
}

void ExternalSenders::encode(TlsWriter& w) const { encode_vec(w, senders); }

ExternalSenders ExternalSenders::decode(TlsReader& r) { return {decode_vec<ExternalSender>(r)}; }

}  // namespace zerv::mls
