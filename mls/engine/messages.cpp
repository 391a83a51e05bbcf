/*
 * Encodes and decodes the message framing types with TlsWriter and TlsReader, and builds the exact
 * byte strings that are signed, MACed, hashed into the transcript or used as AEAD associated data.
 * The decoders report errors through the reader's failed state rather than a return value, and
 * they check r.ok() before any field whose layout depends on an earlier one. The sender type,
 * content type and wire format each pick the layout of what follows. The content type also decides
 * whether a confirmation_tag is present, so every encoder and decoder must derive it the same way,
 * through content_type_of. decode_message_header reads only the prefix of a public or private
 * message.
 */
#include "mls/engine/messages.h"

#include <algorithm>
#include <string>

#include "mls/engine/suite.h"

namespace zerv::mls {

std::optional<uint32_t> Sender::leaf_index() const {
  // Only a member sender has a leaf index; an external sender's index points into
  // external_senders, not the tree, so it yields nullopt too.
  if (const auto* m = std::get_if<MemberSender>(&content)) return m->leaf_index;
  return std::nullopt;
}

// One byte of sender_type, then a u32 only for member and external senders; the two new-member
// kinds carry nothing after the type.
void Sender::encode(TlsWriter& w) const {
  w.u8(type());
  if (const auto* m = std::get_if<MemberSender>(&content)) w.u32(m->leaf_index);
  if (const auto* e = std::get_if<ExternalSenderIndex>(&content)) w.u32(e->sender_index);
}

Sender Sender::decode(TlsReader& r) {
  uint8_t type = r.u8();
  // Stops on a failed read so that a short buffer is not interpreted as a type value.
  if (!r.ok()) return {};
  switch (type) {
    case sender_type::kMember:
      return {MemberSender{r.u32()}};
    case sender_type::kExternal:
      return {ExternalSenderIndex{r.u32()}};
    case sender_type::kNewMemberProposal:
      return {NewMemberProposalSender{}};
    case sender_type::kNewMemberCommit:
      return {NewMemberCommitSender{}};
    default:
      // A default Sender is a member at leaf 0, so callers must check r.ok() before trusting the
      // result.
      r.fail("invalid sender type " + std::to_string(type));
      return {};
  }
}

// Relies on the variant order Bytes, Proposal, Commit matching content types 1, 2, 3: a Commit is
// index 2, giving 3. Reordering the variant would change the wire values.
uint8_t content_type_of(const ContentBody& body) { return static_cast<uint8_t>(body.index() + 1); }

void encode_content_body(TlsWriter& w, const ContentBody& body) {
  if (const auto* data = std::get_if<Bytes>(&body)) {
    w.opaque(*data);
  } else if (const auto* proposal = std::get_if<Proposal>(&body)) {
    proposal->encode(w);
  } else {
    std::get<Commit>(body).encode(w);
  }
}

// On an unknown type the returned body is empty application data, which is meaningful only if the
// reader's state is checked.
ContentBody decode_content_body(TlsReader& r, uint8_t type) {
  switch (type) {
    case content_type::kApplication:
      return r.opaque();
    case content_type::kProposal:
      return Proposal::decode(r);
    case content_type::kCommit:
      return Commit::decode(r);
    default:
      r.fail("invalid content type " + std::to_string(type));
      return {};
  }
}

void FramedContent::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(content_type());
  encode_content_body(w, body);
}

FramedContent FramedContent::decode(TlsReader& r) {
  FramedContent c;
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.sender = Sender::decode(r);
  c.authenticated_data = r.opaque();
  uint8_t type = r.u8();
  // The body decoder is chosen from this byte, so a failed read must not select one.
  if (!r.ok()) return c;
  c.body = decode_content_body(r, type);
  return c;
}

// A confirmation_tag held for non-commit content is silently not written.
void FramedContentAuthData::encode(TlsWriter& w, uint8_t content_type) const {
  w.opaque(signature);
  if (content_type == content_type::kCommit) w.opaque(confirmation_tag);
}

FramedContentAuthData FramedContentAuthData::decode(TlsReader& r, uint8_t content_type) {
  FramedContentAuthData a;
  a.signature = r.opaque();
  if (content_type == content_type::kCommit) a.confirmation_tag = r.opaque();
  return a;
}

