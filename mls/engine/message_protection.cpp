/*
 * Turns signed group content into public or private wire messages and back again. sign_content
 * makes the AuthenticatedContent that both protect functions take. protect_public adds a
 * membership MAC for member senders. protect_private encrypts the content with a per-leaf ratchet
 * key from the SecretTree, then encrypts the sender data under a key derived from that ciphertext.
 * The unprotect functions check group and epoch first, reverse those steps, and verify the
 * signature with a key from the caller's lookup. unprotect_private changes the SecretTree only
 * after both decryption and signature succeed.
 */
#include "mls/engine/message_protection.h"

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/codec.h"
#include "mls/engine/suite.h"

namespace zerv::mls {

namespace {

constexpr std::string_view kTbsLabel = "FramedContentTBS";
constexpr size_t kReuseGuardSize = 4;

// Both unprotect functions run this before any key work; group_id is compared byte by byte with
// the context.
Result<void> check_group_and_epoch(ByteView group_id, uint64_t epoch, const GroupContext& context) {
  if (!std::ranges::equal(group_id, context.group_id)) return fail("message for another group");
  if (epoch != context.epoch) return fail("message for another epoch");
  return {};
}

Result<void> check_signature(const AuthenticatedContent& content, const GroupContext& context,
                             const SignatureKeyLookup& signature_key,
                             suite::Verifiers* verifiers) {
  // An empty lookup function and a lookup that finds nothing both end in "unknown sender".
  std::optional<Bytes> key = signature_key ? signature_key(content.content) : std::nullopt;
  if (!key) return fail("unknown sender");
  if (!verify_content_signature(content, context, *key, verifiers)) {
    return fail("invalid signature");
  }
  return {};
}

Result<void> check_confirmation_tag(const AuthenticatedContent& content) {
  // A commit needs a confirmation tag of exactly kHashSize bytes; other content types pass
  // whatever their tag holds.
  if (content.content.content_type() == content_type::kCommit &&
      content.auth.confirmation_tag.size() != kHashSize) {
    return fail("commit without confirmation tag");
  }
  return {};
}

// The content nonce: the ratchet nonce with the reuse guard XORed into its first bytes.
SecretBytes guarded_nonce(const SecretBytes& nonce, const std::array<uint8_t, 4>& guard) {
  // Works on a copy, so the ratchet's nonce stays unchanged; only the first four bytes differ, and
  // the nonce must be at least that long.
  SecretBytes out = nonce;
  for (size_t i = 0; i < kReuseGuardSize; ++i) out[i] ^= guard[i];
  return out;
}

}  // namespace

Result<AuthenticatedContent> sign_content(uint16_t wire_format, FramedContent content,
                                          const GroupContext& context,
                                          const crypto::Ed25519SigningKey& signature_private_key) {
  AuthenticatedContent out{wire_format, std::move(content), {}};
  // The wire format is part of the signed input. Content signed for one format therefore fails
  // verification under the other, which is why each protect function first checks wire_format.
  Result<Bytes> signature = suite::sign_with_label(
      signature_private_key, kTbsLabel, framed_content_tbs(wire_format, out.content, context));
  if (!signature) return fail("sign content: ", signature.error());
  out.auth.signature = std::move(*signature);
  return out;
}

bool verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                              ByteView signature_public_key, suite::Verifiers* verifiers) {
  return suite::verify_with_label(signature_public_key, kTbsLabel,
                                  framed_content_tbs(content.wire_format, content.content, context),
                                  content.auth.signature, verifiers);
}

Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key) {
  if (content.wire_format != wire_format::kPublicMessage) {
    return fail("content not signed for a public message");
  }
  // Application data is refused on the public path both when sending and when receiving.
  if (content.content.content_type() == content_type::kApplication) {
    return fail("application data must be sent as a private message");
  }
  if (auto ok = check_confirmation_tag(content); !ok) return std::unexpected(ok.error());
  PublicMessage out{content.content, content.auth, {}};
  // Only member senders get a membership tag; for any other sender it stays empty.
  if (content.content.sender.type() == sender_type::kMember) {
    out.membership_tag = suite::mac(membership_key, authenticated_content_tbm(content, context));
  }
  return out;
}

Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                              const GroupContext& context, ByteView membership_key,
                                              const SignatureKeyLookup& signature_key,
                                              suite::Verifiers* verifiers) {
  if (auto ok = check_group_and_epoch(message.content.group_id, message.content.epoch, context);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (message.content.content_type() == content_type::kApplication) {
    return fail("application data in a public message");
  }
  AuthenticatedContent content = message.authenticated_content();
  if (content.content.sender.type() == sender_type::kMember) {
    // The tag is recomputed from the same input protect_public used. A non-member sender skips
    // this check and rests on the signature alone.
    const Bytes tag = suite::mac(membership_key, authenticated_content_tbm(content, context));
    if (!equal_ct(tag, message.membership_tag)) return fail("invalid membership tag");
  }
  // This runs after the membership tag, so a message that fails the MAC never reaches the key
  // lookup.
  if (auto ok = check_signature(content, context, signature_key, verifiers); !ok) {
    return std::unexpected(ok.error());
  }
  return content;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding_block) {
  if (content.wire_format != wire_format::kPrivateMessage) {
    return fail("content not signed for a private message");
  }
  const std::optional<uint32_t> leaf = content.content.sender.leaf_index();
  if (!leaf) return fail("private messages are sent by members only");
  if (auto ok = check_confirmation_tag(content); !ok) return std::unexpected(ok.error());

  const uint8_t type = content.content.content_type();
  // next_key moves this sender's ratchet forward for the kind chosen by the content type. Its
  // generation travels in the sender data so the receiver can derive the same key.
  Result<RatchetKey> key = tree.next_key(LeafIndex(*leaf), ratchet_kind_for(type));
  if (!key) return std::unexpected(key.error());

  SenderData sender{*leaf, key->generation, {}};
  // A fresh guard for each message. guarded_nonce mixes it into the content nonce, and it is
  // carried in the sender data so the receiver can do the same.
  const Bytes guard = crypto::random_bytes(kReuseGuardSize);
  std::copy(guard.begin(), guard.end(), sender.reuse_guard.begin());

  // Encode first without padding to learn how much is needed.
  PrivateMessageContent plain{content.content.body, content.auth};
  size_t padding = 0;
  if (padding_block > 0) {
    const size_t size = plain.encode(0).size();
    // With padding_block 16 and an unpadded size of 37: (16 - 37 % 16) % 16 = 11. A size of 32
    // gives (16 - 0) % 16 = 0, so no padding. A padding_block of 0 skips padding entirely.
    padding = (padding_block - size % padding_block) % padding_block;
  }
  const Bytes plaintext = plain.encode(padding);

  PrivateMessage out{content.content.group_id,
                     content.content.epoch,
                     type,
                     content.content.authenticated_data,
                     {},
                     {}};
  Result<Bytes> ciphertext = suite::aead_seal(
      key->key, guarded_nonce(key->nonce, sender.reuse_guard),
      private_content_aad(out.group_id, out.epoch, type, out.authenticated_data), plaintext);
  if (!ciphertext) return fail("encrypt content: ", ciphertext.error());
  out.ciphertext = std::move(*ciphertext);

  // The sender data key is derived from the content ciphertext, so the content has to be encrypted
  // first. The receiver derives the same key from message.ciphertext before it knows the sender.
  const SenderDataKey sd_key = sender_data_key(sender_data_secret, out.ciphertext);
  Result<Bytes> sealed = suite::aead_seal(
      sd_key.key, sd_key.nonce, sender_data_aad(out.group_id, out.epoch, type), encode_one(sender));
  if (!sealed) return fail("encrypt sender data: ", sealed.error());
  out.encrypted_sender_data = std::move(*sealed);
  return out;
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message,
                                               const GroupContext& context, SecretTree& tree,
                                               ByteView sender_data_secret,
                                               const SignatureKeyLookup& signature_key,
                                               std::optional<LeafIndex> own_leaf,
                                               suite::Verifiers* verifiers) {
  if (auto ok = check_group_and_epoch(message.group_id, message.epoch, context); !ok) {
    return std::unexpected(ok.error());
  }
  const uint8_t type = message.content_type;
  // Out-of-range types are refused before any decryption; the type also picks the ratchet kind and
  // enters both AADs.
  if (type < content_type::kApplication || type > content_type::kCommit) {
    return fail("invalid content type");
  }

  // Sender data is opened first because its leaf index and generation select the content key.
  const SenderDataKey sd_key = sender_data_key(sender_data_secret, message.ciphertext);
  Result<Bytes> sender_bytes = suite::aead_open(
      sd_key.key, sd_key.nonce, sender_data_aad(message.group_id, message.epoch, type),
      message.encrypted_sender_data);
  if (!sender_bytes) return fail("cannot decrypt sender data");
  Result<SenderData> sender = decode_all<SenderData>(*sender_bytes);
  if (!sender) return fail("malformed sender data: ", sender.error());

  // Anyone holding the epoch's sender data secret can name any leaf: refuse this member's own
  // leaf and blank leaves before deriving anything, and derive the rest on a scratch ratchet
  // that moves only once the content opened and its signature verified.
  const LeafIndex leaf(sender->leaf_index);
  if (own_leaf && leaf == *own_leaf) return fail("message names this member's own leaf");
  // The content is not decrypted yet, so the lookup sees only a probe naming the member sender,
  // with an empty body and no authenticated data.
  const FramedContent probe{message.group_id, message.epoch, Sender::member(sender->leaf_index),
                            {}, Bytes{}};
  std::optional<Bytes> signature_public =
      signature_key ? signature_key(probe) : std::optional<Bytes>{};
  if (!signature_public) return fail("unknown sender");
  const RatchetKind kind = ratchet_kind_for(type);
  // key_for derives this generation's key without moving the ratchet; consume below makes the move
  // permanent.
  Result<RatchetKey> key = tree.key_for(leaf, kind, sender->generation);
  if (!key) return std::unexpected(key.error());
  Result<Bytes> plaintext = suite::aead_open(
      key->key, guarded_nonce(key->nonce, sender->reuse_guard),
      private_content_aad(message.group_id, message.epoch, type, message.authenticated_data),
      message.ciphertext);
  if (!plaintext) return fail("cannot decrypt content");
  // The content type is passed because the body's layout depends on it.
  Result<PrivateMessageContent> plain = PrivateMessageContent::decode(*plaintext, type);
  if (!plain) return fail("malformed private content: ", plain.error());

  // The content is rebuilt from the outer group, epoch and authenticated data plus the decrypted
  // sender, so the signature check covers those outer fields too.
  AuthenticatedContent content{
      wire_format::kPrivateMessage,
      FramedContent{message.group_id, message.epoch, Sender::member(sender->leaf_index),
                    message.authenticated_data, std::move(plain->body)},
      std::move(plain->auth)};
  if (!verify_content_signature(content, context, *signature_public, verifiers)) {
    return fail("invalid signature");
  }
  // Reached only after decryption and signature have both succeeded; a message that fails either
  // leaves the ratchet where it was.
  tree.consume(leaf, kind, sender->generation);
  return content;
}

}  // namespace zerv::mls
