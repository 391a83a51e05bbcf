/*
 * Encodes and decodes proposals, PSK identifiers, ReInit bodies and proposal-or-reference entries
 * with the TLS writer and reader. Each decoder reads its tag first and returns a default value as
 * soon as the reader has failed. It marks the reader failed, with a message, on an unknown tag or
 * an out-of-range field, so callers must check r.ok() rather than trust the value. Encoders derive
 * the same tags from the variant index.
 */
#include "mls/engine/proposals.h"

#include <string>

#include "mls/engine/suite.h"

namespace zerv::mls {

// Types 1 through 7, Add to GroupContextExtensions, are the default ones; type 8 gives false.
bool is_default_proposal_type(uint16_t type) {
  return type >= proposal_type::kAdd && type <= proposal_type::kGroupContextExtensions;
}

void PreSharedKeyID::encode(TlsWriter& w) const {
  // The tag comes from the variant index: a resumption id writes 2, then usage, group id and
  // epoch.
  w.u8(type());
  if (const auto* ext = std::get_if<ExternalPskId>(&psk)) {
    w.opaque(ext->psk_id);
  } else {
    const auto& res = std::get<ResumptionPskId>(psk);
    w.u8(res.usage);
    w.opaque(res.psk_group_id);
    w.u64(res.psk_epoch);
  }
  w.opaque(psk_nonce);
}

PreSharedKeyID PreSharedKeyID::decode(TlsReader& r) {
  PreSharedKeyID id;
  uint8_t type = r.u8();
  // A failed tag read returns a default id, which holds an ExternalPskId and an empty nonce.
  if (!r.ok()) return id;
  switch (type) {
    case psk_type::kExternal:
      id.psk = ExternalPskId{r.opaque()};
      break;
    case psk_type::kResumption: {
      ResumptionPskId res;
      res.usage = r.u8();
      // Usage must lie in 1..3 and is only checked when its byte was read, so a short input is not
      // reported as a bad usage.
      if (r.ok() && (res.usage < resumption_psk_usage::kApplication ||
                     res.usage > resumption_psk_usage::kBranch)) {
        r.fail("invalid resumption PSK usage " + std::to_string(res.usage));
        return id;
      }
      res.psk_group_id = r.opaque();
      res.psk_epoch = r.u64();
      id.psk = std::move(res);
      break;
    }
    default:
      r.fail("invalid PSK type " + std::to_string(type));
      return id;
  }
  // The nonce follows either body and is read only once the type is known.
  id.psk_nonce = r.opaque();
  return id;
}

void ReInit::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  encode_extensions(w, extensions);
}

ReInit ReInit::decode(TlsReader& r) {
  ReInit p;
  p.group_id = r.opaque();
  p.version = r.u16();
  p.cipher_suite = r.u16();
  p.extensions = decode_extensions(r);
  return p;
}

void Proposal::encode(TlsWriter& w) const {
  w.u16(type());
  // The body follows the two-byte type with no length prefix, which is what Proposal::decode
  // expects.
  std::visit([&](const auto& p) { unboxed(p).encode(w); }, content);
}

Proposal Proposal::decode(TlsReader& r) {
  uint16_t type = r.u16();
  // A failed type read yields a default-constructed Proposal, which is meaningless unless r.ok()
  // is checked.
  if (!r.ok()) return {};
  switch (type) {
    case proposal_type::kAdd:
      return {Add::decode(r)};
    case proposal_type::kUpdate:
      return {Update::decode(r)};
    case proposal_type::kRemove:
      return {Remove::decode(r)};
    case proposal_type::kPsk:
      return {PreSharedKey::decode(r)};
    case proposal_type::kReInit:
      return {ReInit::decode(r)};
    case proposal_type::kExternalInit:
      return {ExternalInit::decode(r)};
    case proposal_type::kGroupContextExtensions:
      return {GroupContextExtensions::decode(r)};
    default:
      r.fail("unsupported proposal type " + std::to_string(type));
      return {};
  }
}

void ProposalOrRef::encode(TlsWriter& w) const {
  // Tag 1 is followed by the whole proposal inline, tag 2 by the reference as opaque bytes.
  if (const Proposal* p = proposal()) {
    w.u8(proposal_or_ref_type::kProposal);
    p->encode(w);
  } else {
    w.u8(proposal_or_ref_type::kReference);
    w.opaque(*reference());
  }
}


ProposalOrRef ProposalOrRef::decode(TlsReader& r) {
  uint8_t type = r.u8();
  if (!r.ok()) return {};
  switch (type) {
    case proposal_or_ref_type::kProposal:
      return {Proposal::decode(r)};
    case proposal_or_ref_type::kReference: {
      // A reference is a hash output; any other length names nothing (a group then finds only
      // references of its own suite's length among the proposals it holds).
      ByteView ref = r.opaque_view();
      // The length is checked only after a successful read, so a truncated input keeps its own
      // failure.
      if (r.ok() && !is_hash_length(ref.size())) {
        r.fail("proposal reference of invalid length");
        return {};
      }
      return {ProposalRef(to_bytes(ref))};
    }
    default:
      r.fail("invalid proposal-or-reference type " + std::to_string(type));
      return {};
  }
}

}  // namespace zerv::mls