void AuthenticatedContent::encode(TlsWriter& w) const {
  w.u16(wire_format);
  content.encode(w);
  auth.encode(w, content.content_type());
}

AuthenticatedContent AuthenticatedContent::decode(TlsReader& r) {
  AuthenticatedContent a;
  a.wire_format = r.u16();
  a.content = FramedContent::decode(r);
  // Without this check the auth data would be read with a content type taken from a half-decoded
  // body.
  if (!r.ok()) return a;
  a.auth = FramedContentAuthData::decode(r, a.content.content_type());
  return a;
}

// The hash covers the whole encoding, wire_format and signature included, so the same proposal
// sent in another message gets another reference.
ProposalRef make_proposal_ref(const AuthenticatedContent& content) {
  return suite::ref_hash("MLS 1.0 Proposal Reference", encode_one(content));
}

namespace {

// Layout: protocol version, wire_format, content, then the group context only for member and
// new_member_commit senders. Because wire_format is signed, a signature made for the public form
// does not verify for the private form.
void encode_framed_content_tbs(TlsWriter& w, uint16_t wire_format, const FramedContent& content,
                               const GroupContext& context) {
  w.u16(kProtocolVersion);
  w.u16(wire_format);
  content.encode(w);
  uint8_t type = content.sender.type();
  if (type == sender_type::kMember || type == sender_type::kNewMemberCommit) context.encode(w);
}

}  // namespace

Bytes framed_content_tbs(uint16_t wire_format, const FramedContent& content,
                         const GroupContext& context) {
  TlsWriter w;
  encode_framed_content_tbs(w, wire_format, content, context);
  return w.take();
}

Bytes authenticated_content_tbm(const AuthenticatedContent& content, const GroupContext& context) {
  TlsWriter w;
  encode_framed_content_tbs(w, content.wire_format, content.content, context);
  // The membership tag thereby also covers the signature and, for a commit, the confirmation tag.
  content.auth.encode(w, content.content.content_type());
  return w.take();
}

Bytes confirmed_transcript_hash_input(const AuthenticatedContent& content) {
  TlsWriter w;
  w.u16(content.wire_format);
  content.content.encode(w);
  // Only the signature is taken from auth; the confirmation tag enters the transcript separately,
  // through interim_transcript_hash_input.
  w.opaque(content.auth.signature);
  return w.take();
}

Bytes interim_transcript_hash_input(ByteView confirmation_tag) {
  TlsWriter w;
  // Written as opaque, with its length prefix, not as raw bytes.
  w.opaque(confirmation_tag);
  return w.take();
}

void PublicMessage::encode(TlsWriter& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  // The wire_format is not encoded here; the MLSMessage envelope carries it, and
  // authenticated_content() supplies kPublicMessage.
  if (content.sender.type() == sender_type::kMember) w.opaque(membership_tag);
}

PublicMessage PublicMessage::decode(TlsReader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  if (!r.ok()) return m;
  m.auth = FramedContentAuthData::decode(r, m.content.content_type());
  if (m.content.sender.type() == sender_type::kMember) m.membership_tag = r.opaque();
  return m;
}

