#pragma once
// Turning AuthenticatedContent into PublicMessage or PrivateMessage and back: signatures over
// FramedContentTBS, membership tags, and the two AEAD layers of private messages.

#include <cstddef>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "mls/engine/group_context.h"
#include "mls/engine/messages.h"
#include "mls/engine/secret_tree.h"
#include "mls/engine/suite.h"

namespace zerv::mls {

// The signature public key of the sender of content (for a member, the signature_key of its
// leaf); nullopt when the sender is unknown or its leaf is blank.
using SignatureKeyLookup = std::function<std::optional<Bytes>(const FramedContent& content)>;

// Signs content as it will be sent with wire_format (public or private). The confirmation tag of
// a commit is left empty: it depends on this signature and is filled in by the caller.
Result<AuthenticatedContent> sign_content(uint16_t wire_format, FramedContent content,
                                          const GroupContext& context,
                                          const crypto::Ed25519SigningKey& signature_private_key);

// Verifies the "FramedContentTBS" signature of content. The functions that take verifiers prepare
// each sender's key once there (see suite::Verifiers); without, a key is prepared per message.
bool verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                              ByteView signature_public_key,
                              suite::Verifiers* verifiers = nullptr);

// PublicMessage with the membership tag for member senders. Application data is refused: it
// travels only as a PrivateMessage.
Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key);

// Checks group and epoch, the membership tag of a member sender and the signature. The
// confirmation tag of a commit is left to the caller, who holds the next epoch's key.
Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                              const GroupContext& context, ByteView membership_key,
                                              const SignatureKeyLookup& signature_key,
                                              suite::Verifiers* verifiers = nullptr);

// Encrypts content from a member with the next key of its ratchet in tree. The plaintext is
// zero-padded to a multiple of padding_block bytes (0: no padding).
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding_block = 0);

// Decrypts sender data and content, checks the padding and the signature, and only then moves
// the sender's ratchet, so a forged message changes nothing. Sender data naming own_leaf (this
// member sends on its ratchet, never receives) or a leaf without a signature key is refused
// before any key is derived.
Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message,
                                               const GroupContext& context, SecretTree& tree,
                                               ByteView sender_data_secret,
                                               const SignatureKeyLookup& signature_key,
                                               std::optional<LeafIndex> own_leaf = std::nullopt,
                                               suite::Verifiers* verifiers = nullptr);

}  // namespace zerv::mls