void PrivateMessage::encode(TlsWriter& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

PrivateMessage PrivateMessage::decode(TlsReader& r) {
  PrivateMessage m;
  m.group_id = r.opaque();
  m.epoch = r.u64();
  m.content_type = r.u8();
  // Content types outside 1..3 are refused here, before the remaining fields are read, because
  // after decryption this byte alone selects how the plaintext body is parsed.
  if (r.ok() &&
      (m.content_type < content_type::kApplication || m.content_type > content_type::kCommit)) {
    r.fail("invalid content type " + std::to_string(m.content_type));
    return m;
  }
  m.authenticated_data = r.opaque();
  m.encrypted_sender_data = r.opaque();
  m.ciphertext = r.opaque();
  return m;
}

Bytes PrivateMessageContent::encode(size_t padding) const {
  TlsWriter w;
  encode_content_body(w, body);
  auth.encode(w, content_type_of(body));
  Bytes out = w.take();
  // The caller supplies the count of zero bytes: an encoding of 37 bytes with padding 11 becomes
  // 48 bytes.
  out.resize(out.size() + padding, 0);
  return out;
}

Result<PrivateMessageContent> PrivateMessageContent::decode(ByteView plaintext,
                                                            uint8_t content_type) {
  TlsReader r(plaintext);
  PrivateMessageContent c;
  // The body type comes from the outer PrivateMessage's content_type, not from the plaintext
  // itself.
  c.body = decode_content_body(r, content_type);
  if (r.ok()) c.auth = FramedContentAuthData::decode(r, content_type);
  if (!r.ok()) return fail(r.error());
  // Everything after the auth data counts as padding: trailing bytes 00 00 are accepted, 00 01 is
  // refused.
  ByteView padding = plaintext.subspan(r.position());
  if (std::ranges::any_of(padding, [](uint8_t b) { return b != 0; })) {
    return fail("non-zero padding in private message content");
  }
  return c;
}

void SenderData::encode(TlsWriter& w) const {
  w.u32(leaf_index);
  w.u32(generation);
  // A fixed 12-byte layout: two u32 values and a 4-byte guard without a length prefix.
  w.raw(reuse_guard);
}

SenderData SenderData::decode(TlsReader& r) {
  SenderData d;
  d.leaf_index = r.u32();
  d.generation = r.u32();
  ByteView guard = r.raw(d.reuse_guard.size());
  // The guard is copied only on a successful read; otherwise it stays all zero.
  if (r.ok()) std::ranges::copy(guard, d.reuse_guard.begin());
  return d;
}

// Unlike private_content_aad, this leaves out authenticated_data.
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, uint8_t content_type) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  return w.take();
}

Bytes private_content_aad(ByteView group_id, uint64_t epoch, uint8_t content_type,
                          ByteView authenticated_data) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  w.opaque(authenticated_data);
  return w.take();
}

void MLSMessage::encode(TlsWriter& w) const {
  w.u16(version);
  w.u16(wire_format());
  // The wire_format is derived from the variant index, so it always matches the payload written
  // after it.
  std::visit([&](const auto& m) { m.encode(w); }, content);
}

MLSMessage MLSMessage::decode(TlsReader& r) {
  MLSMessage m;
  m.version = r.u16();
  uint16_t format = r.u16();
  if (!r.ok()) return m;
  switch (format) {
    case wire_format::kPublicMessage:
      m.content = PublicMessage::decode(r);
      break;
    case wire_format::kPrivateMessage:
      m.content = PrivateMessage::decode(r);
      break;
    case wire_format::kWelcome:
      m.content = Welcome::decode(r);
      break;
    case wire_format::kGroupInfo:
      m.content = GroupInfo::decode(r);
      break;
    case wire_format::kKeyPackage:
      m.content = KeyPackage::decode(r);
      break;
    default:
      // On an unsupported format the content stays a default PublicMessage; callers must check the
      // reader.
      r.fail("unsupported wire format " + std::to_string(format));
  }
  return m;
}

std::string MLSMessage::kind_text() const {
  // Indexed by the variant index, so this array must keep the variant's order.
  static constexpr std::string_view kNames[] = {"PublicMessage", "PrivateMessage", "Welcome",
                                                "GroupInfo", "KeyPackage"};
  return std::string(kNames[content.index()]) + " (wire format " + std::to_string(wire_format()) +
         ")";
}

// Both forms share the version, wire_format, group_id and epoch prefix. A PublicMessage then has
// the sender and authenticated_data before content_type, while a PrivateMessage has content_type
// directly after the epoch, so sender stays nullopt there. The version is read but not checked.
// group_id views message, which must outlive the header.
Result<MessageHeader> decode_message_header(ByteView message) {
  TlsReader r(message);
  MessageHeader h;
  h.version = r.u16();
  h.wire_format = r.u16();
  if (!r.ok()) return fail(r.error());
  if (h.wire_format != wire_format::kPublicMessage &&
      h.wire_format != wire_format::kPrivateMessage) {
    return fail("not a PublicMessage or PrivateMessage");
  }
  h.group_id = r.opaque_view();
  h.epoch = r.u64();
  if (h.wire_format == wire_format::kPublicMessage) {
    h.sender = Sender::decode(r);
    r.opaque_view();  // authenticated_data
  }
  h.content_type = r.u8();
  if (r.ok() &&
      (h.content_type < content_type::kApplication || h.content_type > content_type::kCommit)) {
    r.fail("invalid content type " + std::to_string(h.content_type));
  }
  if (!r.ok()) return fail(r.error());
  return h;
}

}  // namespace zerv::mls
